// The real marks program on the test desktop: a drawing seen by a capture over a real window and
// clicked through, its seconds and borrar closing it; the activity sign at the top right in the
// theme's colours, hiding and closing on time; senalar on a control of a real GTK window found
// through the accessibility bus.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/actividad.h"
#include "core/gestos.h"
#include "core/tareas.h"
#include "core/tools.h"
#include "desktop/marcas.h"
#include "desktop/tema.h"
#include "desktop/veloz.h"
#include "desktop/zz28.h"
#include "desktop_util.h"
#include "tests/core/test_util.h"

using namespace std::chrono_literals;

namespace {

const std::string kAI = "local MCP [claude]";

struct Px {
  int r = 0, g = 0, b = 0;
};

Px pixel(const Capture& c, int x, int y) {
  int lx = x - c.x, ly = y - c.y;
  if (lx < 0 || ly < 0 || lx >= c.img.w || ly >= c.img.h) return {};
  const uint8_t* p = c.img.px.data() + (static_cast<size_t>(ly) * c.img.w + lx) * 4;
  return {p[0], p[1], p[2]};
}

bool rojo(Px p) { return p.r > 200 && p.g < 70 && p.b < 70; }
bool blanco(Px p) { return p.r > 240 && p.g > 240 && p.b > 240; }
bool cerca(Px p, const vtColor& c) { return std::abs(p.r - c.R) < 12 && std::abs(p.g - c.G) < 12 && std::abs(p.b - c.B) < 12; }

// Captures until the test holds, at most ms.
bool hasta(const std::function<bool(const Capture&)>& test, int ms = 4000) {
  for (int i = 0; i < ms / 25; ++i) {
    if (auto c = captureScreenRaw(true); c && test(*c)) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

int rojosEn(const Capture& c, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) n += rojo(pixel(c, x, y));
  return n;
}

struct MarcasBase : ::testing::Test {
  TempHome home;
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "sin pantalla";
    ASSERT_FALSE(vzProgramaMarcas().empty());
    resetRegistryForTests();
    vzSinDibujos = vzSinLetrero = false;
    vzDibujoFallo = false;
    vtTemaOlvidar();
    vzLetreroOlvidar();
    ASSERT_TRUE(vtTemaCambiar(Json{{"color_modo", "uno"}, {"color_uno", "#ff0000"}}));
    velozDibujoInicio();
    Tool* t = toolByName["dibujar_en_pantalla"];
    ToolFn base = t->Fn;
    t->Fn = [base](Json& a) {
      vtFormas28(a);
      return base(a);
    };
  }
  void TearDown() override {
    (void)writeFile(vzStopFlag(), nowStamp());
    (void)writeFile(vzLetStop(), nowStamp());
    vtTareasParar();
    clk::setScale(1);
    ganchos = Ganchos{};
    resetRegistryForTests();
    vtTemaOlvidar();
  }
};

using MarcasX11 = MarcasBase;

}  // namespace

TEST_F(MarcasX11, ACircleAndATextSeenByACaptureAndClickedThrough) {
  Proceso texto({"/bin/sh", "-c", "sleep 300 | \"$0\" \"$@\"", std::string(VANTO_BINARY_DIR) + "/tests/xtexto", "Ventana de prueba", "14", "20", "150", "320", "400"},
                home.dir + "/xtexto.txt");
  ASSERT_TRUE(texto.espera("listo"));
  Proceso eco({VANTO_XECO, "eco debajo", "900", "200", "300", "300"}, home.dir + "/xeco.txt");
  ASSERT_TRUE(eco.espera("listo"));
  std::this_thread::sleep_for(300ms);
  // A capture downscaled to half: its coordinates are half the screen's.
  setLastShot(0, 0, 0.5);
  Json formas = Json::array({Json{{"tipo", "circulo"}, {"x", 30}, {"y", 150}, {"ancho", 100}, {"alto", 60}, {"texto", "Aquí, señor"}},
                             Json{{"tipo", "circulo"}, {"x", 475}, {"y", 150}, {"ancho", 50}, {"alto", 50}}});
  ToolResult r = callTool("dibujar_en_pantalla", {{"formas", formas}, {"segundos", 3}}, kAI);
  ASSERT_FALSE(r.isError) << textOf(r);
  // The circle's left edge at real (60, 360); its inside and the rest are the window's own pixels.
  // (Away from the screen's centre, where a box of another test may show up.)
  ASSERT_TRUE(hasta([](const Capture& c) { return rojo(pixel(c, 60, 360)); })) << "el círculo no apareció";
  auto c = captureScreenRaw(true);
  ASSERT_TRUE(c);
  EXPECT_TRUE(rojo(pixel(*c, 260, 360)));  // right edge
  EXPECT_TRUE(rojo(pixel(*c, 160, 300)));  // top
  EXPECT_TRUE(blanco(pixel(*c, 160, 360))) << "el centro debe ser la ventana";
  EXPECT_TRUE(blanco(pixel(*c, 300, 500)));
  // The text, written above the circle, letter by letter within 2.5 s.
  EXPECT_TRUE(hasta([](const Capture& c) { return rojosEn(c, 60, 240, 330, 300) > 150; }, 3000));
  // A click on the drawn circle over the other window reaches that window.
  ASSERT_TRUE(hasta([](const Capture& c) { return rojo(pixel(c, 950, 350)); }));
  vtClicEn(950, 350, "izquierdo", 1);
  int rx = 0, ry = 0;
  ASSERT_EQ(std::sscanf(eco.salida().c_str(), "listo %d %d", &rx, &ry), 2) << eco.salida();
  EXPECT_TRUE(eco.espera("clic 1 " + std::to_string(950 - rx) + " " + std::to_string(350 - ry), 3000)) << eco.salida();
  // The seconds run out: the window is gone and its runner has ended.
  EXPECT_TRUE(hasta([](const Capture& c) { return blanco(pixel(c, 60, 360)); }, 6000));
  vtTareasEsperar("dibujo en pantalla");
  EXPECT_FALSE(vzDibujoFallo.load());
}

TEST_F(MarcasX11, BorrarAndTheNextDrawingCloseTheOneOnTheScreen) {
  Proceso texto({"/bin/sh", "-c", "sleep 300 | \"$0\" \"$@\"", std::string(VANTO_BINARY_DIR) + "/tests/xtexto", "Ventana", "14", "20", "300", "300", "300"},
                home.dir + "/xtexto.txt");
  ASSERT_TRUE(texto.espera("listo"));
  std::this_thread::sleep_for(300ms);
  Json a{{"formas", Json::array({Json{{"tipo", "rect"}, {"x", 60}, {"y", 400}, {"ancho", 80}, {"alto", 100}}})},
         {"segundos", 60}, {"coordenadas", "pantalla"}};
  ASSERT_FALSE(callTool("dibujar_en_pantalla", a, kAI).isError);
  ASSERT_TRUE(hasta([](const Capture& c) { return rojo(pixel(c, 60, 450)); }));
  // The next drawing replaces it.
  a["formas"][0]["x"] = 200;
  ASSERT_FALSE(callTool("dibujar_en_pantalla", a, kAI).isError);
  EXPECT_TRUE(hasta([](const Capture& c) { return rojo(pixel(c, 200, 450)) && blanco(pixel(c, 60, 450)); }));
  ToolResult b = callTool("dibujar_en_pantalla", {{"borrar", true}}, kAI);
  EXPECT_EQ(textOf(b), "Dibujos borrados.");
  EXPECT_TRUE(hasta([](const Capture& c) { return blanco(pixel(c, 200, 450)); }, 2000));
  vtTareasEsperar("dibujo en pantalla");
  EXPECT_TRUE(vtTareasVivas().empty() || std::find(vtTareasVivas().begin(), vtTareasVivas().end(), "dibujo en pantalla") ==
                                              vtTareasVivas().end());
}

namespace {

struct LetreroX11 : MarcasBase {
  vtColor fondo, acento;
  void SetUp() override {
    MarcasBase::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(vtTemaCambiar(Json{{"tema", "claro"}}));
    for (const auto& t : vtTemas())
      if (t.nombre == "claro") fondo = t.def.Fondo, acento = t.def.Acento;
    reg(Tool{"clic", "", "entrada", schema(Json::object()), [](Json&) -> Result<ToolResult> { return txt("ok"); }});
    ganchos.marcarActividad = vzMarcarActividad;
    ganchos.pausaIA = [](const std::string& o, const std::string& t) {
      if (ganchos.marcarActividad) ganchos.marcarActividad(o, t);
      return std::string();
    };
  }
  // The sign's box at the top right of the primary screen: 470 x 46, 18 px from the right, 14 down.
  Rect caja() {
    Rect p = monitors().front();
    return {p.x + p.w - 470 - 18, p.y + 14, 470, 46};
  }
  bool visible(const Capture& c) {
    Rect b = caja();
    return cerca(pixel(c, b.x + b.w - 20, b.y + b.h / 2), fondo);
  }
  int procesos() {
    int n = 0;
    for (const auto& t : vtTareasVivas()) n += t == "letrero VANTO";
    return n;
  }
};

}  // namespace

TEST_F(LetreroX11, ShowsAtTheTopRightWhileAnAIWorksAndHidesAfterFourSeconds) {
  callTool("clic", Json::object(), "panel");
  EXPECT_EQ(procesos(), 0) << "el panel nunca muestra el letrero";
  callTool("clic", Json::object(), kAI);
  ASSERT_TRUE(hasta([&](const Capture& c) { return visible(c); })) << "el letrero no apareció";
  auto c = captureScreenRaw(true);
  ASSERT_TRUE(c);
  Rect b = caja();
  // Its rounded corner is see-through; its border is the accent.
  EXPECT_FALSE(cerca(pixel(*c, b.x, b.y), fondo));
  bool borde = false;
  for (int y = b.y; y < b.y + 4; ++y) borde |= cerca(pixel(*c, b.x + b.w / 2, y), acento);
  EXPECT_TRUE(borde);
  // More calls: the same process reads the fresher file.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(750ms);
    callTool("clic", Json::object(), kAI);
    EXPECT_EQ(procesos(), 1);
  }
  // Four seconds after the last call it hides; its process stays for the next call.
  EXPECT_TRUE(hasta([&](const Capture& c) { return !visible(c); }, 7000));
  EXPECT_EQ(procesos(), 1);
  callTool("clic", Json::object(), kAI);
  EXPECT_TRUE(hasta([&](const Capture& c) { return visible(c); }));
  EXPECT_EQ(procesos(), 1);
  // A theme change closes it at once.
  vzLetreroQuitar();
  EXPECT_TRUE(hasta([&](const Capture& c) { return !visible(c); }, 2000));
  vtTareasEsperar("letrero VANTO");
  EXPECT_EQ(procesos(), 0);
}

TEST_F(LetreroX11, ClosesItselfTenMinutesAfterTheLastCall) {
  clk::setScale(0.01);  // 600 s of the agent's clock in 6 s
  callTool("clic", Json::object(), kAI);
  ASSERT_EQ(procesos(), 1);
  auto t0 = std::chrono::steady_clock::now();
  vtTareasEsperar("letrero VANTO");
  auto dt = std::chrono::steady_clock::now() - t0;
  EXPECT_GT(dt, 4s);
  EXPECT_LT(dt, 12s);
  EXPECT_FALSE(vzLetreroCorriendo());
  EXPECT_TRUE(logSnapshot().empty() || logSnapshot().back().accion != "letrero VANTO");
}

namespace {

std::string gtkPython() { return findProgram("/usr/bin/python3").empty() ? "python3" : "/usr/bin/python3"; }

}  // namespace

TEST_F(MarcasX11, SenalarOnAButtonFoundThroughTheAccessibilityBus) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") && !std::getenv("AT_SPI_BUS_ADDRESS"))
    GTEST_SKIP() << "sin bus de accesibilidad (scripts/atspi.sh lo arranca)";
  std::string title = "Ventana de señalar";
  Proceso app({gtkPython(), std::string(VANTO_SOURCE_DIR) + "/tests/desktop/ventana_gtk.py", title}, home.dir + "/gtk.txt");
  ASSERT_TRUE(app.espera("lista")) << app.salida();
  ASSERT_NE(esperaVentana(title).handle, 0u);
  uianPonerProveedor(nullptr);
  senalarInicio();
  ToolResult r = callTool("senalar", {{"nombre", "Aceptar"}, {"ventana", "señalar"}, {"texto", "Toca aquí"}}, kAI);
  ASSERT_FALSE(r.isError) << textOf(r);
  std::string t = textOf(r);
  EXPECT_TRUE(startsWith(t, "Señalé «Aceptar» (Button) en la ventana «" + title + "». Toca aquí Dibujé 3 forma(s)")) << t;
  // Where the bus puts the button, the circle goes round it.
  auto l = vtUIA({"señalar", "Aceptar", "", "", 8, ""});
  ASSERT_TRUE(l) << l.error().msg;
  const Json& b = (*l)["controles"][0];
  int x = b["x"], y = b["y"], w = std::max(b["ancho"].get<int>(), 30);
  int izq = x - w / 2 - 14;
  EXPECT_TRUE(hasta([&](const Capture& c) { return rojosEn(c, izq - 3, y - 3, izq + 4, y + 4) > 0; }))
      << "sin círculo en " << izq << "," << y;
}
