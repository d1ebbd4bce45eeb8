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
#include "tests/remote/remoto_fixture.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#undef Status

extern char** environ;

namespace {

const char* const kIA = "local MCP [claude]";

// One xeco window and its report lines.
struct Eco {
  pid_t pid = -1;
  int fd = -1;
  std::string resto;
  uint64_t handle = 0;

  bool start(const std::string& title, int x, int y, int w, int h) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> args = {VANTO_XECO, title, std::to_string(x), std::to_string(y), std::to_string(w),
                                     std::to_string(h)};
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    int rc = posix_spawn(&pid, VANTO_XECO, &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    fd = fds[0];
    if (rc != 0) return false;
    if (linea("listo", 5000).empty()) return false;
    for (int i = 0; i < 200 && !handle; i++) {
      for (const auto& wi : listWindows())
        if (wi.pid == pid) handle = wi.handle;
      if (!handle) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return handle != 0;
  }
  // The next line that begins with the prefix ("" after the time-out).
  std::string linea(const std::string& prefijo, int ms) {
    auto hasta = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t nl;
      while ((nl = resto.find('\n')) != std::string::npos) {
        std::string l = resto.substr(0, nl);
        resto.erase(0, nl + 1);
        if (startsWith(l, prefijo)) return l;
      }
      auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(hasta - std::chrono::steady_clock::now());
      if (falta.count() <= 0) return "";
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(falta.count())) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return "";
      resto.append(buf, static_cast<size_t>(n));
    }
  }
  ~Eco() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (fd >= 0) ::close(fd);
  }
};

std::array<int, 3> pixel(const Capture& c, int sx, int sy) {
  const uint8_t* p = c.img.px.data() + (static_cast<size_t>(sy - c.y) * c.img.w + (sx - c.x)) * 4;
  return {p[0], p[1], p[2]};
}

bool esperar(const std::function<bool()>& f, int ms = 5000) {
  for (int i = 0; i < ms / 20; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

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
