// Shot by shot, the agent's own road from screen to JPEG: captureScreenRaw of the primary screen,
// then encodeJPEG at the tools' default quality, one shot per repetition so that the median and
// the 95th percentile read like the peers' (bench/procesos_bench.cpp), which scripts/bench.sh
// sets to the same quality. The capture and the encoder are also timed alone.
//
// Environment: DISPLAY; VANTO_BENCH_CALIDAD (JPEG quality, 70); VANTO_BENCH_REPS (30);
// VANTO_BENCH_MUESTRA (a file that receives one encoded shot, to compare qualities).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/main.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/win32.h"

namespace {

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

double p95(const std::vector<double>& v) {
  std::vector<double> s(v);
  std::sort(s.begin(), s.end());
  if (s.empty()) return 0;
  return s[std::min(s.size() - 1, static_cast<size_t>(0.95 * static_cast<double>(s.size())))];
}

bool needDisplay(benchmark::State& st) {
  if (std::getenv("DISPLAY")) return true;
  st.SkipWithError("sin DISPLAY");
  return false;
}

void BM_capturaJPEG(benchmark::State& st, int quality) {
  if (!needDisplay(st)) return;
  size_t bytes = 0;
  int w = 0, h = 0;
  for (auto _ : st) {
    auto cap = captureScreenRaw(false);
    if (!cap) {
      st.SkipWithError(cap.error().msg.c_str());
      break;
    }
    auto jpg = encodeJPEG(cap->img, quality);
    if (!jpg) {
      st.SkipWithError(jpg.error().msg.c_str());
      break;
    }
    bytes = jpg->size();
    w = cap->img.w;
    h = cap->img.h;
    benchmark::DoNotOptimize(jpg->data());
  }
  st.counters["bytes"] = static_cast<double>(bytes);
  st.counters["ancho"] = w;
  st.counters["alto"] = h;
}

void BM_captura(benchmark::State& st) {
  if (!needDisplay(st)) return;
  for (auto _ : st) {
    auto cap = captureScreenRaw(false);
    if (!cap) {
      st.SkipWithError(cap.error().msg.c_str());
      break;
    }
    benchmark::DoNotOptimize(cap->img.px.data());
  }
}

void BM_jpeg(benchmark::State& st, int quality) {
  if (!needDisplay(st)) return;
  auto cap = captureScreenRaw(false);
  if (!cap) {
    st.SkipWithError(cap.error().msg.c_str());
    return;
  }
  for (auto _ : st) {
    auto jpg = encodeJPEG(cap->img, quality);
    if (!jpg) {
      st.SkipWithError(jpg.error().msg.c_str());
      break;
    }
    benchmark::DoNotOptimize(jpg->data());
  }
}

// A whole captura_pantalla call through the dispatcher: capture, downscale, encode, base64, log.
void BM_capturaPantalla(benchmark::State& st, Json args) {
  if (!needDisplay(st)) return;
  for (auto _ : st) {
    ToolResult r = callTool("captura_pantalla", args, "panel bench");
    if (r.isError) {
      st.SkipWithError(r.content.empty() ? "error" : r.content[0].value("text", "error").c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

// One shot kept on disk, so the script can read its quality beside the peers' files.
void writeSample(int quality) {
  const char* path = std::getenv("VANTO_BENCH_MUESTRA");
  if (!path || !*path || !std::getenv("DISPLAY")) return;
  auto cap = captureScreenRaw(false);
  if (!cap) return;
  auto jpg = encodeJPEG(cap->img, quality);
  if (jpg) (void)writeFile(path, *jpg);
}

}  // namespace

int main(int argc, char** argv) {
  const int quality = envInt("VANTO_BENCH_CALIDAD", 70);
  const int reps = std::clamp(envInt("VANTO_BENCH_REPS", 30), 2, 1000);
  writeSample(quality);
  vtEtapa1();
  toolsInicio();
  auto perShot = [&](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(reps)
        ->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true);
  };
  perShot(benchmark::RegisterBenchmark("BM_capturaJPEG", BM_capturaJPEG, quality));
  perShot(benchmark::RegisterBenchmark("BM_captura", BM_captura));
  perShot(benchmark::RegisterBenchmark("BM_jpeg", BM_jpeg, quality));
  perShot(benchmark::RegisterBenchmark("BM_capturaPantallaReal", BM_capturaPantalla, Json{{"ancho_max", 0}, {"calidad", quality}}));
  perShot(benchmark::RegisterBenchmark("BM_capturaPantallaDefecto", BM_capturaPantalla, Json{{"calidad", quality}}));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
