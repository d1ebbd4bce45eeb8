// JSON-RPC messages as the MCP endpoint gets them: one message through handleRPC, and the same
// bytes as a whole body (single or batch) through the route.
#include <cstdint>
#include <cstdlib>

#include "fuzz_comun.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzSetUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view msg(reinterpret_cast<const char*>(data), size);
  if (auto rep = handleRPC(msg, "local MCP [fuzz]")) {
    // Every reply is JSON that reads back.
    if (!parseJSON(*rep)) std::abort();
  }
  HttpRequest r;
  r.method = "POST";
  r.target = r.path = "/mcp";
  r.headers = {{"Host", "127.0.0.1:8765"}, {"X-Api-Key", kFuzzKey}};
  r.body = std::string(msg);
  r.remoteAddr = "127.0.0.1:5000";
  HttpReply w;
  static const std::vector<Route> table = mux();
  serveRequest(table, r, w);
  if (w.status == 200 && !parseJSON(w.body)) std::abort();
  return 0;
}
