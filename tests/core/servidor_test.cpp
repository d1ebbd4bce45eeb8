#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http_test_util.h"

namespace {
struct Servidor : ServerFixtureBase, ::testing::Test {};

bool logHas(const std::string& accion, const std::string& res = "\x01") {
  for (const auto& e : logSnapshot())
    if (e.accion == accion && (res == "\x01" || e.res == res)) return true;
  return false;
}
size_t logCount(const std::string& accion) {
  size_t n = 0;
  for (const auto& e : logSnapshot()) n += e.accion == accion;
  return n;
}
}  // namespace

// ---- matching and request facts ---------------------------------------------------------------

TEST_F(Servidor, RouteMatchingMostSpecificWinsRestReachesRoot) {
  addRoute({"/d/", Guard::none, [](HttpReply& w, HttpRequest&) { w.write("d"); }});
  auto t = mux();
  struct Case {
    std::string path, route;
  } cases[] = {
      {"/ping", "/ping"},           {"/ping/", "/"},          {"/panel/state", "/panel/state"},
      {"/panel/state/x", "/"},      {"/api/tools", "/api/tools"}, {"/api/volumen", "/api/"},
      {"/api/", "/api/"},           {"/api", "/"},            {"/api/_stop", "/api/_stop"},
      {"/mcp", "/mcp"},             {"/mcp/x", "/"},          {"/nada", "/"},
      {"/d/abc/def", "/d/"},        {"/api/openapi.json", "/api/openapi.json"},
  };
  for (const auto& c : cases) {
    const Route* r = matchRoute(t, c.path);
    ASSERT_NE(r, nullptr) << c.path;
    EXPECT_EQ(r->path, c.route) << c.path;
  }
  // A path that nothing else serves reaches the page route, which answers 404.
  HttpReply w = serve({"GET", "/no/existe"});
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(Servidor, LoopbackLocalPanelAndOriginLabel) {
  struct Case {
    std::string remote, host;
    bool loop, panel;
    std::string label;
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1:8765", true, true, "local"},
      {"127.5.6.7:5000", "localhost", true, true, "local"},
      {"127.0.0.1:5000", "LOCALHOST", true, false, "local"},
      {"[::1]:5000", "[::1]:8765", true, true, "local"},
      {"[::1]:5000", "[::1]", true, true, "local"},
      {"[::1]:5000", "::1", true, true, "local"},
      {"127.0.0.1:5000", "192.168.1.20:8765", true, false, "local"},
      {"192.168.1.30:5000", "127.0.0.1:8765", false, false, "red 192.168.1.30"},
      {"[fe80::1]:5000", "localhost", false, false, "red fe80::1"},
      {"garbage", "localhost", false, false, "red "},
      {"127.0.0.1", "localhost", false, false, "red "},
  };
  for (const auto& c : cases) {
    HttpRequest r = makeRequest({"GET", "/", {{"Host", c.host}}, "", c.remote});
    EXPECT_EQ(isLoopback(r), c.loop) << c.remote;
    EXPECT_EQ(isLocalPanel(r), c.panel) << c.remote << " " << c.host;
    EXPECT_EQ(originLabel(r), c.label) << c.remote;
  }
  HttpRequest r = makeRequest({"GET", "/", {}, "", "10.0.0.2:1"});
  EXPECT_EQ(vtOrigen(r, " API"), "red 10.0.0.2 API [sin nombre]");
  r.setHeader("x-vanto-quien", "Gemini");
  EXPECT_EQ(vtOrigen(r, " MCP"), "red 10.0.0.2 MCP [Gemini]");
}

TEST_F(Servidor, QueryDecoding) {
  HttpRequest r = makeRequest({"GET", "/api/x?a=1&b=hola+mundo&c=%C3%B1&a=2&d&key=k%2B1"});
  EXPECT_EQ(r.query("a"), "1");
  EXPECT_EQ(r.query("b"), "hola mundo");
  EXPECT_EQ(r.query("c"), "ñ");
  EXPECT_EQ(r.query("d"), "");
  EXPECT_EQ(r.query("key"), "k+1");
  EXPECT_EQ(r.queryParams().size(), 6u);
}

// ---- guards -----------------------------------------------------------------------------------

TEST_F(Servidor, PanelGuardTable) {
  struct Case {
    std::string remote, host, token;
    bool lan;
    int status;
  } cases[] = {
      {"127.0.0.1:1", "127.0.0.1:8765", "good", false, 200},
      {"127.0.0.1:1", "localhost", "good", false, 200},
      {"127.0.0.1:1", "Localhost", "good", false, 403},
      {"127.0.0.1:1", "192.168.1.5:8765", "good", true, 403},
      {"192.168.1.9:1", "127.0.0.1:8765", "good", true, 403},
      {"127.0.0.1:1", "127.0.0.1:8765", "bad", false, 403},
      {"127.0.0.1:1", "127.0.0.1:8765", "", false, 403},
      {"127.0.0.1:1", "127.0.0.1:8765", "short", false, 403},
  };
  for (const auto& c : cases) {
    Config k = base;
    k.allow_lan = c.lan;
    setCfg(k);
    HttpHeaders h = {{"Host", c.host}};
    if (c.token == "good") h.emplace_back("X-Panel-Token", panelToken);
    else if (c.token == "bad") h.emplace_back("X-Panel-Token", std::string(panelToken.size(), '0'));
    else if (c.token == "short") h.emplace_back("X-Panel-Token", panelToken.substr(0, 31));
    HttpReply w = serve({"GET", "/panel/state", h, "", c.remote});
    EXPECT_EQ(w.status, c.status) << c.remote << " " << c.host << " " << c.token;
    if (c.status == 403) {
      EXPECT_EQ(w.body, "prohibido\n");
    }
  }
}

TEST_F(Servidor, ApiGuardTable) {
  ASSERT_EQ(replyJson(panel("/panel/ia-claves", R"({"accion":"nueva","nombre":"Pausada"})"))["ok"], true);
  std::string paused = replyJson(panel("/panel/ia-claves", R"({"accion":"nueva","nombre":"Otra"})"))["clave"];
  // Rename trick not needed: pause "Otra" and use its key.
  ASSERT_EQ(replyJson(panel("/panel/ia-claves", R"({"accion":"pausar","nombre":"Otra"})"))["ok"], true);
  struct Case {
    std::string name, remote;
    bool lan;
    HttpHeaders h;
    std::string query;
    int status;
    std::string body;       // expected body start
    std::string logAccion;  // expected new log line ("" none)
  } cases[] = {
      {"local key header", "127.0.0.1:1", false, {{"X-Api-Key", base.local_key}}, "", 200, "{\"tools\"", ""},
      {"bearer", "127.0.0.1:1", false, {{"Authorization", "Bearer " + base.local_key}}, "", 200, "{\"tools\"", ""},
      {"query key", "127.0.0.1:1", false, {}, "?key=" + base.local_key, 200, "{\"tools\"", ""},
      {"no key", "127.0.0.1:1", false, {}, "", 401, "{\"error\":\"clave inválida\"}", ""},
      {"wrong header", "127.0.0.1:1", false, {{"X-Api-Key", "nope"}}, "", 401, "{\"error\"", "intento con clave equivocada"},
      {"wrong bearer", "127.0.0.1:1", false, {{"Authorization", "Bearer nope"}}, "", 401, "{\"error\"", "intento con clave equivocada"},
      {"wrong query only", "127.0.0.1:1", false, {}, "?key=nope", 401, "{\"error\"", ""},
      {"paused", "127.0.0.1:1", false, {{"X-Api-Key", paused}}, "", 401, "{\"error\"", "rechazada la clave pausada de Otra"},
      {"lan off", "192.168.1.9:1", false, {{"X-Api-Key", base.local_key}}, "", 403, "acceso por red desactivado\n", ""},
      {"lan on", "192.168.1.9:1", true, {{"X-Api-Key", base.local_key}}, "", 200, "{\"tools\"", ""},
      {"lan on wrong", "192.168.1.9:1", true, {{"X-Api-Key", "x"}}, "", 401, "{\"error\"", "intento con clave equivocada"},
  };
  for (const auto& c : cases) {
    Config k = base;
    k.allow_lan = c.lan;
    setCfg(k);
    size_t before = logSnapshot().size();
    HttpHeaders h = c.h;
    h.emplace_back("Host", "127.0.0.1:8765");
    HttpReply w = serve({"GET", "/api/tools" + c.query, h, "", c.remote});
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_TRUE(startsWith(w.body, c.body)) << c.name << ": " << w.body;
    auto log = logSnapshot();
    if (c.logAccion.empty()) {
      EXPECT_EQ(log.size(), before) << c.name;
    } else {
      ASSERT_GT(log.size(), before) << c.name;
      EXPECT_EQ(log.back().origen, "acceso") << c.name;
      EXPECT_EQ(log.back().accion, c.logAccion) << c.name;
      EXPECT_EQ(log.back().res, peerHost(c.remote)) << c.name;
      EXPECT_FALSE(log.back().ok);
    }
    if (c.status == 401) {
      EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
    }
    // The query key never reaches a log line.
    for (const auto& e : logSnapshot()) EXPECT_EQ((e.accion + e.res).find(base.local_key), std::string::npos);
  }
}

TEST_F(Servidor, ApiGuardReplacesCallerNameWithTheKeysName) {
  std::string key = replyJson(panel("/panel/ia-claves", R"({"accion":"nueva","nombre":"Gemini"})"))["clave"];
  std::string seen;
  addRoute({"/api/quien", Guard::api, [&](HttpReply& w, HttpRequest& r) { seen = vtOrigen(r, " API"); }});
  serve({"GET", "/api/quien", {{"X-Vanto-Quien", "Impostor"}, {"X-Api-Key", key}}});
  EXPECT_EQ(seen, "local API [Gemini]");
  serve({"GET", "/api/quien", {{"X-Vanto-Quien", "Impostor"}, {"X-Api-Key", base.local_key}}});
  EXPECT_EQ(seen, "local API [clave principal]");
}

// ---- core routes ------------------------------------------------------------------------------

TEST_F(Servidor, PingAnswersAnyPeerAndMethod) {
  for (auto [m, peer] : {std::pair{"GET", "127.0.0.1:1"}, {"POST", "8.8.8.8:1"}, {"DELETE", "[::1]:2"}}) {
    HttpReply w = serve({m, "/ping", {}, "", peer});
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{\"app\":\"vanto-control-windows\",\"version\":\"2.9.3\"}\n");
    EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST_F(Servidor, PageCarriesTokenOnlyForLocalHost) {
  HttpReply w = serve({"GET", "/", {{"Host", "127.0.0.1:8765"}}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.header("X-Frame-Options"), "DENY");
  EXPECT_NE(w.body.find(panelToken), std::string::npos);
  EXPECT_EQ(w.body.find("{{TOKEN}}"), std::string::npos);
  EXPECT_EQ(serve({"GET", "/", {{"Host", "127.0.0.1:8765"}}}).body, w.body);  // same run, same token
  HttpReply far = serve({"GET", "/", {{"Host", "192.168.1.2:8765"}}});
  EXPECT_EQ(far.status, 403);
  EXPECT_EQ(far.body, "El panel de VANTO CONTROL WINDOWS solo se abre desde esta PC (http://127.0.0.1).\n");
  EXPECT_EQ(serve({"GET", "/index.html", {{"Host", "127.0.0.1"}}}).status, 404);
}

TEST_F(Servidor, StateReplyShape) {
  for (int i = 0; i < 3; i++) addLog("prueba", "linea " + std::to_string(i), true, "");
  Json j = replyJson(panel("/panel/state", "", "GET"));
  EXPECT_EQ(j["version"], "2.9.3");
  EXPECT_EQ(j["cfg"]["local_key"], base.local_key);
  EXPECT_FALSE(j["cfg"].contains("local_key_protected"));
  EXPECT_EQ(j["remoto"], "desactivado");
  EXPECT_EQ(j["ultimo_contacto"], "");
  EXPECT_EQ(j["categorias"]["entrada"], "Mouse y teclado");
  EXPECT_EQ(j["herramientas"], toolDefs().size());
  ASSERT_TRUE(j["log"].is_array());
  EXPECT_EQ(j["log"][0]["accion"], "linea 2");  // newest first
  EXPECT_TRUE(j["ips"].is_array());
  for (auto& ip : j["ips"]) EXPECT_FALSE(startsWith(ip.get<std::string>(), "127."));
  EXPECT_TRUE(j.contains("error_puerto"));
}

TEST_F(Servidor, SaveKeepsPortZeroAndRejectsBadBodies) {
  if (!dpapiWorks()) GTEST_SKIP() << "data protection not available in this build";
  HttpReply w = panel("/panel/save", R"({"device_name":"  Mi PC ","port":0,"server_url":" https://x/ ","disabled":{"comandos":true,"entrada":false},"local_key":"robada","device_id":"otra"})");
  ASSERT_EQ(w.status, 200) << w.body;
  Json j = replyJson(w);
  EXPECT_EQ(j, (Json{{"ok", true}, {"reinicio_red", false}, {"puerto", 8765}}));
  Config c = getCfg();
  EXPECT_EQ(c.device_name, "Mi PC");
  EXPECT_EQ(c.port, 8765);
  EXPECT_EQ(c.server_url, "https://x/");
  EXPECT_EQ(c.local_key, base.local_key);
  EXPECT_EQ(c.device_id, "dev1");
  EXPECT_EQ(c.disabled, (std::map<std::string, bool>{{"comandos", true}}));
  EXPECT_TRUE(logHas("configuración guardada"));

  for (const char* bad : {"no es json", "[1,2]", R"({"port":"80"})", R"({"allow_lan":"si"})"}) {
    HttpReply b = panel("/panel/save", bad);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(replyJson(b), (Json{{"ok", false}, {"error", "datos inválidos"}})) << bad;
  }
  EXPECT_EQ(getCfg().device_name, "Mi PC");

  // An empty name becomes the computer's name.
  panel("/panel/save", R"({"device_name":" "})");
  EXPECT_EQ(getCfg().device_name, hostName());
}

TEST_F(Servidor, RegenRefusesTheOldKeyAndLogsIt) {
  std::string old = base.local_key;
  Json j = replyJson(panel("/panel/regen"));
  ASSERT_EQ(j["ok"], true);
  std::string fresh = j["local_key"];
  EXPECT_EQ(fresh.size(), 40u);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(getCfg().local_key, fresh);
  EXPECT_TRUE(logHas("nueva clave local generada"));
  size_t before = logCount("intento con clave equivocada");
  EXPECT_EQ(api("GET", "/api/tools").status, 401);  // still sends the old key in a header
  EXPECT_EQ(logCount("intento con clave equivocada"), before + 1);
  EXPECT_EQ(serve({"GET", "/api/tools", {{"X-Api-Key", fresh}}}).status, 200);
}

// On a folder that refuses writes, a new key is not made: the route answers the write error, the
// old key stays the valid one now and after a restart.
TEST_F(Servidor, RegenThatCannotBeSavedChangesNothing) {
  if (!dpapiWorks()) GTEST_SKIP() << "data protection not available in this build";
  ASSERT_TRUE(saveCfgFile(base));
  std::string old = base.local_key;
  size_t made = logCount("nueva clave local generada");
  HttpReply w;
  {
    CarpetaSoloLectura ro(cfgDir());
    if (!ro.hecho) GTEST_SKIP() << "this file system cannot make a folder read-only";
    w = panel("/panel/regen");
  }
  EXPECT_EQ(w.status, 500);
  Json j = replyJson(w);
  EXPECT_EQ(j["ok"], false);
  EXPECT_NE(j.value("error", "").find("no se pudo escribir"), std::string::npos) << j;
  EXPECT_FALSE(j.contains("local_key"));
  EXPECT_EQ(getCfg().local_key, old);
  EXPECT_EQ(api("GET", "/api/tools").status, 200);  // the old key still opens
  EXPECT_TRUE(logHas("no se pudo guardar la nueva clave local"));
  EXPECT_EQ(logCount("nueva clave local generada"), made);
  EXPECT_EQ(loadCfg().local_key, old);  // and so it does after a restart
  // Once the folder takes writes again, the same route works.
  Json ok = replyJson(panel("/panel/regen"));
  ASSERT_EQ(ok["ok"], true);
  EXPECT_EQ(loadCfg().local_key, ok["local_key"]);
}

TEST_F(Servidor, PanelTestRunsThroughCallTool) {
  Json j = replyJson(panel("/panel/test", R"({"tool":"clic","args":{"x":5}})"));
  EXPECT_EQ(j["content"][0]["text"], "hecho clic");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second["x"], 5);
  Json bad = replyJson(panel("/panel/test", "roto"));
  EXPECT_EQ(bad["isError"], true);
  EXPECT_EQ(bad["content"][0]["text"], "Herramienta desconocida: ");
}

TEST_F(Servidor, StopRoutesReplyThenStop) {
  std::string limited = replyJson(panel("/panel/ia-claves", R"({"accion":"nueva","nombre":"Solo","permisos":"pantalla"})"))["clave"];
  int stops = 0;
  auto saved = vtDetenerProceso;
  vtDetenerProceso = [&] { stops++; };
  HttpReply a = panel("/panel/stop", "", "GET");
  HttpReply b = api("POST", "/api/_stop");
  HttpReply refused = serve({"POST", "/api/_stop"});
  // Only the main key stops the agent: a key allowed only screenshots does not.
  HttpReply other = serve({"POST", "/api/_stop", {{"Host", "127.0.0.1:8765"}, {"Authorization", "Bearer " + limited}}});
  vtDetenerProceso = saved;
  EXPECT_EQ(replyJson(a), (Json{{"ok", true}}));
  EXPECT_EQ(replyJson(b), (Json{{"ok", true}}));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(replyJson(other), (Json{{"ok", false}, {"error", "solo la clave principal puede detener el agente"}}));
  EXPECT_EQ(stops, 2);
  // Each stop and the refusal are logged with who asked.
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& e : logSnapshot())
    if (e.accion == "agente detenido" || startsWith(e.accion, "detener el agente")) seen.emplace_back(e.origen, e.ok);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"panel", true}, {"local API [clave principal]", true}, {"local API [Solo]", false}}));
}

// ---- MCP --------------------------------------------------------------------------------------

TEST_F(Servidor, McpMessages) {
  struct Case {
    std::string body;
    int status;
    std::string reply;  // exact body without the line end ("" for none)
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})", 200,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"método no soportado: notifications/initialized"}})"},
      {R"({"jsonrpc":"2.0","id":"abc","method":"ping"})", 200, R"({"jsonrpc":"2.0","id":"abc","result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"(  {"id":1,"method":"prompts/list"}  )", 200, R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[]}})"},
      {R"({"id":1,"method":"resources/list"})", 200, R"({"jsonrpc":"2.0","id":1,"result":{"resources":[]}})"},
      {R"({"id":1,"method":)", 200, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"JSON inválido"}})"},
      {R"([{"id":1,"method":)", 200, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"JSON inválido"}})"},
      {R"({"id":1,"method":5})", 200, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"JSON inválido"}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"}])", 200,
       R"([{"jsonrpc":"2.0","id":1,"result":{}}])"},
      {R"([{"method":"a"},{"method":"b"}])", 202, ""},
      {"[]", 202, ""},
      {R"({"id":7,"method":"tools/call"})", 200,
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"parámetros inválidos"}})"},
      {R"({"id":7,"method":"tools/call","params":{"name":1}})", 200,
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"parámetros inválidos"}})"},
      {R"({"id":8,"method":"tools/call","params":{"name":"nada"}})", 200,
       R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"text":"Herramienta desconocida: nada","type":"text"}],"isError":true}})"},
  };
  for (const auto& c : cases) {
    HttpReply w = api("POST", "/mcp", c.body);
    EXPECT_EQ(w.status, c.status) << c.body;
    if (c.reply.empty()) EXPECT_EQ(w.body, "") << c.body;
    else EXPECT_EQ(w.body, c.reply + "\n") << c.body;
  }
  HttpReply get = api("GET", "/mcp");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.header("Allow"), "POST");
  EXPECT_EQ(get.body, "usa POST\n");
}

TEST_F(Servidor, McpInitializeListAndCall) {
  Json init = replyJson(api("POST", "/mcp", R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","clientInfo":{"name":"cli","version":"1.0"}}})"));
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(init["result"]["serverInfo"], (Json{{"name", "vanto-control-windows"}, {"version", "2.9.3"}}));
  EXPECT_EQ(init["result"]["capabilities"], (Json{{"tools", {{"listChanged", false}}}}));
  EXPECT_TRUE(logHas("se conectó cli 1.0"));
  Json bare = replyJson(api("POST", "/mcp", R"({"id":2,"method":"initialize"})"));
  EXPECT_EQ(bare["result"]["protocolVersion"], "2025-06-18");

  Json list = replyJson(api("POST", "/mcp", R"({"id":3,"method":"tools/list"})"));
  ASSERT_EQ(list["result"]["tools"].size(), toolList.size());
  EXPECT_EQ(list["result"]["tools"][0]["name"], "captura_pantalla");
  EXPECT_EQ(list["result"]["tools"][3]["description"].get<std::string>().size(), 1500u);

  Json call = replyJson(api("POST", "/mcp", R"({"id":4,"method":"tools/call","params":{"name":"clic","arguments":{"x":3}}})"));
  EXPECT_EQ(call["result"]["content"][0]["text"], "hecho clic");
  EXPECT_FALSE(call["result"].contains("isError"));
}

TEST_F(Servidor, McpOriginCarriesTheCallersName) {
  api("POST", "/mcp", R"({"id":1,"method":"initialize","params":{}})");
  auto log = logSnapshot();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const LogEntry& e) { return e.origen == "local MCP [clave principal]"; }));
}

// ---- tool API, function list, OpenAPI -------------------------------------------------------

TEST_F(Servidor, ToolApiArgumentsFromQueryOrBody) {
  Json r = replyJson(api("GET", "/api/volumen?accion=fijar&nivel=30&key=" + base.local_key, "", {}));
  EXPECT_EQ(r["content"][0]["text"], "hecho volumen");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second, (Json{{"accion", "fijar"}, {"nivel", "30"}}));
  api("POST", "/api/clic", R"({"x":12,"boton":"derecho"})");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].second, (Json{{"x", 12}, {"boton", "derecho"}}));
  api("POST", "/api/clic", "[1,2]");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].second, Json::object());
  Json unknown = replyJson(api("POST", "/api/no_existe", "{}"));
  EXPECT_EQ(unknown["isError"], true);
  EXPECT_EQ(api("POST", "/api/no_existe", "{}").status, 200);
}

TEST_F(Servidor, FunctionListAndOpenApiCutDescriptions) {
  Json f = replyJson(api("GET", "/api/funciones"));
  auto& tools = f["openai"]["tools"];
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0]["type"], "function");
  EXPECT_EQ(tools[3]["function"]["description"].get<std::string>().size(), 1000u);
  EXPECT_EQ(tools[3]["function"]["parameters"], (Json{{"type", "object"}, {"properties", {{"x", pNum("x")}}}}));
  EXPECT_EQ(f["gemini"]["tools"][0]["functionDeclarations"][2], tools[2]["function"]);
  EXPECT_TRUE(startsWith(f["como_usar"].get<std::string>(), "Ejecuta una función con POST /api/<nombre>"));

  Json o = replyJson(api("GET", "/api/openapi.json"));
  EXPECT_EQ(o["openapi"], "3.1.0");
  EXPECT_EQ(o["servers"][0]["url"], "http://127.0.0.1:8765");
  EXPECT_EQ(o["paths"]["/api/volumen"]["post"]["summary"].get<std::string>().size(), 300u);
  EXPECT_EQ(o["paths"]["/api/clic"]["post"]["operationId"], "clic");
  EXPECT_EQ(o["security"], (Json::array({Json{{"clave", Json::array()}}})));

  Config c = base;
  c.disabled["comandos"] = true;
  setCfg(c);
  Json f2 = replyJson(api("GET", "/api/funciones"));
  for (auto& t : f2["openai"]["tools"]) EXPECT_NE(t["function"]["name"], "ejecutar_comando");
  EXPECT_EQ(f2["openai"]["tools"].size(), 3u);
  EXPECT_FALSE(replyJson(api("GET", "/api/openapi.json"))["paths"].contains("/api/ejecutar_comando"));
  EXPECT_EQ(vtFuncionesOpenAI({"clic"}).size(), 2u);
}

TEST_F(Servidor, SchemaWithoutPropertiesStillGetsThem) {
  Tool t{"t", "d", "sistema", Json{{"type", "object"}, {"required", {"a"}}}, nullptr};
  EXPECT_EQ(vtParamsDe(t), (Json{{"type", "object"}, {"properties", Json::object()}, {"required", {"a"}}}));
}

// ---- real sockets -----------------------------------------------------------------------------

namespace {
struct Live : Servidor {
  int port = 0;
  void SetUp() override {
    port = freePort();
    Config c = base;
    c.port = port;
    setCfg(c);
    base = c;
    startHTTP();
    ASSERT_EQ(serverPort(), port) << portErrorText();
  }
  void TearDown() override {
    stopHTTP();
    clk::setScale(1.0);
  }
};
}  // namespace

TEST_F(Live, PingAndKeepAlive) {
  int s = connectLoopback(port);
  ASSERT_GE(s, 0);
  std::string pending;
  sendAll(s, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\nPOST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  RawReply a = readReply(s, pending);
  RawReply b = readReply(s, pending);
  ::close(s);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "{\"app\":\"vanto-control-windows\",\"version\":\"2.9.3\"}\n");
  EXPECT_NE(lower(a.head).find("content-type: application/json; charset=utf-8"), std::string::npos);
  EXPECT_TRUE(agentRunning(port));
}

TEST_F(Live, BodyCutAtTheRoutesCap) {
  // A valid body beyond 64 KiB is read only up to the cap, so it no longer decodes.
  std::string big = R"({"accion":"nueva","nombre":"Gemini","relleno":")" + std::string(70000, 'x') + "\"}";
  std::string head = "POST /panel/ia-claves HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Panel-Token: " + panelToken +
                     "\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n";
  RawReply r = httpOnce(port, head + big);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("pon un nombre"), std::string::npos);
  // The same request under the cap passes.
  std::string small = R"({"accion":"nueva","nombre":"Gemini"})";
  head = "POST /panel/ia-claves HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Panel-Token: " + panelToken +
         "\r\nContent-Length: " + std::to_string(small.size()) + "\r\n\r\n";
  RawReply ok = httpOnce(port, head + small);
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(Live, McpOverSocketWithChunkedBody) {
  std::string msg = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  char len[16];
  snprintf(len, sizeof len, "%zx", msg.size());
  std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + base.local_key +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n" + len + "\r\n" + msg + "\r\n0\r\n\r\n";
  RawReply r = httpOnce(port, req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

TEST_F(Live, HeaderTimeOutClosesASilentConnection) {
  clk::setScale(0.01);  // the 15 s header wait lasts 150 ms
  int s = connectLoopback(port);
  ASSERT_GE(s, 0);
  sendAll(s, "GET /ping HTTP/1.1\r\nHost: x\r\n");  // never finished
  char b[64];
  ssize_t n = ::recv(s, b, sizeof b, 0);
  ::close(s);
  EXPECT_EQ(n, 0);  // closed by the server, nothing sent
}

TEST_F(Live, RestartMovesToTheNewPort) {
  int other = freePort();
  Config c = getCfg();
  c.port = other;
  setCfg(c);
  startHTTP();
  EXPECT_EQ(serverPort(), other);
  EXPECT_TRUE(agentRunning(other));
  EXPECT_FALSE(agentRunning(port));
  EXPECT_TRUE(logHas("servidor local en 127.0.0.1:" + std::to_string(other)));
}

TEST_F(Live, PortInUseIsReportedAndKept) {
  // A second listener on the same port fails while the first one runs elsewhere.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  int busy = freePort();
  a.sin_port = htons(static_cast<uint16_t>(busy));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  Config c = getCfg();
  c.port = busy;
  setCfg(c);
  startHTTP();
  ::close(holder);
  EXPECT_EQ(serverPort(), 0);
  std::string err = portErrorText();
  EXPECT_TRUE(startsWith(err, "No se pudo usar el puerto " + std::to_string(busy) + ": ")) << err;
  EXPECT_TRUE(logHas("servidor local", err));
  Json st = replyJson(panel("/panel/state", "", "GET"));
  EXPECT_EQ(st["error_puerto"], err);
}

TEST_F(Live, SaveWithNewPortMovesTheServerShortlyAfter) {
  if (!dpapiWorks()) GTEST_SKIP() << "data protection not available in this build";
  int other = freePort();
  std::string body = R"({"device_name":"pc","port":)" + std::to_string(other) + "}";
  std::string req = "POST /panel/save HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Panel-Token: " + panelToken +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  RawReply r = httpOnce(port, req);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(replyJson(HttpReply{200, {}, r.body}), (Json{{"ok", true}, {"reinicio_red", true}, {"puerto", other}}));
  bool moved = false;
  for (int i = 0; i < 100 && !moved; i++) {
    clk::sleep(std::chrono::milliseconds(50));
    moved = serverPort() == other;
  }
  EXPECT_TRUE(moved);
  EXPECT_TRUE(agentRunning(other));
}

TEST_F(Live, ToolApiBodyBeyond30MiBIsCutAndLeavesNoArguments) {
  std::string big = R"({"x":")" + std::string(kBody30MiB, 'a') + "\"}";
  std::string head = "POST /api/clic HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: " + base.local_key +
                     "\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n";
  RawReply r = httpOnce(port, head + big);
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second, Json::object());
  std::string small = R"({"x":7})";
  head = "POST /api/clic HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: " + base.local_key +
         "\r\nContent-Length: " + std::to_string(small.size()) + "\r\n\r\n";
  httpOnce(port, head + small);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].second, (Json{{"x", 7}}));
}

TEST_F(Live, StreamingHandlerSendsHeadThenData) {
  addRoute({"/prueba-flujo", Guard::none, [](HttpReply& w, HttpRequest&) {
              w.setHeader("Content-Type", "text/plain; charset=utf-8");
              w.write("uno,");
              w.flush();
              w.write("dos,");
              w.write("tres");
            }});
  startHTTP();  // the table is built at each start
  RawReply r = httpOnce(port, "GET /prueba-flujo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(lower(r.head).find("connection: close"), std::string::npos);
  EXPECT_EQ(r.body, "uno,dos,tres");
}

TEST_F(Servidor, McpBodyBeyond30MiBIsCut) {
  std::string big = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"clic","arguments":{"t":")" +
                    std::string(kBody30MiB, 'a') + "\"}}}";
  HttpReply w = api("POST", "/mcp", big);
  EXPECT_EQ(w.body, "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"JSON inválido\"}}\n");
  EXPECT_TRUE(calls.empty());
}

TEST_F(Servidor, GateAndCategorySwitchApplyOnEveryChannel) {
  std::string key = replyJson(panel("/panel/ia-claves", R"({"accion":"nueva","nombre":"Gemini","permisos":"pantalla"})"))["clave"];
  HttpHeaders gem = {{"Host", "127.0.0.1:8765"}, {"Authorization", "Bearer " + key}};
  Json refused = replyJson(serve({"POST", "/api/clic", gem, "{}"}));
  EXPECT_EQ(refused["isError"], true);
  EXPECT_EQ(refused["content"][0]["text"], "La clave de «Gemini» no tiene permiso para 'Mouse y teclado'");
  Json mcp = replyJson(serve({"POST", "/mcp", gem, R"({"id":1,"method":"tools/call","params":{"name":"clic"}})"}));
  EXPECT_EQ(mcp["result"]["isError"], true);
  Json allowed = replyJson(serve({"POST", "/api/captura_pantalla", gem, "{}"}));
  EXPECT_EQ(allowed["content"][0]["text"], "hecho captura_pantalla");
  EXPECT_EQ(calls.size(), 1u);

  Config c = base;
  c.disabled["comandos"] = true;
  setCfg(c);
  auto names = [](const Json& list) {
    std::vector<std::string> v;
    for (auto& t : list) v.push_back(t.contains("function") ? t["function"]["name"] : t["name"]);
    return v;
  };
  std::vector<std::string> want = {"captura_pantalla", "clic", "volumen"};
  EXPECT_EQ(names(replyJson(api("GET", "/api/tools"))["tools"]), want);
  EXPECT_EQ(names(replyJson(api("POST", "/mcp", R"({"id":1,"method":"tools/list"})"))["result"]["tools"]), want);
  EXPECT_EQ(names(replyJson(api("GET", "/api/funciones"))["openai"]["tools"]), want);
  Json direct = replyJson(api("POST", "/api/ejecutar_comando", "{}"));
  EXPECT_EQ(direct["isError"], true);
  EXPECT_EQ(replyJson(panel("/panel/state", "", "GET"))["herramientas"], 3);
}

TEST_F(Live, RestartLetsAnOpenRequestFinish) {
  std::atomic<bool> inside{false};
  addRoute({"/prueba-lenta", Guard::none, [&](HttpReply& w, HttpRequest&) {
              inside = true;
              clk::sleep(std::chrono::milliseconds(300));
              w.write("listo");
            }});
  startHTTP();
  RawReply slow;
  std::thread t([&] { slow = httpOnce(port, "GET /prueba-lenta HTTP/1.1\r\nHost: x\r\n\r\n"); });
  while (!inside) clk::sleep(std::chrono::milliseconds(5));
  startHTTP();  // same port: waits for the open request, then listens again
  t.join();
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "listo");
  EXPECT_NE(lower(slow.head).find("connection: close"), std::string::npos);
  EXPECT_TRUE(agentRunning(port));
}
