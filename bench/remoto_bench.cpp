// What the remote-mode gates add to one tool call: callTool of a trivial tool from an AI with the
// pause gate, the remote filter (block on, 200 apps and 200 folders), the exclusivity gate and the
// cleaner filled, beside the same call with every gate empty. Reported per call; nothing asserted.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <mutex>
#include <string>

#include "core/main.h"
#include "core/tools.h"
#include "remote/remoto.h"

namespace {

void setUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A private home: the state file and its key go there.
    char tmpl[] = "/tmp/vanto-bench-remoto.XXXXXX";
    const char* home = mkdtemp(tmpl);
    setenv("HOME", home, 1);
    setenv("XDG_CONFIG_HOME", (std::string(home) + "/.config").c_str(), 1);
    toolsEtapa1();
    reg(Tool{"eco", "devuelve el texto", "sistema", schema({{"texto", pStr("texto")}}),
             [](Json& a) -> Result<ToolResult> { return txt(sArg(a, "texto", "")); }});
    vtRemotoCambiar([](vtRemotoEstado& s) {
      s.Bloqueo = true;
      s.ComandosLibres = true;
      std::vector<std::string> apps, rutas;
      for (int i = 0; i < 200; i++) {
        apps.push_back("programa" + std::to_string(i) + ".exe");
        rutas.push_back("%USERPROFILE%\\Documents\\Carpeta privada " + std::to_string(i));
      }
      s.Apps = apps;
      s.Rutas = rutas;
    });
  });
}

void gates(bool on) {
  if (on) {
    remotoInicio();
  } else {
    ganchos.pausaIA = nullptr;
    ganchos.remotoFiltro = nullptr;
    ganchos.candadoFiltro = nullptr;
    ganchos.remotoLimpiar = nullptr;
  }
}

void run(benchmark::State& st, bool on) {
  setUp();
  if (st.thread_index() == 0) gates(on);
  const Json args = {{"texto", "hola"}};
  const std::string origin = "local MCP [bench]";
  for (auto _ : st) {
    ToolResult r = callTool("eco", args, origin);
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_remotoPuertasVacias(benchmark::State& st) { run(st, false); }
void BM_remotoPuertas(benchmark::State& st) { run(st, true); }
BENCHMARK(BM_remotoPuertasVacias)->UseRealTime();
BENCHMARK(BM_remotoPuertas)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
