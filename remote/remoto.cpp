// The remote-mode state, its signed file remoto.json with the key remoto.key, and the owner's PIN.
//
// The signature is tamper evidence against other programs and careless edits, not protection from
// code that runs as this user: such code can unprotect remoto.key and sign a file of its own.
// Deleting both files gives the first-run state (block off, no PIN).
#include "remote/remoto.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/main.h"

std::mutex vtRemotoMu;
std::function<clk::WallTime()> vtRemReloj = [] { return clk::now(); };
std::function<SesionEstado()> vtSesionConsulta;
// The notice of repeated wrong PINs (tests record it instead of showing a box).
std::function<void(const std::string&, const std::string&)> vtRemNotificar = [](const std::string& t,
                                                                                 const std::string& c) {
  notifyPC(t, c);
};

namespace {

// ---- civil dates (proleptic Gregorian) ----------------------------------------------------

int64_t diasDeFecha(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void fechaDeDias(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y++;
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// ---- the state and its companions (all under vtRemotoMu) -----------------------------------

vtRemotoEstado gEstado;
bool gCargado = false;
uint64_t gVersion = 1;  // grows with every save and every load, so the filter's view follows
std::shared_ptr<const VtRemVista> gVista;
uint64_t gVistaVersion = 0;
std::string gAviso;
clk::MonoTime gUltimaIA{};
clk::MonoTime gUltimoToque{};

// The signing key behind its own once-guard: the PC-lock signer uses it under its own lock, so
// this must never be vtRemotoMu.
std::mutex gLlaveMu;
std::string gLlave;

// A whole file; `falta` tells a missing file (ENOENT) from any other read error.
std::optional<std::string> leerArchivo(const std::string& path, bool& falta) {
  falta = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    falta = errno == ENOENT;
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string vtRemLlaveLeer() {
  std::string path = vtRemRuta("remoto.key");
  bool falta = false;
  auto bytes = leerArchivo(path, falta);
  if (bytes) {
    auto k = vtDPAPI(*bytes, false);
    if (k && k->size() == 32) return *k;
    // Made by another user or damaged: kept aside, never destroyed by the new key.
    keepDamaged(path, *bytes);
  } else if (!falta) {
    (void)::rename(path.c_str(), (path + ".danado").c_str());
  }
  std::string key = randBytes(32);
  if (auto prot = vtDPAPI(key, true)) {
    (void)makeDirs(cfgDir());
    (void)writeFileAtomic(path, *prot);
  }
  return key;
}

// Reads a list key: absent or null leaves it unset, a list of texts sets it, anything else fails.
bool leerLista(const Json& o, const char* key, ListaOpc& dst) {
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

bool leerHora(const Json& o, const char* key, VtHora& dst) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  auto h = vtHoraLeer(it->get_ref<const std::string&>());
  if (!h) return false;
  dst = *h;
  return true;
}

Json listaJson(const ListaOpc& l) { return l ? Json(*l) : Json(nullptr); }

VtHora ahoraHora() { return vtHoraLocal(vtRemReloj()); }

// Nanoseconds from a to b (b - a), saturating is not needed for the times this file holds.
long double nsEntre(const VtHora& a, const VtHora& b) {
  return static_cast<long double>(b.sec - a.sec) * 1e9L + static_cast<long double>(b.nsec - a.nsec);
}

}  // namespace

// ---- times ----------------------------------------------------------------------------------

VtHora vtHoraLocal(clk::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  VtHora h;
  h.sec = floorDiv(ns, 1000000000);
  h.nsec = static_cast<int32_t>(ns - h.sec * 1000000000);
  std::time_t tt = static_cast<std::time_t>(h.sec);
  std::tm tm{};
  localtime_r(&tt, &tm);
  h.offMin = static_cast<int32_t>(tm.tm_gmtoff / 60);
  return h;
}

std::string vtHoraTexto(const VtHora& h) {
  int64_t local = h.sec + static_cast<int64_t>(h.offMin) * 60;
  int64_t days = floorDiv(local, 86400), rest = local - days * 86400;
  int64_t y = 0, m = 0, d = 0;
  fechaDeDias(days, y, m, d);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  std::string s = buf;
  if (h.nsec) {
    std::snprintf(buf, sizeof buf, ".%09d", h.nsec);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    s += f;
  }
  if (h.offMin == 0) return s + "Z";
  int32_t o = h.offMin < 0 ? -h.offMin : h.offMin;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", h.offMin < 0 ? '-' : '+', o / 60, o % 60);
  return s + buf;
}

std::optional<VtHora> vtHoraLeer(std::string_view s) {
  auto num = [&](size_t at, size_t n, int64_t& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, hh, mi, ss;
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, hh) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, ss))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || hh > 23 || mi > 59 || ss > 59) return std::nullopt;
  static const int kDias[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool bis = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDias[mo - 1] + (mo == 2 && bis ? 1 : 0)) return std::nullopt;
  size_t i = 19;
  int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    int digits = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
      if (digits < 9) nsec = nsec * 10 + (s[j] - '0');
      digits++, j++;
    }
    if (digits == 0) return std::nullopt;
    for (int k = digits; k < 9; k++) nsec *= 10;
    i = j;
  }
  int32_t off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else {
    int64_t oh, om;
    if (i >= s.size() || (s[i] != '+' && s[i] != '-') || !num(i + 1, 2, oh) || s.size() <= i + 3 || s[i + 3] != ':' ||
        !num(i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    off = static_cast<int32_t>((oh * 60 + om) * (s[i] == '-' ? -1 : 1));
    i += 6;
  }
  if (i != s.size()) return std::nullopt;
  VtHora h;
  h.sec = diasDeFecha(y, mo, d) * 86400 + hh * 3600 + mi * 60 + ss - static_cast<int64_t>(off) * 60;
  h.nsec = nsec;
  h.offMin = off;
  return h;
}

// ---- the record -----------------------------------------------------------------------------

JRec vtRemotoJson(const vtRemotoEstado& e) {
  JRec r;
  r["activo"] = e.Activo;
  r["privacidad"] = e.Privacidad;
  r["bloqueo"] = e.Bloqueo;
  r["apps"] = listaJson(e.Apps);
  r["rutas"] = listaJson(e.Rutas);
  r["panico"] = e.Panico;
  r["panico_desde"] = vtHoraTexto(e.PanicoDesde);
  if (!e.Apagados.empty()) r["apagados"] = e.Apagados;
  if (!e.PinSal.empty()) r["pin_sal"] = e.PinSal;
  if (!e.PinHash.empty()) r["pin_hash"] = e.PinHash;
  if (e.Fallos != 0) r["fallos"] = e.Fallos;
  r["hasta"] = vtHoraTexto(e.Hasta);
  if (!e.Firma.empty()) r["firma"] = e.Firma;
  if (e.ComandosLibres) r["comandos_libres"] = true;
  return r;
}

bool vtRemotoLeer(std::string_view text, vtRemotoEstado& out) {
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return false;
  const Json& o = *j;
  vtRemotoEstado e;
  ListaOpc apagados;
  bool okf = jReadBool(o, "activo", e.Activo) && jReadBool(o, "privacidad", e.Privacidad) &&
             jReadBool(o, "bloqueo", e.Bloqueo) && leerLista(o, "apps", e.Apps) && leerLista(o, "rutas", e.Rutas) &&
             jReadBool(o, "panico", e.Panico) && leerHora(o, "panico_desde", e.PanicoDesde) &&
             leerLista(o, "apagados", apagados) && jReadStr(o, "pin_sal", e.PinSal) &&
             jReadStr(o, "pin_hash", e.PinHash) && leerHora(o, "hasta", e.Hasta) && jReadStr(o, "firma", e.Firma) &&
             jReadBool(o, "comandos_libres", e.ComandosLibres);
  if (!okf) return false;
  if (apagados) e.Apagados = std::move(*apagados);
  if (auto it = o.find("fallos"); it != o.end() && !it->is_null()) {
    if (!it->is_number_integer()) return false;
    e.Fallos = it->get<int64_t>();
  }
  out = std::move(e);
  return true;
}

std::string vtRemCanonico(const vtRemotoEstado& e) {
  vtRemotoEstado sin = e;
  sin.Firma.clear();
  return encodeJSON(vtRemotoJson(sin));
}

// ---- key, signature, load and save ----------------------------------------------------------

std::string vtRemRuta(const std::string& file) { return joinPath(cfgDir(), file); }

std::string vtRemLlave() {
  std::lock_guard l(gLlaveMu);
  if (gLlave.empty()) gLlave = vtRemLlaveLeer();
  return gLlave;
}

std::string vtRemFirmar(const vtRemotoEstado& e) {
  std::string key = vtRemLlave();
  std::string msg = vtRemCanonico(e);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
            msg.size(), mac, &n))
    return "";
  return hexEncode(std::string_view(reinterpret_cast<const char*>(mac), n));
}

void vtRemCargarL() {
  if (gCargado) return;
  gCargado = true;  // set first: a failed load is not retried
  gVersion++;
  std::string path = vtRemRuta("remoto.json");
  vtRemotoEstado forzado;
  forzado.Bloqueo = true;
  bool falta = false;
  auto bytes = leerArchivo(path, falta);
  if (!bytes) {
    if (!falta) {
      // Unreadable for now (permissions, a passing lock): block in memory, keep the file.
      gAviso = "El archivo del bloqueo estaba dañado: dejé el bloqueo encendido.";
      gEstado = forzado;
      return;
    }
    bool llave = ::access(vtRemRuta("remoto.key").c_str(), F_OK) == 0;
    if (llave) {
      gAviso = "El archivo del bloqueo desapareció: dejé el bloqueo encendido. Revisa tus listas y tu PIN en el panel.";
      gEstado = forzado;
      addLog("seguridad", "archivo del bloqueo borrado por fuera de VANTO", false, "bloqueo forzado");
      vtRemGuardarL();
    }
    return;
  }
  vtRemotoEstado leido;
  if (!vtRemotoLeer(*bytes, leido)) {
    gAviso = "El archivo del bloqueo estaba dañado: dejé el bloqueo encendido.";
    gEstado = forzado;
    keepDamaged(path, *bytes);
    return;
  }
  std::string firma = vtRemFirmar(leido);
  if (firma.empty() || !secretEquals(firma, leido.Firma)) {
    gAviso = "Alguien cambió el archivo del bloqueo por fuera de VANTO: lo dejé encendido. Revísalo en el panel.";
    // Nothing of an unsigned file may loosen the protection: the block goes on and commands off.
    // Its lists stay (they can only add refusals) and so does its PIN (dropping it would let any
    // text pass the PIN gate).
    leido.Bloqueo = true;
    leido.ComandosLibres = false;
    addLog("seguridad", "remoto.json con firma inválida", false, "bloqueo forzado");
  }
  gEstado = std::move(leido);
}

void vtRemGuardarL() {
  gVersion++;
  gEstado.Firma = vtRemFirmar(gEstado);
  (void)makeDirs(cfgDir());
  (void)writeFileAtomic(vtRemRuta("remoto.json"), encodeJSON(vtRemotoJson(gEstado), 2));
}

vtRemotoEstado& vtRemEstadoL() {
  vtRemCargarL();
  return gEstado;
}

vtRemotoEstado vtRemotoCopia() {
  std::lock_guard l(vtRemotoMu);
  vtRemCargarL();
  return gEstado;
}

vtRemotoEstado vtRemotoCambiar(const std::function<void(vtRemotoEstado&)>& change) {
  std::lock_guard l(vtRemotoMu);
  vtRemCargarL();
  change(gEstado);
  vtRemGuardarL();
  return gEstado;
}

std::string vtRemAviso() {
  std::lock_guard l(vtRemotoMu);
  vtRemCargarL();
  return gAviso;
}

clk::MonoTime vtUltimaIA() {
  std::lock_guard l(vtRemotoMu);
  return gUltimaIA;
}
clk::MonoTime vtUltimoToque() {
  std::lock_guard l(vtRemotoMu);
  return gUltimoToque;
}
void vtRemotoToque() {
  std::lock_guard l(vtRemotoMu);
  gUltimoToque = clk::mono();
}
std::shared_ptr<const VtRemVista> vtRemVista(bool sellarIA) {
  vtRemotoEstado copia;
  uint64_t version;
  {
    std::lock_guard l(vtRemotoMu);
    if (sellarIA) gUltimaIA = clk::mono();
    vtRemCargarL();
    if (gVista && gVistaVersion == gVersion) return gVista;
    copia = gEstado;
    version = gVersion;
  }
  // Prepared outside the lock: path resolution may ask the platform for known folders.
  auto v = std::make_shared<VtRemVista>();
  v->e = std::move(copia);
  if (v->e.Apps)
    for (const auto& a : *v->e.Apps) {
      std::string p = vtAppPreparar(a);
      if (!p.empty()) v->apps.push_back(std::move(p));
    }
  if (v->e.Rutas)
    for (const auto& r : *v->e.Rutas) {
      std::string n = vtNormRuta(r);
      if (n.empty()) continue;
      std::string real = vtNormRutaReal(r);
      v->rutas.push_back(n);
      if (!real.empty() && real != n) v->rutas.push_back(std::move(real));
    }
  std::lock_guard l(vtRemotoMu);
  if (gVersion == version) {
    gVista = v;
    gVistaVersion = version;
  }
  return v;
}

void vtRemotoReiniciarParaPruebas() {
  {
    std::lock_guard l(vtRemotoMu);
    gEstado = vtRemotoEstado{};
    gCargado = false;
    gVista.reset();
    gVersion++;
    gAviso.clear();
    gUltimaIA = {};
    gUltimoToque = {};
  }
  std::lock_guard k(gLlaveMu);
  gLlave.clear();
}

// ---- PIN --------------------------------------------------------------------------------------

std::string vtPinHash(const std::string& secret, const std::string& salt) {
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 210000,
                        EVP_sha256(), sizeof out, out) != 1)
    return "";
  return hexEncode(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

bool vtPinFormaValida(const std::string& pin) { return pin.size() >= 4 && pin.size() <= 64 && trim(pin) == pin; }

void vtPonerPin(vtRemotoEstado& e, const std::string& pin) {
  e.PinSal = randHex(16);
  e.PinHash = vtPinHash(pin, e.PinSal);
}

Status vtRemVerificarPinL(const std::string& pin) {
  vtRemotoEstado& e = gEstado;
  if (e.PinHash.empty()) return fail("todavía no creas tu PIN de VANTO: créalo en el panel");
  VtHora now = ahoraHora();
  if (!e.Hasta.esCero()) {
    long double ns = nsEntre(now, e.Hasta);
    if (ns > 0) {
      long long min = static_cast<long long>(std::ceil(ns / 60e9L));
      return fail("demasiados intentos: espera " + std::to_string(min) + " minutos");
    }
  }
  std::string h = vtPinHash(pin, e.PinSal);
  if (!h.empty() && secretEquals(h, e.PinHash)) {
    e.Fallos = 0;
    e.Hasta = VtHora{};
    vtRemGuardarL();
    return ok();
  }
  e.Fallos++;
  if (e.Fallos >= 5) {
    int64_t exp = std::min<int64_t>(6, e.Fallos - 5);
    auto until = vtRemReloj() + std::chrono::minutes(5LL << exp);
    e.Hasta = vtHoraLocal(until);
    vtRemNotificar("Varios intentos de PIN equivocados en VANTO. Espera unos minutos.", "VANTO");
  }
  vtRemGuardarL();
  addLog("seguridad", "PIN equivocado", false, "intento " + std::to_string(e.Fallos));
  return fail("PIN incorrecto");
}

Status vtDuenoPinOk(const std::string& pin) {
  std::lock_guard l(vtRemotoMu);
  vtRemCargarL();
  if (gEstado.PinHash.empty()) return ok();
  return vtRemVerificarPinL(pin);
}

// ---- session and panic ----------------------------------------------------------------------

bool vtSesionBloqueada() {
  SesionEstado s = vtSesionConsulta ? vtSesionConsulta() : (sessionLocked() ? SesionEstado::Bloqueada : SesionEstado::Libre);
  // A query that failed counts as not locked.
  return s == SesionEstado::Bloqueada;
}

bool vtPanicoActivo() {
  std::lock_guard l(vtRemotoMu);
  vtRemCargarL();
  return gEstado.Panico;
}
