// Reading the screen aloud without a model: the real capture (1366 wide, JPEG 70), the OCR run and
// the reply, beside the floor: tesseract run by hand on the same capture saved as PNG. The ratio
// is what the assistant adds to the engine. Needs a display and tesseract; nothing is asserted.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>

#include "assistant/asistente.h"
#include "assistant/vanto_ajustes.h"
#include "core/main.h"
#include "core/tools.h"
#include "core/win32.h"

namespace {

std::string g_png;  // the capture as PNG, for the hand run

bool setUp(benchmark::State& st) {
  static std::once_flag once;
  static std::string why;
  std::call_once(once, [] {
    if (!std::getenv("DISPLAY")) {
      why = "no display";
      return;
    }
    if (findProgram("tesseract").empty()) {
      why = "no tesseract";
      return;
    }
    char tmpl[] = "/tmp/vanto-bench-pantalla-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/.config").c_str(), 1);
    vtEtapa1();
    toolsInicio();
    vtUpdate([](vantoCfg& c) { c.ai_enabled = false; });
    ToolResult r = callTool("captura_pantalla", Json{{"ancho_max", 1366}, {"formato", "png"}}, "vanto panel");
    for (auto& c : r.content)
      if (c.value("type", "") == "image") g_png = c.value("data", "");
    auto bytes = base64Decode(g_png);
    if (r.isError || !bytes) {
      why = "capture failed";
      return;
    }
    g_png = joinPath(dir, "captura.png");
    if (!writeFile(g_png, *bytes)) why = "cannot save the capture";
  });
  if (!why.empty()) st.SkipWithError(why.c_str());
  return why.empty();
}

void BM_leerPantallaSinModelo(benchmark::State& st) {
  if (!setUp(st)) return;
  VtCorredor correr = [](const std::string& n, Json a) { return callTool(n, std::move(a), "vanto panel"); };
  for (auto _ : st) {
    std::string r = vtLeerPantalla("lee la pantalla", correr);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_leerPantallaSinModelo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(10);

void BM_tesseractAMano(benchmark::State& st) {
  if (!setUp(st)) return;
  for (auto _ : st) {
    auto r = vtCorrerOculto(60000, "tesseract", {g_png, "stdout", "-l", "spa"});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_tesseractAMano)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(10);

}  // namespace

BENCHMARK_MAIN();
