// What every fuzzer sets up once: a private home, a configuration with a known key, and a
// registry of one harmless tool, so that no input can act on the machine (no real tool is
// registered; the stop routes only count).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/ganchos.h"
#include "core/json.h"
#include "core/main.h"
#include "core/main_servidor.h"
#include "core/puente.h"
#include "core/tools.h"

inline const std::string kFuzzKey = std::string(40, 'a');
inline const std::string kFuzzToken = "0123456789abcdef0123456789abcdef";

inline void fuzzSetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vtfuzz-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir + "/.config").c_str(), 1);
  unsetenv("DISPLAY");
  makeDirs(cfgDir());
  resetRegistryForTests();
  categoryLabels = {{"pantalla", "Capturas de pantalla"}, {"sistema", "Sistema"}};
  reg(Tool{"eco", "Devuelve sus argumentos.", "sistema", schema({{"x", pNum("x")}}),
           [](Json& a) -> Result<ToolResult> { return txt(encodeJSON(a)); }});
  {
    std::unique_lock l(cfgMu);
    cfg.device_id = "fuzz";
    cfg.device_name = "pc";
    cfg.port = 8765;
    cfg.local_key = kFuzzKey;
  }
  panelToken = kFuzzToken;
  vtDetenerProceso = [] {};
  ganchos.controlAcceso = vtControlAcceso;
}
