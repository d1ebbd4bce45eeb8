// The controls of a real GTK window read and used through the accessibility bus, and the browser
// tool driving a real Chromium window, both under the test desktop.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/tareas.h"
#include "core/tools.h"
#include "desktop_util.h"
#include "tests/core/test_util.h"

namespace {

// Sends each tool call in these tests through callTool with the same third argument. The GTK tests
// share one running program and check it from two sides: the reply of the tool, and the lines the
// program prints to its output file. As that program outlives each test, the check box, the text
// field and the earlier output carry over to the next one. The browser tests start a process of
// their own and judge the result by window titles and by which window is in front.
ToolResult call(const std::string& tool, Json args) { return callTool(tool, std::move(args), "panel prueba"); }

// The absolute path wins when it exists, so another python3 placed earlier in PATH is not picked;
// the bare name is only the fallback.
std::string gtkPython() { return findProgram("/usr/bin/python3").empty() ? "python3" : "/usr/bin/python3"; }

// The process, its window and its title are static because SetUpTestSuite runs once, before any
// fixture object exists. A test must therefore leave the window open and usable for those after
// it.
class UiaGtkX11 : public ::testing::Test {
 protected:
  static inline std::unique_ptr<Proceso> app;
  static inline WindowInfo win;
  static inline std::string title = "Ventana de prueba GTK";

  static void SetUpTestSuite() {
    // Without a display nothing is started: app stays null and win.handle stays 0. SetUp has to
    // skip before it touches either of them.
    if (!std::getenv("DISPLAY")) return;
    // The process id in the name keeps two test programs running at once from writing to the same
    // output file.
    std::string out = std::filesystem::temp_directory_path().string() + "/vanto-gtk-" + std::to_string(::getpid()) + ".txt";
    // The title is handed to the script as its argument, so the window searched for and the
    // replies expected below all come from one constant.
    app = std::make_unique<Proceso>(
        std::vector<std::string>{gtkPython(), std::string(VANTO_SOURCE_DIR) + "/tests/desktop/ventana_gtk.py", title}, out);
    app->espera("lista");
    // The handle and the rectangle are taken once, here. ListsTheControlsByNameTypeAndPlace
    // compares against this rectangle, so the window must not be moved or resized by a test.
    win = esperaVentana(title);
  }
  static void TearDownTestSuite() {
    app.reset();
    std::error_code ec;
  }
  void SetUp() override {
    // This skip has to stay first: the later check would fail on the zero handle and then
    // dereference the null app to print its output.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "sin pantalla";
    // A display without an accessibility bus is a failure and not a skip, so a badly started
    // environment can't pass unnoticed.
    ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS") || std::getenv("AT_SPI_BUS_ADDRESS"))
        << "falta el bus de accesibilidad: scripts/test.sh lo arranca (scripts/atspi.sh)";
    ASSERT_NE(win.handle, 0u) << app->salida();
    registrarEscritorio();
    uianPonerProveedor(nullptr);
  }
  void TearDown() override { vtTareasParar(); }

  // Searches with "prueba gtk" for a window titled "Ventana de prueba GTK", so the match has to
  // accept part of a title and ignore case. The check is an EXPECT because gtest's ASSERT macros
  // can't be used in a function that returns a value; an unreadable reply comes back as a null
  // Json.
  Json listar(const std::string& filtro = "") {
    ToolResult r = call("ui_controles", {{"ventana", "prueba gtk"}, {"filtro", filtro}});
    EXPECT_FALSE(r.isError) << textOf(r);
    auto j = parseJSON(textOf(r));
    return j ? *j : Json();
  }
  // Returns the first control with that exact name, or a null Json when there is none, so callers
  // test is_object() before they read fields.
  static Json porNombre(const Json& listing, const std::string& name) {
    for (const auto& c : listing["controles"])
      if (c["nombre"] == name) return c;
    return Json();
  }
};

}  // namespace

TEST_F(UiaGtkX11, ListsTheControlsByNameTypeAndPlace) {
  Json l = listar();
  EXPECT_EQ(l["ventana"], title);
  struct Case { std::string name, type; bool enabled; };
  for (const auto& c : std::vector<Case>{{"Aceptar", "Button", true},
                                         {"Clave", "Edit", true},
                                         {"Etiqueta de prueba", "Text", true},
                                         {"Recordar", "CheckBox", true},
                                         {"Borrar todo", "Button", false}}) {
    Json e = porNombre(l, c.name);
    ASSERT_TRUE(e.is_object()) << c.name << " no está en " << l.dump();
    EXPECT_EQ(e["tipo"], c.type) << c.name;
    EXPECT_EQ(e["activo"], c.enabled) << c.name;
    // The x and y of a listing are the centre of the control, not its corner;
    // ClickLandsOnTheControl relies on the same meaning when it compares them with the pointer.
    int x = e["x"], y = e["y"], w = e["ancho"], h = e["alto"];
    EXPECT_GT(w, 0);
    EXPECT_GT(h, 0);
    // The centre lies inside the window on the screen.
    EXPECT_GT(x, win.rect.x) << c.name;
    EXPECT_LT(x, win.rect.x + win.rect.w) << c.name;
    EXPECT_GT(y, win.rect.y) << c.name;
    EXPECT_LT(y, win.rect.y + win.rect.h) << c.name;
  }
  // Numbered from 1 in order; the type filter reads the mapped names.
  EXPECT_EQ(l["controles"][0]["i"], 1);
  // The filter is written "checkbox" while the listing says "CheckBox", so this also holds the
  // filter to ignoring case. Exactly one control may remain.
  ToolResult r = call("ui_controles", {{"ventana", "prueba gtk"}, {"tipo", "checkbox"}});
  auto j = parseJSON(textOf(r));
  ASSERT_TRUE(j);
  ASSERT_EQ((*j)["controles"].size(), 1u);
  EXPECT_EQ((*j)["controles"][0]["nombre"], "Recordar");
}

TEST_F(UiaGtkX11, TheQuickListingMatchesTheWalkOfElements) {
  // A listing reads a level of the tree at a time; actions walk one element at a time. Both give
  // the same elements with the same facts, in the same order.
  auto facts = [](bool conElementos) {
    // Each element becomes one line of text, with its facts parted by bars. The mark for the
    // handle comes last, "h" or "-", so that the comparison below can drop it by cutting one
    // character.
    std::vector<std::string> out;
    auto st = uianElementosAtspi(win.handle, [&](UianElem&& e) {
      out.push_back(std::to_string(e.typeId) + "|" + e.name + "|" + e.aid + "|" + e.help + "|" +
                    std::to_string(e.enabled) + "|" + std::to_string(e.r.x) + "," + std::to_string(e.r.y) + "," +
                    std::to_string(e.r.w) + "," + std::to_string(e.r.h) + "|" + (e.handle ? "h" : "-"));
      return true;
    }, conElementos);
    EXPECT_TRUE(st) << st.error().msg;
    return out;
  };
  std::vector<std::string> slow = facts(true), quick = facts(false);
  // The lower bound keeps two empty or nearly empty listings from passing as equal. The size check
  // after it must be fatal, because the loop indexes quick by the size of slow.
  ASSERT_GE(slow.size(), 5u);
  ASSERT_EQ(slow.size(), quick.size());
  for (size_t i = 0; i < slow.size(); ++i) {
    // The last character is left out since only the slow walk has to hold a handle: "...|h" and
    // "...|-" count as the same element.
    EXPECT_EQ(slow[i].substr(0, slow[i].size() - 1), quick[i].substr(0, quick[i].size() - 1)) << i;
    EXPECT_TRUE(endsWith(slow[i], "h"));  // actions hold the element
  }
}

TEST_F(UiaGtkX11, InvokeTypeReadToggle) {
  // Each action is checked twice: by the exact reply, and by the line the program prints once its
  // own signal has fired. The reply alone would not prove that the control reacted.
  EXPECT_EQ(textOf(call("ui_accion", {{"ventana", "prueba gtk"}, {"nombre", "Aceptar"}, {"accion", "invocar"}})),
            "invocado: «Aceptar» (Button) en «" + title + "»");
  EXPECT_TRUE(app->espera("pulsado")) << app->salida();

  // The accent, the ñ and the € take two or three bytes each in UTF-8, so the text would come back
  // damaged if lengths were counted in the wrong unit anywhere on the way.
  ToolResult w = call("ui_accion", {{"ventana", "prueba gtk"}, {"nombre", "Clave"}, {"accion", "escribir"}, {"texto", "Contraseña ñ€"}});
  EXPECT_EQ(textOf(w), "escrito: «Clave» (Edit) en «" + title + "»");
  EXPECT_TRUE(app->espera("texto: Contraseña ñ€")) << app->salida();
  // Read back through the bus.
  EXPECT_EQ(textOf(call("ui_accion", {{"ventana", "prueba gtk"}, {"nombre", "Clave"}, {"accion", "leer"}})),
            "valor: Contraseña ñ€: «Clave» (Edit) en «" + title + "»");
  EXPECT_EQ(textOf(call("ui_accion", {{"ventana", "prueba gtk"}, {"nombre", "Etiqueta de prueba"}, {"accion", "leer"}})),
            "texto: Etiqueta de prueba: «Etiqueta de prueba» (Text) en «" + title + "»");

  // The reply names the state after the change. The sequence On, then Off needs the box to start
  // unchecked, and the second call leaves it unchecked again for the other tests.
  EXPECT_EQ(textOf(call("ui_accion", {{"ventana", "prueba gtk"}, {"nombre", "Recordar"}, {"accion", "alternar"}})),
            "alternado: On: «Recordar» (CheckBox) en «" + title + "»");
  EXPECT_TRUE(app->espera("marcado"));
  EXPECT_EQ(textOf(call("ui_accion", {{"ventana", "prueba gtk"}, {"nombre", "Recordar"}, {"accion", "alternar"}})),
            "alternado: Off: «Recordar» (CheckBox) en «" + title + "»");
  EXPECT_TRUE(app->espera("desmarcado"));
  // A button has nothing to expand: the done text stays empty and nothing is clicked.
  EXPECT_EQ(textOf(call("ui_accion", {{"ventana", "prueba gtk"}, {"nombre", "Aceptar"}, {"accion", "expandir"}})),
            "ese control no permite 'expandir': «Aceptar» (Button) en «" + title + "»");
  // A control that isn't found is an error with the plain window title, unlike the refusal above,
  // which names the control it did find.
  EXPECT_EQ(textOf(call("ui_accion", {{"ventana", "prueba gtk"}, {"nombre", "Nadie"}, {"accion", "invocar"}})),
            "Error: no encontré un control llamado Nadie en " + title);
}

TEST_F(UiaGtkX11, ExpandCollapseSelectAndFocus) {
  auto act = [&](const std::string& nombre, const std::string& accion) {
    return textOf(call("ui_accion", {{"ventana", "prueba gtk"}, {"nombre", nombre}, {"accion", accion}}));
  };
  EXPECT_EQ(act("Detalles", "expandir"), "expandido: «Detalles» (Button) en «" + title + "»");
  EXPECT_TRUE(app->espera("expandido")) << app->salida();
  // The tool answers "contraído" with its accent while the program prints "contraido" without one;
  // the two words come from different places and must not be unified.
  EXPECT_EQ(act("Detalles", "contraer"), "contraído: «Detalles» (Button) en «" + title + "»");
  EXPECT_TRUE(app->espera("contraido")) << app->salida();
  EXPECT_EQ(act("Verde", "seleccionar"), "seleccionado: «Verde» (ListItem) en «" + title + "»");
  EXPECT_TRUE(app->espera("elegido Verde")) << app->salida();
  EXPECT_EQ(act("Clave", "enfocar"), "enfocado: «Clave» (Edit) en «" + title + "»");
}

TEST_F(UiaGtkX11, ClickLandsOnTheControl) {
  // The place is read before the click, because the reply and the pointer are compared with it
  // afterwards.
  Json b = porNombre(listar("Aceptar"), "Aceptar");
  ASSERT_TRUE(b.is_object());
  size_t before = 0;
  // Counts the presses already in the output, since InvokeTypeReadToggle may have left one there.
  // Merely finding the word would then prove nothing; the count has to grow.
  for (size_t p = 0; (p = app->salida().find("pulsado", p)) != std::string::npos; ++p) ++before;
  // With no "accion" given, the tool makes a real click at the centre of the control.
  ToolResult r = call("ui_accion", {{"ventana", "prueba gtk"}, {"nombre", "Aceptar"}});
  EXPECT_EQ(textOf(r), "clic en " + std::to_string(int(b["x"])) + "," + std::to_string(int(b["y"])) +
                           ": «Aceptar» (Button) en «" + title + "»");
  auto c = cursorPos();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->x, int(b["x"]));
  EXPECT_EQ(c->y, int(b["y"]));
  // The program saw one more press of its button.
  bool seen = false;
  // Looks up to 200 times with 20 ms between, about 4 seconds, because the program handles the
  // click and writes its line after the tool has returned.
  for (int i = 0; i < 200 && !seen; ++i) {
    size_t n = 0;
    for (size_t p = 0; (p = app->salida().find("pulsado", p)) != std::string::npos; ++p) ++n;
    seen = n > before;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(seen) << app->salida();
}

TEST_F(UiaGtkX11, ScreenAsTextNamesTheWindowAndItsControls) {
  toolsInicio();  // the base tools, with listar_ventanas
  std::string t = textOf(call("pantalla_en_texto", {{"ventana", "prueba gtk"}}));
  EXPECT_NE(t.find("Ventanas abiertas: "), std::string::npos) << t;
  EXPECT_NE(t.find("Ventana «" + title + "». Controles visibles:\n"), std::string::npos) << t;
  for (const char* line : {"- Button «Aceptar» en ", "- Edit «Clave» en ", "- Text «Etiqueta de prueba» en ",
                           "- CheckBox «Recordar» en "})
    EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
  EXPECT_NE(t.find(" [desactivado]\n"), std::string::npos) << t;
  EXPECT_EQ(textOf(call("ui_controles", {{"ventana", "no existe esta"}})), "Error: no encontré la ventana no existe esta");
}

// ---- the browser ---------------------------------------------------------------------------

namespace {

// The title is what the tests recognise a page by. The temporary stream closes at the end of its
// statement, so the file is complete before its URL is used. The path goes into the URL unescaped,
// so dir and name must hold no characters that need escaping.
std::string pagina(const std::string& dir, const std::string& name, const std::string& title) {
  std::string p = dir + "/" + name;
  std::ofstream(p) << "<!doctype html><title>" << title << "</title><body><h1>" << title << "</h1></body>";
  return "file://" + p;
}

}  // namespace

TEST(NavegadorX11, KeysReachTheBrowser) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "sin pantalla";
  std::string chromium = findProgram("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium no está instalado";
  TempHome home;
  registrarEscritorio();
  std::string a = pagina(home.dir, "a.html", "Pagina Alfa");
  std::string b = pagina(home.dir, "b.html", "Pagina Beta");
  // A profile folder of its own makes Chromium start a separate instance; with a shared profile it
  // could hand the page to one already running and exit.
  std::vector<std::string> argv{chromium, "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                "--disable-sync", "--disable-gpu", "--password-store=basic", "--no-default-browser-check",
                                "--user-data-dir=" + home.dir + "/perfil", "--window-position=20,20",
                                "--window-size=900,640", a};
  // Chromium refuses to start as root with its sandbox on. The option goes in at position 1, since
  // position 0 must stay the program.
  if (::geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
  Proceso browser(argv, home.dir + "/chromium.txt");
  WindowInfo w = esperaVentana("Pagina Alfa", 30000);
  ASSERT_NE(w.handle, 0u) << browser.salida();

  ToolResult go = call("navegador", {{"accion", "ir"}, {"url", b}, {"navegador", "chrome"}});
  EXPECT_EQ(textOf(go), "Navegador: ir " + b);
  EXPECT_NE(esperaVentana("Pagina Beta", 10000).handle, 0u) << "la dirección no cambió";
  // The reply ends in a space because the url after the action is empty. Going back reaches Alfa
  // only because the call before loaded Beta in the same tab.
  EXPECT_EQ(textOf(call("navegador", {{"accion", "atras"}})), "Navegador: atras ");
  EXPECT_NE(esperaVentana("Pagina Alfa", 10000).handle, 0u);
  // An unknown word fails after the browser was brought forward.
  ToolResult bad = call("navegador", {{"accion", "IR"}, {"url", b}});
  EXPECT_EQ(textOf(bad), "Error: acción no válida");
  EXPECT_EQ(foregroundWindow(), w.handle);
  EXPECT_EQ(textOf(call("navegador", {{"accion", "ir"}})), "Error: falta la url");
  vtTareasParar();
}

TEST(NavegadorX11, NeverTypesIntoAnotherWindow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "sin pantalla";
  std::error_code ec;
  // Resolving the links gives the real interpreter file to copy, and also reports a missing
  // python3 through ec, which turns into a skip.
  std::string py = std::filesystem::canonical("/usr/bin/python3", ec).string();
  if (ec) GTEST_SKIP() << "falta /usr/bin/python3";
  TempHome home;
  registrarEscritorio();
  // A "browser" whose window never takes the focus: a copy of python3 named firefox showing a GTK
  // window that refuses it.
  std::string exe = home.dir + "/firefox";
  std::filesystem::copy_file(py, exe, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::string script = home.dir + "/sin_foco.py";
  std::ofstream(script) << "import gi\ngi.require_version('Gtk', '3.0')\nfrom gi.repository import Gtk\n"
                           "w = Gtk.Window(title='Navegador sin foco')\nw.set_accept_focus(False)\nw.show_all()\n"
                           "print('lista', flush=True)\nGtk.main()\n";
  Proceso browser({exe, script}, home.dir + "/ff.txt");
  WindowInfo w = esperaVentana("Navegador sin foco", 15000);
  ASSERT_NE(w.handle, 0u) << browser.salida();
  // The call names the browser "firefox", which has to match the copied program. Its window exists
  // but can't be brought forward, so the tool must stop before any key is sent.
  ToolResult r = call("navegador", {{"accion", "ir"}, {"url", "https://ejemplo.org"}, {"navegador", "firefox"}});
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(textOf(r), "Error: no pude traer el navegador al frente; no escribo en otra ventana");
  EXPECT_NE(foregroundWindow(), w.handle);
  vtTareasParar();
}
