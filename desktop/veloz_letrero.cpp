// The activity sign: while AIs work through the tools, a small sign at the top right of the primary
// screen says which tool runs. The agent reaches the sign's process only through two files: the
// action file (its text and last-write time) and the stop file.
#include <cstdio>
#include <mutex>

#include "core/main.h"
#include "core/ps.h"
#include "core/tareas.h"
#include "desktop/guiones.h"
#include "desktop/marcas.h"
#include "desktop/tema.h"
#include "desktop/veloz.h"

namespace {

constexpr auto kEntreMarcas = std::chrono::milliseconds(700);
constexpr auto kPausaFallo = std::chrono::seconds(60);
constexpr int kVidaMs = 12 * 3600 * 1000;

// The sign lock (a leaf): the last mark, the action-file write and the running flag.
std::mutex letreroMu;
clk::MonoTime ultimaMarca{};
bool hayMarca = false;
bool corriendo = false;

bool invisible() { return ganchos.invisibleActivo && ganchos.invisibleActivo(); }

}  // namespace

std::string vzLetArchivo() { return joinPath(privateTmpDir(), "vt_trabajando.txt"); }
std::string vzLetStop() { return joinPath(privateTmpDir(), "vt_letrero_stop"); }

std::string vzLetColores() {
  std::string tema = vtTemaLeer().tema;
  const vtTemaFila* f = &vtTemas().front();
  for (const auto& t : vtTemas())
    if (t.nombre == tema) f = &t;
  const vtTemaDef& d = f->def;
  char b[128];
  std::snprintf(b, sizeof b, "%d,%d,%d,%d,%d,%d,%d,%d,%d", d.Fondo.R, d.Fondo.G, d.Fondo.B, d.Acento.R, d.Acento.G,
                d.Acento.B, d.Texto.R, d.Texto.G, d.Texto.B);
  return b;
}

std::string vzLetreroScript() {
  return std::string(vtAsset_desktop_letrero_ps1) + "$f=New-Object VtLetrero(" + psQuote(vzLetArchivo()) + "," +
         psQuote(vzLetStop()) + ",$s.X,$s.Y,$s.Width," + vzLetColores() + ")\n" +
         "[System.Windows.Forms.Application]::Run($f)\n";
}

void vzLetreroProceso(std::stop_token st) {
  Rect p = vzPantallaPrincipal();
  std::vector<std::string> a{"letrero", vzLetArchivo(), vzLetStop(), std::to_string(p.x), std::to_string(p.y),
                             std::to_string(p.w)};
  for (const auto& c : split(vzLetColores(), ',')) a.push_back(c);
  char esc[32];
  std::snprintf(esc, sizeof esc, "%.6g", clk::scale());
  a.push_back(esc);
  RunOut r = vzCorrerMarcas(a, "", kVidaMs, st);
  if (!st.stop_requested() && (!r.err.empty() || r.out.find("Exception") != std::string::npos)) {
    addLog("sistema", "letrero VANTO", false, trim(r.out.empty() ? r.err : r.out));
    // A failing sign is tried at most once a minute.
    (void)vtEsperar(st, kPausaFallo);
  }
  std::lock_guard l(letreroMu);
  corriendo = false;
}

void vzMarcarActividad(const std::string& origin, const std::string& tool) {
  if (invisible() || vzSinLetrero.load()) return;
  std::string o = lower(origin);
  if (o.empty() || startsWith(o, "panel") || startsWith(o, "vanto") || startsWith(o, "vista")) return;
  if (tool == "control_manual" || tool == "pantalla_avisos") return;
  // Only the names of real tools reach the owner's screen: an unknown name is no text of an AI's
  // choosing on his sign.
  if (!toolByName.contains(tool)) return;
  {
    std::lock_guard l(letreroMu);
    auto now = clk::mono();
    if (hayMarca && now - ultimaMarca < kEntreMarcas) return;
    ultimaMarca = now;
    hayMarca = true;
    (void)writeFile(vzLetArchivo(), replaceAll(tool, "_", " "));
    if (corriendo) return;
    corriendo = true;
  }
  // Started outside the sign lock, which stays a leaf.
  if (!vtTarea("letrero VANTO", vzLetreroProceso)) {
    std::lock_guard l(letreroMu);
    corriendo = false;
  }
}

bool vzLetreroCorriendo() {
  std::lock_guard l(letreroMu);
  return corriendo;
}

void vzLetreroOlvidar() {
  std::lock_guard l(letreroMu);
  hayMarca = false;
  corriendo = false;
}
