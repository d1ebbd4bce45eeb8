// From a dibujar_en_pantalla call to its marks on the screen (a pixel of the drawn rectangle read
// back from the display until it turns red), beside the floor: a running client that maps an
// override-redirect window with the same content, shaped the same way. Run under a display
// (scripts/bench.sh).
// Our headers first: Xlib defines Status as a macro.
#include "core/main.h"
#include "core/tareas.h"
#include "core/tools.h"
#include "desktop/marcas.h"
#include "desktop/tema.h"
#include "desktop/veloz.h"
#include "desktop/zz28.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

const char* const kIA = "local MCP [bench]";
constexpr int kX = 600, kY = 400, kW = 200, kH = 120, kGrosor = 6;

bool esRojo(Display* d, int x, int y) {
  XImage* im = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (!im) return false;
  unsigned long p = XGetPixel(im, 0, 0);
  XDestroyImage(im);
  return ((p >> 16) & 255) > 200 && ((p >> 8) & 255) < 60 && (p & 255) < 60;
}

// Waits until the pixel is (or is no longer) red; false after 5 s.
bool esperar(Display* d, int x, int y, bool rojo) {
  auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < fin) {
    if (esRojo(d, x, y) == rojo) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

void preparar() {
  static bool hecho = false;
  if (hecho) return;
  hecho = true;
  resetRegistryForTests();
  temaEtapa1();
  (void)vtTemaCambiar(Json{{"color_modo", "uno"}, {"color_uno", "#ff0000"}});
  velozDibujoInicio();
  zz28Inicio();
}

void BM_dibujoVisible(benchmark::State& st) {
  Display* d = std::getenv("DISPLAY") ? XOpenDisplay(nullptr) : nullptr;
  if (!d) {
    st.SkipWithError("sin pantalla");
    return;
  }
  preparar();
  Json a{{"formas", Json::array({Json{{"tipo", "rect"}, {"x", kX}, {"y", kY}, {"ancho", kW}, {"alto", kH},
                                      {"grosor", kGrosor}}})},
         {"segundos", 30},
         {"coordenadas", "pantalla"}};
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    ToolResult r = callTool("dibujar_en_pantalla", a, kIA);
    if (r.isError || !esperar(d, kX, kY + kH / 2, true)) {
      st.SkipWithError("el dibujo no apareció");
      break;
    }
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    callTool("dibujar_en_pantalla", Json{{"borrar", true}}, kIA);
    esperar(d, kX, kY + kH / 2, false);
    vtTareasEsperar("dibujo en pantalla");
  }
  XCloseDisplay(d);
}

// The floor: the same rectangle outline in a shaped override-redirect window of a client that
// is already running and connected.
void BM_ventanaDeUnCliente(benchmark::State& st) {
  Display* d = std::getenv("DISPLAY") ? XOpenDisplay(nullptr) : nullptr;
  if (!d) {
    st.SkipWithError("sin pantalla");
    return;
  }
  int scr = DefaultScreen(d);
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    XSetWindowAttributes at{};
    at.override_redirect = True;
    at.background_pixel = 0xff0000;
    int g = kGrosor;
    Window w = XCreateWindow(d, RootWindow(d, scr), kX - g / 2, kY - g / 2, kW + g, kH + g, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &at);
    XRectangle r[4] = {{0, 0, static_cast<unsigned short>(kW + g), static_cast<unsigned short>(g)},
                       {0, static_cast<short>(kH), static_cast<unsigned short>(kW + g), static_cast<unsigned short>(g)},
                       {0, 0, static_cast<unsigned short>(g), static_cast<unsigned short>(kH + g)},
                       {static_cast<short>(kW), 0, static_cast<unsigned short>(g), static_cast<unsigned short>(kH + g)}};
    XShapeCombineRectangles(d, w, ShapeBounding, 0, 0, r, 4, ShapeSet, Unsorted);
    XMapRaised(d, w);
    XFlush(d);
    if (!esperar(d, kX, kY + kH / 2, true)) {
      st.SkipWithError("la ventana no apareció");
      break;
    }
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    XDestroyWindow(d, w);
    XFlush(d);
    esperar(d, kX, kY + kH / 2, false);
  }
  XCloseDisplay(d);
}

}  // namespace

BENCHMARK(BM_dibujoVisible)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10)->Repetitions(3)->ReportAggregatesOnly();
BENCHMARK(BM_ventanaDeUnCliente)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10)->Repetitions(3)->ReportAggregatesOnly();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  vtTareasParar();
  return 0;
}
