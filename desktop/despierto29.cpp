// Keep-awake. The deadline is kept in steady time, so that a change of the wall clock neither
// lengthens nor shortens it; only the shown hour is wall time.
#include "desktop/despierto29.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "core/tareas.h"
#include "core/win32.h"

namespace {

constexpr uint32_t kSistema = 1, kPantalla = 2;

std::mutex vtDespMu;
// Zero: off. The greatest instant: until removed.
clk::MonoTime vtDespHasta{};
bool vtDespPantalla = true;
std::atomic<bool> bucleArrancado{false};

constexpr clk::MonoTime kHastaQueSeQuite = clk::MonoTime::max();

void arrancarBucle() {
  if (!bucleArrancado.exchange(true)) vtBucle("mantener despierto", vtDespBucle);
}

Result<ToolResult> tMantenerDespierto(Json& a) {
  arrancarBucle();
  std::string accion = sArg(a, "accion", "estado");
  if (accion == "activar") {
    double minutos = 0;
    // Only a JSON number counts: the text "30" means until removed.
    if (a.is_object() && a.contains("minutos") && a["minutos"].is_number()) {
      double m = a["minutos"].get<double>();
      if (std::isfinite(m) && m > 0) minutos = std::min(m, 1440.0);
    }
    bool pantalla = true;
    if (a.is_object() && a.contains("pantalla") && a["pantalla"].is_boolean()) pantalla = a["pantalla"].get<bool>();
    {
      std::lock_guard l(vtDespMu);
      vtDespHasta = minutos > 0 ? clk::mono() + std::chrono::duration_cast<clk::MonoTime::duration>(
                                                   std::chrono::duration<double, std::ratio<60>>(minutos))
                                : kHastaQueSeQuite;
      vtDespPantalla = pantalla;
    }
    setThreadExecutionState(pantalla ? (kSistema | kPantalla) : kSistema);
    return vtDespEstado("Listo.");
  }
  if (accion == "desactivar") {
    {
      std::lock_guard l(vtDespMu);
      vtDespHasta = clk::MonoTime{};
    }
    return vtDespEstado("Listo.");
  }
  return vtDespEstado("");
}

}  // namespace

ToolResult vtDespEstado(const std::string& prefix) {
  clk::MonoTime hasta;
  {
    std::lock_guard l(vtDespMu);
    hasta = vtDespHasta;
  }
  clk::MonoTime ahora = clk::mono();
  std::string s;
  if (hasta != clk::MonoTime{} && hasta > ahora) {
    if (hasta == kHastaQueSeQuite) {
      s = "La PC está despierta hasta que se quite.";
    } else {
      // What is left, scaled back to real time, on the wall clock.
      auto falta = std::chrono::duration_cast<std::chrono::system_clock::duration>(hasta - ahora);
      s = "La PC está despierta hasta las " + fmtLocal(clk::now() + falta, "%H:%M") + ".";
    }
  } else {
    s = "La PC duerme normal.";
  }
  return txt(prefix.empty() ? s : prefix + " " + s);
}

void vtDespBucle(std::stop_token st) {
  for (;;) {
    bool vigente, pantalla;
    {
      std::lock_guard l(vtDespMu);
      vigente = vtDespHasta != clk::MonoTime{} && clk::mono() < vtDespHasta;
      if (!vigente) vtDespHasta = clk::MonoTime{};
      pantalla = vtDespPantalla;
    }
    if (vigente) setThreadExecutionState(pantalla ? (kSistema | kPantalla) : kSistema);
    if (!vtEsperar(st, std::chrono::seconds(30))) return;
  }
}

void vtDespReiniciarParaPruebas() {
  std::lock_guard l(vtDespMu);
  vtDespHasta = clk::MonoTime{};
  vtDespPantalla = true;
  bucleArrancado = false;
}

void despierto29Inicio() {
  reg(Tool{"mantener_despierto",
           "Mantiene la PC encendida y despierta (no se suspende ni apaga la pantalla) mientras trabajas, o la suelta. "
           "accion: activar (minutos opcional, 0 = hasta que lo quites; pantalla=false deja que solo se apague la "
           "pantalla) | desactivar | estado. No evita que se apague si Velmiro la apaga o se va la luz.",
           "energia",
           schema(
               {
                   {"accion", pEnum("Qué hacer", {"activar", "desactivar", "estado"})},
                   {"minutos", pNum("Minutos (0 = hasta que lo quites)")},
                   {"pantalla", pBool("También mantener la pantalla prendida (por defecto sí)")},
               },
               {"accion"}),
           tMantenerDespierto});
}
