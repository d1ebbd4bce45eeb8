// The assistant's panel routes through the server's one request path, and the tool vanto_orden
// through the dispatcher: what the owner sees and changes, and what an AI may and may not do.
#include "core/panel.h"

#include <fstream>
#include <sstream>

#include "assistant/vanto_panel.h"
#include "core/main_servidor.h"
#include "tests/assistant/vanto_fixture.h"

namespace {

std::string leer(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Panel : public VantoBase {
 protected:
  void SetUp() override {
    VantoBase::SetUp();
    panelToken = "token-de-prueba";
    vantoInicio();
  }

  HttpReply pedir(const std::string& path, const std::string& body = "", bool conToken = true,
                  const std::string& method = "POST") {
    HttpRequest r;
    r.method = method;
    r.target = r.path = path;
    r.remoteAddr = "127.0.0.1:5000";
    r.headers = {{"Host", "127.0.0.1:8765"}};
    if (conToken) r.headers.push_back({"X-Panel-Token", panelToken});
    r.body = body;
    HttpReply w;
    serveRequest(mux(), r, w);
    return w;
  }
  static Json cuerpo(const HttpReply& w) { return parseJSON(w.body).value_or(Json()); }
  Json estado() { return cuerpo(pedir("/panel/vanto/state", "", true, "GET"))["settings"]; }
};

// ---- save --------------------------------------------------------------------------------------

TEST_F(Panel, SaveAppliesEachKeyAsSent) {
  vtUpdate([](vantoCfg& c) {
    c.wake_word = "vanto";
    c.ai_key = "clave-vieja";
    c.cloud_key = "nube-vieja";
    c.wake_extra = {"viejo"};
  });
  struct Caso {
    const char* body;
    std::function<void(const vantoCfg&)> check;
  };
  const std::vector<Caso> casos = {
      {R"({"voice_rate":25})", [](const vantoCfg& c) { EXPECT_EQ(c.voice_rate, 10); }},
      {R"({"voice_rate":-99})", [](const vantoCfg& c) { EXPECT_EQ(c.voice_rate, -10); }},
      {R"({"voice_rate":3})", [](const vantoCfg& c) { EXPECT_EQ(c.voice_rate, 3); }},
      {R"({"wake_word":"   "})", [](const vantoCfg& c) { EXPECT_EQ(c.wake_word, "vanto"); }},
      {R"({"wake_word":"  jarvis "})", [](const vantoCfg& c) { EXPECT_EQ(c.wake_word, "jarvis"); }},
      {R"({"trato":"   "})", [](const vantoCfg& c) { EXPECT_EQ(c.trato, ""); }},
      {R"({"trato":" señora "})", [](const vantoCfg& c) { EXPECT_EQ(c.trato, "señora"); }},
      {R"({"ai_base_url":" http://x/v1 ","ai_model":" m ","cloud_base_url":"","cloud_model":" c "})",
       [](const vantoCfg& c) {
         EXPECT_EQ(c.ai_base_url, "http://x/v1");
         EXPECT_EQ(c.ai_model, "m");
         EXPECT_EQ(c.cloud_base_url, "");
         EXPECT_EQ(c.cloud_model, "c");
       }},
      {R"({"ai_key":"","cloud_key":""})",
       [](const vantoCfg& c) {
         EXPECT_EQ(c.ai_key, "clave-vieja");
         EXPECT_EQ(c.cloud_key, "nube-vieja");
       }},
      {R"({"ai_key":"  nueva  "})", [](const vantoCfg& c) { EXPECT_EQ(c.ai_key, "nueva"); }},
      {R"({"cloud_key":"   "})", [](const vantoCfg& c) { EXPECT_EQ(c.cloud_key, ""); }},
      {R"({"ai_mode":"local"})", [](const vantoCfg& c) { EXPECT_EQ(c.ai_mode, "local"); }},
      {R"({"ai_mode":"Local"})", [](const vantoCfg& c) { EXPECT_EQ(c.ai_mode, "local"); }},
      {R"({"ai_mode":" internet"})", [](const vantoCfg& c) { EXPECT_EQ(c.ai_mode, "local"); }},
      {R"({"wake_extra":"a,, b , ,c"})",
       [](const vantoCfg& c) {
         EXPECT_EQ(c.wake_extra, (std::vector<std::string>{"a", "b", "c"}));
       }},
      {R"({"wake_extra":""})", [](const vantoCfg& c) { EXPECT_TRUE(c.wake_extra.empty()); }},
      {R"({"rules_enabled":false,"muted":true,"listen_enabled":true,"ai_enabled":true,"seguimiento":true,"local_on":true})",
       [](const vantoCfg& c) {
         EXPECT_FALSE(c.rules_enabled);
         EXPECT_TRUE(c.muted && c.listen_enabled && c.ai_enabled && c.seguimiento && c.local_on);
       }},
      // null is no value: the setting stays.
      {R"({"muted":null,"voice_rate":null,"trato":null})",
       [](const vantoCfg& c) {
         EXPECT_TRUE(c.muted);
         EXPECT_EQ(c.voice_rate, 3);
         EXPECT_EQ(c.trato, "señora");
       }},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.body);
    auto w = pedir("/panel/vanto/save", caso.body);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(cuerpo(w), (Json{{"ok", true}}));
    caso.check(vtSettings());
  }
  // What the file keeps is what the next start reads.
  vtAjustesReiniciarParaPruebas();
  vantoCfg c = vtSettings();
  EXPECT_EQ(c.ai_key, "nueva");
  EXPECT_EQ(c.wake_extra.size(), 0u);
  EXPECT_EQ(c.ai_mode, "local");
}

TEST_F(Panel, SaveRefusesBadBodiesAndChangesNothing) {
  vtUpdate([](vantoCfg& c) { c.voice_rate = 4; });
  std::string antes = leer(vtPath());
  size_t logs = logSnapshot().size();
  std::string largo = R"({"trato":")" + std::string(kVtPanelBodyCap, 'a') + R"("})";
  for (const std::string& body :
       std::vector<std::string>{"", "{", "[1]", "\"x\"", R"({"muted":"si"})", R"({"voice_rate":2.5})",
                                R"({"voice_rate":"3"})", R"({"voice_rate":99999999999999999999})",
                                R"({"wake_extra":["a","b"]})", R"({"trato":"x","ai_key":5})", largo}) {
    SCOPED_TRACE(body.substr(0, 60));
    auto w = pedir("/panel/vanto/save", body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(cuerpo(w), (Json{{"ok", false}, {"error", "datos inválidos"}}));
  }
  EXPECT_EQ(leer(vtPath()), antes);
  EXPECT_EQ(vtSettings().voice_rate, 4);
  EXPECT_EQ(vtSettings().trato, "");
  EXPECT_EQ(logSnapshot().size(), logs);
}

TEST_F(Panel, SaveOfNothingStillWritesAndLogs) {
  (void)vtSettings();
  std::remove(vtPath().c_str());
  auto w = pedir("/panel/vanto/save", "{}");
  EXPECT_EQ(w.status, 200);
  EXPECT_FALSE(leer(vtPath()).empty());
  LogEntry e = ultimoLog();
  EXPECT_EQ(e.origen, "panel");
  EXPECT_EQ(e.accion, "ajustes de Vanto guardados");
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(e.res, "");
}

// ---- state -------------------------------------------------------------------------------------

TEST_F(Panel, StateShowsSettingsButNeverTheKeys) {
  auto w = pedir(
      "/panel/vanto/save",
      R"({"ai_key":"SECRETO-LOCAL-123","cloud_key":"SECRETO-NUBE-456","trato":" ","wake_extra":"jarvis, viernes"})");
  ASSERT_EQ(w.status, 200);
  vtUpdate([](vantoCfg& c) {
    c.ai_mode = "marte";
    c.learned = {{"buenas noches", "apaga la pantalla", "panel"}};
  });
  vtAddHist("10:00:00", "panel", "hola", "hola jefe", "");

  auto r = pedir("/panel/vanto/state", "", true, "GET");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body.find("SECRETO"), std::string::npos);
  Json st = cuerpo(r);
  EXPECT_EQ(st["version"], "2.9.3");
  EXPECT_TRUE(st["listen"].contains("estado"));
  Json s = st["settings"];
  EXPECT_EQ(s["ai_key_set"], true);
  EXPECT_EQ(s["cloud_key_set"], true);
  EXPECT_FALSE(s.contains("ai_key"));
  EXPECT_FALSE(s.contains("cloud_key"));
  EXPECT_EQ(s["trato"], "jefe");
  EXPECT_EQ(s["ai_mode"], "auto");
  EXPECT_EQ(s["wake_extra"], (Json{"jarvis", "viernes"}));
  EXPECT_EQ(s["learned"], (Json::parse(R"([{"cuando":"buenas noches","orden":"apaga la pantalla"}])")));
  EXPECT_TRUE(s["programas"].is_array());
  EXPECT_EQ(s["recordatorios"], nullptr);
  EXPECT_EQ(st["history"][0]["usuario"], "hola");
  for (const char* k : {"rules_enabled", "muted", "voice_rate", "listen_enabled", "wake_word", "ai_enabled",
                        "ai_base_url", "ai_model", "cloud_base_url", "cloud_model", "local_on", "seguimiento"})
    EXPECT_TRUE(s.contains(k)) << k;
  // The odd mode is only shown as auto; the file keeps it, and keeps the keys protected.
  std::string file = leer(vtPath());
  EXPECT_NE(file.find("\"ai_mode\": \"marte\""), std::string::npos);
  EXPECT_EQ(file.find("SECRETO"), std::string::npos);
  EXPECT_EQ(vtSettings().cloud_key, "SECRETO-NUBE-456");
}

// ---- chat --------------------------------------------------------------------------------------

TEST_F(Panel, ChatRunsTheOrderAsTheOwner) {
  for (const std::string& body :
       std::vector<std::string>{"", "no es json", R"({"texto":"   "})", R"({"texto":5})", "[]",
                                R"({"texto":")" + std::string(kVtPanelBodyCap, 'a') + "\"}"}) {
    SCOPED_TRACE(body.substr(0, 40));
    auto w = pedir("/panel/vanto/chat", body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(cuerpo(w), (Json{{"ok", false}, {"error", "escribe una orden"}}));
  }
  EXPECT_TRUE(llamadas().empty());

  auto w = pedir("/panel/vanto/chat", R"({"texto":"toma una captura de pantalla"})");
  ASSERT_EQ(w.status, 200);
  Json j = cuerpo(w);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["reply"], "Listo, tomé la captura.");
  EXPECT_EQ(j["resultado"]["content"][0]["type"], "image");
  EXPECT_EQ(j["history"].back()["usuario"], "toma una captura de pantalla");
  ASSERT_EQ(llamadas().size(), 1u);
  EXPECT_EQ(llamadas()[0].origen, "vanto panel");

  // An order without a result of its own answers no resultado.
  j = cuerpo(pedir("/panel/vanto/chat", R"({"texto":"sube el volumen"})"));
  EXPECT_EQ(j["reply"], "Listo, subí el volumen.");
  EXPECT_FALSE(j.contains("resultado"));
  // The owner's order that only the owner may give.
  j = cuerpo(pedir("/panel/vanto/chat", R"({"texto":"quita las confirmaciones"})"));
  EXPECT_NE(j["reply"].get<std::string>(), vtSoloDueno);
}

TEST_F(Panel, RoutesAreBehindThePanelGuard) {
  vtUpdate([](vantoCfg& c) { c.muted = false; });
  for (const char* p : {"/panel/vanto/state", "/panel/vanto/chat", "/panel/vanto/save"}) {
    SCOPED_TRACE(p);
    auto w = pedir(p, R"({"texto":"sube el volumen","muted":true})", false);
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, "prohibido\n");
  }
  EXPECT_TRUE(llamadas().empty());
  EXPECT_FALSE(vtSettings().muted);
  // Any method reaches the handler.
  EXPECT_EQ(pedir("/panel/vanto/state", "", true, "PUT").status, 200);
}

TEST_F(Panel, PageCarriesTheCard) {
  std::string page = panelPagina();
  size_t card = page.find("<section class=\"card full\" id=\"card-vanto\">");
  ASSERT_NE(card, std::string::npos);
  // Its style in the page's style sheet, its script in the page's one script after the shared part.
  EXPECT_LT(page.find("#card-vanto .vt-cols"), page.find("<body>"));
  EXPECT_GT(page.find("vtTarea(\"vanto\", refrescar)"), page.find("function vtAlArrancar"));
  EXPECT_EQ(page.find("{{NUBE_BASE}}"), std::string::npos);
  EXPECT_NE(page.find(std::string("placeholder=\"") + vtNubeBaseDefecto + "\""), std::string::npos);
}

// ---- vanto_orden -------------------------------------------------------------------------------

TEST_F(Panel, OrderToolRunsWithTheRightsOfAnAI) {
  ASSERT_TRUE(toolByName.count("vanto_orden"));
  const Tool& t = *toolByName["vanto_orden"];
  EXPECT_EQ(t.Cat, "vanto");
  EXPECT_EQ(t.Schema["required"], (Json{"texto"}));
  EXPECT_EQ(t.Schema["properties"]["texto"], (Json{{"type", "string"}, {"description", "La orden en español"}}));
  EXPECT_EQ(categoryLabels["vanto"], "Vanto (órdenes en español: abrir, volumen, energía, archivos…)");

  const std::string ai = "local MCP [claude]";
  for (const char* texto : {"", "   "}) {
    ToolResult r = callTool("vanto_orden", Json{{"texto", texto}}, ai);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.content[0]["text"], "Error: falta el texto de la orden");
  }
  EXPECT_TRUE(callTool("vanto_orden", Json::object(), ai).isError);

  limpiar();
  ToolResult r = callTool("vanto_orden", Json{{"texto", "sube el volumen"}}, ai);
  EXPECT_FALSE(r.isError);
  ASSERT_EQ(r.content.size(), 1u);
  EXPECT_EQ(r.content[0]["text"], "Listo, subí el volumen.");
  auto ll = llamadas();
  ASSERT_EQ(ll.size(), 2u);
  EXPECT_EQ(ll[0].tool, "vanto_orden");
  EXPECT_EQ(ll[0].origen, ai);
  EXPECT_EQ(ll[1].tool, "volumen");
  EXPECT_EQ(ll[1].origen, "vanto remoto");
  EXPECT_EQ(vtGetHist().back().origen, "remoto");

  // Even when the owner's panel calls the tool, the order is not the owner's.
  for (const std::string& origen : {ai, std::string("panel")}) {
    limpiar();
    r = callTool("vanto_orden", Json{{"texto", "quita las confirmaciones"}}, origen);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.content[0]["text"], vtSoloDueno);
    r = callTool("vanto_orden", Json{{"texto", "cuando diga hola entonces apaga la compu"}}, origen);
    EXPECT_TRUE(r.isError);
    EXPECT_TRUE(vtSettings().learned.empty());
  }

  // The reply first, then the order's own result.
  r = callTool("vanto_orden", Json{{"texto", "toma una captura de pantalla"}}, ai);
  EXPECT_FALSE(r.isError);
  ASSERT_EQ(r.content.size(), 3u);
  EXPECT_EQ(r.content[0]["text"], "Listo, tomé la captura.");
  EXPECT_EQ(r.content[1]["type"], "image");
  EXPECT_EQ(r.content[2]["text"], "captura 1x1");

  // A failed order hands back no result, and is still a failure for the AI.
  falla_["volumen"] = "sin mezclador";
  r = callTool("vanto_orden", Json{{"texto", "sube el volumen"}}, ai);
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.content.size(), 1u);
  EXPECT_NE(r.content[0]["text"].get<std::string>().find("sin mezclador"), std::string::npos);
}

// While the owner has paused the AIs, their order never reaches the interpreter.
TEST_F(Panel, OrderToolStopsAtThePauseGate) {
  ganchos.pausaIA = [](const std::string& origin, const std::string&) {
    return vtEsDueno(origin) ? std::string() : std::string("pausado por el dueño");
  };
  ToolResult r = callTool("vanto_orden", Json{{"texto", "sube el volumen"}}, "local MCP [claude]");
  EXPECT_TRUE(r.isError);
  EXPECT_TRUE(vtGetHist().empty());
  for (const auto& l : llamadas()) EXPECT_NE(l.tool, "volumen");
}

}  // namespace
