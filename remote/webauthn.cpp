// Phone passkeys: every check is done here with OpenSSL (no attestation, no outside service).
//
// Registration binds what the page sends to the authenticator data: the attested-credential flag
// must be set, its credential id must be the `id` sent, and its key the `pub` sent, which must be
// a P-256 key (ES256). Proofs check the client data, the relying-party hash, presence and
// verification flags, the ECDSA signature over authData ‖ SHA-256(clientData) and the counter.
#include "remote/webauthn.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <memory>

#include "core/actividad.h"
#include "core/config.h"
#include "core/main_servidor.h"
#include "core/panel.h"
#include "remote/remoto.h"
#include "remote/tarjetas_dueno.h"

std::mutex vtWAMu;
std::function<clk::MonoTime()> vtWAReloj = [] { return clk::mono(); };

namespace {

constexpr size_t kMaxLlaves = 5;
constexpr auto kVidaReto = std::chrono::seconds(180);
constexpr auto kVidaPase = std::chrono::seconds(120);

// Under vtWAMu.
std::map<std::string, clk::MonoTime> gRetos;  // vtWARetos: challenge -> expiry
clk::MonoTime gExito{};                        // vtWAExito; the default value: none
bool gHayExito = false;

std::string sha256(std::string_view b) {
  unsigned char h[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), h);
  return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey leerSPKI(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!k) return nullptr;
  Pkey key(k);
  // The whole text must be the key, nothing after it.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_EC) return nullptr;
  return key;
}

// ES256 is ECDSA on P-256 only.
bool esP256(EVP_PKEY* k) {
  char name[64] = {};
  size_t n = 0;
  if (EVP_PKEY_get_group_name(k, name, sizeof name, &n) != 1) return false;
  return std::string_view(name, n) == "prime256v1";
}

// The key's point as 0x04 ‖ x ‖ y; "" when it cannot be had in that form.
std::string puntoDe(EVP_PKEY* k) {
  unsigned char buf[133];
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf, &n) != 1) return "";
  std::string p(reinterpret_cast<const char*>(buf), n);
  if (p.size() != 65 || p[0] != 0x04) return "";
  return p;
}

bool firmaValida(EVP_PKEY* k, const std::string& msg, const std::string& firma) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  bool okf = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, k) == 1 &&
             EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(firma.data()), firma.size(),
                              reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return okf;
}

// The attested credential data of a registration: the credential id and the COSE key bytes after
// it. The COSE map of an ES256 key carries x under -2 and y under -3, each a 32-byte string.
Status credencialAtada(const std::string& auth, const std::string& id, EVP_PKEY* k) {
  if (auth.size() < 55 || !(static_cast<unsigned char>(auth[32]) & 0x40)) return fail("datos de la llave incompletos");
  size_t largo = (static_cast<unsigned char>(auth[53]) << 8) | static_cast<unsigned char>(auth[54]);
  if (auth.size() < 55 + largo) return fail("datos de la llave incompletos");
  std::string credId = auth.substr(55, largo);
  if (id.empty() || credId.size() != id.size() || !secretEquals(credId, id)) return fail("respuesta de la llave equivocada");
  std::string cose = auth.substr(55 + largo);
  std::string p = puntoDe(k);
  if (p.empty()) return fail("la llave no es del tipo que VANTO acepta");
  std::string x = std::string("\x21\x58\x20", 3) + p.substr(1, 32);
  std::string y = std::string("\x22\x58\x20", 3) + p.substr(33, 32);
  if (cose.find(x) == std::string::npos || cose.find(y) == std::string::npos)
    return fail("respuesta de la llave equivocada");
  return ok();
}

// A body text: trimmed; anything but a text counts as "".
std::string texto(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return "";
  return trim(it->get_ref<const std::string&>());
}

// A byte field: a value that does not decode counts as empty bytes.
std::string bytes(const Json& body, const char* key) {
  auto b = vtB64u(texto(body, key));
  return b ? *b : std::string();
}

std::string sinRelleno(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

Json falla(const std::string& msg) { return Json{{"ok", false}, {"error", msg}}; }

std::string horaCreada() { return fmtLocal(vtRemReloj(), "%Y-%m-%d %H:%M"); }

// Where the origin's host ends: the authority after "scheme://", without user part and port.
bool hostDeOrigen(const std::string& origen, std::string& host) {
  size_t s = origen.find("://");
  if (s == std::string::npos || s == 0) return false;
  for (size_t i = 0; i < s; i++) {
    char c = origen[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string a = origen.substr(s + 3);
  a = a.substr(0, a.find_first_of("/?#"));
  if (size_t at = a.rfind('@'); at != std::string::npos) a = a.substr(at + 1);
  if (!a.empty() && a[0] == '[') {
    size_t e = a.find(']');
    if (e == std::string::npos) return false;
    host = a.substr(1, e - 1);
    return true;
  }
  std::string puerto;
  if (size_t c = a.find(':'); c != std::string::npos) {
    puerto = a.substr(c + 1);
    a = a.substr(0, c);
  }
  for (char c : puerto)
    if (c < '0' || c > '9') return false;
  host = a;
  return true;
}

}  // namespace

// ---- the file ----------------------------------------------------------------------------------

std::string vtWAArchivo() { return joinPath(cfgDir(), "llaves-telefono.json"); }

std::vector<vtPasskey> vtWACargarL() {
  std::vector<vtPasskey> out;
  auto bytesArchivo = readFile(vtWAArchivo());
  if (!bytesArchivo) return out;
  auto j = parseJSON(*bytesArchivo);
  bool bien = j && (j->is_array() || j->is_null());
  if (bien && j->is_array()) {
    for (const auto& e : *j) {
      vtPasskey k;
      if (!e.is_object() || !jReadStr(e, "id", k.id) || !jReadStr(e, "nombre", k.nombre) ||
          !jReadStr(e, "pub", k.pub) || !jReadStr(e, "creada", k.creada)) {
        bien = false;
        break;
      }
      if (auto c = e.find("cuenta"); c != e.end() && !c->is_null()) {
        if (!c->is_number_integer() || c->get<int64_t>() < 0 || c->get<int64_t>() > UINT32_MAX) {
          bien = false;
          break;
        }
        k.cuenta = static_cast<uint32_t>(c->get<int64_t>());
      }
      out.push_back(std::move(k));
    }
  }
  if (!bien) {
    keepDamaged(vtWAArchivo(), *bytesArchivo);
    out.clear();
  }
  return out;
}

Status vtWAGuardarL(const std::vector<vtPasskey>& lista) {
  // Records keep their field order: written through the ordered form.
  JRec out = JRec::array();
  for (const auto& k : lista) {
    JRec r;
    r["id"] = k.id;
    r["nombre"] = k.nombre;
    r["pub"] = k.pub;
    r["cuenta"] = k.cuenta;
    r["creada"] = k.creada;
    out.push_back(std::move(r));
  }
  TRY(makeDirs(cfgDir()));
  return writeFileAtomic(vtWAArchivo(), encodeJSON(out, 1));
}

bool vtWAHay() {
  std::lock_guard l(vtWAMu);
  return !vtWACargarL().empty();
}

bool vtWAConsumir() {
  std::lock_guard l(vtWAMu);
  bool vale = gHayExito && vtWAReloj() - gExito < kVidaPase;
  gHayExito = false;
  gExito = {};
  return vale;
}

// ---- encodings and ceremonies --------------------------------------------------------------------

Result<std::string> vtB64u(const std::string& text) {
  std::string s = replaceAll(replaceAll(text, "+", "-"), "/", "_");
  s = sinRelleno(std::move(s));
  if (s.size() % 4 == 1) return fail("base64 inválido");
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = val(c);
    if (v < 0) return fail("base64 inválido");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // The bits left over must be zero (a canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail("base64 inválido");
  return out;
}

std::string vtB64uCodificar(std::string_view b) {
  std::string s = base64Encode(b);
  s = replaceAll(replaceAll(std::move(s), "+", "-"), "/", "_");
  return sinRelleno(std::move(s));
}

std::string vtWARpIdHash() { return sha256("localhost"); }
std::string vtWAUsuario() { return vtB64uCodificar(sha256("vanto-dueno").substr(0, 16)); }

std::string vtWAReto() {
  std::string reto = vtB64uCodificar(randBytes(32));
  std::lock_guard l(vtWAMu);
  auto ahora = vtWAReloj();
  std::erase_if(gRetos, [&](const auto& p) { return p.second < ahora; });
  gRetos[reto] = ahora + kVidaReto;
  return reto;
}

Status vtWACliente(const std::string& cliente, const std::string& tipo) {
  auto j = parseJSON(cliente);
  if (!j || !j->is_object()) return fail("respuesta de la llave ilegible");
  std::string type = jStr(*j, "type"), challenge = jStr(*j, "challenge"), origin = jStr(*j, "origin");
  if (type != tipo) return fail("respuesta de la llave equivocada");
  std::string host;
  if (!hostDeOrigen(origin, host) || host != "localhost")
    return fail("la llave solo se acepta desde el panel en localhost");
  std::lock_guard l(vtWAMu);
  auto it = gRetos.find(challenge);
  if (it == gRetos.end()) return fail("se venció el tiempo, inténtalo otra vez");
  bool vigente = vtWAReloj() <= it->second;
  gRetos.erase(it);
  if (!vigente) return fail("se venció el tiempo, inténtalo otra vez");
  return ok();
}

Result<uint32_t> vtWAAuth(const std::string& auth) {
  if (auth.size() < 37) return fail("datos de la llave incompletos");
  if (auth.compare(0, 32, vtWARpIdHash()) != 0) return fail("la llave es de otro sitio");
  unsigned char flags = static_cast<unsigned char>(auth[32]);
  if ((flags & 0x01) == 0 || (flags & 0x04) == 0)
    return fail("el teléfono no confirmó tu huella o tu bloqueo de pantalla");
  uint32_t c = 0;
  for (int i = 33; i < 37; i++) c = (c << 8) | static_cast<unsigned char>(auth[i]);
  return c;
}

// ---- the route -------------------------------------------------------------------------------

namespace {

Json registrar(const Json& body) {
  if (auto g = vtDuenoPinOk(texto(body, "pin")); !g) return falla(g.error().msg);
  std::string cliente = bytes(body, "cliente"), auth = bytes(body, "auth"), pub = bytes(body, "pub");
  if (auto c = vtWACliente(cliente, "webauthn.create"); !c) return falla(c.error().msg);
  auto cuenta = vtWAAuth(auth);
  if (!cuenta) return falla(cuenta.error().msg);
  Pkey k = leerSPKI(pub);
  if (!k || !esP256(k.get())) return falla("la llave no es del tipo que VANTO acepta");
  std::string id = texto(body, "id");
  auto idBytes = vtB64u(id);
  if (auto a = credencialAtada(auth, idBytes ? *idBytes : std::string(), k.get()); !a) return falla(a.error().msg);
  vtPasskey nueva;
  nueva.id = id;
  nueva.nombre = texto(body, "nombre");
  if (nueva.nombre.empty()) nueva.nombre = "Teléfono";
  nueva.pub = base64Encode(pub);
  nueva.cuenta = *cuenta;
  nueva.creada = horaCreada();
  Status guardado;
  {
    std::lock_guard l(vtWAMu);
    auto lista = vtWACargarL();
    if (lista.size() >= kMaxLlaves) return falla("ya tienes 5 llaves; borra una primero");
    lista.push_back(nueva);
    guardado = vtWAGuardarL(lista);
  }
  if (!guardado) return falla(guardado.error().msg);
  addLog("panel", "Dueño: llave del teléfono guardada", true, nueva.nombre);
  return Json{{"ok", true}};
}

Json verificar(const Json& body) {
  std::string cliente = bytes(body, "cliente"), auth = bytes(body, "auth"), firma = bytes(body, "firma");
  std::vector<vtPasskey> lista;
  {
    std::lock_guard l(vtWAMu);
    lista = vtWACargarL();
  }
  std::string id = sinRelleno(texto(body, "id"));
  const vtPasskey* llave = nullptr;
  for (const auto& k : lista)
    if (k.id == id) llave = &k;
  if (!llave) return falla("esa llave no está guardada en VANTO");
  if (auto c = vtWACliente(cliente, "webauthn.get"); !c) return falla(c.error().msg);
  auto cuenta = vtWAAuth(auth);
  if (!cuenta) return falla(cuenta.error().msg);
  auto der = base64Decode(llave->pub);
  Pkey k = der ? leerSPKI(*der) : nullptr;
  if (!k) return falla("llave guardada dañada");
  if (!firmaValida(k.get(), auth + sha256(cliente), firma)) {
    addLog("panel", "llave del teléfono rechazada", false, "");
    return falla("la firma de la llave no coincide");
  }
  if (llave->cuenta != 0 && *cuenta <= llave->cuenta) return falla("la llave parece copiada; no la acepto");
  std::lock_guard l(vtWAMu);
  auto ahora = vtWACargarL();
  for (auto it = ahora.rbegin(); it != ahora.rend(); ++it)
    if (it->id == id) {
      it->cuenta = *cuenta;
      (void)vtWAGuardarL(ahora);
      break;
    }
  gExito = vtWAReloj();
  gHayExito = true;
  return Json{{"ok", true}};
}

Json borrar(const Json& body) {
  if (auto g = vtDuenoPinOk(texto(body, "pin")); !g) return falla(g.error().msg);
  std::string id = texto(body, "id");
  std::lock_guard l(vtWAMu);
  auto lista = vtWACargarL();
  size_t antes = lista.size();
  std::erase_if(lista, [&](const vtPasskey& k) { return k.id == id; });
  if (lista.size() != antes) (void)vtWAGuardarL(lista);
  return Json{{"ok", true}};
}

}  // namespace

Json vtWAAccion(const Json& body) {
  std::string accion = texto(body, "accion");
  if (accion == "reto") {
    Json ids = Json::array();
    {
      std::lock_guard l(vtWAMu);
      for (const auto& k : vtWACargarL()) ids.push_back(k.id);
    }
    return Json{{"ok", true}, {"reto", vtWAReto()}, {"usuario", vtWAUsuario()}, {"ids", ids}};
  }
  if (accion == "registrar") return registrar(body);
  if (accion == "verificar") return verificar(body);
  if (accion == "borrar") return borrar(body);
  return falla("acción desconocida");
}

void vtPanelWebAuthnHandler(HttpReply& w, HttpRequest& r) {
  if (r.method == "GET") {
    Json llaves = nullptr;
    {
      std::lock_guard l(vtWAMu);
      for (const auto& k : vtWACargarL()) {
        if (llaves.is_null()) llaves = Json::array();
        llaves.push_back(Json{{"id", k.id}, {"nombre", k.nombre}, {"creada", k.creada}});
      }
    }
    writeJSON(w, 200, Json{{"ok", true}, {"llaves", llaves}});
    return;
  }
  Json body = Json::object();
  if (!r.bodyCut)
    if (auto j = parseJSON(r.body); j && j->is_object()) body = std::move(*j);
  writeJSON(w, 200, vtWAAccion(body));
}

void webauthnInicio() {
  addRoute({"/panel/webauthn", Guard::panel, vtPanelWebAuthnHandler, kBody64KiB, {}});
  panelTarjeta(kTarjetaLlave, vtAsset_remote_llave_telefono_html);
}

void vtWAReiniciarParaPruebas() {
  std::lock_guard l(vtWAMu);
  gRetos.clear();
  gExito = {};
  gHayExito = false;
}
