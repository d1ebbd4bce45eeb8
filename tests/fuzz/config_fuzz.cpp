// The configuration and key-file readers: the input, split at the first NUL-NUL pair, becomes
// config.json and ia-claves.json (the rest, after a second pair, bloqueados.json); then the agent
// reads them as at start-up and lists the keys as the panel does.
#include <cstdint>
#include <cstdlib>

#include "fuzz_comun.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzSetUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (int i = 0; i < 2; i++) {
    auto at = in.find(std::string_view("\0\0", 2));
    if (at == std::string_view::npos) break;
    parts[i] = in.substr(0, at);
    in.remove_prefix(at + 2);
  }
  if (parts[0].data() == nullptr) parts[0] = in, in = {};
  else if (parts[1].data() == nullptr) parts[1] = in, in = {};
  parts[2] = in;

  Config rec;
  vtLeerCfg(parts[0], rec);
  // The reader of the file on disk, with its backup and damaged-copy handling.
  std::filesystem::remove_all(cfgDir());
  makeDirs(cfgDir());
  writeFile(cfgPath(), std::string(parts[0]));
  writeFile(cfgPath() + ".bak", std::string(parts[1]));
  Config loaded = loadCfg();
  (void)encodeJSON(cfgToJson(loaded));

  writeFile(vtClavesPath(), std::string(parts[1]));
  writeFile(vtBloqueosPath(), std::string(parts[2]));
  vtPuenteOlvidar();
  HttpRequest r;
  r.method = "GET";
  r.target = r.path = "/panel/conexiones";
  r.headers = {{"Host", "127.0.0.1:8765"}, {"X-Panel-Token", kFuzzToken}};
  r.remoteAddr = "127.0.0.1:5000";
  HttpReply w;
  vtConexionesHandler(w, r);
  if (!parseJSON(w.body)) std::abort();
  // A key read from the file is checked as a request's key is.
  r.headers.emplace_back("X-Api-Key", std::string(parts[2].substr(0, 64)));
  (void)keyWho(r);
  return 0;
}
