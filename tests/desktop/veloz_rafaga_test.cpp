// The burst over recording stand-ins of the input tools: the word table, refusals, limits, waits,
// error flags, the owner's stop and pause, held input let go, the inner origin and the answer's shape.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/tools.h"
#include "desktop/veloz_captura.h"
#include "tests/desktop/desktop_util.h"

namespace {

struct Llamada {
  std::string tool;
  Json args;
};

class RafagaTest : public testing::Test {
 protected:
  std::mutex mu;
  std::vector<Llamada> llamadas;
  std::vector<std::string> origenes;
  std::vector<int64_t> esperas;
  std::atomic<int64_t> generacion{0};
  std::function<void(const std::string&, Json&)> alCorrer;

  void SetUp() override {
    resetRegistryForTests();
    for (const char* n : {"clic", "mover_mouse", "escribir_texto", "presionar_teclas", "rueda_mouse", "arrastrar",
                          "trazo_mouse", "mantener_teclas", "boton_mouse", "posicion_mouse", "soltar_todo"})
      fake(n, "entrada");
    fake("captura_pantalla", "pantalla");
    velozRafagaInicio();
    vzFuenteCaptura = [] {
      Capture c;
      c.img.w = 1600, c.img.h = 900;
      c.img.px.assign(1600 * 900 * 4, 80);
      return Result<Capture>(std::move(c));
    };
    vzFuenteCursor = []() -> Result<Point> { return Point{10, 10}; };
    ganchos.controlAcceso = [this](const std::string& o, const std::string& t) {
      std::lock_guard l(mu);
      origenes.push_back(o + " " + t);
      return std::string();
    };
    ganchos.generacionAlto = [this] { return generacion.load(); };
    clk::setScale(0.001);
    clk::setSleepObserver([this](clk::Ms d) {
      std::lock_guard l(mu);
      esperas.push_back(d.count());
    });
  }
  void TearDown() override {
    clk::setSleepObserver(nullptr);
    clk::setScale(1);
    ganchos.controlAcceso = nullptr;
    ganchos.generacionAlto = nullptr;
    ganchos.motivoPausa = nullptr;
    ganchos.estadoControl = nullptr;
    vzFuenteCaptura = nullptr;
    vzFuenteCursor = nullptr;
  }
  // A stand-in that records its call; "falla" makes it fail, "eco" is its answer.
  void fake(const std::string& name, const std::string& cat) {
    reg(Tool{name, "", cat, schema(Json::object()), [this, name](Json& a) -> Result<ToolResult> {
               {
                 std::lock_guard l(mu);
                 llamadas.push_back({name, a});
               }
               if (alCorrer) alCorrer(name, a);
               if (bArg(a, "falla", false)) return ToolResult{{textItem("no pude: " + sArg(a, "eco", ""))}, true};
               return txt(sArg(a, "eco", name + " hecho"));
             }});
  }
  ToolResult rafaga(Json acciones, Json extra = Json::object(), const std::string& origen = "MCP local [Gemini]") {
    extra["acciones"] = std::move(acciones);
    if (!extra.contains("ver_al_final")) extra["ver_al_final"] = false;
    if (!extra.contains("espera_final_ms")) extra["espera_final_ms"] = 0;
    return callTool("rafaga", std::move(extra), origen);
  }
};

TEST_F(RafagaTest, WordsMapToTheirTools) {
  struct Caso {
    Json accion;
    std::string tool;
    Json args;  // what the tool must get
  } casos[] = {
      {{{"accion", " Click "}, {"x", 5}, {"y", 6}}, "clic", {{"x", 5}, {"y", 6}}},
      {{{"accion", "DOBLE_CLIC"}, {"veces", 3}}, "clic", {{"veces", 2}}},
      {{{"accion", "tecla"}, {"tecla", "enter"}}, "presionar_teclas", {{"tecla", "enter"}, {"teclas", "enter"}}},
      {{{"accion", "escribir"}, {"valor", "hola"}}, "escribir_texto", {{"valor", "hola"}, {"texto", "hola"}}},
      {{{"accion", "texto"}, {"texto", "sí"}, {"valor", "no"}}, "escribir_texto", {{"texto", "sí"}, {"valor", "no"}}},
      {{{"accion", "scroll"}, {"cantidad", -3}}, "rueda_mouse", {{"cantidad", -3}}},
      {{{"accion", "trazo"}, {"puntos", Json::array({Json::array({1, 2})})}}, "trazo_mouse",
       {{"puntos", Json::array({Json::array({1, 2})})}}},
      {{{"herramienta", "posicion_mouse"}}, "posicion_mouse", Json::object()},
      {{{"accion", "soltar_todo"}, {"herramienta", "clic"}}, "soltar_todo", Json::object()},
      {{{"accion", "mover"}, {"x", 1}, {"y", 2}, {"opciones", {{"a", Json::array({1})}}}}, "mover_mouse",
       {{"x", 1}, {"y", 2}, {"opciones", {{"a", Json::array({1})}}}}},
  };
  for (const auto& k : casos) {
    llamadas.clear();
    ToolResult r = rafaga(Json::array({k.accion}));
    ASSERT_FALSE(r.isError) << textOf(r);
    ASSERT_EQ(llamadas.size(), 1u) << k.accion.dump();
    EXPECT_EQ(llamadas[0].tool, k.tool);
    EXPECT_EQ(llamadas[0].args, k.args) << llamadas[0].args.dump();
  }
  // A JSON text holding the list works the same.
  llamadas.clear();
  ToolResult r = rafaga(R"([{"accion":"mover","x":10,"y":10}])");
  ASSERT_EQ(llamadas.size(), 1u);
  EXPECT_EQ(llamadas[0].tool, "mover_mouse");
  EXPECT_EQ(textOf(r).rfind("Ráfaga: 1 de 1 acciones en ", 0), 0u) << textOf(r);
  EXPECT_NE(textOf(r).find("\n1. mover ✓ mover_mouse hecho"), std::string::npos) << textOf(r);
}

TEST_F(RafagaTest, RefusedWordsStopBeforeTheirAction) {
  struct Caso {
    Json accion;
    std::string palabra;
  } casos[] = {{{{"accion", "captura_pantalla"}}, "captura_pantalla"},
               {{{"accion", "rafaga"}, {"acciones", Json::array()}}, "rafaga"},
               {{{"x", 1}}, ""},
               {{{"accion", "borrar_archivo"}}, "borrar_archivo"}};
  for (const auto& k : casos) {
    llamadas.clear();
    ToolResult r = rafaga(Json::array({{{"accion", "mover"}}, k.accion, {{"accion", "clic"}}}));
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(llamadas.size(), 1u);
    EXPECT_EQ(textOf(r).find("DETENIDA: acción 2: '" + k.palabra + "' no se permite en ráfaga (solo mouse y teclado)\n1. mover ✓"),
              textOf(r).find("DETENIDA")) << textOf(r);
    EXPECT_NE(textOf(r).find("1 de 3 acciones"), std::string::npos);
    EXPECT_EQ(textOf(r).find("2. "), std::string::npos);
  }
}

TEST_F(RafagaTest, ListArgumentErrors) {
  struct Caso {
    Json acciones;
    std::string error;
  } casos[] = {
      {"no es json", "Error: acciones debe ser una lista JSON, ej. [{\"accion\":\"clic\",\"x\":100,\"y\":200}]"},
      {"{\"accion\":\"clic\"}", "Error: acciones debe ser una lista JSON, ej. [{\"accion\":\"clic\",\"x\":100,\"y\":200}]"},
      {"[]", "Error: la lista de acciones está vacía"},
      {"null", "Error: la lista de acciones está vacía"},
      {Json::array({1, 2, "x", nullptr}), "Error: la lista de acciones está vacía"},
      {Json(), "Error: falta la lista de acciones"},
      {5, "Error: falta la lista de acciones"},
  };
  for (const auto& k : casos) {
    ToolResult r = rafaga(k.acciones);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(textOf(r), k.error) << k.acciones.dump();
  }
  Json sesenta = Json::array();
  for (int i = 0; i < 60; i++) sesenta.push_back({{"accion", "mover"}});
  llamadas.clear();
  EXPECT_NE(textOf(rafaga(sesenta)).find("60 de 60 acciones"), std::string::npos);
  EXPECT_EQ(llamadas.size(), 60u);
  sesenta.push_back({{"accion", "mover"}});
  llamadas.clear();
  EXPECT_EQ(textOf(rafaga(sesenta)), "Error: máximo 60 acciones por ráfaga");
  EXPECT_TRUE(llamadas.empty());
}

TEST_F(RafagaTest, WaitsShareATwentySecondBudget) {
  ToolResult r = rafaga(Json::array({{{"accion", "esperar"}, {"ms", 15000}},
                                     {{"accion", "Pausa"}, {"ms", 15000}},
                                     {{"accion", "esperar"}, {"ms", 15000}},
                                     {{"accion", "esperar"}, {"ms", -5}}}));
  std::string t = textOf(r);
  EXPECT_NE(t.find("\n1. esperar 15000 ms ✓\n2. esperar 5000 ms ✓\n3. esperar 0 ms ✓\n4. esperar 0 ms ✓"), std::string::npos)
      << t;
  EXPECT_NE(t.find("4 de 4 acciones"), std::string::npos);
}

TEST_F(RafagaTest, PauseBetweenActions) {
  struct Caso {
    Json pausa;
    std::vector<int64_t> esperas;  // what the burst slept, the final wait (0) included
  } casos[] = {{Json(), {60, 60, 0}}, {5000, {60, 60, 0}}, {-1, {60, 60, 0}}, {0, {0}}, {250, {250, 250, 0}},
               {"nan", {60, 60, 0}}};
  for (const auto& k : casos) {
    esperas.clear();
    Json extra = Json::object();
    if (!k.pausa.is_null()) extra["pausa_ms"] = k.pausa;
    rafaga(Json::array({{{"accion", "mover"}}, {{"accion", "mover"}}, {{"accion", "mover"}}}), extra);
    EXPECT_EQ(esperas, k.esperas) << k.pausa.dump();
  }
  // The final wait: default 400, capped at 5000 (else 400).
  for (auto [dado, esperado] : std::vector<std::pair<Json, int64_t>>{{Json(), 400}, {6000, 400}, {-3, 400}, {5000, 5000}}) {
    esperas.clear();
    Json extra = {{"pausa_ms", 0}};
    if (dado.is_null()) extra["espera_final_ms"] = nullptr;
    else extra["espera_final_ms"] = dado;
    rafaga(Json::array({{{"accion", "mover"}}}), extra);
    EXPECT_EQ(esperas, std::vector<int64_t>{esperado}) << dado.dump();
  }
}

TEST_F(RafagaTest, ErrorFlagOnlyWhenNothingWasDone) {
  ToolResult r = rafaga(Json::array({{{"accion", "clic"}, {"falla", true}, {"eco", "sin ventana"}}, {{"accion", "mover"}}}));
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(textOf(r).rfind("Ráfaga: 0 de 2 acciones en ", 0), 0u);
  EXPECT_NE(textOf(r).find(" s. DETENIDA: se detuvo en la acción 1\n1. clic ✗ no pude: sin ventana"), std::string::npos)
      << textOf(r);
  r = rafaga(Json::array({{{"accion", "mover"}}, {{"accion", "mover"}}, {{"accion", "clic"}, {"falla", true}},
                          {{"accion", "mover"}}, {{"accion", "mover"}}}));
  EXPECT_FALSE(r.isError);
  EXPECT_NE(textOf(r).find("2 de 5 acciones"), std::string::npos);
  EXPECT_NE(textOf(r).find("DETENIDA: se detuvo en la acción 3\n"), std::string::npos);
  EXPECT_NE(textOf(r).find("\n3. clic ✗ no pude: "), std::string::npos);
}

TEST_F(RafagaTest, LongResultLinesAreCutAtACharacter) {
  std::string largo;
  for (int i = 0; i < 100; i++) largo += "ñ";  // 200 bytes
  std::string ascii(200, 'a');
  ToolResult r = rafaga(Json::array({{{"accion", "mover"}, {"eco", largo}}, {{"accion", "mover"}, {"eco", ascii}}}));
  std::string t = textOf(r);
  EXPECT_NE(t.find("1. mover ✓ " + largo.substr(0, 90) + "…\n"), std::string::npos) << t;
  EXPECT_NE(t.find("2. mover ✓ " + ascii.substr(0, 90) + "…"), std::string::npos);
  EXPECT_TRUE(isValidUtf8(t));
}

TEST_F(RafagaTest, DoubleEscAndPauseStopBetweenActions) {
  alCorrer = [this](const std::string&, Json& a) {
    if (bArg(a, "esc", false)) generacion++;
  };
  ToolResult r = rafaga(Json::array({{{"accion", "mover"}}, {{"accion", "mover"}}, {{"accion", "mover"}},
                                     {{"accion", "mover"}, {"esc", true}}, {{"accion", "mover"}}}));
  EXPECT_EQ(llamadas.size(), 4u);
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(textOf(r).rfind("Ráfaga: 4 de 5 acciones en ", 0), 0u);
  EXPECT_NE(textOf(r).find(" s. DETENIDA: Velmiro detuvo la ráfaga (doble Esc).\n"), std::string::npos)
      << textOf(r);

  llamadas.clear();
  ganchos.motivoPausa = [] { return std::string("Velmiro está usando el mouse."); };
  r = rafaga(Json::array({{{"accion", "mover"}}}));
  EXPECT_TRUE(llamadas.empty());
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(textOf(r).rfind("Ráfaga: 0 de 1 acciones en ", 0), 0u);
  EXPECT_TRUE(endsWith(textOf(r), " s. DETENIDA: Velmiro está usando el mouse.\n")) << textOf(r);
}

TEST_F(RafagaTest, HeldInputIsLetGoWhenTheBurstStops) {
  // A burst's boton action holds its button down (its tool's default); mantener holds for a time.
  ToolResult r = rafaga(Json::array({{{"accion", "boton"}, {"boton", "derecho"}},
                                     {{"accion", "boton_mouse"}},
                                     {{"accion", "mantener_teclas"}, {"teclas", "alt"}},
                                     {{"accion", "clic"}, {"falla", true}}}));
  std::vector<std::string> sueltas;
  for (const auto& l : llamadas)
    if (sArg(l.args, "accion", "") == "subir") sueltas.push_back(l.tool + " " + l.args.dump());
  EXPECT_EQ(sueltas, (std::vector<std::string>{R"(boton_mouse {"accion":"subir","boton":"derecho"})",
                                               R"(boton_mouse {"accion":"subir","boton":"izquierdo"})"}));
  // A burst that ends well leaves held input as its actions left it.
  llamadas.clear();
  rafaga(Json::array({{{"accion", "boton"}, {"accion", "boton"}}}));
  EXPECT_EQ(llamadas.size(), 1u);
}

TEST_F(RafagaTest, InnerActionsCarryTheCallersName) {
  struct Caso {
    std::string origen, interno;
  } casos[] = {{"MCP local [Gemini]", "rafaga [Gemini]"}, {"panel", "rafaga [panel]"}, {"", "rafaga [desconocido]"}};
  for (const auto& k : casos) {
    origenes.clear();
    rafaga(Json::array({{{"accion", "mover"}}}), Json::object(), k.origen);
    EXPECT_EQ(origenes, (std::vector<std::string>{k.origen + " rafaga", k.interno + " mover_mouse"}));
    EXPECT_FALSE(vtEsDueno(k.interno));
  }
}

TEST_F(RafagaTest, AnswerShapes) {
  // The final look: one JPEG of at most 1280 px first, then the text; the pointer tools use it.
  ToolResult r = rafaga(Json::array({{{"accion", "mover"}}}), {{"ver_al_final", true}});
  ASSERT_EQ(r.content.size(), 2u);
  EXPECT_EQ(r.content[0].value("mimeType", ""), "image/jpeg");
  EXPECT_NE(textOf(r).find("\nAsí quedó la pantalla (imagen 1280x720; sus coordenadas sirven para la siguiente ráfaga; el "
                           "aro rojo es el cursor)."),
            std::string::npos)
      << textOf(r);
  EXPECT_DOUBLE_EQ(getLastShot().scale, 0.8);
  // Without a look nor a recording: the text alone.
  r = rafaga(Json::array({{{"accion", "mover"}}}));
  ASSERT_EQ(r.content.size(), 1u);
  // With a recording: at most 5 images, then the text; no final screenshot besides.
  int n = 0;
  vzFuenteCaptura = [&n] {
    Capture c;
    c.img.w = 640, c.img.h = 360;
    c.img.px.assign(640 * 360 * 4, static_cast<uint8_t>((n++ * 40) % 256));
    return Result<Capture>(std::move(c));
  };
  Json muchas = Json::array();
  for (int i = 0; i < 6; i++) muchas.push_back({{"accion", "esperar"}, {"ms", 400}});
  r = rafaga(muchas, {{"grabar", true}, {"ver_al_final", true}});
  ASSERT_GE(r.content.size(), 3u);
  ASSERT_LE(r.content.size(), 6u);
  for (size_t i = 0; i + 1 < r.content.size(); i++) EXPECT_EQ(r.content[i].value("type", ""), "image");
  EXPECT_EQ(r.content.back().value("type", ""), "text");
  EXPECT_EQ(textOf(r).rfind("Ráfaga: 6 de 6 acciones", 0), 0u);
  EXPECT_EQ(textOf(r).find("Así quedó"), std::string::npos);
  EXPECT_NE(textOf(r).find("La última imagen (640x360)"), std::string::npos);
  // The live viewer's note closes the text.
  ganchos.estadoControl = [] { return std::string("Velmiro te devolvió el control a las 09:05."); };
  r = rafaga(Json::array({{{"accion", "mover"}}}));
  EXPECT_NE(textOf(r).find("mover_mouse hecho\nVelmiro te devolvió el control a las 09:05."), std::string::npos) << textOf(r);
}

TEST_F(RafagaTest, ARecordingLongerThanTheRecorderEndsWithAFreshImage) {
  std::mutex m;
  clk::MonoTime ultimaCaptura{}, finAcciones{};
  vzFuenteCaptura = [&] {
    Capture c;
    c.img.w = 320, c.img.h = 200;
    c.img.px.assign(320 * 200 * 4, 0);
    std::lock_guard l(m);
    ultimaCaptura = clk::mono();
    return Result<Capture>(std::move(c));
  };
  // Four slow actions of 30 s each: the recorder's 90 s run out before the burst ends.
  alCorrer = [&](const std::string&, Json&) {
    clk::sleep(clk::Ms(30'000));
    std::lock_guard l(m);
    finAcciones = clk::mono();
  };
  Json lentas = Json::array();
  for (int i = 0; i < 4; i++) lentas.push_back({{"accion", "mover"}});
  ToolResult r = rafaga(lentas, {{"grabar", true}, {"pausa_ms", 0}});
  EXPECT_NE(textOf(r).find("4 de 4 acciones"), std::string::npos);
  EXPECT_NE(textOf(r).find("La última imagen (320x200)"), std::string::npos) << textOf(r);
  std::lock_guard l(m);
  EXPECT_GE(ultimaCaptura, finAcciones);
}

}  // namespace
