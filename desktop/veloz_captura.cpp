// Fast capture with the cursor drawn in, the change-only recorder, the recording's result, the
// zoom, and the tools ver_video and ver_detalle.
#include "desktop/veloz_captura.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numeric>

#include "core/captura.h"
#include "core/ganchos.h"

// Takes screenshots, draws the pointer into them and hands them to an AI as images with captions.
// For a recording, vzCapturar produces each picture, vzMini reduces it to a small grey thumbnail,
// vzDif compares neighbouring thumbnails, vzGrabar decides which frames stay, and vzElegir and
// vzResultadoVideo turn them into the answer. The zoom tool skips that path and enlarges a piece
// of a full-size capture. Both tools can set the shared last shot (origin and scale), which
// decides how later image coordinates map to the screen.
std::function<Result<Capture>()> vzFuenteCaptura;
std::function<Result<Point>()> vzFuenteCursor;

namespace {

constexpr vzColor kRojoCursor{255, 30, 30};
constexpr vzColor kBlanco{255, 255, 255};
constexpr vzColor kRojoZona{255, 40, 40};
constexpr int kMaxGuardados = 24;
// Fraction of thumbnail cells that must change for a frame to be kept. A 1920x1080 screen gives
// 160x90 = 14400 cells, so 21 changed cells are ignored and 22 are enough.
constexpr double kUmbralCambio = 0.0015;

// Written once inside vzTablaCursor and read without a lock afterwards, so readers must call
// vzTablaCursor first, as vzDibujarCursor does.
double cosT[64], sinT[64];
std::once_flag tablaHecha;

// A real number with a fixed count of decimals, whatever the locale.
std::string fijo(double v, int dec) {
  if (!std::isfinite(v)) v = 0;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, dec);
  return std::string(buf, r.ptr);
}

// A whole number from an argument, toward zero; non-finite or absurd values give def.
int64_t entero(double v, int64_t def) { return satInt(v, def, -(int64_t(1) << 40), int64_t(1) << 40); }

Result<Capture> capturaPrincipal() {
  if (vzFuenteCaptura) return vzFuenteCaptura();
  return captureScreen(false);
}

Result<Point> cursorAhora() {
  if (vzFuenteCursor) return vzFuenteCursor();
  return cursorPos();
}

}  // namespace

// ---- drawing --------------------------------------------------------------------------------

void vzTablaCursor() {
  std::call_once(tablaHecha, [] {
    for (int k = 0; k < 64; k++) {
      double a = 2 * M_PI * k / 64;
      cosT[k] = std::cos(a);
      sinT[k] = std::sin(a);
    }
  });
}

// Points outside the image are dropped, which lets the drawing code run over the edges without
// checks of its own.
void vzPix(Image& img, int x, int y, vzColor c) {
  if (x < 0 || y < 0 || x >= img.w || y >= img.h) return;
  uint8_t* p = img.px.data() + (static_cast<size_t>(y) * img.w + x) * 4;
  p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
}

// Maps the pointer from screen to image pixels: subtract the origin, then scale. With origin 0,0
// and scale 0.5, a pointer at 800,600 lands on 400,300. An unknown position, or one outside the
// image, leaves the picture without a cursor and is not an error.
void vzDibujarCursor(Image& img, int ox, int oy, double escala) {
  vzTablaCursor();
  auto pos = cursorAhora();
  if (!pos) return;
  double fx = (static_cast<double>(pos->x) - ox) * escala, fy = (static_cast<double>(pos->y) - oy) * escala;
  if (!std::isfinite(fx) || !std::isfinite(fy)) return;
  int64_t cx = entero(fx, -1), cy = entero(fy, -1);
  if (cx < 0 || cy < 0 || cx >= img.w || cy >= img.h) return;
  const int x = static_cast<int>(cx), y = static_cast<int>(cy);
  // Two red rings inside a white one. The largest circle is about 50 pixels round, so 64 steps
  // leave no gaps.
  for (int r : {6, 7, 8}) {
    vzColor c = r == 8 ? kBlanco : kRojoCursor;
    for (int k = 0; k < 64; k++)
      vzPix(img, x + static_cast<int>(r * cosT[k]), y + static_cast<int>(r * sinT[k]), c);
  }
  // The cross arms cover distances 4 to 11 from the centre; the middle stays clear so what lies
  // under the pointer can still be seen.
  for (int d = -11; d <= 11; d++) {
    if (d >= -3 && d <= 3) continue;
    vzPix(img, x + d, y, kRojoCursor);
    vzPix(img, x, y + d, kRojoCursor);
  }
}

void vzRect(Image& img, int x1, int y1, int x2, int y2, vzColor c, int grosor) {
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  for (int t = 0; t < grosor; t++) {
    // Clipped to the image first: a huge zone costs no more than the image's edges.
    int a = std::max(x1 - t, -1), b = std::min(x2 + t, img.w), top = y1 - t, bot = y2 + t;
    for (int x = a; x <= b; x++) vzPix(img, x, top, c), vzPix(img, x, bot, c);
    // The two side columns need no clipping, because each is a single x and vzPix drops it when it
    // falls outside.
    int l = x1 - t, r = x2 + t;
    for (int y = std::max(top, -1); y <= std::min(bot, img.h); y++) vzPix(img, l, y, c), vzPix(img, r, y, c);
  }
}

Result<std::string> vzJPG(const Image& img, int calidad) { return encodeJPEG(img, calidad); }

// ---- capture --------------------------------------------------------------------------------

Result<vzFoto> vzCapturar(int ancho) {
  auto cap = TRY(capturaPrincipal());
  // Also protects the division by f.rw below.
  if (cap.img.w <= 0 || cap.img.h <= 0) return fail("no se pudo obtener el tamaño de pantalla");
  vzFoto f;
  // The real size is read before cap.img may be moved into f.img, and before any shrinking.
  f.ox = cap.x, f.oy = cap.y, f.rw = cap.img.w, f.rh = cap.img.h;
  // Shrinks but does not enlarge; a width of 0 or less keeps the full size.
  if (ancho > 0 && ancho < cap.img.w) {
    f.img = resizeNearest(cap.img, ancho);
  } else {
    f.img = std::move(cap.img);
  }
  // Computed from the width actually obtained: 1920 shrunk to 1100 gives about 0.573.
  f.escala = static_cast<double>(f.img.w) / f.rw;
  f.t = clk::mono();
  // Drawn after the resize, so the cursor mark has the same pixel size at every scale.
  vzDibujarCursor(f.img, f.ox, f.oy, f.escala);
  return f;
}

void vzPonerLastShot(const vzFoto& f) { setLastShot(f.ox, f.oy, f.escala); }

// ---- frames ---------------------------------------------------------------------------------

void vzMini(const Image& img, std::vector<uint8_t>& mini, int& mw, int& mh) {
  // Each cell is the mean grey of its block, sampling every second pixel in both directions. For
  // 1920x1080 the thumbnail is 160x90, and each 12x12 block contributes 36 samples.
  const int64_t W = img.w, H = img.h;
  mw = 160;
  mh = W > 0 ? static_cast<int>(H * 160 / W) : 0;
  mini.assign(static_cast<size_t>(mw) * std::max(mh, 0), 0);
  // A picture more than 160 times wider than tall gives mh = 0 and an empty thumbnail, which vzDif
  // reports as a full change.
  if (W <= 0 || mh <= 0) return;
  const uint8_t* px = img.px.data();
  for (int64_t i = 0; i < mh; i++) {
    const int64_t r0 = H * i / mh, r1 = H * (i + 1) / mh;
    for (int64_t j = 0; j < 160; j++) {
      const int64_t c0 = W * j / 160, c1 = W * (j + 1) / 160;
      uint64_t sum = 0, n = 0;
      for (int64_t y = r0; y < r1; y += 2) {
        const uint8_t* p = px + (y * W + c0) * 4;
        // The weights 3, 6 and 1 add up to 10, hence the division by 10 * n below, which keeps the
        // result within 0 to 255.
        for (int64_t x = c0; x < c1; x += 2, p += 8) sum += 3u * p[0] + 6u * p[1] + p[2], n++;
      }
      // In images narrower than 160 pixels some cells cover no column; they stay 0 and so do not
      // count as changes between equal-sized frames.
      if (n) mini[static_cast<size_t>(i * 160 + j)] = static_cast<uint8_t>(sum / (10 * n));
    }
  }
}

vzCambio vzDif(const std::vector<uint8_t>& antes, const std::vector<uint8_t>& ahora, int mw, int mh, int W, int H) {
  // Thumbnails that cannot be compared count as a complete change of the whole image.
  if (antes.size() != ahora.size() || mw <= 0 || mh <= 0 || ahora.size() != static_cast<size_t>(mw) * mh)
    return {Rect{0, 0, W, H}, 1};
  // The bounds start inverted, so the first changed cell sets all four.
  int64_t n = 0, c0 = mw, c1 = -1, r0 = mh, r1 = -1;
  for (int i = 0; i < mh; i++) {
    const uint8_t* a = antes.data() + static_cast<size_t>(i) * mw;
    const uint8_t* b = ahora.data() + static_cast<size_t>(i) * mw;
    for (int j = 0; j < mw; j++) {
      // Grey differences up to 14 are tolerated: 100 against 114 is equal, 100 against 115 is a
      // change.
      if (std::abs(int(a[j]) - int(b[j])) <= 14) continue;
      n++;
      c0 = std::min<int64_t>(c0, j), c1 = std::max<int64_t>(c1, j);
      r0 = std::min<int64_t>(r0, i), r1 = std::max<int64_t>(r1, i);
    }
  }
  if (n == 0) return {Rect{}, 0};
  // Converts cells back to image pixels; the + 1 takes in the far edge of the last cell. With W =
  // 1100 and changed columns 10 to 19 of 160, x runs from 68 to 137, a width of 69.
  int x1 = static_cast<int>(W * c0 / mw), y1 = static_cast<int>(H * r0 / mh);
  int x2 = static_cast<int>(W * (c1 + 1) / mw), y2 = static_cast<int>(H * (r1 + 1) / mh);
  return {Rect{x1, y1, x2 - x1, y2 - y1}, static_cast<double>(n) / (static_cast<double>(mw) * mh)};
}

// The previous frame must be a different object from out, because out.mini is overwritten before
// the comparison. On a failed capture out is left untouched.
bool vzCuadroNuevo(int ancho, const vzCuadro* antes, vzCuadro& out) {
  auto f = vzCapturar(ancho);
  if (!f) return false;
  out.f = std::move(*f);
  vzMini(out.f.img, out.mini, out.mw, out.mh);
  if (antes) {
    vzCambio d = vzDif(antes->mini, out.mini, out.mw, out.mh, out.f.img.w, out.f.img.h);
    out.cambio = d.cambio;
    out.zona = d.zona;
  } else {
    out.cambio = 1;
    out.zona = Rect{};
  }
  return true;
}

std::vector<vzCuadro> vzGrabar(int ancho, clk::Ms intervalo, clk::Ms duracion, std::stop_token parar) {
  std::vector<vzCuadro> guardados;
  // Room for the one frame that briefly exceeds the limit and for the pending frame added at the
  // end.
  guardados.reserve(kMaxGuardados + 2);
  vzCuadro pendiente, nuevo;
  bool hayPendiente = false;
  std::vector<uint8_t> previa;  // the thumbnail of the capture just before
  bool hayPrevia = false;
  int pmw = 160, pmh = 0;

  auto paso = [&] {
    auto f = vzCapturar(ancho);
    if (!f) return;  // a failed capture changes nothing
    nuevo.f = std::move(*f);
    vzMini(nuevo.f.img, nuevo.mini, nuevo.mw, nuevo.mh);
    // The comparison is with the capture just before, whether or not that one was kept.
    if (hayPrevia) {
      vzCambio d = pmw == nuevo.mw && pmh == nuevo.mh
                       ? vzDif(previa, nuevo.mini, nuevo.mw, nuevo.mh, nuevo.f.img.w, nuevo.f.img.h)
                       : vzCambio{Rect{0, 0, nuevo.f.img.w, nuevo.f.img.h}, 1};
      nuevo.cambio = d.cambio;
      nuevo.zona = d.zona;
    } else {
      nuevo.cambio = 1;
      nuevo.zona = Rect{};
    }
    // Copied here because nuevo is moved or swapped away just below.
    previa.assign(nuevo.mini.begin(), nuevo.mini.end());
    pmw = nuevo.mw, pmh = nuevo.mh;
    hayPrevia = true;
    if (guardados.empty() || nuevo.cambio > kUmbralCambio) {
      guardados.push_back(std::move(nuevo));
      // Drops the second frame, the oldest after the first, so the starting picture survives a
      // long recording.
      if (guardados.size() > kMaxGuardados) guardados.erase(guardados.begin() + 1);
      // The kept frame is newer than any pending one, which would otherwise be appended out of
      // time order.
      hayPendiente = false;
      nuevo = vzCuadro{};
    } else {
      // The replaced pending frame's buffers serve the next capture step.
      std::swap(pendiente, nuevo);
      hayPendiente = true;
    }
  };

  const clk::MonoTime fin = clk::mono() + duracion;
  for (;;) {
    const clk::MonoTime inicio = clk::mono();
    paso();
    // Checked after the capture, so even a zero duration tries one, and the last may end slightly
    // past the deadline. Three seconds at 250 ms give about 13 captures when they are quick.
    if (clk::mono() > fin) break;
    auto pasado = std::chrono::duration_cast<clk::Ms>(clk::mono() - inicio);
    // The time spent capturing is taken off the wait, so captures start one interval apart; a
    // capture slower than the interval is followed at once by the next.
    clk::Ms resta = intervalo > pasado ? intervalo - pasado : clk::Ms(0);
    // Without a wait, nothing else would notice the stop request, so it is asked for directly.
    bool seguir = resta.count() > 0 ? clk::sleep(resta, parar) : !parar.stop_requested();
    if (!seguir) {
      paso();
      break;
    }
  }
  // The last unchanged capture goes at the end, so the final element shows the latest state even
  // when nothing moved.
  if (hayPendiente) guardados.push_back(std::move(pendiente));
  return guardados;
}

// With changes 1, 0.02, 0.3, 0.1, 0 and n = 3, the ends take two places and the 0.3 frame the
// third, giving positions 0, 2, 4. With three or more frames, an n below 2 still returns both
// ends.
std::vector<size_t> vzElegir(const std::vector<vzCuadro>& cuadros, int n) {
  std::vector<size_t> todos(cuadros.size());
  std::iota(todos.begin(), todos.end(), 0);
  if (n >= static_cast<int>(cuadros.size()) || cuadros.size() <= 2) return todos;
  std::vector<size_t> medio(todos.begin() + 1, todos.end() - 1);
  // Equal changes: the earlier frame first.
  std::stable_sort(medio.begin(), medio.end(), [&](size_t a, size_t b) { return cuadros[a].cambio > cuadros[b].cambio; });
  std::vector<size_t> out{0, cuadros.size() - 1};
  for (size_t i = 0; i < medio.size() && static_cast<int>(out.size()) < n; i++) out.push_back(medio[i]);
  // The middle frames were added by size of change; sorting the positions restores time order.
  std::sort(out.begin(), out.end());
  return out;
}

std::string vzMotivoPausaLeer() { return ganchos.motivoPausa ? ganchos.motivoPausa() : ""; }
int64_t vzGeneracionAltoLeer() { return ganchos.generacionAlto ? ganchos.generacionAlto() : 0; }
std::string vzEstadoControlLeer() { return ganchos.estadoControl ? ganchos.estadoControl() : ""; }

std::vector<Content> vzResultadoVideo(const std::vector<vzCuadro>& cuadros, int n, clk::MonoTime inicio,
                                      const std::string& cabecera) {
  std::vector<Content> items;
  std::vector<std::string> lineas;
  std::vector<size_t> elegidos = vzElegir(cuadros, n);
  int num = 0;
  for (size_t k : elegidos) {
    const vzCuadro& c = cuadros[k];
    num++;
    const bool zonaLlena = c.zona.w > 0 && c.zona.h > 0;
    Result<std::string> jpg;
    if (c.cambio > 0 && c.cambio < 1 && zonaLlena) {
      // The box is drawn on a copy, since the caller's frames are const.
      Image copia = c.f.img;
      // The frame starts 3 pixels outside the zone and grows outward, so it does not cover the
      // changed pixels.
      vzRect(copia, c.zona.x - 3, c.zona.y - 3, c.zona.x + c.zona.w + 3, c.zona.y + c.zona.h + 3, kRojoZona, 3);
      jpg = vzJPG(copia, 72);
    } else {
      jpg = vzJPG(c.f.img, 72);
    }
    if (jpg) items.push_back(imageItem(base64Encode(*jpg), "image/jpeg"));
    std::string que;
    if (c.cambio >= 1) {
      que = "inicio";
    } else if (zonaLlena) {
      que = "cambió " + fijo(c.cambio * 100, 1) + "% en zona x=" + std::to_string(c.zona.x) +
            " y=" + std::to_string(c.zona.y) + " ancho=" + std::to_string(c.zona.w) +
            " alto=" + std::to_string(c.zona.h) + " (recuadro rojo)";
    } else {
      que = "sin cambios";
    }
    double t = std::chrono::duration<double>(c.f.t - inicio).count();
    lineas.push_back("Imagen " + std::to_string(num) + " · t=" + fijo(t, 2) + " s · " + que);
  }
  if (!elegidos.empty()) {
    const vzFoto& ult = cuadros[elegidos.back()].f;
    // vzElegir always includes the final frame, so the reference matches the newest picture sent.
    vzPonerLastShot(ult);
    lineas.push_back("La última imagen (" + std::to_string(ult.img.w) + "x" + std::to_string(ult.img.h) +
                     ") es como quedó la pantalla: usa SUS coordenadas en clic/mover_mouse/rafaga. El aro rojo es el "
                     "cursor.");
  }
  std::string estado = vzEstadoControlLeer();
  if (!estado.empty()) lineas.push_back(estado);
  std::string texto = cabecera + "\n";
  for (size_t i = 0; i < lineas.size(); i++) texto += (i ? "\n" : "") + lineas[i];
  items.push_back(textItem(texto));
  return items;
}

// ---- tools ----------------------------------------------------------------------------------

namespace {

Result<ToolResult> tVerVideo(Json& args) {
  if (ganchos.avisar) ganchos.avisar("vision", "Una IA está viendo tu pantalla con VANTO");
  double seg = nArg(args, "segundos", 3);
  // Out-of-range values go back to the default instead of the nearest limit: 20 seconds records 3,
  // not 15. The other arguments follow the same rule.
  if (!std::isfinite(seg) || seg <= 0 || seg > 15) seg = 3;
  double fps = nArg(args, "fps", 4);
  if (!std::isfinite(fps) || fps < 1 || fps > 10) fps = 4;
  int64_t maxC = entero(nArg(args, "max_cuadros", 4), 4);
  if (maxC < 1 || maxC > 8) maxC = 4;
  int64_t ancho = entero(nArg(args, "ancho", 1100), 1100);
  if (ancho < 480 || ancho > 1600) ancho = 1100;

  // Taken before recording starts, so the caption times count from here.
  const clk::MonoTime inicio = clk::mono();
  auto intervalo = clk::Ms(static_cast<int64_t>(1000.0 / fps));
  auto duracion = clk::Ms(static_cast<int64_t>(seg * 1000));
  std::vector<vzCuadro> cuadros = vzGrabar(static_cast<int>(ancho), intervalo, duracion);
  // The first successful capture is always kept, so an empty list means that every capture failed.
  if (cuadros.empty()) return fail("no pude ver la pantalla");
  std::string cab = "Video de " + fijo(seg, 1) + " s a " + fijo(fps, 0) + " cuadros/s: " +
                    std::to_string(cuadros.size()) + " momentos con cambios.";
  ToolResult r;
  r.content = vzResultadoVideo(cuadros, static_cast<int>(maxC), inicio, cab);
  return r;
}

Result<ToolResult> tVerDetalle(Json& args) {
  auto p = TRY(toScreen(args, "x", "y"));
  double escala = 1;
  // The width and height are in the same units as x and y, so image sizes are divided by the last
  // shot's scale: 400 at scale 0.5 covers 800 real pixels.
  if (sArg(args, "coordenadas", "captura") == "captura") {
    LastShot s = getLastShot();
    if (s.valid && s.scale > 0) escala = s.scale;
  }
  double an = nArg(args, "ancho", 400), al = nArg(args, "alto", 300);
  if (!std::isfinite(an)) an = 400;
  if (!std::isfinite(al)) al = 300;
  // Clamped to a screen-sized range before they become whole numbers.
  int64_t zw = satInt(an / escala + 0.5, 0, -(int64_t(1) << 24), int64_t(1) << 24);
  int64_t zh = satInt(al / escala + 0.5, 0, -(int64_t(1) << 24), int64_t(1) << 24);

  auto cap = TRY(capturaPrincipal());
  const int64_t W = cap.img.w, H = cap.img.h;
  // From here the zone is relative to the capture. A negative width or height extends it left or
  // up, and the swaps below put the corners in order.
  int64_t ax = int64_t(p.x) - cap.x, ay = int64_t(p.y) - cap.y, bx = ax + zw, by = ay + zh;
  if (ax > bx) std::swap(ax, bx);
  if (ay > by) std::swap(ay, by);
  ax = std::max<int64_t>(ax, 0), ay = std::max<int64_t>(ay, 0);
  bx = std::min<int64_t>(bx, W), by = std::min<int64_t>(by, H);
  // Checked after clipping; it also keeps w and h from being zero in the divisions that follow.
  if (bx - ax < 4 || by - ay < 4) return fail("la zona queda fuera de la pantalla");
  const int w = static_cast<int>(bx - ax), h = static_cast<int>(by - ay);

  double zoom = nArg(args, "ampliar", 0);
  // The automatic zoom aims at an image 1400 pixels wide: a 400 pixel zone gets 3.5, a 100 pixel
  // one stops at 4.
  if (!std::isfinite(zoom) || zoom < 1 || zoom > 4) zoom = std::clamp(1400.0 / w, 1.0, 4.0);
  int ow = static_cast<int>(zoom * w), oh = static_cast<int>(zoom * h);
  // The zoom is recalculated along with the size, because sampling, cursor and click reference all
  // use it. A zone 800 wide at 4 becomes 2.5 and 2000 pixels wide.
  if (ow > 2000) {
    zoom = 2000.0 / w;
    ow = 2000;
    oh = static_cast<int>(h * zoom);
  }
  ow = std::max(ow, 1), oh = std::max(oh, 1);

  Image out;
  out.w = ow, out.h = oh;
  out.px.resize(static_cast<size_t>(ow) * oh * 4);
  std::vector<int64_t> col(static_cast<size_t>(ow));
  // Source columns are worked out once for all rows by nearest pixel: at zoom 3.5, output columns
  // 0 to 3 read the first source column and column 4 the second. The limit guards the right edge.
  for (int j = 0; j < ow; j++) col[static_cast<size_t>(j)] = std::min<int64_t>(ax + static_cast<int64_t>(j / zoom), W - 1);
  for (int i = 0; i < oh; i++) {
    int64_t sy = std::min<int64_t>(ay + static_cast<int64_t>(i / zoom), H - 1);
    const uint8_t* fila = cap.img.px.data() + sy * W * 4;
    uint8_t* o = out.px.data() + static_cast<size_t>(i) * ow * 4;
    for (int j = 0; j < ow; j++, o += 4) {
      const uint8_t* s = fila + col[static_cast<size_t>(j)] * 4;
      o[0] = s[0], o[1] = s[1], o[2] = s[2], o[3] = 255;
    }
  }
  // Adding the capture origin returns to screen coordinates, which the cursor and the last shot
  // expect.
  const int sx = static_cast<int>(ax + cap.x), sy = static_cast<int>(ay + cap.y);
  vzDibujarCursor(out, sx, sy, zoom);

  // Up to 900000 pixels the image goes out as lossless PNG, above that as JPEG: 1200x750 is still
  // PNG, 1400x1050 is not.
  const bool png = static_cast<int64_t>(ow) * oh <= 900000;
  auto enc = png ? encodePNG(out) : vzJPG(out, 90);
  if (!enc) return fail("no se pudo codificar la imagen: " + enc.error().msg);

  std::string nota;
  // Without this flag the earlier reference stays in force. With it, x = 700 in an image at zoom
  // 3.5 means 200 real pixels right of sx.
  if (bArg(args, "usar_para_clic", false)) {
    setLastShot(sx, sy, zoom);
    nota = "El siguiente clic/mover_mouse usa coordenadas de ESTA imagen ampliada (hasta que vuelvas a usar "
           "vision_en_vivo o captura_pantalla).";
  } else {
    nota = "Para hacer clic aquí, conviértelo a la captura normal o pide usar_para_clic=true.";
  }
  ToolResult r;
  r.content.push_back(imageItem(base64Encode(*enc), png ? "image/png" : "image/jpeg"));
  r.content.push_back(textItem("Zoom " + fijo(zoom, 1) + "x de la zona real x=" + std::to_string(sx) +
                               " y=" + std::to_string(sy) + " " + std::to_string(w) + "x" + std::to_string(h) +
                               " (imagen " + std::to_string(ow) + "x" + std::to_string(oh) + "). " + nota));
  return r;
}

}  // namespace

void velozCapturaInicio() {
  // The defaults and limits in these descriptions repeat those in tVerVideo, so both must change
  // together.
  reg(Tool{"ver_video",
           "VIDEO EN VIVO de la pantalla: graba unos segundos (desde ahora) y devuelve los cuadros donde algo cambió o "
           "se movió, con la zona marcada en rojo y el cursor dibujado. Úsalo para ver animaciones, menús que aparecen "
           "y desaparecen, cargas, videos, avisos rápidos o cualquier cosa que una captura suelta no alcanza a ver.",
           "pantalla",
           schema({
               {"segundos", pNum("Cuánto grabar (por defecto 3, máx 15)")},
               {"fps", pNum("Cuadros por segundo (por defecto 4, máx 10)")},
               {"max_cuadros", pNum("Cuántas imágenes devolver (por defecto 4, máx 8)")},
               {"ancho", pNum("Ancho de cada imagen (por defecto 1100, entre 480 y 1600)")},
           }),
           tVerVideo});
  // The zone's corner and size are listed as required, although tVerDetalle also has fallback
  // sizes of 400 by 300.
  reg(Tool{"ver_detalle",
           "ZOOM nítido: muestra una zona de la pantalla a resolución real (ampliada) para leer letras pequeñas, iconos "
           "o detalles que no se distinguen en la captura normal. x,y,ancho,alto son de la última "
           "captura/vision_en_vivo (o coordenadas='pantalla'). usar_para_clic=true hace que el siguiente clic use "
           "coordenadas de esta imagen ampliada.",
           "pantalla",
           schema(
               {
                   {"x", pNum("Esquina izquierda")},
                   {"y", pNum("Esquina superior")},
                   {"ancho", pNum("Ancho de la zona")},
                   {"alto", pNum("Alto de la zona")},
                   {"ampliar", pNum("Aumento 1-4 (por defecto automático)")},
                   {"usar_para_clic", pBool("Por defecto false")},
                   {"coordenadas", coordenadas},
               },
               {"x", "y", "ancho", "alto"}),
           tVerDetalle});
}
