// The configuration record ("config.json"), its one lock and its loading and saving. Tools and
// every later module read the record from here without the process's own header.
#pragma once

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/util.h"

inline constexpr const char* kVersion = "2.9.3";
inline constexpr const char* kAppName = "vanto-control-windows";
inline constexpr const char* kUserAgent = "VantoControlWindows/2.9.3";

// Build settings of the relay deployment.
std::string defaultRelayURL();
std::string earlierRelayHost();

struct Config {
  std::string device_id;
  std::string device_name;
  int port = 8765;
  std::string local_key;
  bool allow_lan = false;
  bool remote_enabled = false;
  std::string server_url;
  std::string server_key;
  std::map<std::string, bool> disabled;
  bool confirm_energia = false;
  bool confirm_borrar = false;
  bool confirm_comandos = false;
  bool confirm_memorias = false;
  bool confirm_v23 = false;
  bool confirm_v24 = false;

  bool catEnabled(const std::string& cat) const {
    auto it = disabled.find(cat);
    return it == disabled.end() || !it->second;
  }
};

extern Config cfg;
extern std::shared_mutex cfgMu;

// The record in the file's key order, keys in clear; saveCfgFile blanks the two keys and adds their
// protected fields.
JRec cfgToJson(const Config& c);
Config getCfg();
// Writer helper: changes cfg under the write lock, then saves the copy outside it.
Status updateCfg(const std::function<void(Config&)>& change);
// For changes that are reported as done only once they are on disk (a key made or revoked): the
// change is saved first, on a copy, and reaches cfg only when the save succeeded; otherwise cfg
// stays as it was and the write error is returned. Such changes never overlap one another.
Status updateCfgGuardado(const std::function<void(Config&)>& change);

// The `disabled` map as the file and the panel's save write it: an object of booleans (a null
// entry is skipped). False when it has another shape; `out` is only filled entry by entry.
bool cfgLeerDisabled(const Json& v, std::map<std::string, bool>& out);

std::string cfgDir();
std::string cfgPath();
Config loadCfg();
// False when the last loadCfg found a damaged file and no good backup: the start-up steps then
// change the record in memory only, so that the owner's file is never written over unasked.
bool cfgCargaGuardable();
Status saveCfgFile(const Config& c);
bool vtLeerCfg(std::string_view bytes, Config& rec, bool* plainKey = nullptr);
void vtRespaldoCfg();
bool vtMigrarURL(Config& c);
// A protected key field (hex of the protected bytes) back to the key.
Result<std::string> vtDescifrarClave(const std::string& hexProt);
