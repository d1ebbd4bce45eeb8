#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/main.h"
#include "core/tools.h"

namespace {

// A clean registry, hooks, configuration and a private HOME for every test.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vanto-tools-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/.config").c_str(), 1);
    resetRegistryForTests();
    ganchos = {};
    {
      std::unique_lock l(cfgMu);
      cfg = Config{};
    }
    savedBox_ = confirmBox;
    savedSource_ = knownFolderSource;
    resetFolderCacheForTests();
  }
  void TearDown() override {
    ganchos = {};
    confirmBox = savedBox_;
    knownFolderSource = savedSource_;
    resetFolderCacheForTests();
    resetRegistryForTests();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The log lines written after this call of mark().
  void mark() {
    marker_ = "marca-" + randHex(6);
    addLog(marker_, "", true, "");
  }
  std::vector<LogEntry> since() {
    auto all = logSnapshot();
    std::vector<LogEntry> out;
    bool seen = false;
    for (auto& e : all) {
      if (seen) out.push_back(e);
      if (e.origen == marker_) seen = true;
    }
    EXPECT_TRUE(seen) << "marker dropped from the log";
    return out;
  }

  // A tool that keeps the arguments it was given and answers with a text.
  void regEcho(const std::string& name, const std::string& cat = "sistema") {
    reg(Tool{name, "eco", cat, schema(Json::object()), [this, name](Json& a) -> Result<ToolResult> {
               std::lock_guard l(seenMu_);
               seen_[name] = a;
               return txt("hecho");
             }});
  }
  Json seenArgs(const std::string& name) {
    std::lock_guard l(seenMu_);
    return seen_.count(name) ? seen_[name] : Json();
  }

  std::string dir_, marker_;
  std::mutex seenMu_;
  std::map<std::string, Json> seen_;
  decltype(confirmBox) savedBox_;
  decltype(knownFolderSource) savedSource_;
};

std::string text0(const ToolResult& r) {
  if (r.content.empty()) return "<sin contenido>";
  return r.content[0].value("text", "<sin texto>");
}

TEST_F(Dispatcher, OrigenIsSetForTheEightToolsAndPassedThroughForOthers) {
  const std::vector<std::string> eight = {"cerebro", "bloqueo_equipo", "cola_redes", "boveda",
                                          "camara_foto", "escuchar", "nube", "rutina"};
  const std::vector<std::string> others = {"listar_carpeta", "abrir", "nube_extra"};
  for (auto& n : eight) regEcho(n);
  for (auto& n : others) regEcho(n);
  const std::string origin = "red 10.0.0.7 MCP [Claude]";
  for (auto& n : eight) {
    callTool(n, Json{{"_origen", "panel"}, {"x", 1}}, origin);
    EXPECT_EQ(seenArgs(n), (Json{{"_origen", origin}, {"x", 1}})) << n;
    callTool(n, Json(), origin);
    EXPECT_EQ(seenArgs(n), (Json{{"_origen", origin}})) << n << " without arguments";
  }
  for (auto& n : others) {
    callTool(n, Json{{"_origen", "panel"}}, origin);
    EXPECT_EQ(seenArgs(n), (Json{{"_origen", "panel"}})) << n;
    callTool(n, Json(), origin);
    EXPECT_EQ(seenArgs(n), Json::object()) << n << " gets an empty map and no _origen";
  }
}

// Every gate in turn refuses: the later ones are not asked, the end function runs once, after
// the log line, whenever the work record was made.
TEST_F(Dispatcher, GatesRunInOrderAndTheFirstRefusalEndsTheCall) {
  regEcho("clic", "entrada");
  const std::vector<std::string> order = {"acceso", "pausa", "remoto", "trabajo", "invisible", "inicio", "candado"};
  for (size_t refusing = 0; refusing < order.size(); refusing++) {
    if (order[refusing] == "inicio") continue;  // the work record never refuses
    SCOPED_TRACE(order[refusing]);
    std::vector<std::string> asked;
    int ends = 0;
    bool loggedBeforeEnd = false;
    auto gate = [&](const std::string& g) -> std::string {
      asked.push_back(g);
      return g == order[refusing] ? "no: " + g : "";
    };
    ganchos.controlAcceso = [&](const std::string& o, const std::string& t) {
      EXPECT_EQ(o, "local API [x]");
      EXPECT_EQ(t, "clic");
      return gate("acceso");
    };
    ganchos.pausaIA = [&](const std::string&, const std::string&) { return gate("pausa"); };
    ganchos.remotoFiltro = [&](const std::string&, const std::string&, Json& a) {
      EXPECT_TRUE(a.is_object());
      return gate("remoto");
    };
    ganchos.trabajoFiltro = [&](const std::string&, const std::string&) { return gate("trabajo"); };
    ganchos.invisibleFiltro = [&](const std::string&, const std::string&, Json&) { return gate("invisible"); };
    ganchos.trabajoInicio = [&](const std::string&, const std::string&) -> std::function<void()> {
      asked.push_back("inicio");
      return [&] {
        ends++;
        auto l = logSnapshot();
        loggedBeforeEnd = !l.empty() && l.back().origen == "local API [x]";
      };
    };
    ganchos.candadoFiltro = [&](const std::string&, const std::string&) { return gate("candado"); };
    ganchos.histAntes = [&](const std::string&, const std::string&, const Json&) {
      asked.push_back("antes");
      return std::string("id1");
    };

    mark();
    ToolResult r = callTool("clic", Json(), "local API [x]");
    EXPECT_TRUE(r.isError);
    ASSERT_EQ(r.content.size(), 1u);
    EXPECT_EQ(text0(r), "no: " + order[refusing]);
    std::vector<std::string> want(order.begin(), order.begin() + refusing + 1);
    EXPECT_EQ(asked, want);
    bool pastInicio = refusing > 5;
    EXPECT_EQ(ends, pastInicio ? 1 : 0);
    if (pastInicio) {
      EXPECT_TRUE(loggedBeforeEnd);
    }
    auto lines = since();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].origen, "local API [x]");
    EXPECT_EQ(lines[0].accion, "clic");
    EXPECT_FALSE(lines[0].ok);
    EXPECT_EQ(lines[0].res, refusing == 1 ? "en pausa: Velmiro tiene el control" : "no: " + order[refusing]);
    EXPECT_TRUE(seenArgs("clic").is_null()) << "the tool must not run";
  }
}

TEST_F(Dispatcher, InvisibleRewriteReachesAToolCalledWithoutArguments) {
  regEcho("ui_accion", "programas");
  ganchos.invisibleFiltro = [](const std::string&, const std::string& t, Json& a) -> std::string {
    if (t == "ui_accion" && sArg(a, "accion", "clic") == "clic") a["accion"] = "invocar";
    return "";
  };
  mark();
  ToolResult r = callTool("ui_accion", Json(), "local MCP [x]");
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(seenArgs("ui_accion"), (Json{{"accion", "invocar"}}));
  auto lines = since();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].accion, R"(ui_accion {"accion":"invocar"})");
  EXPECT_TRUE(lines[0].ok);
  EXPECT_EQ(lines[0].res, "hecho");
}

TEST_F(Dispatcher, UnknownToolPassesTheGatesAndLeavesNoLogLine) {
  std::vector<std::string> asked;
  int ends = 0;
  ganchos.controlAcceso = [&](const std::string&, const std::string& t) {
    asked.push_back(t);
    return std::string();
  };
  ganchos.trabajoInicio = [&](const std::string&, const std::string&) -> std::function<void()> {
    return [&] { ends++; };
  };
  mark();
  ToolResult r = callTool("no_existe", Json(), "remoto");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(text0(r), "Herramienta desconocida: no_existe");
  EXPECT_EQ(asked, std::vector<std::string>{"no_existe"});
  EXPECT_EQ(ends, 1);
  EXPECT_TRUE(since().empty());
}

TEST_F(Dispatcher, SwitchedOffCategoryIsRefusedWithItsLabel) {
  regEcho("borrar", "archivos");
  regEcho("raro", "sin_etiqueta");
  bool hist = false;
  ganchos.histAntes = [&](const std::string&, const std::string&, const Json&) {
    hist = true;
    return std::string();
  };
  ganchos.histDespues = [&](const std::string&, const std::string&, const std::string&, const std::vector<Content>&, bool, const Error*) { hist = true; };
  {
    std::unique_lock l(cfgMu);
    cfg.disabled["archivos"] = true;
    cfg.disabled["sin_etiqueta"] = true;
    cfg.disabled["sistema"] = false;  // an entry set to false leaves the category on
  }
  struct Case { std::string tool, want; };
  for (const auto& c : std::vector<Case>{
           {"borrar", "La categoría 'Archivos y carpetas' está desactivada en el panel de VANTO CONTROL WINDOWS"},
           {"raro", "La categoría '' está desactivada en el panel de VANTO CONTROL WINDOWS"}}) {
    mark();
    ToolResult r = callTool(c.tool, Json{{"ruta", "/x"}}, "remoto");
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(text0(r), c.want);
    auto lines = since();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].accion, c.tool);
    EXPECT_EQ(lines[0].res, "categoría desactivada");
    EXPECT_FALSE(lines[0].ok);
    EXPECT_TRUE(seenArgs(c.tool).is_null());
  }
  EXPECT_FALSE(hist);
}

TEST_F(Dispatcher, ErrorsAndResultsAsTheToolGaveThem) {
  reg(Tool{"falla", "", "sistema", schema({}), [](Json&) -> Result<ToolResult> { return fail("no existe la ruta"); }});
  reg(Tool{"marca_error", "", "sistema", schema({}), [](Json&) -> Result<ToolResult> {
             return ToolResult{{textItem("uno"), textItem("dos")}, true};
           }});
  std::string gotId;
  std::string gotErr = "<sin error>";
  ganchos.histAntes = [](const std::string&, const std::string& t, const Json&) { return "id-" + t; };
  ganchos.histDespues = [&](const std::string&, const std::string&, const std::string& id, const std::vector<Content>&, bool, const Error* e) {
    gotId = id;
    gotErr = e ? e->msg : "<sin error>";
  };

  mark();
  ToolResult r = callTool("falla", Json(), "panel");
  EXPECT_EQ(toolResultJson(r), (Json{{"content", {{{"type", "text"}, {"text", "Error: no existe la ruta"}}}}, {"isError", true}}));
  EXPECT_EQ(gotId, "id-falla");
  EXPECT_EQ(gotErr, "no existe la ruta");
  auto lines = since();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].accion, "falla {}");
  EXPECT_FALSE(lines[0].ok);
  EXPECT_EQ(lines[0].res, "Error: no existe la ruta");

  r = callTool("marca_error", Json(), "panel");
  EXPECT_TRUE(r.isError);
  ASSERT_EQ(r.content.size(), 2u) << "a result that carries the flag itself passes as it is";
  EXPECT_EQ(gotErr, "<sin error>");
  EXPECT_EQ(toolResultJson(txt("a")), (Json{{"content", {{{"type", "text"}, {"text", "a"}}}}}));
}

TEST_F(Dispatcher, CrashesBecomeErrorsOfTheirOwnCall) {
  reg(Tool{"revienta", "", "sistema", schema({}), [](Json& a) -> Result<ToolResult> {
             return txt(a.at("falta").get<std::string>());  // throws: no such key
           }});
  reg(Tool{"lanza_int", "", "sistema", schema({}), [](Json&) -> Result<ToolResult> { throw 42; }});
  reg(Tool{"lanza_texto", "", "sistema", schema({}), [](Json&) -> Result<ToolResult> {
             throw std::runtime_error("roto \xff");
           }});
  regEcho("eco");
  int after = 0, ends = 0;
  ganchos.histDespues = [&](const std::string&, const std::string&, const std::string&, const std::vector<Content>&, bool, const Error*) { after++; };
  ganchos.trabajoInicio = [&](const std::string&, const std::string&) -> std::function<void()> {
    return [&] { ends++; };
  };

  ToolResult r = callTool("revienta", Json(), "remoto");
  EXPECT_TRUE(r.isError);
  ASSERT_EQ(r.content.size(), 1u);
  EXPECT_TRUE(startsWith(text0(r), "Error: fallo interno: ")) << text0(r);
  EXPECT_EQ(text0(callTool("lanza_int", Json(), "remoto")), "Error: fallo interno: excepción desconocida");
  std::string t = text0(callTool("lanza_texto", Json(), "remoto"));
  EXPECT_EQ(t, "Error: fallo interno: roto \xEF\xBF\xBD");
  EXPECT_EQ(after, 0) << "the after-hook does not run for a crashed call";
  EXPECT_EQ(ends, 3);

  // A crash in the before-hook: the tool does not run.
  ganchos.histAntes = [](const std::string&, const std::string&, const Json&) -> std::string {
    throw std::logic_error("historial");
  };
  r = callTool("eco", Json(), "remoto");
  EXPECT_EQ(text0(r), "Error: fallo interno: historial");
  EXPECT_TRUE(seenArgs("eco").is_null());
  ganchos.histAntes = nullptr;

  // A crash in the after-hook.
  ganchos.histDespues = [](const std::string&, const std::string&, const std::string&, const std::vector<Content>&, bool, const Error*) {
    throw std::runtime_error("despues");
  };
  EXPECT_EQ(text0(callTool("eco", Json(), "remoto")), "Error: fallo interno: despues");
  ganchos.histDespues = nullptr;

  // A crashing gate or cleaner refuses the call (never runs it unchecked), logs it, and still
  // runs the end function.
  seen_.clear();
  ganchos.candadoFiltro = [](const std::string&, const std::string&) -> std::string { throw std::runtime_error("candado"); };
  mark();
  r = callTool("eco", Json(), "remoto");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(text0(r), "Error: fallo interno: candado");
  EXPECT_TRUE(seenArgs("eco").is_null());
  auto lines = since();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].res, "fallo interno: candado");
  ganchos.candadoFiltro = nullptr;
  ganchos.remotoLimpiar = [](const std::string&, const std::string&, std::vector<Content>&, bool&) {
    throw std::runtime_error("limpiar");
  };
  r = callTool("eco", Json(), "remoto");
  EXPECT_EQ(text0(r), "Error: fallo interno: limpiar");
  EXPECT_EQ(ends, 7) << "one end per call";
}

TEST_F(Dispatcher, CleanerResultIsWhatTheCallerGets) {
  reg(Tool{"listar_ventanas", "", "apps", schema({}), [](Json&) -> Result<ToolResult> {
             return txt("Bloc de notas\nJuego secreto\nExplorador");
           }});
  ganchos.remotoLimpiar = [](const std::string& o, const std::string& t, std::vector<Content>& items, bool& err) {
    EXPECT_EQ(o, "remoto");
    EXPECT_EQ(t, "listar_ventanas");
    EXPECT_FALSE(err);
    items[0]["text"] = "Bloc de notas\nExplorador";
  };
  mark();
  ToolResult r = callTool("listar_ventanas", Json(), "remoto");
  EXPECT_EQ(text0(r), "Bloc de notas\nExplorador");
  auto lines = since();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].res, "Bloc de notas\nExplorador") << "the log shows the cleaned text";
}

TEST_F(Dispatcher, LogDetailFromTheFirstTextItemOrImage) {
  std::vector<Content> items;
  reg(Tool{"da", "", "pantalla", schema({}), [&](Json&) -> Result<ToolResult> { return ToolResult{items, false}; }});
  const std::string a139(139, 'a');
  struct Case { std::vector<Content> items; std::string want; };
  const std::vector<Case> cases = {
      {{imageItem("QUJD", "image/jpeg")}, "[imagen]"},
      {{imageItem("QUJD", "image/jpeg"), textItem("1920x1080")}, "1920x1080"},
      {{}, ""},
      {{Json{{"type", "text"}, {"text", 5}}, textItem("segundo")}, ""},
      {{Json{{"type", "otro"}}}, ""},
      {{textItem(std::string(140, 'b'))}, std::string(140, 'b')},
      {{textItem(std::string(141, 'b'))}, std::string(140, 'b') + "…"},
      // "ñ" takes bytes 140 and 141: the cut steps back before it.
      {{textItem(a139 + "ñ")}, a139 + "…"},
      {{textItem(a139 + "€z")}, a139 + "…"},
      {{textItem(std::string(138, 'a') + "ñ")}, std::string(138, 'a') + "ñ"},
  };
  for (const auto& c : cases) {
    items = c.items;
    mark();
    callTool("da", Json(), "local API [x]");
    auto lines = since();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].res, c.want);
    EXPECT_TRUE(isValidUtf8(lines[0].res));
  }
}

TEST_F(Dispatcher, LogActionCutsTheArgumentJsonAt160Bytes) {
  regEcho("leer_archivo", "archivos");
  // {"a":"…"} is 8 bytes around the text.
  struct Case { std::string value; std::string want; };
  const std::string x152(152, 'x'), x153(153, 'x');
  const std::vector<Case> cases = {
      {x152, "{\"a\":\"" + x152 + "\"}"},
      {x153, ("{\"a\":\"" + x153 + "\"}").substr(0, 160) + "…"},
      // "ñ" takes bytes 159 and 160 of the JSON: the cut steps back to 159 bytes.
      {x153 + "ñ", ("{\"a\":\"" + x153).substr(0, 159) + "…"},
      // An escaped "<" grows to six bytes inside the JSON.
      {"<", R"({"a":"\u003c"})"},
  };
  for (const auto& c : cases) {
    mark();
    callTool("leer_archivo", Json{{"a", c.value}}, "local API [x]");
    auto lines = since();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].accion, "leer_archivo " + c.want);
    EXPECT_TRUE(isValidUtf8(lines[0].accion));
  }
}

TEST_F(Dispatcher, ToolDefsInOrderWithoutSwitchedOffCategories) {
  regEcho("b_primero", "pantalla");
  regEcho("a_segundo", "archivos");
  regEcho("c_tercero", "sistema");
  {
    std::unique_lock l(cfgMu);
    cfg.disabled["archivos"] = true;
  }
  auto defs = toolDefs();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0]["name"], "b_primero");
  EXPECT_EQ(defs[1]["name"], "c_tercero");
  EXPECT_EQ(defs[0]["description"], "eco");
  EXPECT_EQ(defs[0]["inputSchema"], (Json{{"type", "object"}, {"properties", Json::object()}}));

  // A record changed in place through toolByName changes later listings.
  toolByName["c_tercero"]->Desc = "otra";
  EXPECT_EQ(toolDefs()[1]["description"], "otra");
}

TEST_F(Dispatcher, BaseLabelsSchemasAndCoordenadas) {
  EXPECT_EQ(categoryLabels.size(), 7u);
  EXPECT_EQ(categoryLabels["energia"], "Energía (apagar, reiniciar, suspender, bloquear, encender otras PC)");
  EXPECT_EQ(categoryLabels["comandos"], "Comandos CMD / PowerShell");
  categoryLabels["boveda"] = "Bóveda";
  categoryLabels["pantalla"] = "cambiada";
  resetRegistryForTests();
  EXPECT_EQ(categoryLabels.size(), 7u);
  EXPECT_EQ(categoryLabels["pantalla"], "Capturas de pantalla");
  toolsEtapa1();
  EXPECT_EQ(categoryLabels.size(), 7u);

  EXPECT_EQ(encodeJSON(coordenadas),
            R"({"description":"'captura' (por defecto): x,y son píxeles de la última captura_pantalla. 'pantalla': píxeles reales del monitor.","enum":["captura","pantalla"],"type":"string"})");
  EXPECT_EQ(schema({{"x", pNum("X")}}, {"x"}),
            (Json{{"type", "object"}, {"properties", {{"x", {{"type", "number"}, {"description", "X"}}}}}, {"required", {"x"}}}));
  EXPECT_FALSE(schema({{"x", pBool("B")}}).contains("required"));
  EXPECT_EQ(pEnum("d", {"z", "a"})["enum"], (Json{"z", "a"})) << "values keep their order";
  EXPECT_EQ(text0(jsonTxt(Json{{"b", 1}, {"a", "<"}})), "{\n \"a\": \"\\u003c\",\n \"b\": 1\n}");
}

TEST(ArgReaders, Tables) {
  Json a = {{"t", "hola"},      {"vacio", ""},     {"n3", 3},          {"n25", 2.5},   {"big", 1e21},
            {"neg", -7},        {"si", "SÍ"},      {"si2", "Si"},      {"tr", "TRUE"}, {"uno", "1"},
            {"yes", "yes"},     {"no", "no"},      {"cero", 0},        {"f", false},   {"t2", true},
            {"nul", nullptr},   {"lista", {1, 2}}, {"obj", {{"k", 1}}}, {"num_txt", " 4.5 "},
            {"malo", "4,5"},    {"pct", 0.1},      {"u", 18446744073709551615ull}};
  struct S { const char* k; std::string want; };
  for (const auto& c : std::vector<S>{{"t", "hola"}, {"vacio", ""}, {"n3", "3"}, {"n25", "2.5"},
                                      {"big", "1000000000000000000000"}, {"neg", "-7"}, {"t2", "true"},
                                      {"f", "false"}, {"nul", "D"}, {"lista", "D"}, {"obj", "D"},
                                      {"falta", "D"}, {"pct", "0.1"}, {"u", "18446744073709551615"}})
    EXPECT_EQ(sArg(a, c.k, "D"), c.want) << c.k;

  struct N { const char* k; double want; };
  for (const auto& c : std::vector<N>{{"n3", 3}, {"n25", 2.5}, {"num_txt", 4.5}, {"uno", 1}, {"malo", -1},
                                      {"t", -1}, {"vacio", -1}, {"t2", -1}, {"f", -1}, {"nul", -1},
                                      {"lista", -1}, {"obj", -1}, {"falta", -1}})
    EXPECT_EQ(nArg(a, c.k, -1), c.want) << c.k;

  struct B { const char* k; bool def, want; };
  for (const auto& c : std::vector<B>{{"si", false, true}, {"si2", false, true}, {"tr", false, true},
                                      {"uno", false, true}, {"yes", true, false}, {"no", true, false},
                                      {"vacio", true, false}, {"n3", false, true}, {"cero", true, false},
                                      {"f", true, false}, {"t2", false, true}, {"nul", true, true},
                                      {"lista", true, true}, {"obj", false, false}, {"falta", true, true}})
    EXPECT_EQ(bArg(a, c.k, c.def), c.want) << c.k;

  struct H { const char* k; bool want; };
  for (const auto& c : std::vector<H>{{"t", true}, {"vacio", false}, {"cero", true}, {"f", true},
                                      {"nul", false}, {"falta", false}, {"lista", true}})
    EXPECT_EQ(hasArg(a, c.k), c.want) << c.k;
  EXPECT_EQ(sArg(Json(), "t", "D"), "D");
  EXPECT_FALSE(hasArg(Json::array(), "t"));
}

TEST(Owner, VtEsDueno) {
  struct C { const char* o; bool want; };
  for (const auto& c : std::vector<C>{{"panel", true}, {"Panel visor", true}, {"panel alto", true},
                                      {"vanto panel", true}, {"VANTO VOZ", true}, {"vanto voz extra", false},
                                      {"vanto telegram", false}, {"remoto", false}, {"", false},
                                      {"local API [panel]", false}})
    EXPECT_EQ(vtEsDueno(c.o), c.want) << c.o;
}

TEST(Coordinates, ToScreen) {
  auto r = toScreen(Json{{"x", 5}, {"y", ""}}, "x", "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "faltan x y y");
  r = toScreen(Json{{"hasta_x", 5}}, "hasta_x", "hasta_y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "faltan hasta_x y hasta_y");

  {
    std::lock_guard l(lastShotMu);
    lastShot = LastShot{};
  }
  r = toScreen(Json{{"x", 101.9}, {"y", -50.7}}, "x", "y");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->x, 101) << "no capture yet: real pixels, truncated";
  EXPECT_EQ(r->y, -50);

  setLastShot(-1920, 0, 0.5);
  struct C { Json args; int x, y; };
  for (const auto& c : std::vector<C>{{{{"x", 101}, {"y", 50}}, -1718, 100},
                                      {{{"x", 101}, {"y", 50}, {"coordenadas", "pantalla"}}, 101, 50},
                                      {{{"x", 101}, {"y", 50}, {"coordenadas", "otra"}}, 101, 50},
                                      {{{"x", "101"}, {"y", " 50 "}}, -1718, 100},
                                      {{{"x", "abc"}, {"y", true}}, -1920, 0},
                                      {{{"x", 1e300}, {"y", -1e300}}, INT32_MAX, INT32_MIN}}) {
    auto p = toScreen(c.args, "x", "y");
    ASSERT_TRUE(p) << c.args.dump();
    EXPECT_EQ(p->x, c.x) << c.args.dump();
    EXPECT_EQ(p->y, c.y) << c.args.dump();
  }
  setLastShot(0, 0, 0);
  auto p = toScreen(Json{{"x", 30}, {"y", 40}}, "x", "y");
  EXPECT_EQ(p->x, 30) << "scale 0 is no usable capture";
  std::lock_guard l(lastShotMu);
  lastShot = LastShot{};
}

TEST_F(Dispatcher, ExpandPath) {
  std::map<std::string, int> asked;
  knownFolderSource = [&](const std::string& which) -> std::string {
    asked[which]++;
    if (which == "Downloads") return dir_ + "/Descargas\n";
    if (which == "MyDocuments") return dir_ + "/Documentos";
    return "";  // Desktop and the rest unknown here
  };
  setenv("VANTO_PRUEBA", "/srv/datos", 1);
  setenv("VANTO_(X86)", "/opt/x86", 1);
  unsetenv("VANTO_NO_PUESTA");
  struct C { std::string in, want; };
  const std::vector<C> cases = {
      {"Descargas\\informe.pdf", dir_ + "/Descargas/informe.pdf"},
      {"  descargas  ", dir_ + "/Descargas"},
      {"DOWNLOADS/a/../b", dir_ + "/Descargas/a/../b"},  // the rest stays as written
      {"Documentos", dir_ + "/Documentos"},
      {"documentosX/a", "documentosX/a"},  // no separator after the word: no folder
      {"Escritorio\\nota.txt", "Escritorio/nota.txt"},  // folder unknown: the cleaned text
      {"%VANTO_PRUEBA%\\sub\\.\\x", "/srv/datos/sub/x"},
      {"%VANTO_(X86)%/app", "/opt/x86/app"},
      {"%VANTO_NO_PUESTA%\\x", "%VANTO_NO_PUESTA%/x"},
      {"50% de %VANTO_PRUEBA%", "50% de /srv/datos"},
      {"%%", "%%"},
      {"~", dir_},
      {"~\\fotos\\..\\notas", dir_ + "/notas"},
      {"~/a//b/", dir_ + "/a/b"},
      {"", "."},
      {"   ", "."},
      {"./", "."},
      {"a/b/../../..", ".."},
      {"/../x", "/x"},
      {"C:\\Users\\ana\\..\\Public", "C:/Users/Public"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandPath(c.in), c.want) << "[" << c.in << "]";
  EXPECT_EQ(asked["Downloads"], 2) << "descargas and downloads are cached apart, each asked once";
  unsetenv("VANTO_PRUEBA");
  unsetenv("VANTO_(X86)");
}

TEST_F(Dispatcher, KnownFolderCachesEachWordAndOnlyNonEmptyAnswers) {
  std::map<std::string, int> asked;
  std::string pictures;
  knownFolderSource = [&](const std::string& which) {
    asked[which]++;
    return which == "MyPictures" ? pictures : std::string("/home/ana/Escritorio");
  };
  EXPECT_EQ(knownFolder("escritorio"), "/home/ana/Escritorio");
  EXPECT_EQ(knownFolder("escritorio"), "/home/ana/Escritorio");
  EXPECT_EQ(knownFolder("desktop"), "/home/ana/Escritorio");
  EXPECT_EQ(asked["Desktop"], 2) << "each word is asked once";
  EXPECT_EQ(knownFolder("imágenes"), "");
  EXPECT_EQ(knownFolder("imágenes"), "");
  EXPECT_EQ(asked["MyPictures"], 2) << "an empty answer is asked again";
  pictures = "/home/ana/Imágenes";
  EXPECT_EQ(knownFolder("imágenes"), "/home/ana/Imágenes");
  EXPECT_EQ(knownFolder("papelera"), "");
  EXPECT_EQ(asked.size(), 2u) << "an unknown word asks nothing";

  struct C { const char* w; std::string want; };
  for (const auto& c : std::vector<C>{
           {"descargas", "(New-Object -ComObject Shell.Application).NameSpace('shell:Downloads').Self.Path"},
           {"downloads", "(New-Object -ComObject Shell.Application).NameSpace('shell:Downloads').Self.Path"},
           {"escritorio", "[Environment]::GetFolderPath('Desktop')"},
           {"documents", "[Environment]::GetFolderPath('MyDocuments')"},
           {"imagenes", "[Environment]::GetFolderPath('MyPictures')"},
           {"pictures", "[Environment]::GetFolderPath('MyPictures')"},
           {"música", "[Environment]::GetFolderPath('MyMusic')"},
           {"videos", "[Environment]::GetFolderPath('MyVideos')"},
           {"papelera", ""}})
    EXPECT_EQ(knownFolderScript(c.w), c.want) << c.w;
}

TEST_F(Dispatcher, NeedConfirmAsksOnlyWhenTheSwitchIsOn) {
  struct Shown { std::string text, caption; uint32_t style, ms; };
  std::vector<Shown> shown;
  int answer = 6;
  confirmBox = [&](const std::string& t, const std::string& c, uint32_t s, uint32_t ms) {
    shown.push_back({t, c, s, ms});
    return answer;
  };
  const std::string refusal = "la persona en la PC rechazó la acción (o no respondió en 60 s)";

  EXPECT_TRUE(needConfirm("energia", "¿Apagar la PC?"));
  EXPECT_TRUE(shown.empty()) << "switch off: no box";

  {
    std::unique_lock l(cfgMu);
    cfg.confirm_energia = cfg.confirm_borrar = cfg.confirm_comandos = cfg.confirm_memorias = true;
  }
  EXPECT_TRUE(needConfirm("otra_cosa", "?"));
  EXPECT_TRUE(shown.empty()) << "unknown kind: no box";

  struct C { const char* kind; int answer; bool ok; };
  for (const auto& c : std::vector<C>{{"energia", 6, true}, {"borrar", 7, false}, {"comandos", 32000, false},
                                      {"memorias", 2, false}, {"borrar", 1, false}}) {
    answer = c.answer;
    shown.clear();
    auto s = needConfirm(c.kind, "¿Borrar C:\\x?");
    EXPECT_EQ(bool(s), c.ok) << c.kind << " " << c.answer;
    if (!s) {
      EXPECT_EQ(s.error().msg, refusal);
      EXPECT_EQ(s.error().kind, ErrorKind::cancelado);
    }
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "¿Borrar C:\\x?\n\n(Sin respuesta en 60 s se cancela)");
    EXPECT_EQ(shown[0].caption, "VANTO CONTROL WINDOWS — Confirmar");
    EXPECT_EQ(shown[0].style, 0x51034u);
    EXPECT_EQ(shown[0].ms, 60000u);
  }
}

TEST_F(Dispatcher, MigrationOfTheConfirmationSwitches) {
  auto flags = [] {
    Config c = getCfg();
    return std::vector<bool>{c.confirm_energia, c.confirm_borrar, c.confirm_comandos,
                             c.confirm_memorias, c.confirm_v23, c.confirm_v24};
  };
  {
    std::unique_lock l(cfgMu);
    cfg.confirm_comandos = true;  // a fresh file may hold anything: the first start decides
  }
  mark();
  vtMigrarConfirmaciones();
  EXPECT_EQ(flags(), (std::vector<bool>{false, true, false, false, true, true}));
  auto lines = since();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].origen, "vanto");
  EXPECT_EQ(lines[0].accion, "permisos automaticos en la PC (menos borrar); se cambia en el panel");
  EXPECT_TRUE(lines[0].ok);
  EXPECT_EQ(lines[0].res, "");

  mark();
  vtMigrarConfirmaciones();
  EXPECT_EQ(flags(), (std::vector<bool>{false, true, false, false, true, true}));
  EXPECT_TRUE(since().empty()) << "later starts change nothing";

  {
    std::unique_lock l(cfgMu);
    cfg.confirm_v23 = false;
    cfg.confirm_energia = true;
  }
  mark();
  vtMigrarConfirmaciones();
  EXPECT_EQ(flags(), (std::vector<bool>{false, false, false, false, true, true}));
  lines = since();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].accion, "confirmaciones en la PC apagadas (puedes encenderlas en el panel o por voz)");

  {
    std::unique_lock l(cfgMu);
    cfg = Config{};
  }
  mark();
  vtPonerConfirmaciones(true);
  EXPECT_EQ(flags(), (std::vector<bool>{true, true, true, true, true, false}));
  vtPonerConfirmaciones(false);
  EXPECT_EQ(flags(), (std::vector<bool>{false, false, false, false, true, false}));
  EXPECT_TRUE(since().empty()) << "no log line";
}

// Many callers at once, with crashing and failing tools and a gate refusing some calls.
TEST_F(Dispatcher, ConcurrentCallsAreAllAnswered) {
  constexpr int kTools = 12, kThreads = 24, kCalls = 300;
  for (int i = 0; i < kTools; i++) {
    reg(Tool{"t" + std::to_string(i), "", i % 2 ? "sistema" : "entrada", schema({}),
             [i](Json& a) -> Result<ToolResult> {
               if (i % 4 == 1) throw std::runtime_error("caída " + std::to_string(i));
               if (i % 4 == 2) return fail("falla " + std::to_string(i));
               return txt("ok " + std::to_string(i) + " " + sArg(a, "n", ""));
             }});
  }
  std::atomic<int> running{0}, ends{0}, after{0};
  ganchos.controlAcceso = [](const std::string& o, const std::string&) {
    return endsWith(o, "[vetada]") ? std::string("acceso denegado") : std::string();
  };
  ganchos.trabajoInicio = [&](const std::string&, const std::string&) -> std::function<void()> {
    running++;
    return [&] {
      running--;
      ends++;
    };
  };
  ganchos.histAntes = [](const std::string&, const std::string& t, const Json&) { return t; };
  ganchos.histDespues = [&](const std::string&, const std::string&, const std::string&, const std::vector<Content>&, bool, const Error*) { after++; };

  std::atomic<int> wrong{0}, answered{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; th++) {
    threads.emplace_back([&, th] {
      std::string origin = "local API [" + std::string(th % 5 == 0 ? "vetada" : "ia" + std::to_string(th)) + "]";
      for (int c = 0; c < kCalls; c++) {
        int i = (th + c) % (kTools + 1);  // kTools: an unknown name
        std::string name = i == kTools ? "nadie" : "t" + std::to_string(i);
        ToolResult r = callTool(name, Json{{"n", c}}, origin);
        answered++;
        std::string t = r.content.empty() ? "" : r.content[0].value("text", "");
        std::string want;
        if (th % 5 == 0) want = "acceso denegado";
        else if (i == kTools) want = "Herramienta desconocida: nadie";
        else if (i % 4 == 1) want = "Error: fallo interno: caída " + std::to_string(i);
        else if (i % 4 == 2) want = "Error: falla " + std::to_string(i);
        else want = "ok " + std::to_string(i) + " " + std::to_string(c);
        if (t != want || r.content.size() != 1 || r.isError != (want.rfind("ok ", 0) != 0)) wrong++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kThreads * kCalls);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(running.load(), 0) << "every end function ran";
  EXPECT_GT(ends.load(), 0);
  EXPECT_GT(after.load(), 0);
  auto log = logSnapshot();
  EXPECT_LE(log.size(), 300u);
  for (const auto& e : log) EXPECT_TRUE(isValidUtf8(e.accion) && isValidUtf8(e.res));
}

}  // namespace
