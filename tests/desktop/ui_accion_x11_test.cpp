// ui_accion's clicks and keyboard fall-backs on a fake provider, recorded by the input sink:
// which kinds click, which fall back to the keyboard, and what invisible mode leaves out.
#include <gtest/gtest.h>

#include "core/ganchos.h"
#include "core/tareas.h"
#include "core/tools.h"
#include "desktop_util.h"
#include "tests/core/entrada_sink.h"
#include "tests/core/test_util.h"

namespace {

// Runs `ui_accion` against a fake window with three controls and compares its answer with the
// mouse and key events the sink recorded. The provider decides whether an action succeeds
// natively; when it does not, the tool may click, type or refuse, depending on the kind of action
// and on invisible mode. The recorded events add up until `clear()`, so each case clears them
// before its call. The second test uses an incomplete provider, so that the control comes from the
// script's output instead.
class UiAccionX11 : public SinkTest {
 protected:
  FakeUia f;
  void SetUp() override {
    SinkTest::SetUp();
    // A skip in the base only returns from the base's own `SetUp`, so it has to be checked again
    // here.
    if (IsSkipped()) return;
    registrarEscritorio();
    f.windows = {{7, true, "Formulario", "form"}};
    f.front = 7;
    // The last field is the provider's answer to an action: "Hecho" reports "invocado", while the
    // empty one of the other two means the action could not be done and leads to the fall-backs.
    f.elems[7] = {{"Aceptar", "", "", 50000, {100, 100, 80, 30}, true, ""},
                  {"Campo", "", "", 50004, {100, 200, 60, 20}, true, ""},
                  {"Hecho", "", "", 50000, {300, 300, 10, 10}, true, "invocado"}};
    uianPonerProveedor(f.provider(true));
  }
  void TearDown() override {
    ganchos.invisibleActivo = nullptr;
    // Background tasks end before the provider is withdrawn, since it works on `f`.
    vtTareasParar();
    uianPonerProveedor(nullptr);
    SinkTest::TearDown();
  }
  std::vector<Evento> mouseEvents() {
    std::vector<Evento> m;
    for (const auto& e : events())
      if (e.kind == 'm' && e.flags != MEV_MOVE && e.flags != (MEV_MOVE | MEV_ABSOLUTE)) m.push_back(e);
    return m;
  }
  size_t keyCount() {
    size_t n = 0;
    for (const auto& e : events()) n += e.kind == 'k';
    return n;
  }
};

ToolResult call(const std::string& tool, Json args) { return callTool(tool, std::move(args), "panel prueba"); }

}  // namespace

TEST_F(UiAccionX11, FallbackMatrix) {
  const std::vector<Evento> click{mouse(MEV_LEFTDOWN), mouse(MEV_LEFTUP)};
  struct Case {
    std::string nombre, accion;
    bool invisible;
    std::string text;
    std::vector<Evento> mouse;
    // Says only whether any key was sent, not which ones.
    bool typed;
  };
  for (const auto& c : std::vector<Case>{
           {"Hecho", "invocar", false, "invocado: «Hecho» (Button) en «Formulario»", {}, false},
           {"Aceptar", "invocar", false, "no se podía invocar; hice clic: «Aceptar» (Button) en «Formulario»", click, false},
           {"Aceptar", "invocar", true, "ese control no permite 'invocar': «Aceptar» (Button) en «Formulario»", {}, false},
           {"Campo", "escribir", false, "escrito con el teclado: «Campo» (Edit) en «Formulario»", click, true},
           {"Campo", "escribir", true, "ese control no permite 'escribir': «Campo» (Edit) en «Formulario»", {}, false},
           {"Hecho", "escribir", false, "invocado: «Hecho» (Button) en «Formulario»", {}, false},
           // The click kinds click whatever invisible mode says: only the owner reaches them then.
           {"Aceptar", "clic", true, "clic en 140,115: «Aceptar» (Button) en «Formulario»", click, false},
           {"Aceptar", "doble_clic", false, "doble clic en 140,115: «Aceptar» (Button) en «Formulario»",
            {mouse(MEV_LEFTDOWN), mouse(MEV_LEFTUP), mouse(MEV_LEFTDOWN), mouse(MEV_LEFTUP)}, false},
           {"Aceptar", "clic_derecho", false, "clic derecho en 140,115: «Aceptar» (Button) en «Formulario»",
            {mouse(MEV_RIGHTDOWN), mouse(MEV_RIGHTUP)}, false},
       }) {
    clear();
    bool inv = c.invisible;
    // Set again for each row, with its own copy of the flag.
    ganchos.invisibleActivo = [inv] { return inv; };
    // `texto` goes with every action, even those that do not type.
    ToolResult r = call("ui_accion", {{"nombre", c.nombre}, {"accion", c.accion}, {"texto", "hola"}});
    // A control that does not allow the action gives an ordinary answer, not an error.
    EXPECT_FALSE(r.isError) << c.accion;
    EXPECT_EQ(textOf(r), c.text) << c.accion;
    EXPECT_EQ(mouseEvents(), c.mouse) << c.nombre << " " << c.accion << " invisible=" << c.invisible;
    EXPECT_EQ(keyCount() > 0, c.typed) << c.accion;
  }
  // Clicks go to the control's centre; the click kinds ask the provider for the focus first.
  auto pos = cursorPos();
  ASSERT_TRUE(pos);
  // Left by the last row's right click: 100 + 80 / 2 = 140 and 100 + 30 / 2 = 115 for "Aceptar". A
  // click on "Campo" would have left 130, 210.
  EXPECT_EQ(pos->x, 140);
  EXPECT_EQ(pos->y, 115);
  EXPECT_EQ(f.actions().back(), "Aceptar:enfocar:hola");
}

TEST_F(UiAccionX11, NeverClicksAControlWithoutSize) {
  // The script path keeps controls whose rectangle has no size: none of them is clicked.
  TempHome home;
  FakesOnPath path;
  // The fake window has no "Fantasma", and an incomplete provider then hands the request to the
  // script, whose output is set below.
  uianPonerProveedor(f.provider(false));
  EnvVar out("FAKE_PWSH_OUT",
             R"({"control":{"i":1,"nombre":"Fantasma","tipo":"Button","x":0,"y":0,"ancho":0,"alto":0},"hecho":"","ventana":"Formulario"})");
  for (const char* accion : {"clic", "doble_clic", "clic_derecho"}) {
    clear();
    ToolResult r = call("ui_accion", {{"nombre", "Fantasma"}, {"accion", accion}});
    // Unlike a refused action, a click that cannot be aimed is an error.
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(textOf(r), "Error: el control «Fantasma» no tiene tamaño en pantalla; no hago clic");
    EXPECT_TRUE(mouseEvents().empty()) << accion;
  }
  clear();
  // Invisible mode is off here, so a control with a size would have been clicked as in the matrix;
  // without one the fall-back gives the plain refusal.
  ToolResult r = call("ui_accion", {{"nombre", "Fantasma"}, {"accion", "invocar"}});
  EXPECT_EQ(textOf(r), "ese control no permite 'invocar': «Fantasma» (Button) en «Formulario»");
  EXPECT_TRUE(mouseEvents().empty());
}
