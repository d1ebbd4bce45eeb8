// captura_pantalla of an AI with the privacy screen up (the desktop composed from the windows'
// pixmaps) beside the plain capture of the same desktop. Run under a display (scripts/bench.sh).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "core/main.h"
#include "core/tareas.h"
#include "core/tools.h"
#include "remote/remoto.h"

namespace {

const char* const kIA = "local MCP [bench]";

void preparar() {
  static bool hecho = false;
  if (hecho) return;
  hecho = true;
  resetRegistryForTests();
  toolsInicio();
  remotoInicio();
  vtSesionConsulta = [] { return SesionEstado::Libre; };
}

void captura(benchmark::State& st, bool privada) {
  if (!std::getenv("DISPLAY")) {
    st.SkipWithError("sin pantalla");
    return;
  }
  preparar();
  if (privada && !vtPrivacidad(true)) {
    st.SkipWithError("sin pantalla negra");
    return;
  }
  for (auto _ : st) {
    ToolResult r = callTool("captura_pantalla", Json::object(), kIA);
    benchmark::DoNotOptimize(r);
  }
  if (privada) (void)vtPrivacidad(false);
}

void BM_capturaSinPantallaNegra(benchmark::State& st) { captura(st, false); }
void BM_capturaConPantallaNegra(benchmark::State& st) { captura(st, true); }

}  // namespace

BENCHMARK(BM_capturaSinPantallaNegra)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_capturaConPantallaNegra)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  vtTareasParar();
  return 0;
}
