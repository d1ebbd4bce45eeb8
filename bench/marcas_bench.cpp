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
#include <cairo.h>

#include <cmath>
#include <vector>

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

// The floor: a client that is already running and connected draws the same rectangle (its shadow
// pen, then its pen) with cairo over the whole screen, shapes its override-redirect window to the
// drawn pixels and maps it: all the marks program does but start and connect.
void BM_ventanaDeUnCliente(benchmark::State& st) {
  Display* d = std::getenv("DISPLAY") ? XOpenDisplay(nullptr) : nullptr;
  if (!d) {
    st.SkipWithError("sin pantalla");
    return;
  }
  int scr = DefaultScreen(d);
  int W = DisplayWidth(d, scr), H = DisplayHeight(d, scr);
  std::vector<uint32_t> px(static_cast<size_t>(W) * H);
  std::vector<unsigned char> bits(static_cast<size_t>((W + 7) / 8) * H);
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    cairo_surface_t* sup = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, W, H);
    cairo_t* cr = cairo_create(sup);
    cairo_rectangle(cr, kX, kY, kW, kH);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_width(cr, kGrosor + 4);
    cairo_set_source_rgba(cr, 0, 0, 0, 170 / 255.0);
    cairo_stroke_preserve(cr);
    cairo_set_line_width(cr, kGrosor);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_stroke(cr);
    cairo_destroy(cr);
    cairo_surface_flush(sup);
    const unsigned char* src = cairo_image_surface_get_data(sup);
    int stride = cairo_image_surface_get_stride(sup), mb = (W + 7) / 8;
    std::fill(bits.begin(), bits.end(), 0);
    for (int y = 0; y < H; ++y) {
      const uint32_t* fila = reinterpret_cast<const uint32_t*>(src + static_cast<size_t>(y) * stride);
      for (int x = 0; x < W; ++x) {
        uint32_t p = fila[x];
        unsigned a = p >> 24;
        px[static_cast<size_t>(y) * W + x] = a ? (p & 0xffffff) : 0;
        if (a >= 128) bits[static_cast<size_t>(y) * mb + (x >> 3)] |= static_cast<unsigned char>(1 << (x & 7));
      }
    }
    cairo_surface_destroy(sup);
    XSetWindowAttributes at{};
    at.override_redirect = True;
    at.background_pixmap = None;
    Window w = XCreateWindow(d, RootWindow(d, scr), 0, 0, W, H, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixmap, &at);
    Pixmap m = XCreatePixmapFromBitmapData(d, w, reinterpret_cast<char*>(bits.data()), W, H, 1, 0, 1);
    XShapeCombineMask(d, w, ShapeBounding, 0, 0, m, ShapeSet);
    XFreePixmap(d, m);
    XMapRaised(d, w);
    XImage* img = XCreateImage(d, DefaultVisual(d, scr), DefaultDepth(d, scr), ZPixmap, 0,
                               reinterpret_cast<char*>(px.data()), W, H, 32, 0);
    XPutImage(d, w, DefaultGC(d, scr), img, 0, 0, 0, 0, W, H);
    img->data = nullptr;
    XDestroyImage(img);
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
