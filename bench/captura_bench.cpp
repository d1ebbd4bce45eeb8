// What an AI waits for when it looks at the screen: the bare capture and JPEG encode of the whole
// screen, and a whole captura_pantalla call through callTool, side by side with ffmpeg's x11grab
// and ImageMagick's import producing the same JPEG. Needs a desktop (DISPLAY), ideally 1920x1080:
//   . scripts/xvfb.sh && vanto_xvfb_start 1920x1080x24 && build/bench/captura_bench
// Times and their ratios are reported; nothing is asserted.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/captura.h"
#include "core/main.h"
#include "core/tools.h"
#include "core/win32.h"

namespace {

void setUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    vtEtapa1();
    toolsInicio();
  });
}

void BM_CapturaYCodificar(benchmark::State& st) {
  setUp();
  for (auto _ : st) {
    auto c = captureScreen(false);
    if (!c) {
      st.SkipWithError(c.error().msg.c_str());
      return;
    }
    auto j = encodeJPEG(c->img, 70);
    if (!j) {
      st.SkipWithError(j.error().msg.c_str());
      return;
    }
    std::string b = base64Encode(*j);
    benchmark::DoNotOptimize(b);
  }
}

void toolCall(benchmark::State& st, Json args) {
  setUp();
  for (auto _ : st) {
    ToolResult r = callTool("captura_pantalla", args, "panel bench");
    if (r.isError) {
      st.SkipWithError(r.content[0].value("text", "").c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}
void BM_CapturaPantallaTamanoReal(benchmark::State& st) { toolCall(st, {{"ancho_max", 0}}); }
void BM_CapturaPantallaPorDefecto(benchmark::State& st) { toolCall(st, Json::object()); }

void shell(benchmark::State& st, const std::string& cmd) {
  for (auto _ : st)
    if (std::system(cmd.c_str()) != 0) {
      st.SkipWithError(("falló: " + cmd).c_str());
      return;
    }
}
void BM_FFmpegX11grab(benchmark::State& st) {
  std::string size = std::to_string(gsm(0)) + "x" + std::to_string(gsm(1));
  shell(st, "ffmpeg -nostdin -loglevel error -f x11grab -video_size " + size + " -i \"$DISPLAY\" -frames:v 1 -q:v 5 -y " +
                privateTmpDir() + "/bench-ffmpeg.jpg");
}
void BM_ImageMagickImport(benchmark::State& st) {
  shell(st, "import -window root -quality 70 " + privateTmpDir() + "/bench-import.jpg");
}

BENCHMARK(BM_CapturaYCodificar)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_CapturaPantallaTamanoReal)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_CapturaPantallaPorDefecto)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_FFmpegX11grab)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_ImageMagickImport)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

// Keeps each run's real time per iteration so the ratios can be printed at the end.
class Ratios : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) ms[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "captura_bench: hace falta un escritorio (DISPLAY)\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  Ratios rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto get = [&](const char* n) { return rep.ms.count(n) ? rep.ms[n] : 0.0; };
  double bare = get("BM_CapturaYCodificar/min_time:2.000/real_time"), full = get("BM_CapturaPantallaTamanoReal/min_time:2.000/real_time"),
         def = get("BM_CapturaPantallaPorDefecto/min_time:2.000/real_time"), ff = get("BM_FFmpegX11grab/min_time:3.000/real_time"),
         im = get("BM_ImageMagickImport/min_time:3.000/real_time");
  std::printf("\npantalla %dx%d\n", gsm(0), gsm(1));
  if (bare > 0 && full > 0) std::printf("captura_pantalla (tamaño real) / captura+JPEG sola: %.2fx\n", full / bare);
  if (bare > 0 && def > 0) std::printf("captura_pantalla (1366, por defecto) / captura+JPEG sola: %.2fx\n", def / bare);
  if (full > 0 && ff > 0) std::printf("ffmpeg x11grab / captura_pantalla (tamaño real): %.1fx\n", ff / full);
  if (full > 0 && im > 0) std::printf("import -window root / captura_pantalla (tamaño real): %.1fx\n", im / full);
  if (def > 0 && ff > 0) std::printf("ffmpeg x11grab / captura_pantalla (por defecto): %.1fx\n", ff / def);
  if (def > 0 && im > 0) std::printf("import -window root / captura_pantalla (por defecto): %.1fx\n", im / def);
  return 0;
}
