// Provider usage: one table in memory, read from uso_api.json once per run and saved whole after
// every change, all under vtUsoMu.
#include "remote/panelplus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>

#include "core/actividad.h"
#include "core/config.h"
#include "core/ganchos.h"
#include "core/panel.h"
#include "core/puente.h"
#include "remote/remoto.h"
#include "remote/tarjetas.h"

std::function<clk::WallTime()> vtUsoReloj = [] { return clk::now(); };
std::mutex vtUsoMu;

namespace {

constexpr size_t kDiasGuardados = 62, kMesesGuardados = 24;
constexpr const char* kCero = "0001-01-01T00:00:00Z";
constexpr int64_t kLimMax = std::numeric_limits<int32_t>::max();

std::optional<std::map<std::string, vtUsoProv>> vtUsos;
// A line to log once vtUsoMu is released (nothing else is taken while it is held).
std::string vtUsoAviso;

int64_t sumar(int64_t a, int64_t b) {
  int64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<int64_t>::max() : r;
}

// A JSON number as a count: integers as they are, fractions cut, negatives and non-numbers 0,
// anything too large clamped.
int64_t entero(const Json& v, int64_t max) {
  if (v.is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), max));
  if (v.is_number_integer()) return std::clamp<int64_t>(v.get<int64_t>(), 0, max);
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || d <= 0) return 0;
    if (d >= static_cast<double>(max)) return max;
    return static_cast<int64_t>(d);
  }
  return 0;
}

// A JSON value printed as text: a string as itself, null as "", anything else as its JSON.
std::string comoTexto(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return encodeJSON(v);
}

bool empieza(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }
bool contiene(const std::string& s, std::string_view p) { return s.find(p) != std::string::npos; }

// The host (with its port) of an address with a scheme, "" when it has none.
std::string hostDe(const std::string& base) {
  size_t s = base.find("://");
  if (s == std::string::npos || s == 0) return "";
  for (size_t i = 0; i < s; ++i)
    if (!std::isalnum(static_cast<unsigned char>(base[i])) && !std::strchr("+-.", base[i])) return "";
  std::string rest = base.substr(s + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  return rest;
}

std::string rfc3339Utc(clk::WallTime tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// An RFC 3339 time as written here or by hand; nullopt for the zero time or what does not parse.
std::optional<clk::WallTime> leerRfc3339(const std::string& s) {
  int Y, M, D, h, m, sec;
  int n = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &n) != 6 || Y <= 1) return {};
  size_t i = n;
  if (i < s.size() && s[i] == '.')
    for (++i; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    }
  long off = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return {};
    off = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
  } else if (i >= s.size() || (s[i] != 'Z' && s[i] != 'z')) {
    return {};
  }
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  return std::chrono::system_clock::from_time_t(timegm(&tm) - off);
}

Json mapaJson(const std::map<std::string, int64_t>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

bool leerMapa(const Json& o, const char* key, std::map<std::string, int64_t>& dst) {
  if (!o.contains(key) || o[key].is_null()) return true;
  if (!o[key].is_object()) return false;
  for (const auto& [k, v] : o[key].items()) {
    if (!v.is_number()) return false;
    dst[k] = entero(v, std::numeric_limits<int64_t>::max());
  }
  return true;
}

std::optional<vtUsoProv> leerProv(const Json& o) {
  if (!o.is_object()) return {};
  vtUsoProv p;
  p.Nombre = jStr(o, "nombre");
  p.TieneDias = o.contains("dias") && o["dias"].is_object();
  if (!leerMapa(o, "dias", p.Dias) || !leerMapa(o, "meses", p.Meses) || !leerMapa(o, "tok_dias", p.TokDias) ||
      !leerMapa(o, "tok_meses", p.TokMeses))
    return {};
  for (auto [key, dst] : {std::pair{"lim_dia", &p.LimDia}, {"lim_mes", &p.LimMes}, {"bloqueadas", &p.Bloqueadas}}) {
    if (!o.contains(key) || o[key].is_null()) continue;
    if (!o[key].is_number()) return {};
    *dst = entero(o[key], key[0] == 'b' ? std::numeric_limits<int64_t>::max() : kLimMax);
  }
  p.Ultima = o.contains("ultima") && o["ultima"].is_string() ? o["ultima"].get<std::string>() : kCero;
  p.Local = jBool(o, "local");
  return p;
}

Json provJson(const vtUsoProv& p) {
  return Json{{"nombre", p.Nombre},         {"dias", mapaJson(p.Dias)},         {"meses", mapaJson(p.Meses)},
              {"tok_dias", mapaJson(p.TokDias)}, {"tok_meses", mapaJson(p.TokMeses)}, {"lim_dia", p.LimDia},
              {"lim_mes", p.LimMes},        {"bloqueadas", p.Bloqueadas},       {"ultima", p.Ultima},
              {"local", p.Local}};
}

// Caller holds vtUsoMu. A file that exists but does not decode is moved aside (and said in the
// log), so that the next save cannot silently drop the owner's limits with it.
void vtUsoCargar() {
  if (vtUsos) return;
  vtUsos.emplace();
  std::string path = vtUsoArchivo();
  auto raw = readFile(path);
  if (!raw) return;
  auto j = parseJSON(*raw);
  std::map<std::string, vtUsoProv> tabla;
  bool bueno = j && j->is_object();
  if (bueno)
    for (const auto& [k, v] : j->items()) {
      auto p = leerProv(v);
      if (!p) {
        bueno = false;
        break;
      }
      tabla[k] = std::move(*p);
    }
  if (bueno) {
    *vtUsos = std::move(tabla);
    return;
  }
  std::string aparte = path + ".danado-" + fmtLocal(vtUsoReloj(), "%Y%m%d-%H%M%S");
  std::error_code ec;
  std::filesystem::rename(path, aparte, ec);
  vtUsoAviso = ec ? "uso_api.json está dañado y no pude apartarlo; empiezo sin contadores ni límites"
                  : "uso_api.json estaba dañado: lo guardé como " + std::filesystem::path(aparte).filename().string() +
                        " y empiezo sin contadores ni límites";
}

// Caller holds vtUsoMu. Failures are silent: memory stays authoritative for the run.
void vtUsoGuardar() {
  if (!vtUsos) return;
  Json o = Json::object();
  for (const auto& [k, p] : *vtUsos) o[k] = provJson(p);
  (void)writeFileAtomic(vtUsoArchivo(), encodeJSON(o, 1));
}

// Caller holds vtUsoMu.
vtUsoProv& vtUsoProvDe(const std::string& base, const std::string& model, const std::string& key,
                       const std::string& kind) {
  auto [clave, nombre] = vtUsoClave(base, model, key, kind);
  auto it = vtUsos->find(clave);
  if (it == vtUsos->end()) {
    vtUsoProv p;
    p.Nombre = nombre;
    p.Ultima = kCero;
    it = vtUsos->emplace(clave, std::move(p)).first;
  }
  vtUsoProv& p = it->second;
  if (!p.TieneDias) {
    p.Dias.clear();
    p.Meses.clear();
    p.TokDias.clear();
    p.TokMeses.clear();
    p.TieneDias = true;
  }
  p.Local = kind == "local" || empieza(clave, "127.0.0.1") || empieza(clave, "localhost");
  return p;
}

void recortar(std::map<std::string, int64_t>& cuenta, std::map<std::string, int64_t>& tokens, size_t max) {
  // std::map keeps its keys in text order, which is oldest first for these dates.
  while (cuenta.size() > max) {
    tokens.erase(cuenta.begin()->first);
    cuenta.erase(cuenta.begin());
  }
}

void avisar() {
  std::string a;
  {
    std::lock_guard l(vtUsoMu);
    a = std::exchange(vtUsoAviso, "");
  }
  if (!a.empty()) addLog("uso", a, false, "");
}

void responder(HttpReply& w, int status, const std::string& error) {
  Json o{{"ok", status == 200}};
  if (status != 200) o["error"] = error;
  writeJSON(w, status, o);
}

}  // namespace

std::string vtUsoArchivo() { return cfgDir() + "/uso_api.json"; }

std::pair<std::string, std::string> vtUsoClave(const std::string& base, const std::string&, const std::string&,
                                               const std::string&) {
  std::string host = hostDe(base);
  std::string clave = lower(host.empty() ? base : host);
  // The first rule that holds names a new record.
  static const std::vector<std::pair<std::vector<std::string_view>, std::string>> tabla = {
      {{"googleapis", "gemini"}, "Gemini (Google)"},
      {{"openai.com"}, "OpenAI"},
      {{"openrouter"}, "OpenRouter"},
      {{"groq"}, "Groq"},
      {{"anthropic"}, "Anthropic"},
      {{"deepseek"}, "DeepSeek"},
  };
  for (const auto& [partes, nombre] : tabla)
    for (auto p : partes)
      if (contiene(clave, p)) return {clave, nombre};
  if (empieza(clave, "127.0.0.1") || empieza(clave, "localhost")) return {clave, "Ollama (en tu PC, gratis)"};
  return {clave, clave};
}

// The check and the count are apart (the count needs the reply), so cloud loops running at once
// may each pass at the last free call and end a little over the limit.
Status panelplus::vtUsoPermitir(const std::string& base, const std::string& model, const std::string& key,
                                const std::string& kind) {
  Status res = ok();
  {
    std::lock_guard l(vtUsoMu);
    vtUsoCargar();
    vtUsoProv& p = vtUsoProvDe(base, model, key, kind);
    auto now = vtUsoReloj();
    std::string hoy = fmtLocal(now, "%Y-%m-%d"), mes = fmtLocal(now, "%Y-%m");
    auto cuenta = [](const std::map<std::string, int64_t>& m, const std::string& k) {
      auto it = m.find(k);
      return it == m.end() ? int64_t{0} : it->second;
    };
    char buf[512];
    if (p.LimDia > 0 && cuenta(p.Dias, hoy) >= p.LimDia) {
      std::snprintf(buf, sizeof buf,
                    "llegaste al límite diario de %s (%d llamadas). Puedes subirlo en el panel, en Uso de API",
                    p.Nombre.c_str(), static_cast<int>(p.LimDia));
      res = fail(buf);
    } else if (p.LimMes > 0 && cuenta(p.Meses, mes) >= p.LimMes) {
      std::snprintf(buf, sizeof buf,
                    "llegaste al límite del mes de %s (%d llamadas). Puedes subirlo en el panel, en Uso de API",
                    p.Nombre.c_str(), static_cast<int>(p.LimMes));
      res = fail(buf);
    }
    if (!res) {
      p.Bloqueadas = sumar(p.Bloqueadas, 1);
      vtUsoGuardar();
    }
  }
  avisar();
  return res;
}

void panelplus::vtUsoRegistrar(const std::string& base, const std::string& model, const std::string& key,
                               const std::string& kind, const std::string& reply) {
  int64_t tokens = 0;
  if (auto j = parseJSON(reply); j && j->is_object() && j->contains("usage") && (*j)["usage"].is_object() &&
                                 (*j)["usage"].contains("total_tokens"))
    tokens = entero((*j)["usage"]["total_tokens"], std::numeric_limits<int64_t>::max());
  {
    std::lock_guard l(vtUsoMu);
    vtUsoCargar();
    vtUsoProv& p = vtUsoProvDe(base, model, key, kind);
    auto now = vtUsoReloj();
    std::string hoy = fmtLocal(now, "%Y-%m-%d"), mes = fmtLocal(now, "%Y-%m");
    p.Dias[hoy] = sumar(p.Dias[hoy], 1);
    p.Meses[mes] = sumar(p.Meses[mes], 1);
    p.TokDias[hoy] = sumar(p.TokDias[hoy], tokens);
    p.TokMeses[mes] = sumar(p.TokMeses[mes], tokens);
    p.Ultima = rfc3339Local(now);
    recortar(p.Dias, p.TokDias, kDiasGuardados);
    recortar(p.Meses, p.TokMeses, kMesesGuardados);
    vtUsoGuardar();
  }
  avisar();
}

std::vector<vtUsoFila> vtUsoResumen() {
  std::vector<vtUsoFila> out;
  {
    std::lock_guard l(vtUsoMu);
    vtUsoCargar();
    auto now = vtUsoReloj();
    std::string hoy = fmtLocal(now, "%Y-%m-%d"), mes = fmtLocal(now, "%Y-%m");
    auto de = [](const std::map<std::string, int64_t>& m, const std::string& k) {
      auto it = m.find(k);
      return it == m.end() ? int64_t{0} : it->second;
    };
    for (const auto& [k, p] : *vtUsos) {
      vtUsoFila f;
      f.id = k;
      f.nombre = p.Nombre;
      f.hoy = de(p.Dias, hoy);
      f.mes = de(p.Meses, mes);
      f.tok_hoy = de(p.TokDias, hoy);
      f.tok_mes = de(p.TokMeses, mes);
      f.lim_dia = p.LimDia;
      f.lim_mes = p.LimMes;
      f.bloqueadas = p.Bloqueadas;
      if (auto t = leerRfc3339(p.Ultima)) f.ultima = fmtLocal(*t, "%Y-%m-%d %H:%M");
      f.local = p.Local;
      out.push_back(std::move(f));
    }
  }
  avisar();
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.nombre < b.nombre; });
  return out;
}

int64_t vtUsoLimite(const Json& v) { return entero(v, kLimMax); }

void vtPanelPlusHandler(HttpReply& w, HttpRequest& r) {
  if (r.method != "POST") {
    Json uso = nullptr, candados = nullptr;
    for (const auto& f : vtUsoResumen()) {
      if (uso.is_null()) uso = Json::array();
      uso.push_back({{"id", f.id}, {"nombre", f.nombre}, {"hoy", f.hoy}, {"mes", f.mes}, {"tok_hoy", f.tok_hoy},
                     {"tok_mes", f.tok_mes}, {"lim_dia", f.lim_dia}, {"lim_mes", f.lim_mes},
                     {"bloqueadas", f.bloqueadas}, {"ultima", f.ultima}, {"local", f.local}});
    }
    for (const auto& c : vtCandadoLista()) {
      if (candados.is_null()) candados = Json::array();
      candados.push_back({{"app", c.app}, {"ia", c.ia}, {"desde", c.desde}, {"hace", c.hace}});
    }
    Config c = getCfg();
    std::string local = "http://127.0.0.1:" + std::to_string(c.port);
    Json conectar{{"mcp_local", local + "/mcp"},
                  {"api_local", local + "/api/"},
                  {"funciones", local + "/api/funciones"},
                  {"openapi", local + "/api/openapi.json"},
                  {"pagina", vtPaginaControl()},
                  {"remoto", c.remote_enabled && !c.server_url.empty()}};
    writeJSON(w, 200, Json{{"uso", uso}, {"candados", candados}, {"conectar", conectar}});
    return;
  }
  auto body = r.bodyCut ? Result<Json>(fail("")) : parseJSON(r.body);
  if (!body || !body->is_object()) return responder(w, 400, "datos no válidos");
  const Json& b = *body;
  auto campo = [&](const char* k) { return b.contains(k) ? b[k] : Json(); };
  std::string accion = comoTexto(campo("accion"));
  if (accion == "liberar") {
    std::string app = lower(comoTexto(campo("app")));
    (void)vtCandadoLiberar(app);
    addLog("panel", "liberaste la app " + app, true, "");
    return responder(w, 200, "");
  }
  if (accion == "limites") {
    std::string id = comoTexto(campo("id"));
    int64_t dia = vtUsoLimite(campo("lim_dia")), mes = vtUsoLimite(campo("lim_mes"));
    std::string nombre;
    bool hay = false;
    {
      std::lock_guard l(vtUsoMu);
      vtUsoCargar();
      if (auto it = vtUsos->find(id); it != vtUsos->end()) {
        hay = true;
        it->second.LimDia = dia;
        it->second.LimMes = mes;
        nombre = it->second.Nombre;
        vtUsoGuardar();
      }
    }
    avisar();
    if (!hay) return responder(w, 404, "no encontré esa API");
    char buf[512];
    std::snprintf(buf, sizeof buf, "límites de %s: %d al día, %d al mes (0 = sin límite)", nombre.c_str(),
                  static_cast<int>(dia), static_cast<int>(mes));
    addLog("panel", buf, true, "");
    return responder(w, 200, "");
  }
  responder(w, 400, "acción desconocida");
}

void panelplusInicio() {
  ganchos.usoPermitir = panelplus::vtUsoPermitir;
  ganchos.usoRegistrar = panelplus::vtUsoRegistrar;
  addRoute({"/panel/plus", Guard::panel, vtPanelPlusHandler, kBody64KiB, {"POST"}});
  panelTarjeta(kTarjetaConectar, vtAsset_remote_conectar_html);
  panelTarjeta(kTarjetaUso, vtAsset_remote_uso_html);
  panelTarjeta(kTarjetaApps, vtAsset_remote_apps_html);
}

void vtUsoReiniciarParaPruebas() {
  std::lock_guard l(vtUsoMu);
  vtUsos.reset();
  vtUsoAviso.clear();
}
