// The relay client conventions, the device summary, the wake signal and the poll loop against a
// fake relay on the loopback address.
#include "core/main_remoto.h"

#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "core/main.h"
#include "core/tools.h"
#include "tests/core/test_util.h"
#include "tests/fakes/fake_relay.h"

namespace {

using namespace std::chrono_literals;

void setConfig(const std::function<void(Config&)>& f) {
  std::unique_lock l(cfgMu);
  f(cfg);
}

// ---- client ---------------------------------------------------------------------------------

TEST(RelayClient, EndpointAppendsTheAction) {
  struct Case {
    std::string base, want;
  } cases[] = {
      {"https://relay.example/agente.php", "https://relay.example/agente.php?action=agent_poll"},
      {"https://relay.example/agente.php?v=2", "https://relay.example/agente.php?v=2&action=agent_poll"},
      {"", "?action=agent_poll"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint(c.base, "agent_poll"), c.want) << c.base;
}

TEST(RelayClient, PostJSONReadsTheReplyAsTheRelayProtocolSays) {
  std::string html = "<html><head><title>502 Bad Gateway</title></head><body><center><h1>502 Bad Gateway</h1>"
                     "</center><hr><center>nginx</center></body></html>";
  struct Case {
    FakeResponse res;
    bool ok;
    std::string error;
  } cases[] = {
      {{200, R"({"ok":true,"commands":[]})"}, true, ""},
      {{500, R"({"ok":true})"}, true, ""},
      {{200, R"({"ok":false})"}, false, "HTTP 200"},
      {{403, R"({"ok":"true"})"}, false, "HTTP 403"},
      {{200, R"({"ok":false,"error":"clave incorrecta"})"}, false, "clave incorrecta"},
      {{200, R"({"ok":false,"error":""})"}, false, "HTTP 200"},
      {{502, html, "text/html"}, false, "respuesta no válida del servidor (HTTP 502): " + html.substr(0, 120)},
      {{200, "[1,2]"}, false, "respuesta no válida del servidor (HTTP 200): [1,2]"},
      {{200, ""}, false, "respuesta no válida del servidor (HTTP 200): "},
  };
  for (auto& c : cases) {
    FakeRequest seen;
    FakeHttp srv([&](const FakeRequest& r) {
      seen = r;
      return c.res;
    });
    RelayReply rep = postJSON(endpoint(srv.url("/r"), "agent_poll"), "k-1", Json{{"device_id", "d"}});
    EXPECT_EQ(rep.ok(), c.ok) << c.res.body;
    EXPECT_EQ(rep.error, c.error);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/r?action=agent_poll");
    EXPECT_EQ(seen.header("x-agent-key"), "k-1");
    EXPECT_EQ(seen.header("user-agent"), "VantoControlWindows/2.9.3");
    EXPECT_EQ(seen.header("content-type"), "application/json");
    EXPECT_EQ(seen.body, R"({"device_id":"d"})");
  }
}

TEST(RelayClient, EmptyKeyIsStillSentAndAHangUpIsAnError) {
  FakeRequest seen;
  FakeHttp srv([&](const FakeRequest& r) {
    seen = r;
    FakeResponse res;
    res.hangUp = true;
    return res;
  });
  RelayReply rep = postJSON(srv.url("/"), "", Json::object());
  EXPECT_FALSE(rep.ok());
  EXPECT_FALSE(rep.error.empty());
  EXPECT_TRUE(rep.obj.is_null());
  EXPECT_TRUE(seen.hasHeader("x-agent-key"));
  EXPECT_EQ(seen.header("x-agent-key"), "");
}

TEST(RelayClient, TheKeyOnlyTravelsOverHttpsOrToThisPC) {
  // None of these is contacted: the refusal comes before any connection.
  struct Case {
    std::string url, error;
  } cases[] = {
      {"http://relay.vanto.invalid/agente.php", "el puente debe usar https:// (la clave del agente no viaja sin cifrar)"},
      {"http://192.168.1.5:8080/", "el puente debe usar https:// (la clave del agente no viaja sin cifrar)"},
      {"http://127.0.0.1.vanto.invalid/", "el puente debe usar https:// (la clave del agente no viaja sin cifrar)"},
      {"ftp://127.0.0.1/", "dirección del puente no válida"},
      {"file:///etc/passwd", "dirección del puente no válida"},
      {"relay sin esquema", "dirección del puente no válida"},
      {"", "dirección del puente no válida"},
  };
  for (const auto& c : cases) EXPECT_EQ(postJSON(c.url, "secreto", Json::object()).error, c.error) << c.url;

  struct Host {
    std::string host;
    bool loopback, local;
  } hosts[] = {
      {"127.0.0.1", true, true},   {"127.9.8.7", true, true},    {"localhost", true, true},
      {"[::1]", true, true},       {"::ffff:127.0.0.1", true, true}, {"10.1.2.3", false, true},
      {"172.16.0.1", false, true}, {"172.32.0.1", false, false}, {"192.168.0.10", false, true},
      {"[fd00::1]", false, true},  {"8.8.8.8", false, false},    {"relay.example", false, false},
  };
  for (const auto& h : hosts) {
    EXPECT_EQ(isLoopbackHost(h.host), h.loopback) << h.host;
    EXPECT_EQ(isLocalNetworkHost(h.host), h.local) << h.host;
  }
}

TEST(RelayClient, RedirectsAreNotFollowed) {
  std::atomic<int> elsewhere{0};
  FakeHttp other([&](const FakeRequest&) {
    ++elsewhere;
    return FakeResponse{200, R"({"ok":true})"};
  });
  FakeHttp srv([&](const FakeRequest&) {
    FakeResponse r{302, ""};
    r.headers = {{"Location", other.url("/robar")}};
    return r;
  });
  RelayReply rep = postJSON(srv.url("/"), "secreto", Json::object());
  EXPECT_EQ(rep.error, "respuesta no válida del servidor (HTTP 302): ");
  EXPECT_EQ(elsewhere.load(), 0);
}

TEST(RelayClient, AStalledReplyEndsWithAnErrorAndAStopCancels) {
  clk::setScale(0.01);  // the 45 s limit becomes its floor of one second
  FakeHttp srv([](const FakeRequest&) {
    FakeResponse r{200, R"({"ok":true})"};
    r.stallMs = 20000;
    return r;
  });
  RelayReply rep = postJSON(srv.url("/"), "k", Json::object());
  EXPECT_FALSE(rep.ok());
  EXPECT_FALSE(rep.error.empty());

  clk::setScale(1);
  std::stop_source stop;
  auto f = std::async(std::launch::async, [&] { return postJSON(srv.url("/"), "k", Json::object(), stop.get_token()); });
  std::this_thread::sleep_for(100ms);
  stop.request_stop();
  EXPECT_FALSE(f.get().ok());
}

TEST(RelayClient, ReplyIsReadUpTo20MiB) {
  std::string big = R"({"ok":true,"x":")" + std::string(21u << 20, 'a') + "\"}";
  FakeHttp srv([&](const FakeRequest&) { return FakeResponse{200, big}; });
  RelayReply rep = postJSON(srv.url("/"), "k", Json::object());
  // The cut body is no longer a JSON object: a reply error, not a transport error.
  EXPECT_EQ(rep.error, "respuesta no válida del servidor (HTTP 200): " + big.substr(0, 120));
}

// ---- device summary -------------------------------------------------------------------------

IfAddr packet(const std::string& name, std::vector<uint8_t> mac, bool up = true, bool lo = false) {
  return IfAddr{name, up, lo, IfFamily::hardware, std::move(mac), {}};
}
IfAddr v4(const std::string& name, std::vector<uint8_t> a, std::vector<uint8_t> m, bool up = true, bool lo = false) {
  return IfAddr{name, up, lo, IfFamily::v4, std::move(a), std::move(m)};
}
IfAddr v6(const std::string& name, std::vector<uint8_t> a, std::vector<uint8_t> m) {
  return IfAddr{name, true, false, IfFamily::v6, std::move(a), std::move(m)};
}

TEST(DeviceSummary, AdaptersThatQualifyInTheSystemsOrder) {
  std::vector<uint8_t> mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  std::vector<uint8_t> mapMask(16, 0xff);
  mapMask[14] = 0;
  mapMask[15] = 0;
  std::vector<uint8_t> only6(16, 0);
  only6[0] = 0xfe;
  only6[1] = 0x80;
  only6[15] = 1;
  std::vector<IfAddr> list = {
      packet("lo", {0, 0, 0, 0, 0, 0}, true, true),
      packet("eth0", mac),
      packet("wlan0", {1, 2, 3, 4, 5, 6}),
      packet("docker0", {2, 2, 2, 2, 2, 2}, false),
      packet("ib0", std::vector<uint8_t>(20, 7)),
      packet("br0", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}),
      v4("lo", {127, 0, 0, 1}, {255, 0, 0, 0}, true, true),
      v4("eth0", {192, 168, 1, 23}, {255, 255, 255, 0}),
      v4("eth0", {10, 0, 0, 5}, {255, 0, 0, 0}),
      v4("docker0", {172, 17, 0, 1}, {255, 255, 0, 0}, false),
      v4("tun0", {10, 8, 0, 2}, {255, 255, 255, 0}),
      v4("ib0", {10, 9, 0, 2}, {255, 255, 255, 0}),
      v6("wlan0", only6, std::vector<uint8_t>(16, 0xff)),
      v6("br0", mapped, mapMask),
  };
  EXPECT_EQ(encodeJSON(adaptersJson(list)),
            R"([{"nombre":"eth0","mac":"00:1A:2B:3C:4D:5E","ip":"192.168.1.23","difusion":"192.168.1.255"},)"
            R"({"nombre":"br0","mac":"AA:BB:CC:DD:EE:FF","ip":"10.1.2.3","difusion":"10.1.255.255"}])");

  EXPECT_TRUE(adaptersJson({}).is_null());
  EXPECT_TRUE(adaptersJson({list[0], list[6], list[2], list[12]}).is_null());
}

TEST(DeviceSummary, LightInfoHasTheFiveFieldsInOrder) {
  setenv("USERNAME", "velmiro", 1);
  JRec info = lightInfo();
  unsetenv("USERNAME");
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"equipo", "usuario", "pantalla", "red", "version"}));
  EXPECT_EQ(info["usuario"], "velmiro");
  EXPECT_EQ(info["version"], "2.9.3");
  ASSERT_TRUE(info["pantalla"].is_array());
  ASSERT_EQ(info["pantalla"].size(), 2u);
  EXPECT_TRUE(info["pantalla"][0].is_number_integer());
  EXPECT_TRUE(info["red"].is_null() || (info["red"].is_array() && !info["red"].empty()));
  for (const auto& e : info["red"]) {
    EXPECT_EQ(e["mac"].get<std::string>().size(), 17u);
    EXPECT_NE(e["ip"], "127.0.0.1");
  }
}

// ---- wake signal ----------------------------------------------------------------------------

TEST(RelayWake, HoldsOneSignalAndNeverBlocksTheSender) {
  clk::setScale(1);
  WakeSignal w;
  w.send();
  w.send();  // absorbed by the one already waiting
  EXPECT_TRUE(w.wait(30s));
  EXPECT_FALSE(w.wait(5ms));

  // A signal sent once the wait has begun ends it.
  clk::setSleepObserver([&](clk::Ms d) {
    if (d == 30s) w.send();
  });
  EXPECT_TRUE(w.wait(30s));
  clk::setSleepObserver({});

  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(w.wait(30s, stop.get_token()));
}

TEST(RelayState, PanelSeesStatusAndLastContact) {
  relayResetForTests();
  EXPECT_EQ(relayStatusForPanel(), (std::pair<std::string, std::string>{"desactivado", ""}));
  setRemote("reconectando (intento 1, en 3 s): x");
  EXPECT_EQ(relayStatusForPanel().second, "");
  setRemote("conectado");
  auto [status, last] = relayStatusForPanel();
  EXPECT_EQ(status, "conectado");
  ASSERT_EQ(last.size(), 8u);
  EXPECT_EQ(last[2], ':');
  EXPECT_EQ(last[5], ':');

  relayToolsChangedAndWake();
  EXPECT_TRUE(relaySnapshot().toolsChanged);
  EXPECT_TRUE(relayWake.wait(30s));
  relayResetForTests();
}

TEST(RelayOrigin, SenderLabelsArePrintableAndShort) {
  EXPECT_EQ(relayOrigin(""), "remoto");
  EXPECT_EQ(relayOrigin("web"), "remoto web");
  EXPECT_EQ(relayOrigin("web\n2025 panel\x01\x7f"), "remoto web2025 panel");
  std::string longOne(500, 'x');
  EXPECT_EQ(relayOrigin(longOne), "remoto " + std::string(80, 'x'));
  EXPECT_EQ(relayOrigin(std::string(79, 'x') + "ñ"), "remoto " + std::string(79, 'x'));
}

// ---- the loop -------------------------------------------------------------------------------

class RelayLoop : public ::testing::Test {
 protected:
  TempHome home;
  FakeRelay relay;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;  // tool, origin as the gates saw them
  std::vector<clk::Ms> sleeps;

  void SetUp() override {
    resetRegistryForTests();
    relayResetForTests();
    clk::setScale(0.01);
    reg(Tool{"eco", "Repite el texto.", "sistema", schema({{"texto", pStr("texto")}}, {"texto"}),
             [](Json& a) -> Result<ToolResult> { return txt(sArg(a, "texto", "")); }});
    reg(Tool{"contar", "Cuenta.", "sistema", schema({}), [](Json&) -> Result<ToolResult> { return txt("1"); }});
    ganchos.controlAcceso = [this](const std::string& origin, const std::string& tool) {
      std::lock_guard l(mu);
      calls.emplace_back(tool, origin);
      return std::string();
    };
    clk::setSleepObserver([this](clk::Ms d) {
      std::lock_guard l(mu);
      sleeps.push_back(d);
    });
    setConfig([&](Config& c) {
      c = Config{};
      c.device_id = "equipo-7";
      c.device_name = "PC de Velmiro";
      c.remote_enabled = true;
      c.server_url = relay.base();
      c.server_key = relay.key();
    });
  }
  void TearDown() override {
    vtTareasParar();
    clk::setSleepObserver({});
    clk::setScale(1);
    ganchos = Ganchos{};
    setConfig([](Config& c) { c = Config{}; });
    relayResetForTests();
    EXPECT_TRUE(relay.problems().empty()) << ::testing::PrintToString(relay.problems());
  }
  void start() {
    ASSERT_TRUE(vtTarea("puente Brelmar", remoteLoop));
  }
  std::vector<clk::Ms> sleepsOf(clk::Ms d) {
    std::lock_guard l(mu);
    std::vector<clk::Ms> out;
    for (auto s : sleeps)
      if (s == d) out.push_back(s);
    return out;
  }
  std::vector<clk::Ms> backoffs() {
    std::lock_guard l(mu);
    std::vector<clk::Ms> out;
    for (auto s : sleeps)
      if (s >= 3s && s != 5s) out.push_back(s);
    return out;
  }
  bool waitResults(size_t n) {
    return relay.waitFor([n](const std::vector<Json>&, const std::vector<Json>& r) { return r.size() >= n; });
  }
};

Json resultFor(const std::vector<Json>& results, const Json& id) {
  for (const auto& r : results)
    if (r["id"] == id) return r;
  return nullptr;
}

TEST_F(RelayLoop, CommandsRunWithTheRemoteOriginAndTheirResultsArrive) {
  relay.pushPollJson({{"ok", true},
                      {"commands",
                       {{{"id", 17}, {"tool", "eco"}, {"args", {{"texto", "hola"}}}, {"origin", "web"}},
                        {{"tool", "eco"}, {"args", {{"texto", "sin id"}}}},
                        "un texto suelto",
                        5,
                        {{"id", "sin-herramienta"}, {"origin", "web\n\u0001FALSO\u007f"}},
                        {{"id", 9007199254740993ull}, {"tool", "contar"}, {"args", "no es un objeto"}, {"origin", 3}}}}});
  start();
  ASSERT_TRUE(waitResults(4));
  vtTareasEsperar(kRelayTareas);
  auto results = relay.results();
  ASSERT_EQ(results.size(), 4u);
  for (const auto& r : results) EXPECT_EQ(r["device_id"], "equipo-7");

  EXPECT_EQ(encodeJSON(resultFor(results, 17)["result"]), R"({"content":[{"text":"hola","type":"text"}]})");
  EXPECT_EQ(encodeJSON(resultFor(results, nullptr)["result"]), R"({"content":[{"text":"sin id","type":"text"}]})");
  EXPECT_EQ(encodeJSON(resultFor(results, "sin-herramienta")["result"]),
            R"({"content":[{"text":"Herramienta desconocida: ","type":"text"}],"isError":true})");
  Json big = resultFor(results, 9007199254740993ull);
  ASSERT_TRUE(big.is_object());
  EXPECT_TRUE(big["id"].is_number_unsigned());
  EXPECT_EQ(encodeJSON(big["id"]), "9007199254740993");

  std::lock_guard l(mu);
  std::multiset<std::pair<std::string, std::string>> got(calls.begin(), calls.end());
  std::multiset<std::pair<std::string, std::string>> want = {
      {"eco", "remoto web"}, {"eco", "remoto"}, {"", "remoto webFALSO"}, {"contar", "remoto"}};
  EXPECT_EQ(got, want);
}

TEST_F(RelayLoop, FirstPollCarriesTheToolListAndIdentity) {
  start();
  ASSERT_TRUE(relay.waitPolls(3));
  auto polls = relay.polls();
  EXPECT_EQ(polls[0]["device_id"], "equipo-7");
  EXPECT_EQ(polls[0]["name"], "PC de Velmiro");
  EXPECT_EQ(polls[0]["info"]["version"], "2.9.3");
  ASSERT_TRUE(polls[0].contains("tools"));
  ASSERT_EQ(polls[0]["tools"].size(), 2u);
  EXPECT_EQ(polls[0]["tools"][0]["name"], "eco");
  EXPECT_EQ(polls[0]["tools"][0]["inputSchema"]["required"][0], "texto");
  EXPECT_FALSE(polls[1].contains("tools"));
  EXPECT_FALSE(polls[2].contains("tools"));
  EXPECT_EQ(relayStatusForPanel().first, "conectado");
  EXPECT_NE(relayStatusForPanel().second, "");
}

TEST_F(RelayLoop, ToolListIsSentAgainAfter600Seconds) {
  clk::setScale(0.001);
  start();
  // Polls come quickly (the floor between empty polls is a millisecond here); sooner or later
  // 600 scaled seconds have passed and the list is due again.
  ASSERT_TRUE(relay.waitFor([](const std::vector<Json>& p, const std::vector<Json>&) {
    size_t withTools = 0;
    for (const auto& b : p) withTools += b.contains("tools");
    return withTools >= 2;
  }));
  auto polls = relay.polls();
  EXPECT_TRUE(polls[0].contains("tools"));
  EXPECT_FALSE(polls[1].contains("tools"));
}

TEST_F(RelayLoop, ResultPostsAreTriedThreeTimesTwoSecondsApart) {
  struct Case {
    int refused;
    size_t attempts, accepted;
  } cases[] = {{0, 1, 1}, {2, 3, 1}, {3, 3, 0}, {7, 3, 0}};
  start();
  size_t attemptsBefore = 0, acceptedBefore = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    relay.failResults(c.refused);
    size_t pausesBefore = sleepsOf(2s).size();
    relay.pushPollJson({{"ok", true}, {"commands", {{{"id", i}, {"tool", "eco"}, {"args", {{"texto", "r"}}}}}}});
    size_t want = attemptsBefore + c.attempts;
    ASSERT_TRUE(relay.waitFor([want](const std::vector<Json>&, const std::vector<Json>& a) { return a.size() >= want; }));
    vtTareasEsperar(kRelayTareas);
    auto attempts = relay.resultAttempts();
    EXPECT_EQ(attempts.size() - attemptsBefore, c.attempts) << "caso " << i;
    EXPECT_EQ(relay.results().size() - acceptedBefore, c.accepted) << "caso " << i;
    for (size_t k = attemptsBefore; k < attempts.size(); ++k) EXPECT_EQ(attempts[k]["id"], i);
    EXPECT_EQ(sleepsOf(2s).size() - pausesBefore, c.attempts - 1) << "caso " << i;
    attemptsBefore = attempts.size();
    acceptedBefore = relay.results().size();
    relay.failResults(0);
  }
}

TEST_F(RelayLoop, BackOffAfterFailuresThenReconnects) {
  std::mutex sm;
  std::vector<std::string> statusAtPoll;
  relay.onPoll([&](const Json&) {
    std::lock_guard l(sm);
    statusAtPoll.push_back(relayStatusForPanel().first);
  });
  FakeResponse hang;
  hang.hangUp = true;
  relay.pushPoll({502, "<html>\n<body>Bad Gateway</body></html>", "text/html"});
  relay.pushPollJson({{"ok", false}});
  relay.pushPoll(hang);
  relay.pushPollJson({{"ok", false}, {"error", "clave\r\nincorrecta"}});
  relay.pushPoll({200, "[]"});
  relay.pushPollJson({{"ok", true}, {"commands", {{"id", 1}, {"tool", "contar"}}}});
  addLog("prueba", "inicio de la prueba de reintentos", true, "");  // the log keeps only its newest lines
  start();
  ASSERT_TRUE(relay.waitPolls(7));
  vtTareasParar();
  std::lock_guard sl(sm);

  EXPECT_EQ(backoffs(), (std::vector<clk::Ms>{3s, 6s, 12s, 24s, 45s}));
  ASSERT_GE(statusAtPoll.size(), 7u);
  EXPECT_EQ(statusAtPoll[1], "reconectando (intento 1, en 3 s): respuesta no válida del servidor (HTTP 502): <html><body>Bad Gateway</body></html>");
  EXPECT_EQ(statusAtPoll[2], "reconectando (intento 2, en 6 s): HTTP 200");
  EXPECT_TRUE(startsWith(statusAtPoll[3], "reconectando (intento 3, en 12 s): ")) << statusAtPoll[3];
  EXPECT_EQ(statusAtPoll[4], "reconectando (intento 4, en 24 s): claveincorrecta");
  EXPECT_EQ(statusAtPoll[5], "reconectando (intento 5, en 45 s): respuesta no válida del servidor (HTTP 200): []");
  EXPECT_EQ(statusAtPoll[6], "conectado");

  // The tool list stays due through every failed poll and goes with the first good one only.
  auto polls = relay.polls();
  for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(polls[i].contains("tools")) << i;
  EXPECT_FALSE(polls[6].contains("tools"));

  auto log = logSnapshot();
  size_t from = 0;
  for (size_t i = 0; i < log.size(); ++i)
    if (log[i].origen == "prueba" && log[i].accion == "inicio de la prueba de reintentos") from = i;
  std::vector<std::tuple<std::string, std::string, bool>> puente;
  for (size_t i = from; i < log.size(); ++i)
    if (log[i].origen == "puente") puente.emplace_back(log[i].accion, log[i].res, log[i].ok);
  ASSERT_EQ(puente.size(), 2u);
  EXPECT_EQ(std::get<0>(puente[0]), "se perdió la conexión con Brelmar; reintento solo");
  EXPECT_FALSE(std::get<2>(puente[0]));
  EXPECT_TRUE(startsWith(std::get<1>(puente[0]), "respuesta no válida del servidor (HTTP 502)"));
  EXPECT_EQ(std::get<0>(puente[1]), "reconectado con Brelmar tras 5 intentos");
  EXPECT_TRUE(std::get<2>(puente[1]));
}

TEST_F(RelayLoop, WakeCutsALongBackOffShortAndTheWaitStaysAt45) {
  std::promise<void> at45;
  std::atomic<int> seen45{0};
  clk::setSleepObserver([&](clk::Ms d) {
    if (d == 45s && seen45++ == 0) {
      clk::setScale(1);  // this wait lasts the real 45 s unless the wake ends it
      at45.set_value();
    }
  });
  for (int i = 0; i < 10; ++i) relay.pushPoll({503, "no disponible", "text/plain"});
  start();
  at45.get_future().wait();
  ASSERT_EQ(relay.polls().size(), 5u);
  relayToolsChangedAndWake();
  ASSERT_TRUE(relay.waitPolls(6));
  EXPECT_TRUE(relay.polls()[5].contains("tools"));
  // The poll after the wake failed too: its wait is 45 s again (the stop then ends it).
  while (seen45.load() < 2) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(relayStatusForPanel().first, "reconectando (intento 6, en 45 s): respuesta no válida del servidor (HTTP 503): no disponible");
}

TEST_F(RelayLoop, ASaveDuringAPollThatCarriedTheListSendsItAgain) {
  std::promise<void> arrived, release;
  auto releaseF = release.get_future().share();
  relay.pushPoll({500, "caído", "text/plain"});
  FakeResponse held{200, R"({"ok":true})"};
  held.before = [&arrived, releaseF] {
    arrived.set_value();
    releaseF.wait();
  };
  relay.pushPoll(held);
  start();
  arrived.get_future().wait();
  relayToolsChangedAndWake();  // the panel saves while the poll is under way
  release.set_value();
  ASSERT_TRUE(relay.waitPolls(4));
  auto polls = relay.polls();
  EXPECT_TRUE(polls[0].contains("tools"));
  EXPECT_TRUE(polls[1].contains("tools"));
  EXPECT_TRUE(polls[2].contains("tools"));  // the change made during poll 2 was not lost
  EXPECT_FALSE(polls[3].contains("tools"));
}

TEST_F(RelayLoop, SwitchedOffOrIncompleteStopsPolling) {
  start();
  ASSERT_TRUE(relay.waitPolls(2));
  setConfig([](Config& c) { c.remote_enabled = false; });
  auto idleWaits = [&] { return sleepsOf(5s).size(); };
  while (idleWaits() < 1) std::this_thread::sleep_for(1ms);
  size_t polled = relay.polls().size();
  while (idleWaits() < 4) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(relay.polls().size(), polled);
  EXPECT_EQ(relayStatusForPanel().first, "desactivado");

  setConfig([](Config& c) {
    c.remote_enabled = true;
    c.server_key = "";
  });
  size_t idle = idleWaits();
  while (idleWaits() < idle + 3) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(relay.polls().size(), polled);
  EXPECT_EQ(relayStatusForPanel().first, "falta URL o clave del puente");

  // Switched on again from the panel: the save wakes the loop and the list goes at once.
  clk::setScale(1);
  setConfig([&](Config& c) { c.server_key = relay.key(); });
  relayToolsChangedAndWake();
  ASSERT_TRUE(relay.waitPolls(polled + 1));
  EXPECT_TRUE(relay.polls()[polled].contains("tools"));
}

TEST_F(RelayLoop, AFloodOfCommandsRunsBoundedAndEveryResultArrives) {
  std::mutex gm;
  std::condition_variable gcv;
  bool open = false;
  int running = 0, most = 0;
  reg(Tool{"lento", "Espera.", "sistema", schema({}), [&](Json&) -> Result<ToolResult> {
             std::unique_lock l(gm);
             most = std::max(most, ++running);
             gcv.notify_all();
             gcv.wait(l, [&] { return open; });
             --running;
             return txt("listo");
           }});
  Json cmds = Json::array();
  const size_t n = 300;
  for (size_t i = 0; i < n; ++i) cmds.push_back({{"id", i}, {"tool", "lento"}});
  relay.pushPollJson({{"ok", true}, {"commands", cmds}});
  start();
  {
    std::unique_lock l(gm);
    ASSERT_TRUE(gcv.wait_for(l, 30s, [&] { return running == static_cast<int>(kRelayWorkers); }));
    open = true;
    gcv.notify_all();
  }
  ASSERT_TRUE(waitResults(n));
  vtTareasEsperar(kRelayTareas);
  EXPECT_EQ(relay.results().size(), n);
  EXPECT_LE(most, static_cast<int>(kRelayWorkers));
}

}  // namespace
