// The native path on a fake provider: window search, skip and choice rules, numbering, bounds,
// the 8 s wait whose late answer is dropped, and the script path behind it.
#include "desktop/uianativo.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/ps.h"
#include "core/tareas.h"
#include "desktop/gestos.h"
#include "desktop_util.h"
#include "tests/core/test_util.h"

namespace {

class Uian : public ::testing::Test {
 protected:
  FakeUia f;
  void SetUp() override { uianativoEtapa1(); }
  void TearDown() override {
    vtTareasParar();
    uianPonerProveedor(nullptr);
    clk::setScale(1);
  }
  Result<Json> listar(const UiaPedido& q, bool complete = true) { return uianListar(*f.provider(complete), q); }
};

}  // namespace

TEST_F(Uian, TypeTable) {
  ASSERT_EQ(uianTipos.size(), 41u);
  EXPECT_EQ(uianTipoNombre(50000), "Button");
  EXPECT_EQ(uianTipoNombre(50004), "Edit");
  EXPECT_EQ(uianTipoNombre(50020), "Text");
  EXPECT_EQ(uianTipoNombre(50025), "Custom");
  EXPECT_EQ(uianTipoNombre(50040), "AppBar");
  EXPECT_EQ(uianTipoNombre(50041), "Custom");
  EXPECT_EQ(uianTipoNombre(49999), "Custom");
}

TEST_F(Uian, ProgramBaseName) {
  EXPECT_EQ(uianExe("C:\\Program Files\\Google\\Chrome\\Application\\CHROME.EXE"), "chrome");
  EXPECT_EQ(uianExe("/usr/lib/chromium/chromium"), "chromium");
  EXPECT_EQ(uianExe("/usr/bin/python3.11"), "python3.11");
  EXPECT_EQ(uianExe(""), "");
}

TEST_F(Uian, WindowSearch) {
  // Z order: the editor's program window is on top, the one titled "Notas de chrome" further down.
  f.windows = {
      {1, true, "Sin título", "chrome"},
      {2, false, "chrome oculto", "otro"},
      {3, true, "Notas de Chrome", "editor"},
      {4, true, "", "calc"},
      {5, true, "Calculadora", "calc"},
      {6, false, "Invisible", "solo"},
  };
  f.front = 5;
  auto p = f.provider(true);
  struct Case { std::string name; uint64_t want; };
  for (const auto& c : std::vector<Case>{
           {"chrome", 3},        // a title match wins over a program match higher up
           {"CHROME", 3},        // not case-sensitive
           {"calc", 5},          // a program match needs a title: window 4 has none
           {"oculto", 0},        // invisible windows never match
           {"solo", 0},          // nor by program
           {"", 5},              // the foreground window
           {"sin t", 1},
           {"no existe", 0},
       })
    EXPECT_EQ(uianVentana(*p, c.name), c.want) << c.name;
  f.front = 0;
  EXPECT_EQ(uianVentana(*f.provider(true), ""), 0u);
  auto r = listar({"no existe", "", "", "", 10, ""});
  ASSERT_TRUE(r);
  EXPECT_EQ(jStr(*r, "error"), "no encontré la ventana no existe");
}

TEST_F(Uian, SkipRulesAndNumbering) {
  f.windows = {{7, true, "Editor", "ed"}};
  f.elems[7] = {
      {"Guardar cambios", "", "", 50000, {0, 0, 101, 41}},
      {"", "", "Guardar todo", 50000, {200, 0, 10, 10}},  // no name nor id: only found by its help
      {"Cero", "", "", 50000, {0, 0, 0, 10}},            // no width: never listed
      {"Plano", "", "", 50000, {0, 0, 10, -1}},
      {"", "campoId", "", 50004, {0, 50, 30, 30}},
      {"Etiqueta", "", "", 50020, {0, 90, 40, 12}, false},
      {"Raro", "", "", 12345, {0, 0, 5, 5}},
  };
  auto r = listar({"editor", "", "", "", 120, ""});
  ASSERT_TRUE(r);
  const Json& cs = (*r)["controles"];
  ASSERT_EQ(cs.size(), 4u) << r->dump();
  EXPECT_EQ((*r)["ventana"], "Editor");
  EXPECT_EQ(cs[0]["nombre"], "Guardar cambios");
  EXPECT_EQ(cs[0]["x"], 50);  // integer halves
  EXPECT_EQ(cs[0]["y"], 20);
  EXPECT_EQ(cs[0]["ancho"], 101);
  EXPECT_EQ(cs[1]["id"], "campoId");
  EXPECT_EQ(cs[1]["tipo"], "Edit");
  EXPECT_EQ(cs[1]["i"], 2);
  EXPECT_EQ(cs[2]["activo"], false);
  EXPECT_EQ(cs[3]["tipo"], "Custom");
  // The record's fields come in their declared order once written.
  EXPECT_EQ(encodeJSON(uianCtrlJSON({1, "a", "Button", "b", true, 1, 2, 3, 4})),
            R"({"i":1,"nombre":"a","tipo":"Button","id":"b","activo":true,"x":1,"y":2,"ancho":3,"alto":4})");

  struct Case { std::string filtro, tipo; std::vector<std::string> names; };
  for (const auto& c : std::vector<Case>{
           {"guardar", "", {"Guardar cambios", ""}},  // part of the name, or the help text
           {"CAMPOID", "", {""}},
           {"", "edit", {""}},                        // the type filter ignores case too
           {"", "Butt", {"Guardar cambios"}},
           {"nada", "", {}},
       }) {
    auto x = listar({"editor", c.filtro, c.tipo, "", 120, ""});
    ASSERT_TRUE(x);
    std::vector<std::string> got;
    for (const auto& e : (*x)["controles"]) got.push_back(e["nombre"]);
    EXPECT_EQ(got, c.names) << c.filtro << "/" << c.tipo;
  }
}

TEST_F(Uian, Bounds) {
  f.windows = {{7, true, "Muchos", "m"}};
  for (int i = 0; i < 700; ++i) f.elems[7].push_back({"B" + std::to_string(i)});
  f.elems[7][60].name = "B";
  struct Case { int limit; size_t want; };
  for (const auto& c : std::vector<Case>{{0, 60}, {-3, 60}, {1, 1}, {120, 120}, {600, 600}})
    EXPECT_EQ((*listar({"muchos", "", "", "", c.limit, ""}))["controles"].size(), c.want) << c.limit;
  // An action looks at 50 candidates at most: the exact name "B" stands 61st and is never chosen.
  auto r = listar({"muchos", "B", "", "invocar", 600, ""});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["control"]["nombre"], "B0");
}

TEST_F(Uian, ChoiceOfTheControl) {
  f.windows = {{7, true, "Guardar archivo", "ed"}};
  f.elems[7] = {{"Guardar como"}, {"Guardar"}, {"Otro", "Guardar"}};
  struct Case { std::string filtro; std::string want; };
  for (const auto& c : std::vector<Case>{
           {"Guardar", "Guardar"},        // the exact name wins over the first candidate
           {"guardar", "Guardar como"},   // exact comparison is case-sensitive: the first one
           {"Guardar como", "Guardar como"},
       }) {
    auto r = listar({"guardar archivo", c.filtro, "", "invocar", 50, ""});
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ((*r)["control"]["nombre"], c.want) << c.filtro;
    EXPECT_EQ((*r)["control"]["i"], 1);
    EXPECT_EQ((*r)["hecho"], "invocado");
    EXPECT_EQ((*r)["ventana"], "Guardar archivo");
  }
  // The automation identifier counts as exactly as the name.
  f.elems[7] = {{"Primero", ""}, {"Segundo", "btnOk"}};
  EXPECT_EQ((*listar({"guardar archivo", "btnOk", "", "enfocar", 50, ""}))["control"]["nombre"], "Segundo");
  EXPECT_EQ(f.actions().back(), "Segundo:enfocar:");
}

TEST_F(Uian, NoCandidate) {
  f.windows = {{7, true, "Vacía", "v"}};
  // Complete providers answer as the script would; others send the request to the script path.
  auto r = listar({"vacía", "Aceptar", "", "invocar", 50, ""});
  ASSERT_TRUE(r);
  EXPECT_EQ(jStr(*r, "error"), "no encontré un control llamado Aceptar en Vacía");
  auto s = listar({"vacía", "Aceptar", "", "invocar", 50, ""}, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().msg, "usar el método anterior");
  EXPECT_TRUE(f.actions().empty());
}

TEST_F(Uian, LateWorkerNeverActs) {
  f.windows = {{7, true, "Lenta", "l"}};
  f.elems[7] = {{"Aceptar"}};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> walked{false};
  f.beforeWalk = [gate, &walked] {
    gate.wait();
    walked = true;
  };
  uianPonerProveedor(f.provider(true));
  clk::setScale(0.001);  // the 8 s wait lasts 8 ms
  auto r = vtUIANativo({"lenta", "Aceptar", "", "invocar", 50, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "la lectura nativa tardó demasiado");
  release.set_value();
  vtTareasParar();  // the worker ends
  EXPECT_TRUE(walked);
  EXPECT_TRUE(f.actions().empty());
}

TEST_F(Uian, NativeWorkerAnswers) {
  f.windows = {{7, true, "Rápida", "r"}};
  f.elems[7] = {{"Aceptar"}};
  uianPonerProveedor(f.provider(true));
  auto r = vtUIANativo({"rápida", "aceptar", "", "invocar", 50, ""});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ((*r)["hecho"], "invocado");
  EXPECT_EQ(f.actions(), std::vector<std::string>{"Aceptar:invocar:"});
  // A provider that does only three actions sends the others away at once.
  uianPonerProveedor(f.provider(false));
  auto l = vtUIANativo({"rápida", "aceptar", "", "leer", 50, ""});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().msg, "usar el método anterior");
}

// ---- the script path ---------------------------------------------------------------------

TEST(UiaScript, PlaceholdersOnePass) {
  UiaPedido q{"O'Brien ‘x’", "$args_texto", "Button", "escribir", 50, "it’s $args_ven"};
  std::string s = vtUIAScript(q, 123456);
  EXPECT_NE(s.find("$ven = 'O''Brien ‘‘x’’'"), std::string::npos) << s.substr(0, 600);
  // A value holding a placeholder's name stays as it is.
  EXPECT_NE(s.find("$filtro = '$args_texto'"), std::string::npos);
  EXPECT_NE(s.find("$texto = 'it’’s $args_ven'"), std::string::npos);
  EXPECT_NE(s.find("$tipo = 'Button'"), std::string::npos);
  EXPECT_NE(s.find("$accion = 'escribir'"), std::string::npos);
  EXPECT_NE(s.find("$hwnd = [int64]123456"), std::string::npos);
  EXPECT_NE(s.find("$lim = [int]50"), std::string::npos);
  EXPECT_EQ(s.find("$args_hwnd"), std::string::npos);
  EXPECT_EQ(s.find("$args_lim"), std::string::npos);
  // CR, LF and NUL stay inside the literal: nothing can end it early.
  std::string odd = vtUIAScript({std::string("a\r\nb\0c", 6), "", "", "", 5, ""}, 0);
  const char want[] = "$ven = 'a\r\nb\0c'";
  EXPECT_NE(odd.find(std::string(want, sizeof want - 1)), std::string::npos);
}

TEST(UiaScript, ReadingTheOutput) {
  struct Case { RunOut in; std::string okKey, err; };
  for (const auto& c : std::vector<Case>{
           {{"\xEF\xBB\xBF  {\"ventana\":\"V\",\"controles\":[]}\r\n", 0, ""}, "ventana", ""},
           {{"WARNING: algo\n{\"control\":{\"i\":1},\"hecho\":\"\",\"ventana\":\"V\"}", 0, ""}, "control", ""},
           {{"{\"error\":\"no encontré la ventana X\"}", 0, ""}, "", "no encontré la ventana X"},
           {{"{\"error\":\"\",\"ventana\":\"V\"}", 0, ""}, "ventana", ""},
           {{"", -1, "tiempo de espera agotado"}, "", "tiempo de espera agotado"},
           {{"Exception: boom", 1, ""}, "", "no pude leer la ventana: Exception: boom"},
           {{"[1,2]", 0, ""}, "", "no pude leer la ventana: [1,2]"},
       }) {
    auto r = vtUIARespuesta(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in.out << ": " << r.error().msg;
      EXPECT_TRUE(r->contains(c.okKey)) << c.in.out;
    } else {
      ASSERT_FALSE(r) << c.in.out;
      EXPECT_EQ(r.error().msg, c.err);
    }
  }
  // The first 300 bytes of a long answer, cut at a character boundary.
  std::string longText(299, 'x');
  longText += "ñññ";
  auto r = vtUIARespuesta({longText, 0, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "no pude leer la ventana: " + std::string(299, 'x'));
}

TEST(UiaScript, RouterFallsBackToTheScript) {
  TempHome home;
  FakesOnPath path;
  uianativoEtapa1();
  FakeUia f;
  f.windows = {{7, true, "Editor", "ed"}};
  f.elems[7] = {{"Aceptar"}};
  uianPonerProveedor(f.provider(false));
  std::string rec = home.dir + "/script.ps1";
  EnvVar r1("FAKE_PWSH_RECORD", rec.c_str());
  EnvVar r2("FAKE_PWSH_OUT", R"({"control":{"i":1,"nombre":"Aceptar","tipo":"Button","x":5,"y":6},"hecho":"alternado: On","ventana":"Editor"})");
  auto r = vtUIA({"editor", "Aceptar", "", "alternar", 50, ""});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ((*r)["hecho"], "alternado: On");
  EXPECT_TRUE(f.actions().empty());
  auto script = readFile(rec);
  ASSERT_TRUE(script);
  EXPECT_NE(script->find("$accion = 'alternar'"), std::string::npos);
  // A native answer wins when there is one: the script is not run.
  EnvVar r3("FAKE_PWSH_OUT", R"({"error":"no debía correr"})");
  auto n = vtUIA({"editor", "Aceptar", "", "invocar", 50, ""});
  ASSERT_TRUE(n) << n.error().msg;
  EXPECT_EQ((*n)["hecho"], "invocado");
  // A window the native path cannot find: the script's own text is the error.
  EnvVar r4("FAKE_PWSH_OUT", R"({"error":"no encontré la ventana zzz"})");
  auto z = vtUIA({"zzz", "", "", "", 50, ""});
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().msg, "no encontré la ventana zzz");
  vtTareasParar();
  uianPonerProveedor(nullptr);
}
