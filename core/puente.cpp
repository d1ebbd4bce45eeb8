// AI-client keys, the owner's blocks and the connection list, all behind the bridge lock; the
// access gate on every tool call; the panel routes that manage them; the shared function list.
#include "core/puente.h"

#include <openssl/evp.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "core/actividad.h"
#include "core/config.h"
#include "core/panel.h"
#include "core/tarjetas.h"
#include "core/win32.h"

namespace {
struct vtConexion {
  std::string id, quien, via, cliente;
  clk::WallTime desde, ultimo;
  int64_t llamadas = 0;
  std::deque<std::string> acciones;  // last 25
};

constexpr size_t kMaxConexiones = 200;
constexpr size_t kMaxAcciones = 25;

// The bridge lock and what it guards. Never held together with cfgMu.
std::mutex puenteMu;
bool cargado = false;
std::vector<vtIAClave> claves;
std::map<std::string, std::string> bloqueos;
std::map<std::string, vtConexion> conexiones;

std::string stamp(clk::WallTime t) { return fmtLocal(t, "%Y-%m-%d %H:%M"); }

JRec claveJson(const vtIAClave& k) {
  JRec j;
  j["nombre"] = k.nombre;
  j["hash"] = k.hash;
  j["pista"] = k.pista;
  j["activa"] = k.activa;
  j["creada"] = k.creada;
  j["ultimo_uso"] = k.ultimo_uso;
  if (k.permisos.empty()) j["permisos"] = nullptr;
  else j["permisos"] = k.permisos;
  if (!k.cifrada.empty()) j["cifrada"] = k.cifrada;
  return j;
}

bool claveDe(const Json& o, vtIAClave& k) {
  if (!o.is_object()) return false;
  bool good = true;
  for (auto [f, dst] : {std::pair{"nombre", &k.nombre}, {"hash", &k.hash}, {"pista", &k.pista}, {"creada", &k.creada},
                        {"ultimo_uso", &k.ultimo_uso}, {"cifrada", &k.cifrada}})
    good &= jReadStr(o, f, *dst);
  k.activa = false;
  good &= jReadBool(o, "activa", k.activa);
  if (auto it = o.find("permisos"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& p : *it) {
      if (!p.is_string()) return false;
      k.permisos.push_back(p.get<std::string>());
    }
  }
  return good;
}

// Reads one of the two files; a damaged one is kept aside before it can ever be written over.
template <class F>
void cargarArchivo(const std::string& path, F&& leer) {
  auto bytes = readFile(path);
  if (!bytes) return;
  std::string_view b = *bytes;
  if (startsWith(b, "\xEF\xBB\xBF")) b.remove_prefix(3);
  auto j = parseJSON(b);
  if (!j || !leer(*j)) keepDamaged(path, *bytes);
}

void vtCargarPuente() {
  if (cargado) return;
  cargado = true;
  cargarArchivo(vtClavesPath(), [](const Json& j) {
    if (j.is_null()) return true;
    if (!j.is_array()) return false;
    std::vector<vtIAClave> v;
    for (const auto& o : j) {
      vtIAClave k;
      if (!claveDe(o, k)) return false;
      v.push_back(std::move(k));
    }
    claves = std::move(v);
    return true;
  });
  cargarArchivo(vtBloqueosPath(), [](const Json& j) {
    if (j.is_null()) return true;
    if (!j.is_object()) return false;
    std::map<std::string, std::string> m;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it->is_string()) return false;
      m[it.key()] = it->get<std::string>();
    }
    bloqueos = std::move(m);
    return true;
  });
}

// Both files whole, through a temporary file and a rename; the first failure is returned.
Status vtGuardarPuente() {
  JRec arr = JRec::array();
  for (const auto& k : claves) arr.push_back(claveJson(k));
  Json blk = Json::object();
  for (const auto& [id, why] : bloqueos) blk[id] = why;
  (void)makeDirs(cfgDir());
  if (auto s = writeFileAtomic(vtClavesPath(), encodeJSON(arr, 1)); !s) return s;
  return writeFileAtomic(vtBloqueosPath(), encodeJSON(blk, 1));
}

// A change of keys or blocks counts only once it is on disk: on a failed save the tables go back
// to what they were (and so do the files, as far as they can be written), and the caller answers
// the write error.
struct PuenteAntes {
  std::vector<vtIAClave> claves;
  std::map<std::string, std::string> bloqueos;
};
PuenteAntes puenteAntesL() { return {claves, bloqueos}; }
Status guardarOVolverL(PuenteAntes antes) {
  auto s = vtGuardarPuente();
  if (s) return s;
  claves = std::move(antes.claves);
  bloqueos = std::move(antes.bloqueos);
  (void)vtGuardarPuente();
  return s;
}

// Connection of an origin, created when new; the list keeps at most 200 entries, dropping the
// one whose last call is the oldest among the others.
vtConexion& conexionL(const std::string& id, const std::string& quien, const std::string& via) {
  auto it = conexiones.find(id);
  if (it != conexiones.end()) return it->second;
  auto now = clk::now();
  vtConexion c;
  c.id = id;
  c.quien = quien;
  c.via = via;
  c.desde = now;
  c.ultimo = now;
  auto& ref = conexiones.emplace(id, std::move(c)).first->second;
  if (conexiones.size() > kMaxConexiones) {
    auto oldest = conexiones.end();
    for (auto i = conexiones.begin(); i != conexiones.end(); ++i) {
      if (i->first == id) continue;
      if (oldest == conexiones.end() || i->second.ultimo < oldest->second.ultimo) oldest = i;
    }
    if (oldest != conexiones.end()) conexiones.erase(oldest);
  }
  return ref;
}

struct Quien {
  std::string nombre, via, id;
};
Quien quienDe(const std::string& origin) {
  Quien q;
  q.via = vtViaDe(origin);
  q.nombre = vtQuienDe(origin);
  if (q.nombre.empty()) q.nombre = q.via;
  q.id = q.nombre + " · " + q.via;
  return q;
}

std::string nuevaClave() { return "vt_" + randHex(24); }
std::string pistaDe(const std::string& key) {
  auto cps = codePoints(key);
  std::string tail;
  for (size_t i = cps.size() > 4 ? cps.size() - 4 : 0; i < cps.size(); i++) tail += fromCodePoint(cps[i]);
  return "…" + tail;
}

bool nombreReservado(const std::string& n) {
  std::string l = lower(n);
  return l == "clave principal" || l == "sin nombre";
}
}  // namespace

std::string vtClavesPath() { return joinPath(cfgDir(), "ia-claves.json"); }
std::string vtBloqueosPath() { return joinPath(cfgDir(), "bloqueados.json"); }

void vtPuenteOlvidar() {
  std::lock_guard l(puenteMu);
  cargado = false;
  claves.clear();
  bloqueos.clear();
  conexiones.clear();
}

std::vector<vtIAClave> vtClavesCopia() {
  std::lock_guard l(puenteMu);
  vtCargarPuente();
  return claves;
}

// ---- small helpers --------------------------------------------------------------------------

std::string vtHuella(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

std::string vtCifrarClave(const std::string& text) {
  auto p = vtDPAPI(text, true);
  if (!p) return "";
  return hexEncode(*p);
}

Result<std::string> vtDescifrarClave(const std::string& hexProt) {
  auto raw = TRY(hexDecode(hexProt));
  return vtDPAPI(raw, false);
}

std::string vtQuienDe(const std::string& origin) {
  auto i = origin.rfind('[');
  auto j = origin.rfind(']');
  if (i == std::string::npos || j == std::string::npos || i >= j) return "";
  return origin.substr(i + 1, j - i - 1);
}

std::string vtViaDe(const std::string& origin) {
  auto i = origin.rfind(" [");
  if (i != std::string::npos && i > 0) return trim(origin.substr(0, i));
  return trim(origin);
}

std::string vtDuracion(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  int64_t s = duration_cast<seconds>(d).count();
  if (d < seconds(60)) return std::to_string(s) + " s";
  if (d < minutes(60)) return std::to_string(s / 60) + " min";
  int64_t h = s / 3600;
  if (d >= hours(48)) return std::to_string(h / 24) + " días";
  return std::to_string(h) + " h " + std::to_string((s / 60) % 60) + " min";
}

std::string vtPaginaControl() {
  std::string u = trim(getCfg().server_url);
  if (auto q = u.find('?'); q != std::string::npos) u.resize(q);
  if (startsWith(u, "https://") || startsWith(u, "http://")) return u;
  return "";
}

// ---- identification and the gate ------------------------------------------------------------

std::pair<std::string, bool> keyWho(const HttpRequest& r) {
  std::string key = r.header("X-Api-Key");
  std::string auth = r.header("Authorization");
  if (auth.size() > 6 && startsWith(auth, "Bearer ")) key = trim(auth.substr(7));
  if (key.empty()) key = r.query("key");
  if (key.empty()) return {"", false};
  // The configuration is read before the bridge lock: the two are never held together.
  std::string local = getCfg().local_key;
  if (!local.empty() && secretEquals(key, local)) return {"clave principal", true};
  std::string h = vtHuella(key);
  std::lock_guard l(puenteMu);
  vtCargarPuente();
  for (auto& k : claves) {
    if (!secretEquals(h, k.hash)) continue;
    if (!k.activa) return {k.nombre, false};
    k.ultimo_uso = stamp(clk::now());
    return {k.nombre, true};
  }
  return {"", false};
}

std::string vtControlAcceso(const std::string& origin, const std::string& tool) {
  Quien q = quienDe(origin);
  const Tool* t = nullptr;
  if (auto it = toolByName.find(tool); it != toolByName.end()) t = it->second;
  std::lock_guard l(puenteMu);
  vtCargarPuente();
  if (auto it = bloqueos.find(q.id); it != bloqueos.end())
    return "Acceso bloqueado por el dueño de esta PC (" + it->second + ")";
  if (auto it = bloqueos.find("quien:" + q.nombre); it != bloqueos.end())
    return "Acceso bloqueado por el dueño de esta PC (" + it->second + ")";
  if (t) {
    std::string cat = lower(t->Cat);
    for (const auto& k : claves) {
      if (k.nombre != q.nombre || k.permisos.empty()) continue;
      bool allowed = std::any_of(k.permisos.begin(), k.permisos.end(),
                                 [&](const std::string& p) { return lower(trim(p)) == cat; });
      if (!allowed) {
        auto lab = categoryLabels.find(t->Cat);
        std::string label = lab != categoryLabels.end() ? lab->second : t->Cat;
        return "La clave de «" + q.nombre + "» no tiene permiso para '" + label + "'";
      }
    }
  }
  vtConexion& c = conexionL(q.id, q.nombre, q.via);
  auto now = clk::now();
  c.ultimo = now;
  c.llamadas++;
  c.acciones.push_back(fmtLocal(now, "%H:%M:%S") + " " + tool);
  while (c.acciones.size() > kMaxAcciones) c.acciones.pop_front();
  return "";
}

void vtRegistrarCliente(const std::string& origin, const std::string& client) {
  // Free text from the caller: printable and of a sane length before it is kept or logged.
  std::string cli = sanitizeLine(validUtf8(client), 200);
  Quien q = quienDe(origin);
  {
    std::lock_guard l(puenteMu);
    vtCargarPuente();
    vtConexion& c = conexionL(q.id, q.nombre, q.via);
    c.ultimo = clk::now();
    if (!cli.empty()) c.cliente = cli;
  }
  addLog(origin, "se conectó " + cli, true, "");
}

// ---- panel routes ---------------------------------------------------------------------------

namespace {
Json bodyObject(const HttpRequest& r) {
  auto j = parseJSON(r.body);
  if (j && j->is_object()) return *j;
  return Json::object();
}
// A field of the wrong type is refused, never read as its default ("permisos": ["pantalla"]
// would make a key with every permission).
bool bodyTyped(const Json& b, std::initializer_list<const char*> texts, std::initializer_list<const char*> flags = {}) {
  std::string s;
  bool f = false;
  for (const char* k : texts)
    if (!jReadStr(b, k, s)) return false;
  for (const char* k : flags)
    if (!jReadBool(b, k, f)) return false;
  return true;
}
void badBody(HttpReply& w) { writeJSON(w, 400, JRec{{"ok", false}, {"error", "datos inválidos"}}); }
}  // namespace

void vtConexionesHandler(HttpReply& w, HttpRequest&) {
  Config c = getCfg();
  struct Fila {
    clk::WallTime ultimo;
    Json j;
  };
  std::vector<Fila> filas;
  JRec lista = JRec::array();
  Json bloq = Json::array();
  auto now = clk::now();
  {
    std::lock_guard l(puenteMu);
    vtCargarPuente();
    for (const auto& [id, cx] : conexiones) {
      Json j;
      j["id"] = cx.id;
      j["quien"] = cx.quien;
      j["via"] = cx.via;
      j["cliente"] = cx.cliente;
      j["desde"] = stamp(cx.desde);
      j["ultimo"] = fmtLocal(cx.ultimo, "%H:%M:%S");
      j["tiempo"] = vtDuracion(cx.ultimo - cx.desde);
      j["hace"] = vtDuracion(now - cx.ultimo);
      j["activo"] = now - cx.ultimo < std::chrono::seconds(300);
      j["llamadas"] = cx.llamadas;
      j["acciones"] = Json::array();
      for (const auto& a : cx.acciones) j["acciones"].push_back(a);
      j["bloqueado"] = bloqueos.count(cx.id) > 0 || bloqueos.count("quien:" + cx.quien) > 0;
      filas.push_back({cx.ultimo, std::move(j)});
    }
    for (const auto& k : claves) {
      JRec o;
      o["nombre"] = k.nombre;
      o["pista"] = k.pista;
      o["activa"] = k.activa;
      o["creada"] = k.creada;
      o["ultimo_uso"] = k.ultimo_uso;
      o["permisos"] = k.permisos;
      o["copiable"] = !k.cifrada.empty();
      lista.push_back(std::move(o));
    }
    for (const auto& [id, why] : bloqueos) bloq.push_back(id);
  }
  // By the time itself, newest first (its hh:mm:ss text would misorder across midnight).
  std::stable_sort(filas.begin(), filas.end(), [](const Fila& a, const Fila& b) { return a.ultimo > b.ultimo; });
  JRec cons = JRec::array();
  for (auto& f : filas) cons.push_back(JRec(f.j));
  JRec out;
  out["bloqueados"] = JRec(bloq);
  out["claves"] = lista;
  out["conexiones"] = cons;
  out["puente_brelmar"] = c.remote_enabled;
  out["puerto"] = c.port;
  out["red_local"] = c.allow_lan;
  writeJSON(w, 200, out);
}

void vtIAClavesHandler(HttpReply& w, HttpRequest& r) {
  Json b = bodyObject(r);
  if (!bodyTyped(b, {"accion", "nombre", "permisos"})) return badBody(w);
  std::string accion = jStr(b, "accion");
  std::string nombre = trim(jStr(b, "nombre"));
  std::erase_if(nombre, [](char c) { return c == '[' || c == ']' || c == '"' || c == '<' || c == '>' || c == '\\'; });
  nombre = validUtf8(nombre);
  if (nombre.empty() || codePoints(nombre).size() > 40)
    return writeJSON(w, 400, JRec{{"ok", false}, {"error", "pon un nombre (máx. 40 letras), ej. Gemini"}});
  auto refuse = [&] {
    writeJSON(w, 400, JRec{{"ok", false}, {"error", "no encontré esa clave o la acción no es válida"}});
  };
  std::string logLine, clave, aviso;
  JRec reply;
  {
    std::lock_guard l(puenteMu);
    vtCargarPuente();
    PuenteAntes antes = puenteAntesL();
    auto guardar = [&]() -> bool {
      auto s = guardarOVolverL(std::move(antes));
      if (s) return true;
      addLog("panel", "no se pudo guardar el cambio de claves de IA", false, s.error().msg);
      writeJSON(w, 500, JRec{{"ok", false}, {"error", s.error().msg}});
      return false;
    };
    std::string ln = lower(nombre);
    int idx = -1;
    for (size_t i = 0; i < claves.size(); i++)
      if (lower(claves[i].nombre) == ln) idx = static_cast<int>(i);
    if (accion == "nueva") {
      if (idx >= 0)
        return writeJSON(w, 400, JRec{{"ok", false}, {"error", "ya existe una clave con ese nombre; quítala primero para darle otra"}});
      // A key so named would pass for the main key or an unnamed caller.
      if (nombreReservado(nombre))
        return writeJSON(w, 400, JRec{{"ok", false}, {"error", "ese nombre está reservado; elige otro, ej. Gemini"}});
      vtIAClave k;
      clave = nuevaClave();
      k.nombre = nombre;
      k.hash = vtHuella(clave);
      k.pista = pistaDe(clave);
      k.activa = true;
      k.creada = stamp(clk::now());
      for (const auto& p : split(jStr(b, "permisos"), ',')) {
        std::string t = trim(p);
        if (categoryLabels.count(t)) k.permisos.push_back(t);
      }
      k.cifrada = vtCifrarClave(clave);
      claves.push_back(std::move(k));
      bloqueos.erase("quien:" + nombre);
      if (!guardar()) return;
      logLine = "nueva clave para IA " + nombre;
      reply = JRec{{"ok", true},
                   {"clave", clave},
                   {"aviso", "Lista. Queda guardada cifrada en esta PC: puedes volver a copiarla cuando quieras con su botón Copiar."}};
    } else if (idx < 0) {
      return refuse();
    } else if (accion == "ver") {
      vtIAClave& k = claves[idx];
      auto plain = k.cifrada.empty() ? Result<std::string>(fail("")) : vtDescifrarClave(k.cifrada);
      if (!plain || plain->empty()) {
        return writeJSON(w, 200, JRec{{"ok", false},
                                      {"error", "Esta clave se creó antes de la versión 2.3 y solo se guardó su huella, así que no se puede mostrar. Usa «Renovar»: le da una nueva (con los mismos permisos) que ya podrás copiar siempre."}});
      }
      logLine = "copiada clave de " + k.nombre;
      reply = JRec{{"ok", true}, {"clave", *plain}};
    } else if (accion == "pausar" || accion == "activar") {
      claves[idx].activa = accion == "activar";
      if (!guardar()) return;
      logLine = accion + " clave de " + claves[idx].nombre;
      reply = JRec{{"ok", true}};
    } else if (accion == "quitar") {
      logLine = "quitada clave de " + claves[idx].nombre;
      claves.erase(claves.begin() + idx);
      if (!guardar()) return;
      reply = JRec{{"ok", true}};
    } else if (accion == "renovar") {
      vtIAClave& k = claves[idx];
      clave = nuevaClave();
      k.hash = vtHuella(clave);
      k.pista = pistaDe(clave);
      k.cifrada = vtCifrarClave(clave);
      k.activa = true;
      k.creada = stamp(clk::now());
      std::string quien = k.nombre;
      bloqueos.erase("quien:" + quien);
      if (!guardar()) return;
      logLine = "renovada clave de " + quien;
      reply = JRec{{"ok", true},
                   {"clave", clave},
                   {"aviso", "Clave renovada: la anterior ya no sirve. Esta sí la puedes volver a copiar siempre."}};
    } else {
      return refuse();
    }
    addLog("panel", logLine, true, "");
  }
  writeJSON(w, 200, reply);
}

void vtExpulsarHandler(HttpReply& w, HttpRequest& r) {
  Json b = bodyObject(r);
  if (!bodyTyped(b, {"id"}, {"desbloquear"})) return badBody(w);
  std::string id = jStr(b, "id");
  if (id.empty()) return writeJSON(w, 400, JRec{{"ok", false}, {"error", "falta id"}});
  auto noGuardado = [&](const Error& e) {
    addLog("panel", "no se pudo guardar la expulsión de " + id, false, e.msg);
    writeJSON(w, 500, JRec{{"ok", false}, {"error", e.msg}});
  };
  if (jBool(b, "desbloquear")) {
    {
      std::lock_guard l(puenteMu);
      vtCargarPuente();
      PuenteAntes antes = puenteAntesL();
      bloqueos.erase(id);
      if (auto s = guardarOVolverL(std::move(antes)); !s) return noGuardado(s.error());
    }
    addLog("panel", "desbloqueado " + id, true, "");
    return writeJSON(w, 200, JRec{{"ok", true}});
  }
  std::string nota, nombre;
  PuenteAntes antesTodo;
  {
    std::lock_guard l(puenteMu);
    vtCargarPuente();
    PuenteAntes antes = puenteAntesL();
    antesTodo = antes;
    auto it = conexiones.find(id);
    nombre = it != conexiones.end() ? it->second.quien : id;
    std::string now = stamp(clk::now());
    bloqueos[id] = "expulsado " + now;
    for (auto& k : claves) {
      if (k.nombre != nombre) continue;
      k.activa = false;
      bloqueos["quien:" + nombre] = "clave pausada " + now;
      nota = "Su clave quedó pausada.";
    }
    if (auto s = guardarOVolverL(std::move(antes)); !s) return noGuardado(s.error());
  }
  if (nombre == "clave principal") {
    // Same length as every other main key; cfgMu only once the bridge lock is released. The old
    // key counts as revoked only once the new one is on disk.
    std::string key = randHex(20);
    auto s = updateCfgGuardado([&](Config& c) { c.local_key = key; });
    {
      std::lock_guard l(puenteMu);
      if (!s) {
        // Nothing of the expulsion stays: the tables go back to what they were before it.
        claves = std::move(antesTodo.claves);
        bloqueos = std::move(antesTodo.bloqueos);
        (void)vtGuardarPuente();
      } else {
        PuenteAntes antes = puenteAntesL();
        bloqueos.erase(id);
        (void)guardarOVolverL(std::move(antes));
      }
    }
    if (!s) return noGuardado(s.error());
    nota = "Cambié la clave principal: quien la tenía ya no entra. La nueva está en el panel.";
  }
  addLog("panel", "expulsado " + id, true, nota);
  writeJSON(w, 200, JRec{{"ok", true}, {"nota", nota}});
}

void vtAbrirPaginaHandler(HttpReply& w, HttpRequest&) {
  std::string url = vtPaginaControl();
  if (url.empty()) return writeJSON(w, 400, JRec{{"ok", false}, {"error", "no hay página del puente configurada"}});
  (void)shellOpen(url, "", "");
  writeJSON(w, 200, JRec{{"ok", true}, {"url", url}});
}

// ---- function list ----------------------------------------------------------------------------

Json vtParamsDe(const Tool& t) {
  Json p = {{"type", "object"}, {"properties", Json::object()}};
  if (t.Schema.is_object())
    for (auto it = t.Schema.begin(); it != t.Schema.end(); ++it) p[it.key()] = *it;
  return p;
}

std::vector<Json> vtFuncionesOpenAI(const std::set<std::string>& excluded) {
  Config c = getCfg();
  std::vector<Json> out;
  for (const Tool* t : toolList) {
    if (!c.catEnabled(t->Cat) || excluded.count(t->Name)) continue;
    out.push_back({{"type", "function"},
                   {"function",
                    {{"name", t->Name}, {"description", std::string(cutBytes(t->Desc, 1000))}, {"parameters", vtParamsDe(*t)}}}});
  }
  return out;
}

// ---- start-up step ----------------------------------------------------------------------------

void puenteRutas() {
  addRoute({"/panel/conexiones", Guard::panel, vtConexionesHandler});
  addRoute({"/panel/ia-claves", Guard::panel, vtIAClavesHandler, kBody64KiB});
  addRoute({"/panel/expulsar", Guard::panel, vtExpulsarHandler, kBody64KiB});
  addRoute({"/panel/abrir-pagina", Guard::panel, vtAbrirPaginaHandler});
}

void puenteInicio() {
  addMoreKeyNames();
  puenteRutas();
  panelTarjeta(kTarjetaConexiones, vtAsset_core_conexiones_html);
  ganchos.controlAcceso = vtControlAcceso;
}
