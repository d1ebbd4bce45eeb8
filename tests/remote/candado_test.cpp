// The PC lock without a desktop: a lock screen and a window system that record what they are asked
// (the real ones are in candado_x11_test.cpp), the real remote-mode state with its PIN and key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "core/main_servidor.h"
#include "core/tareas.h"
#include "core/tools.h"
#include "remote/candado.h"
#include "tests/remote/remoto_fixture.h"

namespace {

const char* const kPin = "4821";

struct PantallaFalsa {
  int abiertas = 0, cerradas = 0;
  bool falla = false;
  std::vector<std::string> textos;
  std::function<void(const VtCandTeclaEv&)> tecla;
  std::function<void()> murio;
  VtCandPlat plat() {
    return {[this](const std::string& t, std::function<void(const VtCandTeclaEv&)> k, std::function<void()> m) -> Status {
              if (falla) return fail("sin pantalla");
              abiertas++;
              textos.push_back(t);
              tecla = std::move(k);
              murio = std::move(m);
              return ok();
            },
            [this](const std::string& t) { textos.push_back(t); }, [this] { cerradas++; }};
  }
  void escribir(const std::string& s) {
    for (char32_t c : codePoints(s)) tecla({VtCandTeclaEv::Caracter, c});
  }
  void enter() { tecla({VtCandTeclaEv::Enter, 0}); }
};

struct VentanasFalsas {
  std::map<uint64_t, VtCandVentana> todas;
  std::set<uint64_t> visibles;
  std::vector<std::string> hechos;
  VtCandVentanas ventanas() {
    VtCandVentanas v;
    v.listar = [this] {
      std::vector<VtCandVentana> out;
      for (auto h : visibles) out.push_back(todas[h]);
      return out;
    };
    v.ocultar = [this](uint64_t h) {
      hechos.push_back("ocultar " + std::to_string(h));
      return visibles.erase(h) > 0;
    };
    v.mostrar = [this](uint64_t h) {
      hechos.push_back("mostrar " + std::to_string(h));
      visibles.insert(h);
      return true;
    };
    v.existe = [this](uint64_t h) { return todas.count(h) > 0; };
    v.datos = [this](uint64_t h) { return todas.count(h) ? todas[h] : VtCandVentana{h, "", ""}; };
    return v;
  }
  void abrir(uint64_t h, const std::string& exe, const std::string& title) {
    todas[h] = {h, exe, title};
    visibles.insert(h);
  }
};

}  // namespace

class Candado : public RemotoFixture {
 protected:
  PantallaFalsa pantalla;
  VentanasFalsas ventanas;
  VtCandPlat platAntes;
  VtCandVentanas ventAntes;
  std::vector<uint32_t> estados;

  void SetUp() override {
    RemotoFixture::SetUp();
    vtCandReiniciarParaPruebas();
    platAntes = vtCandPlat;
    ventAntes = vtCandVentanas;
    vtCandPlat = pantalla.plat();
    vtCandVentanas = ventanas.ventanas();
    vtCandEjecucion = [this](uint32_t f) { estados.push_back(f); };
  }
  void TearDown() override {
    (void)vtCandPantalla(false);
    vtTareasParar();
    vtCandPlat = platAntes;
    vtCandVentanas = ventAntes;
    vtCandReiniciarParaPruebas();
    RemotoFixture::TearDown();
  }
  static void conPin() {
    vtRemotoCambiar([](vtRemotoEstado& e) { vtPonerPin(e, kPin); });
  }
  static std::string archivo() {
    auto b = readFile(vtCandArchivo());
    return b ? *b : "";
  }
  static void reiniciar() {
    vtCandReiniciarParaPruebas();
    RemotoFixture::reiniciar();
  }
  // The panel route as the core serves it, behind the panel guard.
  static Json panel(const std::string& method, const std::string& body = "") {
    HttpRequest r;
    r.method = method;
    r.target = r.path = "/panel/candado";
    r.headers = {{"Host", "127.0.0.1:9000"}, {"Content-Type", "application/json"}, {"X-Panel-Token", panelToken}};
    r.body = body;
    r.remoteAddr = "127.0.0.1:40000";
    HttpReply w;
    std::vector<Route> tabla = {{"/panel/candado", Guard::panel, vtPanelCandadoHandler, 1 << 20, {}}};
    serveRequest(tabla, r, w);
    EXPECT_EQ(w.status, 200) << w.body;
    auto j = parseJSON(w.body);
    return j ? *j : Json();
  }
};

TEST_F(Candado, AppListCleaningKeepsTheFirstOfEachKeyAndRefusesProtectedNames) {
  struct Caso {
    std::vector<std::string> entrada, salida;
  } casos[] = {
      {{" Chrome ", "chrome", "CHROME.exe", "chrome.exe"}, {"Chrome"}},
      {{"WhatsApp.EXE", "whatsapp"}, {"WhatsApp.EXE", "whatsapp"}},  // a capital extension stays in the key
      {{"explorer.exe", "svchost", "VantoControlWindows.exe", "vanto-control-windows", "Taskmgr", "  ", ""}, {}},
      {{".exe", "a.exe", "a"}, {"a.exe"}},  // ".exe" alone keeps its 4 bytes as the key
  };
  for (const auto& c : casos) EXPECT_EQ(vtCandLimpiarApps(c.entrada), c.salida);
  std::vector<std::string> muchas;
  for (int i = 0; i < 51; i++) muchas.push_back("app" + std::to_string(i));
  auto l = vtCandLimpiarApps(muchas);
  ASSERT_EQ(l.size(), 50u);
  EXPECT_EQ(l.back(), "app49");
}

TEST_F(Candado, NameListsComeFromArraysOrSplitText) {
  EXPECT_EQ(vtCandLista(Json::array({" a ", 3, "b,c"})), (std::vector<std::string>{" a ", "b,c"}));
  EXPECT_EQ(vtCandLista(Json(" a, b;c\n\n ,d ")), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(vtCandLista(Json(5)).empty());
  EXPECT_TRUE(vtCandLista(Json()).empty());
}

TEST_F(Candado, TrustGoesToTheOwnerAndToListedNamesOfVerifiedKeysOnly) {
  conPin();
  panel("POST", Json{{"accion", "confianza"}, {"pin", kPin}, {"lista", " Claude , Gemini"}}.dump());
  EXPECT_EQ(vtCandCopia().confianza, (std::vector<std::string>{"Claude", "Gemini"}));
  struct Caso {
    const char* origen;
    bool confia;
  } casos[] = {
      {"panel", true},
      {"vanto voz", true},
      {"local MCP [claude]", true},
      {"local API [  GEMINI ]", true},
      {"red 192.168.1.9 MCP [Claude]", true},
      {"local MCP [otra]", false},
      {"local MCP []", false},
      {"local MCP", false},
      // The relay's commands carry whatever name the sender wrote.
      {"remoto local MCP [Claude]", false},
      {"remoto [Claude]", false},
      {"rafaga [Claude]", false},
  };
  for (const auto& c : casos) EXPECT_EQ(vtCandDeConfianza(c.origen), c.confia) << c.origen;
}

TEST_F(Candado, FullLockNeedsAPinThenPutsTheScreenUpOnce) {
  Status s = vtCandBloquearTodo("Claude");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().msg,
            "primero crea tu PIN de VANTO en el panel (sección Dueño o Modo remoto); sin PIN no habría forma de "
            "desbloquear en la PC");
  EXPECT_FALSE(vtCandCopia().total);
  conPin();
  ASSERT_TRUE(vtCandBloquearTodo("Claude"));
  ASSERT_TRUE(vtCandBloquearTodo("Gemini"));
  EXPECT_EQ(pantalla.abiertas, 1);
  auto c = vtCandCopia();
  EXPECT_TRUE(c.total);
  EXPECT_EQ(c.total_quien, "Gemini");
  EXPECT_EQ(c.total_desde.size(), 19u);
  EXPECT_EQ(vtCandResumen(), "Bloqueo total: ENCENDIDO desde " + c.total_desde +
                                 " (Gemini).\nApps bloqueadas: ninguna.\nLa PC se mantiene encendida mientras haya "
                                 "algún bloqueo.");
  EXPECT_EQ(pantalla.textos.front(),
            "VANTO CONTROL\n\nEquipo bloqueado por Velmiro\n\nEscribe tu PIN y presiona Enter\n\n_");
}

TEST_F(Candado, AScreenThatCannotBeMadeKeepsTheLockRecorded) {
  conPin();
  pantalla.falla = true;
  Status s = vtCandBloquearTodo("Claude");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().msg, "no pude crear la pantalla de bloqueo");
  EXPECT_TRUE(vtCandCopia().total);
  EXPECT_FALSE(vtCandPantallaPuesta());
}

TEST_F(Candado, KeysAtTheLockScreen) {
  conPin();
  ASSERT_TRUE(vtCandBloquearTodo("Claude"));
  auto ultimo = [&] { return pantalla.textos.back(); };
  auto cola = [&](const std::string& t) { return t.substr(t.rfind("Enter\n\n") + 7); };
  pantalla.escribir("12");
  EXPECT_EQ(cola(ultimo()), "● ● ");
  pantalla.tecla({VtCandTeclaEv::Borrar, 0});
  EXPECT_EQ(cola(ultimo()), "● ");
  pantalla.tecla({VtCandTeclaEv::Esc, 0});
  EXPECT_EQ(cola(ultimo()), "_");
  // Enter with nothing typed does nothing, not even a repaint.
  size_t antes = pantalla.textos.size();
  pantalla.enter();
  EXPECT_EQ(pantalla.textos.size(), antes);
  // At most 64 characters (characters, not bytes: "ñ" is one).
  pantalla.escribir(std::string(70, 'x'));
  EXPECT_EQ(cola(ultimo()).size(), 64 * std::string("● ").size());
  pantalla.tecla({VtCandTeclaEv::Esc, 0});
  // A wrong PIN shows the PIN check's text until the next key, which clears it, whatever it is.
  pantalla.escribir("9999");
  pantalla.enter();
  EXPECT_EQ(cola(ultimo()), "_\n\nPIN incorrecto");
  EXPECT_EQ(vtRemotoCopia().Fallos, 1);
  pantalla.tecla({VtCandTeclaEv::Otra, 0});
  EXPECT_EQ(cola(ultimo()), "_");
  EXPECT_TRUE(vtCandCopia().total);
  pantalla.escribir(kPin);
  pantalla.enter();
  EXPECT_FALSE(vtCandCopia().total);
  EXPECT_EQ(pantalla.cerradas, 1);
  EXPECT_FALSE(vtCandPantallaPuesta());
  EXPECT_EQ(vtRemotoCopia().Fallos, 0);
}

TEST_F(Candado, AnyTypeablePinUnlocksAtTheScreen) {
  // The keyboard layout gives whole characters: a PIN with "ñ" or "#" can be typed at the PC.
  vtRemotoCambiar([](vtRemotoEstado& e) { vtPonerPin(e, "Año#7"); });
  ASSERT_TRUE(vtCandBloquearTodo("Claude"));
  pantalla.escribir("Año#7");
  pantalla.enter();
  EXPECT_FALSE(vtCandCopia().total);
}

TEST_F(Candado, VirtualKeysAsWindowsGivesThem) {
  struct Caso {
    uint16_t vk;
    bool shift;
    VtCandTeclaEv::Tipo tipo;
    char32_t cp;
  } casos[] = {
      {'7', false, VtCandTeclaEv::Caracter, '7'}, {99, false, VtCandTeclaEv::Caracter, '3'},
      {'K', false, VtCandTeclaEv::Caracter, 'k'}, {'K', true, VtCandTeclaEv::Caracter, 'K'},
      {8, false, VtCandTeclaEv::Borrar, 0},       {27, false, VtCandTeclaEv::Esc, 0},
      {13, false, VtCandTeclaEv::Enter, 0},       {0xBA, true, VtCandTeclaEv::Otra, 0},
      {20, false, VtCandTeclaEv::Otra, 0},  // Caps Lock adds nothing
  };
  for (const auto& c : casos) {
    auto e = vtCandTeclaVk(c.vk, c.shift);
    EXPECT_EQ(e.tipo, c.tipo) << c.vk;
    EXPECT_EQ(e.cp, c.cp) << c.vk;
  }
}

TEST_F(Candado, AScreenThatDiesWhileLockedComesBack) {
  conPin();
  ASSERT_TRUE(vtCandBloquearTodo("Claude"));
  ASSERT_EQ(pantalla.abiertas, 1);
  pantalla.murio();
  EXPECT_FALSE(vtCandPantallaPuesta());
  for (int i = 0; i < 200 && pantalla.abiertas < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pantalla.abiertas, 2);
  EXPECT_TRUE(vtCandPantallaPuesta());
}

TEST_F(Candado, RequestsKeepTheNewestThirtyAndTheirOwnList) {
  for (int i = 0; i < 31; i++) vtCandPedir("ia" + std::to_string(i), "desbloquear todo");
  auto c = vtCandCopia();
  ASSERT_EQ(c.pendientes.size(), 30u);
  EXPECT_EQ(c.pendientes.front().ia, "ia1");
  EXPECT_EQ(c.pendientes.back().id.size(), 12u);
  EXPECT_NE(c.pendientes[0].id, c.pendientes[1].id);
}

TEST_F(Candado, UntrustedUnlocksFileRequestsThatApproveExactlyWhatTheyNamed) {
  conPin();
  resetRegistryForTests();
  candadoInicio();
  const char* ia = "local MCP [intrusa]";
  auto llamar = [&](Json a) {
    ToolResult r = callTool("bloqueo_equipo", std::move(a), ia);
    return r.content.empty() ? std::string() : r.content[0].value("text", "");
  };
  // Nothing locked: an unlock without names files nothing (approved later it would grow).
  EXPECT_EQ(llamar({{"accion", "desbloquear_apps"}}), "No hay apps bloqueadas: no hay nada que desbloquear.");
  EXPECT_EQ(llamar({{"accion", "desbloquear_todo"}}), "No hay bloqueo total puesto.");
  EXPECT_TRUE(vtCandCopia().pendientes.empty());
  EXPECT_EQ(llamar({{"accion", "bloquear_apps"}, {"apps", "telegram, my,app"}}),
            "Listo: esas apps se esconden mientras dure el bloqueo. Bloqueadas ahora: telegram, my, app");
  EXPECT_EQ(llamar({{"accion", "desbloquear_apps"}}),
            "No eres una IA de confianza para desbloquear. Dejé la solicitud para que Velmiro la apruebe en el panel. "
            "Avísale.");
  auto p = vtCandCopia().pendientes;
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].ia, "intrusa");
  EXPECT_EQ(p[0].que, "desbloquear apps: telegram, my, app");
  // Locked later: not part of what was asked.
  vtCandBloquearApps({"chrome"}, "Velmiro desde el panel");
  Json r = panel("POST", Json{{"accion", "aprobar"}, {"id", p[0].id}, {"pin", kPin}}.dump());
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(vtCandCopia().apps, (std::vector<std::string>{"chrome"}));
  // A relay command that names a trusted AI is still only a request.
  panel("POST", Json{{"accion", "confianza"}, {"pin", kPin}, {"lista", Json::array({"Claude"})}}.dump());
  ToolResult rr = callTool("bloqueo_equipo", {{"accion", "desbloquear_apps"}, {"apps", "chrome"}}, "remoto [Claude]");
  EXPECT_EQ(vtCandCopia().apps, (std::vector<std::string>{"chrome"}));
  EXPECT_EQ(vtCandCopia().pendientes.size(), 1u);
  rr = callTool("bloqueo_equipo", {{"accion", "desbloquear_apps"}, {"apps", "chrome"}}, "local MCP [claude]");
  EXPECT_EQ(rr.content[0]["text"], "Listo. Siguen bloqueadas: ");
  EXPECT_TRUE(vtCandCopia().apps.empty());
  EXPECT_EQ(callTool("bloqueo_equipo", {{"accion", "bloquear_apps"}}, ia).content[0]["text"],
            "Error: di qué apps bloquear en 'apps'");
}

TEST_F(Candado, PanelActionsCheckThePinFirstAndAlwaysAnswer200) {
  conPin();
  std::string id = vtCandPedir("Claude", "desbloquear todo");
  struct Caso {
    Json cuerpo;
    std::string error;  // "" for ok
    int fallos;         // wrong PINs counted afterwards (a right one starts again at 0)
  } casos[] = {
      // The PIN is checked before the id: a wrong one counts even for a stale request.
      {{{"accion", "aprobar"}, {"id", "000000000000"}, {"pin", "0000"}}, "PIN incorrecto", 1},
      {{{"accion", "aprobar"}, {"id", "000000000000"}, {"pin", kPin}}, "esa solicitud ya no está", 0},
      {{{"accion", "rechazar"}, {"id", "000000000000"}}, "", 0},
      {{{"accion", "borrar_todo"}}, "acción desconocida", 0},
      {Json("no es un objeto"), "acción desconocida", 0},
      {{{"accion", "desbloquear_todo"}}, "PIN incorrecto", 1},
      {{{"accion", "rechazar"}, {"id", id}}, "", 1},
  };
  for (const auto& c : casos) {
    Json r = panel("POST", c.cuerpo.dump());
    if (c.error.empty()) {
      EXPECT_EQ(r["ok"], true) << c.cuerpo;
      EXPECT_TRUE(r["estado"].is_object());
    } else {
      EXPECT_EQ(r["ok"], false) << c.cuerpo;
      EXPECT_EQ(r["error"], c.error) << c.cuerpo;
    }
    EXPECT_EQ(vtRemotoCopia().Fallos, c.fallos) << c.cuerpo;
  }
  EXPECT_TRUE(vtCandCopia().pendientes.empty());
  Json g = panel("GET");
  EXPECT_EQ(g["ok"], true);
  EXPECT_EQ(g["hay_pin"], true);
  EXPECT_EQ(g["estado"]["pendientes"], nullptr);
  EXPECT_FALSE(g["estado"].contains("firma"));
  // Over 1 MiB counts as empty.
  Json big = panel("POST", Json{{"accion", "bloquear_apps"}, {"lista", std::string(1 << 20, 'a')}}.dump());
  EXPECT_EQ(big["error"], "acción desconocida");
}

TEST_F(Candado, TheFileIsSignedAndWrittenWhole) {
  conPin();
  panel("POST", Json{{"accion", "confianza"}, {"pin", kPin}, {"lista", "Claude"}}.dump());
  vtCandBloquearApps({"chrome"}, "Velmiro desde el panel");
  vtCandPedir("Gemini", "desbloquear todo");
  struct stat st{};
  ASSERT_EQ(::stat(vtCandArchivo().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(vtCandArchivo() + ".tmp"));
  std::string bueno = archivo();
  EXPECT_NE(bueno.find("\n  \"apps\": [\n    \"chrome\"\n  ],"), std::string::npos) << bueno;

  // Re-indented, keys in another order: the check serialises the parsed record again.
  auto j = parseJSON(bueno);
  ASSERT_TRUE(j);
  ASSERT_TRUE(writeFile(vtCandArchivo(), j->dump()));
  reiniciar();
  EXPECT_EQ(vtCandCopia().confianza.size(), 1u);
  EXPECT_EQ(vtCandCopia().pendientes.size(), 1u);

  // Edited by hand: the lock and the apps stay, the trust and the requests go.
  ASSERT_TRUE(writeFile(vtCandArchivo(), replaceAll(bueno, "\"Claude\"", "\"Intrusa\"")));
  reiniciar();
  auto c = vtCandCopia();
  EXPECT_EQ(c.apps, (std::vector<std::string>{"chrome"}));
  EXPECT_TRUE(c.confianza.empty());
  EXPECT_TRUE(c.pendientes.empty());

  // Damaged: empty, with its bytes kept aside.
  ASSERT_TRUE(writeFile(vtCandArchivo(), "{\"total\": tru"));
  reiniciar();
  EXPECT_TRUE(vtCandCopia().apps.empty());
  EXPECT_TRUE(std::filesystem::exists(vtCandArchivo() + ".danado"));
}

TEST_F(Candado, LockedAppsHideAndComeBackAlsoAfterARestart) {
  ventanas.abrir(11, "/usr/bin/telegram-desktop", "Telegram");
  ventanas.abrir(12, "/usr/bin/chromium", "Banco - Chromium");
  ventanas.abrir(13, "/usr/bin/xterm", "xterm");
  vtCandOcultarPaso();  // nothing locked: nothing touched
  EXPECT_TRUE(ventanas.hechos.empty());
  vtCandBloquearApps({"chromium", "telegram"}, "Claude");
  vtCandOcultarPaso();
  EXPECT_EQ(ventanas.visibles, (std::set<uint64_t>{13}));
  // Opened again by the user: hidden at the next pass.
  ventanas.visibles.insert(12);
  vtCandOcultarPaso();
  EXPECT_EQ(ventanas.visibles, (std::set<uint64_t>{13}));

  // The agent starts again: the hidden windows are still known.
  reiniciar();
  EXPECT_EQ(vtCandCopia().ocultas.size(), 2u);
  EXPECT_EQ(vtCandDesbloquearApps({"Telegram.exe"}, "Velmiro desde el panel"), (std::vector<std::string>{"chromium"}));
  EXPECT_EQ(ventanas.visibles, (std::set<uint64_t>{11, 13}));
  ventanas.todas.erase(12);  // closed meanwhile: forgotten, not shown
  EXPECT_TRUE(vtCandDesbloquearApps({}, "Velmiro desde el panel").empty());
  EXPECT_TRUE(vtCandCopia().ocultas.empty());
  EXPECT_EQ(vtCandMostrar({}), 0);
}

TEST_F(Candado, KeepAwakeWhileAnyLockAndReleasedOnce) {
  vtCandEstado e;
  bool antes = false;
  EXPECT_EQ(vtCandDespiertoPaso(e, antes), 0u);
  e.apps = {"chrome"};
  EXPECT_EQ(vtCandDespiertoPaso(e, antes), 0x80000001u);
  e.apps.clear();
  e.total = true;
  EXPECT_EQ(vtCandDespiertoPaso(e, antes), 0x80000001u);
  e.total = false;
  EXPECT_EQ(vtCandDespiertoPaso(e, antes), 0x80000000u);
  EXPECT_EQ(vtCandDespiertoPaso(e, antes), 0u);
}

TEST_F(Candado, TheToolIsRegisteredAsEnergyWithItsSchema) {
  resetRegistryForTests();
  candadoInicio();
  auto it = toolByName.find("bloqueo_equipo");
  ASSERT_NE(it, toolByName.end());
  EXPECT_EQ(it->second->Cat, "energia");
  EXPECT_EQ(it->second->Schema["required"], Json::array({"accion"}));
  EXPECT_EQ(it->second->Schema["properties"]["apps"]["type"], "array");
  ToolResult r = callTool("bloqueo_equipo", {{"accion", "estado"}}, "local MCP [x]");
  EXPECT_EQ(r.content[0]["text"],
            "Bloqueo total: apagado.\nApps bloqueadas: ninguna.\nLa PC se mantiene encendida mientras haya algún "
            "bloqueo.");
  EXPECT_TRUE(callTool("bloqueo_equipo", {{"accion", "otra"}}, "local MCP [x]").isError);
}
