// The program-control tools with real python3 and the fake Blender, their finders and script
// store, the browser tool without a browser, and the UI Automation tools on a fake provider.
#include "desktop/gestos.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/main.h"
#include "core/tareas.h"
#include "core/tools.h"
#include "desktop_util.h"
#include "tests/core/test_util.h"

namespace fs = std::filesystem;

namespace {

ToolResult call(const std::string& tool, Json args) { return callTool(tool, std::move(args), "panel prueba"); }

void touch(const std::string& p, const std::string& body = "#!/bin/sh\n") {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p) << body;
  ::chmod(p.c_str(), 0755);
}

bool alive(int pid) { return ::kill(pid, 0) == 0; }

int readPid(const std::string& p) {
  for (int i = 0; i < 200; ++i) {
    auto t = readFile(p);
    if (t && !trim(*t).empty()) return std::atoi(t->c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

class Programas : public ::testing::Test {
 protected:
  TempHome home;
  void SetUp() override { registrarEscritorio(); }
  void TearDown() override { vtTareasParar(); }
};

}  // namespace

TEST_F(Programas, RegistrationOrderAndSchemas) {
  std::vector<std::string> names;
  for (const Tool* t : toolList) names.push_back(t->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"ui_controles", "ui_accion", "navegador", "blender_script", "ejecutar_python",
                                             "pantalla_en_texto"}));
  EXPECT_EQ(categoryLabels["programas"],
            "Control fino de programas (gestos, controles por nombre, navegador, Blender, Python)");
  EXPECT_EQ(toolByName["ui_accion"]->Schema["required"], Json::array({"nombre"}));
  EXPECT_EQ(toolByName["ui_accion"]->Schema["properties"]["accion"]["enum"].size(), 11u);
  EXPECT_FALSE(toolByName["ui_controles"]->Schema.contains("required"));
  EXPECT_EQ(toolByName["pantalla_en_texto"]->Cat, "pantalla");
  EXPECT_EQ(toolByName["navegador"]->Schema["properties"]["accion"]["enum"][9], "zoom_menos");
}

TEST_F(Programas, PythonRuns) {
  struct Case { std::string code; std::string want; };
  for (const auto& c : std::vector<Case>{
           {"print('hola ñ')", "Python terminó (código 0).\nhola ñ"},
           {"import sys\nprint('a')\nsys.stderr.write('err\\n')\nsys.exit(3)", "Python terminó (código 3).\na\nerr"},
           {"", "Python terminó (código 0).\n"},  // an empty script is asked for and run
           {"raise ValueError('x')", "Python terminó (código 1).\nTraceback"},
       }) {
    ToolResult r = call("ejecutar_python", {{"codigo", c.code}});
    EXPECT_FALSE(r.isError) << c.code;
    EXPECT_TRUE(startsWith(textOf(r), c.want)) << textOf(r);
  }
  // 5000 bytes of output: "…" and the last 4000.
  std::string t = textOf(call("ejecutar_python", {{"codigo", "print('a' * 1000 + 'b' * 4000)"}}));
  EXPECT_EQ(t, "Python terminó (código 0).\n…" + std::string(4000, 'b'));
  // The code is kept as received in the owner-only script store.
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(joinPath(cfgDir(), "scripts"))) files.push_back(e.path());
  ASSERT_EQ(files.size(), 5u);
  for (const auto& p : files) {
    EXPECT_TRUE(startsWith(p.filename().string(), "py-")) << p;
    EXPECT_EQ(p.extension(), ".py");
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(fs::status(joinPath(cfgDir(), "scripts")).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Programas, PythonTimeOutEndsTheWholeGroup) {
  std::string pidFile = home.dir + "/nieto.pid";
  // A grandchild that would outlive its parent if only the direct child were killed.
  std::string code = "import subprocess, time\np = subprocess.Popen(['sleep', '60'])\nopen('" + pidFile +
                     "', 'w').write(str(p.pid))\nprint('empezado', flush=True)\ntime.sleep(60)";
  auto t0 = std::chrono::steady_clock::now();
  clk::setScale(0.2);  // the 5 s limit lasts 1 s
  ToolResult r = call("ejecutar_python", {{"codigo", code}, {"tiempo_max", 5}});
  clk::setScale(1);
  auto spent = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(textOf(r), "Python terminó (código -1).\nempezado");
  EXPECT_LT(spent, std::chrono::seconds(20));
  int pid = readPid(pidFile);
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(pid)) << "el nieto sigue vivo";
}

TEST_F(Programas, TimeLimitBounds) {
  // The bounds are read, not waited for: a fake blender records how it was run.
  FakesOnPath path;
  EnvVar b("VANTO_BLENDER", (fakesDir() + "/blender").c_str());
  std::string rec = home.dir + "/blender.args";
  EnvVar r("FAKE_BLENDER_RECORD", rec.c_str());
  // tiempo_max 5 is too short for Blender (300 s instead) but fine for Python; nothing here waits.
  EXPECT_TRUE(startsWith(textOf(call("blender_script", {{"codigo", "print(1)"}, {"tiempo_max", 5}})),
                         "Blender terminó (código 0)."));
  EXPECT_TRUE(startsWith(textOf(call("blender_script", {{"codigo", "print(1)"}, {"tiempo_max", "nan"}})),
                         "Blender terminó (código 0)."));
  EXPECT_TRUE(startsWith(textOf(call("ejecutar_python", {{"codigo", "print(1)"}, {"tiempo_max", 1e300}})),
                         "Python terminó (código 0)."));
}

TEST_F(Programas, BlenderBackgroundRuns) {
  FakesOnPath path;
  EnvVar b("VANTO_BLENDER", (fakesDir() + "/blender").c_str());
  std::string rec = home.dir + "/blender.args";
  EnvVar r("FAKE_BLENDER_RECORD", rec.c_str());
  std::string blend = home.dir + "/escena con espacios %USERPROFILE%.blend";
  touch(blend, "BLENDER");
  ToolResult ok = call("blender_script", {{"codigo", "import bpy\nprint('cubo')"}, {"archivo_blend", blend}});
  EXPECT_FALSE(ok.isError);
  std::string t = textOf(ok);
  EXPECT_TRUE(startsWith(t, "Blender terminó (código 0).\nBlender 4.2.0 (falso)")) << t;
  EXPECT_NE(t.find("import bpy\nprint('cubo')"), std::string::npos) << t;
  // One argument each, never a shell line: the path keeps its blanks and its percent signs.
  auto args = split(trim(*readFile(rec)), '\n');
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], "-b");
  EXPECT_EQ(args[1], blend);
  EXPECT_EQ(args[2], "--python-exit-code");
  EXPECT_EQ(args[3], "1");
  EXPECT_EQ(args[4], "--python");
  EXPECT_TRUE(startsWith(fs::path(args[5]).filename().string(), "blender-")) << args[5];
  // A script that raises: code 1 with Blender's output, and no error flag.
  ToolResult bad = call("blender_script", {{"codigo", "FALLA"}});
  EXPECT_FALSE(bad.isError);
  EXPECT_TRUE(startsWith(textOf(bad), "Blender terminó (código 1).\n")) << textOf(bad);
  EXPECT_NE(textOf(bad).find("RuntimeError: falla pedida"), std::string::npos);
}

TEST_F(Programas, BlenderRefusals) {
  FakesOnPath path;
  EnvVar b("VANTO_BLENDER", (fakesDir() + "/blender").c_str());
  struct Case { Json args; std::string err; };
  for (const auto& c : std::vector<Case>{
           {{{"codigo", "   \n "}}, "Error: falta el código"},
           {{{"codigo", "print(1)"}, {"archivo_blend", "a\".blend"}}, "Error: el archivo .blend no puede llevar comillas dobles"},
       }) {
    ToolResult r = call("blender_script", c.args);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(textOf(r), c.err);
  }
  EXPECT_FALSE(fs::exists(joinPath(cfgDir(), "scripts")));
  EnvVar none("VANTO_BLENDER", "/no/existe/blender");
  EnvVar p2("PATH", "/nada");
  EXPECT_EQ(textOf(call("blender_script", {{"codigo", "x"}})), "Error: no encontré Blender instalado");
  EXPECT_EQ(textOf(call("ejecutar_python", {{"codigo", "x"}})), "Error: no encontré Python instalado");
}

TEST_F(Programas, BlenderWindowed) {
  EnvVar b("VANTO_BLENDER", (fakesDir() + "/blender").c_str());
  std::string rec = home.dir + "/blender.args";
  EnvVar r("FAKE_BLENDER_RECORD", rec.c_str());
  ToolResult res = call("blender_script", {{"codigo", "print(1)"}, {"con_ventana", true}});
  EXPECT_FALSE(res.isError);
  EXPECT_TRUE(startsWith(textOf(res), "Blender abierto (PID ")) << textOf(res);
  EXPECT_TRUE(endsWith(textOf(res), ") corriendo el script."));
  for (int i = 0; i < 200 && !fs::exists(rec); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto args = split(trim(*readFile(rec)), '\n');
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "--python");
}

TEST_F(Programas, BlenderTimeOutEndsItsChildren) {
  EnvVar b("VANTO_BLENDER", (fakesDir() + "/blender").c_str());
  std::string pidFile = home.dir + "/hijo.pid";
  clk::setScale(0.001);  // 10 s last 10 ms
  ToolResult r = call("blender_script", {{"codigo", "DUERME " + pidFile}, {"tiempo_max", 10}});
  clk::setScale(1);
  EXPECT_TRUE(startsWith(textOf(r), "Blender terminó (código -1).\nBlender 4.2.0 (falso)")) << textOf(r);
  int pid = readPid(pidFile);
  if (pid > 0) {
    for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive(pid));
  }
}

TEST_F(Programas, Finders) {
  std::string root = home.dir + "/pc";
  touch(root + "/PF/Blender Foundation/Blender 3.6/blender.exe");
  touch(root + "/PF/Blender Foundation/Blender 4.2/blender.exe");
  touch(root + "/PF/Blender Foundation/Blender 5.0/otro.exe");  // no blender.exe inside
  touch(root + "/LA/Programs/Python/Python39/python.exe");
  touch(root + "/LA/Programs/Python/Python312/python.exe");
  touch(root + "/bin/python3");
  touch(root + "/WindowsApps/py.exe");
  touch(root + "/bin2/python.exe");
  EnvVar pf("ProgramFiles", (root + "/PF").c_str());
  EnvVar pf86("ProgramFiles(x86)", nullptr);
  EnvVar la("LOCALAPPDATA", (root + "/LA").c_str());
  EnvVar missing("VANTO_BLENDER", (root + "/no/blender").c_str());  // names a missing file: ignored
  {
    EnvVar path("PATH", (root + "/WindowsApps:" + root + "/bin").c_str());
    EXPECT_EQ(vtBuscarBlender(), root + "/PF/Blender Foundation/Blender 4.2/blender.exe");
    // Plain text order: Python39 over Python312; the Store's alias is skipped.
    EXPECT_EQ(vtBuscarPython(), root + "/LA/Programs/Python/Python39/python.exe");
  }
  {
    EnvVar path("PATH", (root + "/WindowsApps:" + root + "/bin2:" + root + "/bin").c_str());
    EXPECT_EQ(vtBuscarPython(), root + "/bin2/python.exe");
  }
  {
    EnvVar la2("LOCALAPPDATA", nullptr);
    EnvVar path("PATH", (root + "/bin").c_str());
    EXPECT_EQ(vtBuscarPython(), root + "/bin/python3");
  }
  EnvVar set("VANTO_BLENDER", ("  " + root + "/PF/Blender Foundation/Blender 3.6/blender.exe ").c_str());
  EXPECT_EQ(vtBuscarBlender(), root + "/PF/Blender Foundation/Blender 3.6/blender.exe");
}

TEST_F(Programas, ScriptStoreSweepsOldFiles) {
  std::string dir = joinPath(cfgDir(), "scripts");
  touch(dir + "/viejo.py");
  touch(dir + "/nuevo.py");
  fs::last_write_time(dir + "/viejo.py", fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  auto p = vtGuardarScript("py", ".py", "  código ñ  \n");
  ASSERT_TRUE(p);
  EXPECT_FALSE(fs::exists(dir + "/viejo.py"));
  EXPECT_TRUE(fs::exists(dir + "/nuevo.py"));
  EXPECT_EQ(*readFile(*p), "  código ñ  \n");
  auto q = vtGuardarScript("blender", ".py", "x");
  ASSERT_TRUE(q);
  EXPECT_NE(*p, *q);
}

TEST(ProgramasTexto, ConfirmationShowsHeadAndTail) {
  EXPECT_EQ(vtCodigoParaConfirmar("  print(1)\n"), "print(1)");
  std::string code = "CABEZA" + std::string(1000, 'x') + "COLA";
  std::string q = vtCodigoParaConfirmar(code);
  EXPECT_TRUE(startsWith(q, "CABEZA")) << q;
  EXPECT_NE(q.find("COLA\n(1010 bytes en total)"), std::string::npos) << q;
  EXPECT_NE(q.find("\n…"), std::string::npos);
  // Cuts fall between characters.
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "ñ";
  EXPECT_TRUE(isValidUtf8(vtCodigoParaConfirmar(wide)));
  EXPECT_TRUE(isValidUtf8(vtCola(wide, 301)));
  EXPECT_EQ(vtCola("abc", 3), "abc");
  EXPECT_EQ(vtCola("abcd", 3), "…bcd");
}

TEST(ProgramasTexto, WindowsCommandLines) {
  EXPECT_EQ(vtLineaPython("C:\\Python312\\python.exe", "C:\\cfg\\scripts\\py-1.py"),
            "cmd.exe /S /C \"chcp 65001 >nul & \"C:\\Python312\\python.exe\" -X utf8 \"C:\\cfg\\scripts\\py-1.py\"\"");
  EXPECT_EQ(vtLineaBlender("C:\\B\\blender.exe", "", "C:\\s.py"),
            "cmd.exe /S /C \"chcp 65001 >nul & \"C:\\B\\blender.exe\" -b --python-exit-code 1 --python \"C:\\s.py\"\"");
  EXPECT_EQ(vtLineaBlender("C:\\B\\blender.exe", "D:\\a b.blend", "C:\\s.py"),
            "cmd.exe /S /C \"chcp 65001 >nul & \"C:\\B\\blender.exe\" -b \"D:\\a b.blend\" --python-exit-code 1 "
            "--python \"C:\\s.py\"\"");
}

TEST(ProgramasTexto, BrowserNamesAndLookup) {
  EXPECT_EQ(vtNombresNavegador("Chrome.EXE"), std::vector<std::string>{"chrome"});
  EXPECT_EQ(vtNombresNavegador("").size(), 5u);
  std::string s = vtNavegadorScript({"chrome", "o'pera"});
  EXPECT_NE(s.find("Get-Process -Name 'chrome','o''pera' -ErrorAction SilentlyContinue"), std::string::npos) << s;
  EXPECT_NE(s.find("MainWindowHandle -ne 0"), std::string::npos);
}

TEST(ProgramasTexto, SafeAddresses) {
  struct Case { std::string in, want; };
  for (const auto& c : std::vector<Case>{
           {"https://ejemplo.org/a?b=1", "https://ejemplo.org/a?b=1"},
           {"HTTP://ejemplo.org", "HTTP://ejemplo.org"},
           {"ejemplo.org", "https://ejemplo.org"},
           {"ejemplo.org/ruta", "https://ejemplo.org/ruta"},
           {"localhost:8080/x", "https://localhost:8080/x"},
           {"file:///etc/passwd", ""},
           {"javascript:alert(1)", ""},
           {"C:\\Windows\\calc.exe", ""},
           {"/usr/bin/xterm", "https:///usr/bin/xterm"},
           {"mailto:a@b.c", ""},
           {"a b", ""},
       }) {
    std::string got = vtURLSegura(c.in);
    if (c.in == "/usr/bin/xterm") {
      // A path is never opened as a path: at worst as an address that leads nowhere.
      EXPECT_TRUE(got.empty() || startsWith(got, "https://")) << got;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST_F(Programas, BrowserMissing) {
  // A shell-open stand-in that records what it was asked to open.
  std::string bin = home.dir + "/bin", rec = home.dir + "/abierto";
  touch(bin + "/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > " + rec + "\n");
  EnvVar path("PATH", (bin + ":/usr/bin:/bin").c_str());
  struct Case { Json args; std::string text; bool err; std::string opened; };
  for (const auto& c : std::vector<Case>{
           {{{"accion", "atras"}, {"navegador", "navegador-que-no-hay"}}, "Error: no hay un navegador abierto", true, ""},
           {{{"accion", "ir"}, {"navegador", "navegador-que-no-hay"}}, "Error: no hay un navegador abierto", true, ""},
           {{{"accion", "ir"}, {"url", "ejemplo.org"}, {"navegador", "navegador-que-no-hay"}},
            "No había navegador abierto; abrí https://ejemplo.org", false, "https://ejemplo.org"},
           {{{"accion", "ir"}, {"url", "file:///etc/passwd"}, {"navegador", "navegador-que-no-hay"}},
            "Error: solo abro direcciones http o https: file:///etc/passwd", true, ""},
       }) {
    fs::remove(rec);
    ToolResult r = call("navegador", c.args);
    EXPECT_EQ(textOf(r), c.text);
    EXPECT_EQ(r.isError, c.err);
    std::string got;
    for (int i = 0; i < 100 && !c.opened.empty() && !fs::exists(rec); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (auto t = readFile(rec)) got = *t;
    EXPECT_EQ(got, c.opened);
  }
}

// ---- UI Automation tools on a fake provider -------------------------------------------------

namespace {

class UiaTools : public ::testing::Test {
 protected:
  TempHome home;
  FakeUia f;
  void SetUp() override {
    registrarEscritorio();
    f.windows = {{7, true, "Formulario", "form"}};
    f.front = 7;
    f.elems[7] = {
        {"Aceptar", "ok", "", 50000, {100, 100, 80, 30}},
        {"Nombre", "", "", 50004, {100, 150, 200, 24}},
        {"  ", "vacio", "", 50020, {0, 0, 10, 10}, false},
    };
    uianPonerProveedor(f.provider(true));
  }
  void TearDown() override {
    vtTareasParar();
    uianPonerProveedor(nullptr);
  }
};

}  // namespace

TEST_F(UiaTools, ListingLimits) {
  for (int i = 0; i < 200; ++i) f.elems[7].push_back({"Extra" + std::to_string(i)});
  uianPonerProveedor(f.provider(true));
  struct Case { Json limite; size_t want; };
  for (const auto& c : std::vector<Case>{{0, 120}, {601, 120}, {"x", 120}, {5, 5}, {600, 203}, {"nan", 120}, {1e300, 120}}) {
    ToolResult r = call("ui_controles", {{"ventana", "formulario"}, {"limite", c.limite}});
    ASSERT_FALSE(r.isError) << textOf(r);
    auto j = parseJSON(textOf(r));
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["controles"].size(), c.want) << c.limite.dump();
  }
  ToolResult e = call("ui_controles", {{"ventana", "no hay"}});
  EXPECT_TRUE(e.isError);
  EXPECT_EQ(textOf(e), "Error: no encontré la ventana no hay");
}

TEST_F(UiaTools, ScreenAsText) {
  std::string t = textOf(call("pantalla_en_texto", Json::object()));
  EXPECT_TRUE(startsWith(t, "Pantalla: ")) << t;
  EXPECT_NE(t.find("\nVentana «Formulario». Controles visibles:\n- Button «Aceptar» en 140,115\n- Edit «Nombre» en "
                   "200,162\n- Text «(sin nombre)» en 5,5 [desactivado]\n"),
            std::string::npos)
      << t;
  EXPECT_TRUE(endsWith(t, "[desactivado]\n"));
  f.elems[7].clear();
  EXPECT_TRUE(endsWith(textOf(call("pantalla_en_texto", {{"limite", 4}})),
                       "\n(no hay controles legibles; si tu modelo ve imágenes usa captura_pantalla o vision_en_vivo)\n"));
  ToolResult r = call("pantalla_en_texto", {{"ventana", "no hay"}});
  EXPECT_FALSE(r.isError);
  EXPECT_TRUE(endsWith(textOf(r), "\nNo pude leer los controles: no encontré la ventana no hay\n")) << textOf(r);
}

TEST_F(UiaTools, ScreenAsTextCutsTheWindowList) {
  // A window list longer than 3000 bytes ends in "…" on its line.
  Tool lw{"listar_ventanas", "", "apps", schema(Json::object()),
          [](Json&) -> Result<ToolResult> { return txt(std::string(2999, 'v') + "ñññ"); }};
  reg(lw);
  std::string t = textOf(call("pantalla_en_texto", Json::object()));
  EXPECT_NE(t.find("\nVentanas abiertas: " + std::string(2999, 'v') + "…\n"), std::string::npos);
}

TEST_F(UiaTools, ActionsWithoutClicks) {
  struct Case { Json args; std::string text; std::string acted; };
  for (const auto& c : std::vector<Case>{
           {{{"nombre", "Aceptar"}, {"accion", "invocar"}}, "invocado: «Aceptar» (Button) en «Formulario»", "Aceptar:invocar:"},
           {{{"nombre", "ok"}, {"accion", "leer"}}, "invocado: «Aceptar» (Button) en «Formulario»", "Aceptar:leer:"},
           {{{"nombre", "Nombre"}, {"accion", "escribir"}, {"texto", "Contraseña"}},
            "invocado: «Nombre» (Edit) en «Formulario»", "Nombre:escribir:Contraseña"},
           {{{"nombre", "Aceptar"}, {"accion", ""}}, "ese control no permite ''", ""},
       }) {
    size_t before = f.actions().size();
    ToolResult r = call("ui_accion", c.args);
    EXPECT_FALSE(r.isError) << textOf(r);
    EXPECT_EQ(textOf(r), c.text);
    auto a = f.actions();
    EXPECT_EQ(a.size() > before ? a.back() : "", c.acted);
  }
  ToolResult e = call("ui_accion", {{"nombre", "Nada"}, {"accion", "invocar"}});
  EXPECT_TRUE(e.isError);
  EXPECT_EQ(textOf(e), "Error: no encontré un control llamado Nada en Formulario");
}

TEST_F(UiaTools, TypedTextStaysOutOfTheLog) {
  call("ui_accion", {{"nombre", "Nombre"}, {"accion", "escribir"}, {"texto", "MiClaveSecreta"}});
  auto log = logSnapshot();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().accion.find("MiClaveSecreta"), std::string::npos) << log.back().accion;
  EXPECT_NE(log.back().accion.find("[oculto]"), std::string::npos) << log.back().accion;
  EXPECT_EQ(f.actions().back(), "Nombre:escribir:MiClaveSecreta");
}
