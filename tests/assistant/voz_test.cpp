// The speech queue and its worker, the listen state, the avatar's finder, start and routes; and real
// espeak-ng speaking one reply through the whole chain.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/main_servidor.h"
#include "core/tareas.h"
#include "core/tools_sistema.h"
#include "tests/assistant/vanto_fixture.h"

namespace {

class Voz : public VantoBase {
 protected:
  void SetUp() override {
    VantoBase::SetUp();
    vtOfrecerVoz = savedVoz_;  // the real queue
    vtUpdate([](vantoCfg& c) { c.muted = false; });
    savedToken_ = panelToken;
    panelToken = "0123456789abcdef0123456789abcdef";
    vozRutas();
  }
  void TearDown() override {
    vtTareasParar();
    clk::setScale(1.0);
    clk::setSleepObserver(nullptr);
    panelToken = savedToken_;
    VantoBase::TearDown();
  }
  std::vector<Llamada> hablados() {
    std::vector<Llamada> out;
    for (auto& l : llamadas())
      if (l.tool == "hablar") out.push_back(l);
    return out;
  }
  template <class F>
  bool esperar(F cond, int ms = 5000) {
    for (int i = 0; i < ms / 5; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
  }
  HttpReply pedir(const std::string& path, const std::string& body = "", const std::string& host = "127.0.0.1:8765",
                  const std::string& peer = "127.0.0.1:40000", bool token = true) {
    HttpRequest r;
    r.method = body.empty() ? "GET" : "POST";
    r.target = r.path = path;
    r.headers = {{"Host", host}};
    if (token) r.headers.push_back({"X-Panel-Token", panelToken});
    r.body = body;
    r.remoteAddr = peer;
    HttpReply w;
    serveRequest(mux(), r, w);
    return w;
  }
  static Json cuerpo(const HttpReply& w) {
    auto j = parseJSON(w.body);
    return j ? *j : Json();
  }
  std::string savedToken_;
};

TEST_F(Voz, BlankAndMutedReplies) {
  vtSpeak("  \t ");
  EXPECT_EQ(vtColaVozTamano(), 0u);
  EXPECT_TRUE(avisos_.empty());
  vtSpeak("  hola  ");
  EXPECT_EQ(vtColaVozTamano(), 1u);
  vtUpdate([](vantoCfg& c) { c.muted = true; });
  vtSpeak("  ");
  vtSpeak(" dos ");
  EXPECT_EQ(vtColaVozTamano(), 1u);
  // Muted: the untrimmed text as a notice, even when blank.
  EXPECT_EQ(avisos_, (std::vector<std::string>{"VANTO|  ", "VANTO| dos "}));
}

TEST_F(Voz, FullQueueDropsTheNewItemAndTheWorkerSpeaksTheRestInOrder) {
  vtUpdate([](vantoCfg& c) { c.voice_rate = -3; });
  for (int i = 1; i <= 25; ++i) vtSpeak("respuesta " + std::to_string(i));
  EXPECT_EQ(vtColaVozTamano(), 24u);
  EXPECT_FALSE(vtColaVozOfrecer({"otra", 0}));

  clk::setScale(0.0001);
  ASSERT_TRUE(vtTarea("voz", vtVozLoop));
  ASSERT_TRUE(esperar([&] { return hablados().size() >= 24; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto h = hablados();
  ASSERT_EQ(h.size(), 24u);
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ(h[i].args, (Json{{"texto", "respuesta " + std::to_string(i + 1)}, {"velocidad", -3}}));
    EXPECT_EQ(h[i].origen, "vanto voz");
  }
  // Each item: one line of the worker (ok off), then the one callTool writes for hablar.
  auto lg = logSnapshot();
  ASSERT_GE(lg.size(), 48u);
  for (size_t k = lg.size() - 48; k < lg.size(); k += 2) {
    EXPECT_EQ(lg[k].origen, "vanto voz");
    EXPECT_EQ(lg[k].accion, "voz rápida no disponible, uso la voz normal");
    EXPECT_FALSE(lg[k].ok);
    EXPECT_EQ(lg[k].res, "voz persistente quitada en 2.4");
    EXPECT_EQ(lg[k + 1].origen, "vanto voz");
    EXPECT_EQ(lg[k + 1].accion.rfind("hablar", 0), 0u) << lg[k + 1].accion;
  }
  EXPECT_TRUE(vtEsDueno("vanto voz"));
}

TEST_F(Voz, TheWorkerWaitsNinetyMillisecondsACodePointPlusASecondAndAHalf) {
  EXPECT_EQ(vtVozDuracion("áé"), clk::Ms(1680));
  const std::string veinte = "ñandú árbol éxito ok";  // 20 code points, 24 bytes
  ASSERT_EQ(codePoints(veinte).size(), 20u);
  EXPECT_EQ(vtVozDuracion(veinte), clk::Ms(3300));

  std::mutex m;
  std::vector<clk::Ms> esperas;
  clk::setSleepObserver([&](clk::Ms d) {
    std::lock_guard l(m);
    esperas.push_back(d);
  });
  clk::setScale(0.001);
  ASSERT_TRUE(vtTarea("voz", vtVozLoop));
  vtSpeak(veinte);
  vtSpeak("áé");
  ASSERT_TRUE(esperar([&] {
    std::lock_guard l(m);
    return std::count(esperas.begin(), esperas.end(), clk::Ms(1680)) == 1;
  }));
  std::lock_guard l(m);
  EXPECT_EQ(std::count(esperas.begin(), esperas.end(), clk::Ms(3300)), 1);
}

TEST_F(Voz, ListenNowOpensATwentySecondWindow) {
  Json st = vtListenState();
  EXPECT_EQ(st, (Json{{"estado", "apagado"},
                      {"modo", "Reconocimiento local de Windows (español, sin internet)"},
                      {"ultima_frase", ""},
                      {"audio", ""},
                      {"error", ""},
                      {"esperando_orden", false},
                      {"hotkey", false}}));
  // Listening switched off: the route says so with 200 and opens nothing.
  vtUpdate([](vantoCfg& c) { c.listen_enabled = false; });
  HttpReply w = pedir("/panel/vanto/escuchar", "{}");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(cuerpo(w), (Json{{"ok", false}, {"error", "la escucha está apagada en el panel"}}));
  EXPECT_FALSE(vtListenState()["esperando_orden"].get<bool>());

  clk::setScale(0.005);  // 20 s last 100 ms
  vtUpdate([](vantoCfg& c) { c.listen_enabled = true; });
  w = pedir("/panel/vanto/escuchar");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(cuerpo(w), (Json{{"ok", true}}));
  EXPECT_TRUE(vtListenState()["esperando_orden"].get<bool>());
  EXPECT_EQ(vtListenState()["estado"], "apagado");
  ASSERT_TRUE(esperar([] { return !vtListenState()["esperando_orden"].get<bool>(); }, 2000));
}

TEST_F(Voz, FinderTakesTheFirstWindowWhoseTitleHoldsBothWords) {
  struct C {
    std::vector<std::string> titulos;
    uint64_t esperado;
  };
  for (const C& c : std::vector<C>{{{"Terminal", "VANTO · Avatar", "vanto AVATAR x"}, 2},
                                   {{"vanto AVATAR x"}, 1},
                                   {{"Avatar de otro", "Vanto"}, 0},
                                   {{"", "Notas"}, 0},
                                   {{}, 0}}) {
    ventanas_.clear();
    uint64_t h = 1;
    for (auto& t : c.titulos) ventanas_.push_back(WindowInfo{h++, t});
    EXPECT_EQ(vtFindAvatarWindow(), c.esperado);
  }
}

TEST_F(Voz, AvatarCommandLine) {
  EXPECT_EQ(vtAvatarArgs("/usr/bin/chromium", 8765, "/home/ana/.config/VantoControlWindows/avatar-navegador", false),
            (std::vector<std::string>{"/usr/bin/chromium", "--app=http://127.0.0.1:8765/avatar", "--window-size=400,660",
                                      "--user-data-dir=/home/ana/.config/VantoControlWindows/avatar-navegador",
                                      "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                                      "--disable-component-update", "--disable-sync"}));
  // Only root gets --no-sandbox.
  auto root = vtAvatarArgs("/opt/mi navegador/chrome", 9000, "/home/o'neil/p", true);
  EXPECT_EQ(root.front(), "/opt/mi navegador/chrome");
  EXPECT_EQ(root[3], "--user-data-dir=/home/o'neil/p");
  EXPECT_EQ(root.back(), "--no-sandbox");
}

TEST_F(Voz, ShowStartsOrRaisesAndMinimiseNeedsAWindow) {
  // None open: the browser is started and the show is logged.
  EXPECT_TRUE(vtAvatarMostrar());
  ASSERT_EQ(avatares_.size(), 1u);
  EXPECT_EQ(avatares_[0][0], "/usr/bin/navegador-de-prueba");
  EXPECT_EQ(avatares_[0][1], "--app=http://127.0.0.1:8765/avatar");
  EXPECT_EQ(avatares_[0][3], "--user-data-dir=" + cfgDir() + "/avatar-navegador");
  struct stat st {};
  ASSERT_EQ(::stat((cfgDir() + "/avatar-navegador").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto lg = logSnapshot();
  EXPECT_EQ(lg.back().origen, "panel");
  EXPECT_EQ(lg.back().accion, "avatar de Vanto mostrado");
  EXPECT_TRUE(lg.back().ok);

  // Open: brought forward, nothing started, nothing logged.
  addLog("prueba", "marca", true, "");
  ventanas_ = {WindowInfo{7, "Otra"}, WindowInfo{9, "VANTO · Avatar"}};
  EXPECT_TRUE(vtAvatarMostrar());
  EXPECT_TRUE(vtAvatarMinimizar());
  EXPECT_EQ(avatares_.size(), 1u);
  EXPECT_EQ(acciones_, (std::vector<std::string>{"enfocar:9", "minimizar:9"}));
  EXPECT_EQ(logSnapshot().back().accion, "marca");

  ventanas_.clear();
  EXPECT_FALSE(vtAvatarMinimizar());
}

TEST_F(Voz, TwoShowsAtOnceStartOneWindow) {
  std::atomic<int> listos{0};
  std::vector<std::thread> hilos;
  for (int i = 0; i < 6; ++i)
    hilos.emplace_back([&] {
      listos++;
      while (listos < 6) std::this_thread::yield();
      EXPECT_TRUE(vtAvatarMostrar());
    });
  for (auto& h : hilos) h.join();
  EXPECT_EQ(avatares_.size(), 1u);
}

TEST_F(Voz, WithoutABrowserShowingFails) {
  vtNavegadorAvatar = [] { return std::string(); };
  EXPECT_FALSE(vtAvatarMostrar());
  auto lg = logSnapshot();
  ASSERT_FALSE(lg.empty());
  EXPECT_EQ(lg.back().accion, "no se pudo abrir el avatar: no se encontró Microsoft Edge");
  EXPECT_FALSE(lg.back().ok);
  HttpReply w = pedir("/panel/vanto/mostrar", "{}");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(cuerpo(w), (Json{{"ok", false}, {"error", "no se pudo mostrar el avatar"}}));
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  // The interpreter's order says so too.
  EXPECT_EQ(vantoHandle("muestra el avatar", "panel").texto, "No pude abrir el avatar.");
}

TEST_F(Voz, PanelRoutes) {
  struct C {
    std::string path, body;
    int status;
    Json esperado;
  };
  for (const C& c : std::vector<C>{
           {"/panel/vanto/avatar-accion", R"({"accion":"minimizar"})", 200, Json{{"ok", false}}},
           {"/panel/vanto/avatar-accion", R"({"accion":"cerrar"})", 400, Json{{"ok", false}, {"error", "acción desconocida"}}},
           {"/panel/vanto/avatar-accion", "no es json", 400, Json{{"ok", false}, {"error", "acción desconocida"}}},
           {"/panel/vanto/avatar-accion", "", 400, Json{{"ok", false}, {"error", "acción desconocida"}}},
           {"/panel/vanto/avatar-accion", R"({"accion":"mostrar"})", 200, Json{{"ok", true}}},
           {"/panel/vanto/mostrar", "", 200, Json{{"ok", true}}},
       }) {
    SCOPED_TRACE(c.path + " " + c.body);
    HttpReply w = pedir(c.path, c.body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(cuerpo(w), c.esperado);
  }
  // Behind the panel guard: no token, no entry.
  HttpReply w = pedir("/panel/vanto/mostrar", "", "127.0.0.1:8765", "127.0.0.1:40000", false);
  EXPECT_EQ(w.status, 403);
}

TEST_F(Voz, AvatarPageOnlyForTheLocalPanel) {
  struct C {
    std::string host, peer;
    int status;
  };
  for (const C& c : std::vector<C>{{"127.0.0.1:8765", "10.0.0.7:5000", 403},
                                   {"vanto.example:8765", "127.0.0.1:5000", 403},
                                   {"192.168.1.9:8765", "127.0.0.1:5000", 403},
                                   {"localhost:8765", "127.0.0.1:5000", 200},
                                   {"[::1]:8765", "[::1]:5000", 200}}) {
    SCOPED_TRACE(c.host + " from " + c.peer);
    HttpReply w = pedir("/avatar", "", c.host, c.peer, false);
    ASSERT_EQ(w.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(w.body, "El avatar de Vanto solo se abre desde esta PC.\n");
      EXPECT_EQ(w.body.find(panelToken), std::string::npos);
      continue;
    }
    EXPECT_EQ(w.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(w.header("Cache-Control"), "no-store");
    EXPECT_NE(w.body.find("<title>VANTO · Avatar</title>"), std::string::npos);
    EXPECT_NE(w.body.find("const TOKEN = '" + panelToken + "';"), std::string::npos);
    EXPECT_EQ(w.body.find("{{TOKEN}}"), std::string::npos);
  }
}

// The whole chain with the real synthesiser: a reply goes through the queue and the worker to the
// real base tool hablar, which runs espeak-ng; here espeak-ng writes the sound to a file.
TEST_F(Voz, RealEspeakSpeaksAReply) {
  if (findProgram("espeak-ng").empty()) GTEST_SKIP() << "espeak-ng no está instalado";
  resetRegistryForTests();
  toolsInicio();
  std::string wav = home_->dir + "/voz.wav";
  std::atomic<bool> hecho{false};
  std::string argsVistos;
  auto savedRunner = hablarRunner;
  hablarRunner = [&](const std::string& prog, const std::vector<std::string>& args, int ms) {
    std::vector<std::string> a = args;
    for (auto& x : a) argsVistos += x + " ";
    a.push_back("-w");
    a.push_back(wav);
    (void)vtCorrerOculto(ms, prog, a);
    hecho = true;
  };
  clk::setScale(0.01);
  ASSERT_TRUE(vtTarea("voz", vtVozLoop));
  vtSpeak("Hola, soy Vanto. Ya son las tres y diez de la tarde.");
  bool ok = esperar([&] { return hecho.load(); }, 20000);
  hablarRunner = savedRunner;
  ASSERT_TRUE(ok);
  EXPECT_EQ(argsVistos.substr(0, 15), "-v es -s 175 -f");
  std::ifstream f(wav, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 20000u);  // a few seconds of 22 kHz speech
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 4), "WAVE");
}

}  // namespace
