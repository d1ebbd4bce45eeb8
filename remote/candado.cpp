// The PC lock's state and its signed file candado.json, the app list with the hiding task, the
// trusted AIs and the unlock requests, the keep-awake and restore tasks, the route /panel/candado,
// the card and the tool bloqueo_equipo.
#include "remote/candado.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <set>

#include "core/actividad.h"
#include "core/config.h"
#include "core/main_servidor.h"
#include "core/panel.h"
#include "core/puente.h"
#include "core/tareas.h"
#include "core/tools.h"
#include "remote/remoto.h"
#include "remote/tarjetas_candado.h"

std::mutex vtCandMu;

VtCandVentanas vtCandVentanas = vtCandVentanasPlataforma();
std::function<void(uint32_t)> vtCandEjecucion = [](uint32_t flags) { (void)setThreadExecutionState(flags); };

namespace {

// Tells this file's signatures from those of remoto.json, which share the key.
constexpr std::string_view kEtiqueta = "CANDADO1";

vtCandEstado gEstado;
bool gCargado = false;

// The program's own executable by both its names (here it is "vanto-control-windows").
const char* const kProtegidos[] = {"dwm",      "csrss",    "lsass",    "svchost",             "taskmgr",
                                   "explorer", "winlogon", "vantocontrolwindows", "vanto-control-windows"};

std::string ahora() { return fmtLocal(clk::now(), "%Y-%m-%d %H:%M:%S"); }

Json listaNula(const std::vector<std::string>& l) { return l.empty() ? Json(nullptr) : Json(l); }

bool leerTextos(const Json& o, const char* key, std::vector<std::string>& dst) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  std::vector<std::string> v;
  for (const auto& x : *it) {
    if (!x.is_string()) return false;
    v.push_back(x.get<std::string>());
  }
  dst = std::move(v);
  return true;
}

std::string unir(const std::vector<std::string>& l, const char* sep = ", ") {
  std::string s;
  for (const auto& x : l) s += (s.empty() ? "" : sep) + x;
  return s;
}

}  // namespace

// ---- record and file ---------------------------------------------------------------------------

std::string vtCandArchivo() { return joinPath(cfgDir(), "candado.json"); }

JRec vtCandJson(const vtCandEstado& e) {
  JRec r;
  r["total"] = e.total;
  if (!e.total_desde.empty()) r["total_desde"] = e.total_desde;
  if (!e.total_quien.empty()) r["total_quien"] = e.total_quien;
  r["apps"] = e.apps.empty() ? JRec(nullptr) : JRec(e.apps);
  r["confianza"] = e.confianza.empty() ? JRec(nullptr) : JRec(e.confianza);
  if (e.pendientes.empty()) {
    r["pendientes"] = nullptr;
  } else {
    JRec l = JRec::array();
    for (const auto& p : e.pendientes) {
      JRec o;
      o["id"] = p.id;
      o["ia"] = p.ia;
      o["que"] = p.que;
      o["hora"] = p.hora;
      if (p.apps) o["apps"] = *p.apps;
      l.push_back(std::move(o));
    }
    r["pendientes"] = std::move(l);
  }
  if (!e.ocultas.empty()) r["ocultas"] = e.ocultas;
  if (!e.firma.empty()) r["firma"] = e.firma;
  return r;
}

bool vtCandLeer(std::string_view text, vtCandEstado& out) {
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return false;
  const Json& o = *j;
  vtCandEstado e;
  if (!jReadBool(o, "total", e.total) || !jReadStr(o, "total_desde", e.total_desde) ||
      !jReadStr(o, "total_quien", e.total_quien) || !leerTextos(o, "apps", e.apps) ||
      !leerTextos(o, "confianza", e.confianza) || !jReadStr(o, "firma", e.firma))
    return false;
  if (auto it = o.find("pendientes"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& x : *it) {
      if (!x.is_object()) return false;
      vtCandPend p;
      if (!jReadStr(x, "id", p.id) || !jReadStr(x, "ia", p.ia) || !jReadStr(x, "que", p.que) ||
          !jReadStr(x, "hora", p.hora))
        return false;
      if (auto a = x.find("apps"); a != x.end() && !a->is_null()) {
        std::vector<std::string> v;
        if (!leerTextos(x, "apps", v)) return false;
        p.apps = std::move(v);
      }
      e.pendientes.push_back(std::move(p));
    }
  }
  if (auto it = o.find("ocultas"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& x : *it) {
      if (!x.is_number_unsigned()) return false;
      e.ocultas.push_back(x.get<uint64_t>());
    }
  }
  out = std::move(e);
  return true;
}

std::string vtCandFirmar(const vtCandEstado& e) {
  vtCandEstado sin = e;
  sin.firma.clear();
  std::string msg = encodeJSON(vtCandJson(sin));
  std::string key = std::string(kEtiqueta) + vtRemLlave();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  bool hecho = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                    reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &n) != nullptr;
  OPENSSL_cleanse(key.data(), key.size());
  if (!hecho) return "";
  return hexEncode(std::string_view(reinterpret_cast<const char*>(mac), n));
}

void vtCandCargarL() {
  if (gCargado) return;
  gCargado = true;  // set first: a failed read is not retried
  auto bytes = readFile(vtCandArchivo());
  if (!bytes) return;
  vtCandEstado leido;
  if (!vtCandLeer(*bytes, leido)) {
    // Counts as empty, but its bytes are kept aside before a save replaces them.
    keepDamaged(vtCandArchivo(), *bytes);
    return;
  }
  std::string firma = vtCandFirmar(leido);
  if (leido.firma.empty() || firma.empty() || !secretEquals(firma, leido.firma)) {
    addLog("seguridad", "candado.json alterado: se quitó la lista de IAs de confianza", false, "");
    leido.confianza.clear();
    leido.pendientes.clear();
  }
  gEstado = std::move(leido);
}

void vtCandGuardarL() {
  gEstado.firma = vtCandFirmar(gEstado);
  (void)makeDirs(cfgDir());
  // Whole or not at all: a half-written file would read as no lock at all.
  (void)writeFileAtomic(vtCandArchivo(), encodeJSON(vtCandJson(gEstado), 2));
}

vtCandEstado vtCandCopia() {
  std::lock_guard l(vtCandMu);
  vtCandCargarL();
  vtCandEstado c = gEstado;
  c.firma.clear();
  return c;
}

bool vtCandHayPin() {
  std::lock_guard l(vtRemotoMu);
  return !vtRemEstadoL().PinHash.empty();
}

Status vtCandPinOK(const std::string& pin) {
  std::lock_guard l(vtRemotoMu);
  vtRemCargarL();
  return vtRemVerificarPinL(pin);
}

// ---- callers and trust -------------------------------------------------------------------------

std::string vtCandNombreIA(const std::string& origin) {
  std::string q = vtQuienDe(origin);
  return q.empty() ? vtViaDe(origin) : q;
}

bool vtCandNombreVerificado(const std::string& origin) {
  if (trim(vtQuienDe(origin)).empty()) return false;
  std::vector<std::string> p = split(vtViaDe(origin), ' ');
  auto canal = [](const std::string& s) { return s == "API" || s == "MCP"; };
  if (p.size() == 2) return p[0] == "local" && canal(p[1]);
  if (p.size() == 3) return p[0] == "red" && !p[1].empty() && canal(p[2]);
  return false;
}

bool vtCandDeConfianza(const std::string& origin) {
  if (vtEsDueno(origin)) return true;
  // Only a name that a verified key carries: any other way in (the relay's commands among them)
  // names its caller with whatever text it was given.
  if (!vtCandNombreVerificado(origin)) return false;
  std::string n = lower(trim(vtCandNombreIA(origin)));
  if (n.empty()) return false;
  for (const auto& c : vtCandCopia().confianza)
    if (lower(trim(c)) == n) return true;
  return false;
}

// ---- lists -------------------------------------------------------------------------------------

std::string vtCandClave(const std::string& entry) {
  std::string t = trim(entry);
  if (t.size() >= 4 && endsWith(t, ".exe")) t.resize(t.size() - 4);
  return lower(t);
}

std::vector<std::string> vtCandLimpiarApps(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> vistas;
  for (const auto& x : list) {
    std::string t = trim(x);
    std::string k = vtCandClave(t);
    if (k.empty() || vistas.count(k) || out.size() >= 50) continue;
    if (std::find(std::begin(kProtegidos), std::end(kProtegidos), k) != std::end(kProtegidos)) continue;
    vistas.insert(k);
    out.push_back(t);
  }
  return out;
}

std::vector<std::string> vtCandLista(const Json& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& x : v)
      if (x.is_string()) out.push_back(x.get<std::string>());
    return out;
  }
  if (!v.is_string()) return out;
  std::string cur;
  auto cortar = [&] {
    std::string t = trim(cur);
    if (!t.empty()) out.push_back(t);
    cur.clear();
  };
  for (char c : v.get_ref<const std::string&>()) {
    if (c == ',' || c == ';' || c == '\n') cortar();
    else cur += c;
  }
  cortar();
  return out;
}

// ---- locks -------------------------------------------------------------------------------------

Status vtCandBloquearTodo(const std::string& who) {
  if (!vtCandHayPin())
    return fail("primero crea tu PIN de VANTO en el panel (sección Dueño o Modo remoto); sin PIN no habría forma "
                "de desbloquear en la PC");
  {
    std::lock_guard l(vtCandMu);
    vtCandCargarL();
    gEstado.total = true;
    gEstado.total_desde = ahora();
    gEstado.total_quien = who;
    vtCandGuardarL();
  }
  addLog("seguridad", "bloqueo total encendido por " + who, true, "");
  return vtCandPantalla(true);
}

void vtCandDesbloquearTodo(const std::string& who) {
  {
    std::lock_guard l(vtCandMu);
    vtCandCargarL();
    gEstado.total = false;
    gEstado.total_desde.clear();
    gEstado.total_quien.clear();
    vtCandGuardarL();
  }
  (void)vtCandPantalla(false);
  addLog("seguridad", "bloqueo total quitado por " + who, true, "");
}

std::vector<std::string> vtCandBloquearApps(const std::vector<std::string>& names, const std::string& who) {
  std::vector<std::string> copia;
  {
    std::lock_guard l(vtCandMu);
    vtCandCargarL();
    std::vector<std::string> todo = gEstado.apps;
    todo.insert(todo.end(), names.begin(), names.end());
    gEstado.apps = vtCandLimpiarApps(todo);
    vtCandGuardarL();
    copia = gEstado.apps;
  }
  addLog("seguridad", "apps bloqueadas por " + who + ": " + unir(names), true, "");
  return copia;
}

std::vector<std::string> vtCandDesbloquearApps(const std::vector<std::string>& names, const std::string& who) {
  std::vector<std::string> copia;
  {
    std::lock_guard l(vtCandMu);
    vtCandCargarL();
    if (names.empty()) {
      gEstado.apps.clear();
    } else {
      std::set<std::string> claves;
      for (const auto& n : names) claves.insert(vtCandClave(n));
      std::vector<std::string> quedan;
      for (const auto& a : gEstado.apps)
        if (!claves.count(vtCandClave(a))) quedan.push_back(a);
      gEstado.apps = std::move(quedan);
    }
    vtCandGuardarL();
    copia = gEstado.apps;
  }
  vtCandMostrar(names);
  addLog("seguridad", "apps desbloqueadas por " + who + ": " + (names.empty() ? std::string("todas") : unir(names)),
         true, "");
  return copia;
}

int vtCandMostrar(const std::vector<std::string>& names) {
  std::lock_guard l(vtCandMu);
  vtCandCargarL();
  int n = 0;
  std::vector<uint64_t> quedan;
  for (uint64_t h : gEstado.ocultas) {
    if (!vtCandVentanas.existe(h)) continue;
    bool toca = names.empty();
    if (!toca) {
      VtCandVentana v = vtCandVentanas.datos(h);
      toca = vtAppCoincide(names, v.exe, v.title);
    }
    if (!toca) {
      quedan.push_back(h);
      continue;
    }
    (void)vtCandVentanas.mostrar(h);
    n++;
  }
  if (quedan.size() != gEstado.ocultas.size()) {
    gEstado.ocultas = std::move(quedan);
    vtCandGuardarL();
  }
  return n;
}

void vtCandOcultarPaso() {
  vtCandEstado c = vtCandCopia();
  std::lock_guard l(vtCandMu);
  if (c.apps.empty()) return;
  bool nuevas = false;
  for (const auto& v : vtCandVentanas.listar()) {
    if (!vtAppCoincide(c.apps, v.exe, v.title)) continue;
    if (!vtCandVentanas.ocultar(v.handle)) continue;
    if (std::find(gEstado.ocultas.begin(), gEstado.ocultas.end(), v.handle) == gEstado.ocultas.end()) {
      gEstado.ocultas.push_back(v.handle);
      nuevas = true;
    }
  }
  if (nuevas) vtCandGuardarL();
}

// ---- requests ----------------------------------------------------------------------------------

std::string vtCandPedir(const std::string& ia, const std::string& que, std::optional<std::vector<std::string>> apps) {
  std::string id = randHex(6);
  {
    std::lock_guard l(vtCandMu);
    vtCandCargarL();
    gEstado.pendientes.push_back({id, ia, que, ahora(), std::move(apps)});
    if (gEstado.pendientes.size() > 30)
      gEstado.pendientes.erase(gEstado.pendientes.begin(), gEstado.pendientes.end() - 30);
    vtCandGuardarL();
  }
  addLog("seguridad", "la IA " + ia + " pidió " + que + " (espera el OK de Velmiro)", true, "");
  return id;
}

std::optional<vtCandPend> vtCandSacarPend(const std::string& id) {
  std::lock_guard l(vtCandMu);
  vtCandCargarL();
  for (auto it = gEstado.pendientes.begin(); it != gEstado.pendientes.end(); ++it)
    if (it->id == id) {
      vtCandPend p = *it;
      gEstado.pendientes.erase(it);
      vtCandGuardarL();
      return p;
    }
  return std::nullopt;
}

std::string vtCandResumen() {
  vtCandEstado c = vtCandCopia();
  std::string s = c.total ? "Bloqueo total: ENCENDIDO desde " + c.total_desde + " (" + c.total_quien + ").\n"
                          : std::string("Bloqueo total: apagado.\n");
  s += c.apps.empty() ? std::string("Apps bloqueadas: ninguna.\n") : "Apps bloqueadas: " + unir(c.apps) + ".\n";
  if (!c.pendientes.empty()) s += "Solicitudes esperando a Velmiro: " + std::to_string(c.pendientes.size()) + ".\n";
  return s + "La PC se mantiene encendida mientras haya algún bloqueo.";
}

// ---- background --------------------------------------------------------------------------------

uint32_t vtCandDespiertoPaso(const vtCandEstado& e, bool& antes) {
  if (e.total || !e.apps.empty()) {
    antes = true;
    return 0x80000001u;
  }
  if (antes) {
    antes = false;
    return 0x80000000u;
  }
  return 0;
}

namespace {

void ocultarBucle(std::stop_token st) {
  while (vtEsperar(st, clk::Ms(700))) vtCandOcultarPaso();
}

void despiertoBucle(std::stop_token st) {
  bool antes = false;
  for (;;) {
    if (uint32_t f = vtCandDespiertoPaso(vtCandCopia(), antes)) vtCandEjecucion(f);
    if (!vtEsperar(st, clk::Ms(20000))) {
      if (antes) vtCandEjecucion(0x80000000u);
      return;
    }
  }
}

// ---- route -------------------------------------------------------------------------------------

Json estadoJson() {
  vtCandEstado c = vtCandCopia();
  Json o = Json::object();
  o["total"] = c.total;
  if (!c.total_desde.empty()) o["total_desde"] = c.total_desde;
  if (!c.total_quien.empty()) o["total_quien"] = c.total_quien;
  o["apps"] = listaNula(c.apps);
  o["confianza"] = listaNula(c.confianza);
  if (c.pendientes.empty()) {
    o["pendientes"] = nullptr;
  } else {
    o["pendientes"] = Json::array();
    for (const auto& p : c.pendientes)
      o["pendientes"].push_back(Json{{"id", p.id}, {"ia", p.ia}, {"que", p.que}, {"hora", p.hora}});
  }
  return o;
}

constexpr const char* kDueno = "Velmiro desde el panel";

// One panel action; the error text, or "" when it was done.
std::string accionPanel(const std::string& accion, const std::string& pin, const std::string& id,
                        const std::vector<std::string>& lista) {
  static const char* const kConPin[] = {"desbloquear_todo", "desbloquear_apps", "confianza", "aprobar"};
  static const char* const kSinPin[] = {"bloquear_todo", "bloquear_apps", "rechazar"};
  bool conPin = std::find(std::begin(kConPin), std::end(kConPin), accion) != std::end(kConPin);
  bool sinPin = std::find(std::begin(kSinPin), std::end(kSinPin), accion) != std::end(kSinPin);
  if (!conPin && !sinPin) return "acción desconocida";
  if (conPin)
    if (Status s = vtCandPinOK(pin); !s) return s.error().msg;
  if (accion == "bloquear_todo") {
    Status s = vtCandBloquearTodo(kDueno);
    return s ? "" : s.error().msg;
  }
  if (accion == "desbloquear_todo") {
    vtCandDesbloquearTodo(kDueno);
    return "";
  }
  if (accion == "bloquear_apps") {
    (void)vtCandBloquearApps(lista, kDueno);
    return "";
  }
  if (accion == "desbloquear_apps") {
    (void)vtCandDesbloquearApps(lista, kDueno);
    return "";
  }
  if (accion == "confianza") {
    std::vector<std::string> nombres;
    for (const auto& x : lista) {
      std::string t = trim(x);
      if (!t.empty() && nombres.size() < 30) nombres.push_back(t);
    }
    std::sort(nombres.begin(), nombres.end());
    {
      std::lock_guard l(vtCandMu);
      vtCandCargarL();
      gEstado.confianza = nombres;
      vtCandGuardarL();
    }
    addLog("seguridad", "IAs de confianza para desbloquear: " + unir(nombres), true, "");
    return "";
  }
  if (accion == "aprobar") {
    auto p = vtCandSacarPend(id);
    if (!p) return "esa solicitud ya no está";
    std::string who = "Velmiro aprobó lo que pidió " + p->ia;
    if (p->que == "desbloquear todo") {
      vtCandDesbloquearTodo(who);
    } else if (startsWith(p->que, "desbloquear apps: ")) {
      // The list the request stored; an empty one unlocks nothing (never "every app").
      std::vector<std::string> apps = p->apps ? *p->apps : vtCandLista(Json(p->que.substr(18)));
      if (!apps.empty()) (void)vtCandDesbloquearApps(apps, who);
    }
    return "";
  }
  // rechazar
  if (auto p = vtCandSacarPend(id)) addLog("seguridad", "Velmiro rechazó lo que pidió " + p->ia + ": " + p->que, true, "");
  return "";
}

// ---- tool --------------------------------------------------------------------------------------

Result<ToolResult> bloqueoEquipo(Json& args) {
  std::string origen = sArg(args, "_origen", "");
  std::string nombre = vtCandNombreIA(origen);
  std::string who = nombre.empty() ? "una IA" : nombre;
  std::vector<std::string> names = vtCandLista(args.is_object() && args.contains("apps") ? args["apps"] : Json());
  std::string accion = sArg(args, "accion", "estado");
  if (accion == "estado") return txt(vtCandResumen());
  if (accion == "bloquear_apps") {
    if (names.empty()) return fail("di qué apps bloquear en 'apps'");
    return txt("Listo: esas apps se esconden mientras dure el bloqueo. Bloqueadas ahora: " +
               unir(vtCandBloquearApps(names, who)));
  }
  if (accion == "bloquear_todo") {
    if (Status s = vtCandBloquearTodo(who); !s) return fail(s.error().msg);
    return txt("Listo: la PC quedó bloqueada y sigue encendida. Velmiro la desbloquea con su PIN en la PC o en el "
               "panel.\n" +
               vtCandResumen());
  }
  if (accion == "desbloquear_apps") {
    if (vtCandDeConfianza(origen)) return txt("Listo. Siguen bloqueadas: " + unir(vtCandDesbloquearApps(names, who)));
    std::vector<std::string> pedidas = names.empty() ? vtCandCopia().apps : names;
    // A request without names would grow: approved later it would unlock whatever is locked then.
    if (pedidas.empty()) return txt("No hay apps bloqueadas: no hay nada que desbloquear.");
    (void)vtCandPedir(who, "desbloquear apps: " + unir(pedidas), pedidas);
    return txt("No eres una IA de confianza para desbloquear. Dejé la solicitud para que Velmiro la apruebe en el "
               "panel. Avísale.");
  }
  if (accion == "desbloquear_todo") {
    if (!vtCandCopia().total) return txt("No hay bloqueo total puesto.");
    if (vtCandDeConfianza(origen)) {
      vtCandDesbloquearTodo(who);
      return txt("Listo: quité el bloqueo total.");
    }
    (void)vtCandPedir(who, "desbloquear todo");
    return txt("No eres una IA de confianza para desbloquear. Dejé la solicitud: Velmiro la aprueba en el panel de "
               "VANTO (Bloqueo del equipo). Avísale.");
  }
  return fail("acción desconocida");
}

}  // namespace

void vtPanelCandadoHandler(HttpReply& w, HttpRequest& r) {
  if (r.method == "GET") {
    writeJSON(w, 200, Json{{"ok", true}, {"estado", estadoJson()}, {"hay_pin", vtCandHayPin()}});
    return;
  }
  Json b = Json::object();
  if (!r.bodyCut)
    if (auto j = parseJSON(r.body); j && j->is_object()) b = std::move(*j);
  auto texto = [&](const char* k) { return b.contains(k) && b[k].is_string() ? b[k].get<std::string>() : ""; };
  std::string pin = texto("pin");
  std::string err = accionPanel(texto("accion"), pin, texto("id"), vtCandLista(b.contains("lista") ? b["lista"] : Json()));
  OPENSSL_cleanse(pin.data(), pin.size());
  if (!err.empty()) writeJSON(w, 200, Json{{"ok", false}, {"error", err}});
  else writeJSON(w, 200, Json{{"ok", true}, {"estado", estadoJson()}});
}

void candadoInicio() {
  vtBucle("esconder apps bloqueadas", ocultarBucle);
  vtBucle("mantener despierto (bloqueo)", despiertoBucle);
  vtTareaEn("restaurar pantalla de bloqueo", clk::Ms(6000), [] {
    if (vtCandCopia().total) (void)vtCandPantalla(true);
  });
  addRoute({"/panel/candado", Guard::panel, vtPanelCandadoHandler, 1 << 20, {}});
  panelTarjeta(kTarjetaCandado, vtAsset_remote_candado_html);
  P apps = {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"description", "Apps por nombre del programa o parte del título (ej. chrome, whatsapp, telegram). Para "
                            "desbloquear_apps vacío = todas."}};
  reg({"bloqueo_equipo",
       "Bloquea o desbloquea esta PC por orden de Velmiro, sin apagarla. bloquear_todo: pantalla de bloqueo encima de "
       "todo (el teclado y mouse físicos no sirven; tú sigues trabajando). bloquear_apps: esconde esas apps mientras "
       "dure el bloqueo. Desbloquear solo funciona si Velmiro te marcó como IA de confianza; si no, queda una "
       "solicitud que él aprueba en el panel. Nunca pidas ni escribas el PIN: VANTO lo guarda y tú no lo necesitas.",
       "energia",
       schema({{"accion", pEnum("Qué hacer", {"estado", "bloquear_todo", "desbloquear_todo", "bloquear_apps",
                                               "desbloquear_apps"})},
               {"apps", apps}},
              {"accion"}),
       bloqueoEquipo});
}

void vtCandReiniciarParaPruebas() {
  std::lock_guard l(vtCandMu);
  gEstado = vtCandEstado{};
  gCargado = false;
}
