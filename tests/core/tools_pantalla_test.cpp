// Base tools of screen, input, apps and windows: their records, the Windows scripts and console
// lines as text, the readers of their output, and the native process and window lists.
#include <gtest/gtest.h>

#include "core/ps.h"
#include "core/tools.h"
#include "core/tools_base.h"
#include "core/tools_pantalla.h"

namespace {

Tool* find(const std::string& name) {
  auto it = toolByName.find(name);
  return it == toolByName.end() ? nullptr : it->second;
}

class Registro : public ::testing::Test {
 protected:
  void SetUp() override {
    resetRegistryForTests();
    toolsInicio();
  }
  void TearDown() override { resetRegistryForTests(); }
};

}  // namespace

TEST_F(Registro, ThirtyTwoRecordsInListingOrder) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"captura_pantalla", "pantalla"}, {"info_pantalla", "pantalla"}, {"mover_mouse", "entrada"},
      {"clic", "entrada"},              {"arrastrar", "entrada"},      {"rueda_mouse", "entrada"},
      {"posicion_mouse", "entrada"},    {"escribir_texto", "entrada"}, {"presionar_teclas", "entrada"},
      {"abrir", "apps"},                {"listar_procesos", "apps"},   {"listar_ventanas", "apps"},
      {"ventana", "apps"},              {"cerrar_app", "apps"},        {"listar_carpeta", "archivos"},
      {"leer_archivo", "archivos"},     {"escribir_archivo", "archivos"}, {"crear_carpeta", "archivos"},
      {"mover_archivo", "archivos"},    {"copiar_archivo", "archivos"}, {"borrar", "archivos"},
      {"info_archivo", "archivos"},     {"buscar_archivos", "archivos"}, {"ejecutar_comando", "comandos"},
      {"info_sistema", "sistema"},      {"volumen", "sistema"},        {"portapapeles_leer", "sistema"},
      {"portapapeles_escribir", "sistema"}, {"hablar", "sistema"},     {"notificar", "sistema"},
      {"energia", "energia"},           {"despertar_pc", "energia"},
  };
  ASSERT_EQ(toolList.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(toolList[i]->Name, want[i].first) << i;
    EXPECT_EQ(toolList[i]->Cat, want[i].second) << want[i].first;
    EXPECT_TRUE(toolList[i]->Fn) << want[i].first;
    EXPECT_EQ(toolList[i]->Schema["type"], "object");
    EXPECT_TRUE(toolList[i]->Schema["properties"].is_object()) << want[i].first;
  }
}

TEST_F(Registro, DescriptionsAreExact) {
  // The backslashes are characters of the texts: two in each pair of abrir, one before the n.
  EXPECT_EQ(find("abrir")->Desc,
            "Abre un programa, archivo, carpeta o URL (ej. 'notepad', 'chrome', 'C:\\\\ruta\\\\archivo.pdf', "
            "'https://...', 'ms-settings:', 'Escritorio').");
  EXPECT_NE(find("escribir_texto")->Desc.find("(acentos, ñ, emojis; \\n = Enter)"), std::string::npos);
  EXPECT_TRUE(startsWith(find("listar_carpeta")->Desc,
                         "Lista el contenido de una carpeta. Acepta rutas como 'C:\\\\Users', '%USERPROFILE%'"));
  EXPECT_EQ(find("rueda_mouse")->Desc,
            "Desplaza (scroll). cantidad positiva = arriba, negativa = abajo. horizontal=true para lateral.");
  EXPECT_EQ(find("cerrar_app")->Desc,
            "Cierra un programa por nombre (ej. 'notepad.exe' o 'chrome') o por PID. forzar=true lo termina a la fuerza.");
}

TEST_F(Registro, SchemasCarryTheTableArguments) {
  Json cap = find("captura_pantalla")->Schema;
  EXPECT_FALSE(cap.contains("required"));
  EXPECT_EQ(cap["properties"]["formato"]["enum"], Json::array({"jpeg", "png"}));
  EXPECT_EQ(cap["properties"]["ancho_max"]["description"],
            "Ancho máximo de la imagen en píxeles (por defecto 1366; 0 = tamaño real)");

  EXPECT_EQ(find("arrastrar")->Schema["required"], Json::array({"x1", "y1", "x2", "y2"}));
  EXPECT_EQ(find("arrastrar")->Schema["properties"]["x1"]["description"], "");
  EXPECT_EQ(find("ventana")->Schema["required"], Json::array({"accion"}));
  EXPECT_EQ(find("ventana")->Schema["properties"]["accion"]["enum"],
            Json::array({"enfocar", "minimizar", "maximizar", "restaurar", "cerrar"}));
  EXPECT_EQ(find("escribir_texto")->Schema["required"], Json::array({"texto"}));
  EXPECT_EQ(find("buscar_archivos")->Schema["required"], Json::array({"carpeta", "patron"}));
  EXPECT_TRUE(find("info_pantalla")->Schema["properties"].empty());
  EXPECT_FALSE(find("info_pantalla")->Schema.contains("required"));

  // The pointer tools share the coordenadas property and never require it.
  for (const char* t : {"mover_mouse", "clic", "arrastrar", "rueda_mouse"}) {
    Json s = find(t)->Schema;
    EXPECT_TRUE(s["properties"].contains("coordenadas")) << t;
    EXPECT_EQ(s["properties"]["coordenadas"], coordenadas) << t;
    for (const auto& r : s.value("required", Json::array())) EXPECT_NE(r, "coordenadas") << t;
  }
}

TEST(PsQuote, DoublesEveryKindOfSingleQuote) {
  struct Case { std::string in, want; };
  for (const auto& c : std::vector<Case>{
           {"abc", "'abc'"},
           {"it's", "'it''s'"},
           {"a\u2018b", "'a\u2018\u2018b'"},
           {"a\u2019b", "'a\u2019\u2019b'"},
           {"a\u201Ab", "'a\u201A\u201Ab'"},
           {"a\u201Bb", "'a\u201B\u201Bb'"},
           {"'\u2019", "'''\u2019\u2019'"},
           {"", "''"},
       }) {
    EXPECT_EQ(psQuote(c.in), c.want) << c.in;
  }
}

TEST(ScriptsWindows, ListsAndWindowLookups) {
  EXPECT_EQ(psListarProcesos("", 80),
            "$p = Get-Process\r\n$p | Sort-Object WS -Descending | Select-Object -First 80 "
            "Id,ProcessName,@{Name='MemMB';Expression={[math]::Round($_.WS/1MB,1)}},MainWindowTitle | ConvertTo-Json -Compress\r\n");
  // The filter enters only as a quoted literal: a typographic quote cannot end it.
  std::string s = psListarProcesos("x\u2019; rm", 5);
  EXPECT_NE(s.find("$_.ProcessName -like '*x\u2019\u2019; rm*' -or $_.MainWindowTitle -like '*x\u2019\u2019; rm*'"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("Select-Object -First 5 "), std::string::npos);
  EXPECT_EQ(psListarVentanas(),
            "Get-Process | Where-Object { $_.MainWindowTitle -ne '' } | Select-Object Id,ProcessName,MainWindowTitle | "
            "ConvertTo-Json -Compress\r\n");
  EXPECT_EQ(psVentanaPorPid(4242), "(Get-Process -Id 4242 -ErrorAction SilentlyContinue).MainWindowHandle\r\n");
  EXPECT_EQ(psVentanaPorTitulo("Bloc 'x'"),
            "(Get-Process | Where-Object { $_.MainWindowTitle -like '*Bloc ''x''*' } | Select-Object -First 1).MainWindowHandle\r\n");
}

TEST(ScriptsWindows, ConsoleLines) {
  EXPECT_EQ(runCmdLinea("dir"), "cmd.exe /S /C \"chcp 65001 >nul & dir\"");
  EXPECT_EQ(taskkillPid(1234, true), "taskkill /PID 1234 /T /F");
  EXPECT_EQ(taskkillPid(1234, false), "taskkill /PID 1234 /T");
  struct Case { std::string name; bool forzar; std::string want; };
  for (const auto& c : std::vector<Case>{
           {"chrome", true, "taskkill /IM \"chrome.exe\" /T /F"},
           {"NOTEPAD.EXE", true, "taskkill /IM \"NOTEPAD.EXE\" /T /F"},
           {"Mi App", false, "taskkill /IM \"Mi App.exe\" /T"},
       }) {
    auto r = taskkillNombre(c.name, c.forzar);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.want);
  }
  for (const char* bad : {"a&b", "a|b", "a<b", "a>b", "a^b", "a\"b", "a\r\ncalc", "a%0b\x01"}) {
    auto r = taskkillNombre(bad, true);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().msg, "nombre inválido");
  }
  EXPECT_EQ(taskkillNombre("", true).error().msg, "indica nombre o pid");

  auto l = abrirLineaCmd("notepad", "C:/a.txt");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, "cmd.exe /S /C \"start \"\" \"notepad\" C:/a.txt\"");
  EXPECT_EQ(*abrirLineaCmd("calc", ""), "cmd.exe /S /C \"start \"\" \"calc\" \"");
  for (auto [t, a] : std::vector<std::pair<std::string, std::string>>{
           {"a&b", ""}, {"a", "x|y"}, {"a\"", ""}, {"a", "x\ny"}, {"a^", ""}}) {
    EXPECT_FALSE(abrirLineaCmd(t, a)) << t << " " << a;
  }
}

TEST(ScriptsWindows, ListOutputReader) {
  struct Case { RunOut in; bool ok; std::string want; };
  for (const auto& c : std::vector<Case>{
           {{"[{\"Id\":1}]", 0, ""}, true, "[{\"Id\":1}]"},
           {{"", 0, ""}, true, ""},
           {{"{\"Id\":4}", 1, ""}, true, "{\"Id\":4}"},
           {{"Select-Object : No se puede validar el argumento", 1, ""}, false,
            "PowerShell falló (código 1): Select-Object : No se puede validar el argumento"},
           {{"", 1, ""}, false, "PowerShell falló (código 1): "},
           {{"[{\"Id\"", -1, "tiempo de espera agotado"}, false, "tiempo de espera agotado"},
       }) {
    auto r = psSalidaLista(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in.out;
    EXPECT_EQ(r ? *r : r.error().msg, c.want);
  }
}

TEST(ScriptsWindows, HandleReader) {
  struct Case { RunOut in; bool ok; uint64_t h; std::string err; };
  for (const auto& c : std::vector<Case>{
           {{"  723456\r\n", 0, ""}, true, 723456, ""},
           {{"0", 0, ""}, false, 0, "no se encontró la ventana"},
           {{"", 0, ""}, false, 0, "no se encontró la ventana"},
           {{"12ab", 0, ""}, false, 0, "no se encontró la ventana"},
           {{"-5", 0, ""}, false, 0, "no se encontró la ventana"},
           {{"", -1, "tiempo de espera agotado"}, false, 0, "tiempo de espera agotado"},
       }) {
    auto r = psSalidaHandle(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in.out;
    if (r) EXPECT_EQ(*r, c.h);
    else EXPECT_EQ(r.error().msg, c.err);
  }
}

TEST(Wildcard, LikePowerShell) {
  struct Case { std::string pat, text; bool want; };
  for (const auto& c : std::vector<Case>{
           {"*chrome*", "Chrome", true},  {"*CHR*", "chrome", true},  {"*ñandú*", "El ÑANDÚ", true},
           {"*x*", "abc", false},         {"a?c", "abc", true},       {"a?c", "ac", false},
           {"*[0-9]*", "win32", true},    {"*[xyz]", "abz", true},    {"*[xyz]", "abc", false},
           {"*", "", true},               {"**a**", "bab", true},     {"*a*b*c*", "aXbYc", true},
           {"*a*b*c*", "aXcYb", false},
       }) {
    EXPECT_EQ(psLike(c.pat, c.text), c.want) << c.pat << " ~ " << c.text;
  }
  EXPECT_TRUE(psLikeValido("*[ab]*"));
  EXPECT_FALSE(psLikeValido("*[ab*"));
}

TEST(ListasNativas, ProcessesSortedFilteredAndShapedLikePowerShell) {
  std::vector<ProcInfo> procs = {
      {10, "bash", "/usr/bin/bash", 3.04, 0},
      {20, "chromium", "/usr/lib/chromium/chromium", 512.26, 0},
      {30, "xmessage", "/usr/bin/xmessage", 8.5, 0},
      {31, "Xvfb", "/usr/bin/Xvfb", 40, 0},
  };
  std::vector<WindowInfo> wins = {{7, "Nota de prueba", 30, {}, false}, {8, "otra", 30, {}, false}};
  EXPECT_EQ(listaProcesosJSON(procs, wins, "", 80),
            "[{\"Id\":20,\"ProcessName\":\"chromium\",\"MemMB\":512.3,\"MainWindowTitle\":\"\"},"
            "{\"Id\":31,\"ProcessName\":\"Xvfb\",\"MemMB\":40,\"MainWindowTitle\":\"\"},"
            "{\"Id\":30,\"ProcessName\":\"xmessage\",\"MemMB\":8.5,\"MainWindowTitle\":\"Nota de prueba\"},"
            "{\"Id\":10,\"ProcessName\":\"bash\",\"MemMB\":3,\"MainWindowTitle\":\"\"}]");
  // One selected process is a single object; none is the empty text.
  EXPECT_EQ(listaProcesosJSON(procs, wins, "PRUEBA", 80),
            "{\"Id\":30,\"ProcessName\":\"xmessage\",\"MemMB\":8.5,\"MainWindowTitle\":\"Nota de prueba\"}");
  EXPECT_EQ(listaProcesosJSON(procs, wins, "nada", 80), "");
  EXPECT_EQ(listaProcesosJSON(procs, wins, "x", 1), "{\"Id\":31,\"ProcessName\":\"Xvfb\",\"MemMB\":40,\"MainWindowTitle\":\"\"}");
  // Names from outside never break the JSON.
  EXPECT_EQ(listaProcesosJSON({{5, "a\xff<b>", "", 1, 0}}, {}, "", 80),
            "{\"Id\":5,\"ProcessName\":\"a\xEF\xBF\xBD\\u003cb\\u003e\",\"MemMB\":1,\"MainWindowTitle\":\"\"}");
}

TEST(ListasNativas, WindowsWithTitles) {
  std::vector<ProcInfo> procs = {{30, "xmessage", "", 1, 0}, {40, "abc", "", 1, 0}};
  std::vector<WindowInfo> wins = {{1, "Hola", 30, {}, false}, {2, "", 40, {}, false}, {3, "Lista", 40, {}, true}};
  EXPECT_EQ(listaVentanasJSON(wins, procs),
            "[{\"Id\":40,\"ProcessName\":\"abc\",\"MainWindowTitle\":\"Lista\"},"
            "{\"Id\":30,\"ProcessName\":\"xmessage\",\"MainWindowTitle\":\"Hola\"}]");
  EXPECT_EQ(listaVentanasJSON({}, procs), "");
}

TEST(Captura, TextOfTheImage) {
  EXPECT_EQ(capturaTexto(1366, 768, 1920, 1080, 1366.0 / 1920, 960, 540),
            "Captura 1366x768 (pantalla real 1920x1080, escala 0.7115). Cursor en pantalla real: 960,540. "
            "Usa coordenadas de ESTA imagen en clic/mover_mouse.");
  EXPECT_TRUE(startsWith(capturaTexto(800, 600, 800, 600, 1, -5, 0),
                         "Captura 800x600 (pantalla real 800x600, escala 1.0000). Cursor en pantalla real: -5,0."));
}

TEST(Ayudas, FolderWords) {
  for (const char* w : {"Escritorio", " descargas ", "IMÁGENES", "imagenes", "Música", "videos", "Downloads"})
    EXPECT_TRUE(knownFolderName(w)) << w;
  for (const char* w : {"notepad", "escritorio/x", "", "vídeos"}) EXPECT_FALSE(knownFolderName(w)) << w;
}

TEST(Ayudas, ArgumentFailuresBeforeAnyAction) {
  Json a = Json::object();
  EXPECT_EQ(tVentana(a).error().msg, "indica pid o titulo");
  a = {{"nombre", ""}};
  EXPECT_EQ(tCerrarApp(a).error().msg, "indica nombre o pid");
  a = {{"nombre", "calc & del"}};
  EXPECT_EQ(tCerrarApp(a).error().msg, "nombre inválido");
  // The agent never ends itself; ids 0 and below (process groups for kill) end nothing.
  a = {{"pid", selfPid()}};
  EXPECT_NE(tCerrarApp(a).error().msg.find("propio agente"), std::string::npos);
  for (double pid : {0.0, -1.0, -1e300}) {
    a = {{"pid", pid}};
    auto r = tCerrarApp(a);
    ASSERT_TRUE(r) << pid;
    EXPECT_TRUE(startsWith(r->content[0]["text"].get<std::string>(), "ERROR: no se encontró el proceso con PID ")) << pid;
  }
}
