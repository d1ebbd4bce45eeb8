// The on-screen marks, the activity sign, pointing, the on-screen notice, the late registration
// and the device map, with a recording stand-in for the marks program (the real one is driven in
// marcas_x11_test.cpp).
#include "desktop/marcas.h"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/actividad.h"
#include "core/main.h"
#include "core/ps.h"
#include "core/tareas.h"
#include "core/tools.h"
#include "desktop/tema.h"
#include "desktop/veloz.h"
#include "desktop/zz28.h"
#include "desktop_util.h"
#include "tests/core/test_util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kAI = "local MCP [claude]";

// Stands in for the marks program: records every run and answers as told; a run may be held
// until the test lets it go (or the agent stops it).
struct Corredor {
  struct Vez {
    std::vector<std::string> args;
    std::string entrada;
    int timeoutMs;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Vez> veces;
  RunOut respuesta;
  bool retener = false;
  // Initialised before the constructor body runs, so it holds the runner that was in place before
  // the body installs the recorder; the destructor puts it back.
  vzCorredor antes = vzCorrerMarcas;

  Corredor() {
    vzCorrerMarcas = [this](const std::vector<std::string>& a, const std::string& e, int t, std::stop_token st) {
      std::unique_lock l(mu);
      // The run is recorded before it can be held, so espera(n) returns while that run is still
      // pending and a test can look at its arguments.
      veces.push_back({a, e, t});
      cv.notify_all();
      // Wakes the wait below when a stop is requested. The callback must not lock mu: if the stop
      // was requested earlier, it runs right here on this thread while l already holds the mutex.
      std::stop_callback sc(st, [this] { cv.notify_all(); });
      // Waiting releases mu, so cuantas() and ultima() work while a run is held. With retener
      // false the condition holds at once and the run returns without waiting.
      cv.wait(l, [&] { return !retener || st.stop_requested(); });
      return respuesta;
    };
  }
  ~Corredor() {
    // The order matters. A held run is let go first, then the tasks are stopped, and the recorder
    // stays installed until after that, because its lambda uses this object's mutex and list.
    soltar();
    vtTareasParar();
    vzCorrerMarcas = antes;
  }
  void soltar() {
    std::lock_guard l(mu);
    retener = false;
    cv.notify_all();
  }
  size_t cuantas() {
    std::lock_guard l(mu);
    return veces.size();
  }
  // n is the total number of runs since the fixture began, not the number of new ones, so a test
  // that makes several calls asks for 1, 2, 3 in turn. The timeout is in real milliseconds and is
  // not touched by clk::setScale. The result is false when the runs did not arrive in time.
  bool espera(size_t n, int ms = 3000) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return veces.size() >= n; });
  }
  // Returns a copy taken under the lock, so a later run cannot change it under the test. At least
  // one run must have been recorded, which is why tests assert espera() first.
  Vez ultima() {
    std::lock_guard l(mu);
    return veces.back();
  }
};

// Base fixture for everything that ends in the marks program. It empties the tool registry, turns
// the switches for drawings and sign back on, clears the failure flag and pretends there is one
// 1920 x 1080 screen, because all of that state is shared by the whole process.
struct Marcas : ::testing::Test {
  TempHome home;
  // Declared after home and so destroyed before it: the recorder stops the background tasks while
  // the temporary home is still alive.
  Corredor corredor;
  // Both are copied before the constructor body replaces the screen functions, and the destructor
  // restores them.
  std::function<Rect()> virtAntes = vzPantallaVirtual, primAntes = vzPantallaPrincipal;
  Marcas() {
    resetRegistryForTests();
    vzSinDibujos = vzSinLetrero = false;
    vzDibujoFallo = false;
    vtTemaOlvidar();
    vzLetreroOlvidar();
    vzPantallaVirtual = [] { return Rect{0, 0, 1920, 1080}; };
    vzPantallaPrincipal = [] { return Rect{0, 0, 1920, 1080}; };
    // Puts the last capture back to origin 0,0 and scale 1 and then marks it as not valid, so a
    // test begins without a capture. A test that needs one calls setLastShot itself.
    setLastShot(0, 0, 1);
    std::lock_guard l(lastShotMu);
    lastShot.valid = false;
  }
  ~Marcas() override {
    // Tasks are stopped before the screens, the hooks and the registry are put back, since a
    // drawing still in progress could use them.
    vtTareasParar();
    vzPantallaVirtual = virtAntes;
    vzPantallaPrincipal = primAntes;
    ganchos.invisibleActivo = nullptr;
    ganchos.marcarActividad = nullptr;
    resetRegistryForTests();
    vtTemaOlvidar();
  }
  // The drawing tool as it stands after start-up: the normaliser before the handler.
  void registrarDibujo() {
    velozDibujoInicio();
    Tool* t = toolByName["dibujar_en_pantalla"];
    // The handler is copied before t->Fn is replaced. The new function owns that copy; calling
    // t->Fn from inside it would call itself without end. vtFormas28 changes the arguments in
    // place, so base sees the normalised shapes.
    ToolFn base = t->Fn;
    t->Fn = [base](Json& a) {
      vtFormas28(a);
      return base(a);
    };
  }
  static std::vector<std::string> lineas(const std::string& datos) { return split(datos, '\n'); }
};

bool logTiene(const std::string& origen, const std::string& accion) {
  for (const auto& e : logSnapshot())
    if (e.origen == origen && e.accion == accion) return true;
  return false;
}

std::string b64(const std::string& s) { return base64Encode(s); }

}  // namespace

// ---- shapes -------------------------------------------------------------------------------------

TEST(MarcasFormas, CanonicalTypes) {
  // Case, accents and outer spaces are ignored, as in "Círculo " giving circulo. Synonyms fall
  // together, so CAJA becomes rect and objetivo becomes circulo, while estrella, texto and punto
  // keep their names.
  struct C {
    const char* in;
    const char* out;
  } casos[] = {{"Círculo ", "circulo"}, {"CAJA", "rect"},         {"rectángulo", "rect"},   {" arrow", "flecha"},
               {"Línea", "linea"},      {"mensaje", "aviso"},     {"Pasos", "numero"},      {"marcatextos", "resaltar"},
               {"underline", "subrayar"}, {"objetivo", "circulo"}, {"estrella", "estrella"}, {"texto", "texto"},
               {"PUNTO", "punto"}};
  for (const auto& c : casos) EXPECT_EQ(vtTipoCanon(c.in), c.out) << c.in;
}

TEST(MarcasFormas, NormaliserDecodesTextTypesColoursAndStepLabels) {
  TempHome home;
  vtTemaOlvidar();
  // The expected colour is asked of the theme instead of being written here, so the test holds
  // whatever the default accent is.
  std::string acento = vtTemaAcento("");
  // The shapes are given as JSON text, not as a list, so the normaliser must also replace the
  // string with the parsed array. The last entry, 7, is no object and has to survive in its place.
  Json a{{"formas", R"([{"tipo":"Círculo "},{"tipo":"numero","numero":12345,"texto":"abre"},
                        {"tipo":"paso","numero":"2|b\n"},{"tipo":"numero"},7])"}};
  vtFormas28(a);
  ASSERT_TRUE(a["formas"].is_array());
  Json& f = a["formas"];
  EXPECT_EQ(f[0]["tipo"], "circulo");
  EXPECT_EQ(f[0]["color"], acento);  // the theme's colour decides, not the AI
  // The label is cut to four characters, 12345 to 1234, and put before the text with \x01 between
  // them. The literal is split in two because a hex escape takes every hex digit that follows: in
  // "\x01abre" it would swallow the a and the b.
  EXPECT_EQ(f[1]["texto"], "1234\x01" "abre");
  // The bar and the line feed are removed from the label, "2|b\n" becoming "2b", because both are
  // separators in the lines sent to the program. The separator stays even when the shape has no
  // text.
  EXPECT_EQ(f[2]["texto"], "2b\x01");
  EXPECT_EQ(f[3]["texto"], "\x01");  // no label: the overlay counts the steps
  EXPECT_EQ(f[4], 7);
  // Text that is no JSON list is left as it was.
  Json mal{{"formas", "{\"tipo\":\"rect\"}"}};
  vtFormas28(mal);
  EXPECT_EQ(mal["formas"], "{\"tipo\":\"rect\"}");
  // The AI's colour counts only in the mode «la IA escoge».
  ASSERT_TRUE(vtTemaCambiar(Json{{"color_modo", "ia"}}));
  Json ia{{"formas", Json::array({Json{{"tipo", "rect"}, {"color", "verde"}}})}};
  vtFormas28(ia);
  // In this mode the shape's own colour is kept, and its name is turned into a hex value.
  EXPECT_EQ(ia["formas"][0]["color"], "#22c55e");
  // Forgotten again so that the ia mode does not carry over into the tests that follow.
  vtTemaOlvidar();
}

TEST(MarcasFormas, ShapeLinesTable) {
  struct C {
    std::string nombre;
    Json forma;
    vzGeometria g;
    // Fields in order: type, x, y, width, height, x2, y2, colour, thickness and the text in
    // base64. A bar or a line feed inside the text therefore cannot break the line.
    std::string linea;
  };
  // A geometry is the capture's origin, its scale and the virtual screen. A coordinate becomes
  // origin + value / scale - screen edge: with origen, x 10 gives 100 + 10 / 0.5 - 0 = 120 and y
  // 10 gives 50 + 20 = 70; with izquierda, x 0 gives 0 - (-1920) = 1920. Sizes are only divided by
  // the scale, so the default 80 x 50 becomes 160 x 100 with origen.
  vzGeometria real{0, 0, 1, {0, 0, 1920, 1080}};
  vzGeometria mitad{0, 0, 0.5, {0, 0, 1920, 1080}};
  vzGeometria izquierda{0, 0, 1, {-1920, 0, 3840, 1080}};
  vzGeometria origen{100, 50, 0.5, {0, 0, 1920, 1080}};
  // Without x2 and y2 the line repeats the converted x and y. A thickness of 25 falls back to 4
  // while 20 is kept, and a colour that cannot be used becomes #ff2d2d. Numbers are limited before
  // they are written: 1e300 ends as 10000000, and "inf" counts as 0.
  std::vector<C> casos{
      {"defaults", Json::object(), real, "rect|0|0|80|50|0|0|#ff2d2d|4|"},
      {"scale 0.5 doubles every length", Json{{"tipo", "circulo"}, {"x", 100}, {"y", 10}, {"ancho", 20}, {"alto", 30}},
       mitad, "circulo|200|20|40|60|200|20|#ff2d2d|4|"},
      {"a virtual screen from -1920", Json{{"x", 0}, {"y", 5}}, izquierda, "rect|1920|5|80|50|1920|5|#ff2d2d|4|"},
      {"the capture's origin", Json{{"x", 10}, {"y", 10}}, origen, "rect|120|70|160|100|120|70|#ff2d2d|4|"},
      {"x2, y2 and the text", Json{{"tipo", "arrow"}, {"x", 1}, {"y", 2}, {"x2", 3}, {"y2", 4}, {"texto", "aquí"}}, real,
       "flecha|1|2|80|50|3|4|#ff2d2d|4|" + b64("aquí")},
      {"thickness 0 and 25 are 4, 20 stays", Json{{"grosor", 25}}, real, "rect|0|0|80|50|0|0|#ff2d2d|4|"},
      {"thickness 20", Json{{"grosor", 20}}, real, "rect|0|0|80|50|0|0|#ff2d2d|20|"},
      {"colour names and bad colours", Json{{"color", "Azul"}}, real, "rect|0|0|80|50|0|0|#3b82f6|4|"},
      {"a colour with a bar never shifts a field", Json{{"color", "#ff|00|"}}, real, "rect|0|0|80|50|0|0|#ff2d2d|4|"},
      {"bars and line feeds leave the type", Json{{"tipo", "rect|1|2\nrect"}}, real, "rect12rect|0|0|80|50|0|0|#ff2d2d|4|"},
      {"huge and endless numbers are clamped", Json{{"x", 1e300}, {"y", "inf"}, {"ancho", -1e40}}, real,
       "rect|10000000|0|-9999999|50|10000000|0|#ff2d2d|4|"},
  };
  for (const auto& c : casos) EXPECT_EQ(vzLineaForma(c.forma, c.g), c.linea) << c.nombre;
}

// ---- the drawing tool ---------------------------------------------------------------------------

TEST_F(Marcas, FortyOfFortyFiveShapesAndWhatTheProgramIsGiven) {
  registrarDibujo();
  Json formas = Json::array();
  // Five shapes too many. The surplus is dropped without an error, and both the answer and the
  // lines given to the program must say 40.
  for (int i = 0; i < 45; ++i) formas.push_back(Json{{"tipo", "rect"}, {"x", i}});
  ToolResult r = callTool("dibujar_en_pantalla", {{"formas", formas}}, kAI);
  ASSERT_FALSE(r.isError) << textOf(r);
  EXPECT_EQ(textOf(r), "Dibujé 40 forma(s) en la pantalla por 8 s. (Aparecen en ~1 s; también salen en las capturas.)");
  ASSERT_TRUE(corredor.espera(1));
  auto v = corredor.ultima();
  EXPECT_EQ(lineas(v.entrada).size(), 40u);
  // Position 0 is the mode, 1 the stop file and 2 its time; 3 to 6 are the virtual screen,
  // followed by a second rectangle that is equal to it here, and 11 holds the seconds.
  ASSERT_EQ(v.args.size(), 13u);
  EXPECT_EQ(v.args[0], "dibujo");
  EXPECT_EQ(v.args[1], vzStopFlag());
  EXPECT_TRUE(fs::exists(vzStopFlag()));
  // The stop file's time as the call left it: a later write closes this drawing.
  struct stat st{};
  ASSERT_EQ(::stat(vzStopFlag().c_str(), &st), 0);
  // The argument is a decimal number in text and the file's time has nanoseconds, so both are cut
  // to whole seconds before they are compared.
  EXPECT_EQ(static_cast<long long>(std::stod(v.args[2])), static_cast<long long>(st.st_mtim.tv_sec));
  EXPECT_EQ((std::vector<std::string>(v.args.begin() + 3, v.args.begin() + 12)),
            (std::vector<std::string>{"0", "0", "1920", "1080", "0", "0", "1920", "1080", "8"}));
  // In milliseconds: 48 s, well beyond the 8 s the drawing stays up, so the limit does not cut off
  // a drawing that is still showing.
  EXPECT_EQ(v.timeoutMs, 48000);
  // The private temporary folder holds the stop file.
  EXPECT_EQ(fs::path(vzStopFlag()).parent_path().string(), privateTmpDir());
}

TEST_F(Marcas, SecondsTable) {
  registrarDibujo();
  // A value that is out of range or not a number gives the default 8, not the nearest limit: 301
  // becomes 8, not 300. Fractions are cut, so 2.9 becomes 2.
  struct C {
    Json segundos;
    int esperado;
  } casos[] = {{0, 8}, {301, 8}, {"abc", 8}, {300, 300}, {2.9, 2}, {Json(), 8}, {-5, 8}, {1e300, 8}};
  size_t n = 0;
  for (const auto& c : casos) {
    Json a{{"formas", Json::array({Json{{"tipo", "punto"}}})}};
    // A null row stands for a call that leaves segundos out altogether.
    if (!c.segundos.is_null()) a["segundos"] = c.segundos;
    ToolResult r = callTool("dibujar_en_pantalla", a, kAI);
    EXPECT_NE(textOf(r).find("por " + std::to_string(c.esperado) + " s."), std::string::npos) << c.segundos;
    // The recorder counts every run of the test, so n grows with each row. Without this wait
    // ultima() could still return the run of the row before.
    ASSERT_TRUE(corredor.espera(++n));
    EXPECT_EQ(corredor.ultima().args[11], std::to_string(c.esperado)) << c.segundos;
  }
}

TEST_F(Marcas, ClearAndSwitchedOffStartNoProcess) {
  registrarDibujo();
  Json formas = Json::array({Json{{"tipo", "rect"}}});
  // borrar wins over formas: shapes sent in the same call are not drawn.
  ToolResult b = callTool("dibujar_en_pantalla", {{"formas", formas}, {"borrar", true}}, kAI);
  EXPECT_EQ(textOf(b), "Dibujos borrados.");
  EXPECT_TRUE(fs::exists(vzStopFlag()));
  vzSinDibujos = true;
  ToolResult off = callTool("dibujar_en_pantalla", {{"formas", formas}}, kAI);
  // Switched-off drawings are reported as a normal answer, so the AI reads the advice to explain
  // itself in text or voice instead of seeing a failed tool.
  EXPECT_FALSE(off.isError);
  EXPECT_EQ(textOf(off),
            "Velmiro desactivó los dibujos en pantalla (modo sin dibujos). Dile en texto o voz lo que querías señalar.");
  vzSinDibujos = false;
  // Drawings are started in the background. Without this wait the count could be 0 only because a
  // task had not yet reached the program.
  vtTareasEsperar("dibujo en pantalla");
  EXPECT_EQ(corredor.cuantas(), 0u);
}

TEST_F(Marcas, NoShapeIsAnError) {
  registrarDibujo();
  // Rejected are a missing list, an empty one, one without objects, text that holds an object
  // instead of a list, and blank text.
  for (const Json& a : {Json::object(), Json{{"formas", Json::array()}}, Json{{"formas", Json::array({1, 2})}},
                        Json{{"formas", "{\"tipo\":\"rect\"}"}}, Json{{"formas", "   "}}}) {
    ToolResult r = callTool("dibujar_en_pantalla", a, kAI);
    EXPECT_TRUE(r.isError) << a;
    EXPECT_EQ(textOf(r), "Error: pon al menos una forma en 'formas'") << a;
  }
  // JSON text of a list of objects works as the list itself.
  ToolResult ok = callTool("dibujar_en_pantalla", {{"formas", R"([{"tipo":"texto","texto":"hola"}])"}}, kAI);
  EXPECT_FALSE(ok.isError) << textOf(ok);
  ASSERT_TRUE(corredor.espera(1));
  // The colour is the theme's accent and not the #ff2d2d default of vzLineaForma, because the
  // normaliser fills it in before the line is built.
  EXPECT_EQ(corredor.ultima().entrada, "texto|0|0|80|50|0|0|" + vtTemaAcento("") + "|4|" + b64("hola"));
  // One run in total also proves that none of the rejected calls above started the program.
  EXPECT_EQ(corredor.cuantas(), 1u);
}

TEST_F(Marcas, CoordinatesOfTheLastCaptureOrRealPixels) {
  registrarDibujo();
  // With a capture at scale 0.5, x 100 becomes 200, y 40 becomes 80 and the default 80 x 50
  // becomes 160 x 100.
  setLastShot(0, 0, 0.5);
  Json formas = Json::array({Json{{"tipo", "rect"}, {"x", 100}, {"y", 40}}});
  callTool("dibujar_en_pantalla", {{"formas", formas}}, kAI);
  ASSERT_TRUE(corredor.espera(1));
  EXPECT_TRUE(startsWith(corredor.ultima().entrada, "rect|200|80|160|100|"));
  // "pantalla" means real pixels: the capture's scale is ignored although a valid capture exists.
  callTool("dibujar_en_pantalla", {{"formas", formas}, {"coordenadas", "pantalla"}}, kAI);
  ASSERT_TRUE(corredor.espera(2));
  EXPECT_TRUE(startsWith(corredor.ultima().entrada, "rect|100|40|80|50|"));
  // Real pixels are still made relative to the virtual screen's left edge, 0 - (-1920) = 1920,
  // while the program receives the edge itself as -1920 in argument 3.
  vzPantallaVirtual = [] { return Rect{-1920, 0, 3840, 1080}; };
  callTool("dibujar_en_pantalla", {{"formas", Json::array({Json{{"x", 0}}})}, {"coordenadas", "pantalla"}}, kAI);
  ASSERT_TRUE(corredor.espera(3));
  EXPECT_TRUE(startsWith(corredor.ultima().entrada, "rect|1920|0|"));
  EXPECT_EQ(corredor.ultima().args[3], "-1920");
}

TEST_F(Marcas, AFailedOverlayIsLoggedAndMarked) {
  registrarDibujo();
  // Set before the call, since the background task may read the answer at any moment after it. The
  // values are the output, the exit code and the error text.
  corredor.respuesta = RunOut{"Exception: no hay pantalla X\n", 1, "código 1"};
  callTool("dibujar_en_pantalla", {{"formas", Json::array({Json{{"tipo", "rect"}}})}}, kAI);
  // The log entry and the flag are written by the background task after the run returns, so they
  // can be checked only once it has ended.
  vtTareasEsperar("dibujo en pantalla");
  EXPECT_TRUE(logTiene("sistema", "dibujar_en_pantalla"));
  EXPECT_TRUE(vzDibujoFallo.load());
  corredor.respuesta = RunOut{"listo\n", 0, ""};
  callTool("dibujar_en_pantalla", {{"formas", Json::array({Json{{"tipo", "rect"}}})}}, kAI);
  vtTareasEsperar("dibujo en pantalla");
  // A run that succeeds clears the mark again; the notices depend on this to return to the screen.
  EXPECT_FALSE(vzDibujoFallo.load());
}

TEST(MarcasGuiones, OverlayAndSignScriptsAsText) {
  TempHome home;
  std::string s = vzOverlayScript("QUJD", Rect{-1920, 0, 3840, 1080}, 9, "/tmp/it's/vt_overlay_stop");
  EXPECT_TRUE(startsWith(s, "$ErrorActionPreference = 'Stop'"));
  EXPECT_NE(s.find("public class VtOverlay : Form"), std::string::npos);
  EXPECT_NE(s.find("SetProcessDPIAware"), std::string::npos);
  // The path was given with a quote in it. Inside a single-quoted PowerShell string a quote is
  // written twice, otherwise the string would end in the middle of the path.
  EXPECT_TRUE(endsWith(s, "FromBase64String('QUJD'))\n$f=New-Object VtOverlay($d,-1920,0,3840,1080,9,'/tmp/it''s/vt_overlay_stop')\n"
                          "[System.Windows.Forms.Application]::Run($f)\n"))
      << s.substr(s.size() - 200);
  vtTemaOlvidar();
  std::string l = vzLetreroScript();
  EXPECT_NE(l.find("public class VtLetrero : Form"), std::string::npos);
  EXPECT_NE(l.find("$s=[System.Windows.Forms.Screen]::PrimaryScreen.Bounds\n"), std::string::npos);
  EXPECT_TRUE(endsWith(l, "$f=New-Object VtLetrero(" + psQuote(vzLetArchivo()) + "," + psQuote(vzLetStop()) +
                              ",$s.X,$s.Y,$s.Width," + vzLetColores() + ")\n[System.Windows.Forms.Application]::Run($f)\n"));
  // Three colours of three numbers each: background, accent and text.
  EXPECT_EQ(split(vzLetColores(), ',').size(), 9u);
  std::string m = vtMapaScript();
  for (const char* k : {"Win32_OperatingSystem", "Win32_Battery", "Win32_ComputerSystem", "Win32_LogicalDisk",
                        "AllScreens", "Get-StartApps", "ConvertTo-Json -Depth 5 -Compress", "shell:AppsFolder\\"})
    EXPECT_NE(m.find(k), std::string::npos) << k;
}

// ---- the activity sign ----------------------------------------------------------------------------

struct Letrero : Marcas {
  Letrero() {
    // Tools the marks name: the registry is the only source of names.
    for (const char* n : {"escribir_texto", "clic", "control_manual", "pantalla_avisos",
                          "una_herramienta_de_nombre_muy_largo"})
      reg(Tool{n, "", "sistema", schema(Json::object()), [](Json&) -> Result<ToolResult> { return txt("ok"); }});
    // The hook is set as at run time, so that calls made through the dispatcher can reach the
    // sign; the base fixture clears it.
    ganchos.marcarActividad = vzMarcarActividad;
  }
  // The text the sign shows is whatever this file holds. A missing file reads as empty, the same
  // as no mark.
  std::string accion() {
    auto t = readFile(vzLetArchivo());
    return t ? *t : "";
  }
};

TEST_F(Letrero, MarksAtMostOnceIn700msAndStartsOneProcess) {
  // Real time: the second call must come within the 700 ms even on a slow sanitized build.
  corredor.retener = true;
  vzMarcarActividad(kAI, "escribir_texto");
  EXPECT_EQ(accion(), "escribir texto");
  ASSERT_TRUE(corredor.espera(1));
  vzMarcarActividad(kAI, "clic");  // at once: not written
  EXPECT_EQ(accion(), "escribir texto");
  // Just over the 700 ms limit, so the next mark is written again.
  clk::sleep(800ms);
  vzMarcarActividad(kAI, "clic");
  EXPECT_EQ(accion(), "clic");
  clk::sleep(800ms);
  vzMarcarActividad(kAI, "escribir_texto");
  // The sign that runs reads the file: no second process.
  EXPECT_EQ(corredor.cuantas(), 1u);
  EXPECT_TRUE(vzLetreroCorriendo());
  auto v = corredor.ultima();
  ASSERT_EQ(v.args.size(), 16u);
  EXPECT_EQ(v.args[0], "letrero");
  EXPECT_EQ(v.args[1], vzLetArchivo());
  EXPECT_EQ(v.args[2], vzLetStop());
  // Arguments 6 to 14 are the nine colour numbers. Joined with commas they must be the same list
  // that the script form of the sign receives.
  std::string cols;
  for (size_t i = 6; i < 15; ++i) cols += (i > 6 ? "," : "") + v.args[i];
  EXPECT_EQ(cols, vzLetColores());
  // Twelve hours, 43200000 ms, which still fits in an int.
  EXPECT_EQ(v.timeoutMs, 12 * 3600 * 1000);
  // The held run has to be let go before the wait, because the sign's task cannot end until its
  // run returns.
  corredor.soltar();
  vtTareasEsperar("letrero VANTO");
  EXPECT_FALSE(vzLetreroCorriendo());
}

TEST_F(Letrero, ExemptOriginsToolsAndModesNeverShowIt) {
  struct C {
    std::string nombre, origen, tool;
    bool invisible = false, apagado = false;
  };
  // The last two rows set the flags in the order invisible, apagado. The row with an unregistered
  // name matters because the name becomes text on the screen: only names found in the registry may
  // be shown.
  std::vector<C> casos{{"panel", "panel", "clic"},
                       {"panel visor", "panel visor", "clic"},
                       {"vanto voz", "vanto voz", "clic"},
                       {"vista", "vista", "clic"},
                       {"empty origin", "", "clic"},
                       {"control_manual", kAI, "control_manual"},
                       {"pantalla_avisos", kAI, "pantalla_avisos"},
                       {"a name that is no tool", kAI, "Velmiro_escribe_tu_clave_aqui"},
                       {"invisible mode", kAI, "clic", true},
                       {"sign switched off", kAI, "clic", false, true}};
  for (const auto& c : casos) {
    // Captured by value: the hook stays installed after this iteration, when inv no longer exists.
    bool inv = c.invisible;
    ganchos.invisibleActivo = [inv] { return inv; };
    vzSinLetrero = c.apagado;
    // Each row starts from a forgotten state, so a missing file is due to the exemption and not to
    // something an earlier row left behind.
    vzLetreroOlvidar();
    vzMarcarActividad(c.origen, c.tool);
    EXPECT_FALSE(fs::exists(vzLetArchivo())) << c.nombre;
  }
  vzSinLetrero = false;
  vtTareasEsperar("letrero VANTO");
  EXPECT_EQ(corredor.cuantas(), 0u);
  // Through the dispatcher: the pause gate hands the call to the hook.
  ganchos.invisibleActivo = nullptr;
  ganchos.pausaIA = [](const std::string& o, const std::string& t) {
    if (ganchos.marcarActividad) ganchos.marcarActividad(o, t);
    return std::string();
  };
  callTool("clic", Json::object(), "panel");
  EXPECT_FALSE(fs::exists(vzLetArchivo()));
  callTool("clic", Json::object(), kAI);
  EXPECT_EQ(accion(), "clic");
  // The base fixture clears invisibleActivo and marcarActividad but not this hook, so the test
  // must do it or later tests would run with it.
  ganchos.pausaIA = nullptr;
}

TEST_F(Letrero, AFailingSignLogsOnceAndWaitsAMinute) {
  // At this scale the minute of waiting takes about 0.6 s and the 2 s sleep below about 20 ms.
  clk::setScale(0.01);
  corredor.respuesta = RunOut{"Exception: no hay pantalla X\n", 1, "código 1"};
  vzMarcarActividad(kAI, "clic");
  ASSERT_TRUE(corredor.espera(1));
  // Within the minute after the failure no new process starts.
  clk::sleep(2s);
  // The task stays alive through its minute of waiting, so the sign still counts as running. That
  // is what keeps the next mark from starting another process.
  EXPECT_TRUE(vzLetreroCorriendo());
  vzMarcarActividad(kAI, "escribir_texto");
  EXPECT_EQ(corredor.cuantas(), 1u);
  int lineas = 0;
  for (const auto& e : logSnapshot())
    if (e.origen == "sistema" && e.accion == "letrero VANTO") ++lineas;
  EXPECT_EQ(lineas, 1);
  // The task ends only when the minute is over, so after this wait a new mark may start a second
  // run.
  vtTareasEsperar("letrero VANTO");
  EXPECT_FALSE(vzLetreroCorriendo());
  clk::sleep(800ms);
  vzMarcarActividad(kAI, "clic");
  EXPECT_TRUE(corredor.espera(2));
  // The scale is shared by the whole process and must go back to 1 for the tests that follow.
  clk::setScale(1);
}

TEST_F(Letrero, ColoursOfTheTheme) {
  ASSERT_TRUE(vtTemaCambiar(Json{{"tema", "bosque"}}));
  const vtTemaFila* f = nullptr;
  for (const auto& t : vtTemas())
    if (t.nombre == "bosque") f = &t;
  ASSERT_NE(f, nullptr);
  const auto& d = f->def;
  // The order is part of the contract with the sign: background, accent, text, each as red, green,
  // blue.
  std::vector<int> n{d.Fondo.R, d.Fondo.G, d.Fondo.B, d.Acento.R, d.Acento.G, d.Acento.B, d.Texto.R, d.Texto.G, d.Texto.B};
  std::string esperado;
  for (int v : n) esperado += (esperado.empty() ? "" : ",") + std::to_string(v);
  EXPECT_EQ(vzLetColores(), esperado);
}

// ---- pointing -----------------------------------------------------------------------------------

struct Senalar : Marcas {
  FakeUia uia;
  std::vector<Json> dibujos;
  Result<ToolResult> respuestaDibujo = txt("Dibujé 2 forma(s).");
  Senalar() {
    uia.windows = {{7, true, "Editor de notas", "notas"}};
    uia.front = 7;
    // A control of 80 x 24 at 460,288: its right edge is at 540, its lower edge at 312 and its
    // centre at 500,300. The geometry expected below comes from these numbers.
    uia.elems[7] = {FakeElem{"Guardar", "", "", 50000, Rect{460, 288, 80, 24}}};
    uianPonerProveedor(uia.provider(true));
    senalarInicio();
    // Registered in place of the real drawing tool, so what senalar asks for is kept as JSON and
    // no program is started.
    reg(Tool{"dibujar_en_pantalla", "", "sistema", schema(Json::object()), [this](Json& a) -> Result<ToolResult> {
               dibujos.push_back(a);
               return respuestaDibujo;
             }});
  }
  // Runs before the members are destroyed, so the provider is dropped while uia still exists.
  ~Senalar() override { uianPonerProveedor(nullptr); }
};

TEST_F(Senalar, AControlByNameWithTheWorkedGeometry) {
  ToolResult r = callTool("senalar", {{"nombre", "Guardar"}, {"texto", "Toca aquí"}}, kAI);
  ASSERT_FALSE(r.isError) << textOf(r);
  EXPECT_EQ(textOf(r), "Señalé «Guardar» (Button) en la ventana «Editor de notas». Toca aquí Dibujé 2 forma(s).");
  ASSERT_EQ(dibujos.size(), 1u);
  const Json& d = dibujos[0];
  EXPECT_EQ(d["coordenadas"], "pantalla");
  EXPECT_EQ(d["segundos"], 10);
  const Json& c = d["formas"][0];
  EXPECT_EQ(c["tipo"], "circulo");
  // The circle leaves 14 pixels on every side of the control: 460 - 14 = 446, 288 - 14 = 274, 80 +
  // 28 = 108 and 24 + 28 = 52.
  EXPECT_EQ(c["x"], 446);
  EXPECT_EQ(c["y"], 274);
  EXPECT_EQ(c["ancho"], 108);
  EXPECT_EQ(c["alto"], 52);
  EXPECT_EQ(c["grosor"], 5);
  const Json& a = d["formas"][1];
  EXPECT_EQ(a["tipo"], "flecha");
  // The arrow starts 150 to the left of the control, 460 - 150 = 310, and 110 below its lower
  // edge, 312 + 110 = 422. Its tip at 480,318 stays 6 below that edge, so it does not cover the
  // control.
  EXPECT_EQ((std::vector<double>{a["x"], a["y"], a["x2"], a["y2"]}), (std::vector<double>{310, 422, 480, 318}));
  const Json& t = d["formas"][2];
  EXPECT_EQ(t["tipo"], "texto");
  // The label sits by the arrow's start: 20 to its left and 8 below it.
  EXPECT_EQ(t["x"], 290);
  EXPECT_EQ(t["y"], 430);
  EXPECT_EQ(t["texto"], "Toca aquí");
}

TEST_F(Senalar, PointsErrorsAndModesTable) {
  struct C {
    std::string nombre;
    Json args;
    bool error;
    std::string texto;  // the whole answer, or its start when it ends in "…"
    int dibujos;
  };
  // x is what makes a point: with x alone y counts as 0, while y alone is an error. Neither error
  // row may reach the drawing tool.
  std::vector<C> casos{
      {"a point near the left edge", Json{{"x", 5}, {"y", 400}}, false, "Señalé el punto 5,400. Dibujé 2 forma(s).", 1},
      {"x alone", Json{{"x", 300}}, false, "Señalé el punto 300,0. Dibujé 2 forma(s).", 1},
      {"neither name nor x", Json{{"y", 3}}, true, "Error: da 'nombre' del control o x,y", 0},
      {"a name not found", Json{{"nombre", "Abrir"}}, true,
       "Error: no encontré «Abrir» en la ventana «Editor de notas». Usa ui_controles para ver los nombres", 0},
  };
  for (const auto& c : casos) {
    dibujos.clear();
    ToolResult r = callTool("senalar", c.args, kAI);
    EXPECT_EQ(r.isError, c.error) << c.nombre;
    EXPECT_EQ(textOf(r), c.texto) << c.nombre;
    EXPECT_EQ(dibujos.size(), static_cast<size_t>(c.dibujos)) << c.nombre;
  }
  dibujos.clear();
  callTool("senalar", {{"x", 5}, {"y", 400}, {"coordenadas", "captura"}}, kAI);
  ASSERT_EQ(dibujos.size(), 1u);
  // A bare point is treated as a 30 x 24 box centred on it. When there is no room on the left the
  // arrow comes from the right instead: 5 + 15 + 150 = 170.
  EXPECT_EQ(dibujos[0]["formas"][1]["x"], 170);  // 5 - 15 - 150 is below 10
  // The smallest width plus the circle's margin on both sides: 30 + 2 * 14 = 58.
  EXPECT_EQ(dibujos[0]["formas"][0]["ancho"], 58);  // at least 30 x 24
  EXPECT_EQ(dibujos[0]["coordenadas"], "captura");
  // Invisible mode: nothing drawn, and the answer says so.
  dibujos.clear();
  ganchos.invisibleActivo = [] { return true; };
  ToolResult inv = callTool("senalar", {{"x", 5}, {"y", 6}}, kAI);
  EXPECT_TRUE(dibujos.empty());
  EXPECT_EQ(textOf(inv),
            "Señalé el punto 5,6. (Modo invisible: no dibujé nada. Explícale a Velmiro por texto dónde está y qué hacer.)");
  ganchos.invisibleActivo = nullptr;
  // A drawing that fails is told inside a normal answer.
  respuestaDibujo = fail("sin pantalla");
  ToolResult f = callTool("senalar", {{"x", 5}, {"y", 6}}, kAI);
  EXPECT_FALSE(f.isError);
  EXPECT_EQ(textOf(f), "Señalé el punto 5,6. (No pude dibujar: sin pantalla)");
}

TEST_F(Marcas, SenalarWithDrawingsSwitchedOffEndsWithTheDrawingsNotice) {
  senalarInicio();
  registrarDibujo();
  // Here senalar meets the real drawing tool instead of the recorder, so its answer must end with
  // that tool's own text.
  vzSinDibujos = true;
  ToolResult r = callTool("senalar", {{"x", 50}, {"y", 60}}, kAI);
  EXPECT_EQ(textOf(r), "Señalé el punto 50,60. Velmiro desactivó los dibujos en pantalla (modo sin dibujos). Dile en "
                       "texto o voz lo que querías señalar.");
  vzSinDibujos = false;
}

// ---- notices ------------------------------------------------------------------------------------

struct Aviso : Marcas {
  // Counts the calls that fall back to the base notice, which tells them apart from those written
  // on the screen.
  int bases = 0;
  Aviso() {
    reg(Tool{"notificar", "base", "sistema", schema(Json{{"mensaje", pStr("")}}, {"mensaje"}),
             [this](Json&) -> Result<ToolResult> {
               ++bases;
               return txt("Mensaje mostrado");
             }});
    registrarDibujo();
    // The base handler is handed to the wrapper, whose result then takes its place in the same
    // record, so the tool keeps its position in the list.
    toolByName["notificar"]->Fn = vtNotificarPantalla(toolByName["notificar"]->Fn);
  }
};

TEST_F(Aviso, DurationsTable) {
  // Without a usable segundos the length of the message decides, between 5 and 60: four letters
  // get 5, ninety get 10 and a thousand get 60. A value above the limit is cut, 200 to 60, unlike
  // the drawing tool, which goes back to its default. Zero and negative values count as not given.
  struct C {
    std::string mensaje;
    Json segundos;
    int esperado;
  } casos[] = {{std::string(90, 'a'), Json(), 10}, {std::string(1000, 'b'), Json(), 60}, {"hola", 7, 7},
               {"hola", 200, 60}, {"ñandú", Json(), 5}, {"hola", 0, 5}, {"hola", -3, 5}};
  for (const auto& c : casos) EXPECT_EQ(vtAvisoSegundos(c.mensaje, Json{{"segundos", c.segundos}}), c.esperado) << c.mensaje;
  ToolResult r = callTool("notificar", {{"mensaje", std::string(90, 'a')}}, kAI);
  EXPECT_EQ(textOf(r), "Mensaje escrito en la pantalla de Velmiro por 10 s.");
  ASSERT_TRUE(corredor.espera(1));
  EXPECT_EQ(corredor.ultima().args[11], "10");
  EXPECT_TRUE(startsWith(corredor.ultima().entrada, "aviso|0|0|"));
  EXPECT_EQ(bases, 0);
}

TEST_F(Aviso, TitlesStylesAndFallbacks) {
  callTool("notificar", {{"mensaje", "Hola"}, {"titulo", "Aviso"}}, kAI);
  ASSERT_TRUE(corredor.espera(1));
  EXPECT_TRUE(endsWith(corredor.ultima().entrada, "|" + b64("Aviso: Hola")));
  // This title is left out instead of being put before the message, and the message loses its
  // outer spaces.
  callTool("notificar", {{"mensaje", " Hola "}, {"titulo", "VANTO CONTROL WINDOWS"}}, kAI);
  ASSERT_TRUE(corredor.espera(2));
  EXPECT_TRUE(endsWith(corredor.ultima().entrada, "|" + b64("Hola")));
  EXPECT_EQ(bases, 0);
  EXPECT_EQ(textOf(callTool("notificar", {{"mensaje", "Hola"}, {"estilo", "globo"}}, kAI)), "Mensaje mostrado");
  EXPECT_EQ(bases, 1);
  ToolResult vacio = callTool("notificar", {{"mensaje", "  "}}, kAI);
  EXPECT_TRUE(vacio.isError);
  EXPECT_EQ(textOf(vacio), "Error: falta mensaje");
  // Invisible mode (an owner's call reaches the tool) and drawings off: nothing shown.
  const char* nada = "Velmiro tiene apagado el texto en pantalla (o el modo invisible), así que no se mostró nada. Si es "
                     "importante, usa estilo=globo o díselo en tu respuesta.";
  ganchos.invisibleActivo = [] { return true; };
  EXPECT_EQ(textOf(callTool("notificar", {{"mensaje", "Hola"}}, "panel")), nada);
  ganchos.invisibleActivo = nullptr;
  vzSinDibujos = true;
  EXPECT_EQ(textOf(callTool("notificar", {{"mensaje", "Hola"}}, kAI)), nada);
  vzSinDibujos = false;
  // Neither refusal went to the base notice: the answer only suggests estilo=globo and leaves the
  // choice to the caller.
  EXPECT_EQ(bases, 1);
  // After an overlay that failed, the base notice shows the following ones.
  corredor.respuesta = RunOut{"Exception: roto", 1, "código 1"};
  // This call still reports success, because the overlay runs in the background and its failure is
  // known only after the task has ended.
  EXPECT_EQ(textOf(callTool("notificar", {{"mensaje", "uno"}}, kAI)), "Mensaje escrito en la pantalla de Velmiro por 5 s.");
  vtTareasEsperar("dibujo en pantalla");
  EXPECT_EQ(textOf(callTool("notificar", {{"mensaje", "dos"}}, kAI)), "Mensaje mostrado");
  EXPECT_EQ(bases, 2);
  // A drawing that works again brings the notices back to the screen.
  corredor.respuesta = RunOut{"listo\n", 0, ""};
  // While the mark of failure stands, notices go to the base and never try the overlay, so it
  // takes a direct drawing that succeeds to clear it.
  callTool("dibujar_en_pantalla", {{"formas", Json::array({Json{{"tipo", "rect"}}})}}, kAI);
  vtTareasEsperar("dibujo en pantalla");
  EXPECT_EQ(textOf(callTool("notificar", {{"mensaje", "tres"}}, kAI)), "Mensaje escrito en la pantalla de Velmiro por 5 s.");
}

TEST_F(Aviso, WithoutTheDrawingToolTheBaseNotice) {
  // Removed after the wrapping, so the wrapper has to look for the drawing tool at the time of the
  // call and not when it is built.
  toolByName.erase("dibujar_en_pantalla");
  EXPECT_EQ(textOf(callTool("notificar", {{"mensaje", "Hola"}}, kAI)), "Mensaje mostrado");
  EXPECT_EQ(bases, 1);
}

// ---- the late step and the final order ---------------------------------------------------------------

TEST(MarcasArranque, FinalOrderOfTheDesktopToolsAndTheWrappedRecords) {
  TempHome home;
  resetRegistryForTests();
  vtEtapa2();
  std::vector<std::string> nombres;
  for (const Tool* t : toolList) nombres.push_back(t->Name);
  const std::vector<std::string> escritorio{"diseno_3d",       "diseno_2d",   "mantener_despierto", "ui_controles",
                                            "ui_accion",       "navegador",   "blender_script",     "ejecutar_python",
                                            "senalar",         "pantalla_en_texto", "control_manual", "ver_video",
                                            "ver_detalle",     "rafaga",      "dibujar_en_pantalla", "pantalla_avisos",
                                            "mapa_dispositivo"};
  // Keeps only the names listed above, in registry order. Tools of other areas may stand between
  // them without failing the test; a missing, repeated or moved one fails it.
  std::vector<std::string> vistos;
  for (const auto& n : nombres)
    if (std::find(escritorio.begin(), escritorio.end(), n) != escritorio.end()) vistos.push_back(n);
  EXPECT_EQ(vistos, escritorio);
  EXPECT_EQ(nombres.back(), "mapa_dispositivo");
  // A name that is not registered gives the length of the list, one past the last valid index.
  auto pos = [&](const std::string& n) { return std::find(nombres.begin(), nombres.end(), n) - nombres.begin(); };
  EXPECT_EQ(pos("pantalla_en_texto"), pos("senalar") + 1);
  EXPECT_EQ(pos("dibujar_en_pantalla"), pos("rafaga") + 1);
  EXPECT_EQ(pos("pantalla_avisos"), pos("dibujar_en_pantalla") + 1);
  EXPECT_LT(pos("notificar"), pos("control_manual"));
  // The three records wrapped in place.
  EXPECT_EQ(toolByName["dibujar_en_pantalla"]->Desc, kDibujarDesc);
  const Tool* n = toolByName["notificar"];
  EXPECT_TRUE(startsWith(n->Desc, "Le muestra un mensaje a Velmiro escrito directo en su pantalla"));
  EXPECT_EQ(n->Schema["required"], Json::array({"mensaje"}));
  EXPECT_EQ(n->Schema["properties"]["estilo"]["enum"], Json::array({"pantalla", "globo"}));
  for (const char* k : {"tema", "color_modo", "color", "colores"})
    EXPECT_TRUE(toolByName["pantalla_avisos"]->Schema["properties"].contains(k)) << k;
  EXPECT_EQ(toolByName["mapa_dispositivo"]->Cat, "sistema");
  EXPECT_EQ(toolByName["senalar"]->Cat, "sistema");
  // The refresher waits its minute in the background.
  auto vivas = vtTareasVivas();
  EXPECT_NE(std::find(vivas.begin(), vivas.end(), "mapa del dispositivo"), vivas.end());
  // The refresher is stopped before the hooks and the registry are emptied, so no task of this
  // test works on while they are cleared.
  vtTareasParar();
  ganchos = Ganchos{};
  resetRegistryForTests();
}

// ---- the device map -------------------------------------------------------------------------------

struct Mapa : ::testing::Test {
  TempHome home;
  int builds = 0;
  // The warning line before the first brace must be skipped. The list of applications ends with a
  // bare string, to see that an entry that is no object does no harm, and memoria_gb is missing on
  // purpose.
  std::string salida = "ADVERTENCIA: algo\r\n{\"nombre\":\"PC1\",\"sistema\":\"Linux 6\",\"tipo\":\"laptop\","
                       "\"modelo\":\"Acme X\",\"pantallas\":[],\"unidades\":[],\"carpetas\":{\"Desktop\":\"/h/D\"},"
                       "\"apps\":[{\"nombre\":\"Calculadora\",\"abrir\":\"gnome-calculator\"},{\"nombre\":\"Editor de "
                       "texto\",\"abrir\":\"gedit\"},{\"nombre\":\"Terminal\",\"abrir\":\"xterm\"},\"raro\"]}";
  std::function<RunOut()> antes = vtMapaInventario;
  Mapa() {
    vtMapaInventario = [this] {
      ++builds;
      return RunOut{salida, 0, ""};
    };
  }
  ~Mapa() override { vtMapaInventario = antes; }
  // On failure it returns a null value after recording the error, so the test goes on to its own
  // checks.
  Json pedir(Json args) {
    auto r = vtMapaDispositivo(args);
    EXPECT_TRUE(r) << (r ? "" : r.error().msg);
    auto j = parseJSON(r ? textOf(*r) : "");
    return j ? *j : Json();
  }
  // Moves the file's date s seconds into the past, or into the future when s is negative. The wall
  // clock is used because file times are measured by it, and the file must already exist.
  void edad(std::chrono::seconds s) {
    struct timespec t[2];
    clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= s.count();
    t[1] = t[0];
    ASSERT_EQ(utimensat(AT_FDCWD, vtMapaArchivo().c_str(), t, 0), 0);
  }
};

TEST_F(Mapa, BuildsFromTheFirstBraceAndKeepsTheFile) {
  Json m = pedir(Json::object());
  EXPECT_EQ(builds, 1);
  EXPECT_EQ(m["nombre"], "PC1");
  EXPECT_TRUE(m["memoria_gb"].is_null());  // a key the map lacks
  EXPECT_EQ(m["ajustes"].size(), 29u);
  EXPECT_EQ(m["ajustes"][0], (Json{{"nombre", "Pantalla y resolución"}, {"abrir", "ms-settings:display"}}));
  EXPECT_EQ(m["ajustes"][28], (Json{{"nombre", "Explorador de archivos"}, {"abrir", "explorer"}}));
  // The total is the raw length of the list, so the bare string is counted along with the three
  // applications.
  EXPECT_EQ(m["total_apps"], 4);
  EXPECT_TRUE(startsWith(m["como_abrir"].get<std::string>(), "Usa la herramienta abrir con objetivo"));
  EXPECT_EQ(m["actualizado"].get<std::string>().size(), 16u);
  struct stat st{};
  ASSERT_EQ(::stat(vtMapaArchivo().c_str(), &st), 0);
  // Only the owner may read the map, which describes the machine and its folders.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto f = readFile(vtMapaArchivo());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->find('\n'), std::string::npos);  // compact
  // No temporary file may remain beside the finished map.
  EXPECT_FALSE(fs::exists(vtMapaArchivo() + ".tmp"));
}

TEST_F(Mapa, CacheAgesTable) {
  pedir(Json::object());
  // builds is the running total, starting at 1 from the call above, so a row that rebuilds adds
  // one and the first row must not. The age limit lies between 23 and 25 hours.
  struct C {
    std::string nombre;
    std::chrono::seconds edad;
    bool actualizar;
    int builds;
  } casos[] = {{"23 h old: from the file", 23h, false, 1},
               {"25 h old: rebuilt", 25h, false, 2},
               {"fresh but asked to rebuild", 0s, true, 3},
               {"dated an hour in the future: stale", -1h, false, 4}};
  for (const auto& c : casos) {
    // Every rebuild writes a file with the current date, so the age has to be set again before
    // each request.
    edad(c.edad);
    pedir(Json{{"actualizar", c.actualizar}});
    EXPECT_EQ(builds, c.builds) << c.nombre;
  }
  // A damaged file is rebuilt as if missing.
  ASSERT_TRUE(writeFile(vtMapaArchivo(), "{roto"));
  pedir(Json::object());
  EXPECT_EQ(builds, 5);
}

TEST_F(Mapa, SectionsAndTheFilter) {
  Json apps = pedir(Json{{"seccion", "Apps"}});
  EXPECT_EQ(apps.size(), 2u) << apps;  // compared exactly: only the two fixed keys
  // The filter ignores case and outer spaces and looks inside the name. total_apps then counts
  // what is left, here 1.
  Json a = pedir(Json{{"seccion", "apps"}, {"buscar", " TEXTO "}});
  EXPECT_EQ(a["apps"], Json::array({Json{{"nombre", "Editor de texto"}, {"abrir", "gedit"}}}));
  EXPECT_EQ(a["total_apps"], 1);
  EXPECT_FALSE(a.contains("ajustes"));
  // Without a section the filter applies to the settings as well as to the applications, and no
  // application matching gives a total of 0.
  Json t = pedir(Json{{"buscar", "wi-fi"}});
  EXPECT_EQ(t["ajustes"], Json::array({Json{{"nombre", "Wi-Fi"}, {"abrir", "ms-settings:network-wifi"}}}));
  EXPECT_EQ(t["total_apps"], 0);
  Json e = pedir(Json{{"seccion", "equipo"}});
  for (const char* k : {"nombre", "sistema", "tipo", "modelo", "memoria_gb", "pantallas", "unidades"})
    EXPECT_TRUE(e.contains(k)) << k;
  EXPECT_TRUE(e["memoria_gb"].is_null());
  EXPECT_FALSE(e.contains("apps"));
  Json c = pedir(Json{{"seccion", "carpetas"}});
  EXPECT_EQ(c["carpetas"]["Desktop"], "/h/D");
}

TEST_F(Mapa, InventoryFailures) {
  // Output without any brace gives this fixed message; the next case has a brace but no valid JSON
  // after it, and must fail too. Passing true forces a build, so no kept file can hide the
  // failure.
  salida = "sin llaves";
  auto r = vtMapaLeer(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "no pude leer el equipo");
  salida = "aviso {no es json";
  EXPECT_FALSE(vtMapaLeer(true));
  // When the inventory itself fails, its own error text is passed on unchanged.
  vtMapaInventario = [] { return RunOut{"", -1, "tiempo de espera agotado"}; };
  auto t = vtMapaLeer(true);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().msg, "tiempo de espera agotado");
}

TEST_F(Mapa, TheRefresherBuildsAMissingMapAfterAMinute) {
  // At this scale the refresher's minute takes about 60 ms.
  clk::setScale(0.001);
  vtTarea("mapa del dispositivo", vtMapaRefrescar);
  vtTareasEsperar("mapa del dispositivo");
  EXPECT_EQ(builds, 1);
  EXPECT_TRUE(fs::exists(vtMapaArchivo()));
  vtTarea("mapa del dispositivo", vtMapaRefrescar);  // fresh now: nothing to do
  vtTareasEsperar("mapa del dispositivo");
  EXPECT_EQ(builds, 1);
  clk::setScale(1);
}

TEST(MapaNativo, ThisMachinesMapInTheInventorysShape) {
  TempHome home;
  // A few applications of the user's own, beside the system's.
  std::string apps = home.dir + "/datos/applications";
  fs::create_directories(apps + "/sub");
  auto escribir = [](const std::string& p, const std::string& t) { std::ofstream(p) << t; };
  // The Spanish name is preferred to the plain one, and the command loses its quotes and the %U
  // placeholder.
  escribir(apps + "/a.desktop", "[Desktop Entry]\nType=Application\nName=Zeta Editor\nName[es]=Editor Zeta\nExec=\"/opt/zeta/zeta\" %U\n");
  // Lies in a subfolder, so the search must go down into it. Only the program remains of the
  // command: --nuevo and %f are dropped.
  escribir(apps + "/sub/b.desktop", "[Desktop Entry]\nType=Application\nName=Alfa\nExec=alfa --nuevo %f\n");
  // This entry and the next two must be left out: one is hidden, one is an uninstaller by its name
  // and one is a link, not an application.
  escribir(apps + "/oculta.desktop", "[Desktop Entry]\nType=Application\nName=Oculta\nExec=oculta\nNoDisplay=true\n");
  escribir(apps + "/quitar.desktop", "[Desktop Entry]\nType=Application\nName=Uninstall Zeta\nExec=quitar\n");
  escribir(apps + "/enlace.desktop", "[Desktop Entry]\nType=Link\nName=Sitio\nURL=https://x\n");
  EnvVar dh("XDG_DATA_HOME", (home.dir + "/datos").c_str());
  // Points to a folder that does not exist, so the applications installed on the machine stay out
  // and the list can be compared exactly.
  EnvVar dd("XDG_DATA_DIRS", (home.dir + "/nada").c_str());
  // A null value removes the variable, which is why the folders below must have no OneDrive key.
  EnvVar od("OneDrive", nullptr);
  auto j = parseJSON(vtMapaNativo());
  ASSERT_TRUE(j && j->is_object());
  const Json& m = *j;
  EXPECT_EQ(m["nombre"], hostName());
  EXPECT_FALSE(m["sistema"].get<std::string>().empty());
  EXPECT_TRUE(m["tipo"] == "laptop" || m["tipo"] == "PC de escritorio");
  EXPECT_GT(m["memoria_gb"].get<double>(), 0);
  ASSERT_TRUE(m["unidades"].is_array());
  ASSERT_FALSE(m["unidades"].empty());
  EXPECT_EQ(m["unidades"][0]["letra"], "/");
  EXPECT_GT(m["unidades"][0]["total_gb"].get<double>(), 0);
  EXPECT_EQ(m["carpetas"]["UserProfile"], home.dir);
  EXPECT_FALSE(m["carpetas"].contains("OneDrive"));
  // Sorted by the name shown, so Alfa comes before Editor Zeta.
  EXPECT_EQ(m["apps"], Json::parse(R"([{"abrir":"alfa","nombre":"Alfa"},{"abrir":"/opt/zeta/zeta","nombre":"Editor Zeta"}])"));
  ASSERT_TRUE(m["pantallas"].is_array());
  // Without a display the list of screens may be empty, so its content is checked only when there
  // is one.
  if (std::getenv("DISPLAY")) {
    ASSERT_FALSE(m["pantallas"].empty());
    EXPECT_EQ(m["pantallas"][0]["principal"], true);
    EXPECT_GT(m["pantallas"][0]["ancho"].get<int>(), 0);
  }
}
