// What hostile or careless clients send: nesting far past any real message, bytes that are not
// UTF-8, ids of every shape, other sites' pages, wrong-typed fields, heads and floods that once
// ended the process. Each case ends only its own request; the server goes on answering.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "http_test_util.h"

namespace {
struct Hostil : ServerFixtureBase, ::testing::Test {};

std::string nest(size_t depth, const std::string& open, const std::string& close, const std::string& inner = "1") {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < depth; i++) s += open;
  s += inner;
  for (size_t i = 0; i < depth; i++) s += close;
  return s;
}
const std::string kBadJSON = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"JSON inválido"}})"
                             "\n";
}  // namespace

// ---- the JSON reader and writer --------------------------------------------------------------

TEST(JsonHostil, NestingIsRefusedPastTheCap) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nest(kMaxJSONDepth, "[", "]"), true},
      {nest(kMaxJSONDepth + 1, "[", "]"), false},
      {nest(kMaxJSONDepth, "{\"a\":", "}"), true},
      {nest(kMaxJSONDepth + 1, "{\"a\":", "}"), false},
      {nest(kMaxJSONDepth / 2, "[{\"a\":", "}]"), true},
      {nest(100000, "[", "]"), false},
      {nest(100000, "{\"a\":", "}"), false},
      // Brackets inside strings are text, however many.
      {"[\"" + std::string(100000, '[') + "\"]", true},
      {"{\"k\\\"[[[\":\"" + std::string(5000, '{') + "\"}", true},
      // Unbalanced but shallow text is the parser's to refuse, as before.
      {"]]]]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseJSON(c.text).has_value(), c.ok) << c.text.substr(0, 40);
}

TEST(JsonHostil, BadBytesAndLoneSurrogatesReadAsReplacement) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"\"a\xFF" "b\"", "a" + R + "b"},
      {"\"\xE2\x80\"", R + R},                        // a cut sequence: each byte on its own
      {"\"Jos\xE9\"", "Jos" + R},                     // Latin-1 é
      {R"("\ud800")", R},                             // lone high half
      {R"("\udc00x")", R + "x"},                      // lone low half
      {R"("\ud800\u0041")", R + "A"},                 // high half then no low half
      {R"("\ud800\ud800\udc00")", R + "\xF0\x90\x80\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},      // a pair stays a pair
      {R"("\\ud800")", "\\ud800"},                    // an escaped backslash, then text
      {R"("\u00e9")", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    auto j = parseJSON(c.text);
    ASSERT_TRUE(j) << c.text;
    EXPECT_EQ(j->get<std::string>(), c.want) << c.text;
  }
  // In keys too, and in the ordered reader.
  auto o = parseJSONOrdered("{\"n\xE9\":\"\\udfff\"}");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->begin().key(), "n" + R);
  EXPECT_EQ(o->begin().value(), R);
  // Outside strings a bad byte is still no JSON.
  EXPECT_FALSE(parseJSON("[1,\xFF]"));
}

TEST(JsonHostil, NumbersOutOfRangeAreRefusedNotCrashed) {
  EXPECT_FALSE(parseJSON("1e400"));
  EXPECT_FALSE(parseJSON("[-1e400]"));
  auto z = parseJSON("[-0,-0.0,1e-400,123456789012345678901234567890]");
  ASSERT_TRUE(z);
  EXPECT_EQ(encodeJSON(*z), "[0,-0,0,1.2345678901234568e+29]");
}

TEST(JsonHostil, WriterNeverRecursesWithTheDepth) {
  Json deep = Json::array();
  for (int i = 0; i < 100000; i++) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  std::string s = encodeJSON(deep);
  EXPECT_EQ(s.size(), 200002u);
  EXPECT_EQ(s.substr(0, 3), "[[[");
  JRec rec;
  JRec* at = &rec;
  for (int i = 0; i < 50000; i++) at = &((*at)["a"] = JRec::object());
  EXPECT_EQ(encodeJSON(rec).size(), 50000u * 6 + 2);
  // Indented output keeps its levels.
  EXPECT_EQ(encodeJSON(Json::parse(R"({"a":[1,{"b":[]}],"c":{}})"), 2),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ],\n  \"c\": {}\n}");
}

TEST(JsonHostil, RawMembersAndElements) {
  EXPECT_EQ(rawJSONMember(R"({"id": 123456789012345678901234567890})", "id"), "123456789012345678901234567890");
  EXPECT_EQ(rawJSONMember(R"({"id":{"b" : 1, "a" : [ 2 , "x y" ]}})", "id"), R"({"b":1,"a":[2,"x y"]})");
  EXPECT_EQ(rawJSONMember(R"({"id":1,"id":"dos"})", "id"), "\"dos\"");
  EXPECT_EQ(rawJSONMember(R"({"\u0069d":"<b>"})", "id"), R"("\u003cb\u003e")");
  EXPECT_EQ(rawJSONMember(R"({"x":{"id":1}})", "id"), std::nullopt);
  EXPECT_EQ(rawJSONMember("[1]", "id"), std::nullopt);
  EXPECT_EQ(rawJSONMember("{\"id\":\"\\ud800\xFF\"}", "id"), "\"\\ufffd\xEF\xBF\xBD\"");
  auto el = rawJSONElements(R"([ {"a":1} , 2,"]" ,[3]])");
  ASSERT_TRUE(el);
  EXPECT_EQ(*el, (std::vector<std::string>{R"({"a":1})", "2", R"("]")", "[3]"}));
  EXPECT_FALSE(rawJSONElements("{}"));
}

// ---- MCP --------------------------------------------------------------------------------------

TEST_F(Hostil, McpIdsComeBackAsTheirRawText) {
  struct Case {
    std::string id, echoed;
  } cases[] = {
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"1.0", "1.0"},
      {"-0", "-0"},
      {"1e5", "1e5"},
      {R"({"z":1,"a":2})", R"({"z":1,"a":2})"},
      {R"( [ 1 , "dos" ] )", R"([1,"dos"])"},
      {R"("a<b")", R"("a\u003cb")"},
      {R"("\ud800")", R"("\ufffd")"},
      {"\"\xFF\"", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    HttpReply w = api("POST", "/mcp", R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"method":"ping"})");
    EXPECT_EQ(w.body, R"({"jsonrpc":"2.0","id":)" + c.echoed + R"(,"result":{}})" "\n") << c.id;
    HttpReply b = api("POST", "/mcp", R"([{"jsonrpc":"2.0","id":)" + c.id + R"(,"method":"nada"}])");
    EXPECT_EQ(b.body, R"([{"jsonrpc":"2.0","id":)" + c.echoed +
                          R"(,"error":{"code":-32601,"message":"método no soportado: nada"}}])" "\n")
        << c.id;
  }
}

TEST_F(Hostil, McpDeepNestingAnywhereIsInvalidJson) {
  std::string deep = nest(100000, "[", "]");
  std::string places[] = {
      deep,
      "[" + deep + "]",
      R"({"id":1,"method":"tools/call","params":{"name":"clic","arguments":{"x":)" + deep + "}}}",
      R"({"id":)" + deep + R"(,"method":"ping"})",
      R"({"id":1,"method":)" + deep + "}",
      R"({"id":1,"method":"tools/call","params":)" + nest(100000, "{\"a\":", "}") + "}",
      R"([{"id":1,"method":"ping"},)" + deep + "]",
  };
  for (const auto& body : places) EXPECT_EQ(api("POST", "/mcp", body).body, kBadJSON) << body.substr(0, 60);
  EXPECT_TRUE(calls.empty());
  // Under the cap a deep argument still reaches the tool.
  std::string ok = R"({"id":1,"method":"tools/call","params":{"name":"clic","arguments":{"x":)" + nest(200, "[", "]") + "}}}";
  EXPECT_EQ(replyJson(api("POST", "/mcp", ok))["result"]["content"][0]["text"], "hecho clic");
}

TEST_F(Hostil, McpReadsBadBytesAndLoneSurrogatesInArguments) {
  api("POST", "/mcp", "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"clic\",\"arguments\":{\"t\":\"a\xFF\\ud800b\"}}}");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second, (Json{{"t", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"}}));
  EXPECT_EQ(api("POST", "/mcp", R"({"id":1,"method":"tools/call","params":{"name":"clic","arguments":{"x":1e400}}})").body,
            kBadJSON);
}

TEST_F(Hostil, McpBodyOverTheCapIsDecodedFromWhatWasRead) {
  // The message is whole within the first 30 MiB; what follows is never read.
  std::string body = R"({"jsonrpc":"2.0","id":5,"method":"ping"})" + std::string(kBody30MiB, ' ') + "basura";
  HttpReply w = api("POST", "/mcp", body);
  EXPECT_EQ(w.body, "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\n");
}

// ---- guards -----------------------------------------------------------------------------------

TEST_F(Hostil, OtherSitesPagesAreRefusedOnTheToolRoutes) {
  struct Case {
    std::string path, origin;
    int status;
  } cases[] = {
      {"/mcp", "", 200},
      {"/mcp", "http://127.0.0.1:8765", 200},
      {"/mcp", "HTTP://127.0.0.1:8765", 200},
      {"/mcp", "https://evil.example", 403},
      {"/mcp", "null", 403},
      {"/mcp", "http://127.0.0.1:9999", 403},
      {"/mcp", "http://localhost:8765", 403},
      {"/mcp", "http://127.0.0.1:8765.evil.example", 403},
      {"/api/clic", "https://evil.example", 403},
      {"/api/tools", "file://", 403},
      {"/api/_stop", "https://evil.example", 403},
      // The panel's own guard stays as it was.
      {"/panel/state", "https://evil.example", 200},
  };
  for (const auto& c : cases) {
    HttpHeaders h = {{"Host", "127.0.0.1:8765"}, {"X-Api-Key", base.local_key}, {"X-Panel-Token", panelToken}};
    if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
    auto saved = vtDetenerProceso;
    vtDetenerProceso = [] {};
    HttpReply w = serve({"POST", c.path, h, R"({"id":1,"method":"ping"})"});
    vtDetenerProceso = saved;
    EXPECT_EQ(w.status, c.status) << c.path << " " << c.origin;
    if (c.status == 403) EXPECT_EQ(w.body, "origen no permitido\n") << c.path;
  }
  EXPECT_EQ(calls.size(), 0u);
}

TEST_F(Hostil, RefusedKeySaysBearerAndOAuthProbesGetAJson404) {
  HttpReply w = serve({"POST", "/mcp", {{"Host", "127.0.0.1:8765"}}, "{}"});
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.header("WWW-Authenticate"), "Bearer");
  for (std::string path : {"/.well-known/oauth-protected-resource", "/.well-known/oauth-protected-resource/mcp",
                           "/.well-known/oauth-authorization-server", "/.well-known/openid-configuration",
                           "/mcp/.well-known/openid-configuration", "/register"}) {
    HttpReply o = serve({"GET", path, {{"Host", "127.0.0.1:8765"}}});
    EXPECT_EQ(o.status, 404) << path;
    EXPECT_EQ(o.header("Content-Type"), "application/json; charset=utf-8") << path;
    std::string msg = replyJson(o)["error_description"];
    EXPECT_NE(msg.find("clave del panel"), std::string::npos) << path;
    EXPECT_NE(msg.find("Authorization: Bearer"), std::string::npos) << path;
  }
}

TEST_F(Hostil, WrongTypedFieldsOfKeysAndExpelChangeNothing) {
  ASSERT_EQ(replyJson(panel("/panel/ia-claves", R"({"accion":"nueva","nombre":"Uno"})"))["ok"], true);
  Json before = replyJson(panel("/panel/conexiones", "", "GET"));
  const std::string bodies[] = {
      R"({"accion":"nueva","nombre":"Dos","permisos":["pantalla"]})",
      R"({"accion":"nueva","nombre":"Dos","permisos":7})",
      R"({"accion":["nueva"],"nombre":"Dos"})",
      R"({"accion":"nueva","nombre":{"x":"Dos"}})",
      R"({"accion":"quitar","nombre":"Uno","permisos":false})",
  };
  for (const auto& b : bodies) {
    HttpReply w = panel("/panel/ia-claves", b);
    EXPECT_EQ(w.status, 400) << b;
    EXPECT_EQ(replyJson(w), (Json{{"ok", false}, {"error", "datos inválidos"}})) << b;
  }
  panel("/panel/expulsar", R"({"id":"local MCP [Uno]"})");
  Json blocked = replyJson(panel("/panel/conexiones", "", "GET"));
  for (const std::string& b : {R"({"id":"local MCP [Uno]","desbloquear":"true"})", R"({"id":["x"]})",
                               R"({"id":"local MCP [Uno]","desbloquear":1})"}) {
    HttpReply w = panel("/panel/expulsar", b);
    EXPECT_EQ(w.status, 400) << b;
    EXPECT_EQ(replyJson(w)["error"], "datos inválidos") << b;
  }
  EXPECT_EQ(replyJson(panel("/panel/conexiones", "", "GET")), blocked);
  EXPECT_EQ(before["claves"].size(), 1u);
  // Null fields read as absent, as in the save route.
  EXPECT_EQ(replyJson(panel("/panel/ia-claves", R"({"accion":"nueva","nombre":"Dos","permisos":null})"))["ok"], true);
}

// ---- real sockets -----------------------------------------------------------------------------

namespace {
struct HostilLive : Hostil {
  int port = 0;
  void start() {
    port = freePort();
    Config c = base;
    c.port = port;
    setCfg(c);
    base = c;
    startHTTP();
    ASSERT_EQ(serverPort(), port) << portErrorText();
  }
  void SetUp() override { start(); }
  void TearDown() override {
    stopHTTP();
    setServerLimitsForTests(0, 0);
    clk::setScale(1.0);
  }
  bool pingAnswers() { return httpOnce(port, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").status == 200; }
  int panelState() {
    return httpOnce(port, "GET /panel/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Panel-Token: " + panelToken + "\r\n\r\n").status;
  }
};
}  // namespace

TEST_F(HostilLive, OversizedHeadsGet431AndTheServerGoesOn) {
  struct Case {
    std::string name, request;
  } cases[] = {
      {"one field of 300 KiB", "GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(300 * 1024, 'a') + "\r\n\r\n"},
      {"one field of 65 KiB", "GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65 * 1024, 'a') + "\r\n\r\n"},
      {"many small fields", "GET /ping HTTP/1.1\r\nHost: x\r\n" + [] {
         std::string h;
         for (int i = 0; i < 8000; i++) h += "X-F" + std::to_string(i) + ": v\r\n";
         return h;
       }() + "\r\n"},
      {"a long target", "GET /api/" + std::string(200 * 1024, 'x') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawReply r = httpOnce(port, c.request);
    EXPECT_EQ(r.status, 431) << c.name;
    EXPECT_EQ(r.body, "431 Request Header Fields Too Large") << c.name;
    EXPECT_TRUE(pingAnswers()) << c.name;
  }
  // A head just under the cap is served.
  EXPECT_EQ(httpOnce(port, "GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(60 * 1024, 'a') + "\r\n\r\n").status, 200);
}

TEST_F(HostilLive, MalformedHeadsAndChunksGet400) {
  std::string key = base.local_key;
  struct Case {
    std::string name, request;
  } cases[] = {
      {"garbage", "\x01\x02 nada\r\n\r\n"},
      {"no version", "GET /ping\r\n\r\n"},
      {"bad field", "GET /ping HTTP/1.1\r\nsin dos puntos\r\n\r\n"},
      {"bad chunk size", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: " + key +
                             "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhola\r\n0\r\n\r\n"},
      {"chunk size overflow", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: " + key +
                                  "\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\nhola\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawReply r = httpOnce(port, c.request);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body.substr(0, 15), "400 Bad Request") << c.name;
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(pingAnswers());
}

TEST_F(HostilLive, IdleConnectionsTakeNoThreadAndThePanelStillAnswers) {
  // More idle sockets than one thread each could ever have afforded at the usual limits.
  std::vector<int> idle;
  for (int i = 0; i < 600; i++) {
    int s = connectLoopback(port);
    ASSERT_GE(s, 0);
    if (i % 2) sendAll(s, "GET /ping HTTP/1.1\r\n");  // half of them mid-head
    idle.push_back(s);
  }
  EXPECT_TRUE(pingAnswers());
  EXPECT_EQ(panelState(), 200);
  for (int s : idle) ::close(s);
}

TEST_F(HostilLive, ConnectionCapAnswers503ThenFrees) {
  stopHTTP();
  setServerLimitsForTests(20, 0);
  start();
  std::vector<int> idle;
  for (int i = 0; i < 20; i++) idle.push_back(connectLoopback(port));
  clk::sleep(std::chrono::milliseconds(100));  // all accepted
  RawReply r = httpOnce(port, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("demasiadas conexiones"), std::string::npos);
  for (int s : idle) ::close(s);
  bool back = false;
  for (int i = 0; i < 100 && !back; i++) {
    clk::sleep(std::chrono::milliseconds(20));
    back = pingAnswers();
  }
  EXPECT_TRUE(back);
}

TEST_F(HostilLive, RequestCapAnswers503WhileHandlersBlock) {
  stopHTTP();
  setServerLimitsForTests(0, 2);
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  addRoute({"/prueba-espera", Guard::none, [&](HttpReply& w, HttpRequest&) {
              inside++;
              while (!release) clk::sleep(std::chrono::milliseconds(5));
              w.write("listo");
            }});
  start();
  std::vector<std::thread> held;
  for (int i = 0; i < 2; i++)
    held.emplace_back([&] { EXPECT_EQ(httpOnce(port, "GET /prueba-espera HTTP/1.1\r\nHost: x\r\n\r\n").status, 200); });
  while (inside < 2) clk::sleep(std::chrono::milliseconds(5));
  EXPECT_EQ(httpOnce(port, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").status, 503);
  release = true;
  for (auto& t : held) t.join();
  EXPECT_TRUE(pingAnswers());
}

TEST_F(HostilLive, AThrowingHandlerEndsOnlyItsConnection) {
  addRoute({"/prueba-falla", Guard::none, [](HttpReply&, HttpRequest&) { throw std::runtime_error("fallo"); }});
  addRoute({"/prueba-falla-tarde", Guard::none, [](HttpReply& w, HttpRequest&) {
              w.write("mitad");
              w.flush();
              throw std::length_error("fallo");
            }});
  stopHTTP();
  start();
  for (int i = 0; i < 3; i++) {
    RawReply r = httpOnce(port, "GET /prueba-falla HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 0);  // closed without an answer
    RawReply t = httpOnce(port, "GET /prueba-falla-tarde HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(t.status, 200);
    EXPECT_EQ(t.body, "mitad");
  }
  EXPECT_TRUE(pingAnswers());
}

TEST_F(HostilLive, KeepAliveAfterAFullBodyAndCloseAfterARefusedOne) {
  int s = connectLoopback(port);
  std::string pending;
  std::string msg = R"({"id":1,"method":"ping"})";
  std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: " + base.local_key +
                    "\r\nContent-Length: " + std::to_string(msg.size()) + "\r\n\r\n" + msg;
  sendAll(s, req + req);
  EXPECT_EQ(readReply(s, pending).status, 200);
  EXPECT_EQ(readReply(s, pending).status, 200);
  // Refused before the body was read: the reply arrives and the connection closes.
  sendAll(s, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'));
  RawReply r = readReply(s, pending);
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(lower(r.head).find("connection: close"), std::string::npos);
  ::close(s);
}

TEST_F(HostilLive, NoThreadLeftAnswers503AndTheProcessGoesOn) {
  failRequestThreadsForTests(true);
  RawReply r = httpOnce(port, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  failRequestThreadsForTests(false);
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(pingAnswers());
}

TEST_F(HostilLive, KeepAliveSurvivesTheHandOverToTheIoThread) {
  clk::setScale(0.01);  // the connection thread's wait lasts 10 ms, the head time-out 150 ms
  int s = connectLoopback(port);
  std::string pending;
  sendAll(s, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(readReply(s, pending).status, 200);
  // Idle past the thread's wait, then a head that starts before and ends after another wait.
  clk::sleep(std::chrono::milliseconds(3000));
  sendAll(s, "GET /pi");
  clk::sleep(std::chrono::milliseconds(3000));
  sendAll(s, "ng HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(readReply(s, pending).status, 200);
  sendAll(s, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(readReply(s, pending).status, 200);
  EXPECT_EQ(readReply(s, pending).status, 200);
  // A head that never ends still meets its time-out.
  sendAll(s, "GET /ping HTTP/1.1\r\n");
  char b[64];
  EXPECT_EQ(::recv(s, b, sizeof b, 0), 0);
  ::close(s);
}
