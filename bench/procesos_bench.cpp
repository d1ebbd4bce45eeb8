// What a user would run instead of the agent's tools, timed as whole processes (start, work,
// exit), one run per repetition: a screen shot to JPEG with ffmpeg's x11grab and with
// ImageMagick's import, and the cursor position with xdotool.
//
// Environment: DISPLAY; VANTO_BENCH_DIR (folder for the shots); VANTO_BENCH_CALIDAD (import's
// -quality, 70); VANTO_BENCH_FFMPEG_QV (ffmpeg's -q:v, chosen by scripts/bench.sh so that its
// shot reads as the same quality); VANTO_BENCH_REPS (30).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string envStr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

double p95(const std::vector<double>& v) {
  std::vector<double> s(v);
  std::sort(s.begin(), s.end());
  if (s.empty()) return 0;
  return s[std::min(s.size() - 1, static_cast<size_t>(0.95 * static_cast<double>(s.size())))];
}

// Runs the program with its output thrown away; true when it exits with 0.
bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {}
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_proceso(benchmark::State& st, std::vector<std::string> args) {
  if (!std::getenv("DISPLAY")) {
    st.SkipWithError("sin DISPLAY");
    return;
  }
  for (auto _ : st) {
    if (!run(args)) {
      st.SkipWithError((args[0] + " falló").c_str());
      break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string display = envStr("DISPLAY", ":0");
  const std::string dir = envStr("VANTO_BENCH_DIR", "/tmp");
  const std::string quality = envStr("VANTO_BENCH_CALIDAD", "70");
  const std::string qv = envStr("VANTO_BENCH_FFMPEG_QV", "4");
  const int reps = std::clamp(std::atoi(envStr("VANTO_BENCH_REPS", "30").c_str()), 2, 1000);

  struct Peer {
    const char* name;
    std::vector<std::string> args;
  };
  std::vector<Peer> peers = {
      {"BM_ffmpeg_x11grab",
       {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
        "1920x1080", "-i", display, "-frames:v", "1", "-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", qv,
        dir + "/ffmpeg.jpg"}},
      {"BM_import_root", {"import", "-window", "root", "-quality", quality, dir + "/import.jpg"}},
      {"BM_xdotool_posicion", {"xdotool", "getmouselocation"}},
  };
  for (auto& p : peers)
    benchmark::RegisterBenchmark(p.name, BM_proceso, p.args)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(reps)
        ->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
