// The theme settings: normalisation of the file, the changes through the route and the tool's
// colour wrapper, and the colour of each mark per mode.
#include "desktop/tema.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/main.h"
#include "core/tareas.h"
#include "core/tools.h"
#include "desktop/veloz.h"
#include "desktop_util.h"
#include "tests/core/http_test_util.h"

namespace fs = std::filesystem;

namespace {

// Drives the theme settings through the panel route, the tool wrapper and direct calls, then reads
// them back to see what was kept. Each test starts with the settings forgotten in memory, and the
// hook that closes the sign is replaced by one that adds to `quitados`, so a test can tell whether
// a change would have closed it. Most tables of cases run in order on one settings file, so a row
// inherits what earlier rows stored. Forgetting the settings is what makes the next read go back
// to the file.
struct Tema : ServerFixtureBase, ::testing::Test {
  int quitados = 0;
  // Initialised before the constructor's body runs, so it holds the real hook and not the counting
  // one.
  std::function<void()> quitarAntes = vzLetreroQuitar;
  Tema() {
    vtTemaOlvidar();
    vzLetreroQuitar = [this] { ++quitados; };
    temaInicio();
  }
  ~Tema() override {
    // The counting hook holds `this`, so the real one has to be back before the fixture is gone.
    vzLetreroQuitar = quitarAntes;
    vtTemaOlvidar();
    vtTareasParar();
  }
};

// The whole text must match: an entry that merely contains the wanted words does not count.
bool logHas(const std::string& accion) {
  for (const auto& e : logSnapshot())
    if (e.accion == accion) return true;
  return false;
}

const Json kDefColores = {{"texto", "#22d3ee"},  {"circulo", "#ff2d2d"}, {"flecha", "#facc15"}, {"numero", "#a855f7"},
                          {"resaltar", "#facc15"}, {"subrayar", "#22c55e"}, {"punto", "#fb923c"}};

}  // namespace

TEST_F(Tema, DefaultsWithoutAFile) {
  HttpReply w = panel("/panel/tema", "", "GET");
  ASSERT_EQ(w.status, 200);
  // Compared as text, so the order counts too: object keys come out alphabetically, while `tipos`
  // keeps its own order. The final newline is part of the body.
  EXPECT_EQ(w.body,
            R"({"color_modo":"tema","color_tema":"#22d3ee","color_uno":"#22d3ee","colores":{"circulo":"#ff2d2d","flecha":"#facc15","numero":"#a855f7","punto":"#fb923c","resaltar":"#facc15","subrayar":"#22c55e","texto":"#22d3ee"},"ok":true,"tema":"","tipos":["texto","circulo","flecha","numero","resaltar","subrayar","punto"]})"
            "\n");
  // Asking for the settings must not create the file.
  EXPECT_FALSE(fs::exists(vtTemaArchivo()));
  EXPECT_EQ(vtTemas().size(), 12u);
  EXPECT_EQ(vtColoresNombre().size(), 10u);
}

TEST_F(Tema, FileNormalisation) {
  struct Caso {
    const char* file;
    const char* tema;
    const char* modo;
    const char* uno;
    // In the third row "rojo" becomes #ff2d2d, the unknown key "otro" is dropped, and "#12345",
    // one digit short, leaves flecha at its default.
    Json colores;  // the differences from the defaults
  } casos[] = {
      {R"({"color_modo":"IA"})", "", "tema", "#22d3ee", Json::object()},
      // Upper case comes out lower-cased, so that every colour has one form.
      {R"({"color_uno":"#ABCDEF"})", "", "tema", "#abcdef", Json::object()},
      {R"({"colores":{"texto":"rojo","otro":"#000000","flecha":"#12345"}})", "", "tema", "#22d3ee", {{"texto", "#ff2d2d"}}},
      {R"({"tema":"hacker","color_modo":5,"color_uno":"verde"})", "hacker", "tema", "#22d3ee", Json::object()},
      {R"({"tema":"azul","color_modo":"varios"})", "", "varios", "#22d3ee", Json::object()},
      {"{roto", "", "tema", "#22d3ee", Json::object()},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.file);
    // Without this the read below could answer from the settings of the row before instead of the
    // file just written.
    vtTemaOlvidar();
    ASSERT_TRUE(writeFileAtomic(vtTemaArchivo(), c.file));
    vtTemaCfg t = vtTemaLeer();
    EXPECT_EQ(t.tema, c.tema);
    EXPECT_EQ(t.color_modo, c.modo);
    EXPECT_EQ(t.color_uno, c.uno);
    // Starting from all the defaults and comparing whole objects also catches a key that should
    // have been dropped or one that went missing.
    Json want = kDefColores;
    for (const auto& [k, v] : c.colores.items()) want[k] = v;
    EXPECT_EQ(Json(t.colores), want);
  }
  // A damaged file's bytes are kept aside.
  EXPECT_TRUE(fs::exists(vtTemaArchivo() + ".danado"));
}

TEST_F(Tema, RouteChanges) {
  // A bad theme, mode or single colour is refused with 400, but a bad entry inside `colores`, a
  // value of the wrong type or a body that is not JSON still gets 200 and changes nothing by
  // itself.
  struct Caso {
    const char* body;
    int status;
    const char* error;
  } casos[] = {
      {R"({"tema":"azul"})", 400, "tema desconocido: azul"},
      {R"({"color_modo":"todo"})", 400, "color_modo debe ser tema, uno, varios o ia"},
      {R"({"color_uno":"#12345"})", 400, "color no válido: #12345 (usa #rrggbb o rojo, azul, amarillo…)"},
      {R"({"color_uno":"Rojo "})", 200, nullptr},
      {R"({"colores":{"texto":"nada","flecha":"azul"}})", 200, nullptr},
      {R"({"tema":5})", 200, nullptr},
      {"no es json", 200, nullptr},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.body);
    HttpReply w = panel("/panel/tema", c.body);
    EXPECT_EQ(w.status, c.status);
    Json j = replyJson(w);
    if (c.error) {
      EXPECT_EQ(j, (Json{{"ok", false}, {"error", c.error}}));
    } else {
      EXPECT_EQ(j["ok"], true);
    }
  }
  // What the accepted rows add up to: "Rojo " was trimmed and matched in any case, "nada" left
  // texto as it was, and "azul" in the same request still reached flecha.
  vtTemaCfg t = vtTemaLeer();
  EXPECT_EQ(t.color_uno, "#ff2d2d");
  EXPECT_EQ(t.colores["texto"], "#22d3ee");
  EXPECT_EQ(t.colores["flecha"], "#3b82f6");
  EXPECT_EQ(quitados, 0) << "colours alone leave the sign alone";
  // The file as written: one space of indentation, keys in the settings' order, 0600.
  auto bytes = readFile(vtTemaArchivo());
  ASSERT_TRUE(bytes);
  // `rfind` from position 0 matches only at the start, so this checks the beginning of the file
  // and not all of it.
  EXPECT_EQ(bytes->rfind("{\n \"tema\": \"\",\n \"color_modo\": \"tema\",\n \"color_uno\": \"#ff2d2d\",\n \"colores\": {\n  \"circulo\"", 0), 0u)
      << *bytes;
  struct stat st{};
  ASSERT_EQ(::stat(vtTemaArchivo().c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A theme change closes the sign and logs; the empty name is the default theme.
  HttpReply w = panel("/panel/tema", R"({"tema":"rojoclaro"})");
  // The reply already carries the new theme's colour, with no second request.
  EXPECT_EQ(replyJson(w)["color_tema"], "#d50000");
  EXPECT_EQ(quitados, 1);
  EXPECT_TRUE(logHas("tema/colores: tema=rojoclaro, color=tema"));
  w = panel("/panel/tema", R"({"tema":""})");
  EXPECT_EQ(replyJson(w)["tema"], "");
  // The log gives the default theme a name of its own, although the setting is stored as an empty
  // string.
  EXPECT_TRUE(logHas("tema/colores: tema=azul/negro, color=tema"));
  // Read again from the file at the next start.
  vtTemaOlvidar();
  EXPECT_EQ(vtTemaLeer().color_uno, "#ff2d2d");
}

TEST_F(Tema, ColourOfEachMark) {
  struct Caso {
    // Changes pile up from row to row: rojoclaro from the first row gives the #d50000 of the "ia"
    // rows, and the texto set to "azul" in the fifth gives the #3b82f6 of "aviso" and
    // "desconocido".
    Json cambio;
    const char* tipo;
    // The colour asked for counts only in mode "ia", and there an empty or malformed one falls
    // back to the theme's. In the other modes "verde" or "rojo" is ignored.
    const char* pedido;
    const char* color;
  } casos[] = {
      {{{"tema", "rojoclaro"}, {"color_modo", "tema"}}, "circulo", "verde", "#d50000"},
      {{{"color_modo", "ia"}}, "circulo", "verde", "#22c55e"},
      {{{"color_modo", "ia"}}, "circulo", "", "#d50000"},
      {{{"color_modo", "ia"}}, "circulo", "#XYZ", "#d50000"},
      {{{"color_modo", "varios"}, {"colores", {{"circulo", "#010203"}, {"texto", "azul"}}}}, "rect", "verde", "#010203"},
      {{{"color_modo", "varios"}}, "aviso", "", "#3b82f6"},
      {{{"color_modo", "varios"}}, "linea", "", "#facc15"},
      {{{"color_modo", "varios"}}, "subrayar", "", "#22c55e"},
      {{{"color_modo", "varios"}}, "desconocido", "", "#3b82f6"},
      {{{"color_modo", "uno"}, {"color_uno", "#AbCdEf"}}, "flecha", "rojo", "#abcdef"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.cambio.dump() + " " + c.tipo);
    ASSERT_TRUE(vtTemaCambiar(c.cambio));
    EXPECT_EQ(vtColorPara(c.tipo, c.pedido), c.color);
  }
}

TEST_F(Tema, ConcurrentChangesLoseNothing) {
  std::vector<std::jthread> ts;
  const char* kinds[] = {"texto", "circulo", "flecha", "numero", "resaltar", "subrayar", "punto"};
  for (int i = 0; i < 7; ++i)
    ts.emplace_back([&, i] {
      // Each thread writes only its own key, so a change that read the settings before another's
      // write and saved after it would wipe out that thread's colour. `i` is copied because the
      // loop moves on while the threads run.
      for (int n = 0; n < 20; ++n) (void)vtTemaCambiar({{"colores", {{kinds[i], "#00000" + std::to_string(i)}}}});
    });
  // Destroying the `jthread`s joins them, so all the writes are done before the read.
  ts.clear();
  vtTemaCfg t = vtTemaLeer();
  for (int i = 0; i < 7; ++i) EXPECT_EQ(t.colores[kinds[i]], "#00000" + std::to_string(i)) << kinds[i];
}

TEST_F(Tema, PantallaAvisosWrapper) {
  velozInicio();
  vtTareasParar();
  Tool* t = toolByName["pantalla_avisos"];
  ASSERT_NE(t, nullptr);
  // Wraps the registered tool in place, so the calls by name below go through the colour handling.
  vtTemaEnvolver(*t);
  for (const char* k : {"tema", "color_modo", "color", "colores"}) EXPECT_TRUE(t->Schema["properties"].contains(k)) << k;
  struct Caso {
    Json args;
    // A colour given alone switches the mode to "uno", and a `colores` given alone to "varios",
    // but an explicit `color_modo` wins: the third row stores "verde" and stays in "tema". The
    // failed last row leaves both values as they were.
    const char* modo;
    const char* uno;
    const char* error;
  } casos[] = {
      {{{"color", "azul"}}, "uno", "#3b82f6", nullptr},
      {{{"colores", {{"texto", "rojo"}}}}, "varios", "#3b82f6", nullptr},
      {{{"color_modo", "tema"}, {"color", "verde"}}, "tema", "#22c55e", nullptr},
      {{{"tema", "xyz"}, {"modo", "silencio"}}, "tema", "#22c55e", "Error: tema desconocido: xyz"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.args.dump());
    ToolResult r = callTool("pantalla_avisos", c.args, "panel");
    vtTemaCfg cfg = vtTemaLeer();
    EXPECT_EQ(cfg.color_modo, c.modo);
    EXPECT_EQ(cfg.color_uno, c.uno);
    if (c.error) {
      EXPECT_TRUE(r.isError);
      EXPECT_EQ(textOf(r), c.error);
      EXPECT_FALSE(vzSinLetrero.load()) << "the screen switches of a failed call are not applied";
    } else {
      ASSERT_FALSE(r.isError) << textOf(r);
      // The tool's own answer comes first and the colour settings are added as a second item.
      ASSERT_EQ(r.content.size(), 2u);
      std::string last = r.content.back()["text"];
      ASSERT_EQ(last.rfind("Colores: {\"color_modo\":", 0), 0u) << last;
      // "Colores: " is 9 bytes long, so the JSON starts at offset 9.
      EXPECT_TRUE(parseJSON(last.substr(9)));
    }
  }
  // Neither the colour changes nor the refused theme "xyz" reached the hook.
  EXPECT_EQ(quitados, 0);
  callTool("pantalla_avisos", {{"tema", "bosque"}}, "panel");
  EXPECT_EQ(quitados, 1);
}
