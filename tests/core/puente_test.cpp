#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "http_test_util.h"

namespace {
struct Puente : ServerFixtureBase, ::testing::Test {
  Json claves(const std::string& body) { return replyJson(panel("/panel/ia-claves", body)); }
  std::string nueva(const std::string& nombre, const std::string& permisos = "") {
    Json j = claves(Json{{"accion", "nueva"}, {"nombre", nombre}, {"permisos", permisos}}.dump());
    EXPECT_EQ(j["ok"], true) << j;
    return j.value("clave", "");
  }
  Json conexiones() { return replyJson(panel("/panel/conexiones", "", "GET")); }
};
}  // namespace

TEST(PuenteTexto, QuienYVia) {
  struct Case {
    std::string origin, quien, via;
  } cases[] = {
      {"local MCP [Gemini]", "Gemini", "local MCP"},
      {"red 10.0.0.2 API [sin nombre]", "sin nombre", "red 10.0.0.2 API"},
      {"panel visor", "", "panel visor"},
      {"a ]x[", "", "a ]x["},
      {"[solo]", "solo", "[solo]"},
      {"vanto remoto [A] [B]", "B", "vanto remoto [A]"},
      {"  rafaga  ", "", "rafaga"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vtQuienDe(c.origin), c.quien) << c.origin;
    EXPECT_EQ(vtViaDe(c.origin), c.via) << c.origin;
  }
}

TEST(PuenteTexto, DuracionTruncaSinRedondear) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string text;
  } cases[] = {
      {milliseconds(59900), "59 s"},
      {seconds(60), "1 min"},
      {minutes(59) + seconds(59), "59 min"},
      {minutes(60), "1 h 0 min"},
      {hours(47) + minutes(59) + seconds(59), "47 h 59 min"},
      {hours(48), "2 días"},
      {hours(71), "2 días"},
      {seconds(0), "0 s"},
  };
  for (const auto& c : cases) EXPECT_EQ(vtDuracion(c.d), c.text);
}

TEST(PuenteTexto, HuellaEsSha256) {
  EXPECT_EQ(vtHuella("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(vtHuella("").size(), 64u);
}

TEST_F(Puente, KeyWhoPrecedence) {
  std::string gem = nueva("Gemini");
  std::string paused = nueva("Pausada");
  claves(R"({"accion":"pausar","nombre":"Pausada"})");
  const std::string L = base.local_key;
  struct Case {
    std::string name;
    HttpHeaders h;
    std::string query;
    std::string who;
    bool pass;
  } cases[] = {
      {"header", {{"X-Api-Key", L}}, "", "clave principal", true},
      {"bearer over header", {{"X-Api-Key", "mal"}, {"Authorization", "Bearer " + gem}}, "", "Gemini", true},
      {"bearer trimmed", {{"Authorization", "Bearer   " + gem + "  "}}, "", "Gemini", true},
      {"bearer blanks fall back to query", {{"Authorization", "Bearer    "}}, "?key=" + L, "clave principal", true},
      {"other scheme ignored", {{"X-Api-Key", gem}, {"Authorization", "Basic abcdefgh"}}, "", "Gemini", true},
      {"short authorization ignored", {{"Authorization", "Bearer"}}, "?key=" + gem, "Gemini", true},
      {"header over query", {{"X-Api-Key", "mal"}}, "?key=" + L, "", false},
      {"query", {}, "?key=" + gem, "Gemini", true},
      {"paused", {{"X-Api-Key", paused}}, "", "Pausada", false},
      {"same length, last char differs", {{"X-Api-Key", L.substr(0, 39) + "b"}}, "", "", false},
      {"prefix of the main key", {{"X-Api-Key", L.substr(0, 20)}}, "", "", false},
      {"nothing", {}, "", "", false},
  };
  for (const auto& c : cases) {
    HttpRequest r = makeRequest({"GET", "/api/tools" + c.query, c.h});
    auto [who, pass] = keyWho(r);
    EXPECT_EQ(who, c.who) << c.name;
    EXPECT_EQ(pass, c.pass) << c.name;
  }
  // An empty main key never matches an empty or any key.
  Config c = base;
  c.local_key = "";
  setCfg(c);
  EXPECT_FALSE(keyWho(makeRequest({"GET", "/", {{"X-Api-Key", "x"}}})).second);
}

TEST_F(Puente, KeyWhoStampsLastUseOfActiveKeys) {
  std::string gem = nueva("Gemini");
  EXPECT_EQ(vtClavesCopia()[0].ultimo_uso, "");
  keyWho(makeRequest({"GET", "/", {{"X-Api-Key", gem}}}));
  std::string used = vtClavesCopia()[0].ultimo_uso;
  EXPECT_EQ(used.size(), 16u);  // 2025-11-30 18:07
}

TEST_F(Puente, GateBlocksAndPermissions) {
  nueva("Gemini", "pantalla");
  nueva("Claude", " PANTALLA , Entrada ");  // kept only when the key is a category as written
  EXPECT_EQ(vtClavesCopia()[1].permisos, (std::vector<std::string>{}));
  nueva("Mixta", "pantalla, foo");
  EXPECT_EQ(vtClavesCopia()[2].permisos, (std::vector<std::string>{"pantalla"}));

  EXPECT_EQ(vtControlAcceso("local MCP [Gemini]", "captura_pantalla"), "");
  EXPECT_EQ(vtControlAcceso("local MCP [Gemini]", "clic"), "La clave de «Gemini» no tiene permiso para 'Mouse y teclado'");
  EXPECT_EQ(vtControlAcceso("local MCP [Gemini]", "no_registrada"), "");  // callTool answers it
  EXPECT_EQ(vtControlAcceso("local MCP [Claude]", "clic"), "");          // nothing kept = everything
  EXPECT_EQ(vtControlAcceso("panel", "clic"), "");

  // A permission stored with capitals and blanks (an older file) still matches.
  {
    ASSERT_TRUE(writeFileAtomic(vtClavesPath(), R"([{"nombre":"Vieja","hash":"x","pista":"…","activa":true,"creada":"","ultimo_uso":"","permisos":[" ENTRADA "]}])"));
    vtPuenteOlvidar();
    EXPECT_EQ(vtControlAcceso("local API [Vieja]", "clic"), "");
    EXPECT_NE(vtControlAcceso("local API [Vieja]", "captura_pantalla"), "");
  }

  // Blocks: the id blocks one channel only; "quien:" blocks every channel.
  ASSERT_EQ(replyJson(panel("/panel/expulsar", R"({"id":"Otro · local MCP"})"))["ok"], true);
  EXPECT_TRUE(startsWith(vtControlAcceso("local MCP [Otro]", "clic"), "Acceso bloqueado por el dueño de esta PC (expulsado "));
  EXPECT_EQ(vtControlAcceso("local API [Otro]", "clic"), "");
}

TEST_F(Puente, GateKeepsTheConnectionList) {
  EXPECT_EQ(vtControlAcceso("local MCP [Gemini]", "clic"), "");
  EXPECT_EQ(vtControlAcceso("local MCP [Gemini]", "captura_pantalla"), "");
  Json j = conexiones();
  ASSERT_EQ(j["conexiones"].size(), 1u);
  Json c = j["conexiones"][0];
  EXPECT_EQ(c["id"], "Gemini · local MCP");
  EXPECT_EQ(c["quien"], "Gemini");
  EXPECT_EQ(c["via"], "local MCP");
  EXPECT_EQ(c["llamadas"], 2);
  EXPECT_EQ(c["activo"], true);
  EXPECT_EQ(c["bloqueado"], false);
  ASSERT_EQ(c["acciones"].size(), 2u);
  EXPECT_TRUE(endsWith(c["acciones"][1].get<std::string>(), " captura_pantalla"));
  for (int i = 0; i < 30; i++) vtControlAcceso("local MCP [Gemini]", "clic");
  EXPECT_EQ(conexiones()["conexiones"][0]["acciones"].size(), 25u);
  EXPECT_EQ(j["puerto"], 8765);
  EXPECT_EQ(j["red_local"], false);
  EXPECT_EQ(j["puente_brelmar"], false);

  // A refused call leaves the list untouched.
  nueva("Solo", "pantalla");
  EXPECT_NE(vtControlAcceso("local MCP [Solo]", "clic"), "");
  EXPECT_EQ(conexiones()["conexiones"].size(), 1u);
}

TEST_F(Puente, ConnectionListKeeps200DroppingTheOldest) {
  for (int i = 0; i < 200; i++) vtControlAcceso("local MCP [c" + std::to_string(i) + "]", "clic");
  vtRegistrarCliente("local MCP [viejo]", "x 1");  // through initialize: the cap holds as well
  EXPECT_EQ(conexiones()["conexiones"].size(), 200u);
  vtControlAcceso("local MCP [c0]", "clic");  // c0 is fresh again; c1 is now the oldest
  vtControlAcceso("local MCP [nuevo]", "clic");
  Json list = conexiones()["conexiones"];
  ASSERT_EQ(list.size(), 200u);
  std::set<std::string> ids;
  for (auto& c : list) ids.insert(c["quien"]);
  EXPECT_TRUE(ids.count("nuevo"));
  EXPECT_TRUE(ids.count("c0"));
  EXPECT_TRUE(ids.count("viejo"));
  EXPECT_FALSE(ids.count("c1"));
  EXPECT_FALSE(ids.count("c2"));
  // Newest first, by the time itself.
  EXPECT_EQ(list[0]["quien"], "nuevo");
  EXPECT_EQ(list[1]["quien"], "c0");
}

TEST_F(Puente, RegistrarClienteCleansTheClientText) {
  vtRegistrarCliente("local MCP [Gemini]", std::string("cli\x01\x1b[31m ") + std::string(500, 'z'));
  Json c = conexiones()["conexiones"][0];
  std::string cli = c["cliente"];
  EXPECT_LE(cli.size(), 200u);
  EXPECT_EQ(cli.find('\x01'), std::string::npos);
  EXPECT_EQ(cli.find('\x1b'), std::string::npos);
  EXPECT_EQ(c["llamadas"], 0);
  auto log = logSnapshot();
  EXPECT_EQ(log.back().origen, "local MCP [Gemini]");
  EXPECT_TRUE(startsWith(log.back().accion, "se conectó cli"));
}

TEST_F(Puente, KeyNameRules) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"accion":"nueva","nombre":"   "})", 400, "pon un nombre (máx. 40 letras), ej. Gemini"},
      {R"({"accion":"nueva","nombre":"[]<>"})", 400, "pon un nombre (máx. 40 letras), ej. Gemini"},
      {"{\"accion\":\"nueva\",\"nombre\":\"" + std::string(41, 'n') + "\"}", 400, "pon un nombre (máx. 40 letras), ej. Gemini"},
      {"no json", 400, "pon un nombre (máx. 40 letras), ej. Gemini"},
      {R"({"accion":"nueva","nombre":"Clave Principal"})", 400, "ese nombre está reservado; elige otro, ej. Gemini"},
      {R"({"accion":"nueva","nombre":"SIN NOMBRE"})", 400, "ese nombre está reservado; elige otro, ej. Gemini"},
      {R"({"accion":"pausar","nombre":"Nadie"})", 400, "no encontré esa clave o la acción no es válida"},
      {R"({"accion":"borrar","nombre":"Nadie"})", 400, "no encontré esa clave o la acción no es válida"},
  };
  for (const auto& c : cases) {
    HttpReply w = panel("/panel/ia-claves", c.body);
    EXPECT_EQ(w.status, c.status) << c.body;
    EXPECT_EQ(replyJson(w)["error"], c.error) << c.body;
  }
  // 40 letters with accents are 40 characters, not bytes.
  std::string cuarenta;
  for (int i = 0; i < 40; i++) cuarenta += "ñ";
  nueva(cuarenta);
  // Brackets and quotes are cleared from the name.
  nueva(" [Gemini] ");
  EXPECT_EQ(vtClavesCopia().back().nombre, "Gemini");
  HttpReply dup = panel("/panel/ia-claves", R"({"accion":"nueva","nombre":"gemini"})");
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(replyJson(dup)["error"], "ya existe una clave con ese nombre; quítala primero para darle otra");
  EXPECT_EQ(vtClavesCopia().size(), 2u);
}

TEST_F(Puente, KeyLifecycle) {
  std::string k = nueva("Gemini", "pantalla");
  EXPECT_EQ(k.size(), 51u);
  EXPECT_TRUE(startsWith(k, "vt_"));
  auto rec = vtClavesCopia()[0];
  EXPECT_EQ(rec.hash, vtHuella(k));
  EXPECT_EQ(rec.pista, "…" + k.substr(47));
  EXPECT_TRUE(rec.activa);
  EXPECT_EQ(rec.creada.size(), 16u);
  EXPECT_TRUE(keyWho(makeRequest({"GET", "/", {{"X-Api-Key", k}}})).second);

  // The listing never shows the fingerprint or the key.
  Json list = conexiones()["claves"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].contains("hash"));
  EXPECT_EQ(list.dump().find(k), std::string::npos);
  EXPECT_EQ(list[0]["permisos"], Json::array({"pantalla"}));
  EXPECT_EQ(list[0]["copiable"], dpapiWorks());

  Json ver = claves(R"({"accion":"ver","nombre":"GEMINI"})");
  if (dpapiWorks()) {
    EXPECT_EQ(ver, (Json{{"ok", true}, {"clave", k}}));
  } else {
    EXPECT_EQ(ver["ok"], false);
    EXPECT_TRUE(startsWith(ver["error"].get<std::string>(), "Esta clave se creó antes de la versión 2.3"));
  }

  EXPECT_EQ(claves(R"({"accion":"pausar","nombre":"Gemini"})"), (Json{{"ok", true}}));
  EXPECT_EQ(keyWho(makeRequest({"GET", "/", {{"X-Api-Key", k}}})), (std::pair<std::string, bool>{"Gemini", false}));
  claves(R"({"accion":"activar","nombre":"Gemini"})");
  EXPECT_TRUE(keyWho(makeRequest({"GET", "/", {{"X-Api-Key", k}}})).second);

  Json ren = claves(R"({"accion":"renovar","nombre":"Gemini"})");
  ASSERT_EQ(ren["ok"], true);
  std::string k2 = ren["clave"];
  EXPECT_NE(k2, k);
  EXPECT_EQ(ren["aviso"], "Clave renovada: la anterior ya no sirve. Esta sí la puedes volver a copiar siempre.");
  EXPECT_FALSE(keyWho(makeRequest({"GET", "/", {{"X-Api-Key", k}}})).second);
  EXPECT_TRUE(keyWho(makeRequest({"GET", "/", {{"X-Api-Key", k2}}})).second);
  EXPECT_EQ(vtClavesCopia()[0].permisos, (std::vector<std::string>{"pantalla"}));

  EXPECT_EQ(claves(R"({"accion":"quitar","nombre":"gemini"})"), (Json{{"ok", true}}));
  EXPECT_TRUE(vtClavesCopia().empty());
  EXPECT_FALSE(keyWho(makeRequest({"GET", "/", {{"X-Api-Key", k2}}})).second);

  for (const char* line : {"nueva clave para IA Gemini", "pausar clave de Gemini", "activar clave de Gemini",
                           "renovada clave de Gemini", "quitada clave de Gemini"}) {
    auto log = logSnapshot();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const LogEntry& e) { return e.origen == "panel" && e.accion == line; }))
        << line;
  }
  for (const auto& e : logSnapshot()) EXPECT_EQ((e.accion + e.res).find("vt_"), std::string::npos);
}

TEST_F(Puente, FilesAreWrittenWholeAndReadBack) {
  std::string k = nueva("Gemini", "pantalla");
  panel("/panel/expulsar", R"({"id":"X · local MCP"})");
  struct stat st{};
  ASSERT_EQ(stat(vtClavesPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(vtBloqueosPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto raw = readFile(vtClavesPath());
  ASSERT_TRUE(raw);
  EXPECT_TRUE(startsWith(*raw, "[\n {\n  \"nombre\": \"Gemini\",\n  \"hash\": ")) << *raw;
  EXPECT_EQ(raw->find(k), std::string::npos);  // never the key itself
  vtPuenteOlvidar();
  EXPECT_TRUE(keyWho(makeRequest({"GET", "/", {{"X-Api-Key", k}}})).second);
  EXPECT_NE(vtControlAcceso("local MCP [X]", "clic"), "");
}

TEST_F(Puente, DamagedFileIsKeptAsideBeforeAnySave) {
  ASSERT_TRUE(makeDirs(cfgDir()));
  const std::string torn = R"([{"nombre":"Gemini","hash":"ab)";
  ASSERT_TRUE(writeFile(vtClavesPath(), torn));
  ASSERT_TRUE(writeFile(vtBloqueosPath(), "{roto"));
  EXPECT_TRUE(vtClavesCopia().empty());  // counts as no keys
  nueva("Nueva");
  auto kept = readFile(vtClavesPath() + ".danado");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, torn);
  EXPECT_EQ(*readFile(vtBloqueosPath() + ".danado"), "{roto");
}

TEST_F(Puente, ExpelKeyedCallerPausesItsKeyEverywhere) {
  std::string k = nueva("Gemini");
  vtControlAcceso("local MCP [Gemini]", "clic");
  Json r = replyJson(panel("/panel/expulsar", R"({"id":"Gemini · local MCP"})"));
  EXPECT_EQ(r, (Json{{"ok", true}, {"nota", "Su clave quedó pausada."}}));
  EXPECT_FALSE(vtClavesCopia()[0].activa);
  EXPECT_NE(vtControlAcceso("red 10.0.0.2 API [Gemini]", "clic"), "");  // every channel
  Json j = conexiones();
  EXPECT_EQ(j["bloqueados"], Json::array({"Gemini · local MCP", "quien:Gemini"}));
  EXPECT_EQ(j["conexiones"][0]["bloqueado"], true);
  // Renewal lifts the name block; the channel block stays until the owner removes it.
  claves(R"({"accion":"renovar","nombre":"Gemini"})");
  EXPECT_EQ(vtControlAcceso("red 10.0.0.2 API [Gemini]", "clic"), "");
  EXPECT_NE(vtControlAcceso("local MCP [Gemini]", "clic"), "");
  EXPECT_EQ(replyJson(panel("/panel/expulsar", R"({"id":"Gemini · local MCP","desbloquear":true})")), (Json{{"ok", true}}));
  EXPECT_EQ(vtControlAcceso("local MCP [Gemini]", "clic"), "");
  HttpReply none = panel("/panel/expulsar", "{}");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(replyJson(none), (Json{{"ok", false}, {"error", "falta id"}}));
}

TEST_F(Puente, ExpelMainKeyRotatesIt) {
  vtControlAcceso("local MCP [clave principal]", "clic");
  Json r = replyJson(panel("/panel/expulsar", R"({"id":"clave principal · local MCP"})"));
  EXPECT_EQ(r["nota"], "Cambié la clave principal: quien la tenía ya no entra. La nueva está en el panel.");
  std::string fresh = getCfg().local_key;
  EXPECT_NE(fresh, base.local_key);
  EXPECT_EQ(fresh.size(), 40u);
  EXPECT_EQ(conexiones()["bloqueados"], Json::array());
  EXPECT_EQ(vtControlAcceso("local MCP [clave principal]", "clic"), "");
  EXPECT_FALSE(keyWho(makeRequest({"GET", "/", {{"X-Api-Key", base.local_key}}})).second);
  auto log = logSnapshot();
  EXPECT_EQ(log.back().accion, "expulsado clave principal · local MCP");
}

// On a folder that refuses writes, no key is made, changed or removed: every action answers the
// write error, memory stays as it was, and after a restart the keys that were valid still are.
TEST_F(Puente, KeyActionsThatCannotBeSavedChangeNothing) {
  std::string gem = nueva("Gemini");
  std::string otra = nueva("Otra");
  claves(R"({"accion":"pausar","nombre":"Otra"})");
  auto valid = [](const std::string& k) { return keyWho(makeRequest({"GET", "/", {{"X-Api-Key", k}}})).second; };
  ASSERT_TRUE(valid(gem));
  struct Case {
    Json body;
  } cases[] = {
      {{{"accion", "nueva"}, {"nombre", "Nueva"}}},
      {{{"accion", "renovar"}, {"nombre", "Gemini"}}},
      {{{"accion", "quitar"}, {"nombre", "Gemini"}}},
      {{{"accion", "pausar"}, {"nombre", "Gemini"}}},
      {{{"accion", "activar"}, {"nombre", "Otra"}}},
  };
  auto before = vtClavesCopia();
  {
    CarpetaSoloLectura ro(cfgDir());
    if (!ro.hecho) GTEST_SKIP() << "this file system cannot make a folder read-only";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.body.dump());
      HttpReply w = panel("/panel/ia-claves", c.body.dump());
      EXPECT_EQ(w.status, 500);
      Json j = replyJson(w);
      EXPECT_EQ(j["ok"], false);
      EXPECT_NE(j.value("error", "").find("no se pudo escribir"), std::string::npos) << j;
      EXPECT_FALSE(j.contains("clave"));
      auto now = vtClavesCopia();
      ASSERT_EQ(now.size(), before.size());
      for (size_t i = 0; i < now.size(); i++) {
        EXPECT_EQ(now[i].hash, before[i].hash);
        EXPECT_EQ(now[i].activa, before[i].activa);
      }
      EXPECT_TRUE(valid(gem));
      EXPECT_FALSE(valid(otra));
    }
    // Expelling a keyed caller, or the main key, is not done either.
    vtControlAcceso("local MCP [Gemini]", "clic");
    EXPECT_EQ(panel("/panel/expulsar", R"({"id":"Gemini · local MCP"})").status, 500);
    EXPECT_EQ(vtControlAcceso("local MCP [Gemini]", "clic"), "");
    EXPECT_EQ(panel("/panel/expulsar", R"({"id":"clave principal · local MCP"})").status, 500);
    EXPECT_EQ(getCfg().local_key, base.local_key);
    EXPECT_EQ(vtControlAcceso("local MCP [clave principal]", "clic"), "");
  }
  vtPuenteOlvidar();  // a restart reads the files again
  EXPECT_TRUE(valid(gem));
  EXPECT_FALSE(valid(otra));
  EXPECT_EQ(vtClavesCopia().size(), 2u);
  // With writes allowed again, a new key is made and survives the restart.
  std::string nuevaK = nueva("Nueva");
  vtPuenteOlvidar();
  EXPECT_TRUE(valid(nuevaK));
}

TEST_F(Puente, ControlPageAddress) {
  struct Case {
    std::string url, page;
  } cases[] = {
      {" https://relay.example/panel?x=1&y=2 ", "https://relay.example/panel"},
      {"http://a/b", "http://a/b"},
      {"ftp://a/b", ""},
      {"relay.example", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    Config k = base;
    k.server_url = c.url;
    setCfg(k);
    EXPECT_EQ(vtPaginaControl(), c.page) << c.url;
  }
  HttpReply w = panel("/panel/abrir-pagina");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(replyJson(w), (Json{{"ok", false}, {"error", "no hay página del puente configurada"}}));
}

TEST_F(Puente, StartUpInstallsTheGate) {
  ganchos.controlAcceso = nullptr;
  puenteInicio();
  ASSERT_TRUE(ganchos.controlAcceso);
  nueva("Gemini", "pantalla");
  EXPECT_NE(ganchos.controlAcceso("local MCP [Gemini]", "clic"), "");
}
