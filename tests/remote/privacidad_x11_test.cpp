// The privacy screen on the real desktop: with it up the display (what a person sees) is black
// while an AI's capture still shows the test window's red, a click goes through to the window, and
// Ctrl+Alt+Shift+F12 at the PC takes it down. The panic mutes a microphone of the tests' own sound
// server and refuses the next AI call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "core/main.h"
#include "core/tareas.h"
#include "core/tools.h"
#include "core/tools_sistema.h"
#include "remote/remoto.h"
#include "tests/remote/programa_x11.h"
#include "tests/remote/remoto_fixture.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#undef Status

extern char** environ;

namespace {

using pruebas_remoto::Eco;
using pruebas_remoto::esperar;
using pruebas_remoto::pixel;

const char* const kIA = "local MCP [claude]";

int correr(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string salida(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char b[256];
    while (std::fgets(b, sizeof b, f)) out += b;
    ::pclose(f);
  }
  return out;
}

}  // namespace

class PrivacidadX11 : public RemotoFixture {
 protected:
  Eco eco;
  int bloqueos = 0;

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "sin pantalla";
    RemotoFixture::SetUp();
    resetRegistryForTests();
    toolsInicio();
    remotoInicio();
    vtSesionConsulta = [] { return SesionEstado::Libre; };
    energiaBloquear = [this]() -> Status {
      bloqueos++;
      return ok();
    };
    ASSERT_TRUE(eco.start("xeco privada", 200, 160, 300, 200));
  }
  void TearDown() override {
    (void)vtPrivacidad(false);
    esperar([] { return !vtPrivacidadPuesta(); });
    vtTareasParar();
    energiaBloquear = nullptr;
    vtSesionConsulta = nullptr;
    resetRegistryForTests();
    RemotoFixture::TearDown();
  }
};

TEST_F(PrivacidadX11, MonitorNegroLaIAVeYHaceClic) {
  WindowInfo info;
  for (const auto& w : listWindows())
    if (w.handle == eco.handle) info = w;
  int cx = info.rect.x + info.rect.w / 2, cy = info.rect.y + info.rect.h / 2;
  auto antes = captureScreenRaw(false);
  ASSERT_TRUE(antes);
  ASSERT_EQ(pixel(*antes, cx, cy), (std::array<int, 3>{255, 0, 0}));

  std::string err;
  EXPECT_EQ(vtRemotoAccion("privacidad_on", "", "", {}, err),
            "Pantalla negra puesta: quien esté frente al monitor ve todo negro, pero las IAs siguen viendo y "
            "trabajando. Para quitarla en la PC: Ctrl+Alt+Shift+F12.");
  EXPECT_EQ(err, "");
  EXPECT_TRUE(vtPrivacidadPuesta());
  EXPECT_TRUE(vtRemotoCopia().Privacidad);
  // A second "on" makes no second window.
  EXPECT_EQ(vtRemotoAccion("privacidad_on", "", "", {}, err).substr(0, 20), "Pantalla negra puest");
  int negras = 0;
  for (const auto& l : split(salida("xwininfo -root -children"), '\n'))
    if (l.find("\"VantoPrivacidad\"") != std::string::npos) negras++;
  EXPECT_EQ(negras, 1);

  // What a person sees: black, the window's spot and a corner alike.
  auto pantalla = captureScreenRaw(false);
  ASSERT_TRUE(pantalla);
  EXPECT_EQ(pixel(*pantalla, cx, cy), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(pixel(*pantalla, 5, 5), (std::array<int, 3>{0, 0, 0}));
  // What an AI sees: the real desktop, the window's red.
  auto r = callTool("captura_pantalla", Json::object(), kIA);
  EXPECT_FALSE(r.isError);
  auto ia = vtCapturar(false);
  ASSERT_TRUE(ia) << ia.error().msg;
  EXPECT_EQ(pixel(*ia, cx, cy), (std::array<int, 3>{255, 0, 0}));
  auto todo = vtCapturar(true);
  ASSERT_TRUE(todo);
  EXPECT_EQ(pixel(*todo, cx, cy), (std::array<int, 3>{255, 0, 0}));

  // A click goes through the black screen to the window.
  ASSERT_EQ(correr("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " click 1"), 0);
  EXPECT_NE(eco.linea("clic 1", 3000), "");
  // The screen took no focus.
  EXPECT_NE(salida("xdotool getwindowfocus getwindowname").find("VantoPrivacidad"), 0u);

  // The hot key at the PC takes it down and clears the stored wish, with one log line and a notice.
  ASSERT_EQ(correr("xdotool key ctrl+alt+shift+F12"), 0);
  EXPECT_TRUE(esperar([] { return !vtPrivacidadPuesta(); }));
  EXPECT_TRUE(esperar([] { return !vtRemotoCopia().Privacidad; }));
  EXPECT_EQ(avisos, (std::vector<std::string>{
                        "Alguien quitó la pantalla negra de VANTO desde el teclado de la PC.|VANTO"}));
  auto despues = captureScreenRaw(false);
  ASSERT_TRUE(despues);
  EXPECT_EQ(pixel(*despues, cx, cy), (std::array<int, 3>{255, 0, 0}));

  // Off and at once on again: the new screen starts with the windows' own pixels.
  ASSERT_TRUE(vtPrivacidad(true));
  ASSERT_TRUE(vtPrivacidad(false));
  ASSERT_TRUE(vtPrivacidad(true));
  auto otra = vtCapturar(false);
  ASSERT_TRUE(otra);
  EXPECT_EQ(pixel(*otra, cx, cy), (std::array<int, 3>{255, 0, 0}));
  auto negra = captureScreenRaw(false);
  ASSERT_TRUE(negra);
  EXPECT_EQ(pixel(*negra, cx, cy), (std::array<int, 3>{0, 0, 0}));
}

TEST_F(PrivacidadX11, PanicoQuitaLaPantallaYSilenciaElMicrofono) {
  bool sonido = std::getenv("PULSE_SERVER") && correr("pactl info >/dev/null 2>&1") == 0;
  std::string modulo;
  if (sonido) {
    modulo = trim(salida("pactl load-module module-null-source source_name=vanto_mic_prueba"));
    ASSERT_FALSE(modulo.empty());
    correr("pactl set-source-mute vanto_mic_prueba 0");
  }
  vtRemotoCambiar([](vtRemotoEstado& e) { vtPonerPin(e, "1234"); });
  ASSERT_TRUE(vtPrivacidad(true));
  std::string r = vtPanico("panel");
  EXPECT_NE(r.find("Pánico activado"), std::string::npos) << r;
  EXPECT_EQ(bloqueos, 1);
  EXPECT_TRUE(esperar([] { return !vtPrivacidadPuesta(); }));
  // The next AI call is refused with the panic's text; the owner's still passes.
  auto ia = callTool("listar_ventanas", Json::object(), kIA);
  EXPECT_TRUE(ia.isError);
  EXPECT_EQ(ia.content[0].value("text", ""),
            "VANTO está en modo pánico: Velmiro desconectó a todas las IAs. Solo él lo reactiva.");
  EXPECT_FALSE(callTool("listar_ventanas", Json::object(), "panel").isError);
  if (sonido) {
    EXPECT_NE(r.find("1 cámaras y micrófonos apagados"), std::string::npos) << r;
    EXPECT_NE(salida("pactl get-source-mute vanto_mic_prueba").find("yes"), std::string::npos);
    EXPECT_EQ(vtRemotoCopia().Apagados, (std::vector<std::string>{"pactl:vanto_mic_prueba"}));
    std::string err;
    vtRemotoAccion("reactivar", "1234", "", {}, err);
    EXPECT_EQ(err, "");
    EXPECT_NE(salida("pactl get-source-mute vanto_mic_prueba").find("no"), std::string::npos);
    correr("pactl unload-module " + modulo);
  }
}

// The keep-awake's display part holds the X screen saver off while remote mode asks, and gives
// it back at the release.
TEST_F(PrivacidadX11, PantallaDespiertaSuspendeElSalvapantallas) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  int ev = 0, er = 0;
  if (!XScreenSaverQueryExtension(d, &ev, &er)) GTEST_SKIP() << "sin la extensión del salvapantallas";
  auto estado = [&] {
    XScreenSaverInfo* i = XScreenSaverAllocInfo();
    XScreenSaverQueryInfo(d, DefaultRootWindow(d), i);
    int s = i->state;
    XFree(i);
    return s;
  };
  XSetScreenSaver(d, 1, 1, DontPreferBlanking, AllowExposures);
  XResetScreenSaver(d);
  XSync(d, False);
  bool seActiva = esperar([&] { return estado() == ScreenSaverOn; }, 4000);
  XResetScreenSaver(d);
  XSync(d, False);
  if (!seActiva) {
    XSetScreenSaver(d, 0, 0, DefaultBlanking, DefaultExposures);
    XCloseDisplay(d);
    GTEST_SKIP() << "este servidor no activa el salvapantallas";
  }
  vtPlatEstadoEjecucion(0x80000003u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_NE(estado(), ScreenSaverOn);
  vtPlatEstadoEjecucion(0x80000000u);
  EXPECT_TRUE(esperar([&] { return estado() == ScreenSaverOn; }, 4000));
  XSetScreenSaver(d, 0, 0, DefaultBlanking, DefaultExposures);
  XResetScreenSaver(d);
  XCloseDisplay(d);
}
