// Input gestures: button names, key and point lists, the stroke path, and the records the four
// tools send, with the held-input registry and its watchdog.
#include "core/gestos.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/main.h"
#include "core/tools.h"
#include "entrada_sink.h"

namespace {

void resetShot() {
  std::lock_guard l(lastShotMu);
  lastShot = {};
}

ToolResult call(const std::string& tool, Json args) { return callTool(tool, std::move(args), "panel prueba"); }
std::string text(const ToolResult& r) { return r.content.empty() ? "" : r.content[0].value("text", ""); }

}  // namespace

TEST(Gestos, ButtonNames) {
  struct Case { std::string in; uint32_t down, up; std::string name; };
  for (const auto& c : std::vector<Case>{
           {"", 0, 0, "ninguno"}, {" None ", 0, 0, "ninguno"}, {"mover", 0, 0, "ninguno"},
           {"Right", 0x8, 0x10, "derecho"}, {"der", 0x8, 0x10, "derecho"}, {"MEDIO", 0x20, 0x40, "central"},
           {"rueda", 0x20, 0x40, "central"}, {"izquierdo", 0x2, 0x4, "izquierdo"}, {"cualquiera", 0x2, 0x4, "izquierdo"},
       }) {
    BotonFlags b = vtBotonFlags(c.in);
    EXPECT_EQ(b.down, c.down) << c.in;
    EXPECT_EQ(b.up, c.up) << c.in;
    EXPECT_EQ(b.name, c.name) << c.in;
  }
}

TEST(Gestos, PointLists) {
  struct Case { Json in; std::vector<std::pair<double, double>> want; std::string err; };
  const std::string faltan = "faltan puntos (ej. \"100,200; 150,220; 200,260\")";
  for (const auto& c : std::vector<Case>{
           {"100,200; 150,220|200,260\n1 2", {{100, 200}, {150, 220}, {200, 260}, {1, 2}}, ""},
           {"100,200;;150", {{100, 200}}, ""},
           {"100,200; x,5", {}, "punto no válido: \" x,5\""},
           {"1,\"2", {}, "punto no válido: \"1,\\\"2\""},
           {"7, 8, 9", {{7, 8}}, ""},
           {Json::parse("[[1,2],[3]]"), {{1, 2}}, ""},
           {Json::parse("[{\"x\":5}]"), {{5, 0}}, ""},
           {Json::parse("[{\"x\":\"5\",\"y\":6}, 4, [\"a\", 2]]"), {{0, 6}, {0, 2}}, ""},
           {Json::parse("[]"), {}, faltan},
           {"", {}, faltan},
           {";;", {}, faltan},
           {42, {}, faltan},
           {Json(), {}, faltan},
       }) {
    auto r = vtLeerPuntos(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().msg, c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.in << " " << r.error().msg;
    ASSERT_EQ(r->size(), c.want.size()) << c.in;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*r)[i].x, c.want[i].first);
      EXPECT_EQ((*r)[i].y, c.want[i].second);
    }
  }
  // More than 5000 points, as a list or as a text of millions, fail without reading them all.
  Json many = Json::array();
  for (int i = 0; i < 5001; ++i) many.push_back({i, i});
  EXPECT_EQ(vtLeerPuntos(many).error().msg, "demasiados puntos (máximo 5000)");
  std::string huge;
  for (int i = 0; i < 200000; ++i) huge += "1,2;";
  EXPECT_EQ(vtLeerPuntos(huge).error().msg, "demasiados puntos (máximo 5000)");
  Json five = Json::array();
  for (int i = 0; i < 5000; ++i) five.push_back({i, i});
  EXPECT_TRUE(vtLeerPuntos(five));
}

TEST(Gestos, StrokePath) {
  auto d = vtDensificar({{0, 0}, {60, 0}});
  ASSERT_EQ(d.size(), 11u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(d[i].x, 6 * i);
  EXPECT_EQ(d.back().x, 60);
  // Short hops still take one step each; the last given point closes the path.
  d = vtDensificar({{0, 0}, {1, 1}, {-2, 3}});
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[2].x, -2);
  // A path across the whole int range stops at 8000 points instead of allocating billions.
  d = vtDensificar({{INT32_MIN, 0}, {INT32_MAX, 0}});
  ASSERT_EQ(d.size(), 8000u);
  EXPECT_EQ(d[1].x - d[0].x, d[2].x - d[1].x);
  EXPECT_LT(d.back().x, 0);
  // Division truncated toward zero on negative deltas.
  d = vtDensificar({{0, 0}, {-13, 0}});
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[1].x, -6);
}

TEST(Gestos, ImageToScreen) {
  resetShot();
  EXPECT_EQ(vtAPantalla("captura", 101.9, -3.7).x, 101);
  EXPECT_EQ(vtAPantalla("captura", 101.9, -3.7).y, -3);
  setLastShot(-1920, 0, 0.5);
  struct Case { std::string mode; double x, y; int wx, wy; };
  for (const auto& c : std::vector<Case>{
           {"captura", 101, 50, -1718, 100},
           {"otra cosa", 101, 50, -1718, 100},  // unknown words are image pixels here
           {"pantalla", 101, 50, 101, 50},
           {"captura", std::nan(""), 1e300, -1920 + 0, INT32_MAX},
       }) {
    PuntoP p = vtAPantalla(c.mode, c.x, c.y);
    EXPECT_EQ(p.x, c.wx) << c.mode << " " << c.x;
    EXPECT_EQ(p.y, c.wy) << c.mode << " " << c.y;
  }
  resetShot();
}

TEST(Gestos, InputErrorsComeBeforeAnyInput) {
  resetRegistryForTests();
  gestosInicio1();
  ASSERT_EQ(toolList.size(), 4u);
  EXPECT_EQ(toolList[0]->Name, "trazo_mouse");
  EXPECT_EQ(toolList[3]->Name, "soltar_todo");
  for (auto* t : toolList) EXPECT_EQ(t->Cat, "entrada");
  EXPECT_EQ(toolList[0]->Schema["required"], Json::array({"puntos"}));
  EXPECT_EQ(toolList[0]->Schema["properties"]["boton"]["enum"], Json::array({"izquierdo", "derecho", "central", "ninguno"}));
  EXPECT_EQ(toolList[0]->Schema["properties"]["puntos"]["description"],
            "Ruta: \"x,y; x,y; x,y\" (o lista [[x,y],...]). Con un solo punto hace un clic en ese punto.");
  EXPECT_TRUE(endsWith(toolList[0]->Desc, "Los puntos son de la última captura_pantalla salvo coordenadas='pantalla'."));
  EXPECT_EQ(toolList[1]->Schema["required"], Json::array({"accion"}));
  EXPECT_EQ(toolList[2]->Schema["required"], Json::array({"teclas"}));
  EXPECT_TRUE(toolList[3]->Schema["properties"].empty());
  EXPECT_FALSE(toolList[3]->Schema.contains("required"));

  EXPECT_EQ(text(call("trazo_mouse", {{"puntos", "1,2; a,b"}})), "Error: punto no válido: \" a,b\"");
  EXPECT_EQ(text(call("mantener_teclas", {{"teclas", " , + "}})), "Error: faltan teclas");
  vtTareasParar();
  resetRegistryForTests();
}

class GestosSinkX11 : public SinkTest {
 protected:
  void SetUp() override {
    SinkTest::SetUp();
    if (IsSkipped()) return;
    resetRegistryForTests();
    resetShot();
    addMoreKeyNames();
    gestosInicio1();
    call("soltar_todo", Json::object());
    clear();
  }
  void TearDown() override {
    vtTareasParar();
    resetRegistryForTests();
    SinkTest::TearDown();
  }
};

TEST_F(GestosSinkX11, SinglePointStrokeIsAClickWithKeysAround) {
  auto r = call("trazo_mouse", {{"puntos", "50,60"}, {"teclas", "ctrl+shift"}, {"coordenadas", "pantalla"}});
  EXPECT_EQ(text(r), "Trazo hecho: 1 puntos con botón izquierdo y teclas ctrl+shift, de 50,60 a 50,60");
  uint16_t ctrl = vk("ctrl"), shift = vk("shift");
  EXPECT_EQ(events(), (std::vector<Evento>{keyDown(ctrl), keyDown(shift), mouse(0x2), mouse(0x4), keyUp(shift), keyUp(ctrl)}));
  EXPECT_EQ(waits(), (std::vector<int64_t>{40, 15, 15, 30, 30}));
}

TEST_F(GestosSinkX11, StrokeStepTimes) {
  struct Case { int points; double dur; int64_t step; };
  for (const auto& c : std::vector<Case>{{3, 60000, 30000}, {1000, 600, 2}, {3, -5, 2}, {3, 1e300, 30000}}) {
    Json pts = Json::array();
    for (int i = 0; i < c.points; ++i) pts.push_back({i, 0});
    clear();
    auto r = call("trazo_mouse", {{"puntos", pts}, {"suave", false}, {"duracion_ms", c.dur}, {"boton", "ninguno"},
                                  {"coordenadas", "pantalla"}});
    EXPECT_TRUE(startsWith(text(r), "Trazo hecho: " + std::to_string(c.points) + " puntos con botón ninguno, de 0,0 a "));
    auto w = waits();
    ASSERT_EQ(w.size(), static_cast<size_t>(c.points) + 1) << c.points;  // 40 first, steps, 30 last
    EXPECT_EQ(w[1], c.step) << c.dur;
    EXPECT_TRUE(events().empty());  // no button, no keys
  }
}

TEST_F(GestosSinkX11, ButtonsHeldAndReleased) {
  EXPECT_EQ(text(call("boton_mouse", {{"boton", "Right"}})), "Botón derecho sostenido (se suelta solo a los 2 minutos)");
  // "SUBIR" in capitals presses rather than releases.
  EXPECT_EQ(text(call("boton_mouse", {{"accion", "SUBIR"}, {"boton", "central"}})),
            "Botón central sostenido (se suelta solo a los 2 minutos)");
  EXPECT_EQ(text(call("boton_mouse", {{"accion", "subir"}, {"boton", "der"}})), "Botón derecho soltado");
  EXPECT_EQ(events(), (std::vector<Evento>{mouse(0x8), mouse(0x20), mouse(0x10)}));
  clear();
  EXPECT_EQ(text(call("soltar_todo", Json::object())), "Todo suelto (1 sostenidos registrados)");
  EXPECT_EQ(events(), (std::vector<Evento>{mouse(0x40), mouse(0x4), mouse(0x10), mouse(0x40), keyUp(vk("shift")),
                                           keyUp(vk("ctrl")), keyUp(vk("alt")), keyUp(vk("win"))}));
  clear();
  EXPECT_EQ(text(call("soltar_todo", Json::object())), "Todo suelto (0 sostenidos registrados)");
  EXPECT_EQ(events().size(), 7u);
}

TEST_F(GestosSinkX11, TimedHoldsAreClamped) {
  struct Case { Json ms; int64_t wait; std::string shown; };
  for (const auto& c : std::vector<Case>{{5, 10, "10"}, {100000, 30000, "30000"}, {Json(), 1000, "1000"}, {"250", 250, "250"}}) {
    clear();
    Json a = {{"teclas", "ctrl+plus"}};
    if (!c.ms.is_null()) a["ms"] = c.ms;
    EXPECT_EQ(text(call("mantener_teclas", a)), "Sostuve ctrl+plus por " + c.shown + " ms");
    EXPECT_EQ(events(), (std::vector<Evento>{keyDown(vk("ctrl")), keyDown(0xBB), keyUp(0xBB), keyUp(vk("ctrl"))}));
    EXPECT_EQ(waits(), (std::vector<int64_t>{10, 10, c.wait}));
  }
}

TEST_F(GestosSinkX11, WatchdogReleasesHeldKeysAfterTwoMinutes) {
  // Scaled clock: the 10 s look and the 120 s limit pass in milliseconds.
  clk::setScale(0.001);
  EXPECT_EQ(text(call("mantener_teclas", {{"teclas", "w"}, {"accion", "bajar"}})),
            "Teclas sostenidas: w (se sueltan solas a los 2 minutos)");
  call("boton_mouse", Json::object());
  size_t logsBefore = logSnapshot().size();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && events().size() < 4)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto e = events();
  ASSERT_GE(e.size(), 4u);
  EXPECT_EQ(e[0], keyDown(0x57));
  EXPECT_EQ(e[1], mouse(0x2));
  // Released together, in no particular order.
  std::vector<Evento> rel(e.begin() + 2, e.begin() + 4);
  EXPECT_TRUE((rel == std::vector<Evento>{keyUp(0x57), mouse(0x4)}) || (rel == std::vector<Evento>{mouse(0x4), keyUp(0x57)}));
  int lines = 0;
  auto logs = logSnapshot();
  for (size_t i = logsBefore; i < logs.size(); ++i)
    if (logs[i].origen == "sistema" && logs[i].accion == "solté teclas/botones que llevaban 2 min sostenidos") ++lines;
  EXPECT_EQ(lines, 1);
  // Nothing is left to release.
  EXPECT_EQ(text(call("soltar_todo", Json::object())), "Todo suelto (0 sostenidos registrados)");
}

TEST_F(GestosSinkX11, StrokeReleasesEverythingOnTheWayOut) {
  setLastShot(100, 0, 0.5);
  auto r = call("trazo_mouse", {{"puntos", Json::parse("[[0,0],[30,0]]")}, {"boton", "central"}, {"teclas", "shift"}});
  // Image pixels map to (100,0) and (160,0): 60 px, so 11 points.
  EXPECT_EQ(text(r), "Trazo hecho: 11 puntos con botón central y teclas shift, de 100,0 a 160,0");
  EXPECT_EQ(events(), (std::vector<Evento>{keyDown(vk("shift")), mouse(0x20), mouse(0x40), keyUp(vk("shift"))}));
  resetShot();
}
