// Base tools of screen, input, apps and windows: their records, the Windows scripts and console
// lines as text, the readers of their output, and the native process and window lists.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/ps.h"
#include "core/tools.h"
#include "core/tools_base.h"
#include "core/tools_pantalla.h"
#include "test_util.h"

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

// A working folder that does not exist: the program is not started behind the console's start
// command either, and the answer is the shell's own error, never "Abierto".
TEST(Ayudas, OpeningInAMissingFolderFails) {
  Json a = {{"objetivo", "true"}, {"carpeta_trabajo", "/no/existe/vanto-" + std::to_string(selfPid())}};
  auto r = tAbrir(a);
  ASSERT_FALSE(r) << r->content[0]["text"];
  EXPECT_EQ(r.error().msg, "no se pudo abrir (código 3)");
}

// ---- records sent to the input sink --------------------------------------------------------

#include <spawn.h>
#include <spng.h>
#include <sys/wait.h>
#include <turbojpeg.h>

#include <algorithm>
#include <filesystem>

#include "entrada_sink.h"
#include "xventana.h"

extern char** environ;

namespace {

std::string textOf(const Result<ToolResult>& r) {
  if (!r) return "Error: " + r.error().msg;
  for (const auto& c : r->content)
    if (c.value("type", "") == "text") return c.value("text", "");
  return "";
}

void resetShot() {
  std::lock_guard l(lastShotMu);
  lastShot = {};
}

}  // namespace

class PantallaSinkX11 : public SinkTest {
 protected:
  void SetUp() override {
    SinkTest::SetUp();
    resetShot();
  }
};

TEST_F(PantallaSinkX11, ClicksByButtonAndCount) {
  struct Case { Json args; std::vector<Evento> ev; std::string prefix; };
  std::vector<Evento> left = {mouse(0x2), mouse(0x4)};
  for (const auto& c : std::vector<Case>{
           {Json::object(), left, "Clic izquierdo x1 en "},
           {{{"veces", 2}}, {mouse(0x2), mouse(0x4), mouse(0x2), mouse(0x4)}, "Clic izquierdo x2 en "},
           {{{"veces", 0}}, left, "Clic izquierdo x1 en "},
           {{{"veces", 4}}, left, "Clic izquierdo x1 en "},
           {{{"veces", 1e300}}, left, "Clic izquierdo x1 en "},
           {{{"boton", "right"}}, {mouse(0x8), mouse(0x10)}, "Clic right x1 en "},
           {{{"boton", "derecho"}, {"veces", 3}}, {mouse(0x8), mouse(0x10), mouse(0x8), mouse(0x10), mouse(0x8), mouse(0x10)},
            "Clic derecho x3 en "},
           {{{"boton", "middle"}}, {mouse(0x20), mouse(0x40)}, "Clic middle x1 en "},
           {{{"boton", "Derecho"}}, left, "Clic Derecho x1 en "},  // exact words only
       }) {
    clear();
    Json a = c.args;
    std::string r = textOf(tClic(a));
    EXPECT_TRUE(startsWith(r, c.prefix)) << c.args << ": " << r;
    EXPECT_EQ(events(), c.ev) << c.args;
  }
  // With x and y the pointer moves first and waits 40 ms; with x alone nothing moves.
  clear();
  Json a = {{"x", 10}, {"y", 20}, {"coordenadas", "pantalla"}};
  tClic(a);
  EXPECT_EQ(waits(), (std::vector<int64_t>{40, 20, 60}));
  clear();
  a = {{"x", 10}};
  tClic(a);
  EXPECT_EQ(waits(), (std::vector<int64_t>{20, 60}));
}

TEST_F(PantallaSinkX11, WheelAmountsInOneEvent) {
  struct Case { Json args; uint32_t flags; int32_t data; std::string reply; };
  for (const auto& c : std::vector<Case>{
           {Json::object(), 0x800, -360, "Desplazado -3"},
           {{{"cantidad", 2.7}}, 0x800, 240, "Desplazado 2"},
           {{{"cantidad", -2.7}, {"horizontal", true}}, 0x1000, -240, "Desplazado -2"},
           {{{"cantidad", "NaN"}}, 0x800, -360, "Desplazado -3"},
           // 1e8 steps do not fit in 32 bits once multiplied: the amount saturates.
           {{{"cantidad", 1e8}}, 0x800, INT32_MAX, "Desplazado 100000000"},
           {{{"cantidad", -1e300}}, 0x800, INT32_MIN, "Desplazado -2147483648"},
       }) {
    clear();
    Json a = c.args;
    EXPECT_EQ(textOf(tRuedaMouse(a)), c.reply) << c.args;
    EXPECT_EQ(events(), (std::vector<Evento>{mouse(c.flags, c.data)})) << c.args;
  }
}

TEST_F(PantallaSinkX11, KeyCombinationsAndRepeats) {
  uint16_t ctrl = vk("ctrl");
  auto combo = [&](uint16_t mod, uint16_t key) {
    return std::vector<Evento>{keyDown(mod), keyDown(key), keyUp(key), keyUp(mod)};
  };
  struct Case { Json args; int presses; std::string reply; };
  for (const auto& c : std::vector<Case>{
           {{{"teclas", "ctrl+a, ctrl+c"}, {"repetir", 2}}, 4, "Teclas enviadas: ctrl+a, ctrl+c"},
           {{{"teclas", "enter"}}, 1, "Teclas enviadas: enter"},
           {{{"teclas", "a"}, {"repetir", 1000}}, 200, "Teclas enviadas: a"},
           {{{"teclas", "a,, ,"}, {"repetir", -4}}, 1, "Teclas enviadas: a,, ,"},
       }) {
    clear();
    Json a = c.args;
    EXPECT_EQ(textOf(tPresionarTeclas(a)), c.reply);
    auto w = waits();
    EXPECT_EQ(std::count(w.begin(), w.end(), 40), c.presses) << c.args;
  }
  clear();
  Json a = {{"teclas", "ctrl+a, ctrl+c"}};
  tPresionarTeclas(a);
  auto want = combo(ctrl, 0x41);
  auto c2 = combo(ctrl, 0x43);
  want.insert(want.end(), c2.begin(), c2.end());
  EXPECT_EQ(events(), want);
  // An unknown key in the second part fails after the first part was pressed.
  clear();
  a = {{"teclas", "enter, ctrl+foo"}};
  EXPECT_EQ(textOf(tPresionarTeclas(a)), "Error: tecla desconocida: foo");
  EXPECT_EQ(events(), (std::vector<Evento>{keyDown(0x0D), keyUp(0x0D)}));
}

TEST_F(PantallaSinkX11, DragPressesAroundTwentySteps) {
  Json a = {{"x1", 10}, {"y1", 10}, {"x2", 2e9}, {"y2", -2e9}, {"coordenadas", "pantalla"}};
  EXPECT_EQ(textOf(tArrastrar(a)), "Arrastrado de 10,10 a 2000000000,-2000000000");
  EXPECT_EQ(events(), (std::vector<Evento>{mouse(0x2), mouse(0x4)}));
  auto w = waits();
  EXPECT_EQ(w.front(), 50);
  EXPECT_EQ(std::count(w.begin(), w.end(), 15), 20);
  a = {{"x1", 1}, {"y1", 1}, {"x2", 5}};
  EXPECT_EQ(textOf(tArrastrar(a)), "Error: faltan x2 y y2");
}

// ---- on the desktop ------------------------------------------------------------------------

namespace {

struct Rgb { int r, g, b; };

bool decodeJPEG(const std::string& bytes, int& w, int& h, std::vector<uint8_t>& px) {
  tjhandle t = tjInitDecompress();
  int sub, cs;
  bool ok = tjDecompressHeader3(t, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &w, &h, &sub, &cs) == 0;
  if (ok) {
    px.resize(static_cast<size_t>(w) * h * 3);
    ok = tjDecompress2(t, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), px.data(), w, 0, h, TJPF_RGB,
                       0) == 0;
  }
  tjDestroy(t);
  return ok;
}

bool decodePNG(const std::string& bytes, int& w, int& h, std::vector<uint8_t>& px) {
  spng_ctx* c = spng_ctx_new(0);
  spng_set_png_buffer(c, bytes.data(), bytes.size());
  spng_ihdr ih{};
  size_t n = 0;
  bool ok = spng_get_ihdr(c, &ih) == 0 && spng_decoded_image_size(c, SPNG_FMT_RGB8, &n) == 0;
  if (ok) {
    px.resize(n);
    ok = spng_decode_image(c, px.data(), n, SPNG_FMT_RGB8, 0) == 0;
    w = static_cast<int>(ih.width), h = static_cast<int>(ih.height);
  }
  spng_ctx_free(c);
  return ok;
}

Rgb at(const std::vector<uint8_t>& px, int w, int x, int y) {
  size_t i = (static_cast<size_t>(y) * w + x) * 3;
  return {px[i], px[i + 1], px[i + 2]};
}

bool near(Rgb a, Rgb b, int tol) { return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol; }

class PantallaX11 : public ::testing::Test {
 protected:
  XVentana win;
  std::string title = "Ventana de prueba " + randHex(4);
  void SetUp() override {
    NEED_DISPLAY();
    clk::setScale(0.2);
    resetShot();
    resetRegistryForTests();
    toolsInicio();
    // Red, green and blue blocks of 80x80 on white.
    ASSERT_TRUE(win.open(title, 200, 150, 400, 300,
                         {{0, 0, 80, 80, 0xFF0000}, {100, 0, 80, 80, 0x00FF00}, {200, 0, 80, 80, 0x0000FF}}));
    win.focus();
    XVentana::waitFor([&] { return win.focused(); }, 2000);
  }
  void TearDown() override {
    win.close();
    resetRegistryForTests();
    clk::setScale(1);
  }
  Result<ToolResult> tool(const std::string& name, Json a) { return toolByName.at(name)->Fn(a); }
};

}  // namespace

TEST_F(PantallaX11, CaptureShowsThePaintedBlocks) {
  auto [ox, oy] = win.rootPos();
  int sw = gsm(0), sh = gsm(1);
  ASSERT_GT(sw, 0);
  // Real size as PNG: exact colours.
  auto r = tool("captura_pantalla", {{"ancho_max", 0}, {"formato", "png"}});
  ASSERT_TRUE(r) << r.error().msg;
  ASSERT_EQ(r->content.size(), 2u);
  EXPECT_EQ(r->content[0]["mimeType"], "image/png");
  auto bytes = base64Decode(r->content[0]["data"].get<std::string>());
  ASSERT_TRUE(bytes);
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  ASSERT_TRUE(decodePNG(*bytes, w, h, px));
  EXPECT_EQ(w, sw);
  EXPECT_EQ(h, sh);
  EXPECT_TRUE(near(at(px, w, ox + 40, oy + 40), {255, 0, 0}, 0));
  EXPECT_TRUE(near(at(px, w, ox + 140, oy + 40), {0, 255, 0}, 0));
  EXPECT_TRUE(near(at(px, w, ox + 240, oy + 40), {0, 0, 255}, 0));
  EXPECT_TRUE(near(at(px, w, ox + 40, oy + 200), {255, 255, 255}, 0));
  EXPECT_TRUE(startsWith(r->content[1]["text"].get<std::string>(),
                         "Captura " + std::to_string(sw) + "x" + std::to_string(sh) + " (pantalla real " +
                             std::to_string(sw) + "x" + std::to_string(sh) + ", escala 1.0000). Cursor en pantalla real: "));

  // Half width as JPEG: the scale and lastShot follow the image.
  r = tool("captura_pantalla", {{"ancho_max", sw / 2}, {"calidad", 101}, {"formato", "PNG"}});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->content[0]["mimeType"], "image/jpeg");
  std::string data = r->content[0]["data"].get<std::string>();
  EXPECT_EQ(data.size() % 4, 0u);  // padded base64
  ASSERT_TRUE(decodeJPEG(*base64Decode(data), w, h, px));
  EXPECT_EQ(w, sw / 2);
  EXPECT_EQ(h, sh / 2);
  EXPECT_TRUE(near(at(px, w, (ox + 40) / 2, (oy + 40) / 2), {255, 0, 0}, 40));
  EXPECT_TRUE(near(at(px, w, (ox + 240) / 2, (oy + 40) / 2), {0, 0, 255}, 40));
  EXPECT_NE(r->content[1]["text"].get<std::string>().find(", escala 0.5000)"), std::string::npos);
  LastShot s = getLastShot();
  EXPECT_TRUE(s.valid);
  EXPECT_DOUBLE_EQ(s.scale, 0.5);
  EXPECT_EQ(s.x, 0);
}

TEST_F(PantallaX11, ClickAtACapturePointLandsOnThatPixel) {
  auto [ox, oy] = win.rootPos();
  ASSERT_TRUE(tool("captura_pantalla", {{"ancho_max", gsm(0) / 2}}));
  // Capture pixel (ox/2 + 30, oy/2 + 20) is real pixel (ox + 60, oy + 40) or one off by rounding.
  int cx = ox / 2 + 30, cy = oy / 2 + 20;
  auto r = tool("clic", {{"x", cx}, {"y", cy}});
  ASSERT_TRUE(r);
  ASSERT_TRUE(XVentana::waitFor([&] { return !win.clicks().empty(); }, 3000));
  XClic c = win.clicks().back();
  EXPECT_EQ(c.button, 1);
  EXPECT_EQ(c.rootX, static_cast<int>(cx / 0.5 + 0.5));
  EXPECT_EQ(c.rootY, static_cast<int>(cy / 0.5 + 0.5));
  EXPECT_EQ(textOf(r), "Clic izquierdo x1 en " + std::to_string(c.rootX) + "," + std::to_string(c.rootY));
  EXPECT_EQ(textOf(tool("posicion_mouse", Json::object())), std::to_string(c.rootX) + "," + std::to_string(c.rootY));
}

TEST_F(PantallaX11, DragEndsExactlyOnItsEndPoint) {
  auto [ox, oy] = win.rootPos();
  auto r = tool("arrastrar", {{"x1", ox + 10}, {"y1", oy + 10}, {"x2", ox + 333}, {"y2", oy + 251}, {"coordenadas", "pantalla"}});
  ASSERT_TRUE(r);
  Point p = getCursor();
  EXPECT_EQ(p.x, ox + 333);
  EXPECT_EQ(p.y, oy + 251);
  ASSERT_TRUE(XVentana::waitFor([&] { return !win.clicks().empty(); }, 3000));
  EXPECT_EQ(win.clicks()[0].x, 10);
  EXPECT_EQ(win.clicks()[0].y, 10);
}

TEST_F(PantallaX11, WheelStepsReachTheWindow) {
  auto [ox, oy] = win.rootPos();
  ASSERT_TRUE(tool("rueda_mouse", {{"cantidad", 3}, {"x", ox + 50}, {"y", oy + 50}, {"coordenadas", "pantalla"}}));
  ASSERT_TRUE(tool("rueda_mouse", {{"cantidad", -2}}));
  ASSERT_TRUE(XVentana::waitFor([&] { return win.clicks().size() >= 5; }, 3000));
  auto c = win.clicks();
  EXPECT_EQ(std::count_if(c.begin(), c.end(), [](const XClic& k) { return k.button == 4; }), 3);
  EXPECT_EQ(std::count_if(c.begin(), c.end(), [](const XClic& k) { return k.button == 5; }), 2);
}

TEST_F(PantallaX11, KeysReachTheFocusedWindow) {
  struct Case { std::string teclas; int repetir; std::string want; };
  for (const auto& c : std::vector<Case>{{"a, shift+b", 1, "aB"}, {"x", 3, "xxx"}, {"1,enter", 2, "1\n1\n"}}) {
    win.clearText();
    ASSERT_TRUE(tool("presionar_teclas", {{"teclas", c.teclas}, {"repetir", c.repetir}}));
    EXPECT_TRUE(XVentana::waitFor([&] { return win.text() == c.want; }, 3000)) << c.teclas << ": " << win.text();
  }
}

TEST_F(PantallaX11, WindowsListedFocusedMinimisedAndClosed) {
  std::string list;
  ASSERT_TRUE(XVentana::waitFor(
      [&] {
        list = textOf(tool("listar_ventanas", Json::object()));
        return list.find(title) != std::string::npos;
      },
      3000))
      << list;
  EXPECT_NE(list.find("\"Id\":" + std::to_string(getpid()) + ",\"ProcessName\":"), std::string::npos) << list;
  EXPECT_NE(textOf(tool("listar_procesos", {{"filtro", title}})).find("\"MainWindowTitle\":\"" + title + "\""),
            std::string::npos);

  EXPECT_EQ(textOf(tool("ventana", {{"pid", getpid()}, {"accion", "maximizar"}})), "Ventana: maximizar");
  EXPECT_EQ(textOf(tool("ventana", {{"pid", getpid()}, {"accion", "restaurar"}})), "Ventana: restaurar");
  std::string part = title.substr(10);  // "de prueba xxxxxxxx"
  EXPECT_EQ(textOf(tool("ventana", {{"titulo", part}, {"accion", "minimizar"}})), "Ventana: minimizar");
  EXPECT_TRUE(XVentana::waitFor([&] { return !win.mapped(); }, 3000));
  EXPECT_EQ(textOf(tool("ventana", {{"titulo", part}})), "Ventana: enfocar");
  EXPECT_TRUE(XVentana::waitFor([&] { return win.mapped() && win.focused(); }, 3000));
  EXPECT_EQ(textOf(tool("ventana", {{"titulo", part}, {"accion", "volar"}})), "Error: acción de ventana desconocida: volar");
  EXPECT_EQ(textOf(tool("ventana", {{"titulo", "no existe " + randHex(6)}})), "Error: no se encontró la ventana");
  EXPECT_EQ(textOf(tool("ventana", {{"titulo", part}, {"accion", "cerrar"}})), "Ventana: cerrar");
  EXPECT_TRUE(XVentana::waitFor([&] { return win.closeAsked(); }, 3000));
}

TEST_F(PantallaX11, CloseAppEndsAChildProcess) {
  // A program of our own under a unique name, so nothing else on the machine matches it.
  std::string dir = privateTmpDir();
  std::string name = "vtp" + randHex(4);
  std::string prog = dir + "/" + name;
  std::filesystem::copy_file("/bin/sleep", prog, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
  auto spawn = [&]() {
    pid_t pid = 0;
    char* argv[] = {prog.data(), const_cast<char*>("60"), nullptr};
    EXPECT_EQ(posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
  };
  auto ended = [](pid_t pid) {
    return XVentana::waitFor([&] {
      int st = 0;
      return waitpid(pid, &st, WNOHANG) == pid;
    }, 5000);
  };
  pid_t a = spawn();
  std::string r = textOf(tool("cerrar_app", {{"pid", a}}));
  EXPECT_TRUE(startsWith(r, "CORRECTO: ")) << r;
  EXPECT_TRUE(ended(a));

  pid_t b = spawn();
  XVentana::waitFor([&] { return textOf(tool("listar_procesos", {{"filtro", name}})).find(name) != std::string::npos; }, 3000);
  r = textOf(tool("cerrar_app", {{"nombre", name}, {"forzar", false}}));
  EXPECT_TRUE(startsWith(r, "CORRECTO: se envió la señal de terminación al proceso \"" + name + "\"")) << r;
  EXPECT_TRUE(ended(b));
  EXPECT_EQ(textOf(tool("cerrar_app", {{"nombre", name + ".EXE"}})), "ERROR: no se encontró el proceso \"" + name + ".EXE\".");
  std::filesystem::remove(prog);
}

TEST_F(PantallaX11, ScreenInfoAndCursor) {
  ASSERT_TRUE(tool("mover_mouse", {{"x", 321}, {"y", 123}, {"coordenadas", "pantalla"}}));
  std::string s = textOf(tool("info_pantalla", Json::object()));
  auto j = parseJSON(s);
  ASSERT_TRUE(j) << s;
  EXPECT_EQ((*j)["principal"], Json::array({gsm(0), gsm(1)}));
  EXPECT_EQ((*j)["virtual_tamano"], Json::array({gsm(78), gsm(79)}));
  EXPECT_EQ((*j)["monitores"], gsm(80));
  EXPECT_EQ((*j)["cursor"], Json::array({321, 123}));
  // One-space indentation, keys in sorted order.
  EXPECT_TRUE(startsWith(s, "{\n \"cursor\": [")) << s;
  EXPECT_LT(s.find("\"monitores\""), s.find("\"principal\""));
  EXPECT_LT(s.find("\"virtual_origen\""), s.find("\"virtual_tamano\""));
  EXPECT_EQ(textOf(tool("posicion_mouse", Json::object())), "321,123");
}

// ---- opening with an opener that fails --------------------------------------------------------

namespace {

// A PATH whose xdg-open (and a program "prog") are scripts of the test; the old PATH comes back.
struct OpenerFalso {
  TempHome home;
  std::string oldPath;
  explicit OpenerFalso(const std::string& xdgBody, const std::string& progBody = "exit 0") {
    if (const char* p = std::getenv("PATH")) oldPath = p;
    std::string bin = home.dir + "/bin";
    std::filesystem::create_directories(bin);
    for (auto [name, body] : {std::pair{"xdg-open", xdgBody}, std::pair{"prog", progBody}}) {
      std::string p = bin + "/" + name;
      EXPECT_TRUE(writeFile(p, "#!/bin/sh\necho \"$@\" >> '" + home.dir + "/" + name + ".log'\n" + body + "\n"));
      ::chmod(p.c_str(), 0700);
    }
    setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  }
  ~OpenerFalso() { setenv("PATH", oldPath.c_str(), 1); }
  std::string log(const std::string& name) {
    auto r = readFile(home.dir + "/" + name + ".log");
    return r ? *r : "";
  }
};

}  // namespace

TEST(Ayudas, AFailingOpenerIsNeverAnOpen) {
  struct Case {
    const char* opener;
    const char* want;
  };
  for (const Case& c : {Case{"exit 1", "no se pudo abrir (código 31)"}, Case{"exit 2", "no se pudo abrir (código 2)"},
                        Case{"exit 3", "no se pudo abrir (código 31)"}, Case{"exit 4", "no se pudo abrir (código 31)"},
                        Case{"kill -9 $$", "no se pudo abrir (código 31)"}}) {
    SCOPED_TRACE(c.opener);
    OpenerFalso o(c.opener);
    std::string dir = o.home.dir + "/Carpeta nueva";
    std::filesystem::create_directories(dir);
    for (const std::string& target : {dir, std::string("https://example.invalid/")}) {
      Json a = {{"objetivo", target}};
      auto r = tAbrir(a);
      ASSERT_FALSE(r) << target << ": " << r->content[0]["text"];
      EXPECT_EQ(r.error().msg, c.want) << target;
    }
    EXPECT_NE(o.log("xdg-open").find(dir), std::string::npos) << o.log("xdg-open");
  }
}

// An opener that gives up after trying its handlers for a while failed all the same.
TEST(Ayudas, ASlowFailingOpenerIsNeverAnOpen) {
  OpenerFalso o("sleep 2.5; exit 4");
  Json a = {{"objetivo", o.home.dir}};
  auto r = tAbrir(a);
  ASSERT_FALSE(r) << r->content[0]["text"];
  EXPECT_EQ(r.error().msg, "no se pudo abrir (código 31)");
}

// A program that ends at once with a failure was not opened; it is started once, not again by
// the fall-back. One that ends well, or still runs, was; one that runs is left running.
TEST(Ayudas, AProgramThatFailsAtOnceIsNeverAnOpen) {
  struct Case {
    const char* body;
    const char* folder;
    bool opened;
  };
  for (const Case& c : {Case{"exit 1", "", false}, Case{"exit 1", "~", false}, Case{"kill -9 $$", "", false},
                        Case{"exit 0", "", true}, Case{"exit 0", "~", true}}) {
    SCOPED_TRACE(std::string(c.body) + " en '" + c.folder + "'");
    OpenerFalso o("exit 0", c.body);
    Json a = {{"objetivo", "prog"}, {"argumentos", "uno"}, {"carpeta_trabajo", c.folder}};
    auto r = tAbrir(a);
    if (c.opened) {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(r->content[0]["text"], "Abierto: prog");
    } else {
      ASSERT_FALSE(r) << r->content[0]["text"];
      EXPECT_EQ(r.error().msg, "no se pudo abrir (código 31)");
    }
    EXPECT_EQ(o.log("prog"), "uno\n");
  }
  OpenerFalso o("exit 0", "sleep 1.5; echo sigue >> \"$HOME/sigue\"");
  Json a = {{"objetivo", "prog"}};
  auto r = tAbrir(a);
  ASSERT_TRUE(r) << r.error().msg;
  for (int i = 0; i < 100 && !std::filesystem::exists(o.home.dir + "/sigue"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(std::filesystem::exists(o.home.dir + "/sigue"));
}

TEST(Ayudas, AProgramInAMissingFolderIsNeverStarted) {
  OpenerFalso o("exit 0");
  for (const std::string& folder : {o.home.dir + "/no-existe", std::string("~/no-existe"), std::string("no-existe")}) {
    SCOPED_TRACE(folder);
    for (const char* target : {"prog", "xterm"}) {
      Json a = {{"objetivo", target}, {"carpeta_trabajo", folder}};
      auto r = tAbrir(a);
      ASSERT_FALSE(r) << target << ": " << r->content[0]["text"];
      EXPECT_EQ(r.error().msg, "no se pudo abrir (código 3)");
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(o.log("prog"), "");
}

// An opener that shows what it opened is done as soon as the window is up; what it opened goes on
// running after the answer, however long the opener itself stays.
TEST(AbrirX11, AnOpenerThatShowsAWindowLeavesItRunning) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "sin pantalla";
  const std::string title = "Abierta por el abridor " + std::to_string(selfPid());
  OpenerFalso o(std::string("exec '") + VANTO_XECO + "' '" + title + "'");
  auto t0 = std::chrono::steady_clock::now();
  Json a = {{"objetivo", o.home.dir}};
  auto r = tAbrir(a);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  auto window = [&]() -> WindowInfo {
    for (const auto& w : listWindows())
      if (w.title == title) return w;
    return {};
  };
  EXPECT_NE(window().handle, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  WindowInfo w = window();
  EXPECT_NE(w.handle, 0u) << "la ventana abierta se cerró";
  // Closed as a user closes it; killed only when it does not go.
  if (w.handle) (void)windowAction(w.handle, "cerrar");
  for (int i = 0; i < 100 && window().handle; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  if (w.pid > 0 && window().handle) ::kill(w.pid, SIGKILL);
}
