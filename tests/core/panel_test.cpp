// The panel page put together from the frame and the modules' fragments.
#include "core/panel.h"

#include <gtest/gtest.h>

#include "core/ganchos.h"
#include "core/main_servidor.h"
#include "core/puente.h"
#include "core/util.h"

namespace {
size_t count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

struct Panel : ::testing::Test {
  decltype(ganchos.controlAcceso) gate = ganchos.controlAcceso;  // the relay's step fills it
  void TearDown() override {
    // The agent's own cards again, for the tests of the served page.
    panelOlvidarParaPruebas();
    servidorInicio();
    puenteInicio();
    ganchos.controlAcceso = gate;
  }
};
}  // namespace

TEST_F(Panel, CardsFollowTheirPlacesNotTheOrderTheyCameIn) {
  panelOlvidarParaPruebas();
  panelTarjeta(kTarjetaMonitor, "<section class=\"card\" id=\"c10\"><h2>Monitor de seguridad</h2></section>");
  panelTarjeta(kTarjetaCuenta, "<section class=\"card\" id=\"c1\"><h2>Mi cuenta</h2></section>");
  panelTarjeta(kTarjetaHistorial, "<section class=\"card\" id=\"c29\"><h2>Historial</h2></section>");
  panelTarjeta(kTarjetaVanto, "<section class=\"card\" id=\"c6\"><h2>Vanto</h2></section>");
  std::string p = panelPagina();
  size_t a = p.find("id=\"c1\""), b = p.find("id=\"c6\""), c = p.find("id=\"c10\""), d = p.find("id=\"c29\"");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  // Every card inside the grid, and the placeholders gone.
  EXPECT_LT(p.find("<main id=\"tarjetas\">"), a);
  EXPECT_GT(p.find("</main>"), d);
  EXPECT_EQ(p.find("{{TARJETAS}}"), std::string::npos);
  EXPECT_EQ(p.find("{{ESTILOS}}"), std::string::npos);
  EXPECT_EQ(p.find("{{GUIONES}}"), std::string::npos);
  EXPECT_EQ(count(p, "{{TOKEN}}"), 1u);
}

TEST_F(Panel, StylesAndScriptsJoinThePagesOwnInCardOrder) {
  panelOlvidarParaPruebas();
  panelTarjeta(kTarjetaActividad,
               "<section class=\"card\"><h2>B</h2></section>\n<style>\n.b{}\n</style>\n<script>\nvar b = 2;\n</script>\n");
  panelTarjeta(kTarjetaRemota,
               "<script>var a = 1;</script><section class=\"card\"><h2>A</h2></section><style>.a{}</style>");
  std::string p = panelPagina();
  // One style sheet and one script, with the cards' parts in card order.
  EXPECT_EQ(count(p, "<style>"), 1u);
  EXPECT_EQ(count(p, "<script>"), 1u);
  size_t styleEnd = p.find("</style>"), scriptAt = p.find("<script>"), scriptEnd = p.find("</script>");
  EXPECT_LT(p.find(".a{}"), p.find(".b{}"));
  EXPECT_LT(p.find(".b{}"), styleEnd);
  EXPECT_GT(p.find("var a = 1;"), scriptAt);
  EXPECT_LT(p.find("var a = 1;"), p.find("var b = 2;"));
  EXPECT_LT(p.find("var b = 2;"), scriptEnd);
  // The cards' scripts come after the shared script and before the page starts.
  EXPECT_LT(p.find("function vtAlArrancar"), p.find("var a = 1;"));
  EXPECT_GT(p.find("function arrancar()"), p.find("var b = 2;"));
  // The markup keeps no trace of the moved blocks.
  EXPECT_NE(p.find("<section class=\"card\"><h2>A</h2></section>"), std::string::npos);
}

TEST_F(Panel, PiecesFillTheHolesOfCardsAndTheFrame) {
  panelOlvidarParaPruebas();
  panelTarjeta(kTarjetaPermisos, "<section class=\"card\"><h2>Permisos</h2><!--{{hueco:pantalla}}--></section>");
  panelPieza("pantalla", "<div id=\"presencia\"></div><script>var pres = 1;</script>");
  panelPieza("tema", "<select id=\"tema\"></select>");
  panelPieza("pantalla", "<div id=\"presencia2\"></div>");  // a later piece replaces the first
  std::string p = panelPagina();
  EXPECT_NE(p.find("<h2>Permisos</h2><div id=\"presencia2\"></div></section>"), std::string::npos);
  EXPECT_EQ(p.find("presencia\""), std::string::npos);
  EXPECT_EQ(p.find("var pres = 1;"), std::string::npos);
  EXPECT_NE(p.find("<span id=\"temaSlot\"><select id=\"tema\"></select></span>"), std::string::npos);
}

TEST_F(Panel, TheAgentsOwnCardsStandInThePanelsOrder) {
  panelOlvidarParaPruebas();
  puenteInicio();  // the relay's card arrives before the server's
  servidorInicio();
  std::string p = panelPagina();
  const char* ids[] = {"card-remota", "card-red", "card-permisos", "card-botones", "card-conexiones", "card-actividad"};
  size_t last = 0;
  for (const char* id : ids) {
    size_t at = p.find(std::string("id=\"") + id + "\"");
    ASSERT_NE(at, std::string::npos) << id;
    EXPECT_GT(at, last) << id;
    last = at;
  }
}
