// Overhead of the one dispatcher: a trivial tool with every gate and hook point filled with a
// trivial function, so what is measured is the chain, the configuration read, the log line and
// the end function. Reported per call; nothing is asserted.
#include <benchmark/benchmark.h>

#include <mutex>

#include "core/main.h"
#include "core/tools.h"

namespace {

void setUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    toolsEtapa1();
    reg(Tool{"eco", "devuelve el texto", "sistema", schema({{"texto", pStr("texto")}}),
             [](Json& a) -> Result<ToolResult> { return txt(sArg(a, "texto", "")); }});
    auto pass2 = [](const std::string&, const std::string&) { return std::string(); };
    auto pass3 = [](const std::string&, const std::string&, Json&) { return std::string(); };
    ganchos.controlAcceso = pass2;
    ganchos.pausaIA = pass2;
    ganchos.remotoFiltro = pass3;
    ganchos.trabajoFiltro = pass2;
    ganchos.invisibleFiltro = pass3;
    ganchos.trabajoInicio = [](const std::string&, const std::string&) -> std::function<void()> { return [] {}; };
    ganchos.candadoFiltro = pass2;
    ganchos.histAntes = [](const std::string&, const std::string&, const Json&) { return std::string("id"); };
    ganchos.histDespues = [](const std::string&, const std::string&, const std::string&, const std::vector<Content>&, bool, const Error*) {};
    ganchos.remotoLimpiar = [](const std::string&, const std::string&, std::vector<Content>&, bool&) {};
  });
}

void BM_callTool(benchmark::State& st) {
  setUp();
  const Json args = {{"texto", "hola"}};
  const std::string origin = "local MCP [bench]";
  for (auto _ : st) {
    ToolResult r = callTool("eco", args, origin);
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_callTool)->Threads(1)->Threads(64)->UseRealTime();

// The same call on a tool whose category is switched off (gates, lookup, refusal, log).
void BM_callToolCategoriaApagada(benchmark::State& st) {
  setUp();
  if (st.thread_index() == 0) {
    std::unique_lock l(cfgMu);
    cfg.disabled["sistema"] = true;
  }
  for (auto _ : st) {
    ToolResult r = callTool("eco", Json(), "local MCP [bench]");
    benchmark::DoNotOptimize(r);
  }
  if (st.thread_index() == 0) {
    std::unique_lock l(cfgMu);
    cfg.disabled.clear();
  }
}
BENCHMARK(BM_callToolCategoriaApagada)->Threads(1);

}  // namespace

BENCHMARK_MAIN();
