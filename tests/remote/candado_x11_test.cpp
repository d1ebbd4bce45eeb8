// The PC lock on a real desktop with real input devices: a nested Xephyr inside the test display,
// whose "Xephyr virtual keyboard/mouse" deliver what XTest sends to the outer display over the
// Xephyr window (the owner at the PC), while the agent's own XTest input on the inner display is
// the injected input of the AIs. Locked, the owner's keys reach no program, the agent's clicks and
// typing still do, an AI's capture shows the desktop and not the lock screen, and the PIN typed at
// the PC unlocks. The app lock's windows vanish and return under the test display's openbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <thread>

#include "core/tareas.h"
#include "core/tools.h"
#include "remote/candado.h"
#include "tests/remote/programa_x11.h"
#include "tests/remote/remoto_fixture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

extern char** environ;

namespace {

using pruebas_remoto::esperar;
using pruebas_remoto::pixel;
using pruebas_remoto::Programa;

const char* const kPin = "2468";
const char* const kIA = "local MCP [claude]";

Window buscarPorTitulo(Display* d, Window w, const std::string& parte) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    std::string n = name;
    XFree(name);
    if (n.find(parte) != std::string::npos) return w;
  }
  Window r, p, *hijos = nullptr;
  unsigned n = 0;
  Window hallada = 0;
  if (XQueryTree(d, w, &r, &p, &hijos, &n))
    for (unsigned i = 0; i < n && !hallada; i++) hallada = buscarPorTitulo(d, hijos[i], parte);
  if (hijos) XFree(hijos);
  return hallada;
}

}  // namespace

// The nested desktop, one for the suite.
class CandadoX11 : public RemotoFixture {
 protected:
  static inline Programa* xephyr = nullptr;
  static inline std::string exterior, interior;
  static inline Display* fuera = nullptr;  // the outer display: the owner's hands
  static inline Window ventanaXephyr = 0;

  static void SetUpTestSuite() {
    const char* d = std::getenv("DISPLAY");
    std::string prog = findProgram("Xephyr");
    if (!d || !*d || prog.empty()) return;
    exterior = d;
    xephyr = new Programa;
    // The server picks a free display number itself and tells it on its stdout. A software
    // cursor: this Xephyr crashes drawing the host cursor for a device that a grab floated off
    // its master.
    if (!xephyr->start({prog, "-displayfd", "1", "-screen", "800x600", "-nolisten", "tcp", "-ac", "-br", "-noreset",
                        "-sw-cursor", "-title", "VantoXephyr"}))
      return;
    std::string n = trim(xephyr->linea("", 10000));
    if (n.empty()) return;
    interior = ":" + n;
    fuera = XOpenDisplay(exterior.c_str());
    if (!fuera) return;
    esperar([&] { return (ventanaXephyr = buscarPorTitulo(fuera, DefaultRootWindow(fuera), "VantoXephyr")) != 0; });
  }
  static void TearDownTestSuite() {
    if (fuera) XCloseDisplay(fuera);
    fuera = nullptr;
    delete xephyr;
    xephyr = nullptr;
    if (!exterior.empty()) setenv("DISPLAY", exterior.c_str(), 1);
  }

  void SetUp() override {
    if (!fuera || !ventanaXephyr) GTEST_SKIP() << "sin Xephyr anidado";
    RemotoFixture::SetUp();
    vtCandReiniciarParaPruebas();
    vtSesionConsulta = [] { return SesionEstado::Libre; };
    resetRegistryForTests();
    toolsInicio();
    remotoInicio();
    candadoInicio();
    vtRemotoCambiar([](vtRemotoEstado& e) { vtPonerPin(e, kPin); });
  }
  void TearDown() override {
    if (!fuera || !ventanaXephyr) return;
    vtCandDesbloquearTodo("prueba");
    vtCandDesbloquearApps({}, "prueba");
    vtTareasParar();
    vtCandReiniciarParaPruebas();
    // The layer's role connections move back to the test display while the nested one still
    // lives: a connection closed after its server went away would end the process.
    setenv("DISPLAY", exterior.c_str(), 1);
    (void)keyIsDown(0x10);
    (void)captureScreenRaw(false);
    (void)listWindows();
    RemotoFixture::TearDown();
  }

  // The owner at the PC: the Xephyr window has the outer focus and the pointer, and keys arrive
  // from the inner display's physical keyboard.
  static void enfocarXephyr() {
    XRaiseWindow(fuera, ventanaXephyr);
    XWindowAttributes wa{};
    XGetWindowAttributes(fuera, ventanaXephyr, &wa);
    int x = 0, y = 0;
    Window hijo;
    XTranslateCoordinates(fuera, ventanaXephyr, DefaultRootWindow(fuera), 0, 0, &x, &y, &hijo);
    XTestFakeMotionEvent(fuera, -1, x + 400, y + 300, CurrentTime);
    XSetInputFocus(fuera, ventanaXephyr, RevertToPointerRoot, CurrentTime);
    XSync(fuera, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  static void teclaFisica(KeySym ks) {
    KeyCode kc = XKeysymToKeycode(fuera, ks);
    XTestFakeKeyEvent(fuera, kc, True, CurrentTime);
    XTestFakeKeyEvent(fuera, kc, False, CurrentTime);
    XSync(fuera, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  static void escribirFisico(const std::string& s) {
    for (char c : s) teclaFisica(static_cast<KeySym>(c));
  }
};

TEST_F(CandadoX11, FullLockStopsThePhysicalInputButNotTheAgentsAndThePinUnlocks) {
  setenv("DISPLAY", interior.c_str(), 1);
  Programa eco;
  ASSERT_TRUE(eco.start({VANTO_XECO, "eco bajo el candado", "100", "100", "300", "200"}));
  ASSERT_FALSE(eco.linea("listo", 5000).empty());
  // The inner pointer over the window: without a window manager the focus follows it.
  ASSERT_TRUE(setCursorPos(250, 200));
  enfocarXephyr();
  teclaFisica(XK_a);
  ASSERT_EQ(eco.linea("tecla", 3000), "tecla a") << "the owner's keys reach the nested desktop";

  ToolResult r = callTool("bloqueo_equipo", {{"accion", "bloquear_todo"}}, kIA);
  ASSERT_FALSE(r.isError) << r.content[0]["text"];
  ASSERT_TRUE(vtCandPantallaPuesta());
  EXPECT_EQ(vtCandCopia().total_quien, "claude");
  EXPECT_NE(vtCandVentanaX11(), 0u);
  enfocarXephyr();

  // The owner's keys go to the lock screen only.
  teclaFisica(XK_q);
  EXPECT_EQ(eco.linea("tecla", 700), "");
  // The AI's typing and clicking reach the window beneath.
  r = callTool("escribir_texto", {{"texto", "zz"}}, kIA);
  EXPECT_FALSE(r.isError) << r.content[0]["text"];
  EXPECT_EQ(eco.linea("tecla", 3000), "tecla z");
  EXPECT_EQ(eco.linea("tecla", 3000), "tecla z");
  r = callTool("clic", {{"x", 150}, {"y", 150}}, kIA);
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(eco.linea("clic", 3000), "clic 1 50 50");

  // The display shows the lock screen; the AI's capture shows the desktop.
  auto pantallaReal = captureScreenRaw(false);
  ASSERT_TRUE(pantallaReal);
  EXPECT_EQ(pixel(*pantallaReal, 5, 595), (std::array<int, 3>{8, 3, 6}));
  EXPECT_NE(pixel(*pantallaReal, 250, 280), (std::array<int, 3>{255, 0, 0}));
  auto ia = vtCapturar(false);
  ASSERT_TRUE(ia);
  EXPECT_EQ(pixel(*ia, 250, 280), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(pixel(*ia, 5, 595), (std::array<int, 3>{0, 0, 0}));

  // A wrong PIN at the PC counts; the right one unlocks.
  escribirFisico("1111");
  teclaFisica(XK_Return);
  EXPECT_TRUE(esperar([] { return vtRemotoCopia().Fallos == 1; }));
  EXPECT_TRUE(vtCandCopia().total);
  escribirFisico(kPin);
  teclaFisica(XK_Return);
  EXPECT_TRUE(esperar([] { return !vtCandCopia().total && !vtCandPantallaPuesta(); }));
  EXPECT_TRUE(esperar([] { return vtCandVentanaX11() == 0; }));
  // The devices are the owner's again.
  enfocarXephyr();
  teclaFisica(XK_b);
  EXPECT_EQ(eco.linea("tecla", 3000), "tecla b");
}

TEST_F(CandadoX11, ALockScreenKilledWhileLockedComesBackAndKeepsTheDevices) {
  setenv("DISPLAY", interior.c_str(), 1);
  Programa eco;
  ASSERT_TRUE(eco.start({VANTO_XECO, "eco", "100", "100", "300", "200"}));
  ASSERT_FALSE(eco.linea("listo", 5000).empty());
  ASSERT_TRUE(setCursorPos(250, 200));
  ASSERT_TRUE(vtCandBloquearTodo("prueba"));
  uint64_t primera = vtCandVentanaX11();
  ASSERT_NE(primera, 0u);
  // Another program ends the lock screen's connection (its grabs go with it).
  Display* dentro = XOpenDisplay(interior.c_str());
  ASSERT_NE(dentro, nullptr);
  XKillClient(dentro, static_cast<XID>(primera));
  XSync(dentro, False);
  XCloseDisplay(dentro);
  // Gone (the window's id may come back with the new one: the server reuses the client's slot),
  // then up again.
  EXPECT_TRUE(esperar([&] { return vtCandVentanaX11() == 0; }));
  EXPECT_TRUE(esperar([&] { return vtCandVentanaX11() != 0; }));
  EXPECT_TRUE(vtCandPantallaPuesta());
  enfocarXephyr();
  teclaFisica(XK_q);
  EXPECT_EQ(eco.linea("tecla", 700), "");
}

TEST_F(CandadoX11, ALockedAppsWindowVanishesAndReturns) {
  // The test display itself, with its window manager.
  setenv("DISPLAY", exterior.c_str(), 1);
  Programa eco;
  ASSERT_TRUE(eco.start({VANTO_XECO, "banco secreto", "150", "150", "300", "200"}));
  ASSERT_FALSE(eco.linea("listo", 5000).empty());
  auto listada = [&] {
    for (const auto& w : listWindows())
      if (w.pid == eco.pid) return true;
    return false;
  };
  ASSERT_TRUE(esperar(listada));
  auto r = callTool("bloqueo_equipo", {{"accion", "bloquear_apps"}, {"apps", Json::array({"banco"})}}, kIA);
  ASSERT_FALSE(r.isError);
  // The hiding task's next pass (every 700 ms).
  EXPECT_TRUE(esperar([&] { return !listada(); }));
  ASSERT_EQ(vtCandCopia().ocultas.size(), 1u);
  // An untrusted AI only asks; the owner's unlock shows the window again.
  r = callTool("bloqueo_equipo", {{"accion", "desbloquear_apps"}}, "local MCP [otra]");
  EXPECT_FALSE(listada());
  vtCandDesbloquearApps({}, "Velmiro desde el panel");
  EXPECT_TRUE(esperar(listada));
  EXPECT_TRUE(vtCandCopia().ocultas.empty());
}
