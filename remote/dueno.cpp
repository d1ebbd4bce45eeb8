// Owner factors: dueno.json is read afresh on every use and written whole (temporary file and
// rename) under vtDuenoMu; secrets are kept only as PBKDF2 hashes, never logged or sent back.
//
// "Phone on the WiFi" is a weak factor: a MAC address can be copied by anyone on the network,
// stays in the neighbour table for minutes after the phone left, and phones may change it. It is
// offered as the owner's convenience, beside the master key, the passkey and the USB key.
#include "remote/dueno.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include "core/actividad.h"
#include "core/config.h"
#include "core/ganchos.h"
#include "core/main_servidor.h"
#include "core/panel.h"
#include "remote/tarjetas_dueno.h"
#include "remote/webauthn.h"

std::mutex vtDuenoMu;

namespace {

constexpr std::string_view kMinus36 = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kCodigo32 = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::string_view kLlave62 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr const char* kArchivoLlave = "VANTO-LLAVE.key";
constexpr const char* kFaltaSegundo =
    "falta un segundo método: escribe tu clave maestra, o conecta tu teléfono a tu WiFi o tu llave USB";
constexpr const char* kEspera = "demasiados intentos: espera unos minutos";

// vtPatronMAC, compiled once.
const RE2& patronMAC() {
  static const RE2 re("(?i)((?:[0-9a-f]{2}[-:]){5}[0-9a-f]{2})");
  return re;
}

std::string sal() { return vtAzar(24, kMinus36); }

std::string sha256Hex(std::string_view b) {
  unsigned char h[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), h);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(h), sizeof h));
}

bool strReads(const Json& o, const char* k, std::string& dst) { return jReadStr(o, k, dst); }

bool bloqueado(const vtDuenoCfg& c) {
  if (c.Hasta.esCero()) return false;
  VtHora ahora = vtHoraLocal(vtRemReloj());
  return ahora.sec < c.Hasta.sec || (ahora.sec == c.Hasta.sec && ahora.nsec < c.Hasta.nsec);
}

// One miss of the shared counter; from the fifth on each miss locks for 10 minutes.
void contarFallo(vtDuenoCfg& c, const char* aviso) {
  c.Fallos++;
  if (c.Fallos >= 5) {
    c.Hasta = vtHoraLocal(vtRemReloj() + std::chrono::minutes(10));
    vtRemNotificar(aviso, "VANTO");
  }
}

std::string texto(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

Json falla(const std::string& msg) { return Json{{"ok", false}, {"error", msg}}; }

Json guardar(const vtDuenoCfg& c) {
  auto g = vtDuenoGuardarL(c);
  if (!g) return falla(g.error().msg);
  return Json{{"ok", true}};
}

// The master key or the recovery code (upper-cased) matches; both derived whatever the first gave.
bool maestraOCodigo(const vtDuenoCfg& c, const std::string& valor) {
  bool m = vtIgualHash(valor, c.MaestraSal, c.MaestraHash);
  if (m) return true;
  return vtIgualHash(upper(valor), c.RecSal, c.RecHash);
}

}  // namespace

// ---- the record and its file -------------------------------------------------------------------

std::string vtDuenoArchivo() { return joinPath(cfgDir(), "dueno.json"); }

bool vtDuenoCargarL(vtDuenoCfg& c) {
  c = vtDuenoCfg{};
  std::string path = vtDuenoArchivo();
  auto bytes = readFile(path);
  if (!bytes) return bytes.error().kind == ErrorKind::noExiste;
  auto j = parseJSON(*bytes);
  vtDuenoCfg r;
  bool bien = j && j->is_object() && strReads(*j, "maestra_hash", r.MaestraHash) &&
              strReads(*j, "maestra_sal", r.MaestraSal) && strReads(*j, "rec_hash", r.RecHash) &&
              strReads(*j, "rec_sal", r.RecSal) && strReads(*j, "tel_mac", r.TelMac) &&
              strReads(*j, "usb_hash", r.UsbHash);
  if (bien) {
    if (auto it = j->find("preguntas"); it != j->end() && !it->is_null()) {
      if (!it->is_array()) bien = false;
      else {
        std::vector<vtPreg> ps;
        for (const auto& e : *it) {
          vtPreg p;
          if (!e.is_object() || !jReadStr(e, "pregunta", p.pregunta) || !jReadStr(e, "hash", p.hash) ||
              !jReadStr(e, "sal", p.sal)) {
            bien = false;
            break;
          }
          ps.push_back(std::move(p));
        }
        r.Preguntas = std::move(ps);
      }
    }
    if (auto it = j->find("fallos"); bien && it != j->end() && !it->is_null()) {
      if (!it->is_number_integer()) bien = false;
      else r.Fallos = it->get<int64_t>();
    }
    if (auto it = j->find("hasta"); bien && it != j->end() && !it->is_null()) {
      auto h = it->is_string() ? vtHoraLeer(it->get_ref<const std::string&>()) : std::nullopt;
      if (!h) bien = false;
      else r.Hasta = *h;
    }
  }
  if (!bien) {
    keepDamaged(path, *bytes);
    return false;
  }
  c = std::move(r);
  return true;
}

Status vtDuenoGuardarL(const vtDuenoCfg& c) {
  JRec o;
  o["maestra_hash"] = c.MaestraHash;
  o["maestra_sal"] = c.MaestraSal;
  o["rec_hash"] = c.RecHash;
  o["rec_sal"] = c.RecSal;
  o["tel_mac"] = c.TelMac;
  o["usb_hash"] = c.UsbHash;
  if (c.Preguntas) {
    JRec arr = JRec::array();
    for (const auto& p : *c.Preguntas) {
      JRec e;
      e["pregunta"] = p.pregunta;
      e["hash"] = p.hash;
      e["sal"] = p.sal;
      arr.push_back(std::move(e));
    }
    o["preguntas"] = std::move(arr);
  } else {
    o["preguntas"] = nullptr;
  }
  o["fallos"] = c.Fallos;
  o["hasta"] = vtHoraTexto(c.Hasta);
  TRY(makeDirs(cfgDir()));
  return writeFileAtomic(vtDuenoArchivo(), encodeJSON(o, 2));
}

vtDuenoCfg vtDuenoCfgCopia() {
  std::lock_guard l(vtDuenoMu);
  vtDuenoCfg c;
  (void)vtDuenoCargarL(c);
  return c;
}

// ---- secrets ---------------------------------------------------------------------------------

std::string vtAzar(size_t count, std::string_view alfabeto) {
  std::string out;
  if (alfabeto.empty() || alfabeto.size() > 256) return out;
  // Bytes at or above the largest multiple of the alphabet's size are thrown away, so that every
  // character is equally likely (a bare modulo would favour the first ones).
  const unsigned limite = 256 - 256 % static_cast<unsigned>(alfabeto.size());
  while (out.size() < count) {
    std::string r = randBytes(count - out.size() + 8);
    for (unsigned char b : r) {
      if (b >= limite) continue;
      out.push_back(alfabeto[b % alfabeto.size()]);
      if (out.size() == count) break;
    }
  }
  return out;
}

bool vtIgualHash(const std::string& secreto, const std::string& sal, const std::string& guardado) {
  if (guardado.empty() || secreto.empty()) return false;
  std::string h = vtPinHash(secreto, sal);
  if (h.empty() || h.size() != guardado.size()) return false;
  return CRYPTO_memcmp(h.data(), guardado.data(), h.size()) == 0;
}

std::string vtRespNorm(const std::string& s) {
  std::string low = lower(s), out, palabra;
  auto cerrar = [&] {
    if (palabra.empty()) return;
    if (!out.empty()) out += ' ';
    out += palabra;
    palabra.clear();
  };
  for (char32_t cp : codePoints(low)) {
    bool blanco = cp == ' ' || (cp >= 0x09 && cp <= 0x0d) || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
                  (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
                  cp == 0x3000;
    if (blanco) cerrar();
    else palabra += fromCodePoint(cp);
  }
  cerrar();
  return out;
}

bool vtPregOk(const Json& respuestas, const vtDuenoCfg& c) {
  const auto& ps = c.Preguntas ? *c.Preguntas : std::vector<vtPreg>{};
  if (ps.size() < 3 || !respuestas.is_array() || respuestas.size() != ps.size()) return false;
  // Every answer costs one derivation, right or wrong: the time tells nothing of how many matched.
  bool todas = true;
  for (size_t i = 0; i < ps.size(); i++) {
    const Json& r = respuestas[i];
    std::string a = vtRespNorm(r.is_string() ? r.get<std::string>() : "");
    bool igual = vtIgualHash(a, ps[i].sal, ps[i].hash);
    todas = todas && igual;
  }
  return todas;
}

std::string vtMacNorm(const std::string& s) { return lower(replaceAll(trim(s), ":", "-")); }

bool vtHayMAC(const std::string& s) { return RE2::PartialMatch(s, patronMAC()); }

bool vtTelefonoPresente(const std::string& mac) {
  if (mac.empty()) return false;
  std::string salida = vtTablaVecinos(10000);
  re2::StringPiece in(salida);
  std::string m;
  while (RE2::FindAndConsume(&in, patronMAC(), &m))
    if (vtMacNorm(m) == mac) return true;
  return false;
}

bool vtUSBPresente(const std::string& hash) {
  if (hash.empty()) return false;
  for (const std::string& raiz : vtUnidades()) {
    if (raiz.empty()) continue;
    auto b = readFile(joinPath(raiz, kArchivoLlave));
    if (!b) continue;
    std::string h = sha256Hex(*b);
    if (h.size() == hash.size() && CRYPTO_memcmp(h.data(), hash.data(), h.size()) == 0) return true;
  }
  return false;
}

// ---- the second factor -------------------------------------------------------------------------

Result<std::string> vtDuenoSegundo(const std::string& maestra) {
  std::lock_guard l(vtDuenoMu);
  vtDuenoCfg c;
  if (!vtDuenoCargarL(c)) {
    // A damaged file must not pass as "no factors": the PIN alone would then open the vault.
    addLog("seguridad", "dueno.json dañado: pido un segundo método", false, "");
    return fail(kFaltaSegundo);
  }
  bool bioHay = ganchos.bioHay && ganchos.bioHay();
  if (c.MaestraHash.empty() && c.TelMac.empty() && c.UsbHash.empty() && !vtWAHay() && !bioHay) return "solo PIN";
  if (bloqueado(c)) return fail(kEspera);
  // Trimmed as the route trims it when it stores the key.
  std::string m = trim(maestra);
  if (!m.empty()) {
    if (vtIgualHash(m, c.MaestraSal, c.MaestraHash)) {
      c.Fallos = 0;
      (void)vtDuenoGuardarL(c);
      return "clave maestra";
    }
    contarFallo(c, "Varios intentos de clave maestra equivocados en VANTO.");
    (void)vtDuenoGuardarL(c);
    return fail("clave maestra incorrecta");
  }
  if (ganchos.bioConsumir && ganchos.bioConsumir()) return "tu cara o tu voz";
  if (vtWAConsumir()) return "llave del teléfono";
  if (vtTelefonoPresente(c.TelMac)) return "teléfono en la WiFi";
  if (vtUSBPresente(c.UsbHash)) return "llave USB";
  return fail(kFaltaSegundo);
}

// ---- the route ---------------------------------------------------------------------------------

Json vtDuenoEstado() {
  vtDuenoCfg c;
  {
    std::lock_guard l(vtDuenoMu);
    (void)vtDuenoCargarL(c);
  }
  Json preguntas = nullptr;
  if (c.Preguntas && !c.Preguntas->empty()) {
    preguntas = Json::array();
    for (const auto& p : *c.Preguntas) preguntas.push_back(p.pregunta);
  }
  return Json{{"preguntas", preguntas},
              {"llave_telefono", vtWAHay()},
              {"maestra", !c.MaestraHash.empty()},
              {"recuperacion", !c.RecHash.empty()},
              {"tel_mac", c.TelMac},
              {"tel_presente", vtTelefonoPresente(c.TelMac)},
              {"usb_activa", !c.UsbHash.empty()},
              {"usb_presente", vtUSBPresente(c.UsbHash)}};
}

namespace {

Json accionMaestra(vtDuenoCfg& c, const Json& body) {
  std::string nueva = trim(texto(body, "nueva"));
  if (codePoints(nueva).size() < 10) return falla("la clave maestra debe tener al menos 10 letras o números");
  if (!c.MaestraHash.empty()) {
    // A change needs the current key or code; its misses count like every other master-key miss,
    // so the key cannot be guessed here without limit.
    if (bloqueado(c)) return falla(kEspera);
    if (!maestraOCodigo(c, trim(texto(body, "actual")))) {
      contarFallo(c, "Varios intentos de clave maestra equivocados en VANTO.");
      (void)vtDuenoGuardarL(c);
      return falla("para cambiarla escribe tu clave maestra actual o tu código de recuperación");
    }
    c.Fallos = 0;
  }
  c.MaestraSal = sal();
  c.MaestraHash = vtPinHash(nueva, c.MaestraSal);
  std::string a = vtAzar(16, kCodigo32);
  std::string codigo = a.substr(0, 4) + "-" + a.substr(4, 4) + "-" + a.substr(8, 4) + "-" + a.substr(12, 4);
  c.RecSal = sal();
  c.RecHash = vtPinHash(codigo, c.RecSal);
  if (c.MaestraHash.empty() || c.RecHash.empty()) return falla("no pude calcular la huella de la clave");
  auto g = vtDuenoGuardarL(c);
  if (!g) return falla(g.error().msg);
  addLog("panel", "Dueño: clave maestra guardada", true, "");
  return Json{{"ok", true}, {"codigo", codigo}};
}

Json accionTelefono(vtDuenoCfg& c, const Json& body) {
  std::string mac = vtMacNorm(texto(body, "mac"));
  if (!mac.empty() && !vtHayMAC(mac)) return falla("escribe la MAC como aa-bb-cc-dd-ee-ff");
  c.TelMac = mac;
  return guardar(c);
}

Json accionPreguntas(vtDuenoCfg& c, const Json& body) {
  std::vector<vtPreg> nuevas;
  auto it = body.find("lista");
  if (it != body.end() && it->is_array()) {
    for (const auto& e : *it) {
      std::string p, r;
      if (e.is_object()) {
        p = trim(texto(e, "pregunta"));
        r = vtRespNorm(texto(e, "respuesta"));
      }
      if (p.empty() || codePoints(r).size() < 2) return falla("escribe cada pregunta con su respuesta");
      vtPreg q;
      q.pregunta = p;
      q.sal = sal();
      q.hash = vtPinHash(r, q.sal);
      if (q.hash.empty()) return falla("no pude calcular la huella de la respuesta");
      nuevas.push_back(std::move(q));
    }
  }
  if (nuevas.size() < 3) return falla("pon al menos 3 preguntas");
  c.Preguntas = std::move(nuevas);
  auto g = vtDuenoGuardarL(c);
  if (!g) return falla(g.error().msg);
  addLog("panel", "Dueño: preguntas secretas guardadas", true, "");
  return Json{{"ok", true}};
}

Json accionResetPin(vtDuenoCfg& c, const Json& body) {
  if (bloqueado(c)) return falla(kEspera);
  std::string valor = trim(texto(body, "valor"));
  bool prueba = maestraOCodigo(c, valor);
  if (!prueba) {
    auto it = body.find("respuestas");
    prueba = vtPregOk(it != body.end() && it->is_array() ? *it : Json::array(), c);
  }
  if (!prueba) {
    contarFallo(c, "Varios intentos equivocados para cambiar el PIN de VANTO.");
    (void)vtDuenoGuardarL(c);
    return falla("la clave maestra, el código de recuperación o las respuestas no coinciden");
  }
  std::string pin = trim(texto(body, "pin"));
  if (pin.size() < 4 || pin.size() > 64) return falla("el PIN nuevo no es válido");
  {
    std::lock_guard r(vtRemotoMu);
    vtRemotoEstado& e = vtRemEstadoL();
    e.PinSal = sal();
    e.PinHash = vtPinHash(pin, e.PinSal);
    e.Fallos = 0;
    e.Hasta = VtHora{};
    vtRemGuardarL();
  }
  c.Fallos = 0;
  addLog("panel", "Dueño: PIN cambiado", true, "");
  return guardar(c);
}

Json accionUsbCrear(vtDuenoCfg& c, const Json& body) {
  std::string u = trim(texto(body, "unidad"));
  if (!u.empty() && u.back() == '\\') u.pop_back();
  if (!u.empty() && u.back() == ':') u.pop_back();
  u = upper(u);
  if (u.size() != 1 || u[0] < 'D' || u[0] > 'Z') return falla("elige la letra de tu memoria USB (D a Z)");
  auto raices = vtUnidades();
  size_t i = static_cast<size_t>(u[0] - 'D');
  if (i >= raices.size() || raices[i].empty())
    return falla("no pude escribir en " + u + ": no hay ninguna memoria USB en esa letra");
  std::string clave = vtAzar(64, kLlave62);
  std::string path = joinPath(raices[i], kArchivoLlave);
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    std::string aparte = path + ".anterior-" + fmtLocal(vtRemReloj(), "%Y%m%d-%H%M");
    (void)::rename(path.c_str(), aparte.c_str());
  }
  if (auto w = writeFile(path, clave); !w) return falla("no pude escribir en " + u + ": " + w.error().msg);
  c.UsbHash = sha256Hex(clave);
  return guardar(c);
}

}  // namespace

Json vtDuenoAccion(const Json& body) {
  std::lock_guard l(vtDuenoMu);
  vtDuenoCfg c;
  (void)vtDuenoCargarL(c);
  std::string accion = trim(texto(body, "accion"));
  bool conPin = accion == "telefono" || accion == "preguntas" || accion == "usb_crear" || accion == "usb_apagar" ||
                (accion == "maestra" && c.MaestraHash.empty());
  if (conPin)
    if (auto g = vtDuenoPinOk(trim(texto(body, "pin"))); !g)
      return falla("primero escribe tu PIN de VANTO: " + g.error().msg);
  if (accion == "maestra") return accionMaestra(c, body);
  if (accion == "telefono") return accionTelefono(c, body);
  if (accion == "preguntas") return accionPreguntas(c, body);
  if (accion == "reset_pin") return accionResetPin(c, body);
  if (accion == "usb_crear") return accionUsbCrear(c, body);
  if (accion == "usb_apagar") {
    c.UsbHash.clear();
    return guardar(c);
  }
  return falla("acción desconocida");
}

void vtPanelDuenoHandler(HttpReply& w, HttpRequest& r) {
  if (r.method == "GET") {
    writeJSON(w, 200, vtDuenoEstado());
    return;
  }
  Json body = Json::object();
  if (!r.bodyCut)
    if (auto j = parseJSON(r.body); j && j->is_object()) body = std::move(*j);
  writeJSON(w, 200, vtDuenoAccion(body));
}

void duenoInicio() {
  addRoute({"/panel/dueno", Guard::panel, vtPanelDuenoHandler, kBody64KiB, {}});
  panelTarjeta(kTarjetaDueno, vtAsset_remote_dueno_html);
  panelTarjeta(kTarjetaPreguntas, vtAsset_remote_preguntas_html);
}
