// The avatar window for real: the agent's server on a free port, Chromium in app mode on the shared
// virtual desktop (openbox manages it), found by its title, minimised and raised; an order typed in
// its box reaches the interpreter, and the page shows the reply (read back with headless Chromium).
#include <signal.h>

#include <atomic>

#include "core/main_servidor.h"
#include "core/tareas.h"
#include "tests/assistant/vanto_fixture.h"

namespace {

Json historial() {
  Json h = Json::array();
  for (auto& c : vtGetHist())
    h.push_back({{"t", c.t}, {"origen", c.origen}, {"usuario", c.usuario}, {"respuesta", c.respuesta},
                 {"herramienta", c.herramienta}});
  return h;
}

class AvatarX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) GTEST_SKIP() << "sin pantalla";
    if (vtNavegadorAvatar().empty()) GTEST_SKIP() << "sin chromium";
    home_ = std::make_unique<TempHome>();
    resetRegistryForTests();
    ganchos = {};
    port_ = freePort();
    {
      std::unique_lock l(cfgMu);
      cfg = Config{};
      cfg.port = port_;
    }
    vtAjustesReiniciarParaPruebas();
    vozReiniciarParaPruebas();
    savedAviso_ = vtAvisoPC;
    savedArrancar_ = vtArrancarAvatar;
    vtAvisoPC = [](const std::string&, const std::string&) {};  // no notice boxes on the shared desktop
    vtArrancarAvatar = [this](const std::vector<std::string>& argv) -> Result<int> {
      auto pid = startDetachedArgv(argv);
      if (pid) pids_.push_back(*pid);
      return pid;
    };
    savedToken_ = panelToken;
    panelToken = randHex(16);
    vozRutas();
    // The assistant card's routes come with the panel module; the page needs these two of them.
    addRoute({"/panel/vanto/state", Guard::panel,
              [this](HttpReply& w, HttpRequest&) {
                estados_++;
                writeJSON(w, 200,
                          Json{{"settings", {{"listen_enabled", vtSettings().listen_enabled}}},
                               {"listen", vtListenState()},
                               {"history", historial()}});
              },
              kBodyNone});
    addRoute({"/panel/vanto/chat", Guard::panel,
              [](HttpReply& w, HttpRequest& r) {
                auto j = parseJSON(r.body);
                std::string texto = j && j->is_object() ? jStr(*j, "texto") : "";
                writeJSON(w, 200, Json{{"ok", true}, {"reply", vantoHandle(texto, "panel").texto}});
              },
              kBody64KiB});
    startHTTP();
    ASSERT_EQ(serverPort(), port_) << portErrorText();
  }
  void TearDown() override {
    for (int p : pids_) ::kill(-p, SIGKILL);
    if (!home_) return;
    stopHTTP();
    vtTareasParar();
    vtAvisoPC = savedAviso_;
    vtArrancarAvatar = savedArrancar_;
    panelToken = savedToken_;
    resetRegistryForTests();
    vtAjustesReiniciarParaPruebas();
    vozReiniciarParaPruebas();
    home_.reset();
  }
  template <class F>
  bool esperar(F cond, int ms) {
    for (int i = 0; i < ms / 50; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
  }
  std::vector<WindowInfo> avatares() {
    std::vector<WindowInfo> out;
    for (auto& w : listWindows())
      if (lower(w.title).find("avatar") != std::string::npos && lower(w.title).find("vanto") != std::string::npos)
        out.push_back(w);
    return out;
  }
  bool minimizada(uint64_t h) {
    for (auto& w : listWindows())
      if (w.handle == h) return w.minimized;
    return false;
  }
  // The screen row of the order box inside the window: the first row whose pixel at x + 100 has the
  // box's background (#0f172a), a few rows in.
  int cajaDeOrden(const Rect& r) {
    auto cap = captureScreenRaw(false);
    if (!cap) return -1;
    const Image& im = cap->img;
    int x = r.x + 100 - cap->x;
    for (int y = std::max(0, r.y - cap->y); y < std::min(im.h, r.y + r.h - cap->y); ++y) {
      const uint8_t* p = im.px.data() + (static_cast<size_t>(y) * im.w + x) * 4;
      if (std::abs(p[0] - 15) <= 3 && std::abs(p[1] - 23) <= 3 && std::abs(p[2] - 42) <= 3) return y + cap->y + 6;
    }
    return -1;
  }
  // The page as headless Chromium renders it after its first refresh.
  std::string paginaRenderizada() {
    std::string perfil = home_->dir + "/perfil-lectura";
    std::vector<std::string> args = {"--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync", "--user-data-dir=" + perfil,
                                     "--virtual-time-budget=4000", "--dump-dom",
                                     "http://127.0.0.1:" + std::to_string(port_) + "/avatar"};
    if (::geteuid() == 0) args.insert(args.begin(), "--no-sandbox");
    auto out = vtCorrerOculto(60000, vtNavegadorAvatar(), args);
    return out ? *out : "error: " + out.error().msg;
  }

  std::unique_ptr<TempHome> home_;
  int port_ = 0;
  std::vector<int> pids_;
  std::atomic<int> estados_{0};
  std::string savedToken_;
  decltype(vtAvisoPC) savedAviso_;
  decltype(vtArrancarAvatar) savedArrancar_;
};

TEST_F(AvatarX11, ShowMinimiseRaiseAndAnOrderFromItsBox) {
  ASSERT_TRUE(vtAvatarMostrar());
  ASSERT_EQ(pids_.size(), 1u);
  ASSERT_TRUE(esperar([&] { return vtFindAvatarWindow() != 0; }, 40000)) << "no apareció la ventana del avatar";
  uint64_t h = vtFindAvatarWindow();
  auto lista = avatares();
  ASSERT_EQ(lista.size(), 1u);
  EXPECT_EQ(lista[0].title, "VANTO · Avatar");
  EXPECT_EQ(lista[0].handle, h);
  // The page is loaded and refreshing through the panel token.
  ASSERT_TRUE(esperar([&] { return estados_ >= 2; }, 20000));

  ASSERT_TRUE(vtAvatarMinimizar());
  ASSERT_TRUE(esperar([&] { return minimizada(h); }, 5000)) << "no se minimizó";

  // A second show raises the same window; no second browser.
  ASSERT_TRUE(vtAvatarMostrar());
  EXPECT_EQ(pids_.size(), 1u);
  ASSERT_TRUE(esperar([&] { return !minimizada(h); }, 5000)) << "no volvió";
  EXPECT_EQ(vtFindAvatarWindow(), h);
  EXPECT_EQ(avatares().size(), 1u);
  ASSERT_TRUE(esperar([&] { return foregroundWindow() == h; }, 5000));

  // The owner clicks in the order box (found on screen by its own colour), types and presses Enter.
  // The browser's bar above the page may still push it down: the box is taken where two looks agree.
  auto llego = [&] {
    for (auto& c : vtGetHist())
      if (c.usuario == "hola" && c.origen == "panel") return true;
    return false;
  };
  for (int intento = 0; intento < 3 && !llego(); ++intento) {
    Rect r = avatares()[0].rect;
    int cajaY = -1;
    for (int i = 0; i < 20; ++i) {
      int a = cajaDeOrden(r);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (a > 0 && a == cajaDeOrden(r)) {
        cajaY = a;
        break;
      }
    }
    ASSERT_GT(cajaY, 0) << "no vi la caja de órdenes";
    ASSERT_TRUE(setCursorPos(r.x + 100, cajaY));
    mouseInput down;
    down.flags = MEV_LEFTDOWN;
    sendInput(down);
    mouseInput up;
    up.flags = MEV_LEFTUP;
    sendInput(up);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    typeText("hola", 20);
    sendKey(0x0D, false);
    sendKey(0x0D, true);
    esperar(llego, 4000);
  }
  ASSERT_TRUE(llego()) << "la orden no llegó al intérprete";
  std::string respuesta = vtGetHist().back().respuesta;
  EXPECT_NE(respuesta.find("jefe"), std::string::npos) << respuesta;

  // The page shows the reply, newest first, every text escaped.
  vtAddHist("12:00:00", "panel", "<b>negrita</b>", "a & b", "");
  std::string dom = paginaRenderizada();
  EXPECT_NE(dom.find("<title>VANTO · Avatar</title>"), std::string::npos) << dom.substr(0, 300);
  EXPECT_NE(dom.find("&lt;b&gt;negrita&lt;/b&gt;"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<b>negrita</b>"), std::string::npos);
  EXPECT_NE(dom.find("a &amp; b"), std::string::npos);
  size_t nuevo = dom.find("negrita"), viejo = dom.find(respuesta);
  ASSERT_NE(viejo, std::string::npos) << dom;
  EXPECT_LT(nuevo, viejo);
  EXPECT_NE(dom.find("<b>Tú:</b> hola"), std::string::npos);
  EXPECT_NE(dom.find("Escucha apagada"), std::string::npos);
  EXPECT_NE(dom.find("Reconocimiento local de Windows (español, sin internet)"), std::string::npos);
}

}  // namespace
