// The live viewer's frame loop on the real screen: frames per second and CPU time per frame while
// the loop runs for 10 s (capture through the one capture road, shrink to 1280 wide, JPEG 60),
// beside ffmpeg grabbing the same screen at 2 frames per second for 10 s and encoding MJPEG at
// 1280 wide. Needs a display; nothing is asserted.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <mutex>

#include "core/captura.h"
#include "core/main.h"
#include "core/tareas.h"
#include "core/tools.h"
#include "core/win32.h"
#include "remote/visor.h"

namespace {

constexpr int kSegundos = 10;

bool setUp(benchmark::State& st) {
  static std::once_flag once;
  static std::string why;
  std::call_once(once, [] {
    if (!std::getenv("DISPLAY")) {
      why = "no display";
      return;
    }
    char tmpl[] = "/tmp/vanto-bench-visor-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/.config").c_str(), 1);
    vtEtapa1();
    remotoInicio();  // the one capture road, as the agent has it
    if (!captureScreenRaw(false)) why = "capture failed";
  });
  if (!why.empty()) st.SkipWithError(why.c_str());
  return why.empty();
}

double cpuMs(int who) {
  rusage u{};
  getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// One frame made by hand: what the loop does each period.
void BM_visorCuadro(benchmark::State& st) {
  if (!setUp(st)) return;
  CodificadorJPEG enc;
  for (auto _ : st) {
    auto cap = captureScreen(false);
    if (!cap) return st.SkipWithError("capture failed");
    auto c = vtHacerCuadro(std::move(*cap), enc);
    if (!c) return st.SkipWithError("encode failed");
    benchmark::DoNotOptimize(c->jpg->size());
  }
}
BENCHMARK(BM_visorCuadro)->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(3)->ReportAggregatesOnly(true);

// The loop itself for 10 s, kept alive by a request every second (as a viewer would).
void BM_visorBucle(benchmark::State& st) {
  if (!setUp(st)) return;
  for (auto _ : st) {
    double c0 = cpuMs(RUSAGE_SELF);
    std::atomic<int> cuadros{0};
    vtVivoCapturar = [&]() -> Result<Capture> {
      cuadros++;
      return captureScreen(false);
    };
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kSegundos; i++) {
      (void)vtUltimoCuadro(std::chrono::seconds(4));
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    vtTareasParar();
    double cpu = cpuMs(RUSAGE_SELF) - c0;
    vtVivoCapturar = nullptr;
    st.counters["cuadros_por_s"] = cuadros / s;
    st.counters["cpu_ms_por_cuadro"] = cuadros ? cpu / cuadros : 0;
  }
}
BENCHMARK(BM_visorBucle)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);

void BM_ffmpegMJPEG(benchmark::State& st) {
  if (!setUp(st)) return;
  if (findProgram("ffmpeg").empty()) return st.SkipWithError("no ffmpeg");
  std::string size = std::to_string(gsm(0)) + "x" + std::to_string(gsm(1));
  for (auto _ : st) {
    double c0 = cpuMs(RUSAGE_CHILDREN);
    RunOut o = runHiddenArgv(60000, {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse",
                                     "0", "-video_size", size, "-framerate", "2", "-t", std::to_string(kSegundos), "-i",
                                     std::getenv("DISPLAY"), "-vf", "scale=1280:-2", "-c:v", "mjpeg", "-q:v", "5",
                                     "-f", "mjpeg", "/dev/null"});
    double cpu = cpuMs(RUSAGE_CHILDREN) - c0;
    st.counters["cpu_ms_por_cuadro"] = cpu / (2 * kSegundos);
    if (o.code != 0) st.SkipWithError("ffmpeg failed");
  }
}
BENCHMARK(BM_ffmpegMJPEG)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(1);

}  // namespace

BENCHMARK_MAIN();
