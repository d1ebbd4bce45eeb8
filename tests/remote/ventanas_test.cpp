// Blocked apps on the real desktop: the window of another program (the tests' xeco, painted red) is
// covered dark grey in captures, hidden from AI window lists, refuses AI input while in front, and
// is held by the first AI that types or clicks on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "core/main.h"
#include "core/tools.h"
#include "core/captura.h"
#include "remote/panelplus.h"
#include "remote/remoto.h"
#include "tests/remote/programa_x11.h"
#include "tests/remote/remoto_fixture.h"

extern char** environ;

namespace {

using Xeco = pruebas_remoto::Eco;

const char* const kIA = "local MCP [claude]";
const char* const kIB = "red API [gemini]";

std::array<int, 4> pixel(const Capture& c, int sx, int sy) {
  int x = sx - c.x, y = sy - c.y;
  const uint8_t* p = c.img.px.data() + (static_cast<size_t>(y) * c.img.w + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

std::string primerTexto(const ToolResult& r) {
  for (const auto& c : r.content)
    if (c.is_object() && c.value("type", "") == "text") return c.value("text", "");
  return "";
}

}  // namespace

class RemotoEscritorioX11 : public RemotoFixture {
 protected:
  InputSink sink;
  Xeco xeco;

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "sin pantalla";
    RemotoFixture::SetUp();
    resetRegistryForTests();
    toolsInicio();
    remotoInicio();
    sink.key = [](const keybdInput&) {};
    sink.mouse = [](const mouseInput&) {};
    setInputSink(&sink);
    vtSesionConsulta = [] { return SesionEstado::Libre; };
    ASSERT_TRUE(xeco.start("xeco vedada", 120, 140, 240, 160));
  }
  void TearDown() override {
    setInputSink(nullptr);
    vtSesionConsulta = nullptr;
    clk::setScale(1.0);
    RemotoFixture::TearDown();
  }
  static void bloquear(std::vector<std::string> apps) {
    vtRemotoCambiar([&](vtRemotoEstado& s) {
      s.Bloqueo = true;
      s.Apps = std::move(apps);
      s.ComandosLibres = true;
    });
  }
};

TEST_F(RemotoEscritorioX11, VentanaVedadaCubiertaDeGris) {
  auto wi = xeco.info();
  ASSERT_TRUE(wi);
  Rect r = wi->rect;
  int cx = r.x + r.w / 2, cy = r.y + r.h / 2;
  // Unblocked: the window's own red.
  auto libre = captureScreen(false);
  ASSERT_TRUE(libre) << libre.error().msg;
  EXPECT_EQ(pixel(*libre, cx, cy), (std::array<int, 4>{255, 0, 0, 255}));
  for (auto apps : {std::vector<std::string>{"xeco"}, std::vector<std::string>{"Vedada"}}) {
    bloquear(apps);
    for (bool all : {false, true}) {
      auto c = captureScreen(all);
      ASSERT_TRUE(c) << c.error().msg;
      const std::array<int, 4> gris{18, 18, 18, 255};
      // The whole rectangle, frame included, and nothing beside it.
      EXPECT_EQ(pixel(*c, cx, cy), gris);
      EXPECT_EQ(pixel(*c, std::max(r.x, c->x), std::max(r.y, c->y)), gris);
      EXPECT_EQ(pixel(*c, r.x + r.w - 1, r.y + r.h - 1), gris);
      if (r.x + r.w + 2 < c->x + c->img.w) {
        EXPECT_NE(pixel(*c, r.x + r.w + 1, cy), gris);
      }
    }
  }
  // A minimised window is not covered (nothing of it shows).
  ASSERT_TRUE(windowAction(xeco.handle, "minimizar"));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; i++) {
    auto w = xeco.info();
    gone = w && w->minimized;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(gone);
  EXPECT_TRUE(vtVentanasVedadas({"xeco"}).empty());
}

TEST_F(RemotoEscritorioX11, SesionBloqueadaNoDaCapturas) {
  vtSesionConsulta = [] { return SesionEstado::Bloqueada; };
  const std::string texto =
      "La sesión de Windows está bloqueada, así que no puedo ver la pantalla. Solo Velmiro la desbloquea; VANTO "
      "nunca escribe su contraseña. Mientras tanto puedo trabajar con archivos y comandos.";
  for (const char* origen : {kIA, "panel"}) {
    ToolResult r = callTool("captura_pantalla", Json::object(), origen);
    EXPECT_TRUE(r.isError) << origen;
    EXPECT_NE(primerTexto(r).find(texto), std::string::npos) << primerTexto(r);
  }
  vtSesionConsulta = [] { return SesionEstado::Fallo; };
  EXPECT_FALSE(callTool("captura_pantalla", Json::object(), kIA).isError);
}

TEST_F(RemotoEscritorioX11, ListaDeVentanasSinLaAppVedada) {
  bloquear({"xeco"});
  ToolResult ia = callTool("listar_ventanas", Json::object(), kIA);
  ToolResult dueno = callTool("listar_ventanas", Json::object(), "panel");
  ASSERT_FALSE(ia.isError);
  ASSERT_FALSE(dueno.isError);
  EXPECT_EQ(primerTexto(ia).find("xeco vedada"), std::string::npos) << primerTexto(ia);
  EXPECT_NE(primerTexto(dueno).find("xeco vedada"), std::string::npos) << primerTexto(dueno);
  ToolResult procs = callTool("listar_procesos", {{"limite", 1000}}, kIA);
  EXPECT_EQ(lower(primerTexto(procs)).find("xeco"), std::string::npos);
}

TEST_F(RemotoEscritorioX11, EntradaVedadaConLaAppEnFrente) {
  ASSERT_TRUE(xeco.alFrente());
  EXPECT_EQ(vtAppEnFrente(), "xeco");
  bloquear({"xeco"});
  const std::string frente =
      "La ventana de enfrente es de una app bloqueada por Velmiro. No puedo usar mouse, teclado ni portapapeles ahí.";
  for (const char* tool : {"clic", "escribir_texto", "portapapeles_leer", "boton_mouse", "mantener_teclas", "trazo_mouse",
                           "ui_accion"})
    EXPECT_EQ(vtRemotoFiltro(kIA, tool, Json::object()), frente) << tool;
  ToolResult r = callTool("clic", {{"x", 5}, {"y", 5}}, kIA);
  EXPECT_EQ(primerTexto(r), frente);
  EXPECT_EQ(vtRemotoFiltro(kIA, "leer_archivo", {{"ruta", "/tmp/x"}}), "");
  EXPECT_EQ(vtRemotoFiltro("panel", "clic", Json::object()), "");
}

TEST_F(RemotoEscritorioX11, UnaAppParaUnaIAALaVez) {
  ASSERT_TRUE(xeco.alFrente());
  // Holders age on the steady clock of the seam: 20 s pass in one real second, so the margins
  // below (20 s and more) are a second of real time.
  clk::setScale(0.05);
  auto texto = [](const ToolResult& r) { return r.isError ? primerTexto(r) : std::string(); };
  const std::string ocupada = std::string("La app xeco la está usando otra IA (") + kIA +
                              "). Espera a que termine (se libera sola a los 2 minutos sin uso) o pídele a Velmiro "
                              "que la libere en el panel.";
  EXPECT_EQ(texto(callTool("clic", {{"x", 5}, {"y", 5}}, kIA)), "");
  // Still held 100 s after A's last input call.
  clk::sleep(std::chrono::seconds(100));
  EXPECT_EQ(texto(callTool("escribir_texto", {{"texto", "x"}}, kIB)), ocupada);
  EXPECT_EQ(texto(callTool("listar_ventanas", Json::object(), kIB)), "");  // looking is not input
  EXPECT_EQ(texto(callTool("clic", {{"x", 5}, {"y", 5}}, "panel")), "");   // nor is the owner held
  auto lista = vtCandadoLista();
  ASSERT_EQ(lista.size(), 1u);
  EXPECT_EQ(lista[0].app, "xeco");
  EXPECT_EQ(lista[0].ia, kIA);
  EXPECT_GE(lista[0].hace, 100);
  // Free for B once 121 s have passed.
  clk::sleep(std::chrono::seconds(21));
  EXPECT_EQ(texto(callTool("escribir_texto", {{"texto", "x"}}, kIB)), "");
  lista = vtCandadoLista();
  ASSERT_EQ(lista.size(), 1u);
  EXPECT_EQ(lista[0].ia, kIB);
  EXPECT_LT(lista[0].hace, 20);
  EXPECT_TRUE(vtCandadoLiberar("xeco"));
  EXPECT_EQ(texto(callTool("clic", {{"x", 5}, {"y", 5}}, kIA)), "");
}

// The panel's "Apps en uso por IA": the holder shows in /panel/plus and an app named in capitals
// is released under its lower-case name.
TEST_F(RemotoEscritorioX11, PanelMuestraYLiberaLaApp) {
  ASSERT_TRUE(xeco.alFrente());
  ASSERT_FALSE(callTool("clic", {{"x", 5}, {"y", 5}}, kIA).isError);
  auto pedir = [](const std::string& method, const std::string& body) {
    HttpRequest r;
    r.method = method;
    r.body = body;
    HttpReply w;
    vtPanelPlusHandler(w, r);
    return std::pair{w.status, parseJSON(w.body).value_or(Json())};
  };
  auto [st, j] = pedir("GET", "");
  ASSERT_EQ(st, 200);
  ASSERT_EQ(j["candados"].size(), 1u);
  EXPECT_EQ(j["candados"][0]["app"], "xeco");
  EXPECT_EQ(j["candados"][0]["ia"], kIA);
  auto [st2, j2] = pedir("POST", R"({"accion":"liberar","app":"XECO"})");
  EXPECT_EQ(st2, 200);
  EXPECT_EQ(j2["ok"], true);
  EXPECT_TRUE(vtCandadoLista().empty());
  EXPECT_TRUE(pedir("GET", "").second["candados"].is_null());
}
