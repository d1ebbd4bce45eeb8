// escribir_texto reads back what it typed or pasted from the focused control of a real GTK window
// through the accessibility bus, and says so when a window exposes no text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/ganchos.h"
#include "core/tareas.h"
#include "core/zz28.h"
#include "desktop_util.h"

namespace {

const std::string kComprobado = ". Comprobado: el texto completo quedó escrito.";
const std::string kSinLectura =
    ". No pude comprobar lo escrito en esta ventana (no deja leer su texto); revisa con captura_pantalla.";
const std::string kAlerta =
    ". ALERTA: el texto NO quedó completo en la ventana. Vuelve a intentarlo con modo=pegar y revisa con captura_pantalla.";

std::string fileText(const std::string& path) {
  auto r = readFile(path);
  return r ? *r : std::string();
}

bool esperar(const std::function<bool()>& f, int ms) {
  for (int i = 0; i < ms / 20; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

class LecturaX11 : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "sin pantalla";
    ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS") || std::getenv("AT_SPI_BUS_ADDRESS"))
        << "falta el bus de accesibilidad: scripts/test.sh lo arranca (scripts/atspi.sh)";
    // The desktop's start-up step is what fills the read-back hook.
    registrarEscritorio();
    ASSERT_TRUE(ganchos.textoEnfocado);
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/lectura-XXXXXX";
    dir = mkdtemp(tmpl.data());
  }
  void TearDown() override {
    vtTareasParar();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    // Every rebinding of a spare key makes the window manager grab its own keys again; the test
    // ends once it has caught up and taken a new window in, so that the next suite's windows
    // do not wait for it.
    if (std::getenv("DISPLAY")) {
      const std::string title = "Gestor al día " + std::to_string(::getpid());
      Proceso probe({VANTO_XECO, title}, dir + ".gestor");
      EXPECT_NE(esperaVentana(title, 30000).handle, 0u);
      // Listed is not yet managed: the window manager gives the new window the focus only once it
      // has caught up, and a window placed before that lands where it picks, not where it asked.
      EXPECT_TRUE(probe.espera("foco", 30000)) << probe.salida();
      std::filesystem::remove(dir + ".gestor", ec);
    }
  }
  // Starts the program and gives its window the focus; a program on the bus is waited for until
  // the bus knows its focused entry (it joins the bus a moment after its window shows).
  std::unique_ptr<Proceso> abrir(const std::vector<std::string>& argv, const std::string& title, bool enBus = true) {
    auto p = std::make_unique<Proceso>(argv, dir + "/salida-" + std::to_string(argv.size()) + ".txt");
    WindowInfo w = esperaVentana(title, 15000);
    EXPECT_NE(w.handle, 0u) << p->salida();
    if (!w.handle) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the program is ready for keys
    (void)windowAction(w.handle, "enfocar");
    EXPECT_TRUE(esperar([&] { return foregroundWindow() == w.handle; }, 5000));
    if (enBus) EXPECT_TRUE(esperar([] { return ganchos.textoEnfocado().has_value(); }, 10000));
    return p;
  }
  void vaciarEntrada(const std::string& out) {
    ASSERT_TRUE(pressCombo("ctrl+a"));
    sendKey(0x2E, false);
    sendKey(0x2E, true);
    ASSERT_TRUE(esperar([&] { return fileText(out).empty(); }, 3000)) << fileText(out);
  }
};

}  // namespace

// Typed and pasted, in every script: the entry's own text, read from the bus, matches.
TEST_F(LecturaX11, WhatArrivedInAGtkEntryIsChecked) {
  std::string out = dir + "/gtk.txt";
  auto app = abrir({"/usr/bin/python3", VANTO_SOURCE_DIR "/tests/fakes/entrada_gtk.py", "Entrada leída", out},
                   "Entrada leída");
  const std::vector<std::string> textos = {"Hola ñandú, ¿qué tal? €5", "Съешь же ещё этих мягких булок 😀",
                                           "Ξεσκεπάζω 東京 한국어 ✓"};
  for (const char* modo : {"teclear", "pegar"}) {
    for (const auto& t : textos) {
      SCOPED_TRACE(std::string(modo) + ": " + t);
      vaciarEntrada(out);
      std::string r = vtEscribirTexto(t, {{"modo", modo}, {"verificar", true}});
      EXPECT_TRUE(endsWith(r, kComprobado)) << r;
      EXPECT_EQ(fileText(out), t);
    }
  }
}

// A field that takes 12 characters keeps the start of a longer text: the reply warns, typed or
// pasted, and never says the text was checked.
TEST_F(LecturaX11, ATextCutByTheFieldIsAnAlert) {
  std::string out = dir + "/corta.txt";
  auto app = abrir({"/usr/bin/python3", VANTO_SOURCE_DIR "/tests/fakes/entrada_gtk.py", "Entrada corta", out, "12"},
                   "Entrada corta");
  const std::string t = "Документы 😀 y un final que no cabe en el campo";
  for (const char* modo : {"teclear", "pegar"}) {
    SCOPED_TRACE(modo);
    vaciarEntrada(out);
    std::string r = vtEscribirTexto(t, {{"modo", modo}, {"verificar", true}});
    EXPECT_TRUE(endsWith(r, kAlerta)) << r;
    EXPECT_EQ(fileText(out), "Документы 😀 ");
  }
}

// A window of plain X (no accessibility, as a terminal) cannot be read: the reply says so instead
// of guessing. A real terminal is left out: one killed while it holds the focus leaves openbox in
// a state where the next suite's new window loses its focus.
TEST_F(LecturaX11, AWindowWithoutTextOnTheBusIsNotChecked) {
  auto app = abrir({VANTO_XECO, "Ventana sin lectura"}, "Ventana sin lectura", false);
  ASSERT_TRUE(app->espera("listo"));
  std::string r = vtEscribirTexto("Документы 😀", {{"modo", "teclear"}, {"verificar", true}});
  EXPECT_TRUE(endsWith(r, kSinLectura)) << r;
  EXPECT_TRUE(app->espera("tecla 😀")) << app->salida();
}
