// The marks program beside the agent: one process per drawing and one for the sign, each on an
// X connection of its own, ended with its process group at the time-out or when the agent stops.
#include <unistd.h>

#include <filesystem>

#include "core/plataforma/interno.h"
#include "desktop/marcas.h"

std::string vzProgramaMarcas() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // Beside the agent, or one folder up for the test programs.
    for (auto dir : {self.parent_path(), self.parent_path().parent_path()}) {
      auto p = dir / "vanto-marcas";
      if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
  }
  return findProgram("vanto-marcas");
}

RunOut vzCorrerPrograma(const std::vector<std::string>& args, const std::string& entrada, int timeoutMs,
                        std::stop_token st) {
  std::string prog = vzProgramaMarcas();
  if (prog.empty()) return {"", -1, "no encuentro el programa de dibujo vanto-marcas"};
  std::vector<std::string> argv{prog};
  argv.insert(argv.end(), args.begin(), args.end());
  auto h = spawnHijo(argv, true, &entrada);
  if (!h) return {"", -1, h.error().msg};
  Espera e = awaitHijo(*h, timeoutMs, st);
  if (e.timedOut) return {e.out, -1, "tiempo de espera agotado"};
  if (e.status != 0) return {e.out, e.status, "código " + std::to_string(e.status)};
  return {e.out, 0, ""};
}
