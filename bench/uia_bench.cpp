// Reading the controls of a window of about 200 controls: ui_controles through callTool, beside
// the floor (a plain libatspi client walking the same window and reading the same properties) and
// a process per call (python3 with Debian's pyatspi, bench/uia_pyatspi.py).
//
// Environment: DISPLAY and the accessibility bus (scripts/atspi.sh); VANTO_BENCH_UIA_TITULO (the
// window's title, shown by tests/desktop/ventana_gtk.py); VANTO_BENCH_DIR_FUENTE (the source
// folder); VANTO_BENCH_REPS (30).
#include <atspi/atspi.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/main.h"
#include "core/tools.h"
#include "desktop/gestos.h"

extern char** environ;

namespace {

std::string envStr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}
int reps() { return std::atoi(envStr("VANTO_BENCH_REPS", "30").c_str()); }
std::string titulo() { return envStr("VANTO_BENCH_UIA_TITULO", "Ventana de medida"); }

void BM_uiControles(benchmark::State& st) {
  static bool once = [] {
    vtEtapa1();
    gestosInicio2();
    return true;
  }();
  (void)once;
  Json args{{"ventana", titulo()}, {"limite", 600}};
  size_t n = 0;
  for (auto _ : st) {
    ToolResult r = callTool("ui_controles", args, "panel medida");
    if (r.isError) {
      st.SkipWithError(r.content.empty() ? "error" : r.content[0].value("text", "error").c_str());
      return;
    }
    n = r.content[0].value("text", "").size();
  }
  st.counters["bytes"] = static_cast<double>(n);
}

// The floor: what any client of the bus has to do for the same facts.
int walk(AtspiAccessible* a) {
  int n = 0, k = atspi_accessible_get_child_count(a, nullptr);
  for (int i = 0; i < k; ++i) {
    AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr);
    if (!c) continue;
    AtspiStateSet* s = atspi_accessible_get_state_set(c);
    bool showing = s && atspi_state_set_contains(s, ATSPI_STATE_SHOWING) && atspi_state_set_contains(s, ATSPI_STATE_VISIBLE);
    if (s) g_object_unref(s);
    if (showing) {
      (void)atspi_accessible_get_role(c, nullptr);
      g_free(atspi_accessible_get_name(c, nullptr));
      g_free(atspi_accessible_get_accessible_id(c, nullptr));
      g_free(atspi_accessible_get_description(c, nullptr));
      if (AtspiComponent* comp = atspi_accessible_get_component_iface(c)) {
        g_free(atspi_component_get_extents(comp, ATSPI_COORD_TYPE_SCREEN, nullptr));
        g_object_unref(comp);
      }
      n += 1 + walk(c);
    }
    g_object_unref(c);
  }
  return n;
}

void BM_atspiC(benchmark::State& st) {
  atspi_init();
  std::string t = titulo();
  int n = 0;
  for (auto _ : st) {
    AtspiAccessible* desk = atspi_get_desktop(0);
    AtspiAccessible* found = nullptr;
    int apps = atspi_accessible_get_child_count(desk, nullptr);
    for (int i = 0; i < apps && !found; ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desk, i, nullptr);
      if (!app) continue;
      int k = atspi_accessible_get_child_count(app, nullptr);
      for (int j = 0; j < k && !found; ++j) {
        AtspiAccessible* w = atspi_accessible_get_child_at_index(app, j, nullptr);
        if (!w) continue;
        gchar* name = atspi_accessible_get_name(w, nullptr);
        if (name && t == name) found = w;
        else g_object_unref(w);
        g_free(name);
      }
      g_object_unref(app);
    }
    g_object_unref(desk);
    if (!found) {
      st.SkipWithError("no encontré la ventana");
      return;
    }
    n = walk(found);
    g_object_unref(found);
  }
  st.counters["elementos"] = n;
}

void BM_pyatspi(benchmark::State& st) {
  std::string script = envStr("VANTO_BENCH_DIR_FUENTE", ".") + "/bench/uia_pyatspi.py";
  std::string t = titulo();
  for (auto _ : st) {
    const char* argv[] = {"/usr/bin/python3", script.c_str(), t.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    if (rc == 0) waitpid(pid, &status, 0);
    if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      st.SkipWithError("python3 con pyatspi falló");
      return;
    }
  }
}

}  // namespace

BENCHMARK(BM_uiControles)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(reps())->ReportAggregatesOnly(false)
    ->ComputeStatistics("p95", [](const std::vector<double>& v) {
      std::vector<double> s(v);
      std::sort(s.begin(), s.end());
      return s.empty() ? 0 : s[std::min(s.size() - 1, static_cast<size_t>(0.95 * static_cast<double>(s.size())))];
    });
BENCHMARK(BM_atspiC)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(reps());
BENCHMARK(BM_pyatspi)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(reps());
BENCHMARK_MAIN();
