// Keep-awake through the clock seam, with a recorder of what the platform layer is asked; on the
// test display, the X server's idle time drops back when the display part runs.
#include "desktop/despierto29.h"

#include <mutex>
#include <thread>

#include "core/tareas.h"
#include "core/tools.h"
#include "core/win32.h"
#include "desktop_util.h"
#include "tests/core/test_util.h"

// Xlib last: its macros (None, Status, Bool) would clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#undef Status
#undef None
#undef Bool

namespace {

ToolResult call(Json args) { return callTool("mantener_despierto", std::move(args), "panel prueba"); }

class Despierto : public ::testing::Test {
 protected:
  TempHome home;
  std::mutex mu;
  std::vector<uint32_t> flags;
  void SetUp() override {
    resetRegistryForTests();
    despierto29Inicio();
    vtDespReiniciarParaPruebas();
    clk::setScale(0.001);  // the loop's 30 s last 30 ms
    setExecutionStateSink([this](uint32_t f) {
      std::lock_guard l(mu);
      flags.push_back(f);
    });
  }
  void TearDown() override {
    vtTareasParar();
    setExecutionStateSink({});
    clk::setScale(1);
    vtDespReiniciarParaPruebas();
  }
  std::vector<uint32_t> pedidos() {
    std::lock_guard l(mu);
    return flags;
  }
  void olvidar() {
    std::lock_guard l(mu);
    flags.clear();
  }
  bool bucleVivo() {
    for (const auto& n : vtTareasVivas())
      if (n == "mantener despierto") return true;
    return false;
  }
};

}  // namespace

TEST_F(Despierto, EstadoAntesDeActivarArrancaElBucle) {
  EXPECT_FALSE(bucleVivo());
  EXPECT_EQ(textOf(call({{"accion", "estado"}})), "La PC duerme normal.");
  EXPECT_TRUE(bucleVivo());
  // An unknown or missing action answers the status too; still one loop.
  EXPECT_EQ(textOf(call({{"accion", "otra"}})), "La PC duerme normal.");
  EXPECT_EQ(textOf(call(Json())), "La PC duerme normal.");
  int n = 0;
  for (const auto& t : vtTareasVivas()) n += t == "mantener despierto";
  EXPECT_EQ(n, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(pedidos().empty());  // nothing is asked while off
}

TEST_F(Despierto, MinutosYPantalla) {
  struct Case { Json args; std::string want; uint32_t flags; };
  clk::setScale(1);  // the shown hour must not run away while the case is read
  std::string en30 = "Listo. La PC está despierta hasta las " + fmtLocal(clk::now() + std::chrono::minutes(30), "%H:%M") + ".";
  std::string en1440 = "Listo. La PC está despierta hasta las " + fmtLocal(clk::now() + std::chrono::minutes(1440), "%H:%M") + ".";
  const std::string siempre = "Listo. La PC está despierta hasta que se quite.";
  for (const auto& c : std::vector<Case>{
           {{{"accion", "activar"}, {"minutos", 30}}, en30, 3},
           {{{"accion", "activar"}, {"minutos", "30"}}, siempre, 3},
           {{{"accion", "activar"}, {"minutos", 5000}}, en1440, 3},
           {{{"accion", "activar"}, {"minutos", 0}}, siempre, 3},
           {{{"accion", "activar"}, {"minutos", -3}}, siempre, 3},
           {{{"accion", "activar"}}, siempre, 3},
           {{{"accion", "activar"}, {"pantalla", false}}, siempre, 1},
           {{{"accion", "activar"}, {"pantalla", "no"}}, siempre, 3},
           {{{"accion", "activar"}, {"pantalla", true}, {"minutos", 30}}, en30, 3},
       }) {
    olvidar();
    EXPECT_EQ(textOf(call(c.args)), c.want) << c.args.dump();
    auto p = pedidos();
    ASSERT_FALSE(p.empty()) << c.args.dump();
    EXPECT_EQ(p.front(), c.flags) << c.args.dump();
  }
  EXPECT_EQ(textOf(call({{"accion", "desactivar"}})), "Listo. La PC duerme normal.");
  EXPECT_EQ(textOf(call({{"accion", "estado"}})), "La PC duerme normal.");
}

TEST_F(Despierto, ElBucleRenuevaHastaElPlazo) {
  // One minute at this scale is 60 ms of real time; the loop asks every 30 ms meanwhile.
  EXPECT_TRUE(startsWith(textOf(call({{"accion", "activar"}, {"minutos", 1}, {"pantalla", false}})),
                         "Listo. La PC está despierta hasta las "));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  auto p = pedidos();
  EXPECT_GE(p.size(), 2u);  // the activation and at least one pass
  for (uint32_t f : p) EXPECT_EQ(f, 1u);
  // The deadline passed: off, and the loop asks nothing more.
  EXPECT_EQ(textOf(call({{"accion", "estado"}})), "La PC duerme normal.");
  size_t n = pedidos().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(pedidos().size(), n);
}

TEST_F(Despierto, DesactivarDetieneLosPedidos) {
  call({{"accion", "activar"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_GE(pedidos().size(), 3u);
  for (uint32_t f : pedidos()) EXPECT_EQ(f, 3u);
  EXPECT_EQ(textOf(call({{"accion", "desactivar"}})), "Listo. La PC duerme normal.");
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  size_t n = pedidos().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(pedidos().size(), n);
  // A new activation replaces the deadline and the display flag.
  call({{"accion", "activar"}, {"pantalla", false}});
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(pedidos().back(), 1u);
}

TEST_F(Despierto, Registro) {
  ASSERT_EQ(toolList.size(), 1u);
  const Tool* t = toolList[0];
  EXPECT_EQ(t->Name, "mantener_despierto");
  EXPECT_EQ(t->Cat, "energia");
  EXPECT_EQ(t->Schema["required"], Json::array({"accion"}));
  EXPECT_EQ(t->Schema["properties"]["accion"]["enum"], Json::array({"activar", "desactivar", "estado"}));
}

TEST(DespiertoTexto, CandadoDeSystemd) {
  auto a = inhibitArgv("/usr/bin/systemd-inhibit", 65);
  ASSERT_EQ(a.size(), 7u);
  EXPECT_EQ(a[0], "/usr/bin/systemd-inhibit");
  EXPECT_EQ(a[1], "--what=sleep:idle");
  EXPECT_EQ(a[4], "--mode=block");
  EXPECT_TRUE(endsWith(a[5], "sleep"));
  EXPECT_EQ(a[6], "65");
}

// The display part for real: the idle time that the screen saver and DPMS count from drops back.
TEST(DespiertoX11, ElServidorVuelveACero) {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) GTEST_SKIP() << "sin pantalla";
  Display* d = XOpenDisplay(name);
  ASSERT_NE(d, nullptr);
  int ev = 0, er = 0;
  if (!XScreenSaverQueryExtension(d, &ev, &er)) {
    XCloseDisplay(d);
    GTEST_SKIP() << "el servidor no tiene MIT-SCREEN-SAVER";
  }
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  XScreenSaverQueryInfo(d, DefaultRootWindow(d), info);
  unsigned long antes = info->idle;
  // The system part alone leaves the display's idle time alone.
  setThreadExecutionState(1);
  XScreenSaverQueryInfo(d, DefaultRootWindow(d), info);
  EXPECT_GE(info->idle, antes);
  setThreadExecutionState(3);
  XScreenSaverQueryInfo(d, DefaultRootWindow(d), info);
  EXPECT_LT(info->idle, 1000u) << "antes " << antes;
  EXPECT_GE(antes, 1000u);
  XFree(info);
  XCloseDisplay(d);
}
