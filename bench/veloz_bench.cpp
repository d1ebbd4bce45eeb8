// The change-only recorder on the real screen: one frame step of ver_video at 1100 px (capture,
// thumbnail, difference, keep), set against the 160 ms interval it must fit in, and the CPU time of
// a whole 3 s recording at 10 frames per second beside ffmpeg grabbing the same 3 s at 10 frames
// per second into JPEG files. Needs a display; nothing is asserted.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <mutex>

#include "core/main.h"
#include "core/tools.h"
#include "core/win32.h"
#include "desktop/veloz_captura.h"

namespace {

bool setUp(benchmark::State& st) {
  static std::once_flag once;
  static std::string why;
  std::call_once(once, [] {
    if (!std::getenv("DISPLAY")) {
      why = "no display";
      return;
    }
    char tmpl[] = "/tmp/vanto-bench-veloz-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/.config").c_str(), 1);
    vtEtapa1();
    vzTablaCursor();
    velozCapturaInicio();
    if (!vzCapturar(1100)) why = "capture failed";
  });
  if (!why.empty()) st.SkipWithError(why.c_str());
  return why.empty();
}

double cpuMs(int who) {
  rusage u{};
  getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

void BM_pasoVideo(benchmark::State& st) {
  if (!setUp(st)) return;
  vzCuadro antes, ahora;
  vzCuadroNuevo(1100, nullptr, antes);
  std::vector<vzCuadro> guardados;
  guardados.reserve(26);
  for (auto _ : st) {
    vzCuadroNuevo(1100, &antes, ahora);
    // Keep it as the recorder does when it changed (here always, bounded like the recorder).
    if (guardados.size() >= 24) guardados.erase(guardados.begin() + 1);
    std::swap(antes.mini, ahora.mini);
    guardados.push_back(std::move(ahora));
    ahora = vzCuadro{};
  }
}
BENCHMARK(BM_pasoVideo)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_verVideoCPU(benchmark::State& st) {
  if (!setUp(st)) return;
  for (auto _ : st) {
    double c0 = cpuMs(RUSAGE_SELF);
    ToolResult r = callTool("ver_video", Json{{"segundos", 3}, {"fps", 10}}, "vanto panel");
    st.counters["cpu_ms"] = cpuMs(RUSAGE_SELF) - c0;
    if (r.isError) st.SkipWithError("ver_video failed");
  }
}
BENCHMARK(BM_verVideoCPU)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_ffmpegCPU(benchmark::State& st) {
  if (!setUp(st)) return;
  if (findProgram("ffmpeg").empty()) return st.SkipWithError("no ffmpeg");
  std::string dir = privateTmpDir() + "/veloz-ffmpeg";
  (void)makeDirs(dir);
  std::string size = std::to_string(gsm(0)) + "x" + std::to_string(gsm(1));
  for (auto _ : st) {
    double c0 = cpuMs(RUSAGE_CHILDREN);
    RunOut o = runHiddenArgv(30000, {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse",
                                     "0", "-video_size", size, "-framerate", "10", "-t", "3", "-i",
                                     std::getenv("DISPLAY"), "-r", "10", "-q:v", "5", dir + "/cuadro%03d.jpg"});
    st.counters["cpu_ms"] = cpuMs(RUSAGE_CHILDREN) - c0;
    if (o.code != 0) st.SkipWithError("ffmpeg failed");
  }
}
BENCHMARK(BM_ffmpegCPU)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
