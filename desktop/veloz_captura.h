// Fast capture of the primary monitor with the cursor drawn in, the change-only recorder and the
// zoom: ver_video and ver_detalle, and the pieces the burst tool (rafaga) records and answers with.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "core/imagen.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/win32.h"

// One fast capture.
struct vzFoto {
  Image img;           // RGBA, shrunk to the asked width when the screen is wider, cursor drawn in
  int ox = 0, oy = 0;  // top-left corner of the captured area in screen pixels
  double escala = 1;   // image width / real width
  clk::MonoTime t{};
  int rw = 0, rh = 0;  // real size of the captured area
};

// One recorded frame.
struct vzCuadro {
  vzFoto f;
  std::vector<uint8_t> mini;  // grey thumbnail, one byte per pixel, row by row
  int mw = 160, mh = 0;
  double cambio = 1;  // changed fraction since the capture before (1: first, or a new size)
  Rect zona;          // changed pixels, in the frame image's pixels; empty (w or h 0) when none
};

struct vzColor {
  uint8_t r = 0, g = 0, b = 0;
};

// Where the fast capture takes its pictures and the cursor position (empty: captureScreen of the
// primary monitor and the platform's pointer). Tests put scripted frames here.
extern std::function<Result<Capture>()> vzFuenteCaptura;
extern std::function<Result<Point>()> vzFuenteCursor;

// The cursor table (cos and sin of 2πk/64); built once by the start-up step, and on first use.
void vzTablaCursor();

Result<vzFoto> vzCapturar(int ancho);
void vzPonerLastShot(const vzFoto& f);

// Records for `duracion` taking a capture every `intervalo`: at most 24 changed frames (the first
// always kept) plus the latest state at the end. A stop request ends it after one more capture.
std::vector<vzCuadro> vzGrabar(int ancho, clk::Ms intervalo, clk::Ms duracion, std::stop_token parar = {});
// One capture step of a recording compared with `antes` (its thumbnail); false when the capture failed.
bool vzCuadroNuevo(int ancho, const vzCuadro* antes, vzCuadro& out);

// Positions of the chosen frames (the first, the last, then the largest changes), in time order.
std::vector<size_t> vzElegir(const std::vector<vzCuadro>& cuadros, int n);
// Image items of the chosen frames, then one text item: the header and the captions. The last
// frame becomes the reference of the pointer tools.
std::vector<Content> vzResultadoVideo(const std::vector<vzCuadro>& cuadros, int n, clk::MonoTime inicio,
                                      const std::string& cabecera);

void vzMini(const Image& img, std::vector<uint8_t>& mini, int& mw, int& mh);
struct vzCambio {
  Rect zona;
  double cambio = 0;
};
vzCambio vzDif(const std::vector<uint8_t>& antes, const std::vector<uint8_t>& ahora, int mw, int mh, int W, int H);

void vzDibujarCursor(Image& img, int ox, int oy, double escala);
// A rectangle frame whose inner edge runs through the two corners, `grosor` pixels thick outward.
void vzRect(Image& img, int x1, int y1, int x2, int y2, vzColor c, int grosor);
void vzPix(Image& img, int x, int y, vzColor c);
Result<std::string> vzJPG(const Image& img, int calidad);

// The pause guard's state as the burst reads it (through the hooks; empty: no pause, no stop).
std::string vzMotivoPausaLeer();
int64_t vzGeneracionAltoLeer();
std::string vzEstadoControlLeer();

// ---- the burst ----------------------------------------------------------------------------

// Action word -> tool name; filled by the burst's start-up step, read-only afterwards.
extern std::map<std::string, std::string> vzAliasRafaga;
// A list argument of JSON objects (a list, or a text holding one).
Result<std::vector<Json>> vzLista(const Json& v);
Result<ToolResult> tRafaga(Json& args);

// ---- start-up steps of this part of the veloz module ---------------------------------------

// ver_video and ver_detalle (after the cursor table).
void velozCapturaInicio();
// The action-word table and rafaga.
void velozRafagaInicio();
