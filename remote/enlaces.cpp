// The link store: the table of private links, its file, lookup with expiry and use limits,
// counting, removal, the panic's revocation and the addresses of a link.
#include "remote/enlaces.h"

#include <algorithm>

#include "core/config.h"
#include "core/ganchos.h"
#include "core/main.h"
#include "core/puente.h"
#include "core/win32.h"
#include "remote/remoto.h"

std::mutex vtEnlMu;
// Never destroyed: a request or loop still running at process exit must not meet freed state.
std::map<std::string, vtEnlace>& vtEnlaces = *new std::map<std::string, vtEnlace>;
std::function<clk::WallTime()> vtEnlReloj = [] { return clk::now(); };
std::function<std::vector<std::string>()> vtEnlIPs;

namespace {

bool vtEnlCargado = false;               // under vtEnlMu
std::string& vtTunelEstado = *new std::string("sin probar");  // under vtEnlMu

std::string horaArchivo(clk::WallTime t) { return vtHoraTexto(vtHoraLocal(t)); }

std::optional<clk::WallTime> horaDe(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  auto h = vtHoraLeer(it->get_ref<const std::string&>());
  if (!h) return std::nullopt;
  auto d = std::chrono::seconds(h->sec) + std::chrono::nanoseconds(h->nsec);
  return clk::WallTime(std::chrono::duration_cast<clk::WallTime::duration>(d));
}

// Go's query escaping: unreserved bytes stay, a blank is "+", the rest %XX.
std::string queryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string o;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') o += static_cast<char>(c);
    else if (c == ' ') o += '+';
    else o += '%', o += hex[c >> 4], o += hex[c & 15];
  }
  return o;
}

bool privada(const uint8_t* a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

std::string fechaLista(clk::WallTime t) { return fmtLocal(t, "%Y-%m-%d %H:%M"); }

}  // namespace

// ---- the record -------------------------------------------------------------------------------

JRec vtEnlaceJson(const vtEnlace& e) {
  JRec o = JRec::object();
  o["token"] = e.Token;
  o["nombre"] = e.Nombre;
  if (e.Rutas) o["rutas"] = *e.Rutas;
  else o["rutas"] = nullptr;
  o["zip"] = e.Zip;
  o["creado"] = horaArchivo(e.Creado);
  o["vence"] = horaArchivo(e.Vence);
  o["descargas"] = e.Descargas;
  o["max"] = e.Max;
  o["quien"] = e.Quien;
  o["tipo"] = e.Tipo;
  o["control"] = e.Control;
  return o;
}

bool vtEnlaceLeer(const Json& o, vtEnlace& out) {
  if (!o.is_object()) return false;
  vtEnlace e;
  if (!jReadStr(o, "token", e.Token) || e.Token.empty()) return false;
  if (!jReadStr(o, "nombre", e.Nombre) || !jReadStr(o, "quien", e.Quien) || !jReadStr(o, "tipo", e.Tipo)) return false;
  if (!jReadBool(o, "zip", e.Zip) || !jReadBool(o, "control", e.Control)) return false;
  if (auto it = o.find("rutas"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    std::vector<std::string> r;
    for (const auto& p : *it) {
      if (!p.is_string()) return false;
      r.push_back(p.get<std::string>());
    }
    e.Rutas = std::move(r);
  }
  auto c = horaDe(o, "creado"), v = horaDe(o, "vence");
  if (!c || !v) return false;
  e.Creado = *c, e.Vence = *v;
  auto entero = [&](const char* k, int64_t& dst) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_number()) return false;
    dst = satInt(it->get<double>(), 0);
    if (it->is_number_integer()) dst = it->get<int64_t>();
    return true;
  };
  if (!entero("descargas", e.Descargas) || !entero("max", e.Max)) return false;
  out = std::move(e);
  return true;
}

// ---- the table and its file -------------------------------------------------------------------

std::string vtEnlArchivo() { return joinPath(cfgDir(), "enlaces.json"); }

void vtEnlCargar() {
  if (vtEnlCargado) return;
  vtEnlCargado = true;
  auto bytes = readFile(vtEnlArchivo());
  if (!bytes) return;
  auto j = parseJSON(*bytes);
  bool bueno = j && (j->is_array() || j->is_null());
  std::vector<vtEnlace> leidos;
  if (bueno && j->is_array())
    for (const auto& o : *j) {
      vtEnlace e;
      if (!vtEnlaceLeer(o, e)) {
        bueno = false;
        break;
      }
      leidos.push_back(std::move(e));
    }
  if (!bueno) {
    // Counts as empty; its bytes go aside first, so that the next save destroys nothing.
    keepDamaged(vtEnlArchivo(), *bytes);
    return;
  }
  for (auto& e : leidos) vtEnlaces[e.Token] = std::move(e);
}

void vtEnlGuardar() {
  auto now = vtEnlReloj();
  for (auto it = vtEnlaces.begin(); it != vtEnlaces.end();) it = it->second.Vence < now ? vtEnlaces.erase(it) : std::next(it);
  std::string text = "null";
  if (!vtEnlaces.empty()) {
    JRec a = JRec::array();
    for (const auto& [t, e] : vtEnlaces) a.push_back(vtEnlaceJson(e));
    text = encodeJSON(a, 2);
  }
  // A failed write is not reported: the table stays right and the next change writes it again.
  (void)writeFileAtomic(vtEnlArchivo(), text);
}

Result<vtEnlace> vtEnlBuscar(const std::string& token) {
  std::lock_guard l(vtEnlMu);
  vtEnlCargar();
  auto it = vtEnlaces.find(token);
  if (token.size() < 20 || it == vtEnlaces.end()) return fail("enlace no válido o ya quitado");
  if (it->second.Vence < vtEnlReloj()) {
    vtEnlaces.erase(it);
    vtEnlGuardar();
    return fail("este enlace ya caducó");
  }
  if (it->second.Max > 0 && it->second.Descargas >= it->second.Max) return fail("este enlace ya se usó las veces permitidas");
  return it->second;
}

void vtEnlContar(const std::string& token) {
  std::lock_guard l(vtEnlMu);
  vtEnlCargar();
  auto it = vtEnlaces.find(token);
  if (it == vtEnlaces.end()) return;
  it->second.Descargas++;
  vtEnlGuardar();
}

bool vtQuitarEnlace(const std::string& id) {
  if (id.empty()) return false;
  std::lock_guard l(vtEnlMu);
  vtEnlCargar();
  for (auto it = vtEnlaces.begin(); it != vtEnlaces.end(); ++it)
    if (startsWith(it->first, id)) {
      vtEnlaces.erase(it);
      vtEnlGuardar();
      return true;
    }
  return false;
}

int vtEnlRevocarTodos() {
  std::vector<std::string> tokens;
  {
    std::lock_guard l(vtEnlMu);
    vtEnlCargar();
    for (const auto& [t, e] : vtEnlaces) tokens.push_back(t);
  }
  int n = 0;
  for (const auto& t : tokens) n += vtQuitarEnlace(t) ? 1 : 0;
  return n;
}

// ---- addresses ----------------------------------------------------------------------------------

std::vector<std::string> vtIPsLocales() {
  if (vtEnlIPs) return vtEnlIPs();
  std::vector<std::string> out;
  for (const IfAddr& a : systemIfAddrs()) {
    if (!a.up || a.loopback) continue;
    const uint8_t* v4 = nullptr;
    if (a.family == IfFamily::v4 && a.addr.size() == 4) v4 = a.addr.data();
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (a.family == IfFamily::v6 && a.addr.size() == 16 && std::equal(mapped, mapped + 12, a.addr.begin()))
      v4 = a.addr.data() + 12;
    if (!v4 || !privada(v4)) continue;
    out.push_back(std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
                  std::to_string(v4[3]));
  }
  return out;
}

Json vtURLsEnlace(const vtEnlace& e) {
  Config c = getCfg();
  std::string pre = e.Tipo == "vivo" ? "/vivo/" : e.Tipo == "subir" ? "/s/" : "/d/";
  std::string local = "http://127.0.0.1:" + std::to_string(c.port);
  Json u = Json::object();
  u["en_esta_pc"] = local + pre + e.Token;
  std::string wifi;
  if (c.allow_lan) {
    auto ips = vtIPsLocales();
    if (!ips.empty()) {
      wifi = "http://" + ips[0] + ":" + std::to_string(c.port) + pre + e.Token;
      u["misma_wifi"] = wifi;
    }
  }
  bool descarga = e.Tipo != "vivo" && e.Tipo != "subir";
  if (descarga) {
    u["vista_previa_en_esta_pc"] = local + "/v/" + e.Token;
    if (!wifi.empty()) {
      std::string v = wifi;
      if (auto at = v.find("/d/"); at != std::string::npos) v.replace(at, 3, "/v/");
      u["vista_previa_misma_wifi"] = v;
    }
  }
  if (e.Tipo != "subir" && c.remote_enabled && !trim(c.server_url).empty() && vtTunelListo())
    u["desde_cualquier_lugar"] = vtPaginaControl() + (e.Tipo == "vivo" ? "?action=vivo&d=" : "?action=dl&d=") +
                                 queryEscape(c.device_id) + "&t=" + e.Token;
  return u;
}

std::vector<JRec> vtListaEnlaces() {
  std::vector<vtEnlace> vivos;
  {
    std::lock_guard l(vtEnlMu);
    vtEnlCargar();
    auto now = vtEnlReloj();
    for (const auto& [t, e] : vtEnlaces)
      if (e.Vence > now) vivos.push_back(e);
  }
  std::sort(vivos.begin(), vivos.end(), [](const vtEnlace& a, const vtEnlace& b) { return a.Creado > b.Creado; });
  std::vector<JRec> out;
  for (const auto& e : vivos) {
    JRec o = JRec::object();
    o["id"] = e.Token.substr(0, 8);
    o["nombre"] = e.Nombre;
    if (e.Rutas) o["archivos"] = *e.Rutas;
    else o["archivos"] = nullptr;
    o["creado"] = fechaLista(e.Creado);
    o["caduca"] = fechaLista(e.Vence);
    o["tipo"] = e.Tipo == "vivo" ? "visor en vivo" : "descarga";
    o["control"] = e.Control;
    o["descargas"] = e.Descargas;
    o["max"] = e.Max;
    o["quien"] = e.Quien;
    o["urls"] = JRec(vtURLsEnlace(e));
    out.push_back(std::move(o));
  }
  return out;
}

// ---- the relay status -------------------------------------------------------------------------

bool vtTunelListo() {
  std::lock_guard l(vtEnlMu);
  return vtTunelEstado == "listo";
}

void vtTunelPoner(const std::string& estado) {
  std::lock_guard l(vtEnlMu);
  vtTunelEstado = estado;
}

std::string vtTunelEstadoTexto() {
  std::lock_guard l(vtEnlMu);
  return vtTunelEstado;
}

void vtEnlReiniciarParaPruebas() {
  std::lock_guard l(vtEnlMu);
  vtEnlaces.clear();
  vtEnlCargado = false;
  vtTunelEstado = "sin probar";
}

void enlacesInicio() {
  ganchos.revocarEnlaces = [](const std::string&) { return vtEnlRevocarTodos(); };
}
