// The design tools: their helpers as text, diseno_3d with the fake Blender (which runs the whole
// script over a stand-in bpy module), and diseno_2d with the real headless Chromium.
#include "desktop/creativo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/main.h"
#include "core/tareas.h"
#include "core/tools.h"
#include "desktop/gestos.h"
#include "desktop_util.h"
#include "tests/core/test_util.h"

namespace fs = std::filesystem;

namespace {

// Runs the design tools through callTool and judges them by their reply, by the files left in the
// designs folder and by records of what was started. Text helpers are checked directly first. The
// 3D tests then put a fake Blender in place, whose operator calls are read back as one JSON object
// per line, and the 2D tests decode the PNG drawn by the browser. Home folder, tool registry,
// configuration, environment variables and clock scale are shared by the process, so fixtures and
// scoped objects set them up per test.
ToolResult call(const std::string& tool, Json args) { return callTool(tool, std::move(args), "panel prueba"); }

// A missing file gives an empty list, just as an empty file does. A last line without a newline is
// still returned, and a final newline adds no empty entry.
std::vector<std::string> lineas(const std::string& path) {
  std::vector<std::string> v;
  std::ifstream f(path);
  for (std::string l; std::getline(f, l);) v.push_back(l);
  return v;
}

// Keeps only the nine permission bits, so the file type does not disturb a comparison with 0644. A
// failed stat gives -1, which no mode can equal.
int modo(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The confirmation box, answered and recorded.
struct Confirmaciones {
  std::vector<std::string> preguntas;
  // 6 and 7 are the Yes and No results of a Windows message box. The hook reads this field at each
  // question, so a test can change the answer between two calls.
  int respuesta = 6;
  // Member initialisers run before the constructor body, so this holds the earlier hook before the
  // body replaces it.
  decltype(confirmBox) antes = confirmBox;
  Confirmaciones() {
    // The hook holds a pointer to this object, so the object must stay in place while a tool may
    // ask; the destructor takes the hook out again.
    confirmBox = [this](const std::string& text, const std::string&, uint32_t, uint32_t) {
      preguntas.push_back(text);
      return respuesta;
    };
    (void)updateCfg([](Config& c) { c.confirm_comandos = true; });
  }
  // The setting ends as false whatever it was before the constructor ran.
  ~Confirmaciones() {
    confirmBox = antes;
    (void)updateCfg([](Config& c) { c.confirm_comandos = false; });
  }
};

class Diseno : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the members of this class and of derived fixtures are
  // gone before the temporary home is.
  TempHome home;
  std::string dir;
  void SetUp() override {
    // The registry is emptied first so that it holds only what creativoInicio registers;
    // RegistroEnSuOrden compares the whole list of tools.
    resetRegistryForTests();
    creativoInicio();
    // Asked for only now, because the path depends on the temporary home. The call also creates
    // the folder.
    dir = vtCarpetaDisenos();
  }
  void TearDown() override { vtTareasParar(); }
};

// The fake Blender with a record of every bpy operator the script called.
class Diseno3D : public Diseno {
 protected:
  std::string registro;
  // Held by pointer because their values depend on the home folder and are known only in SetUp.
  std::unique_ptr<EnvVar> blender, reg;
  void SetUp() override {
    Diseno::SetUp();
    registro = home.dir + "/bpy.log";
    blender = std::make_unique<EnvVar>("VANTO_BLENDER", (fakesDir() + "/blender").c_str());
    reg = std::make_unique<EnvVar>("FAKE_BPY_REGISTRO", registro.c_str());
  }
  // Lines that aren't valid JSON are passed over, and a log that doesn't exist gives an empty
  // list. A check that an operator was not called therefore also holds when nothing was logged.
  std::vector<Json> ops() {
    std::vector<Json> v;
    for (const auto& l : lineas(registro))
      if (auto j = parseJSON(l)) v.push_back(*j);
    return v;
  }
  bool llamo(const std::string& op) {
    for (const auto& o : ops())
      if (jStr(o, "op") == op) return true;
    return false;
  }
};

}  // namespace

// ---- shared helpers ------------------------------------------------------------------------

TEST(DisenoTexto, NombreSeguro) {
  // Each forbidden character becomes one underscore, and blanks and dots at the end are dropped.
  // Names that Windows reserves for devices get an underscore in front whatever their case, even
  // with an extension: "nul.txt" gives "_nul.txt". "COM10" and "console" only look similar and
  // stay as they are.
  struct Case { std::string wish, want; };
  for (const auto& c : std::vector<Case>{
           {"  logo  ", "logo"},
           {"a/b:c\"d<e>f|g?h*i\\j", "a_b_c_d_e_f_g_h_i_j"},
           {"tab\there", "tab_here"},
           {"nombre. . ", "nombre"},
           {"CON", "_CON"},
           {"nul.txt", "_nul.txt"},
           {"com1", "_com1"},
           {"LPT9", "_LPT9"},
           {"COM10", "COM10"},
           {"console", "console"},
           {"ñandú", "ñandú"},
       })
    EXPECT_EQ(vtNombreSeguro(c.wish, "diseno2d"), c.want) << c.wish;
  // Long names are held to 120 bytes at a character boundary.
  std::string largo = vtNombreSeguro(std::string(200, 'a') + "ñ", "x");
  // 200 letters and an ñ make 202 bytes; the cut leaves the first 120.
  EXPECT_EQ(largo.size(), 120u);
  std::string enes;
  for (int i = 0; i < 100; ++i) enes += "ñ";
  EXPECT_TRUE(isValidUtf8(vtNombreSeguro(enes + "x", "x")));
  // A blank wish: the prefix and the local time.
  for (const std::string& blank : {std::string(""), std::string("   "), std::string("...")}) {
    // The sample date serves only for its length: 8 for the prefix, 1 for the hyphen, 10 for the
    // date, 1 for the underscore and 6 for the time make 26.
    std::string n = vtNombreSeguro(blank, "diseno2d");
    ASSERT_EQ(n.size(), std::string("diseno2d-2026-12-31_235959").size()) << n;
    // Only the year and month are compared, so a second or a midnight passing between the two
    // clock readings doesn't fail the test.
    EXPECT_TRUE(startsWith(n, "diseno2d-" + fmtLocal(clk::now(), "%Y-%m-"))) << n;
    // The prefix, hyphen and date take the indexes 0 to 18, which puts the underscore before the
    // time at 19.
    EXPECT_EQ(n[19], '_');
  }
}

TEST(DisenoTexto, ImagenContenido) {
  TempHome home;
  struct Case { std::string name, body; bool item; std::string mime; };
  for (const auto& c : std::vector<Case>{
           {"a.JPG", "jpg", true, "image/jpeg"},
           {"b.jpeg", "jpeg", true, "image/png"},
           {"c.png", "png", true, "image/png"},
           {"d.png", "", false, ""},
       }) {
    // The bodies are plain words and not real images, so the type returned can come only from the
    // name. An empty file gives no item, like the missing one below.
    std::string p = home.dir + "/" + c.name;
    std::ofstream(p) << c.body;
    auto it = vtImagenContenido(p);
    ASSERT_EQ(it.has_value(), c.item) << c.name;
    if (!c.item) continue;
    EXPECT_EQ((*it)["type"], "image");
    EXPECT_EQ((*it)["mimeType"], c.mime) << c.name;
    EXPECT_EQ((*it)["data"], base64Encode(c.body));
  }
  EXPECT_FALSE(vtImagenContenido(home.dir + "/no-existe.png").has_value());
}

TEST(DisenoTexto, CarpetaDeDisenos) {
  TempHome home;
  std::string want = home.dir + "/Documents/VANTO Diseños";
  // With no user-dirs file the folder falls back to "Documents". The call creates it, which is why
  // its mode can be checked right after.
  EXPECT_EQ(vtCarpetaDisenos(), want);
  EXPECT_EQ(modo(want), 0755);
  // The owner's own documents folder, as the user dirs name it.
  fs::create_directories(home.dir + "/.config");
  std::ofstream(home.dir + "/.config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n";
  // The same process gets a new answer once the file exists, so the folder must be looked up at
  // each call and not remembered. "$HOME" in the entry has to be expanded.
  EXPECT_EQ(vtCarpetaDisenos(), home.dir + "/Documentos/VANTO Diseños");
}

TEST(DisenoTexto, IndentarYLineas) {
  // The closing "pass" keeps the try block of the script valid Python even when the code is empty
  // or holds only comments.
  EXPECT_EQ(vtIndentar(""), "    \n    pass\n");
  // Every line moves in by four spaces, a tab counts as four more and CRLF becomes a plain
  // newline: "\tb = 2" ends up eight spaces in.
  EXPECT_EQ(vtIndentar("a = 1\r\nif a:\n\tb = 2"), "    a = 1\n    if a:\n        b = 2\n    pass\n");
  // Lines are trimmed before they are compared, and the mark has to open the line. The third line
  // mentions it after "no" and is left out.
  EXPECT_EQ(vtLineasCon("x\n  VT_EXPORTADO  /a.stl \r\nVT_EXPORTADO /b.glb\nno VT_EXPORTADO /c", "VT_EXPORTADO "),
            (std::vector<std::string>{"/a.stl", "/b.glb"}));
  EXPECT_TRUE(vtLineasCon("", "VT: ").empty());
}

TEST(DisenoTexto, EjecutarEnWindows) {
  // In single-quoted PowerShell text a quote is written twice, so O'Neil becomes O''Neil. The
  // width of 500 keeps long paths from being wrapped, which would break the readers that work line
  // by line, and the last line passes on the exit code of the program.
  EXPECT_EQ(vtEjecutarScript("C:\\Users\\Ana\\Documents\\VANTO Diseños", "C:\\B\\blender.exe",
                             {"-b", "C:\\d\\O'Neil.blend", "--python", "C:\\s.py"}),
            "Set-Location -LiteralPath 'C:\\Users\\Ana\\Documents\\VANTO Diseños'\n"
            "& 'C:\\B\\blender.exe' '-b' 'C:\\d\\O''Neil.blend' '--python' 'C:\\s.py' 2>&1 | Out-String -Width 500\n"
            "exit $LASTEXITCODE\n");
}

TEST(DisenoTexto, EjecutarEnSuCarpeta) {
  TempHome home;
  // One run shows three things: pwd proves the working folder, "err" proves that the error stream
  // joins the output in order, and 4 is the program's own exit code.
  RunOut r = vtEjecutar(home.dir, 5000, "/bin/sh", {"-c", "pwd; echo err >&2; exit 4"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, home.dir + "\nerr\n");
  // A program that cannot start: its error is the output.
  RunOut n = vtEjecutar(home.dir, 5000, home.dir + "/no-existe", {});
  EXPECT_FALSE(n.out.empty());
  EXPECT_EQ(n.out, n.err);
}

TEST(DisenoTexto, EsperarArchivo) {
  TempHome home;
  // At this scale 2000 ms of the program's clock pass in about 20 ms of real time. The waits below
  // are measured with the same scaled clock.
  clk::setScale(0.01);
  std::string p = home.dir + "/f.png";
  auto t0 = clk::mono();
  vtEsperarArchivo(p, clk::Ms(2000));  // never comes: the whole wait
  EXPECT_GE(clk::mono() - t0, clk::Ms(2000));
  std::ofstream(p) << "x";
  t0 = clk::mono();
  // A bound of 20 seconds with a limit of 2 tells an early return from a wait that merely ran out.
  vtEsperarArchivo(p, clk::Ms(20'000));  // there and still: one look later
  EXPECT_LT(clk::mono() - t0, clk::Ms(2000));
  // The scale belongs to the whole process, so later tests would run on the fast clock without
  // this.
  clk::setScale(1);
}

// ---- 3D ------------------------------------------------------------------------------------

TEST(DisenoTexto, CabeceraConComillasYBarras) {
  // The values hold what is awkward inside a Python string: both kinds of quotes, a triple quote
  // and a backslash at the very end, which would swallow the closing quote if it weren't doubled.
  Cabecera3D h{"/home/o'brien/VANTO Diseños\\", "a\"b'''c\\", {"stl", " gltf", "xyz"}, true, false};
  std::string s = vtScriptBlender(h, "print('hola')");
  EXPECT_NE(s.find("VT_OUT = \"/home/o'brien/VANTO Diseños\\\\\"\n"), std::string::npos) << s.substr(0, 400);
  EXPECT_NE(s.find("VT_NOMBRE = \"a\\\"b'''c\\\\\"\n"), std::string::npos);
  // The list goes in as given: " gltf" keeps its space and the unsupported "xyz" is not filtered
  // out at this step.
  EXPECT_NE(s.find("VT_EXPORT = [\"stl\",\" gltf\",\"xyz\"]\n"), std::string::npos);
  EXPECT_NE(s.find("VT_PREVIEW = True\nVT_LIMPIAR = False\n"), std::string::npos);
  EXPECT_NE(s.find("try:\n    print('hola')\n    pass\nexcept Exception:"), std::string::npos);
  // Python itself reads the values back unchanged.
  TempHome home;
  std::string py = home.dir + "/h.py";
  // Only the part before "if VT_LIMPIAR" is run, since what follows works on a scene and would
  // need Blender.
  std::ofstream(py) << s.substr(0, s.find("if VT_LIMPIAR")) << "\nprint(repr((VT_OUT, VT_NOMBRE, VT_EXPORT)))\n";
  RunOut r = runHiddenArgv(10'000, {"python3", "-c",
                                    "import sys,types; sys.modules['bpy']=types.ModuleType('bpy'); "
                                    "m=types.ModuleType('mathutils'); m.Vector=tuple; sys.modules['mathutils']=m; "
                                    "exec(open(sys.argv[1]).read())",
                                    py});
  // repr prints the values as Python holds them after parsing, so this proves the round trip and
  // not just the spelling in the script.
  EXPECT_EQ(r.out, "(\"/home/o'brien/VANTO Diseños\\\\\", 'a\"b\\'\\'\\'c\\\\', ['stl', ' gltf', 'xyz'])\n") << r.out;
}

TEST(DisenoTexto, FormatosDeExportar) {
  // Blank entries are dropped, but case and spaces are kept. Making "STL" and " gltf" usable
  // happens later, as CuboGuardadoExportadoYVisto shows with the same spelling.
  EXPECT_EQ(vtFormatos("STL, gltf ,,xyz, "), (std::vector<std::string>{"STL", " gltf ", "xyz"}));
  EXPECT_TRUE(vtFormatos("").empty());
}

TEST(DisenoTexto, SalidaDeBlender) {
  const std::string errCodigo =
      "TU CÓDIGO TUVO UN ERROR (abajo el detalle); lo que sí se creó se guardó igual. Corrígelo y vuelve a llamar con "
      "nuevo=false para seguir sobre lo hecho.";
  // "want" is the list of reply lines in order: the notice about the code first, then saved and
  // exported files, then the notes. Among lines starting with "VT: " only some kinds get through;
  // "inicio", "fin" and "otra cosa" are dropped. The exit code is reported only when there is
  // nothing else to say, so a saved design with code 1 yields just its "Guardado" line.
  struct Case { std::string out; int code; std::vector<std::string> want; std::string vista; };
  // Long output keeps its end, where Python puts the actual error: the last 1800 bytes after a
  // traceback, the last 1500 for a plain failure, with an ellipsis in front. Here the 3000 x fill
  // that space, so the Traceback line itself is cut away.
  std::string largo = "Traceback (most recent call last):\n" + std::string(3000, 'x');
  for (const auto& c : std::vector<Case>{
           {"VT: inicio\nVT: objetos=1\nVT_GUARDADO /d/n.blend\nVT_EXPORTADO /d/n.stl\nVT_EXPORTADO /d/n.glb\n"
            "VT: formato no soportado xyz\nVT_VISTA /d/n_vista.png\nVT: fin\n",
            0,
            {"Guardado: /d/n.blend", "Exportado: /d/n.stl, /d/n.glb", "objetos=1", "formato no soportado xyz"},
            "/d/n_vista.png"},
           {"VT: inicio\nTraceback (most recent call last):\n  File x\nNameError: name 'q' is not defined\n"
            "VT_ERROR_EN_TU_CODIGO\nVT: objetos=0\nVT_GUARDADO /d/n.blend\nVT: fin\n",
            0,
            {errCodigo, "Guardado: /d/n.blend", "objetos=0",
             "Detalle:\nTraceback (most recent call last):\n  File x\nNameError: name 'q' is not defined\n"
             "VT_ERROR_EN_TU_CODIGO\nVT: objetos=0\nVT_GUARDADO /d/n.blend\nVT: fin"},
            ""},
           {"VT: objetos=2\nVT: no se pudo guardar .blend: disco lleno\nVT: fallo exportar fbx: sin addon\n"
            "VT: fallo vista previa: sin GL\nVT: otra cosa\n",
            0,
            {"objetos=2", "no se pudo guardar .blend: disco lleno", "fallo exportar fbx: sin addon",
             "fallo vista previa: sin GL"},
            ""},
           {"Error: no se pudo abrir\n", 2, {"Blender terminó con código 2:\nError: no se pudo abrir"}, ""},
           {"", -1, {"Blender terminó con código -1:\n"}, ""},
           // Saved, then a failing exit: nothing more to say.
           {"VT_GUARDADO /d/n.blend\n", 1, {"Guardado: /d/n.blend"}, ""},
           {largo, 1, {"Detalle:\n…" + std::string(1800, 'x')}, ""},
           {std::string(2000, 'y'), 3, {"Blender terminó con código 3:\n…" + std::string(1500, 'y')}, ""},
       }) {
    std::string g, v;
    EXPECT_EQ(vtLeerBlender({c.out, c.code, ""}, &g, &v), c.want) << c.out.substr(0, 80);
    EXPECT_EQ(v, c.vista);
  }
}

TEST_F(Diseno3D, CuboGuardadoExportadoYVisto) {
  // The unsupported "xyz" stands in the middle on purpose: the formats after it must still be
  // exported.
  ToolResult r = call("diseno_3d", {{"codigo", "bpy.ops.mesh.primitive_cube_add(size=2)"},
                                    {"nombre", "caja"},
                                    {"exportar", "STL, gltf,xyz,obj,fbx,ply"}});
  std::string t = textOf(r);
  ASSERT_FALSE(r.isError) << t;
  std::string b = dir + "/caja";
  EXPECT_NE(t.find("Guardado: " + b + ".blend\n"), std::string::npos) << t;
  EXPECT_NE(t.find("Exportado: " + b + ".stl, " + b + ".glb, " + b + ".obj, " + b + ".fbx, " + b + ".ply\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("\nobjetos=1\n"), std::string::npos) << t;
  EXPECT_NE(t.find("formato no soportado xyz"), std::string::npos) << t;
  for (const char* ext : {".blend", ".stl", ".glb", ".obj", ".fbx", ".ply", "_vista.png"})
    EXPECT_TRUE(fs::exists(b + ext)) << ext;
  // "gltf" is asked for, but the file written is the binary .glb.
  EXPECT_FALSE(fs::exists(b + ".gltf"));
  // The picture of the result comes back, rendered at 1024 x 768 with Workbench.
  ASSERT_EQ(r.content.size(), 3u);
  // The reply has a fixed order: the text, the picture, then a sentence that refers to the picture
  // above it.
  EXPECT_EQ(r.content[1]["type"], "image");
  EXPECT_EQ(r.content[1]["mimeType"], "image/png");
  EXPECT_EQ(r.content[2]["text"], "Arriba: vista previa del resultado (" + b +
                                      "_vista.png). Revísala y corrige si algo no quedó como se pidió.");
  auto png = readFile(b + "_vista.png");
  ASSERT_TRUE(png && png->size() > 24);
  // A PNG stores its width in bytes 16 to 19 and its height in 20 to 23, highest byte first. The
  // two low bytes are enough here: 4 * 256 + 0 = 1024 and 3 * 256 + 0 = 768.
  EXPECT_EQ(static_cast<unsigned char>((*png)[18]) * 256 + static_cast<unsigned char>((*png)[19]), 1024);
  EXPECT_EQ(static_cast<unsigned char>((*png)[22]) * 256 + static_cast<unsigned char>((*png)[23]), 768);
  // An empty scene first; the camera and the sun came after the save, so the design holds the cube only.
  auto o = ops();
  ASSERT_FALSE(o.empty());
  EXPECT_EQ(jStr(o[0], "op"), "wm.read_factory_settings");
  EXPECT_EQ(o[0]["kw"]["use_empty"], true);
  // The fake Blender writes its .blend as JSON, which is what lets the test look at the saved
  // objects; a real .blend can't be read like this.
  auto blend = parseJSON(*readFile(b + ".blend"));
  ASSERT_TRUE(blend);
  ASSERT_EQ((*blend)["objetos"].size(), 1u);
  EXPECT_EQ((*blend)["objetos"][0]["type"], "MESH");
  bool logged = false;
  for (const auto& e : logSnapshot())
    if (e.origen == "vanto" && e.accion == "diseño 3D caja" && e.ok) logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(Diseno3D, ArgumentosYCarpeta) {
  std::string rec = home.dir + "/blender.args";
  // Makes the fake write down the arguments it was started with, one per line, so each index below
  // is one argument.
  EnvVar r("FAKE_BLENDER_RECORD", rec.c_str());
  ToolResult res =
      call("diseno_3d", {{"codigo", "open(os.path.join(VT_OUT, 'cwd.txt'), 'w').write(os.getcwd())"}, {"nombre", "d"}});
  EXPECT_NE(textOf(res).find("Guardado: "), std::string::npos) << textOf(res);
  auto args = lineas(rec);
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], "-b");
  EXPECT_EQ(args[1], "--python");
  EXPECT_TRUE(startsWith(args[2], cfgDir() + "/scripts/blender-")) << args[2];
  EXPECT_TRUE(endsWith(args[2], ".py"));
  // The script kept is the whole built script, owner-only.
  auto s = readFile(args[2]);
  ASSERT_TRUE(s);
  EXPECT_TRUE(startsWith(*s, "import bpy, sys, os, math, traceback\n"));
  EXPECT_EQ(modo(args[2]), 0600);
  // The design's code wrote its own working directory into the file, so this shows that Blender
  // runs inside the designs folder.
  EXPECT_EQ(readFile(dir + "/cwd.txt").value_or(""), dir);
  // The start-up scene has a cube but no preview: the factory scene was cleared, nothing was added.
  EXPECT_NE(textOf(res).find("objetos=0"), std::string::npos);
  // A preview is on by default, but an empty scene has nothing to show, so the reply holds only
  // text.
  EXPECT_EQ(res.content.size(), 1u);
}

TEST_F(Diseno3D, SeguirSobreLoHecho) {
  ASSERT_FALSE(call("diseno_3d", {{"codigo", "bpy.ops.mesh.primitive_cube_add(size=4)"}, {"nombre", "base"}}).isError);
  std::string rec = home.dir + "/blender.args";
  EnvVar r("FAKE_BLENDER_RECORD", rec.c_str());
  // Removes the operators logged by the first call; otherwise the check that the scene was not
  // cleared would find the one from creating "base".
  fs::remove(registro);
  // nuevo=false with the same name opens its .blend and keeps its scene.
  ToolResult res = call("diseno_3d", {{"codigo", "bpy.ops.mesh.primitive_cube_add(size=1, location=(3, 0, 0))"},
                                      {"nombre", "base"},
                                      {"nuevo", false},
                                      {"vista_previa", false}});
  EXPECT_NE(textOf(res).find("objetos=2"), std::string::npos) << textOf(res);
  EXPECT_EQ(res.content.size(), 1u);  // no preview asked
  auto args = lineas(rec);
  // One argument more than for a new design: the .blend to open stands before --python, so the
  // scene is loaded by the time the script runs.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[1], dir + "/base.blend");
  EXPECT_FALSE(llamo("wm.read_factory_settings"));
  // archivo_blend wins over nuevo=true: the file is opened and not cleared.
  ToolResult r2 = call("diseno_3d", {{"codigo", ""}, {"nombre", "otro"}, {"archivo_blend", dir + "/base.blend"}});
  // Two objects are the cube of the first call and the one added by the second, so the saved file
  // was really opened. The result goes to "otro.blend", under the new name.
  EXPECT_NE(textOf(r2).find("objetos=2"), std::string::npos) << textOf(r2);
  EXPECT_NE(textOf(r2).find("Guardado: " + dir + "/otro.blend"), std::string::npos);
  // nuevo=false and no file at all: the scene Blender opens by itself.
  ToolResult r3 = call("diseno_3d", {{"codigo", ""}, {"nombre", "nada"}, {"nuevo", false}, {"vista_previa", false}});
  // The one object is the cube of Blender's start-up scene, which is left in place because nothing
  // asked to clear it.
  EXPECT_NE(textOf(r3).find("objetos=1"), std::string::npos) << textOf(r3);
  // A missing file fails before anything runs.
  ToolResult r4 = call("diseno_3d", {{"codigo", ""}, {"archivo_blend", dir + "/falta.blend"}});
  EXPECT_TRUE(r4.isError);
  EXPECT_EQ(textOf(r4), "Error: no encuentro " + dir + "/falta.blend");
}

TEST_F(Diseno3D, ErrorEnElCodigo) {
  ToolResult r = call("diseno_3d", {{"codigo", "bpy.ops.mesh.primitive_cube_add()\nraise ValueError('mal')"},
                                    {"nombre", "roto"}});
  std::string t = textOf(r);
  // An exception in the design's code is not a failed call: what was built before it is saved, and
  // the reply carries the traceback so that the caller can go on from there.
  EXPECT_FALSE(r.isError);
  EXPECT_TRUE(startsWith(t, "TU CÓDIGO TUVO UN ERROR (abajo el detalle)")) << t;
  EXPECT_NE(t.find("\nGuardado: " + dir + "/roto.blend\n"), std::string::npos) << t;
  size_t d = t.find("Detalle:\nTraceback");
  ASSERT_NE(d, std::string::npos) << t;
  // The search starts at the "Detalle" heading, so the message must be part of the detail and not
  // just anywhere in the reply.
  EXPECT_NE(t.find("ValueError: mal", d), std::string::npos);
  // An operator that needs a window fails as in Blender; the rest is still saved.
  ToolResult v = call("diseno_3d", {{"codigo", "bpy.ops.view3d.snap_cursor_to_center()"}, {"nombre", "vista"}});
  EXPECT_NE(textOf(v).find("poll() failed, context is incorrect"), std::string::npos) << textOf(v);
  EXPECT_NE(textOf(v).find("Guardado: "), std::string::npos);
  // A failed export is a line of its own.
  ToolResult e = call("diseno_3d", {{"codigo", "bpy.ops.mesh.primitive_cube_add()\nbpy.ops.object.editmode_toggle()"},
                                    {"nombre", "edit"},
                                    {"exportar", "stl"},
                                    {"vista_previa", false}});
  EXPECT_NE(textOf(e).find("Exportado: " + dir + "/edit.stl"), std::string::npos) << textOf(e);
}

TEST_F(Diseno3D, NombresYTiempos) {
  ToolResult r = call("diseno_3d", {{"codigo", ""}, {"nombre", "a/b:c\"d"}, {"vista_previa", false}});
  EXPECT_NE(textOf(r).find("Guardado: " + dir + "/a_b_c_d.blend"), std::string::npos) << textOf(r);
  ToolResult sin = call("diseno_3d", {{"codigo", ""}, {"vista_previa", false}});
  EXPECT_NE(textOf(sin).find("Guardado: " + dir + "/diseno3d-" + fmtLocal(clk::now(), "%Y-%m-")), std::string::npos)
      << textOf(sin);
  // The time-out ends Blender's whole group; 5 would be 300 s and is not waited for here.
  std::string pidFile = home.dir + "/hijo.pid";
  auto t0 = std::chrono::steady_clock::now();
  // To Python this code is only a comment. The fake Blender acts on it: it leaves a sleeping child
  // behind and writes the child's process id to the file.
  ToolResult d = call("diseno_3d", {{"codigo", "# DUERME " + pidFile}, {"tiempo_max", 10}, {"nombre", "lento"}});
  // Measured with the real clock, as the limit of 10 seconds must end a real process. Twice that
  // leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_NE(textOf(d).find("Blender terminó con código -1:"), std::string::npos) << textOf(d);
  int pid = std::atoi(readFile(pidFile).value_or("0").c_str());
  ASSERT_GT(pid, 0);
  // Signal 0 sends nothing and only asks whether the process exists. The loop allows about 2
  // seconds, since a killed process stays visible until it has been reaped.
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(pid, 0), 0) << "the sleeping child outlived the time-out";
}

TEST_F(Diseno3D, ConfirmacionConElCodigo) {
  Confirmaciones c;
  // 700 filler characters separate the first and the last statement, so the question must show
  // both ends of long code and not only its beginning.
  std::string code = "bpy.ops.mesh.primitive_cube_add()\n" + std::string(700, '#') + "\nprint('fin')";
  ToolResult r = call("diseno_3d", {{"codigo", code}, {"nombre", "pieza"}, {"vista_previa", false}});
  EXPECT_FALSE(r.isError) << textOf(r);
  ASSERT_EQ(c.preguntas.size(), 1u);
  EXPECT_TRUE(startsWith(c.preguntas[0], "La IA quiere diseñar en Blender: pieza\n" + vtCodigoParaConfirmar(code)));
  EXPECT_NE(c.preguntas[0].find("bpy.ops.mesh.primitive_cube_add()"), std::string::npos);
  EXPECT_NE(c.preguntas[0].find("print('fin')"), std::string::npos);
  // A refusal runs nothing and saves nothing.
  c.respuesta = 7;
  // The kept scripts are counted before and after: an equal number shows that the refusal takes
  // effect before a script is even written.
  size_t scripts = 0;
  for (auto& e : fs::directory_iterator(cfgDir() + "/scripts")) scripts += e.is_regular_file();
  ToolResult no = call("diseno_3d", {{"codigo", "x = 1"}, {"nombre", "rechazada"}});
  EXPECT_TRUE(no.isError);
  EXPECT_EQ(textOf(no), "Error: la persona en la PC rechazó la acción (o no respondió en 60 s)");
  EXPECT_FALSE(fs::exists(dir + "/rechazada.blend"));
  size_t after = 0;
  for (auto& e : fs::directory_iterator(cfgDir() + "/scripts")) after += e.is_regular_file();
  EXPECT_EQ(after, scripts);
}

TEST_F(Diseno3D, SinBlender) {
  // Both ways of finding the program have to be closed, the variable and the search in PATH, or a
  // Blender installed on the machine would be used.
  EnvVar none("VANTO_BLENDER", "/no/existe/blender");
  EnvVar path("PATH", "/nada");
  ToolResult r = call("diseno_3d", {{"codigo", "x"}});
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(textOf(r), "Error: no encontré Blender instalado");
}

// A real Blender, where one is installed (VANTO_BLENDER_REAL names it): one cube rendered.
TEST_F(Diseno, BlenderRealRenderizaUnCubo) {
  // Built on Diseno and not on Diseno3D, whose SetUp would put the fake in place. An empty
  // variable counts as not set.
  const char* real = std::getenv("VANTO_BLENDER_REAL");
  if (!real || !*real) GTEST_SKIP() << "sin Blender real (VANTO_BLENDER_REAL)";
  EnvVar b("VANTO_BLENDER", real);
  ToolResult r = call("diseno_3d", {{"codigo", "bpy.ops.mesh.primitive_cube_add(size=2)"}, {"nombre", "cubo"}});
  EXPECT_NE(textOf(r).find("Guardado: "), std::string::npos) << textOf(r);
  EXPECT_TRUE(fs::exists(dir + "/cubo_vista.png")) << textOf(r);
}

// ---- 2D ------------------------------------------------------------------------------------

TEST(DisenoTexto, DeteccionYViewBox) {
  EXPECT_TRUE(vtEsSVG("<SVG viewBox='0 0 1 1'></SVG>"));
  EXPECT_TRUE(vtEsSVG("<?xml version=\"1.0\"?>\n<svg>"));
  // Only the start of the code is looked at. With more than 400 characters of comment in front,
  // the tag lies too far in and the code is treated as a page.
  EXPECT_FALSE(vtEsSVG("<!-- " + std::string(400, 'x') + " --><svg></svg>"));
  EXPECT_FALSE(vtEsSVG("<html><body>hola</body></html>"));
  struct Case { std::string code; bool found; int w, h; };
  // Numbers may be parted by commas or spaces and are cut, not rounded: 300.7 by 99.9 gives 300 by
  // 99. A viewBox with only two numbers is passed over and the next one is tried. Values without
  // quotes or with an exponent don't count.
  for (const auto& c : std::vector<Case>{
           {"<svg viewBox=\"0 0 512 256\">", true, 512, 256},
           {"<svg viewBox = ' -10,-20, 300.7 , 99.9 '>", true, 300, 99},
           {"<svg viewBox=\"0 0 800\"> <g viewBox=\"0 0 40 30\">", true, 40, 30},
           {"<svg viewBox=0 0 1 1>", false, 0, 0},
           {"<svg width=\"10\">", false, 0, 0},
           {"<svg viewBox=\"0 0 1e9 5\">", false, 0, 0},
       }) {
    int w = 0, h = 0;
    EXPECT_EQ(vtViewBox(c.code, w, h), c.found) << c.code;
    if (c.found) EXPECT_EQ(std::make_pair(w, h), std::make_pair(c.w, c.h)) << c.code;
  }
  // A browser draws an SVG file only if the root declares this namespace, so it is added where
  // missing. A declaration already there is kept, whatever its value.
  EXPECT_EQ(vtConXmlns("<svg viewBox=\"0 0 1 1\"/>"), "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 1 1\"/>");
  EXPECT_EQ(vtConXmlns("<svg xmlns=\"x\"/>"), "<svg xmlns=\"x\"/>");
}

TEST(DisenoTexto, PaginasYArgumentos) {
  std::string p = vtPaginaSVG("/home/ana/VANTO Diseños/logo #1.svg", 512, 256);
  // An unescaped # would start the fragment of the URL and cut the file name at "logo ", so it
  // becomes %23, and spaces become %20.
  EXPECT_NE(p.find("src=\"file:///home/ana/VANTO%20Diseños/logo%20%231.svg\""), std::string::npos) << p;
  EXPECT_NE(p.find("width:512px;height:256px"), std::string::npos);
  EXPECT_NE(p.find("script-src 'none'"), std::string::npos);
  // The rules go first, after a doctype when there is one.
  EXPECT_TRUE(startsWith(vtPaginaHTML("<p>x</p>", true), "<meta http-equiv=\"Content-Security-Policy\""));
  // The doctype must stay in front of the added tag, since a browser falls back to quirks mode
  // when anything but it comes first.
  std::string d = vtPaginaHTML("<!DOCTYPE html><p>x</p>", true);
  EXPECT_TRUE(startsWith(d, "<!DOCTYPE html>\n<meta http-equiv=\"Content-Security-Policy\"")) << d;
  EXPECT_NE(d.find("connect-src 'none'"), std::string::npos);
  EXPECT_NE(d.find("script-src 'unsafe-inline'"), std::string::npos);
  auto a = vtArgsNavegador("/p", 300, 200, false);
  for (const char* want : {"--headless=new", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
                           "--user-data-dir=/p", "--default-background-color=00000000", "--window-size=300,200",
                           "--disable-background-networking", "--disable-component-update", "--disable-sync"})
    EXPECT_NE(std::find(a.begin(), a.end(), want), a.end()) << want;
  EXPECT_EQ(std::find(a.begin(), a.end(), "--allow-file-access-from-files"), a.end());
  // Compares two truths, so the option must be present for root and absent for everyone else.
  EXPECT_EQ(std::find(a.begin(), a.end(), "--no-sandbox") != a.end(), ::geteuid() == 0);
}

namespace {

struct Rgba {
  int r, g, b;
};

// The PNG decoded through the layer's own reader of the test: python3 prints the pixel.
Rgba pixel(const std::string& png, int x, int y) {
  // Undoes the PNG format by hand: it joins the IDAT chunks, inflates them and reverses each row's
  // filter, where every row depends on the one before it. Only the colour types 2 and 6 are known,
  // with 3 or 4 bytes per pixel, so images have to be 8 bits per channel and not interlaced. Alpha
  // is read but not printed.
  std::string code =
      "import sys,zlib,struct\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "w,h,bd,ct=struct.unpack('>IIBB',d[16:26])\n"
      "i=8;idat=b''\n"
      "while i<len(d):\n"
      " n=struct.unpack('>I',d[i:i+4])[0];t=d[i+4:i+8]\n"
      " if t==b'IDAT': idat+=d[i+8:i+8+n]\n"
      " i+=12+n\n"
      "raw=zlib.decompress(idat);bpp={2:3,6:4}[ct];st=w*bpp\n"
      "prev=bytearray(st);rows=[]\n"
      "for r in range(h):\n"
      " f=raw[r*(st+1)];line=bytearray(raw[r*(st+1)+1:(r+1)*(st+1)])\n"
      " for k in range(st):\n"
      "  a=line[k-bpp] if k>=bpp else 0;b=prev[k];c=prev[k-bpp] if k>=bpp else 0\n"
      "  if f==1: line[k]=(line[k]+a)&255\n"
      "  elif f==2: line[k]=(line[k]+b)&255\n"
      "  elif f==3: line[k]=(line[k]+(a+b)//2)&255\n"
      "  elif f==4:\n"
      "   p=a+b-c;pa=abs(p-a);pb=abs(p-b);pc=abs(p-c)\n"
      "   line[k]=(line[k]+(a if pa<=pb and pa<=pc else (b if pb<=pc else c)))&255\n"
      " rows.append(line);prev=line\n"
      "x,y=int(sys.argv[2]),int(sys.argv[3]);px=rows[y][x*bpp:x*bpp+3]\n"
      "print(px[0],px[1],px[2])\n";
  RunOut r = runHiddenArgv(30'000, {"python3", "-c", code, png, std::to_string(x), std::to_string(y)});
  // -1 is no possible colour value, so a script that printed nothing can be told from a black
  // pixel.
  Rgba c{-1, -1, -1};
  std::sscanf(r.out.c_str(), "%d %d %d", &c.r, &c.g, &c.b);
  return c;
}

std::pair<int, int> tamanoPNG(const std::string& png) {
  auto b = readFile(png);
  if (!b || b->size() < 24) return {0, 0};
  // Reads four bytes, highest first. The casts matter: a plain char of 0x80 or more may be
  // negative and would spread its sign over the other bytes.
  auto u = [&](size_t i) {
    return (static_cast<unsigned char>((*b)[i]) << 24) | (static_cast<unsigned char>((*b)[i + 1]) << 16) |
           (static_cast<unsigned char>((*b)[i + 2]) << 8) | static_cast<unsigned char>((*b)[i + 3]);
  };
  return {static_cast<int>(u(16)), static_cast<int>(u(20))};
}

class Diseno2D : public Diseno {
 protected:
  void SetUp() override {
    Diseno::SetUp();
    // gtest leaves out the body of a test skipped in SetUp but still runs TearDown, so the base
    // SetUp has to come first.
    if (vtBuscarNavegador().empty()) GTEST_SKIP() << "sin chromium";
  }
};

}  // namespace

TEST_F(Diseno2D, SvgDibujadoASuTamano) {
  // No ancho or alto is passed, so the picture's size has to come from the viewBox. The halves
  // meet at x = 256.
  std::string svg = "<svg viewBox=\"0 0 512 256\"><rect width=\"256\" height=\"256\" fill=\"#ff0000\"/>"
                    "<rect x=\"256\" width=\"256\" height=\"256\" fill=\"#0000ff\"/></svg>";
  ToolResult r = call("diseno_2d", {{"codigo", svg}, {"nombre", "bandera"}, {"pdf", true}});
  std::string t = textOf(r);
  ASSERT_FALSE(r.isError) << t;
  std::string b = dir + "/bandera";
  EXPECT_TRUE(startsWith(t, "Guardado: " + b + ".svg\nPNG: " + b + ".png\nPDF: " + b + ".pdf")) << t;
  EXPECT_EQ(tamanoPNG(b + ".png"), std::make_pair(512, 256));
  // x = 100 lies well inside the red half and x = 400 well inside the blue one. Limits of 200 and
  // 50 instead of exact values leave room for small colour differences.
  Rgba izq = pixel(b + ".png", 100, 128), der = pixel(b + ".png", 400, 128);
  EXPECT_GT(izq.r, 200);
  EXPECT_LT(izq.b, 50);
  EXPECT_GT(der.b, 200);
  EXPECT_LT(der.r, 50);
  // The saved drawing declares its namespace; the files are the owner's documents.
  auto s = readFile(b + ".svg");
  ASSERT_TRUE(s);
  EXPECT_TRUE(startsWith(*s, "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox")) << *s;
  EXPECT_EQ(modo(b + ".png"), 0644);
  EXPECT_EQ(modo(b + ".svg"), 0644);
  auto pdf = readFile(b + ".pdf");
  ASSERT_TRUE(pdf);
  EXPECT_TRUE(startsWith(*pdf, "%PDF-"));
  ASSERT_EQ(r.content.size(), 3u);
  EXPECT_EQ(r.content[1]["mimeType"], "image/png");
  EXPECT_EQ(r.content[1]["data"], base64Encode(*readFile(b + ".png")));
  EXPECT_EQ(r.content[2]["text"], "Arriba: así quedó. Revísalo y mejóralo si hace falta (llama otra vez con el mismo nombre).");
  // Nothing of the run is left in the temporary folder or the profile folder.
  for (auto& e : fs::directory_iterator(privateTmpDir()))
    EXPECT_FALSE(startsWith(e.path().filename().string(), "vanto-2d-")) << e.path();
  EXPECT_TRUE(fs::is_empty(cfgDir() + "/navegador-2d"));
  bool logged = false;
  for (const auto& e : logSnapshot())
    if (e.origen == "vanto" && e.accion == "diseño 2D bandera" && e.ok) logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(Diseno2D, HtmlComoPagina) {
  std::string html = "<!-- " + std::string(420, '-') +
                     " --><html><body style=\"margin:0;background:#00ff00\"><div id=d></div>"
                     "<script>document.body.style.background='#ffff00'</script></body></html>";
  ToolResult r = call("diseno_2d", {{"codigo", html}, {"nombre", "pagina"}, {"ancho", 300}, {"alto", 200}});
  ASSERT_FALSE(r.isError) << textOf(r);
  EXPECT_TRUE(startsWith(textOf(r), "Guardado: " + dir + "/pagina.html\nPNG: " + dir + "/pagina.png")) << textOf(r);
  EXPECT_EQ(textOf(r).find("PDF:"), std::string::npos);
  // The file kept is the code exactly as given; the policy tag that vtPaginaHTML adds is only in
  // the page that gets drawn.
  EXPECT_EQ(*readFile(dir + "/pagina.html"), html);
  EXPECT_EQ(tamanoPNG(dir + "/pagina.png"), std::make_pair(300, 200));
  // The markup paints green and the script then yellow. A high red value is what separates the
  // two, so it proves that the script ran.
  Rgba c = pixel(dir + "/pagina.png", 150, 100);  // the page's own script ran
  EXPECT_GT(c.r, 200);
  EXPECT_GT(c.g, 200);
  EXPECT_LT(c.b, 50);
  // Without ancho and alto an HTML page is 1080 square.
  ASSERT_FALSE(call("diseno_2d", {{"codigo", "<p>hola</p>"}, {"nombre", "cuadrada"}}).isError);
  EXPECT_EQ(tamanoPNG(dir + "/cuadrada.png"), std::make_pair(1080, 1080));
}

TEST_F(Diseno2D, LaPaginaNoLeeArchivosNiRed) {
  // A secret of the owner's, a local server that would hand out another, and a page that tries
  // to show both: frame, fetch, object and a request to the server.
  std::string secreto = home.dir + "/secreto.html";
  std::ofstream(secreto) << "<body style=\"margin:0;background:#ff0000\"></body>";
  int port = 0;
  std::string servido = home.dir + "/www";
  fs::create_directories(servido);
  std::ofstream(servido + "/x.html") << "<body style=\"margin:0;background:#ff0000\"></body>";
  // Port 0 lets the system pick a free one. The real number is known only from the server's first
  // line of output, which is why the test waits for it before reading.
  Proceso srv({"python3", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", servido}, home.dir + "/srv.log");
  ASSERT_TRUE(srv.espera("port ")) << srv.salida();
  std::sscanf(srv.salida().substr(srv.salida().find("port ")).c_str(), "port %d", &port);
  ASSERT_GT(port, 0);
  std::string net = "http://127.0.0.1:" + std::to_string(port) + "/x.html";
  // Each attempt has its own place in the 300 x 200 picture: three boxes of 100 pixels in the top
  // row for the two frames and the object, and a band below that turns red if either fetch
  // succeeds.
  std::string html =
      "<html><body style=\"margin:0;background:#ffffff\">"
      "<iframe src=\"file://" + secreto + "\" style=\"position:absolute;left:0;top:0;width:100px;height:100px;border:0\"></iframe>"
      "<object data=\"file://" + secreto + "\" style=\"position:absolute;left:100px;top:0;width:100px;height:100px\"></object>"
      "<iframe src=\"" + net + "\" style=\"position:absolute;left:200px;top:0;width:100px;height:100px;border:0\"></iframe>"
      "<div id=f style=\"position:absolute;left:0;top:100px;width:300px;height:100px\"></div>"
      "<script>fetch('file://" + secreto + "').then(r=>r.text()).then(t=>{document.getElementById('f').style.background='#ff0000'}).catch(()=>{});"
      "fetch('" + net + "').then(r=>r.text()).then(t=>{document.getElementById('f').style.background='#ff0000'}).catch(()=>{});"
      "</script></body></html>";
  ToolResult r = call("diseno_2d", {{"codigo", html}, {"nombre", "espia"}, {"ancho", 300}, {"alto", 200}});
  ASSERT_FALSE(r.isError) << textOf(r);
  // One point in the middle of each box and one in the band. Red is the colour of both hidden
  // pages, so red at a point tells which attempt got through.
  for (auto [x, y] : {std::pair{50, 50}, std::pair{150, 50}, std::pair{250, 50}, std::pair{150, 150}}) {
    Rgba c = pixel(dir + "/espia.png", x, y);
    EXPECT_FALSE(c.r > 200 && c.g < 80 && c.b < 80) << "red at " << x << "," << y;
  }
  // The picture alone would not show a request whose answer was discarded; the server's log does.
  EXPECT_EQ(srv.salida().find("GET /x.html"), std::string::npos) << srv.salida();
}

TEST_F(Diseno2D, FallosYLimites) {
  ToolResult big = call("diseno_2d", {{"codigo", "<svg viewBox=\"0 0 512 256\"></svg>"}, {"ancho", 7000}});
  EXPECT_TRUE(big.isError);
  EXPECT_EQ(textOf(big), "Error: máximo 6000 x 6000 px");
  // The limit also holds for a size taken from the viewBox, here 6001 high, and not just for ancho
  // and alto.
  ToolResult vb = call("diseno_2d", {{"codigo", "<svg viewBox=\"0 0 100 6001\"></svg>"}});
  EXPECT_EQ(textOf(vb), "Error: máximo 6000 x 6000 px");
  EXPECT_EQ(textOf(call("diseno_2d", {{"codigo", "  \n "}})), "Error: falta el código SVG o HTML");
  // A width that isn't a number and a negative height are no error: both fall back to the default
  // of 1080.
  ToolResult nan = call("diseno_2d", {{"codigo", "<p>x</p>"}, {"ancho", "nan"}, {"alto", -5}, {"nombre", "n"}});
  ASSERT_FALSE(nan.isError) << textOf(nan);
  EXPECT_EQ(tamanoPNG(dir + "/n.png"), std::make_pair(1080, 1080));
  // A browser that draws nothing: no PNG is left, not even an older one, and its words come back.
  std::ofstream(dir + "/viejo.png") << "viejo";
  std::ofstream(dir + "/viejo.pdf") << "%PDF-viejo";
  std::string falso = home.dir + "/navegador";
  // The temporary stream is closed at the end of the statement, which matters here: Linux refuses
  // to run a file still open for writing.
  std::ofstream(falso) << "#!/bin/sh\necho \"no puedo dibujar $#\"\nexit 3\n";
  ::chmod(falso.c_str(), 0755);
  EnvVar nav("VANTO_NAVEGADOR", falso.c_str());
  ToolResult fallo = call("diseno_2d", {{"codigo", "<svg></svg>"}, {"nombre", "viejo"}, {"pdf", true}});
  EXPECT_TRUE(fallo.isError);
  EXPECT_TRUE(startsWith(textOf(fallo), "Error: no se pudo dibujar: no puedo dibujar ")) << textOf(fallo);
  // The older files of the same name must be gone, or a failed run could be taken for a new
  // drawing.
  EXPECT_FALSE(fs::exists(dir + "/viejo.png"));
  EXPECT_FALSE(fs::exists(dir + "/viejo.pdf"));
  // No browser at all.
  EnvVar nav2("VANTO_NAVEGADOR", nullptr);
  EnvVar path("PATH", "/nada");
  EXPECT_EQ(textOf(call("diseno_2d", {{"codigo", "<svg/>"}})), "Error: no encontré Edge ni Chrome para dibujar el diseño");
}

TEST_F(Diseno, RegistroEnSuOrden) {
  std::vector<std::string> names;
  for (const Tool* t : toolList) names.push_back(t->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"diseno_3d", "diseno_2d"}));
  EXPECT_EQ(toolByName["diseno_3d"]->Cat, "programas");
  // No argument is required for diseno_3d, whereas diseno_2d insists on "codigo".
  EXPECT_FALSE(toolByName["diseno_3d"]->Schema.contains("required"));
  EXPECT_EQ(toolByName["diseno_2d"]->Schema["required"], Json::array({"codigo"}));
  // The trailing space is part of the expected text; the descriptions are compared as they stand,
  // so trimming one fails here.
  EXPECT_TRUE(endsWith(toolByName["diseno_2d"]->Desc, "rutas file:///C:/... "));
  EXPECT_NE(toolByName["diseno_3d"]->Desc.find("GUARDA el .blend en Documentos\\VANTO Diseños, EXPORTA"), std::string::npos);
  EXPECT_EQ(toolByName["diseno_3d"]->Schema["properties"].size(), 8u);
}
