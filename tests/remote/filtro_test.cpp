// The gates through callTool with the real base tools registered: which calls an AI and the owner
// get refused, with which text, in which order, and what the activity log records.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/main.h"
#include "core/tools.h"
#include "remote/remoto.h"
#include "tests/remote/remoto_fixture.h"

namespace fs = std::filesystem;

namespace {

const char* const kIA = "local MCP [claude]";
const std::string kPausa =
    "Velmiro tomó el control de la PC desde el visor en vivo. Espera a que te lo devuelva (usa estado_control o "
    "vision_en_vivo para mirar) y luego sigue.";
const std::string kPanico = "VANTO está en modo pánico: Velmiro desconectó a todas las IAs. Solo él lo reactiva.";
const std::string kSeguridad = "Ese archivo es de la seguridad de VANTO y ninguna IA lo puede tocar.";
const std::string kCarpeta = "Esa carpeta está bloqueada por Velmiro para las IAs. Solo él la desbloquea.";
const std::string kApp = "Esa app está bloqueada por Velmiro para las IAs. Solo él la desbloquea.";
const std::string kCodificado = "Con el bloqueo encendido no corro comandos codificados.";
const std::string kComandos =
    "Con el bloqueo de apps encendido las IAs no pueden correr comandos (así nadie le da la vuelta al bloqueo). "
    "Velmiro puede permitirlo con su PIN en el panel.";

std::string primerTexto(const ToolResult& r) {
  for (const auto& c : r.content)
    if (c.is_object() && c.value("type", "") == "text") return c.value("text", "");
  return "";
}

}  // namespace

class FiltroTest : public RemotoFixture {
 protected:
  std::string tmp;
  InputSink sink;  // keys and buttons of an input call that should have been refused go nowhere

  void SetUp() override {
    RemotoFixture::SetUp();
    resetRegistryForTests();
    toolsInicio();
    remotoInicio();
    sink.key = [](const keybdInput&) {};
    sink.mouse = [](const mouseInput&) {};
    setInputSink(&sink);
    tmp = home.dir + "/trabajo";
    fs::create_directories(tmp);
    ASSERT_TRUE(writeFile(tmp + "/notas.txt", "hola"));
    std::string docs = home.dir + "/Documents";
    knownFolderSource = [docs](const std::string& which) { return which == "MyDocuments" ? docs : ""; };
    resetFolderCacheForTests();
  }
  void TearDown() override {
    setInputSink(nullptr);
    ganchos.motivoPausa = nullptr;
    RemotoFixture::TearDown();
  }

  static void bloqueo(bool libres) {
    vtRemotoCambiar([&](vtRemotoEstado& s) {
      s.Bloqueo = true;
      s.Apps = std::vector<std::string>{"chrome.exe", "KeePass.EXE", "vi"};
      s.Rutas = std::vector<std::string>{"%USERPROFILE%\\Documents\\Privado"};
      s.ComandosLibres = libres;
    });
  }
  // The refusal text of a call, "" when it ran.
  static std::string llamar(const std::string& tool, Json args, const std::string& origin = kIA) {
    ToolResult r = callTool(tool, std::move(args), origin);
    return r.isError ? primerTexto(r) : "";
  }
};

TEST_F(FiltroTest, ArchivosDeSeguridadConBloqueoApagado) {
  std::string cfg = cfgDir();
  struct Caso {
    std::string tool;
    Json args;
    std::string refusal;
  } casos[] = {
      {"leer_archivo", {{"ruta", cfg + "/config.json"}}, kSeguridad},
      {"leer_archivo", {{"ruta", cfg + "/otro.txt"}}, kSeguridad},
      {"leer_archivo", {{"ruta", "~/.config/VantoControlWindows/otro.txt"}}, kSeguridad},
      {"leer_archivo", {{"ruta", "%HOME%\\.config\\VantoControlWindows\\otro.txt"}}, kSeguridad},
      {"leer_archivo", {{"ruta", tmp + "/../.config//VantoControlWindows"}}, kSeguridad},
      {"leer_archivo", {{"ruta", "/en/otro/sitio/DUENO.json"}}, kSeguridad},
      {"leer_archivo", {{"ruta", tmp + "/candado.json"}}, kSeguridad},
      {"leer_archivo", {{"ruta", tmp + "/llaves-telefono.json"}}, kSeguridad},
      {"leer_archivo", {{"ruta", "x"}, {"extra", {{"contenido", "remoto.key"}}}}, kSeguridad},
      {"ejecutar_comando", {{"comando", "cat " + cfg + "/remoto.json"}}, kSeguridad},
      {"ejecutar_comando", {{"comando", "cp x REMOTO.KEY"}}, kSeguridad},
      // The free texts of the top level are not paths.
      {"escribir_archivo", {{"ruta", tmp + "/salida.txt"}, {"contenido", "menciona remoto.json y " + cfg}}, ""},
      {"leer_archivo", {{"ruta", tmp + "/notas.txt"}}, ""},
      {"ejecutar_comando", {{"comando", "echo hola"}}, ""},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(llamar(c.tool, c.args), c.refusal) << c.tool << " " << c.args.dump();
    // The owner's panel is never held back by the filter.
    if (c.tool == "leer_archivo") {
      EXPECT_NE(llamar(c.tool, c.args, "panel"), kSeguridad) << c.args.dump();
    }
  }
  EXPECT_EQ(*readFile(tmp + "/salida.txt"), "menciona remoto.json y " + cfg);
}

TEST_F(FiltroTest, BloqueoDeCarpetasAppsYComandos) {
  bloqueo(false);
  struct Caso {
    std::string tool;
    Json args;
    std::string refusal;
  } casos[] = {
      {"leer_archivo", {{"ruta", home.dir + "/DOCUMENTS//Privado\\x.txt"}}, kCarpeta},
      {"leer_archivo", {{"ruta", "%USERPROFILE%/documents/privado"}}, kCarpeta},
      {"leer_archivo", {{"ruta", "~/Documents/Privado/x.txt"}}, kCarpeta},
      {"leer_archivo", {{"ruta", "documentos\\Privado\\x.txt"}}, kCarpeta},
      {"leer_archivo", {{"ruta", home.dir + "/Documents/Otra/../Privado/x"}}, kCarpeta},
      {"escribir_archivo", {{"ruta", tmp + "/y.txt"}, {"contenido", "ver " + home.dir + "/Documents/Privado"}}, kCarpeta},
      {"abrir", {{"objetivo", "Chrome"}}, kApp},
      {"abrir", {{"objetivo", "C:\\Apps\\KEEPASS.exe"}}, kApp},
      {"escribir_archivo", {{"ruta", tmp + "/y.txt"}, {"contenido", "usa chrome"}}, kApp},
      // An entry in capitals keeps its extension; one of two letters never matches a text.
      {"leer_archivo", {{"ruta", tmp + "/keepass.txt"}}, ""},
      {"leer_archivo", {{"ruta", tmp + "/vi.txt"}}, ""},
      {"ejecutar_comando", {{"comando", "echo hola"}}, kComandos},
      {"ejecutar_comando", {{"comando", "powershell -e SQBFAFgA"}}, kCodificado},
      {"leer_archivo", {{"ruta", tmp + "/notas.txt"}}, ""},
  };
  ASSERT_TRUE(writeFile(tmp + "/keepass.txt", "k"));
  ASSERT_TRUE(writeFile(tmp + "/vi.txt", "v"));
  for (const auto& c : casos) {
    EXPECT_EQ(llamar(c.tool, c.args), c.refusal) << c.tool << " " << c.args.dump();
    if (c.tool == "leer_archivo" && !c.refusal.empty()) {
      EXPECT_NE(llamar(c.tool, c.args, "panel"), c.refusal) << c.args.dump();
    }
  }
  // Speech and notices may name a blocked app; a folder is still a folder there.
  EXPECT_EQ(vtRemotoFiltro(kIA, "hablar", {{"texto", "abre chrome"}}), "");
  EXPECT_EQ(vtRemotoFiltro(kIA, "notificar", {{"mensaje", "chrome listo"}}), "");
  EXPECT_EQ(vtRemotoFiltro(kIA, "hablar", {{"texto", home.dir + "/Documents/Privado"}}), kCarpeta);
  EXPECT_EQ(vtRemotoFiltro(kIA, "abrir", {{"objetivo", "chrome"}}), kApp);
}

TEST_F(FiltroTest, ComandosCodificadosEnTodasSusFormas) {
  bloqueo(true);
  const char* codificados[] = {"powershell -e SQBFAFgA", "pwsh -EC abc",        "powershell /enc abc",
                               "powershell -EncodedCommand abc", "pwsh\t-en\tabc", "powershell -enco",
                               "[Convert]::FromBase64String('x')", "powershell \xe2\x80\x93" "ec abc",
                               "powershell -encodedc:abc"};
  for (const char* c : codificados) EXPECT_EQ(llamar("ejecutar_comando", {{"comando", c}}), kCodificado) << c;
  const char* libres[] = {"echo hola", "ls -l", "grep -ex hola /dev/null", "echo e-mail"};
  for (const char* c : libres) EXPECT_EQ(llamar("ejecutar_comando", {{"comando", c}}), "") << c;
}

TEST_F(FiltroTest, PanicoDetieneATodaIA) {
  vtRemotoCambiar([](vtRemotoEstado& s) { s.Panico = true; });
  EXPECT_EQ(llamar("leer_archivo", {{"ruta", tmp + "/notas.txt"}}), kPanico);
  EXPECT_EQ(llamar("listar_carpeta", {{"ruta", tmp}}), kPanico);
  EXPECT_EQ(llamar("leer_archivo", {{"ruta", tmp + "/notas.txt"}}, "vanto local MCP [claude]"), kPanico);
  for (const char* dueno : {"panel", "panel visor", "vanto voz", "Vanto Panel"})
    EXPECT_EQ(llamar("leer_archivo", {{"ruta", tmp + "/notas.txt"}}, dueno), "") << dueno;
}

TEST_F(FiltroTest, OrdenDeLasPuertasYSuRegistro) {
  vtRemotoCambiar([](vtRemotoEstado& s) { s.Panico = true; });
  vtControlTomar();
  // Control held: input waits (the pause gate comes first); looking passes it and meets the panic.
  EXPECT_EQ(llamar("clic", {{"x", 1}, {"y", 1}}), kPausa);
  auto log = logSnapshot();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().origen, kIA);
  EXPECT_EQ(log.back().accion, "clic");
  EXPECT_FALSE(log.back().ok);
  EXPECT_EQ(log.back().res, "en pausa: Velmiro tiene el control");
  EXPECT_EQ(llamar("estado_control", Json::object()), kPanico);
  EXPECT_EQ(logSnapshot().back().res, kPanico);
  // An order an AI sent through the assistant waits like the AI itself.
  EXPECT_EQ(llamar("clic", {{"x", 1}, {"y", 1}}, "vanto local MCP [claude]"), kPausa);
  // The owner's calls pass every gate (asked directly: run for real, they would move the pointer of
  // the shared display).
  EXPECT_EQ(vtPausaIA("panel visor", "clic"), "");
  EXPECT_EQ(vtRemotoFiltro("panel visor", "clic", {{"x", 1}, {"y", 1}}), "");
  vtControlDevolver();
  EXPECT_EQ(llamar("clic", {{"x", 1}, {"y", 1}}), kPanico);
  // The manual-control pause of the desktop.
  vtRemotoCambiar([](vtRemotoEstado& s) { s.Panico = false; });
  ganchos.motivoPausa = [] { return std::string("Velmiro está usando el mouse en este momento."); };
  EXPECT_EQ(llamar("escribir_texto", {{"texto", "x"}}), "Velmiro está usando el mouse en este momento.");
  EXPECT_EQ(logSnapshot().back().res, "en pausa: Velmiro tiene el control");
  EXPECT_EQ(llamar("leer_archivo", {{"ruta", tmp + "/notas.txt"}}), "");
  EXPECT_EQ(vtPausaIA("panel", "escribir_texto"), "");
}

TEST_F(FiltroTest, ElSignoDeActividadVeCadaLlamada) {
  std::vector<std::string> vistos;
  ganchos.marcarActividad = [&](const std::string& o, const std::string& t) { vistos.push_back(o + "|" + t); };
  llamar("leer_archivo", {{"ruta", tmp + "/notas.txt"}});
  llamar("estado_control", Json::object(), "panel");
  ganchos.marcarActividad = nullptr;
  EXPECT_EQ(vistos, std::vector<std::string>({std::string(kIA) + "|leer_archivo", "panel|estado_control"}));
}

TEST_F(FiltroTest, InformeDeControl) {
  EXPECT_EQ(vtEstadoControl(), "");
  vtControlTomar();
  std::string hm = fmtLocal(clk::now(), "%H:%M");
  EXPECT_EQ(vtEstadoControl(), "Velmiro tomó el control desde el visor a las " + hm +
                                   ": no hagas acciones hasta que lo devuelva; solo puedes mirar.");
  vtControlDevolver();
  std::string m = vtEstadoControl();
  EXPECT_TRUE(startsWith(m, "Velmiro te devolvió el control a las ")) << m;
  EXPECT_TRUE(endsWith(m, ". Antes de seguir, mira la pantalla con vision_en_vivo: pudo haber cambiado o agregado cosas."));
  EXPECT_EQ(vtEstadoControl(), "");  // reported once
}

TEST_F(FiltroTest, LaUltimaLlamadaDeIAQuedaSellada) {
  EXPECT_EQ(vtUltimaIA(), clk::MonoTime{});
  llamar("leer_archivo", {{"ruta", tmp + "/notas.txt"}}, "panel");
  EXPECT_EQ(vtUltimaIA(), clk::MonoTime{});
  llamar("leer_archivo", {{"ruta", tmp + "/notas.txt"}});
  EXPECT_NE(vtUltimaIA(), clk::MonoTime{});
}

TEST_F(FiltroTest, ArchivoFalsoBloqueaALasIAs) {
  // A file changed outside: its switched-off block and free commands are not taken.
  vtRemotoCambiar([](vtRemotoEstado& s) {
    s.Apps = std::vector<std::string>{"chrome.exe"};
    s.ComandosLibres = true;
  });
  std::string txt = *readFile(json());
  txt.replace(txt.find("chrome"), 6, "chromx");
  ASSERT_TRUE(writeFile(json(), txt));
  reiniciar();
  EXPECT_EQ(llamar("ejecutar_comando", {{"comando", "echo hola"}}), kComandos);
  EXPECT_EQ(llamar("abrir", {{"objetivo", "chromx"}}), kApp);
}

TEST_F(FiltroTest, TextosDeArgumentosYRutas) {
  Json v = {{"a", "uno"}, {"b", {1, "dos", nullptr, true, {{"c", "tres"}}}}, {"d", 4}};
  EXPECT_EQ(vtTextosArgs(v), std::vector<std::string>({"uno", "dos", "tres"}));
  setenv("VT_PRUEBA", "Valor", 1);
  struct Caso {
    const char* in;
    const char* out;
  } casos[] = {{"C:/Users//Ana\\\\Docs/", "c:\\users\\ana\\docs"},
               {"$VT_PRUEBA/x", "valor\\x"},
               {"${VT_PRUEBA}y", "valory"},
               {"$NO_EXISTE_VT/x", "\\x"},
               {"a$", "a$"},
               {"", ""}};
  for (const auto& c : casos) EXPECT_EQ(vtNormRuta(c.in), c.out) << c.in;
  setenv("USERPROFILE", "C:\\Users\\Ana", 1);
  EXPECT_EQ(vtNormRuta("%USERPROFILE%\\Documents"), "c:\\users\\ana\\documents");
  unsetenv("USERPROFILE");
  EXPECT_EQ(vtNormRuta("%USERPROFILE%"), vtNormRuta(home.dir));
  // The path a tool really uses.
  EXPECT_EQ(vtNormRutaReal("~/a/../b"), vtNormRuta(home.dir + "/b"));
  EXPECT_EQ(vtNormRutaReal("dos\nlineas"), "");
}

TEST_F(FiltroTest, CoincidenciaDeApps) {
  struct Caso {
    std::vector<std::string> apps;
    std::string exe, title;
    bool match;
  } casos[] = {
      {{"chrome.exe"}, "C:\\Program Files\\Google\\chrome.exe", "", true},
      {{"chrome.exe"}, "/usr/lib/chromium/chrome", "", true},
      {{"chrome.exe"}, "", "Nueva pestaña - Google Chrome", true},
      {{"CHROME.EXE"}, "/opt/chrome", "Google Chrome", false},
      {{"CHROME.EXE"}, "", "visor de CHROME.EXE", true},
      {{"vi"}, "/usr/bin/vi", "", true},
      {{"vi"}, "/usr/bin/vim", "vi", false},
      {{"  Xterm "}, "/usr/bin/xterm", "", true},
      {{""}, "", "", false},
      {{"xeco"}, "", "", false},
  };
  for (const auto& c : casos) EXPECT_EQ(vtAppCoincide(c.apps, c.exe, c.title), c.match) << c.exe << " " << c.title;
  EXPECT_EQ(vtAppPreparar("Word.exe"), "word");
  EXPECT_EQ(vtAppPreparar(".exe"), "");
  EXPECT_EQ(vtAppPreparar("exe"), "exe");
  EXPECT_EQ(vtAppPreparar("KeePass.EXE"), "keepass.exe");
}

TEST_F(FiltroTest, LimpiadorDeListas) {
  bloqueo(false);
  auto limpiar = [](const std::string& origin, const std::string& tool, const std::string& text) {
    std::vector<Content> items = {textItem(text)};
    bool err = false;
    vtRemotoLimpiar(origin, tool, items, err);
    return items[0]["text"].get<std::string>();
  };
  std::string lista =
      "[{\"Id\":1,\"ProcessName\":\"chrome\",\"MainWindowTitle\":\"x\"},{\"Id\":2,\"ProcessName\":\"bash\","
      "\"MainWindowTitle\":\"\"}]";
  EXPECT_EQ(limpiar(kIA, "listar_procesos", lista), "{\"Id\":2,\"ProcessName\":\"bash\",\"MainWindowTitle\":\"\"}");
  EXPECT_EQ(limpiar("panel", "listar_procesos", lista), lista);
  EXPECT_EQ(limpiar(kIA, "leer_archivo", lista), lista);
  EXPECT_EQ(limpiar(kIA, "listar_ventanas", "uno\nGoogle Chrome\ndos"), "uno\ndos");
  EXPECT_EQ(limpiar(kIA, "listar_ventanas", "{\"ProcessName\":\"chrome\"}"), "");
}
