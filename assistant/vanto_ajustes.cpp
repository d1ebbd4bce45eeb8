#include "assistant/vanto_ajustes.h"

#include <ctime>
#include <deque>
#include <mutex>

#include "core/main.h"
#include "core/puente.h"

namespace {

std::mutex ajustesMu;  // leaf: the process record, its loading and every save
bool cargado = false;
vantoCfg ajustes;
// The protected text last read or written for each model key, beside the plain key it stands for:
// a save reuses it instead of protecting the same key again, and it is what a failed protection
// would otherwise have lost.
struct Protegida {
  std::string plana, prot;
};
Protegida protAi, protNube;

// Log lines found under the settings lock, written once it is released (it is a leaf).
std::vector<std::pair<std::string, std::string>> avisosPendientes;  // action, detail

void avisarL(std::string accion, std::string detalle = "") { avisosPendientes.emplace_back(std::move(accion), std::move(detalle)); }

void soltarAvisos(std::unique_lock<std::mutex>& l) {
  auto v = std::move(avisosPendientes);
  avisosPendientes.clear();
  l.unlock();
  for (auto& [a, d] : v) addLog("vanto", a, false, d);
}

std::mutex histMu;  // leaf: the chat history
std::deque<vtChat> historia;
constexpr size_t kHistMax = 50;

// ---- decoding over the built-in record: a value of the wrong type leaves that field as it was ----

void leerBool(const Json& o, const char* k, bool& dst) {
  auto it = o.find(k);
  if (it != o.end() && it->is_boolean()) dst = it->get<bool>();
}
void leerTexto(const Json& o, const char* k, std::string& dst) {
  auto it = o.find(k);
  if (it != o.end() && it->is_string()) dst = it->get<std::string>();
}
void leerEntero(const Json& o, const char* k, int& dst) {
  auto it = o.find(k);
  if (it == o.end()) return;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    int64_t v = it->get<int64_t>();
    if (v >= INT32_MIN && v <= INT32_MAX) dst = static_cast<int>(v);
  } else if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v <= INT32_MAX) dst = static_cast<int>(v);
  }
}
std::string textoDe(const Json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void decodificar(const Json& j, vantoCfg& c, bool& programasNulos) {
  leerBool(j, "rules_enabled", c.rules_enabled);
  leerBool(j, "muted", c.muted);
  leerEntero(j, "voice_rate", c.voice_rate);
  leerBool(j, "listen_enabled", c.listen_enabled);
  leerTexto(j, "wake_word", c.wake_word);
  if (auto it = j.find("programs"); it != j.end()) {
    if (it->is_null()) {
      programasNulos = true;
      c.programs.clear();
    } else if (it->is_object()) {
      // The file's table replaces the built-in one; it is not merged.
      c.programs.clear();
      for (auto& [k, v] : it->items())
        if (v.is_object()) c.programs[k] = vtProg{textoDe(v, "open"), textoDe(v, "close")};
    }
  }
  if (auto it = j.find("learned"); it != j.end()) {
    if (it->is_null()) c.learned.clear();
    else if (it->is_array()) {
      c.learned.clear();
      for (auto& r : *it)
        if (r.is_object()) c.learned.push_back({textoDe(r, "cuando"), textoDe(r, "orden"), textoDe(r, "origen")});
    }
  }
  leerBool(j, "ai_enabled", c.ai_enabled);
  leerTexto(j, "ai_base_url", c.ai_base_url);
  leerTexto(j, "ai_model", c.ai_model);
  leerTexto(j, "ai_key", c.ai_key);
  leerTexto(j, "ai_mode", c.ai_mode);
  leerTexto(j, "cloud_base_url", c.cloud_base_url);
  leerTexto(j, "cloud_model", c.cloud_model);
  leerTexto(j, "cloud_key", c.cloud_key);
  leerTexto(j, "trato", c.trato);
  if (auto it = j.find("wake_extra"); it != j.end()) {
    if (it->is_null()) c.wake_extra.clear();
    else if (it->is_array()) {
      c.wake_extra.clear();
      for (auto& w : *it)
        if (w.is_string()) c.wake_extra.push_back(w.get<std::string>());
    }
  }
  leerBool(j, "seguimiento", c.seguimiento);
  if (auto it = j.find("recordatorios"); it != j.end()) {
    if (it->is_null()) c.recordatorios.clear();
    else if (it->is_array()) {
      c.recordatorios.clear();
      for (auto& r : *it) {
        if (!r.is_object()) continue;
        vtRecordatorio x;
        if (auto id = r.find("id"); id != r.end() && id->is_number_integer()) x.id = id->get<int64_t>();
        if (!vtLeerRfc3339(textoDe(r, "cuando"), x.cuando)) {
          avisarL("recordatorio con fecha ilegible ignorado", textoDe(r, "texto"));
          continue;
        }
        x.texto = textoDe(r, "texto");
        leerBool(r, "alarma", x.alarma);
        c.recordatorios.push_back(std::move(x));
      }
    }
  }
  leerBool(j, "local_on", c.local_on);
  leerBool(j, "jarvis_local_v3", c.jarvis_local_v3);
}

// A stored key back to the plain key; a text that cannot be unprotected is taken as an older plain
// key (the next save protects it).
void abrirClave(std::string& key, Protegida& cache, bool& avisar) {
  cache = {};
  if (key.empty()) return;
  auto plain = vtDescifrarClave(key);
  if (plain && !plain->empty()) {
    cache = {*plain, key};
    key = *plain;
  } else {
    avisar = true;
  }
}

// Writes the record through the temporary file. A key that cannot be protected is never written
// empty (the key would vanish at the next start): the save is skipped and logged instead.
void guardarL(const vantoCfg& c) {
  bool fallo = false;
  auto proteger = [&](const char* campo, const std::string& plain) -> std::string {
    Protegida& cache = std::string_view(campo) == "ai_key" ? protAi : protNube;
    if (!cache.prot.empty() && cache.plana == plain) return cache.prot;
    std::string p = vtCifrarClave(plain);
    if (p.empty()) fallo = true;
    else cache = {plain, p};
    return p;
  };
  std::string text = vtCodificarAjustes(c, proteger);
  if (fallo) {
    avisarL("no pude proteger la clave de la IA: los ajustes no se guardaron");
    return;
  }
  (void)writeFileAtomic(vtPath(), text);  // a failed save keeps the change in memory only
}

void cargarL() {
  vantoCfg c;
  c.programs = vtDefaultPrograms();
  bool programasNulos = false;
  auto bytes = readFile(vtPath());
  if (!bytes) {
    c.ai_enabled = true;
    c.wake_extra = {"jarvis"};
    c.seguimiento = true;
  } else {
    auto j = parseJSON(*bytes);
    if (j && j->is_object()) {
      decodificar(*j, c, programasNulos);
    } else {
      // Kept aside before the migration below rewrites the file.
      keepDamaged(vtPath(), *bytes);
      avisarL("vanto.json dañado: lo guardé como vanto.json.danado");
    }
    const std::string& raw = *bytes;
    if (raw.find("\"ai_enabled\"") == std::string::npos) c.ai_enabled = true;
    if (raw.find("\"wake_extra\"") == std::string::npos) c.wake_extra = {"jarvis"};
    if (raw.find("\"seguimiento\"") == std::string::npos) c.seguimiento = true;
  }
  bool avisar = false;
  abrirClave(c.ai_key, protAi, avisar);
  abrirClave(c.cloud_key, protNube, avisar);
  if (avisar) avisarL("una clave de la IA guardada no se pudo descifrar: la uso tal como está");
  if (!c.jarvis_local_v3) {
    c.listen_enabled = false;
    c.muted = true;
    c.jarvis_local_v3 = true;
    guardarL(c);
  }
  if (c.ai_mode.empty()) c.ai_mode = "auto";
  if (c.cloud_base_url.empty()) c.cloud_base_url = vtNubeBaseDefecto;
  if (c.ai_base_url.empty()) c.ai_base_url = kVtLocalBase;
  if (programasNulos) c.programs = vtDefaultPrograms();
  ajustes = std::move(c);
  cargado = true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t diasCiviles(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::string vtPath() { return joinPath(cfgDir(), "vanto.json"); }

std::map<std::string, vtProg> vtDefaultPrograms() {
  return {
      {"calculadora", {"calc", "CalculatorApp"}},
      {"chrome", {"chrome", "chrome"}},
      {"google chrome", {"chrome", "chrome"}},
      {"navegador", {"chrome", "chrome"}},
      {"bloc de notas", {"notepad", "notepad"}},
      {"notepad", {"notepad", "notepad"}},
      {"explorador", {"explorer", "explorer"}},
      {"explorador de archivos", {"explorer", "explorer"}},
      {"edge", {"msedge", "msedge"}},
      {"microsoft edge", {"msedge", "msedge"}},
      {"paint", {"mspaint", "mspaint"}},
      {"administrador de tareas", {"taskmgr", "Taskmgr"}},
      {"visual studio code", {"code", "Code"}},
      {"vs code", {"code", "Code"}},
      {"terminal", {"wt", "WindowsTerminal"}},
      {"cmd", {"cmd", "cmd"}},
      {"simbolo del sistema", {"cmd", "cmd"}},
  };
}

vantoCfg vtSettings() {
  std::unique_lock l(ajustesMu);
  if (!cargado) cargarL();
  vantoCfg copia = ajustes;  // a deep copy: lists and the table are values
  soltarAvisos(l);
  return copia;
}

vantoCfg vtUpdate(const std::function<void(vantoCfg&)>& change) {
  std::unique_lock l(ajustesMu);
  if (!cargado) {
    l.unlock();
    (void)vtSettings();
    l.lock();
  }
  change(ajustes);
  guardarL(ajustes);
  vantoCfg copia = ajustes;
  soltarAvisos(l);
  return copia;
}

void vtAddHist(const std::string& t, const std::string& origen, const std::string& usuario,
               const std::string& respuesta, const std::string& herramienta) {
  std::lock_guard l(histMu);
  historia.push_back({t, origen, usuario, respuesta, herramienta});
  while (historia.size() > kHistMax) historia.pop_front();
}

std::vector<vtChat> vtGetHist() {
  std::lock_guard l(histMu);
  return {historia.begin(), historia.end()};
}

std::string vtCodificarAjustes(const vantoCfg& c, const std::function<std::string(const char*, const std::string&)>& protect) {
  JRec o = JRec::object();
  o["rules_enabled"] = c.rules_enabled;
  o["muted"] = c.muted;
  o["voice_rate"] = c.voice_rate;
  o["listen_enabled"] = c.listen_enabled;
  o["wake_word"] = c.wake_word;
  JRec progs = JRec::object();
  for (const auto& [k, v] : c.programs) {  // std::map: ascending byte order
    JRec p = JRec::object();
    p["open"] = v.open;
    p["close"] = v.close;
    progs[k] = std::move(p);
  }
  o["programs"] = std::move(progs);
  if (c.learned.empty()) {
    o["learned"] = nullptr;
  } else {
    JRec l = JRec::array();
    for (const auto& r : c.learned) {
      JRec x = JRec::object();
      x["cuando"] = r.cuando;
      x["orden"] = r.orden;
      if (!r.origen.empty()) x["origen"] = r.origen;
      l.push_back(std::move(x));
    }
    o["learned"] = std::move(l);
  }
  o["ai_enabled"] = c.ai_enabled;
  o["ai_base_url"] = c.ai_base_url;
  o["ai_model"] = c.ai_model;
  o["ai_key"] = c.ai_key.empty() ? std::string() : protect("ai_key", c.ai_key);
  o["ai_mode"] = c.ai_mode;
  o["cloud_base_url"] = c.cloud_base_url;
  o["cloud_model"] = c.cloud_model;
  o["cloud_key"] = c.cloud_key.empty() ? std::string() : protect("cloud_key", c.cloud_key);
  o["trato"] = c.trato;
  if (c.wake_extra.empty()) {
    o["wake_extra"] = nullptr;
  } else {
    JRec w = JRec::array();
    for (const auto& x : c.wake_extra) w.push_back(x);
    o["wake_extra"] = std::move(w);
  }
  o["seguimiento"] = c.seguimiento;
  if (c.recordatorios.empty()) {
    o["recordatorios"] = nullptr;
  } else {
    JRec l = JRec::array();
    for (const auto& r : c.recordatorios) {
      JRec x = JRec::object();
      x["id"] = r.id;
      x["cuando"] = vtRfc3339(r.cuando);
      x["texto"] = r.texto;
      x["alarma"] = r.alarma;
      l.push_back(std::move(x));
    }
    o["recordatorios"] = std::move(l);
  }
  o["local_on"] = c.local_on;
  o["jarvis_local_v3"] = c.jarvis_local_v3;
  return encodeJSON(o, 2);
}

std::string vtRfc3339(clk::WallTime tp) {
  using namespace std::chrono;
  int64_t ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    sec -= 1;
  }
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, "%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (!fs.empty() && fs.back() == '0') fs.pop_back();
    out += "." + fs;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char z[40];
    long a = off < 0 ? -off : off;
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    out += z;
  }
  return out;
}

bool vtLeerRfc3339(std::string_view s, clk::WallTime& out) {
  auto dig = [&](size_t at, size_t n, int& v) {
    if (at + n > s.size()) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[at + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!dig(0, 4, Y) || s.size() < 20 || s[4] != '-' || !dig(5, 2, M) || s[7] != '-' || !dig(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !dig(11, 2, h) || s[13] != ':' || !dig(14, 2, m) || s[16] != ':' ||
      !dig(17, 2, sec))
    return false;
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return false;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 9) nanos = nanos * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return false;
    for (size_t k = n; k < 9; ++k) nanos *= 10;
  }
  if (i >= s.size()) return false;
  int64_t off = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!dig(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !dig(i + 4, 2, om) || oh > 23 || om > 59)
      return false;
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  int64_t secs = diasCiviles(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 + h * 3600 + m * 60 + sec - off;
  out = clk::WallTime(std::chrono::duration_cast<clk::WallTime::duration>(std::chrono::seconds(secs) +
                                                                           std::chrono::nanoseconds(nanos)));
  return true;
}

void vtAjustesReiniciarParaPruebas() {
  {
    std::lock_guard l(ajustesMu);
    cargado = false;
    ajustes = vantoCfg{};
    protAi = protNube = {};
    avisosPendientes.clear();
  }
  std::lock_guard l(histMu);
  historia.clear();
}
