// The remote-mode state: its signed file at every start state, the canonical text it signs, the
// PIN with its lockout (through the module's wall clock), the owner test and the session query.
#include "remote/remoto.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/main.h"
#include "tests/core/test_util.h"
#include "tests/remote/remoto_fixture.h"

namespace fs = std::filesystem;

namespace {

int logsDe(const std::string& accion) {
  int n = 0;
  for (const auto& e : logSnapshot())
    if (e.origen == "seguridad" && e.accion == accion) n++;
  return n;
}

std::string leer(const std::string& path) {
  auto r = readFile(path);
  return r ? *r : "";
}

}  // namespace

TEST(RemotoHora, TextosDeIdaYVuelta) {
  struct Caso {
    const char* in;
    const char* out;  // nullptr: does not parse
  } casos[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2026-07-01T10:00:00.5+02:00", "2026-07-01T10:00:00.5+02:00"},
      {"2026-12-31T23:59:59.123456789-03:30", "2026-12-31T23:59:59.123456789-03:30"},
      {"2026-12-31T23:59:59.120000000Z", "2026-12-31T23:59:59.12Z"},
      {"2024-02-29T00:00:00+00:00", "2024-02-29T00:00:00Z"},
      {"2026-02-29T00:00:00Z", nullptr},
      {"2026-13-01T00:00:00Z", nullptr},
      {"2026-01-01 00:00:00Z", nullptr},
      {"2026-01-01T00:00:00", nullptr},
      {"2026-01-01T00:00:00.Z", nullptr},
      {"2026-01-01T00:00:00Zx", nullptr},
  };
  for (const auto& c : casos) {
    auto h = vtHoraLeer(c.in);
    if (!c.out) {
      EXPECT_FALSE(h) << c.in;
      continue;
    }
    ASSERT_TRUE(h) << c.in;
    EXPECT_EQ(vtHoraTexto(*h), c.out);
  }
  EXPECT_TRUE(vtHoraLeer("0001-01-01T00:00:00Z")->esCero());
  // The same instant written in two zones.
  EXPECT_EQ(vtHoraLeer("2026-07-01T10:00:00+02:00")->sec, vtHoraLeer("2026-07-01T08:00:00Z")->sec);
}

TEST(RemotoRegistro, TextoCanonicoEnOrdenConClavesOmitidas) {
  vtRemotoEstado e;
  EXPECT_EQ(vtRemCanonico(e),
            "{\"activo\":false,\"privacidad\":false,\"bloqueo\":false,\"apps\":null,\"rutas\":null,\"panico\":false,"
            "\"panico_desde\":\"0001-01-01T00:00:00Z\",\"hasta\":\"0001-01-01T00:00:00Z\"}");
  e.Bloqueo = true;
  e.Apps = std::vector<std::string>{"a<b>&c\u2028\u2029"};
  e.Rutas = std::vector<std::string>{};
  e.Apagados = {"USB\\VID_1"};
  e.PinSal = "s";
  e.PinHash = "h";
  e.Fallos = 3;
  e.Firma = "no entra";
  e.ComandosLibres = true;
  EXPECT_EQ(vtRemCanonico(e),
            "{\"activo\":false,\"privacidad\":false,\"bloqueo\":true,\"apps\":[\"a\\u003cb\\u003e\\u0026c\\u2028\\u2029\"],"
            "\"rutas\":[],\"panico\":false,\"panico_desde\":\"0001-01-01T00:00:00Z\",\"apagados\":[\"USB\\\\VID_1\"],"
            "\"pin_sal\":\"s\",\"pin_hash\":\"h\",\"fallos\":3,\"hasta\":\"0001-01-01T00:00:00Z\","
            "\"comandos_libres\":true}");
  // Read back: the same record, null and [] kept apart.
  vtRemotoEstado r;
  ASSERT_TRUE(vtRemotoLeer(encodeJSON(vtRemotoJson(e), 2), r));
  EXPECT_EQ(vtRemCanonico(r), vtRemCanonico(e));
  EXPECT_EQ(r.Firma, "no entra");
  // Types the record does not take.
  for (const char* bad : {"{\"bloqueo\":1}", "{\"apps\":\"x\"}", "{\"apps\":[1]}", "{\"fallos\":1.5}",
                          "{\"hasta\":\"ayer\"}", "[]", "null", "{\"pin_hash\":3}", "{\"activo\":"})
    EXPECT_FALSE(vtRemotoLeer(bad, r)) << bad;
}

TEST(RemotoPin, HashPbkdf2DelTextoDeLaSal) {
  // hashlib.pbkdf2_hmac("sha256", b"1234", b"abc", 210000).hex()
  EXPECT_EQ(vtPinHash("1234", "abc"), "017d3ffe2cdfffbd9d2837e754ae194288c26fbed82b0e44528267188cb92ebb");
}

TEST(RemotoPin, FormaDeUnPinNuevo) {
  EXPECT_TRUE(vtPinFormaValida("1234"));
  EXPECT_TRUE(vtPinFormaValida(std::string(64, '7')));
  EXPECT_FALSE(vtPinFormaValida("123"));
  EXPECT_FALSE(vtPinFormaValida(std::string(65, '7')));
  EXPECT_FALSE(vtPinFormaValida(" 1234"));
  EXPECT_FALSE(vtPinFormaValida("1234\n"));
}

TEST(RemotoDueno, OrigenesDelDueno) {
  struct Caso {
    const char* origen;
    bool dueno;
  } casos[] = {{"panel", true},          {"PANEL visor", true},        {"panel rutina", true},
               {"Vanto Panel", true},    {"vanto voz", true},          {"vanto local MCP [claude]", false},
               {"vanto ia", false},      {"vanto panel x", false},     {"remoto [pc]", false},
               {"local API", false},     {"local MCP [x]", false},     {"", false},
               {" panel", false}};
  for (const auto& c : casos) EXPECT_EQ(vtEsDueno(c.origen), c.dueno) << c.origen;
}

TEST(RemotoSesion, TresRespuestasDeLaConsulta) {
  auto antes = vtSesionConsulta;
  vtSesionConsulta = [] { return SesionEstado::Bloqueada; };
  EXPECT_TRUE(vtSesionBloqueada());
  vtSesionConsulta = [] { return SesionEstado::Libre; };
  EXPECT_FALSE(vtSesionBloqueada());
  vtSesionConsulta = [] { return SesionEstado::Fallo; };
  EXPECT_FALSE(vtSesionBloqueada());
  vtSesionConsulta = antes;
}

// ---- start states of the signed file ------------------------------------------------------------

TEST_F(RemotoFixture, PrimeraVezSinArchivos) {
  vtRemotoEstado e = vtRemotoCopia();
  EXPECT_FALSE(e.Bloqueo);
  EXPECT_FALSE(e.Apps.has_value());
  EXPECT_TRUE(e.PinHash.empty());
  EXPECT_EQ(vtRemAviso(), "");
  EXPECT_FALSE(fs::exists(json()));
  EXPECT_FALSE(fs::exists(llave()));
  vtRemotoCambiar([](vtRemotoEstado& s) { s.Activo = true; });
  EXPECT_TRUE(fs::exists(json()));
  EXPECT_TRUE(fs::exists(llave()));
  EXPECT_EQ(fs::status(json()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(llave()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string txt = leer(json());
  EXPECT_NE(txt.back(), '\n');
  EXPECT_NE(txt.find("\n  \"activo\": true"), std::string::npos);
  reiniciar();
  EXPECT_TRUE(vtRemotoCopia().Activo);
  EXPECT_EQ(vtRemAviso(), "");
}

TEST_F(RemotoFixture, ArchivoBorradoConLlave) {
  guardarBueno();
  int antes = logsDe("archivo del bloqueo borrado por fuera de VANTO");
  fs::remove(json());
  reiniciar();
  vtRemotoEstado e = vtRemotoCopia();
  EXPECT_TRUE(e.Bloqueo);
  EXPECT_FALSE(e.Apps.has_value());
  EXPECT_TRUE(e.PinHash.empty());
  EXPECT_EQ(vtRemAviso(),
            "El archivo del bloqueo desapareció: dejé el bloqueo encendido. Revisa tus listas y tu PIN en el panel.");
  EXPECT_EQ(logsDe("archivo del bloqueo borrado por fuera de VANTO"), antes + 1);
  // Rewritten at once, and signed: the next start is clean.
  ASSERT_TRUE(fs::exists(json()));
  reiniciar();
  EXPECT_TRUE(vtRemotoCopia().Bloqueo);
  EXPECT_EQ(vtRemAviso(), "");
}

TEST_F(RemotoFixture, ArchivoTruncado) {
  guardarBueno();
  std::string txt = leer(json());
  std::string corto = txt.substr(0, txt.size() / 2);
  ASSERT_TRUE(writeFile(json(), corto));
  int antes = logsDe("remoto.json con firma inválida");
  reiniciar();
  vtRemotoEstado e = vtRemotoCopia();
  EXPECT_TRUE(e.Bloqueo);
  EXPECT_FALSE(e.Apps.has_value());
  EXPECT_TRUE(e.PinHash.empty());
  EXPECT_EQ(vtRemAviso(), "El archivo del bloqueo estaba dañado: dejé el bloqueo encendido.");
  EXPECT_EQ(leer(json()), corto);              // not rewritten
  EXPECT_EQ(leer(json() + ".danado"), corto);  // and kept aside before any later save
  EXPECT_EQ(logsDe("remoto.json con firma inválida"), antes);
}

TEST_F(RemotoFixture, UnByteCambiadoNoAflojaNada) {
  guardarBueno();
  std::string txt = leer(json());
  size_t at = txt.find("chrome.exe");
  ASSERT_NE(at, std::string::npos);
  txt[at + 3] = 'u';  // chrume.exe
  ASSERT_TRUE(writeFile(json(), txt));
  int antes = logsDe("remoto.json con firma inválida");
  reiniciar();
  vtRemotoEstado e = vtRemotoCopia();
  EXPECT_TRUE(e.Bloqueo);
  EXPECT_FALSE(e.ComandosLibres);  // the file said true: never taken from an unsigned file
  ASSERT_TRUE(e.Apps.has_value());
  EXPECT_EQ(*e.Apps, std::vector<std::string>({"chrume.exe"}));
  EXPECT_FALSE(e.PinHash.empty());
  EXPECT_EQ(vtRemAviso(),
            "Alguien cambió el archivo del bloqueo por fuera de VANTO: lo dejé encendido. Revísalo en el panel.");
  EXPECT_EQ(logsDe("remoto.json con firma inválida"), antes + 1);
  EXPECT_EQ(leer(json()), txt);  // not rewritten until the next change
}

TEST_F(RemotoFixture, BloqueoApagadoEnArchivoFalsoSeEnciende) {
  // An outside edit that switches the block off and empties the lists.
  guardarBueno(true);
  auto j = parseJSONOrdered(leer(json()));
  ASSERT_TRUE(j);
  (*j)["bloqueo"] = false;
  (*j)["apps"] = JRec::array();
  ASSERT_TRUE(writeFile(json(), encodeJSON(*j, 2)));
  reiniciar();
  vtRemotoEstado e = vtRemotoCopia();
  EXPECT_TRUE(e.Bloqueo);
  EXPECT_FALSE(e.ComandosLibres);
}

TEST_F(RemotoFixture, OtraSangriaYOtroOrdenSiguenFirmados) {
  guardarBueno();
  auto j = parseJSON(leer(json()));  // keys sorted: another order
  ASSERT_TRUE(j);
  (*j)["clave_extra"] = "ignorada";
  ASSERT_TRUE(writeFile(json(), encodeJSON(*j, 4)));
  reiniciar();
  vtRemotoEstado e = vtRemotoCopia();
  EXPECT_EQ(vtRemAviso(), "");
  EXPECT_FALSE(e.Bloqueo);
  EXPECT_TRUE(e.ComandosLibres);
}

TEST_F(RemotoFixture, HoraConSuZonaSigueFirmada) {
  vtRemotoCambiar([](vtRemotoEstado& s) { s.PanicoDesde = *vtHoraLeer("2026-07-01T10:00:00.25+02:00"); });
  reiniciar();
  vtRemotoEstado e = vtRemotoCopia();
  EXPECT_EQ(vtRemAviso(), "");
  EXPECT_EQ(vtHoraTexto(e.PanicoDesde), "2026-07-01T10:00:00.25+02:00");
}

TEST_F(RemotoFixture, LlaveDeOtroUsuario) {
  guardarBueno();
  std::string propia = leer(llave());
  std::string ajena;
  {
    TempHome otro;  // another user's data-protection key
    auto b = vtDPAPI(randBytes(32), true);
    ASSERT_TRUE(b);
    ajena = *b;
  }
  ASSERT_TRUE(writeFile(llave(), ajena));
  reiniciar();
  vtRemotoEstado e = vtRemotoCopia();
  EXPECT_TRUE(e.Bloqueo);
  EXPECT_EQ(vtRemAviso(),
            "Alguien cambió el archivo del bloqueo por fuera de VANTO: lo dejé encendido. Revísalo en el panel.");
  // The unusable key is kept aside; a new one of this user replaced it.
  EXPECT_EQ(leer(llave() + ".danado"), ajena);
  auto nueva = vtDPAPI(leer(llave()), false);
  ASSERT_TRUE(nueva);
  EXPECT_EQ(nueva->size(), 32u);
  EXPECT_NE(leer(llave()), propia);
}

TEST_F(RemotoFixture, ErrorDeLecturaNoBorraNada) {
  guardarBueno();
  // A folder in place of the file: it opens but cannot be read (not a missing file).
  fs::remove(json());
  fs::create_directory(json());
  reiniciar();
  vtRemotoEstado e = vtRemotoCopia();
  EXPECT_TRUE(e.Bloqueo);
  EXPECT_EQ(vtRemAviso(), "El archivo del bloqueo estaba dañado: dejé el bloqueo encendido.");
  EXPECT_TRUE(fs::is_directory(json()));
  EXPECT_FALSE(fs::exists(json() + ".tmp"));
}

// ---- PIN ----------------------------------------------------------------------------------------

TEST_F(RemotoFixture, BloqueoPorIntentosFallidos) {
  vtRemotoCambiar([](vtRemotoEstado& s) { vtPonerPin(s, "1234"); });
  auto prueba = [&](const std::string& pin) {
    std::lock_guard l(vtRemotoMu);
    vtRemCargarL();
    auto r = vtRemVerificarPinL(pin);
    return r ? std::string() : r.error().msg;
  };
  auto hastaMin = [&] {
    vtRemotoEstado e = vtRemotoCopia();
    return e.Hasta.esCero() ? 0.0 : (e.Hasta.sec - vtHoraLocal(reloj).sec) / 60.0;
  };
  for (int i = 1; i <= 4; i++) {
    EXPECT_EQ(prueba("0000"), "PIN incorrecto");
    EXPECT_EQ(hastaMin(), 0) << i;
  }
  EXPECT_TRUE(avisos.empty());
  EXPECT_EQ(prueba("0000"), "PIN incorrecto");
  EXPECT_NEAR(hastaMin(), 5, 0.02);
  ASSERT_EQ(avisos.size(), 1u);
  EXPECT_EQ(avisos[0], "Varios intentos de PIN equivocados en VANTO. Espera unos minutos.|VANTO");
  // The right PIN during the lockout: refused and not counted.
  EXPECT_EQ(prueba("1234"), "demasiados intentos: espera 5 minutos");
  reloj += std::chrono::seconds(150);
  EXPECT_EQ(prueba("1234"), "demasiados intentos: espera 3 minutos");
  EXPECT_EQ(vtRemotoCopia().Fallos, 5);
  // Each later miss once the lockout is over: 10, 20, ... then always 320 minutes.
  const double esperado[] = {10, 20, 40, 80, 160, 320, 320};
  for (double m : esperado) {
    reloj += std::chrono::minutes(400);
    EXPECT_EQ(prueba("9999"), "PIN incorrecto");
    EXPECT_NEAR(hastaMin(), m, 0.02);
  }
  EXPECT_EQ(vtRemotoCopia().Fallos, 12);
  EXPECT_EQ(avisos.size(), 8u);
  // The count survives a restart; a right PIN after the lockout clears it in the file.
  reiniciar();
  EXPECT_EQ(vtRemotoCopia().Fallos, 12);
  reloj += std::chrono::minutes(321);
  EXPECT_EQ(prueba("1234"), "");
  std::string txt = leer(json());
  EXPECT_EQ(txt.find("\"fallos\""), std::string::npos);
  EXPECT_NE(txt.find("\"hasta\": \"0001-01-01T00:00:00Z\""), std::string::npos);
}

TEST_F(RemotoFixture, PinSinCrearYPuertaDelDueno) {
  {
    std::lock_guard l(vtRemotoMu);
    vtRemCargarL();
    auto r = vtRemVerificarPinL("1234");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "todavía no creas tu PIN de VANTO: créalo en el panel");
  }
  // Without a PIN the owner gate lets any text pass, the empty one too.
  EXPECT_TRUE(vtDuenoPinOk(""));
  vtRemotoCambiar([](vtRemotoEstado& s) { vtPonerPin(s, "4321"); });
  EXPECT_TRUE(vtDuenoPinOk("4321"));
  auto r = vtDuenoPinOk("1111");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "PIN incorrecto");
  vtRemotoEstado e = vtRemotoCopia();
  EXPECT_EQ(e.Fallos, 1);
  EXPECT_EQ(e.PinSal.size(), 32u);
  EXPECT_EQ(e.PinHash, vtPinHash("4321", e.PinSal));
}

TEST_F(RemotoFixture, PanicoSeLeeDelEstado) {
  EXPECT_FALSE(vtPanicoActivo());
  vtRemotoCambiar([](vtRemotoEstado& s) { s.Panico = true; });
  EXPECT_TRUE(vtPanicoActivo());
  remotoInicio();
  ASSERT_TRUE(ganchos.panicoActivo);
  EXPECT_TRUE(ganchos.panicoActivo());
}
