// The privacy screen on X11: an override-redirect black window over the whole root, never focused,
// click-through (empty input shape), kept on top, with Ctrl+Alt+Shift+F12 grabbed on the root, on
// an X connection of its own. While it exists the top-level windows are redirected (Composite,
// automatic mode: the server still paints the screen), so that the AIs' capture can compose the
// real desktop from the windows' own pixmaps without the black window. The execution state of the
// keep-awake loop and the monitor's power speak to the screen saver and DPMS here too.
#include "remote/remoto.h"
#include "core/tareas.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include "core/plataforma/x11.h"
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <cairo/cairo-xlib.h>
#include <cairo/cairo.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>

#undef Status

namespace {

// The current window (0: none) and what its thread watches; the window's own lock.
std::mutex vtPrivVentanaMu;
unsigned long gVentana = 0;
int gDespertar[2] = {-1, -1};  // a pipe that wakes the window's thread for the close
// Window threads still running (their teardown included), and the signal of their end: an "off"
// returns only once the windows are unredirected, so that a quick "on" after it starts clean.
int gVivos = 0;
std::condition_variable gFinCv;

void esperarFinL(std::unique_lock<std::mutex>& l) {
  gFinCv.wait_for(l, std::chrono::seconds(5), [] { return gVivos == 0; });
}

// The composing connection: redirects while a screen left out of the capture is up (the privacy
// screen, the PC lock screen) and reads the windows' pixmaps.
std::mutex gCompMu;
DesktopConnPtr gComp;
bool gRedirigido = false;
int gUsos = 0;  // screens that asked for the redirection
std::vector<unsigned long> gExcluidas;  // under gCompMu

bool redirigirL(bool on) {
  if (on) {
    if (gUsos > 0 && gRedirigido && gComp && desktopConnAlive(*gComp)) {
      gUsos++;
      return true;
    }
    if (!gComp || !desktopConnAlive(*gComp)) gComp = openDesktopConn("captura compuesta"), gRedirigido = false;
    if (!gComp) return false;
    Display* d = xDisplayOf(*gComp);
    int ev = 0, er = 0;
    if (!XCompositeQueryExtension(d, &ev, &er)) return false;
    if (!gRedirigido) XCompositeRedirectSubwindows(d, DefaultRootWindow(d), CompositeRedirectAutomatic);
    XSync(d, False);
    gRedirigido = true;
    gUsos++;
    return true;
  }
  if (gUsos > 0 && --gUsos > 0) return true;
  if (gComp && gRedirigido && desktopConnAlive(*gComp)) {
    Display* d = xDisplayOf(*gComp);
    XCompositeUnredirectSubwindows(d, DefaultRootWindow(d), CompositeRedirectAutomatic);
    XSync(d, False);
  }
  gRedirigido = false;
  // No connection kept between screens: nothing queues on it while unused.
  gComp.reset();
  return true;
}

bool redirigir(bool on) {
  std::lock_guard l(gCompMu);
  return redirigirL(on);
}

void excluir(unsigned long w) {
  std::lock_guard l(gCompMu);
  gExcluidas.push_back(w);
}

void incluir(unsigned long w) {
  std::lock_guard l(gCompMu);
  auto it = std::find(gExcluidas.begin(), gExcluidas.end(), w);
  if (it != gExcluidas.end()) gExcluidas.erase(it);
}

void pintarNegro(Display* d, Window w, int ancho, int alto) {
  cairo_surface_t* s = cairo_xlib_surface_create(d, w, DefaultVisual(d, DefaultScreen(d)), ancho, alto);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  XFlush(d);
}

// Every lock-key combination of the hot key's modifiers (Caps Lock and Num Lock may be on).
void agarrarTecla(Display* d, bool agarrar) {
  Window root = DefaultRootWindow(d);
  KeyCode kc = XKeysymToKeycode(d, XK_F12);
  unsigned base = ControlMask | Mod1Mask | ShiftMask;
  for (unsigned extra : {0u, static_cast<unsigned>(LockMask), static_cast<unsigned>(Mod2Mask),
                         static_cast<unsigned>(LockMask | Mod2Mask)}) {
    if (agarrar) XGrabKey(d, kc, base | extra, root, False, GrabModeAsync, GrabModeAsync);
    else XUngrabKey(d, kc, base | extra, root);
  }
}

// The window's life on its own thread and connection.
void hiloVentana(std::stop_token st, DesktopConn* conn, std::promise<std::string>* listo,
                 std::function<void()> alTeclado) {
  DesktopConnPtr dueno(conn);
  Display* d = xDisplayOf(*conn);
  Window root = DefaultRootWindow(d);
  int scr = DefaultScreen(d);
  int ancho = DisplayWidth(d, scr), alto = DisplayHeight(d, scr);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = BlackPixel(d, scr);
  a.event_mask = ExposureMask | StructureNotifyMask;
  Window w = XCreateWindow(d, root, 0, 0, ancho, alto, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  if (!w) {
    listo->set_value("no pude crear la pantalla negra");
    return;
  }
  XStoreName(d, w, "VantoPrivacidad");
  XClassHint ch{const_cast<char*>("VantoPrivacidad"), const_cast<char*>("VantoPrivacidad")};
  XSetClassHint(d, w, &ch);
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = False;  // never takes the focus
  XSetWMHints(d, w, &hints);
  // Click-through: an empty input region.
  XShapeCombineRectangles(d, w, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  XSelectInput(d, root, SubstructureNotifyMask | KeyPressMask);
  // The windows are redirected before the black one shows: their pixmaps start with their own
  // pixels, never with the black screen's.
  excluir(w);
  if (!redirigir(true)) {
    incluir(w);
    XDestroyWindow(d, w);
    XSync(d, False);
    listo->set_value("no pude crear la pantalla negra");
    return;
  }
  XMapRaised(d, w);
  agarrarTecla(d, true);
  XSync(d, False);
  pintarNegro(d, w, ancho, alto);
  int pipefd[2];
  if (::pipe(pipefd) != 0) pipefd[0] = pipefd[1] = -1;
  {
    std::lock_guard l(vtPrivVentanaMu);
    gVentana = w;
    gDespertar[0] = pipefd[0];
    gDespertar[1] = pipefd[1];
  }
  listo->set_value("");
  // Wakes the loop when the agent ends.
  std::stop_callback alParar(st, [&] {
    std::lock_guard l(vtPrivVentanaMu);
    if (gDespertar[1] >= 0) (void)!::write(gDespertar[1], "x", 1);
  });
  auto proximo = clk::mono() + std::chrono::seconds(3);
  KeyCode f12 = XKeysymToKeycode(d, XK_F12);
  bool teclado = false;
  for (;;) {
    {
      std::lock_guard l(vtPrivVentanaMu);
      if (gVentana != w) break;
    }
    if (st.stop_requested() || !desktopConnAlive(*conn)) break;
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == Expose && e.xexpose.window == w && e.xexpose.count == 0) pintarNegro(d, w, ancho, alto);
      // Another window mapped or raised above: back on top at once, not only at the keeper's pass.
      if ((e.type == MapNotify && e.xmap.window != w) || (e.type == ConfigureNotify && e.xconfigure.window != w &&
                                                           e.xconfigure.above != w && e.xconfigure.event == root))
        XRaiseWindow(d, w);
      if (e.type == KeyPress && e.xkey.keycode == f12 &&
          (e.xkey.state & (ControlMask | Mod1Mask | ShiftMask)) == (ControlMask | Mod1Mask | ShiftMask))
        teclado = true;
    }
    if (teclado) break;
    if (clk::mono() >= proximo) {
      XRaiseWindow(d, w);
      XFlush(d);
      proximo = clk::mono() + std::chrono::seconds(3);
    }
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {pipefd[0], POLLIN, 0}};
    auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(proximo - clk::mono()).count();
    (void)::poll(fds, pipefd[0] >= 0 ? 2 : 1, static_cast<int>(std::clamp<int64_t>(falta, 1, 3000)));
    if (fds[1].revents & POLLIN) {
      char b[16];
      (void)!::read(pipefd[0], b, sizeof b);
    }
  }
  agarrarTecla(d, false);
  XSelectInput(d, root, NoEventMask);
  XDestroyWindow(d, w);
  XSync(d, False);
  // What is still queued is read out before the connection closes.
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
  }
  incluir(w);
  redirigir(false);
  {
    std::lock_guard l(vtPrivVentanaMu);
    if (gVentana == w) gVentana = 0;
    gDespertar[0] = gDespertar[1] = -1;
  }
  if (pipefd[0] >= 0) ::close(pipefd[0]), ::close(pipefd[1]);
  if (teclado && alTeclado) alTeclado();
}

// Every way out of the window's thread counts it off.
void hiloContado(std::stop_token st, DesktopConn* conn, std::promise<std::string>* listo,
                 std::function<void()> alTeclado) {
  hiloVentana(st, conn, listo, std::move(alTeclado));
  std::lock_guard l(vtPrivVentanaMu);
  gVivos--;
  gFinCv.notify_all();
}

// The root position of the Windows origin (the primary monitor's top-left) and the capture's rectangle.
void geometria(Display* d, bool all, int& rx, int& ry, int& w, int& h, int& ox, int& oy) {
  Window root = DefaultRootWindow(d);
  int n = 0;
  ox = oy = 0;
  int x0 = 0, y0 = 0, x1 = DisplayWidth(d, DefaultScreen(d)), y1 = DisplayHeight(d, DefaultScreen(d));
  int px = 0, py = 0, pw = x1, ph = y1;
  if (XRRMonitorInfo* m = XRRGetMonitors(d, root, True, &n)) {
    bool first = true;
    for (int i = 0; i < n; i++) {
      if (m[i].width <= 0 || m[i].height <= 0) continue;
      if (m[i].primary || first) px = m[i].x, py = m[i].y, pw = m[i].width, ph = m[i].height;
      if (first) x0 = m[i].x, y0 = m[i].y, x1 = m[i].x + m[i].width, y1 = m[i].y + m[i].height;
      x0 = std::min(x0, m[i].x), y0 = std::min(y0, m[i].y);
      x1 = std::max(x1, m[i].x + m[i].width), y1 = std::max(y1, m[i].y + m[i].height);
      first = false;
    }
    XRRFreeMonitors(m);
  }
  ox = px, oy = py;
  if (all) rx = x0, ry = y0, w = x1 - x0, h = y1 - y0;
  else rx = px, ry = py, w = pw, h = ph;
}

}  // namespace

Status vtPrivVentanaAbrir(std::function<void()> alTeclado) {
  {
    std::unique_lock l(vtPrivVentanaMu);
    esperarFinL(l);
  }
  DesktopConnPtr c = openDesktopConn("pantalla negra");
  if (!c) return fail("no pude crear la pantalla negra");
  {
    std::lock_guard l(vtPrivVentanaMu);
    gVivos++;
  }
  // Shared with the thread: it may still be inside set_value when this call returns.
  auto listo = std::make_shared<std::promise<std::string>>();
  auto fut = listo->get_future();
  DesktopConn* raw = c.release();
  bool empezo = vtTarea("pantalla negra", [raw, listo, alTeclado](std::stop_token st) {
    hiloContado(st, raw, listo.get(), alTeclado);
  });
  if (!empezo) {
    DesktopConnPtr back(raw);
    std::lock_guard l(vtPrivVentanaMu);
    gVivos--;
    return fail("no pude crear la pantalla negra");
  }
  std::string err = fut.get();
  if (!err.empty()) return fail(err);
  return ok();
}

void vtPrivVentanaCerrar() {
  std::unique_lock l(vtPrivVentanaMu);
  gVentana = 0;
  if (gDespertar[1] >= 0) (void)!::write(gDespertar[1], "x", 1);
  esperarFinL(l);
}

bool vtCapturaExcluir(uint64_t ventana) {
  std::lock_guard l(gCompMu);
  if (!redirigirL(true)) return false;
  gExcluidas.push_back(static_cast<unsigned long>(ventana));
  return true;
}

void vtCapturaIncluir(uint64_t ventana) {
  std::lock_guard l(gCompMu);
  auto it = std::find(gExcluidas.begin(), gExcluidas.end(), static_cast<unsigned long>(ventana));
  if (it != gExcluidas.end()) gExcluidas.erase(it);
  redirigirL(false);
}

bool vtPrivVentanaViva() {
  std::lock_guard l(vtPrivVentanaMu);
  return gVentana != 0;
}

Result<Capture> vtCapturaCompuesta(bool all) {
  std::lock_guard l(gCompMu);
  if (!gComp || !gRedirigido || !desktopConnAlive(*gComp)) return captureScreenRaw(all);
  Display* d = xDisplayOf(*gComp);
  int rx, ry, cw, chh, ox, oy;
  geometria(d, all, rx, ry, cw, chh, ox, oy);
  Capture c;
  c.x = rx - ox;
  c.y = ry - oy;
  c.img.w = cw;
  c.img.h = chh;
  c.img.px.assign(static_cast<size_t>(cw) * chh * 4, 0);
  for (size_t i = 3; i < c.img.px.size(); i += 4) c.img.px[i] = 255;
  Window root = DefaultRootWindow(d), rr, pr;
  Window* hijos = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &rr, &pr, &hijos, &n)) return fail("no se pudo obtener el tamaño de pantalla");
  for (unsigned i = 0; i < n; i++) {  // bottom of the stack first
    Window w = hijos[i];
    if (std::find(gExcluidas.begin(), gExcluidas.end(), w) != gExcluidas.end()) continue;
    XWindowAttributes wa{};
    if (!XGetWindowAttributes(d, w, &wa) || wa.map_state != IsViewable || wa.c_class == InputOnly) continue;
    int bw = wa.border_width, ww = wa.width + 2 * bw, wh = wa.height + 2 * bw;
    int wx = wa.x, wy = wa.y;
    if (wx >= rx + cw || wy >= ry + chh || wx + ww <= rx || wy + wh <= ry) continue;
    Pixmap pm = XCompositeNameWindowPixmap(d, w);
    XImage* im = XGetImage(d, pm, 0, 0, ww, wh, AllPlanes, ZPixmap);
    int cuenta = 0, orden = 0;
    XRectangle* rects = XShapeGetRectangles(d, w, ShapeBounding, &cuenta, &orden);
    XFreePixmap(d, pm);
    if (!im) {
      if (rects) XFree(rects);
      continue;
    }
    bool alfa = wa.depth == 32;
    bool rapido = im->bits_per_pixel == 32 && im->red_mask == 0xFF0000 && im->green_mask == 0xFF00 &&
                  im->blue_mask == 0xFF && im->byte_order == LSBFirst;
    // The shape's rectangles are relative to the window's inside; the border lies around them.
    std::vector<XRectangle> zona;
    if (rects && cuenta > 0)
      for (int k = 0; k < cuenta; k++)
        zona.push_back({static_cast<short>(rects[k].x + bw), static_cast<short>(rects[k].y + bw), rects[k].width,
                        rects[k].height});
    else if (!rects)
      zona.push_back({0, 0, static_cast<unsigned short>(ww), static_cast<unsigned short>(wh)});
    if (rects) XFree(rects);
    for (const XRectangle& z : zona) {
      int sx0 = std::max<int>(z.x, rx - wx), sy0 = std::max<int>(z.y, ry - wy);
      int sx1 = std::min<int>({z.x + z.width, ww, rx + cw - wx}), sy1 = std::min<int>({z.y + z.height, wh, ry + chh - wy});
      for (int y = sy0; y < sy1; y++) {
        uint8_t* o = c.img.px.data() + (static_cast<size_t>(wy + y - ry) * cw + (wx + sx0 - rx)) * 4;
        for (int x = sx0; x < sx1; x++, o += 4) {
          uint32_t p = rapido ? reinterpret_cast<const uint32_t*>(im->data + static_cast<size_t>(y) * im->bytes_per_line)[x]
                              : static_cast<uint32_t>(XGetPixel(im, x, y));
          uint8_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
          if (alfa) {
            // Premultiplied alpha over what lies beneath.
            unsigned al = (p >> 24) & 0xFF, inv = 255 - al;
            o[0] = static_cast<uint8_t>(std::min(255u, r + o[0] * inv / 255));
            o[1] = static_cast<uint8_t>(std::min(255u, g + o[1] * inv / 255));
            o[2] = static_cast<uint8_t>(std::min(255u, b + o[2] * inv / 255));
          } else {
            o[0] = r, o[1] = g, o[2] = b;
          }
        }
      }
    }
    XDestroyImage(im);
  }
  if (hijos) XFree(hijos);
  return c;
}

// ---- execution state and monitor power ---------------------------------------------------------

namespace {
std::mutex gEnergiaMu;
DesktopConnPtr gEnergia;  // the screen-saver suspension lasts as long as this connection

Display* energiaL() {
  if (gEnergia && !desktopConnAlive(*gEnergia)) gEnergia.reset();
  if (!gEnergia) gEnergia = openDesktopConn("modo remoto despierto");
  return gEnergia ? xDisplayOf(*gEnergia) : nullptr;
}
}  // namespace

void vtPlatEstadoEjecucion(uint32_t flags) {
  std::lock_guard l(gEnergiaMu);
  Display* d = energiaL();
  if (!d) return;
  int ev = 0, er = 0;
  bool pantalla = (flags & 0x80000000u) && (flags & 2);
  // The display part: the screen saver and DPMS stay off while suspended (ES_DISPLAY_REQUIRED
  // with ES_CONTINUOUS); any other state gives them back.
  if (XScreenSaverQueryExtension(d, &ev, &er)) XScreenSaverSuspend(d, pantalla ? True : False);
  // The system part: the idle time that power managers count from starts again, and the short
  // sleep lock that the keep-awake tool renews too (it lapses by itself after the release).
  if (flags & 1) XResetScreenSaver(d);
  XSync(d, False);
  if (flags & 3) (void)setThreadExecutionState(flags & 3);
}

Status vtPlatApagarMonitor() {
  std::lock_guard l(gEnergiaMu);
  Display* d = energiaL();
  if (!d) return fail("no hay escritorio disponible (sin pantalla X)");
  int ev = 0, er = 0;
  if (!DPMSQueryExtension(d, &ev, &er) || !DPMSCapable(d)) return fail("la pantalla no deja apagar el monitor");
  DPMSEnable(d);
  DPMSForceLevel(d, DPMSModeOff);
  XSync(d, False);
  return ok();
}
