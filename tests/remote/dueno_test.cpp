// The owner factors: the PIN reset by each proof with the shared lockout on the module's clock,
// the master key and its code, the order of vtDuenoSegundo's factors, the phone in a neighbour
// table (a fake `ip`, and a real one in a network namespace of the test's own) and the USB key on
// a temporary mount root.
#include "remote/dueno.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "remote/webauthn.h"
#include "core/ganchos.h"
#include "tests/remote/remoto_fixture.h"

namespace fs = std::filesystem;

namespace {

class Dueno : public RemotoFixture {
 protected:
  std::string oldPath;
  std::string raiz;
  void SetUp() override {
    RemotoFixture::SetUp();
    vtWAReiniciarParaPruebas();
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    raiz = home.dir + "/media";
    fs::create_directories(raiz);
    vtRaicesMontaje = [this] { return std::vector<std::string>{raiz}; };
    // A neighbour table without the phone unless a test writes one.
    tabla("");
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    ganchos.bioHay = nullptr;
    ganchos.bioConsumir = nullptr;
    vtRaicesMontaje = [] { return std::vector<std::string>{}; };
    RemotoFixture::TearDown();
  }
  // A fake `ip` first on PATH that prints the table (and a fake `arp` that prints nothing).
  void tabla(const std::string& texto) {
    std::string bin = home.dir + "/bin";
    fs::create_directories(bin);
    std::ofstream(bin + "/ip") << "#!/bin/sh\n[ \"$1\" = neigh ] || exit 2\ncat <<'FIN'\n" << texto << "\nFIN\n";
    std::ofstream(bin + "/arp") << "#!/bin/sh\nexit 1\n";
    ::chmod((bin + "/ip").c_str(), 0755);
    ::chmod((bin + "/arp").c_str(), 0755);
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  }
  static Json accion(Json body) { return vtDuenoAccion(body); }
  static std::string err(const Json& r) { return r.value("error", std::string("(ok)")); }
  static vtDuenoCfg cfg() { return vtDuenoCfgCopia(); }
  static bool pinEs(const std::string& pin) {
    std::lock_guard l(vtRemotoMu);
    vtRemotoEstado& e = vtRemEstadoL();
    return vtIgualHash(pin, e.PinSal, e.PinHash);
  }
  static std::string maestra(const std::string& nueva = "clave maestra larga", const std::string& actual = "") {
    Json r = accion({{"accion", "maestra"}, {"nueva", nueva}, {"actual", actual}, {"pin", "1234"}});
    EXPECT_TRUE(r.value("ok", false)) << err(r);
    return r.value("codigo", std::string());
  }
  static void preguntas() {
    Json lista = Json::array({Json{{"pregunta", " ¿Mi primera mascota? "}, {"respuesta", "Don   Gato"}},
                              Json{{"pregunta", "¿Ciudad?"}, {"respuesta", "lima"}},
                              Json{{"pregunta", "¿Comida?"}, {"respuesta", "Ají de gallina"}}});
    Json r = accion({{"accion", "preguntas"}, {"lista", lista}});
    ASSERT_TRUE(r.value("ok", false)) << err(r);
  }
};

TEST_F(Dueno, AzarDrawsOnlyFromTheAlphabetAndReachesAllOfIt) {
  std::string s = vtAzar(4000, "abc");
  EXPECT_EQ(s.size(), 4000u);
  for (char c : std::string("abc")) EXPECT_GT(std::count(s.begin(), s.end(), c), 1100) << c;
  EXPECT_EQ(s.find_first_not_of("abc"), std::string::npos);
}

TEST_F(Dueno, MasterKeyCodeAndTheirRules) {
  EXPECT_EQ(err(accion({{"accion", "maestra"}, {"nueva", "123456789"}})),
            "la clave maestra debe tener al menos 10 letras o números");
  std::string codigo = maestra("  ñañañañaña  ");  // 10 code points, 20 bytes; trimmed
  ASSERT_EQ(codigo.size(), 19u);
  EXPECT_EQ(codigo.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789-"), std::string::npos);
  EXPECT_EQ(codigo[4], '-');
  vtDuenoCfg c = cfg();
  EXPECT_TRUE(vtIgualHash("ñañañañaña", c.MaestraSal, c.MaestraHash));
  EXPECT_EQ(c.MaestraSal.size(), 24u);
  // The file holds the nine keys, none of the secrets.
  std::string f = *readFile(vtDuenoArchivo());
  EXPECT_EQ(f.rfind("{\n  \"maestra_hash\"", 0), 0u);
  EXPECT_EQ(f.find(codigo), std::string::npos);
  EXPECT_EQ(f.find("ñaña"), std::string::npos);

  // A change needs the current key or the code (small letters too); a wrong one counts a miss.
  EXPECT_EQ(err(accion({{"accion", "maestra"}, {"nueva", "otra clave larga"}, {"actual", "no"}})),
            "para cambiarla escribe tu clave maestra actual o tu código de recuperación");
  EXPECT_EQ(cfg().Fallos, 1);
  std::string nuevo = maestra("otra clave larga", lower(codigo));
  EXPECT_NE(nuevo, codigo);
  EXPECT_EQ(cfg().Fallos, 0);
  EXPECT_EQ(err(accion({{"accion", "maestra"}, {"nueva", "tercera clave"}, {"actual", codigo}})),
            "para cambiarla escribe tu clave maestra actual o tu código de recuperación");
  EXPECT_EQ(maestra("tercera clave", "otra clave larga").size(), 19u);
}

TEST_F(Dueno, ResetPinByEachProof) {
  guardarBueno();  // PIN 1234
  std::string codigo = maestra("clave maestra larga", "");
  // The PIN gate guards "preguntas" now that a PIN exists.
  EXPECT_EQ(err(accion({{"accion", "preguntas"}, {"lista", Json::array()}, {"pin", "0000"}})),
            "primero escribe tu PIN de VANTO: PIN incorrecto");
  {
    std::lock_guard l(vtRemotoMu);
    vtRemEstadoL().Fallos = 0;
  }
  Json lista = Json::array({Json{{"pregunta", "¿Mascota?"}, {"respuesta", "Don   Gato"}},
                            Json{{"pregunta", "¿Ciudad?"}, {"respuesta", "lima"}},
                            Json{{"pregunta", "¿Comida?"}, {"respuesta", "ají"}}});
  ASSERT_EQ(err(accion({{"accion", "preguntas"}, {"lista", lista}, {"pin", "1234"}})), "(ok)");

  struct Caso {
    const char* que;
    Json body;
    std::string pin;
  } casos[] = {
      {"master key", {{"accion", "reset_pin"}, {"valor", " clave maestra larga "}, {"pin", "5555"}}, "5555"},
      {"code in small letters", {{"accion", "reset_pin"}, {"valor", lower(codigo)}, {"pin", "6666"}}, "6666"},
      {"questions with odd case and blanks",
       {{"accion", "reset_pin"}, {"respuestas", Json::array({"  DON gato ", "Lima", "AJÍ"})}, {"pin", "7777"}},
       "7777"},
  };
  for (auto& c : casos) {
    EXPECT_EQ(err(accion(c.body)), "(ok)") << c.que;
    EXPECT_TRUE(pinEs(c.pin)) << c.que;
  }
  EXPECT_FALSE(pinEs("1234"));
  // Answers out of order or too few do not pass; a good proof with a short PIN changes nothing.
  EXPECT_EQ(err(accion({{"accion", "reset_pin"}, {"respuestas", Json::array({"lima", "don gato", "ají"})}})),
            "la clave maestra, el código de recuperación o las respuestas no coinciden");
  EXPECT_EQ(err(accion({{"accion", "reset_pin"}, {"respuestas", Json::array({"don gato", "lima"})}})),
            "la clave maestra, el código de recuperación o las respuestas no coinciden");
  EXPECT_EQ(cfg().Fallos, 2);
  EXPECT_EQ(err(accion({{"accion", "reset_pin"}, {"valor", "clave maestra larga"}, {"pin", "123"}})),
            "el PIN nuevo no es válido");
  EXPECT_TRUE(pinEs("7777"));
  EXPECT_EQ(cfg().Fallos, 2);
}

TEST_F(Dueno, ResetLockoutOnTheClockAndItsEnd) {
  guardarBueno();
  maestra("clave maestra larga", "");
  // The PIN itself is locked out; a completed reset clears that too.
  for (int i = 0; i < 5; i++) EXPECT_FALSE(vtDuenoPinOk("9999"));
  for (int i = 1; i <= 5; i++) {
    EXPECT_EQ(err(accion({{"accion", "reset_pin"}, {"valor", "mal"}, {"pin", "5555"}})),
              "la clave maestra, el código de recuperación o las respuestas no coinciden");
    EXPECT_EQ(avisos.size(), i < 5 ? 1u : 2u);  // the PIN's own notice, then the reset's
  }
  EXPECT_EQ(avisos.back(), "Varios intentos equivocados para cambiar el PIN de VANTO.|VANTO");
  EXPECT_EQ(err(accion({{"accion", "reset_pin"}, {"valor", "clave maestra larga"}, {"pin", "5555"}})),
            "demasiados intentos: espera unos minutos");
  reloj += std::chrono::minutes(9);
  EXPECT_EQ(err(accion({{"accion", "reset_pin"}, {"valor", "clave maestra larga"}, {"pin", "5555"}})),
            "demasiados intentos: espera unos minutos");
  reloj += std::chrono::minutes(2);
  // After it one more miss locks again at once.
  EXPECT_EQ(err(accion({{"accion", "reset_pin"}, {"valor", "mal"}})),
            "la clave maestra, el código de recuperación o las respuestas no coinciden");
  EXPECT_EQ(err(accion({{"accion", "reset_pin"}, {"valor", "clave maestra larga"}, {"pin", "5555"}})),
            "demasiados intentos: espera unos minutos");
  reloj += std::chrono::minutes(11);
  EXPECT_EQ(err(accion({{"accion", "reset_pin"}, {"valor", "clave maestra larga"}, {"pin", "5555"}})), "(ok)");
  EXPECT_EQ(cfg().Fallos, 0);
  EXPECT_TRUE(vtDuenoPinOk("5555"));  // the PIN's lockout went with the reset
  // The master-key attempts of the vault share the counter and the lockout.
  for (int i = 0; i < 5; i++) EXPECT_EQ(vtDuenoSegundo("mal").error().msg, "clave maestra incorrecta");
  EXPECT_EQ(avisos.back(), "Varios intentos de clave maestra equivocados en VANTO.|VANTO");
  EXPECT_EQ(vtDuenoSegundo("clave maestra larga").error().msg, "demasiados intentos: espera unos minutos");
  EXPECT_EQ(err(accion({{"accion", "maestra"}, {"nueva", "otra clave larga"}, {"actual", "clave maestra larga"}})),
            "demasiados intentos: espera unos minutos");
}

TEST_F(Dueno, SecondFactorOrder) {
  EXPECT_EQ(*vtDuenoSegundo(""), "solo PIN");
  EXPECT_EQ(*vtDuenoSegundo("lo que sea"), "solo PIN");
  int bioPedidas = 0;
  bool bioPase = true;
  ganchos.bioHay = [] { return true; };
  ganchos.bioConsumir = [&] {
    bioPedidas++;
    return std::exchange(bioPase, false);
  };
  // Bio enrolled only: no longer PIN alone; a text is a master-key attempt (none exists: a miss).
  EXPECT_EQ(vtDuenoSegundo("algo").error().msg, "clave maestra incorrecta");
  EXPECT_EQ(bioPedidas, 0);
  EXPECT_EQ(*vtDuenoSegundo(""), "tu cara o tu voz");
  EXPECT_EQ(vtDuenoSegundo("").error().msg,
            "falta un segundo método: escribe tu clave maestra, o conecta tu teléfono a tu WiFi o tu llave USB");

  ASSERT_EQ(err(accion({{"accion", "telefono"}, {"mac", "  0A:1B:2C:3D:4E:5F "}})), "(ok)");
  EXPECT_EQ(cfg().TelMac, "0a-1b-2c-3d-4e-5f");
  EXPECT_EQ(vtDuenoSegundo("").error().msg.find("segundo m") != std::string::npos, true);
  tabla("192.168.1.20 dev wlan0 lladdr 0a:1b:2c:3d:4e:5f REACHABLE\n192.168.1.1 dev wlan0 FAILED");
  EXPECT_EQ(*vtDuenoSegundo(""), "teléfono en la WiFi");
  // The master key comes before every other factor, trimmed as when it was stored.
  maestra("clave maestra larga");
  EXPECT_EQ(*vtDuenoSegundo(" clave maestra larga\t"), "clave maestra");
  EXPECT_EQ(cfg().Fallos, 0);
  tabla("");
  fs::create_directories(raiz + "/USB1");
  ASSERT_EQ(err(accion({{"accion", "usb_crear"}, {"unidad", "d:\\"}})), "(ok)");
  EXPECT_EQ(*vtDuenoSegundo(""), "llave USB");
  fs::remove(raiz + "/USB1/VANTO-LLAVE.key");
  EXPECT_FALSE(vtDuenoSegundo(""));
}

TEST_F(Dueno, DamagedFileNeverMeansPinOnly) {
  ASSERT_TRUE(makeDirs(cfgDir()));
  ASSERT_TRUE(writeFile(vtDuenoArchivo(), "{\"maestra_hash\": \"ab"));
  auto r = vtDuenoSegundo("");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("segundo m"), std::string::npos);
  EXPECT_TRUE(fs::exists(vtDuenoArchivo() + ".danado"));
  // Setting a factor again writes a whole new file.
  maestra();
  EXPECT_EQ(*vtDuenoSegundo("clave maestra larga"), "clave maestra");
}

TEST_F(Dueno, RouteForms) {
  EXPECT_EQ(err(accion({{"accion", "telefono"}, {"mac", "mi teléfono"}})), "escribe la MAC como aa-bb-cc-dd-ee-ff");
  EXPECT_EQ(err(accion({{"accion", "telefono"}, {"mac", ""}})), "(ok)");
  EXPECT_EQ(err(accion({{"accion", "preguntas"},
                        {"lista", Json::array({Json{{"pregunta", "a"}, {"respuesta", "bb"}},
                                               Json{{"pregunta", "c"}, {"respuesta", "dd"}}})}})),
            "pon al menos 3 preguntas");
  EXPECT_EQ(err(accion({{"accion", "preguntas"},
                        {"lista", Json::array({Json{{"pregunta", "a"}, {"respuesta", " b "}}})}})),
            "escribe cada pregunta con su respuesta");
  EXPECT_EQ(err(accion({{"accion", "otra"}})), "acción desconocida");
  EXPECT_EQ(err(accion(Json::object())), "acción desconocida");
  for (const char* u : {"C", "DE", "", "1"})
    EXPECT_EQ(err(accion({{"accion", "usb_crear"}, {"unidad", u}})), "elige la letra de tu memoria USB (D a Z)") << u;
  // Letters follow the sorted folders of the mount root: D: is "a", E: is "b".
  fs::create_directories(raiz + "/b");
  fs::create_directories(raiz + "/a");
  EXPECT_EQ(err(accion({{"accion", "usb_crear"}, {"unidad", "F"}})),
            "no pude escribir en F: no hay ninguna memoria USB en esa letra");
  for (const char* u : {"e:\\", "E:", "e"}) {
    EXPECT_EQ(err(accion({{"accion", "usb_crear"}, {"unidad", u}})), "(ok)") << u;
    reloj += std::chrono::minutes(1);
  }
  std::vector<std::string> nombres;
  for (auto& e : fs::directory_iterator(raiz + "/b")) nombres.push_back(e.path().filename().string());
  std::sort(nombres.begin(), nombres.end());
  ASSERT_EQ(nombres.size(), 3u);
  EXPECT_EQ(nombres[0], "VANTO-LLAVE.key");
  EXPECT_EQ(nombres[1].rfind("VANTO-LLAVE.key.anterior-", 0), 0u);
  EXPECT_EQ(nombres[1].size(), std::string("VANTO-LLAVE.key.anterior-20260101-1200").size());
  std::string llave = *readFile(raiz + "/b/VANTO-LLAVE.key");
  EXPECT_EQ(llave.size(), 64u);
  Json s = vtDuenoEstado();
  EXPECT_TRUE(s["usb_activa"].get<bool>());
  EXPECT_TRUE(s["usb_presente"].get<bool>());
  EXPECT_TRUE(s["preguntas"].is_null());
  EXPECT_EQ(err(accion({{"accion", "usb_apagar"}})), "(ok)");
  EXPECT_FALSE(vtDuenoEstado()["usb_activa"].get<bool>());
  EXPECT_TRUE(fs::exists(raiz + "/b/VANTO-LLAVE.key"));
}

// The real neighbour table of a network namespace of the test's own, with the phone's entry.
TEST(DuenoVecinos, PhoneFoundInARealNeighbourTable) {
  if (std::getenv("VANTO_EN_ESPACIO")) {
    EXPECT_TRUE(vtTelefonoPresente("0a-1b-2c-3d-4e-5f"));
    EXPECT_FALSE(vtTelefonoPresente("0a-1b-2c-3d-4e-60"));
    return;
  }
  if (findProgram("unshare").empty()) GTEST_SKIP() << "sin unshare";
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string guion =
      "ip link add vta type veth peer name vtb && ip link set vta up && ip addr add 10.77.0.1/24 dev vta && "
      "ip neigh add 10.77.0.9 lladdr 0A:1B:2C:3D:4E:5F dev vta nud permanent || exit 77; "
      "VANTO_EN_ESPACIO=1 exec '" + self + "' --gtest_filter=DuenoVecinos.PhoneFoundInARealNeighbourTable";
  RunOut r = runHiddenArgv(60000, {"unshare", "-rn", "sh", "-c", guion});
  if (r.code == 77 || r.out.find("unshare failed") != std::string::npos || r.out.find("unshare:") != std::string::npos)
    GTEST_SKIP() << "no hay espacios de red aquí: " << r.out;
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
