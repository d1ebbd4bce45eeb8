// Remote mode: the one remote-mode state with its signed file and the owner's one PIN, and the AI
// gates that every tool call passes (live-viewer and manual-control pause, the remote filter,
// front-app exclusivity), the result cleaner and the screenshot road that greys blocked windows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/win32.h"

// ---- times of the file ----------------------------------------------------------------------

// A time as the file holds it: the instant and the zone offset it was written with, so that a
// parsed time serialises back to the same text (a summer-time file still verifies in winter).
struct VtHora {
  int64_t sec = -62135596800;  // Unix seconds; the default is the zero time (year 1, UTC)
  int32_t nsec = 0;
  int32_t offMin = 0;
  bool esCero() const { return sec == -62135596800 && nsec == 0; }
};
VtHora vtHoraLocal(clk::WallTime t);  // with the local zone's offset at that instant
std::string vtHoraTexto(const VtHora& h);  // RFC 3339, fraction trimmed, "Z" for offset 0
std::optional<VtHora> vtHoraLeer(std::string_view s);

// ---- the remote-mode state ------------------------------------------------------------------

using ListaOpc = std::optional<std::vector<std::string>>;  // null (never set) differs from []

struct vtRemotoEstado {
  bool Activo = false;
  bool Privacidad = false;
  bool Bloqueo = false;
  ListaOpc Apps;
  ListaOpc Rutas;
  bool Panico = false;
  VtHora PanicoDesde;
  std::vector<std::string> Apagados;
  std::string PinSal;
  std::string PinHash;
  int64_t Fallos = 0;
  VtHora Hasta;
  std::string Firma;
  bool ComandosLibres = false;
};

// The record in its field order, keys left out as the file leaves them out.
JRec vtRemotoJson(const vtRemotoEstado& e);
// The file's content back into a record; false when it does not parse as the record.
bool vtRemotoLeer(std::string_view text, vtRemotoEstado& out);
// The canonical compact text that the signature covers (`firma` left out).
std::string vtRemCanonico(const vtRemotoEstado& e);

extern std::mutex vtRemotoMu;

std::string vtRemRuta(const std::string& file);
// The signing key (32 bytes), read or made once per process; shared with the PC-lock file.
std::string vtRemLlave();
std::string vtRemFirmar(const vtRemotoEstado& e);
// The caller holds vtRemotoMu.
void vtRemCargarL();
void vtRemGuardarL();
Status vtRemVerificarPinL(const std::string& pin);
vtRemotoEstado& vtRemEstadoL();  // the state itself (loaded), for the PIN reset and the PC lock

vtRemotoEstado vtRemotoCopia();
vtRemotoEstado vtRemotoCambiar(const std::function<void(vtRemotoEstado&)>& change);
// The warning of a bad start for the panel ("" when the start was clean).
std::string vtRemAviso();
// Times of the last AI call that reached the remote filter and of the last live-viewer request
// (steady clock; the default value until the first).
clk::MonoTime vtUltimaIA();
clk::MonoTime vtUltimoToque();
void vtRemotoToque();

std::string vtPinHash(const std::string& secret, const std::string& salt);
// A new PIN's form: 4 to 64 bytes, no white space at either end.
bool vtPinFormaValida(const std::string& pin);
// Sets a new PIN inside a change: a fresh salt of 32 hex digits and its hash.
void vtPonerPin(vtRemotoEstado& e, const std::string& pin);
Status vtDuenoPinOk(const std::string& pin);
bool vtSesionBloqueada();
bool vtPanicoActivo();

// The wall clock of the PIN lockout (tests move it; default clk::now).
extern std::function<clk::WallTime()> vtRemReloj;
// The notice of repeated wrong PINs (default notifyPC; tests record it).
extern std::function<void(const std::string& text, const std::string& caption)> vtRemNotificar;
// What the session's lock state query answered (tests replace the query; default: the platform's).
enum class SesionEstado { Bloqueada, Libre, Fallo };
extern std::function<SesionEstado()> vtSesionConsulta;
// What the gates read on every call: one immutable copy of the state with its entries prepared
// (apps as matched, folders normalised as written and as resolved), rebuilt after each change.
// sellarIA stamps the last AI call first, under the state lock.
struct VtRemVista {
  vtRemotoEstado e;
  std::vector<std::string> apps;   // prepared, none empty
  std::vector<std::string> rutas;  // normalised folder forms, none empty
};
std::shared_ptr<const VtRemVista> vtRemVista(bool sellarIA);

// Tests only: forgets the loaded state, the warning and the key, as a restart would.
void vtRemotoReiniciarParaPruebas();

// ---- the gates --------------------------------------------------------------------------------

// The tool sets, fixed at build time (read without a lock).
// Read-only tools that pass the pause gate.
inline constexpr std::string_view vtSoloMirar[] = {
    "captura_pantalla", "vision_en_vivo", "info_sistema",    "info_pantalla",       "listar_ventanas",
    "listar_procesos",  "posicion_mouse", "leer_archivo",    "listar_carpeta",      "info_archivo",
    "ui_controles",     "listar_memorias", "listar_dispositivos", "amenazas_virus", "estado_control",
    "listar_pcs"};
// Input and clipboard tools refused while a blocked app is in front (with every vtMouseTeclado tool).
inline constexpr std::string_view vtEntradaVedada[] = {"clic",      "escribir_texto", "presionar_teclas", "mover_mouse",
                                                       "arrastrar", "rueda_mouse",    "portapapeles_leer"};
// Tools that move the pointer or type.
inline constexpr std::string_view vtMouseTeclado[] = {"clic",        "mover_mouse", "escribir_texto", "presionar_teclas",
                                                      "arrastrar",   "rueda_mouse", "boton_mouse",    "mantener_teclas",
                                                      "trazo_mouse", "ui_accion"};
template <size_t N>
bool vtEnConjunto(const std::string_view (&set)[N], std::string_view tool) {
  for (auto t : set)
    if (t == tool) return true;
  return false;
}

// Live-viewer control (set by the viewer's "tomar" and "devolver").
void vtControlTomar();
void vtControlDevolver();
bool vtControlTomado();
std::string vtEstadoControl();

std::string vtPausaIA(const std::string& origin, const std::string& tool);
std::string vtRemotoFiltro(const std::string& origin, const std::string& tool, const Json& args);
std::string vtCandadoFiltro(const std::string& origin, const std::string& tool);
void vtRemotoLimpiar(const std::string& origin, const std::string& tool, std::vector<Content>& items, bool& isError);
Result<Capture> vtCapturar(bool all);

struct VtCandadoFila {
  std::string app, ia, desde;
  int64_t hace = 0;
};
std::vector<VtCandadoFila> vtCandadoLista();
// The panel's release of one app; false when nobody held it.
bool vtCandadoLiberar(const std::string& app);
// Tests only: empties the holder table and the control state.
void vtGatesReiniciarParaPruebas();

std::vector<std::string> vtTextosArgs(const Json& v);
std::string vtNormRuta(const std::string& text);
// The path the tools will really use for a text (expandPath, made absolute, normalised), put
// through vtNormRuta; "" when the text cannot be a path.
std::string vtNormRutaReal(const std::string& text);
std::string vtAppPreparar(const std::string& entry);
bool vtAppCoincide(const std::vector<std::string>& apps, const std::string& exePath, const std::string& title);
// True when the encoded-command flag or the base64 decoder appears in a command text.
bool vtComandoCodificado(const std::string& text);

std::string vtExeDeVentana(uint64_t window);
std::string vtTituloVentana(uint64_t window);
std::vector<Rect> vtVentanasVedadas(const std::vector<std::string>& apps);
bool vtFrenteVedado(const std::vector<std::string>& apps);
std::string vtAppEnFrente();

// Start-up step (stage 2): fills the core's gate, cleaner, capture and panic hooks.
void remotoInicio();

// ---- remote actions, privacy screen, keep-awake and panic --------------------------------------

// One owner (or AI) action on the remote-mode state; the message, or the error in err.
std::string vtRemotoAccion(const std::string& accion, const std::string& pin, const std::string& nuevo,
                           const std::vector<std::string>& lista, std::string& err);
// Trimmed, non-empty entries of at most 300 bytes, unique ignoring case, at most `maximo`.
std::vector<std::string> vtLimpiarLista(const std::vector<std::string>& lista, size_t maximo);
// True when some old entry (ignoring case) is not in the new list.
bool vtQuita(const std::vector<std::string>& viejo, const std::vector<std::string>& nuevo);
std::string vtRemotoResumen();
std::string vtPanico(const std::string& fuente);
std::string vtReactivar();

// The black privacy screen: puts it up or takes it down; the stored wish is not touched.
Status vtPrivacidad(bool on);
// Whether a privacy window exists now.
bool vtPrivacidadPuesta();
// The platform side (remote/plataforma/): a window over the virtual screen, left out of the
// capture road, with the hot key; `alTeclado` runs on the window's thread when the hot key takes
// it down. Returns once the window is up (or failed).
Status vtPrivVentanaAbrir(std::function<void()> alTeclado);
void vtPrivVentanaCerrar();
bool vtPrivVentanaViva();
// The desktop composed from the mapped windows without the privacy window (what the AIs see).
Result<Capture> vtCapturaCompuesta(bool all);
// Another screen left out of that capture (the PC lock screen): the windows stay redirected while
// any such screen is up. False when the desktop cannot compose.
bool vtCapturaExcluir(uint64_t ventana);
void vtCapturaIncluir(uint64_t ventana);

// The panic's platform work, each a seam that tests replace.
struct VtApagado {
  std::vector<std::string> ids;  // what was switched off ("pactl:" + source name here)
  int camarasSinApagar = 0;      // cameras found that this system cannot switch off for us
};
extern std::function<VtApagado()> vtApagarDispositivos;
extern std::function<void(const std::vector<std::string>& ids)> vtEncenderDispositivos;
// The Windows scripts of the device switch (built as text; run only where PowerShell runs them).
std::string vtPanicoScript();
std::string vtReactivarScript(const std::vector<std::string>& ids);
// The "OFF|id" lines of the panic script's output.
std::vector<std::string> vtLeerApagados(const std::string& salida);

// Keep-awake: one pass of the loop as a pure function. flags: 0 nothing to ask, else the
// execution state to set (0x80000003, 0x80000001 or the release 0x80000000).
struct VtDespiertoPaso {
  bool sostener = false;
  uint32_t flags = 0;
};
VtDespiertoPaso vtDespiertoPaso(bool activo, bool panico, clk::MonoTime ultimaIA, clk::MonoTime ultimoToque,
                                clk::MonoTime ahora, bool antes);
// Where the loop's execution state goes (default: the platform's screen-saver and DPMS calls).
extern std::function<void(uint32_t flags)> vtEstadoEjecucion;
// The platform's continuous execution state and the monitor's power.
void vtPlatEstadoEjecucion(uint32_t flags);
Status vtPlatApagarMonitor();
extern std::function<Status()> vtApagarMonitor;

struct HttpReply;
struct HttpRequest;
void vtRemotoPanelHandler(HttpReply& w, HttpRequest& r);
// The second start-up step: the keep-awake loop, the privacy restore, the route, the card, the tool.
void remotoInicio2();
