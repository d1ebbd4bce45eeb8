// The configuration file and its companions (the backup, the damaged copy), read and written whole.
#include "core/config.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/win32.h"

Config cfg;
std::shared_mutex cfgMu;

namespace {
std::mutex cfgSaveMu;
// Serialises updateCfgGuardado from copy to commit; taken before cfgSaveMu, never under it.
std::mutex cfgCambioMu;
std::atomic<bool> cargaGuardable{true};
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

std::string_view skipBOM(std::string_view b) { return startsWith(b, kBOM) ? b.substr(3) : b; }

// Fields of the file as read, before the keys are unprotected.
struct CfgFile {
  Config c;
  std::string localProt, serverProt;
};

// One JSON object whose values have the table's types (null leaves a field as it is). The record
// is only changed when the whole file parses.
bool parseCfg(std::string_view bytes, CfgFile& out) {
  auto j = parseJSON(bytes);
  if (!j || !j->is_object()) return false;
  CfgFile f = out;
  Config& c = f.c;
  bool good = true;
  auto str = [&](const char* k, std::string& dst) { good &= jReadStr(*j, k, dst); };
  auto boolean = [&](const char* k, bool& dst) { good &= jReadBool(*j, k, dst); };
  str("device_id", c.device_id);
  str("device_name", c.device_name);
  if (auto it = j->find("port"); it != j->end() && !it->is_null()) {
    if (it->is_number_integer() || it->is_number_unsigned()) {
      int64_t p = it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT32_MAX)) : it->get<int64_t>();
      c.port = static_cast<int>(std::clamp<int64_t>(p, INT32_MIN, INT32_MAX));
    } else {
      good = false;
    }
  }
  str("local_key", c.local_key);
  boolean("allow_lan", c.allow_lan);
  boolean("remote_enabled", c.remote_enabled);
  str("server_url", c.server_url);
  str("server_key", c.server_key);
  if (auto it = j->find("disabled"); it != j->end() && !it->is_null()) good &= cfgLeerDisabled(*it, c.disabled);
  boolean("confirm_energia", c.confirm_energia);
  boolean("confirm_borrar", c.confirm_borrar);
  boolean("confirm_comandos", c.confirm_comandos);
  boolean("confirm_memorias", c.confirm_memorias);
  boolean("confirm_v23", c.confirm_v23);
  boolean("confirm_v24", c.confirm_v24);
  str("local_key_protected", f.localProt);
  str("server_key_protected", f.serverProt);
  if (!good) return false;
  out = std::move(f);
  return true;
}

// A protected field replaces the key when it decodes and unprotects; otherwise the plain field
// stays. Reports whether a plain key came from the file.
void unprotectKeys(CfgFile& f, bool* plainKey) {
  if (plainKey && (!f.c.local_key.empty() || !f.c.server_key.empty())) *plainKey = true;
  auto open = [](const std::string& prot, std::string& key) {
    if (prot.empty()) return;
    if (auto k = vtDescifrarClave(prot)) key = *k;
  };
  open(f.localProt, f.c.local_key);
  open(f.serverProt, f.c.server_key);
}

bool fixPort(Config& c) {
  if (c.port < 1 || c.port > 65535) {
    c.port = 8765;
    return true;
  }
  return false;
}
}  // namespace

bool cfgLeerDisabled(const Json& v, std::map<std::string, bool>& out) {
  if (!v.is_object()) return false;
  bool good = true;
  for (auto d = v.begin(); d != v.end(); ++d) {
    if (d->is_boolean()) out[d.key()] = d->get<bool>();
    else if (!d->is_null()) good = false;
  }
  return good;
}

std::string defaultRelayURL() { return VANTO_RELAY_URL; }
std::string earlierRelayHost() { return VANTO_RELAY_OLD_HOST; }

JRec cfgToJson(const Config& c) {
  JRec j;
  j["device_id"] = c.device_id;
  j["device_name"] = c.device_name;
  j["port"] = c.port;
  j["local_key"] = c.local_key;
  j["allow_lan"] = c.allow_lan;
  j["remote_enabled"] = c.remote_enabled;
  j["server_url"] = c.server_url;
  j["server_key"] = c.server_key;
  j["disabled"] = JRec::object();
  for (const auto& [k, v] : c.disabled) j["disabled"][k] = v;  // std::map: sorted keys
  j["confirm_energia"] = c.confirm_energia;
  j["confirm_borrar"] = c.confirm_borrar;
  j["confirm_comandos"] = c.confirm_comandos;
  j["confirm_memorias"] = c.confirm_memorias;
  j["confirm_v23"] = c.confirm_v23;
  j["confirm_v24"] = c.confirm_v24;
  return j;
}

Config getCfg() {
  std::shared_lock l(cfgMu);
  return cfg;
}

Status updateCfg(const std::function<void(Config&)>& change) {
  Config copy;
  {
    std::unique_lock l(cfgMu);
    change(cfg);
    copy = cfg;
  }
  return saveCfgFile(copy);
}

Status updateCfgGuardado(const std::function<void(Config&)>& change) {
  std::lock_guard c(cfgCambioMu);
  Config copy = getCfg();
  change(copy);
  if (auto s = saveCfgFile(copy); !s) return s;
  std::unique_lock l(cfgMu);
  change(cfg);
  return ok();
}

bool cfgCargaGuardable() { return cargaGuardable.load(); }

std::string cfgDir() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x && *x && x[0] == '/') return joinPath(x, "VantoControlWindows");
  const char* h = std::getenv("HOME");
  if (h && *h) return joinPath(joinPath(h, ".config"), "VantoControlWindows");
  const char* t = std::getenv("TMPDIR");
  return joinPath((t && *t) ? t : "/tmp", "VantoControlWindows");
}

std::string cfgPath() { return joinPath(cfgDir(), "config.json"); }

bool vtLeerCfg(std::string_view bytes, Config& rec, bool* plainKey) {
  std::string_view body = skipBOM(bytes);
  CfgFile f{rec, "", ""};
  if (parseCfg(body, f)) {
    unprotectKeys(f, plainKey);
    rec = std::move(f.c);
    return true;
  }
  keepDamaged(cfgPath(), body);
  auto bak = readFile(cfgPath() + ".bak");
  if (!bak) return false;
  CfgFile b{Config{}, "", ""};
  b.c.port = 0;
  if (!parseCfg(skipBOM(*bak), b)) return false;
  fixPort(b.c);
  unprotectKeys(b, plainKey);
  rec = std::move(b.c);
  return true;
}

void vtRespaldoCfg() {
  auto bytes = readFile(cfgPath());
  if (!bytes) return;
  CfgFile f{Config{}, "", ""};
  if (!parseCfg(skipBOM(*bytes), f) || f.c.device_id.empty()) return;
  // Through its own temporary file and a rename: a stop half-way never leaves a short backup.
  (void)writeFileAtomic(cfgPath() + ".bak", *bytes);
}

bool vtMigrarURL(Config& c) {
  std::string u = lower(trim(c.server_url));
  std::string host = lower(earlierRelayHost());
  if (host.empty()) return false;
  if (startsWith(u, "https://" + host) || startsWith(u, "http://" + host)) {
    c.server_url = defaultRelayURL();
    return true;
  }
  return false;
}

Status saveCfgFile(const Config& c) {
  std::lock_guard l(cfgSaveMu);
  JRec j = cfgToJson(c);
  std::string prot[2];
  const std::string* keys[2] = {&c.local_key, &c.server_key};
  for (int i = 0; i < 2; i++) {
    if (keys[i]->empty()) continue;
    auto p = TRY(vtDPAPI(*keys[i], true));
    prot[i] = hexEncode(p);
  }
  j["local_key"] = "";
  j["server_key"] = "";
  j["local_key_protected"] = prot[0];
  j["server_key_protected"] = prot[1];
  (void)makeDirs(cfgDir());
  vtRespaldoCfg();
  return writeFileAtomic(cfgPath(), encodeJSON(j, 2));
}

Config loadCfg() {
  Config c;
  c.port = 8765;
  bool saveAllowed = true, plainKey = false;
  if (auto bytes = readFile(cfgPath())) saveAllowed = vtLeerCfg(*bytes, c, &plainKey);
  else if (bytes.error().kind != ErrorKind::noExiste) saveAllowed = false;  // there but unreadable: left as it is
  bool filled = false;
  if (c.device_id.empty()) c.device_id = randHex(12), filled = true;
  if (c.local_key.empty()) c.local_key = randHex(20), filled = true;
  if (c.device_name.empty()) {
    c.device_name = hostName();
    if (!c.device_name.empty()) filled = true;
  }
  fixPort(c);
  cargaGuardable = saveAllowed;
  if (c.server_url.empty()) c.server_url = defaultRelayURL();
  bool migrated = vtMigrarURL(c);
  if (saveAllowed && (migrated || filled || plainKey)) {
    (void)saveCfgFile(c);
    // The backup was copied before the rewrite; refresh it so that it too holds only protected keys.
    if (plainKey) vtRespaldoCfg();
  }
  return c;
}

