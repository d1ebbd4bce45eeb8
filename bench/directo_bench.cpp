// The floor under the dispatcher's figure: the same trivial tool as bench/callTool_bench.cpp
// ("eco"), its function called straight, with the same argument copy that callTool makes. The
// difference between the two is what the gate chain, the log line and the result shape cost.
#include <benchmark/benchmark.h>

#include "core/tools.h"

namespace {

const ToolFn eco = [](Json& a) -> Result<ToolResult> { return txt(sArg(a, "texto", "")); };

void BM_directo(benchmark::State& st) {
  const Json args = {{"texto", "hola"}};
  for (auto _ : st) {
    Json a = args;
    auto r = eco(a);
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_directo)->Threads(1)->Threads(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
