// Passkeys on the server side: keys and signatures made here with OpenSSL, as an authenticator
// would make them, against the route's actions.
#include "remote/webauthn.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "core/actividad.h"
#include "core/main_servidor.h"
#include "remote/dueno.h"
#include "tests/remote/remoto_fixture.h"

namespace {

// Returns the raw 32-byte digest, not hex, because callers splice it into authenticator data and
// into the message to be signed.
std::string sha(std::string_view b) {
  unsigned char h[32];
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), h);
  return std::string(reinterpret_cast<const char*>(h), 32);
}

// One authenticator key: its SPKI, its point and its signatures.
struct Llave {
  // Owned by this object and freed in its destructor. Pass a Llave by reference: a copy would hold
  // the same pointer and free the key twice.
  EVP_PKEY* k = nullptr;
  explicit Llave(const char* curva = "P-256") { k = EVP_EC_gen(curva); }
  ~Llave() { EVP_PKEY_free(k); }
  std::string spki() const {
    unsigned char* p = nullptr;
    // With p null, i2d_PUBKEY allocates the DER buffer itself and points p at it, so the bytes are
    // copied into s before OPENSSL_free releases them.
    int n = i2d_PUBKEY(k, &p);
    std::string s(reinterpret_cast<char*>(p), n);
    OPENSSL_free(p);
    return s;
  }
  // Gives the uncompressed point: a format byte, then X and Y. That is 65 bytes for P-256 and 97
  // for P-384, so the 200-byte buffer holds either.
  std::string punto() const {
    unsigned char buf[200];
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf, &n);
    return std::string(reinterpret_cast<char*>(buf), n);
  }
  // Takes the unhashed message, since EVP_DigestSign applies SHA-256 itself. The first call, with
  // no output buffer, yields an upper bound for the size; the second writes the signature and sets
  // n to its real length. A DER ECDSA signature varies in length, so without the final resize
  // stray zero bytes could trail it.
  std::string firmar(const std::string& msg) const {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    size_t n = 0;
    EVP_DigestSignInit(c, nullptr, EVP_sha256(), nullptr, k);
    EVP_DigestSign(c, nullptr, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    std::string s(n, '\0');
    EVP_DigestSign(c, reinterpret_cast<unsigned char*>(s.data()), &n, reinterpret_cast<const unsigned char*>(msg.data()),
                   msg.size());
    EVP_MD_CTX_free(c);
    s.resize(n);
    return s;
  }
};

// Big-endian, the byte order of the signature counter: 0x01020304 becomes the bytes 01 02 03 04.
std::string be32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

// Builds the fixed head of authenticator data: 32 bytes of site hash, 1 of flags and 4 of counter,
// 37 in total.
std::string authData(uint8_t flags, uint32_t cuenta, std::string rp = sha("localhost")) {
  return rp + std::string(1, static_cast<char>(flags)) + be32(cuenta);
}

// Authenticator data of a registration: attested credential data with the COSE form of the key.
std::string authRegistro(const Llave& l, const std::string& credId, uint8_t flags = 0x45, uint32_t cuenta = 0) {
  std::string p = l.punto();
  // Byte 0 of the point is the format marker, so for P-256 X starts at 1 and Y at 33. The explicit
  // lengths give the exact number of prefix bytes to copy.
  std::string cose = std::string("\xa5\x01\x02\x03\x26\x20\x01\x21\x58\x20", 10) + p.substr(1, 32) +
                     std::string("\x22\x58\x20", 3) + p.substr(33, 32);
  // After the 37-byte head come 16 zero bytes for the authenticator model, the id length in two
  // big-endian bytes, the id and the key. For "cred-1" the length bytes are 00 06. The default
  // flags 0x45 are present (0x01), verified (0x04) and attested data included (0x40).
  return authData(flags, cuenta) + std::string(16, '\0') +
         std::string{static_cast<char>(credId.size() >> 8), static_cast<char>(credId.size())} + credId + cose;
}

// The signature covers the hash of this exact text, so a proof must send the same string it hashed
// rather than encode the JSON again.
std::string cliente(const std::string& tipo, const std::string& reto, const std::string& origen = "http://localhost:8765") {
  return encodeJSON(Json{{"type", tipo}, {"challenge", reto}, {"origin", origen}});
}

std::string b64u(std::string_view b) { return vtB64uCodificar(b); }

// Runs the actions against a clock that moves only when a test adds to `ahora`, so expiry is
// checked without waiting. The module's state is reset before and after each test.
class WebAuthn : public RemotoFixture {
 protected:
  clk::MonoTime ahora = clk::mono();
  std::vector<std::string> logs;
  void SetUp() override {
    RemotoFixture::SetUp();
    vtWAReiniciarParaPruebas();
    vtWAReloj = [this] { return ahora; };
  }
  void TearDown() override {
    // The clock set in SetUp captures `this`, so it has to be replaced before the fixture is
    // destroyed.
    vtWAReloj = [] { return clk::mono(); };
    vtWAReiniciarParaPruebas();
    RemotoFixture::TearDown();
  }
  // Asks the server for a new challenge on every call. Challenges serve once, so each registration
  // or proof needs its own.
  std::string reto() {
    Json r = vtWAAccion(Json{{"accion", "reto"}});
    EXPECT_TRUE(r["ok"].get<bool>());
    return r["reto"];
  }
  // Sends no PIN, which is why it stops working once a PIN exists.
  Json registrar(const Llave& l, const std::string& credId, const std::string& nombre = "Mi teléfono",
                 uint32_t cuenta = 0) {
    return vtWAAccion(Json{{"accion", "registrar"},
                           {"nombre", nombre},
                           {"id", b64u(credId)},
                           {"cliente", b64u(cliente("webauthn.create", reto()))},
                           {"auth", b64u(authRegistro(l, credId, 0x45, cuenta))},
                           {"pub", b64u(l.spki())}});
  }
  // A proof signed by the key; `cambiar` may alter the pieces before they are sent.
  Json verificar(const Llave& l, const std::string& credId, uint32_t cuenta, uint8_t flags = 0x05,
                 std::string origen = "http://localhost:8765") {
    // The signed message is the authenticator data followed by the hash of the client JSON. Both
    // strings are kept in variables so the bytes sent are the bytes signed.
    std::string c = cliente("webauthn.get", reto(), origen), a = authData(flags, cuenta);
    return vtWAAccion(Json{{"accion", "verificar"},
                           {"id", b64u(credId)},
                           {"cliente", b64u(c)},
                           {"auth", b64u(a)},
                           {"firma", b64u(l.firmar(a + sha(c)))}});
  }
  // Gives "(ok)" when the reply has no error, so success and failure can be compared as text.
  static std::string err(const Json& r) { return r.value("error", std::string("(ok)")); }
};

TEST_F(WebAuthn, B64uTakesBothAlphabetsPaddedOrNotAndRefusesTheRest) {
  // The first three bytes split into the 6-bit values 62, 63, 63, 62, exactly the two digits on
  // which the alphabets differ. The fourth byte leaves a partial group, which brings in the
  // optional padding.
  std::string raw = "\xfb\xff\xfe\x01";
  EXPECT_EQ(*vtB64u("-__-AQ"), raw);
  EXPECT_EQ(*vtB64u("+//+AQ=="), raw);
  EXPECT_EQ(*vtB64u("+//+AQ"), raw);
  EXPECT_FALSE(vtB64u("ab*d"));
  EXPECT_FALSE(vtB64u("abcde"));  // a length of 1 mod 4 holds no whole byte
  EXPECT_EQ(b64u(raw), "-__-AQ");
}

TEST_F(WebAuthn, RegisterThenProveLeavesOnePassForTheSecondFactor) {
  Llave l;
  Json r = registrar(l, "cred-1");
  ASSERT_TRUE(r["ok"].get<bool>()) << err(r);
  // The lock lives inside the lambda: the list is copied out and the mutex is free again before
  // the calls below.
  auto lista = [] {
    std::lock_guard g(vtWAMu);
    return vtWACargarL();
  }();
  ASSERT_EQ(lista.size(), 1u);
  EXPECT_EQ(lista[0].nombre, "Mi teléfono");
  EXPECT_EQ(lista[0].pub, base64Encode(l.spki()));
  EXPECT_TRUE(vtWAHay());
  // The file: a list indented with one space, owner-only.
  std::string f = *readFile(vtWAArchivo());
  EXPECT_EQ(f.rfind("[\n {\n  \"id\"", 0), 0u) << f;

  // Registering a key leaves no pass; it takes a successful proof.
  EXPECT_FALSE(vtWAConsumir());
  Json v = verificar(l, "cred-1", 1);
  ASSERT_TRUE(v["ok"].get<bool>()) << err(v);
  // 100 s is within the pass's 120 s, so the second factor is met with an empty code.
  ahora += std::chrono::seconds(100);
  auto segundo = vtDuenoSegundo("");
  ASSERT_TRUE(segundo) << segundo.error().msg;
  EXPECT_EQ(*segundo, "llave del teléfono");
  EXPECT_FALSE(vtDuenoSegundo(""));  // used up

  // A pass older than 120 s no longer counts, and asking clears it.
  ASSERT_TRUE(verificar(l, "cred-1", 2)["ok"].get<bool>());
  ahora += std::chrono::seconds(121);
  EXPECT_FALSE(vtWAConsumir());
}

TEST_F(WebAuthn, ProofCases) {
  Llave l, otra;
  // The stored counter starts at 7. The refused cases mostly send 8, and a later valid proof with
  // 8 still passes, so a refusal must not advance the counter. The order of the table therefore
  // matters: 8 and then 9 are accepted at the end.
  ASSERT_TRUE(registrar(l, "cred-1", "", 7)["ok"].get<bool>());
  struct Caso {
    const char* que;
    // Deferred in a function so that the challenge is requested when the case runs, not when the
    // table is built.
    std::function<Json()> hacer;
    std::string error;  // "" passes
  } casos[] = {
      {"origin 127.0.0.1", [&] { return verificar(l, "cred-1", 8, 0x05, "http://127.0.0.1:8765"); },
       "la llave solo se acepta desde el panel en localhost"},
      {"another host behind a user part", [&] { return verificar(l, "cred-1", 8, 0x05, "http://localhost@evil.test"); },
       "la llave solo se acepta desde el panel en localhost"},
      {"present but not verified", [&] { return verificar(l, "cred-1", 8, 0x01); },
       "el teléfono no confirmó tu huella o tu bloqueo de pantalla"},
      {"same counter", [&] { return verificar(l, "cred-1", 7); }, "la llave parece copiada; no la acepto"},
      {"another key's signature", [&] { return verificar(otra, "cred-1", 8); }, "la firma de la llave no coincide"},
      {"unknown id", [&] { return verificar(l, "cred-2", 8); }, "esa llave no está guardada en VANTO"},
      {"any localhost port", [&] { return verificar(l, "cred-1", 8, 0x05, "https://localhost:1"); }, ""},
      {"a greater counter", [&] { return verificar(l, "cred-1", 9); }, ""},
  };
  for (auto& c : casos) {
    Json r = c.hacer();
    EXPECT_EQ(err(r), c.error.empty() ? "(ok)" : c.error) << c.que;
  }
  auto logs = logSnapshot();
  // A refused proof must also leave a failed entry in the activity log.
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const LogEntry& e) {
    return e.origen == "panel" && e.accion == "llave del teléfono rechazada" && !e.ok;
  }));
  std::lock_guard g(vtWAMu);
  EXPECT_EQ(vtWACargarL()[0].cuenta, 9u);
}

TEST_F(WebAuthn, RouteRepliesAlways200) {
  auto pedir = [](const std::string& metodo, const std::string& cuerpo) {
    HttpRequest r;
    r.method = metodo;
    r.body = cuerpo;
    HttpReply w;
    vtPanelWebAuthnHandler(w, r);
    EXPECT_EQ(w.status, 200);
    return *parseJSON(w.body);
  };
  // With no keys stored the list is null, not an empty array.
  EXPECT_EQ(pedir("GET", ""), (Json{{"ok", true}, {"llaves", nullptr}}));
  // A body that is not JSON gets the same answer as an unknown action.
  EXPECT_EQ(pedir("POST", "no es json"), (Json{{"ok", false}, {"error", "acción desconocida"}}));
  Llave l;
  // A name of only spaces is replaced by the default checked below.
  ASSERT_TRUE(registrar(l, "id-1", "  ")["ok"].get<bool>());
  Json g = pedir("GET", "");
  ASSERT_EQ(g["llaves"].size(), 1u);
  EXPECT_EQ(g["llaves"][0]["nombre"], "Teléfono");
  EXPECT_EQ(g["llaves"][0]["id"], b64u("id-1"));
  EXPECT_FALSE(g["llaves"][0].contains("pub"));
  EXPECT_EQ(pedir("POST", R"({"accion":" reto "})")["ok"], true);
}

TEST_F(WebAuthn, AuthenticatorDataChecks) {
  // One byte short of the 37-byte minimum.
  EXPECT_EQ(vtWAAuth(std::string(36, '\0')).error().msg, "datos de la llave incompletos");
  EXPECT_EQ(vtWAAuth(authData(0x05, 1, sha("otro.test"))).error().msg, "la llave es de otro sitio");
  // Verified without present is refused too; ProofCases covers the reverse, so both bits are
  // required.
  EXPECT_EQ(vtWAAuth(authData(0x04, 1)).error().msg, "el teléfono no confirmó tu huella o tu bloqueo de pantalla");
  EXPECT_EQ(*vtWAAuth(authData(0x05, 0x01020304)), 0x01020304u);
}

TEST_F(WebAuthn, ChallengesServeOnceAndExpireAfter180Seconds) {
  std::string r1 = reto();
  // 43 characters is what 32 bytes take in unpadded base64: 256 bits over 6, rounded up.
  EXPECT_EQ(r1.size(), 43u);
  std::string c = cliente("webauthn.get", r1);
  EXPECT_TRUE(vtWACliente(c, "webauthn.get"));
  EXPECT_EQ(vtWACliente(c, "webauthn.get").error().msg, "se venció el tiempo, inténtalo otra vez");  // replay
  std::string r2 = reto();
  EXPECT_EQ(vtWACliente(cliente("webauthn.get", r2), "webauthn.create").error().msg, "respuesta de la llave equivocada");
  EXPECT_EQ(vtWACliente("{no", "webauthn.get").error().msg, "respuesta de la llave ilegible");
  // A failed type check leaves the challenge; 181 s later it is gone.
  ahora += std::chrono::seconds(181);
  EXPECT_EQ(vtWACliente(cliente("webauthn.get", r2), "webauthn.get").error().msg,
            "se venció el tiempo, inténtalo otra vez");
  std::string r3 = reto();
  ahora += std::chrono::seconds(179);
  EXPECT_TRUE(vtWACliente(cliente("webauthn.get", r3), "webauthn.get"));
}

TEST_F(WebAuthn, CounterZeroKeepsWorkingAndPaddedIdsAreFound) {
  Llave l;
  ASSERT_TRUE(registrar(l, "cred-x")["ok"].get<bool>());
  // Built by hand because `verificar` sends the id unpadded. Registration stored counter 0, and 0
  // is accepted here and again below, whereas ProofCases refuses a repeated 7: a key that stays at
  // zero is exempt from the must-grow rule.
  std::string c = cliente("webauthn.get", reto()), a = authData(0x05, 0);
  Json v = vtWAAccion(Json{{"accion", "verificar"},
                           {"id", b64u("cred-x") + "=="},
                           {"cliente", b64u(c)},
                           {"auth", b64u(a)},
                           {"firma", b64u(l.firmar(a + sha(c)))}});
  EXPECT_TRUE(v["ok"].get<bool>()) << err(v);
  EXPECT_TRUE(verificar(l, "cred-x", 0)["ok"].get<bool>());
  std::lock_guard g(vtWAMu);
  EXPECT_EQ(vtWACargarL()[0].cuenta, 0u);
}

TEST_F(WebAuthn, RegistrationBindsTheKeyAndRefusesOtherCurvesAndASixthKey) {
  Llave l, p384("P-384"), otra;
  // Takes the authenticator data, public key and id separately so that a test can make them
  // disagree.
  auto con = [&](const std::string& auth, const std::string& pub, const std::string& id) {
    return vtWAAccion(Json{{"accion", "registrar"},
                           {"id", b64u(id)},
                           {"cliente", b64u(cliente("webauthn.create", reto()))},
                           {"auth", b64u(auth)},
                           {"pub", b64u(pub)}});
  };
  EXPECT_EQ(err(con(authRegistro(p384, "c"), p384.spki(), "c")), "la llave no es del tipo que VANTO acepta");
  EXPECT_EQ(err(con(authRegistro(l, "c"), "no es una llave", "c")), "la llave no es del tipo que VANTO acepta");
  EXPECT_EQ(err(con(authRegistro(l, "c", 0x05), l.spki(), "c")), "datos de la llave incompletos");  // no AT flag
  // The id sent is "d" but the authenticator data carries "c".
  EXPECT_EQ(err(con(authRegistro(l, "c"), l.spki(), "d")), "respuesta de la llave equivocada");
  // The authenticator data holds the point of `otra` while `pub` is the key of `l`; the two must
  // match.
  EXPECT_EQ(err(con(authRegistro(otra, "c"), l.spki(), "c")), "respuesta de la llave equivocada");
  EXPECT_FALSE(vtWAHay());

  // The same key under five ids fills the list, so the limit counts entries, not distinct keys.
  for (int i = 0; i < 5; i++) ASSERT_TRUE(registrar(l, "k" + std::to_string(i))["ok"].get<bool>());
  EXPECT_EQ(err(registrar(l, "k5")), "ya tienes 5 llaves; borra una primero");
  // Removing an unknown id succeeds without effect; it is removing "k2" that makes room for "k5".
  EXPECT_TRUE(vtWAAccion(Json{{"accion", "borrar"}, {"id", "nadie"}})["ok"].get<bool>());
  EXPECT_TRUE(vtWAAccion(Json{{"accion", "borrar"}, {"id", b64u("k2")}})["ok"].get<bool>());
  EXPECT_TRUE(registrar(l, "k5")["ok"].get<bool>());
  Json r = vtWAAccion(Json{{"accion", "reto"}});
  EXPECT_EQ(r["ids"].size(), 5u);
  // The user handle is the first 16 bytes of a fixed hash, so it is the same on every request.
  EXPECT_EQ(r["usuario"], b64u(sha("vanto-dueno").substr(0, 16)));
}

TEST_F(WebAuthn, PinGatesRegistrationAndRemovalOnceAPinExists) {
  Llave l;
  ASSERT_TRUE(registrar(l, "a")["ok"].get<bool>());
  // The registration above worked without a PIN; from here on one is required.
  vtRemotoCambiar([](vtRemotoEstado& e) { vtPonerPin(e, "4321"); });
  EXPECT_EQ(err(registrar(l, "b")), "PIN incorrecto");
  EXPECT_EQ(err(vtWAAccion(Json{{"accion", "borrar"}, {"id", b64u("a")}, {"pin", "1"}})), "PIN incorrecto");
  // Spaces around the PIN are ignored.
  EXPECT_TRUE(vtWAAccion(Json{{"accion", "borrar"}, {"id", b64u("a")}, {"pin", " 4321 "}})["ok"].get<bool>());
  EXPECT_FALSE(vtWAHay());
  Json r = vtWAAccion(Json{{"accion", "reto"}});
  // Here an empty list is an array, unlike the null that the GET route returns.
  EXPECT_TRUE(r["ids"].is_array());
  EXPECT_TRUE(r["ids"].empty());
  EXPECT_EQ(err(vtWAAccion(Json{{"accion", "otra"}})), "acción desconocida");
}

}  // namespace
