// dibujar_en_pantalla: shape lines for the overlay process, which draws them over every window for
// a few seconds without ever taking a click or the focus. One drawing at a time: every call first
// writes the stop file, which closes the one before.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>

#include "core/main.h"
#include "core/ps.h"
#include "core/tareas.h"
#include "desktop/guiones.h"
#include "desktop/marcas.h"
#include "desktop/tema.h"
#include "desktop/veloz.h"
#include "desktop/veloz_captura.h"

vzCorredor vzCorrerMarcas = vzCorrerPrograma;
std::function<Rect()> vzPantallaVirtual = [] { return Rect{gsm(76), gsm(77), gsm(78), gsm(79)}; };
std::function<Rect()> vzPantallaPrincipal = [] {
  auto m = monitors();
  return m.empty() ? Rect{0, 0, gsm(0), gsm(1)} : m.front();
};
std::atomic<bool> vzDibujoFallo{false};

namespace {

constexpr int kMaxFormas = 40;
// Coordinates beyond this many pixels mean nothing on any screen: they are clamped before they
// become integers.
constexpr double kMaxPx = 1e7;

std::string campoLimpio(std::string s) {
  std::string o;
  for (char c : s)
    if (c != '|' && c != '\r' && c != '\n') o += c;
  return std::string(cutBytes(o, 30));
}

double num(const Json& f, const char* k, double def) {
  double v = nArg(f, k, def);
  return std::isfinite(v) ? std::clamp(v, -kMaxPx, kMaxPx) : def;
}

// The whole part, toward zero, of v / s + 0.5.
int64_t redondo(double v, double s) { return satInt(v / s + 0.5, 0, -10'000'000, 10'000'000); }

// The modification time of a file, as seconds with a fraction ("0" when it has none).
std::string mtimeTexto(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return "0";
  char b[64];
  std::snprintf(b, sizeof b, "%lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
  return b;
}

std::string escalaTexto() {
  char b[32];
  std::snprintf(b, sizeof b, "%.6g", clk::scale());
  return b;
}

}  // namespace

std::string vzLineaForma(const Json& f, const vzGeometria& g) {
  std::string tipo = campoLimpio(lower(sArg(f, "tipo", "rect")));
  if (tipo == "caja" || tipo == "recuadro" || tipo == "rectangulo") tipo = "rect";
  else if (tipo == "arrow") tipo = "flecha";
  else if (tipo == "circle" || tipo == "círculo") tipo = "circulo";
  std::string color = lower(sArg(f, "color", "rojo"));
  for (const auto& [n, v] : vtColoresNombre())
    if (color == n) color = v;
  // Only "#rrggbb" enters the line: anything else is the default red (and no "|" ever does).
  if (!vtHexOK(color)) color = "#ff2d2d";
  double x = num(f, "x", 0), y = num(f, "y", 0);
  int64_t grosor = satInt(nArg(f, "grosor", 4), 4);
  if (grosor < 1 || grosor > 20) grosor = 4;
  auto px = [&](int64_t v) { return std::to_string(v); };
  std::string line = tipo;
  line += "|" + px(g.ox + redondo(x, g.s) - g.virt.x);
  line += "|" + px(g.oy + redondo(y, g.s) - g.virt.y);
  line += "|" + px(redondo(num(f, "ancho", 80), g.s));
  line += "|" + px(redondo(num(f, "alto", 50), g.s));
  line += "|" + px(g.ox + redondo(num(f, "x2", x), g.s) - g.virt.x);
  line += "|" + px(g.oy + redondo(num(f, "y2", y), g.s) - g.virt.y);
  line += "|" + color;
  line += "|" + px(grosor);
  line += "|" + base64Encode(validUtf8(sArg(f, "texto", "")));
  return line;
}

std::string vzOverlayScript(const std::string& datosB64, const Rect& v, int segundos, const std::string& stop) {
  char linea[160];
  std::snprintf(linea, sizeof linea, "$f=New-Object VtOverlay($d,%d,%d,%d,%d,%d,", v.x, v.y, v.w, v.h, segundos);
  return std::string(vtAsset_desktop_overlay_ps1) + datosB64 + "'))\n" + linea + psQuote(stop) + ")\n" +
         "[System.Windows.Forms.Application]::Run($f)\n";
}

Result<ToolResult> vzDibujar(Json& args) {
  std::string stop = vzStopFlag();
  (void)writeFile(stop, nowStamp());
  // What the new overlay compares the stop file against: any later write closes it.
  std::string base = mtimeTexto(stop);
  if (bArg(args, "borrar", false)) return txt("Dibujos borrados.");
  if (vzSinDibujos.load())
    return txt("Velmiro desactivó los dibujos en pantalla (modo sin dibujos). Dile en texto o voz lo que querías "
               "señalar.");
  const Json nada;
  auto formas = vzLista(args.is_object() && args.contains("formas") ? args["formas"] : nada);
  if (!formas || formas->empty()) return fail("pon al menos una forma en 'formas'");
  int64_t segundos = satInt(nArg(args, "segundos", 8), 8);
  if (segundos < 1 || segundos > 300) segundos = 8;
  vzGeometria g;
  LastShot ls = getLastShot();
  if (sArg(args, "coordenadas", "captura") == "captura" && ls.valid && ls.scale > 0) g.ox = ls.x, g.oy = ls.y, g.s = ls.scale;
  g.virt = vzPantallaVirtual();
  std::string datos;
  int n = 0;
  for (const Json& f : *formas) {
    if (n == kMaxFormas) break;
    if (n++) datos += "\n";
    datos += vzLineaForma(f, g);
  }
  Rect p = vzPantallaPrincipal();
  int secs = static_cast<int>(segundos);
  std::vector<std::string> a{"dibujo", stop, base, std::to_string(g.virt.x), std::to_string(g.virt.y),
                             std::to_string(g.virt.w), std::to_string(g.virt.h), std::to_string(p.x), std::to_string(p.y),
                             std::to_string(p.w), std::to_string(p.h), std::to_string(secs), escalaTexto()};
  vzCorredor correr = vzCorrerMarcas;
  bool lanzado = vtTarea("dibujo en pantalla", [a, datos, secs, correr](std::stop_token st) {
    RunOut r = correr(a, datos, (secs + 40) * 1000, st);
    if (st.stop_requested()) return;
    bool mal = !r.err.empty() || r.out.find("Exception") != std::string::npos;
    if (mal) addLog("sistema", "dibujar_en_pantalla", false, trim(r.out.empty() ? r.err : r.out));
    vzDibujoFallo = mal;
  });
  if (!lanzado) return fail("no pude empezar el dibujo");
  return txt("Dibujé " + std::to_string(n) + " forma(s) en la pantalla por " + std::to_string(secs) +
             " s. (Aparecen en ~1 s; también salen en las capturas.)");
}

void velozDibujoInicio() {
  reg(Tool{"dibujar_en_pantalla",
           "Dibuja encima de la pantalla de Velmiro (círculos, flechas, números y texto) por unos segundos, sin "
           "estorbar al mouse. Coordenadas de la última captura.",
           "sistema",
           schema(Json{{"formas", Json{{"type", "array"}, {"description", "Formas a dibujar"}, {"items", Json{{"type", "object"}}}}},
                       {"segundos", pNum("Cuánto tiempo se ven (por defecto 8, máx 300)")},
                       {"borrar", pBool("Quitar todos los dibujos")},
                       {"coordenadas", coordenadas}}),
           vzDibujar});
  ganchos.marcarActividad = vzMarcarActividad;
}
