// The live viewer: the frame ring filled on demand, the motion grid, the public /vivo/ route family
// (page, newest frame, taking and giving back control, input), the relay bridge, viewer links and
// the tools vision_en_vivo, estado_control and visor_en_vivo. Also what other modules of this
// folder use of it: the control state (remote/remoto.h) with its release, and the owner's notice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/imagen.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/win32.h"
#include "remote/enlaces.h"
#include "remote/remoto.h"

// One frame; readers get copies that share its bytes and image.
struct vtCuadro {
  std::shared_ptr<const std::string> jpg;  // JPEG, quality 60, served as it is
  std::shared_ptr<const Image> img;        // the frame at half width: what the motion grid draws
  clk::MonoTime cuando{};
  int ox = 0, oy = 0;  // screen position of the captured area's top-left corner
  double escala = 1;   // frame width / captured width
  int ancho = 0, alto = 0;
};

inline constexpr size_t kCuadrosMax = 24;

// Records a frame request and starts the frame loop when it is idle (one loop at most).
void vtPedirVista();
// The newest frame, waiting up to `espera` for the first; nothing when none came.
std::optional<vtCuadro> vtUltimoCuadro(clk::Ms espera);
// Frames of the ring, oldest first, at most `segundos` old.
std::vector<vtCuadro> vtCuadrosRecientes(double segundos);
// Keeps the 1st, 3rd, 5th... (and the newest) until at most 6 remain.
std::vector<vtCuadro> vtAclarar(std::vector<vtCuadro> v);
// The motion grid: two columns, 4-pixel gaps of RGB 30, JPEG quality 60; empty for no frames.
std::string vtRejilla(const std::vector<vtCuadro>& cuadros);
// One frame from a capture: shrunk to 1280 wide, encoded, with its half-width image.
Result<vtCuadro> vtHacerCuadro(Capture cap, CodificadorJPEG& enc);
// Where the frame loop captures (default: the primary screen through the one capture road).
extern std::function<Result<Capture>()> vtVivoCapturar;
// Whether the frame loop runs, and the frames it keeps now (tests).
bool vtVistaActivaAhora();
size_t vtCuadrosEnAnillo();

// The owner's throttled notice (filled by the desktop module; nothing until then).
void vtVivoAvisar(const std::string& key, const std::string& text);

// ---- control ----------------------------------------------------------------------------------

// Takes control for the viewer link `token`; gives it back (from any link).
void vtVisorTomar(const std::string& token);
void vtVisorDevolver();
// Control held from a link that expired or was removed is given back (the AIs must not stay
// paused for good); cheap while nobody holds control.
void vtControlRevisar();

// ---- routes and links -------------------------------------------------------------------------

struct HttpReply;
struct HttpRequest;
void vtVivoHandler(HttpReply& w, HttpRequest& r);

struct vtRelevoRespuesta {
  int status = 200;
  std::string tipo;  // the content type, then "\n" and X-Estado when the handler set it
  std::string cuerpo;
};
// A viewer request that came through the relay, answered in-process from peer 127.0.0.1:1.
vtRelevoRespuesta vtRelevoHTTP(const std::string& metodo, const std::string& ruta, const std::string& cuerpo);

// A viewer link valid for `horas` hours, kept in the link store.
vtEnlace vtCrearVisor(bool control, const std::string& quien, double horas);

// Tests only: stops the loop's bookkeeping, empties the ring and forgets the control link.
void vtVivoReiniciarParaPruebas();

// Start-up step (module vivo): the route, the three tools, the control hooks.
void visorInicio();
