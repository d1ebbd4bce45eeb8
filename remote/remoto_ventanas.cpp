// Windows of blocked apps (which ones, where, whether one is in front), the screenshot road that
// covers them, and the start-up step of the module.
#include <algorithm>

#include "remote/remoto.h"

namespace {

const char* const kSesion =
    "La sesión de Windows está bloqueada, así que no puedo ver la pantalla. Solo Velmiro la desbloquea; VANTO nunca "
    "escribe su contraseña. Mientras tanto puedo trabajar con archivos y comandos.";

// One enumeration of blocked windows at a time.
std::mutex vtRemotoEnumMu;

std::optional<WindowInfo> ventana(uint64_t handle) {
  for (auto& w : listWindows())
    if (w.handle == handle) return w;
  return std::nullopt;
}

// A title as a buffer of 512 UTF-16 units holds it: at most 511 units.
std::string titulo512(const std::string& t) {
  size_t units = 0, i = 0;
  while (i < t.size()) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    size_t u = len == 4 ? 2 : 1;
    if (units + u > 511) break;
    units += u;
    i += len;
  }
  return t.substr(0, std::min(i, t.size()));
}

}  // namespace

std::string vtExeDeVentana(uint64_t window) {
  auto w = ventana(window);
  return w ? processImagePath(w->pid) : "";
}

std::string vtTituloVentana(uint64_t window) {
  auto w = ventana(window);
  return w ? titulo512(w->title) : "";
}

std::vector<Rect> vtVentanasVedadas(const std::vector<std::string>& apps) {
  std::lock_guard l(vtRemotoEnumMu);
  std::vector<Rect> out;
  for (const auto& w : listWindows()) {
    if (w.minimized) continue;
    if (!vtAppCoincide(apps, processImagePath(w.pid), titulo512(w.title))) continue;
    Rect r = w.rect;
    if (r.w < 0) r.x += r.w, r.w = -r.w;
    if (r.h < 0) r.y += r.h, r.h = -r.h;
    out.push_back(r);
  }
  return out;
}

bool vtFrenteVedado(const std::vector<std::string>& apps) {
  uint64_t fg = foregroundWindow();
  if (!fg) return false;
  auto w = ventana(fg);
  std::string exe = w ? processImagePath(w->pid) : "";
  std::string title = w ? titulo512(w->title) : "";
  return vtAppCoincide(apps, exe, title);
}

std::string vtAppEnFrente() {
  uint64_t fg = foregroundWindow();
  if (!fg) return "";
  auto w = ventana(fg);
  std::string exe = w ? processImagePath(w->pid) : "";
  size_t s = exe.find_last_of("/\\");
  std::string base = s == std::string::npos ? exe : exe.substr(s + 1);
  return base.empty() ? "." : lower(base);
}

Result<Capture> vtCapturar(bool all) {
  if (vtSesionBloqueada()) return fail(kSesion);
  // While the privacy screen is up the AIs see the desktop composed without it.
  auto raw = vtCapturaCompuesta(all);
  if (!raw) return raw;
  auto v = vtRemVista(false);
  if (!v->e.Bloqueo || !v->e.Apps || v->e.Apps->empty()) return raw;
  Image& img = raw->img;
  // The origin the capture itself returned: a monitor change since cannot shift the boxes.
  for (const Rect& r : vtVentanasVedadas(*v->e.Apps)) {
    int x0 = std::max(0, r.x - raw->x), y0 = std::max(0, r.y - raw->y);
    int x1 = std::min(img.w, r.x + r.w - raw->x), y1 = std::min(img.h, r.y + r.h - raw->y);
    for (int y = y0; y < y1; y++) {
      uint8_t* p = img.px.data() + (static_cast<size_t>(y) * img.w + x0) * 4;
      for (int x = x0; x < x1; x++, p += 4) p[0] = 18, p[1] = 18, p[2] = 18, p[3] = 255;
    }
  }
  return raw;
}

void remotoInicio() {
  ganchos.pausaIA = vtPausaIA;
  ganchos.remotoFiltro = [](const std::string& o, const std::string& t, Json& a) { return vtRemotoFiltro(o, t, a); };
  ganchos.candadoFiltro = vtCandadoFiltro;
  ganchos.remotoLimpiar = vtRemotoLimpiar;
  ganchos.capturar = vtCapturar;
  ganchos.panicoActivo = vtPanicoActivo;
  ganchos.estadoControl = vtEstadoControl;
}
