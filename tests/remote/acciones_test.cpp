// The owner's actions on the remote-mode state (with and without PIN), the lists, the summary,
// the panic and its reactivation through their seams, the keep-awake pass, the device scripts,
// the panel route and the AI tool.
#include <gtest/gtest.h>

#include "core/main_servidor.h"
#include "core/tools.h"
#include "core/tools_sistema.h"
#include "remote/remoto.h"
#include "tests/remote/remoto_fixture.h"

namespace {

struct Respuesta {
  std::string msg, err;
};
Respuesta accion(const std::string& a, const std::string& pin = "", const std::string& nuevo = "",
                 const std::vector<std::string>& lista = {}) {
  Respuesta r;
  r.msg = vtRemotoAccion(a, pin, nuevo, lista, r.err);
  return r;
}

using Lista = std::vector<std::string>;

}  // namespace

class AccionesTest : public RemotoFixture {
 protected:
  int bloqueos = 0;
  bool bloqueoFalla = false;
  std::vector<Lista> encendidos;
  VtApagado apagar;
  decltype(vtApagarDispositivos) apagarAntes = vtApagarDispositivos;
  decltype(vtEncenderDispositivos) encenderAntes = vtEncenderDispositivos;
  decltype(vtApagarMonitor) monitorAntes = vtApagarMonitor;

  void SetUp() override {
    RemotoFixture::SetUp();
    vtSesionConsulta = [] { return SesionEstado::Libre; };
    energiaBloquear = [this]() -> Status {
      bloqueos++;
      if (bloqueoFalla) return fail("no se pudo bloquear");
      return ok();
    };
    vtApagarDispositivos = [this] { return apagar; };
    vtEncenderDispositivos = [this](const Lista& ids) { encendidos.push_back(ids); };
    vtApagarMonitor = [] { return ok(); };
  }
  void TearDown() override {
    energiaBloquear = nullptr;
    vtSesionConsulta = nullptr;
    ganchos.revocarEnlaces = nullptr;
    vtApagarDispositivos = apagarAntes;
    vtEncenderDispositivos = encenderAntes;
    vtApagarMonitor = monitorAntes;
    RemotoFixture::TearDown();
  }
  static void conPin(const std::string& pin = "1234") {
    vtRemotoCambiar([&](vtRemotoEstado& s) { vtPonerPin(s, pin); });
  }
};

TEST_F(AccionesTest, LimpiarListaComoTabla) {
  struct Caso {
    Lista in;
    size_t max;
    Lista out;
  } casos[] = {
      {{"  Chrome ", "chrome", "banco"}, 200, {"Chrome", "banco"}},
      {{"", "   ", "a"}, 200, {"a"}},
      {{std::string(301, 'x'), std::string(300, 'y')}, 200, {std::string(300, 'y')}},
      {{"a", "b", "c"}, 2, {"a", "b"}},
  };
  for (const auto& c : casos) EXPECT_EQ(vtLimpiarLista(c.in, c.max), c.out);
  Lista mucho;
  for (int i = 0; i < 250; i++) mucho.push_back("app" + std::to_string(i));
  auto l = vtLimpiarLista(mucho, 200);
  ASSERT_EQ(l.size(), 200u);
  EXPECT_EQ(l.back(), "app199");
  EXPECT_FALSE(vtQuita({"Chrome", "Banco"}, {"banco", "CHROME"}));
  EXPECT_TRUE(vtQuita({"Chrome", "Banco"}, {"banco"}));
  EXPECT_FALSE(vtQuita({}, {}));
}

TEST_F(AccionesTest, ListasPidenPinSoloAlQuitar) {
  // Growing without any PIN.
  auto r = accion("apps", "", "", {"Chrome", "banco"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.msg, "Lista guardada (2).");
  // Same entries in other case: nothing removed, no PIN.
  r = accion("apps", "", "", {"CHROME", "Banco"});
  EXPECT_EQ(r.msg, "Lista guardada (2).");
  // Removing without a PIN ever made: the no-PIN text behind the prefix.
  r = accion("apps", "", "", {"banco"});
  EXPECT_EQ(r.err, "para quitar algo de la lista necesito tu PIN: todavía no creas tu PIN de VANTO: créalo en el panel");
  conPin();
  r = accion("apps", "9999", "", {"banco"});
  EXPECT_EQ(r.err, "para quitar algo de la lista necesito tu PIN: PIN incorrecto");
  EXPECT_EQ(vtRemotoCopia().Apps, (Lista{"CHROME", "Banco"}));
  r = accion("apps", "1234", "", {"banco"});
  EXPECT_EQ(r.msg, "Lista guardada (1).");
  EXPECT_EQ(vtRemotoCopia().Apps, (Lista{"banco"}));
  r = accion("rutas", "", "", {"C:\\Privado"});
  EXPECT_EQ(vtRemotoCopia().Rutas, (Lista{"C:\\Privado"}));
}

TEST_F(AccionesTest, TablaDeAccionesSinYConPin) {
  struct Caso {
    const char* accion;
    const char* sinPin;  // the error without any PIN ("" when it needs none)
    const char* mensaje;
    std::function<bool(const vtRemotoEstado&)> efecto;
  } casos[] = {
      {"activar", "", "Modo remoto encendido: la PC no se dormirá ni se bloqueará por inactividad mientras esté así.",
       [](const vtRemotoEstado& e) { return e.Activo; }},
      {"desactivar", "", "Modo remoto apagado: la PC vuelve a su ahorro de energía normal.",
       [](const vtRemotoEstado& e) { return !e.Activo; }},
      {"bloqueo_on", "", "Bloqueo de apps y carpetas sensibles encendido.",
       [](const vtRemotoEstado& e) { return e.Bloqueo; }},
      {"bloqueo_off", "todavía no creas tu PIN de VANTO: créalo en el panel",
       "Bloqueo quitado con tu PIN. Las IAs ya pueden usar esas apps y carpetas.",
       [](const vtRemotoEstado& e) { return !e.Bloqueo; }},
      {"comandos_libres_on", "todavía no creas tu PIN de VANTO: créalo en el panel",
       "Listo: con el bloqueo encendido las IAs sí podrán correr comandos.",
       [](const vtRemotoEstado& e) { return e.ComandosLibres; }},
      {"comandos_libres_off", "", "Listo: con el bloqueo encendido las IAs no podrán correr comandos.",
       [](const vtRemotoEstado& e) { return !e.ComandosLibres; }},
      {"apagar_monitor", "", "Monitor apagado (se prende con el mouse o el teclado).",
       [](const vtRemotoEstado&) { return true; }},
      {"reactivar", "todavía no creas tu PIN de VANTO: créalo en el panel", "VANTO no estaba en modo pánico.",
       [](const vtRemotoEstado& e) { return !e.Panico; }},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.accion);
    auto r = accion(c.accion, "1234");
    if (*c.sinPin) {
      EXPECT_EQ(r.err, c.sinPin);
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.msg, c.mensaje);
      EXPECT_TRUE(c.efecto(vtRemotoCopia()));
    }
  }
  conPin();
  vtRemotoCambiar([](vtRemotoEstado& e) { e.Bloqueo = true; });
  for (const auto& c : casos) {
    SCOPED_TRACE(std::string("con PIN ") + c.accion);
    if (*c.sinPin) EXPECT_EQ(accion(c.accion, "0000").err, "PIN incorrecto");
    auto r = accion(c.accion, "1234");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.msg, c.mensaje);
    EXPECT_TRUE(c.efecto(vtRemotoCopia()));
  }
  EXPECT_EQ(accion("volar").err, "acción desconocida");
}

TEST_F(AccionesTest, CrearYCambiarPin) {
  EXPECT_EQ(accion("pin_crear", "", " 1234").err,
            "el PIN debe tener de 4 a 64 caracteres, sin espacios al inicio o al final");
  EXPECT_EQ(accion("pin_crear", "", "123").err,
            "el PIN debe tener de 4 a 64 caracteres, sin espacios al inicio o al final");
  EXPECT_EQ(accion("pin_crear", "", "1234").msg,
            "PIN creado. Guárdalo bien: VANTO solo guarda una huella cifrada, no el PIN.");
  EXPECT_EQ(accion("pin_crear", "", "5678").err, "ya tienes PIN; usa cambiar PIN");
  // A bad new PIN comes first and counts no miss.
  EXPECT_EQ(accion("pin_cambiar", "mal", "12").err, "el PIN nuevo debe tener de 4 a 64 caracteres");
  EXPECT_EQ(vtRemotoCopia().Fallos, 0);
  EXPECT_EQ(accion("pin_cambiar", "mal", "5678").err, "PIN incorrecto");
  EXPECT_EQ(vtRemotoCopia().Fallos, 1);
  EXPECT_EQ(accion("pin_cambiar", "1234", "5678").msg, "PIN cambiado.");
  EXPECT_TRUE(vtDuenoPinOk("5678"));
}

TEST_F(AccionesTest, ResumenDelEstado) {
  EXPECT_EQ(vtRemotoResumen(), "Modo remoto apagado, pantalla negra quitada, bloqueo de apps apagado (0 apps, 0 carpetas).");
  vtRemotoCambiar([](vtRemotoEstado& e) {
    e.Activo = e.Privacidad = e.Bloqueo = e.Panico = true;
    e.Apps = Lista{"a", "b"};
    e.Rutas = Lista{"c"};
  });
  vtSesionConsulta = [] { return SesionEstado::Bloqueada; };
  EXPECT_EQ(vtRemotoResumen(),
            "Modo remoto encendido, pantalla negra puesta, bloqueo de apps encendido (2 apps, 1 carpetas), MODO PÁNICO "
            "ACTIVO. La sesión de Windows está bloqueada.");
}

TEST_F(AccionesTest, PanicoYReactivacion) {
  conPin();
  ganchos.revocarEnlaces = [](const std::string& o) { return o == "panel" ? 3 : -1; };
  apagar.ids = {"pactl:mic1", "pactl:mic2"};
  apagar.camarasSinApagar = 1;
  vtControlTomar();
  auto r = accion("panico");
  EXPECT_EQ(r.msg,
            "Pánico activado: todas las IAs desconectadas (ninguna llamada nueva pasa; las que ya corrían terminan "
            "solas), 3 enlaces revocados, 2 cámaras y micrófonos apagados y la PC bloqueada. No pude apagar 1 cámara: "
            "este sistema pide permisos de administrador para eso. Solo tú lo reactivas con tu PIN en el panel.");
  EXPECT_EQ(bloqueos, 1);
  EXPECT_FALSE(vtControlTomado());
  auto e = vtRemotoCopia();
  EXPECT_TRUE(e.Panico);
  EXPECT_FALSE(e.PanicoDesde.esCero());
  EXPECT_EQ(e.Apagados, (Lista{"pactl:mic1", "pactl:mic2"}));
  // Every AI call is refused now; the owner's pass.
  EXPECT_NE(vtRemotoFiltro("local MCP [claude]", "listar_ventanas", Json::object()), "");
  EXPECT_EQ(vtRemotoFiltro("panel", "listar_ventanas", Json::object()), "");
  EXPECT_EQ(accion("panico").msg, "El modo pánico ya estaba activo.");
  EXPECT_EQ(bloqueos, 1);
  // The state survives a restart.
  reiniciar();
  EXPECT_TRUE(vtPanicoActivo());
  EXPECT_EQ(accion("reactivar", "0000").err, "PIN incorrecto");
  EXPECT_TRUE(vtPanicoActivo());
  r = accion("reactivar", "1234");
  EXPECT_EQ(r.msg,
            "Listo, VANTO está activo otra vez y las cámaras y micrófonos volvieron a encenderse. Los enlaces revocados "
            "no regresan: crea nuevos si los necesitas.");
  ASSERT_EQ(encendidos.size(), 1u);
  EXPECT_EQ(encendidos[0], (Lista{"pactl:mic1", "pactl:mic2"}));
  e = vtRemotoCopia();
  EXPECT_FALSE(e.Panico);
  EXPECT_TRUE(e.PanicoDesde.esCero());
  EXPECT_TRUE(e.Apagados.empty());
}

TEST_F(AccionesTest, PanicoDiceLoQueNoPudo) {
  bloqueoFalla = true;
  auto r = vtPanico("voz local");
  EXPECT_EQ(r,
            "Pánico activado: todas las IAs desconectadas (ninguna llamada nueva pasa; las que ya corrían terminan "
            "solas), 0 enlaces revocados, 0 cámaras y micrófonos apagados; no pude bloquear la PC. Solo tú lo "
            "reactivas con tu PIN en el panel.");
}

TEST_F(AccionesTest, GuionesDeDispositivos) {
  std::string p = vtPanicoScript();
  for (const char* parte : {"Get-PnpDevice -Class Camera,Image -Status OK", "SWD\\MMDEVAPI\\{0.0.1.*",
                            "Disable-PnpDevice -InstanceId $d.InstanceId -Confirm:$false", "'OFF|'"})
    EXPECT_NE(p.find(parte), std::string::npos) << parte;
  std::string re = vtReactivarScript({"a'b", "USB\\VID_1"});
  EXPECT_NE(re.find("@('a''b','USB\\VID_1')"), std::string::npos) << re;
  EXPECT_NE(re.find("Enable-PnpDevice -InstanceId $i -Confirm:$false"), std::string::npos);
  EXPECT_EQ(vtLeerApagados("OFF|USB\\1\r\n  OFF|SWD\\MMDEVAPI\\{0.0.1.00}  \nruido\nOFF|\n"),
            (Lista{"USB\\1", "SWD\\MMDEVAPI\\{0.0.1.00}", ""}));
}

TEST_F(AccionesTest, MantenerDespiertoComoTabla) {
  auto t0 = clk::MonoTime{} + std::chrono::hours(1);
  using std::chrono::seconds;
  const clk::MonoTime nunca{};
  struct Caso {
    const char* nombre;
    bool activo, panico;
    clk::MonoTime ia, toque;
    bool antes;
    bool sostener;
    uint32_t flags;
  } casos[] = {
      {"activo", true, false, nunca, nunca, false, true, 0x80000003u},
      {"IA a 179 s", false, false, t0 - seconds(179), nunca, false, true, 0x80000001u},
      {"IA a 181 s, antes sostenía", false, false, t0 - seconds(181), nunca, true, false, 0x80000000u},
      {"IA a 181 s, ya suelto", false, false, t0 - seconds(181), nunca, false, false, 0},
      {"visor a 119 s", false, false, nunca, t0 - seconds(119), false, true, 0x80000001u},
      {"visor a 121 s", false, false, nunca, t0 - seconds(121), false, false, 0},
      {"pánico", true, true, t0, t0, true, false, 0x80000000u},
      {"nada nunca", false, false, nunca, nunca, false, false, 0},
  };
  for (const auto& c : casos) {
    auto p = vtDespiertoPaso(c.activo, c.panico, c.ia, c.toque, t0, c.antes);
    EXPECT_EQ(p.sostener, c.sostener) << c.nombre;
    EXPECT_EQ(p.flags, c.flags) << c.nombre;
  }
}

TEST_F(AccionesTest, RutaDelPanel) {
  HttpRequest g;
  g.method = "GET";
  HttpReply w;
  vtRemotoPanelHandler(w, g);
  EXPECT_EQ(w.status, 200);
  auto j = parseJSON(w.body);
  ASSERT_TRUE(j);
  EXPECT_FALSE(j->contains("ok"));
  for (const char* k : {"activo", "privacidad", "bloqueo", "apps", "rutas", "panico", "comandos_libres", "tiene_pin",
                        "sesion_bloqueada", "aviso", "resumen"})
    EXPECT_TRUE(j->contains(k)) << k;
  EXPECT_EQ((*j)["tiene_pin"], false);

  struct Caso {
    std::string body;
    bool cut;
    int status;
    std::string esperado;
  } casos[] = {
      {"no json", false, 400, R"({"error":"datos inválidos"})"},
      {R"({"accion":3})", false, 400, R"({"error":"datos inválidos"})"},
      {R"({"accion":"apps","lista":"x"})", false, 400, R"({"error":"datos inválidos"})"},
      {R"({"accion":"activar"})", true, 400, R"({"error":"datos inválidos"})"},
      {R"({"accion":"volar"})", false, 200, R"({"error":"acción desconocida","ok":false})"},
      {R"({"accion":"apps","lista":["a","b"]})", false, 200, R"({"mensaje":"Lista guardada (2).","ok":true})"},
  };
  for (const auto& c : casos) {
    HttpRequest p;
    p.method = "POST";
    p.body = c.body;
    p.bodyCut = c.cut;
    HttpReply rw;
    vtRemotoPanelHandler(rw, p);
    EXPECT_EQ(rw.status, c.status) << c.body;
    EXPECT_EQ(trim(rw.body), c.esperado) << c.body;
  }
}

TEST_F(AccionesTest, HerramientaModoRemoto) {
  resetRegistryForTests();
  remotoInicio();
  remotoInicio2();
  auto texto = [](const ToolResult& r) { return r.content.empty() ? "" : r.content[0].value("text", ""); };
  auto r = callTool("modo_remoto", Json{{"accion", "estado"}}, "local MCP [claude]");
  EXPECT_FALSE(r.isError);
  EXPECT_EQ(texto(r), vtRemotoResumen());
  r = callTool("modo_remoto", Json{{"accion", "activar"}}, "local MCP [claude]");
  EXPECT_EQ(texto(r), "Modo remoto encendido: la PC no se dormirá ni se bloqueará por inactividad mientras esté así.");
  EXPECT_TRUE(vtRemotoCopia().Activo);
  for (const char* a : {"bloqueo_off", "reactivar", "panico", "pin_crear", ""}) {
    r = callTool("modo_remoto", Json{{"accion", a}}, "local MCP [claude]");
    EXPECT_TRUE(r.isError) << a;
    EXPECT_EQ(texto(r), "Error: acción no permitida para una IA") << a;
  }
  // The hooks of the assistant's orders are filled.
  ASSERT_TRUE(ganchos.remotoAccion);
  std::string err;
  EXPECT_EQ(ganchos.remotoAccion("desactivar", "", "", {}, err),
            "Modo remoto apagado: la PC vuelve a su ahorro de energía normal.");
  ASSERT_TRUE(ganchos.panico);
  EXPECT_NE(ganchos.panico("voz local").find("Pánico activado"), std::string::npos);
  vtTareasParar();
  resetRegistryForTests();
  ganchos = Ganchos{};
}
