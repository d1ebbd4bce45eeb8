// The interpreter's own cost on the 30 fixed-family orders: vantoHandle with recording stand-ins of
// the tools (no effect on the PC), per order, beside the same tool calls made straight through
// callTool. The difference is what the owner waits for the interpreter itself. Nothing is asserted.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>

#include "assistant/asistente.h"
#include "assistant/vanto.h"
#include "core/main.h"
#include "core/tools.h"

namespace {

struct Orden {
  const char* texto;
  const char* tool;  // "" for an order answered without a tool
  Json args;
};

const std::vector<Orden>& ordenes() {
  static const std::vector<Orden> o = {
      {"apaga la pantalla", "energia", {{"accion", "apagar_pantalla"}}},
      {"bloquea la pc", "energia", {{"accion", "bloquear"}}},
      {"apaga la compu", "energia", {{"accion", "apagar"}}},
      {"reinicia la pc", "energia", {{"accion", "reiniciar"}}},
      {"suspende la pc", "energia", {{"accion", "suspender"}}},
      {"hiberna la pc", "energia", {{"accion", "hibernar"}}},
      {"silencia la pc", "volumen", {{"accion", "silenciar"}}},
      {"sube el volumen 20", "volumen", {{"accion", "subir"}, {"pasos", 20}}},
      {"siguiente canción", "volumen", {{"accion", "siguiente"}}},
      {"canción anterior", "volumen", {{"accion", "anterior"}}},
      {"pon música", "volumen", {{"accion", "play_pausa"}}},
      {"pausa", "volumen", {{"accion", "play_pausa"}}},
      {"¿Qué hora es?", "", nullptr},
      {"¿Qué día es hoy?", "", nullptr},
      {"¿Cuánto espacio queda en disco?", "info_sistema", Json::object()},
      {"hola", "", nullptr},
      {"toma una captura", "captura_pantalla", Json::object()},
      {"Escribe Hola, Mundo", "escribir_texto", {{"texto", "Hola, Mundo"}}},
      {"busca en google recetas de pan", "abrir", {{"objetivo", "https://www.google.com/search?q=recetas+de+pan"}}},
      {"busca en youtube lofi", "abrir", {{"objetivo", "https://www.youtube.com/results?search_query=lofi"}}},
      {"qué clima hace", "abrir", {{"objetivo", "https://www.google.com/search?q=clima+hoy"}}},
      {"¿dónde estás?", "", nullptr},
      {"muestra el avatar", "", nullptr},
      {"minimiza el avatar", "", nullptr},
      {"busca el informe", "buscar_archivos", {{"carpeta", "/tmp"}, {"patron", "*informe*"}, {"limite", 20}}},
      {"lee el archivo notas", "buscar_archivos", {{"carpeta", "/tmp"}, {"patron", "*notas*"}, {"limite", 5}}},
      {"crea la carpeta fotos en documentos", "crear_carpeta", {{"ruta", "documentos\\fotos"}}},
      {"avisa que ya llegué", "notificar", {{"mensaje", "ya llegue"}, {"titulo", "VANTO"}}},
      {"abre la calculadora", "abrir", {{"objetivo", "calc"}}},
      {"cierra el bloc de notas", "cerrar_app", {{"nombre", "notepad"}}},
  };
  return o;
}

void setUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    char tmpl[] = "/tmp/vanto-bench-vanto-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/.config").c_str(), 1);
    vtEtapa1();
    vtAvisoPC = [](const std::string&, const std::string&) {};
    vtOfrecerVoz = nullptr;
    for (const char* n : {"energia", "volumen", "info_sistema", "captura_pantalla", "escribir_texto", "abrir",
                          "buscar_archivos", "leer_archivo", "crear_carpeta", "notificar", "cerrar_app"}) {
      std::string name = n;
      reg(Tool{name, "doble", "sistema", schema(Json::object()), [name](Json&) -> Result<ToolResult> {
                 if (name == "info_sistema") return txt(R"({"discos":[{"unidad":"C:","total_gb":476.3,"libre_gb":120.6}]})");
                 if (name == "buscar_archivos") return txt(R"({"carpeta":"/tmp","encontrados":["/tmp/x/informe.pdf"]})");
                 return txt("hecho");
               }});
    }
    (void)vtSettings();  // the first load writes the file once
  });
}

void BM_vantoHandle(benchmark::State& st) {
  setUp();
  const auto& os = ordenes();
  for (auto _ : st) {
    for (const auto& o : os) {
      VtRespuesta r = vantoHandle(o.texto, "panel");
      benchmark::DoNotOptimize(r);
    }
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(os.size()));
  st.counters["por_orden_us"] =
      benchmark::Counter(static_cast<double>(st.iterations() * os.size()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_vantoHandle)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same tool calls made straight, per order (orders without a tool cost nothing here).
void BM_herramientasDirectas(benchmark::State& st) {
  setUp();
  const auto& os = ordenes();
  for (auto _ : st) {
    for (const auto& o : os) {
      if (!*o.tool) continue;
      ToolResult r = callTool(o.tool, o.args, "vanto panel");
      benchmark::DoNotOptimize(r);
    }
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(os.size()));
}
BENCHMARK(BM_herramientasDirectas)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
