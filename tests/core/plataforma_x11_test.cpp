// The platform layer on a real X desktop (Xvfb with openbox): capture of painted blocks, typing
// into a small X client of the test's own, the pointer, windows, message boxes and the clipboard.
// The test keeps an X connection of its own, apart from the layer's.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/plataforma/interno.h"
#include "core/tareas.h"
#include "core/imagen.h"
#include "core/win32.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include "core/plataforma/x11.h"
#undef Status

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

namespace {

using std::chrono::milliseconds;

// Polls cond for up to ms milliseconds.
bool eventually(const std::function<bool()>& cond, int ms = 3000) {
  for (int i = 0; i < ms / 20; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return cond();
}

// The handle of the window with this title once it shows up (0 when it never does).
uint64_t windowTitled(const std::string& title, int ms = 5000) {
  uint64_t found = 0;
  eventually([&] {
    for (auto& wi : listWindows())
      if (wi.title == title) found = wi.handle;
    return found != 0;
  }, ms);
  return found;
}

struct XFixture : ::testing::Test {
  Display* d = nullptr;
  std::vector<Window> made;

  void SetUp() override {
    const char* disp = std::getenv("DISPLAY");
    if (!disp || !*disp) GTEST_SKIP() << "sin DISPLAY";
    d = XOpenDisplay(nullptr);
    if (!d) GTEST_SKIP() << "no se pudo abrir DISPLAY";
  }
  void TearDown() override {
    if (!d) return;
    for (Window w : made) XDestroyWindow(d, w);
    XCloseDisplay(d);
  }
  Window root() { return DefaultRootWindow(d); }

  unsigned long pixel(uint8_t r, uint8_t g, uint8_t b) {
    Visual* v = DefaultVisual(d, DefaultScreen(d));
    auto put = [](unsigned long mask, uint8_t c) {
      int shift = __builtin_ctzl(mask);
      unsigned long max = mask >> shift;
      return (static_cast<unsigned long>(c) * max / 255) << shift;
    };
    return put(v->red_mask, r) | put(v->green_mask, g) | put(v->blue_mask, b);
  }

  // A window at root coordinates; override-redirect ones are left alone by the window manager.
  Window window(int x, int y, int w, int h, bool managed, long events) {
    XSetWindowAttributes a{};
    a.override_redirect = managed ? False : True;
    a.background_pixel = pixel(0, 0, 0);
    a.event_mask = events | StructureNotifyMask | ExposureMask;
    Window win = XCreateWindow(d, root(), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    made.push_back(win);
    return win;
  }

  void mapAndWait(Window w) {
    XMapRaised(d, w);
    XSync(d, False);
    XEvent e;
    eventually([&] {
      while (XCheckTypedWindowEvent(d, w, MapNotify, &e)) return true;
      return false;
    });
  }

  void fill(Window w, int x, int y, int wd, int ht, unsigned long px) {
    GC gc = XCreateGC(d, w, 0, nullptr);
    XSetForeground(d, gc, px);
    XFillRectangle(d, w, gc, x, y, static_cast<unsigned>(wd), static_cast<unsigned>(ht));
    XFreeGC(d, gc);
    XSync(d, False);
  }

  static std::array<uint8_t, 3> at(const Capture& c, int x, int y) {
    const uint8_t* p = &c.img.px[(static_cast<size_t>(y) * c.img.w + x) * 4];
    return {p[0], p[1], p[2]};
  }
};

// What the test's X client received as text: key presses turned into characters.
std::string textOf(Display* d, Window w, size_t wantChars, int ms) {
  std::u32string got;
  auto end = std::chrono::steady_clock::now() + milliseconds(ms);
  while (got.size() < wantChars && std::chrono::steady_clock::now() < end) {
    if (!XPending(d)) {
      std::this_thread::sleep_for(milliseconds(10));
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
    if (e.type != KeyPress || e.xkey.window != w) continue;
    char buf[32];
    KeySym ks = NoSymbol;
    XLookupString(&e.xkey, buf, sizeof buf, &ks, nullptr);
    if (ks == XK_Return) got += U'\n';
    else if (ks == XK_Tab) got += U'\t';
    else if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF)) got += static_cast<char32_t>(ks);
    else if ((ks & 0xFF000000) == 0x01000000) got += static_cast<char32_t>(ks & 0xFFFFFF);
  }
  std::string out;
  for (char32_t c : got) out += fromCodePoint(c);
  return out;
}

// Two monitors from XRandR, one left of the primary; the single screen comes back afterwards.
struct TwoMonitors {
  bool ok = false;
  int w, h;
  TwoMonitors(int sw, int sh) : w(sw), h(sh) {
    if (findProgram("xrandr").empty()) return;
    std::string half = std::to_string(sw / 2);
    std::string hh = std::to_string(sh);
    RunOut a = runHidden(10000, "xrandr --setmonitor '*VT-P' " + half + "/100x" + hh + "/100+" + half +
                                    "+0 screen && xrandr --setmonitor VT-L " + half + "/100x" + hh +
                                    "/100+0+0 none");
    ok = a.code == 0 && a.err.empty();
  }
  ~TwoMonitors() { runHidden(10000, "xrandr --delmonitor VT-P; xrandr --delmonitor VT-L"); }
};

}  // namespace

using CapturaX11 = XFixture;
using EntradaX11 = XFixture;
using VentanasX11 = XFixture;
using MensajesX11 = XFixture;
using RolesX11 = XFixture;

TEST_F(CapturaX11, PaintedBlocksComeBackByPixel) {
  Window w = window(100, 60, 200, 100, false, 0);
  mapAndWait(w);
  fill(w, 0, 0, 50, 100, pixel(255, 0, 0));
  fill(w, 50, 0, 50, 100, pixel(0, 255, 0));
  fill(w, 100, 0, 50, 100, pixel(0, 0, 255));
  fill(w, 150, 0, 50, 100, pixel(17, 34, 51));
  int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
  for (bool all : {false, true}) {
    auto c = captureScreenRaw(all);
    ASSERT_TRUE(c) << c.error().msg;
    EXPECT_EQ(c->x, 0);
    EXPECT_EQ(c->y, 0);
    EXPECT_EQ(c->img.w, sw);
    EXPECT_EQ(c->img.h, sh);
    ASSERT_EQ(c->img.px.size(), size_t(sw) * sh * 4);
    EXPECT_EQ(at(*c, 125, 110), (std::array<uint8_t, 3>{255, 0, 0}));
    EXPECT_EQ(at(*c, 175, 110), (std::array<uint8_t, 3>{0, 255, 0}));
    EXPECT_EQ(at(*c, 225, 110), (std::array<uint8_t, 3>{0, 0, 255}));
    EXPECT_EQ(at(*c, 299, 159), (std::array<uint8_t, 3>{17, 34, 51}));
    EXPECT_EQ(c->img.px[3], 255);
  }
  // A repaint shows in the next capture (the shared buffer is read again, not kept).
  fill(w, 0, 0, 50, 100, pixel(1, 2, 3));
  auto again = captureScreenRaw(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(at(*again, 125, 110), (std::array<uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(gsm(0), sw);
  EXPECT_EQ(gsm(1), sh);
  EXPECT_EQ(gsm(80), 1);
}

TEST_F(CapturaX11, AMonitorLeftOfThePrimaryGivesNegativeCoordinates) {
  int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
  TwoMonitors two(sw, sh);
  if (!two.ok) GTEST_SKIP() << "xrandr no pudo crear los monitores";
  int half = sw / 2;
  EXPECT_EQ(gsm(0), half);
  EXPECT_EQ(gsm(1), sh);
  EXPECT_EQ(gsm(76), -half);
  EXPECT_EQ(gsm(77), 0);
  EXPECT_EQ(gsm(78), sw);
  EXPECT_EQ(gsm(79), sh);
  EXPECT_EQ(gsm(80), 2);
  auto mons = monitors();
  ASSERT_EQ(mons.size(), 2u);
  EXPECT_EQ(mons[0].x, 0);
  EXPECT_EQ(mons[0].w, half);
  EXPECT_EQ(mons[1].x, -half);
  // A block at root x = half + 40 is x = 40 of the primary.
  Window w = window(half + 20, 30, 40, 40, false, 0);
  mapAndWait(w);
  fill(w, 0, 0, 40, 40, pixel(250, 10, 200));
  auto prim = captureScreenRaw(false);
  ASSERT_TRUE(prim);
  EXPECT_EQ(prim->x, 0);
  EXPECT_EQ(prim->img.w, half);
  EXPECT_EQ(at(*prim, 40, 50), (std::array<uint8_t, 3>{250, 10, 200}));
  auto all = captureScreenRaw(true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->x, -half);
  EXPECT_EQ(all->y, 0);
  EXPECT_EQ(all->img.w, sw);
  EXPECT_EQ(at(*all, half + 40, 50), (std::array<uint8_t, 3>{250, 10, 200}));
  // The pointer speaks the same coordinates.
  ASSERT_TRUE(setCursorPos(-10, 5));
  Window r, c;
  int rx, ry, wx, wy;
  unsigned m;
  XQueryPointer(d, root(), &r, &c, &rx, &ry, &wx, &wy, &m);
  EXPECT_EQ(rx, half - 10);
  EXPECT_EQ(ry, 5);
  auto pos = cursorPos();
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->x, -10);
  EXPECT_EQ(pos->y, 5);
  // Absolute moves: 0..65535 over the primary, or over the whole desk with the virtual flag.
  mouseInput mv;
  mv.flags = MEV_MOVE | MEV_ABSOLUTE | MEV_VIRTUALDESK;
  mv.dx = 0, mv.dy = 0;
  sendInput(mv);
  EXPECT_EQ(cursorPos()->x, -half);
  mv.flags = MEV_MOVE | MEV_ABSOLUTE;
  mv.dx = 65535;
  sendInput(mv);
  EXPECT_EQ(cursorPos()->x, half - 1);
}

TEST_F(EntradaX11, TypedTextArrivesIntactInAnXClient) {
  Window w = window(50, 50, 300, 80, false, KeyPressMask);
  mapAndWait(w);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  const std::string text = "Hola ñandú, ¿qué tal? €5";
  typeText(text + "\n\tZ", 0);
  EXPECT_EQ(textOf(d, w, codePoints(text).size() + 3, 5000), text + "\n\tZ");
  ASSERT_TRUE(pressCombo("shift+a"));
  EXPECT_EQ(textOf(d, w, 1, 3000), "A");
  // Outside the basic plane: two code units, one character.
  typeText("\xF0\x9F\x98\x80", 0);
  EXPECT_EQ(textOf(d, w, 1, 3000), "\xF0\x9F\x98\x80");
}

TEST_F(EntradaX11, PointerMovesAndButtonsReachTheWindow) {
  ASSERT_TRUE(setCursorPos(30, 40));
  auto p = cursorPos();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 30);
  EXPECT_EQ(p->y, 40);
  int sw = gsm(0), sh = gsm(1);
  mouseInput mv;
  mv.flags = MEV_MOVE | MEV_ABSOLUTE;
  mv.dx = 32768, mv.dy = 16384;
  EXPECT_EQ(sendInput(mv), 1u);
  p = cursorPos();
  EXPECT_EQ(p->x, sw / 2);
  EXPECT_EQ(p->y, sh / 4);
  mouseInput rel;
  rel.flags = MEV_MOVE;
  rel.dx = 3, rel.dy = -2;
  sendInput(rel);
  p = cursorPos();
  EXPECT_EQ(p->x, sw / 2 + 3);
  EXPECT_EQ(p->y, sh / 4 - 2);
  Window w = window(200, 200, 100, 100, false, ButtonPressMask);
  mapAndWait(w);
  ASSERT_TRUE(setCursorPos(210, 220));
  mouseInput click;
  click.flags = MEV_LEFTDOWN | MEV_LEFTUP;
  sendInput(click);
  mouseInput wheel;
  wheel.flags = MEV_WHEEL;
  wheel.mouseData = static_cast<uint32_t>(-240);
  sendInput(wheel);
  std::vector<unsigned> buttons;
  XEvent e;
  eventually([&] {
    while (XCheckTypedWindowEvent(d, w, ButtonPress, &e)) {
      buttons.push_back(e.xbutton.button);
      EXPECT_EQ(e.xbutton.x, 10);
      EXPECT_EQ(e.xbutton.y, 20);
    }
    return buttons.size() >= 3;
  });
  EXPECT_EQ(buttons, (std::vector<unsigned>{1, 5, 5}));
}

TEST_F(VentanasX11, ListFocusMinimiseRestoreAndClose) {
  Window w = window(120, 120, 320, 200, true, 0);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  std::string title = "Ventana de prueba ñ " + std::to_string(getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  long pid = getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(d, w, &del, 1);
  mapAndWait(w);
  auto find = [&]() -> std::optional<WindowInfo> {
    for (auto& wi : listWindows())
      if (wi.handle == w) return wi;
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return find().has_value(); }));
  WindowInfo wi = *find();
  EXPECT_EQ(wi.title, title);
  EXPECT_EQ(wi.pid, getpid());
  EXPECT_GE(wi.rect.w, 320);
  EXPECT_GE(wi.rect.h, 200);
  EXPECT_FALSE(wi.minimized);

  EXPECT_TRUE(windowAction(w, "minimizar"));
  EXPECT_TRUE(eventually([&] { return find() && find()->minimized; }));
  EXPECT_TRUE(windowAction(w, "restaurar"));
  EXPECT_TRUE(eventually([&] { return find() && !find()->minimized; }));
  EXPECT_TRUE(windowAction(w, "maximizar"));
  EXPECT_TRUE(eventually([&] { return find() && find()->rect.w >= gsm(0) - 10; }));
  {
    // Focusing taps Alt through the one send, then asks for the window.
    std::vector<std::string> keys;
    InputSink sink;
    sink.key = [&](const keybdInput& k) { keys.push_back(std::to_string(k.vk) + "/" + std::to_string(k.flags)); };
    setInputSink(&sink);
    EXPECT_TRUE(windowAction(w, "enfocar"));
    setInputSink(nullptr);
    EXPECT_EQ(keys, (std::vector<std::string>{"18/0", "18/2"}));
  }
  EXPECT_TRUE(eventually([&] { return foregroundWindow() == w; }));
  EXPECT_TRUE(eventually([&] { return find() && find()->rect.w < gsm(0) - 10; }));  // restored size
  auto bad = windowAction(w, "ENFOCAR");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "acción de ventana desconocida: ENFOCAR");
  // Closing asks the window; the test's client gets the request.
  EXPECT_TRUE(windowAction(w, "cerrar"));
  XEvent e;
  bool asked = eventually([&] {
    while (XCheckTypedEvent(d, ClientMessage, &e))
      if (e.xclient.window == w && static_cast<Atom>(e.xclient.data.l[0]) == del) return true;
    return false;
  });
  EXPECT_TRUE(asked);
  // A window that does not exist: nothing checked, nothing crashes.
  EXPECT_TRUE(windowAction(0x7ffffff, "maximizar"));
}

TEST_F(VentanasX11, AWindowThatNamesNoProcessStillHasItsPid) {
  Window w = window(60, 60, 200, 120, true, 0);
  std::string title = "Sin pid " + std::to_string(getpid());
  XStoreName(d, w, title.c_str());
  mapAndWait(w);
  std::optional<WindowInfo> found;
  ASSERT_TRUE(eventually([&] {
    for (auto& wi : listWindows())
      if (wi.handle == w) found = wi;
    return found.has_value();
  }));
  EXPECT_EQ(found->title, title);
  EXPECT_EQ(found->pid, getpid());
}

// A title comes out as UTF-8 whatever encoding its window wrote it in (xterm and older toolkits
// write COMPOUND_TEXT, plain Xlib Latin-1 STRING), and the window is found by it.
TEST_F(VentanasX11, TitlesOfEveryEncodingComeOutAsUtf8) {
  const std::string want = "Título Ñ Документы " + std::to_string(getpid());
  const std::string latin = "Título Ñ " + std::to_string(getpid());
  struct Case {
    const char* name;
    XICCEncodingStyle style;
    std::string title;
  } cases[] = {{"COMPOUND_TEXT", XCompoundTextStyle, want},
               {"UTF8_STRING", XUTF8StringStyle, want},
               {"STRING", XStringStyle, latin}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w = window(60, 60, 200, 120, true, 0);
    char* list[] = {const_cast<char*>(c.title.c_str())};
    XTextProperty tp{};
    ASSERT_GE(Xutf8TextListToTextProperty(d, list, 1, c.style, &tp), Success);
    char* atom = XGetAtomName(d, tp.encoding);
    EXPECT_STREQ(atom, c.name);
    XFree(atom);
    XSetWMName(d, w, &tp);  // WM_NAME only: no _NET_WM_NAME to fall back on
    XFree(tp.value);
    mapAndWait(w);
    std::string got;
    ASSERT_TRUE(eventually([&] {
      for (auto& wi : listWindows())
        if (wi.handle == w) got = wi.title;
      return !got.empty();
    }));
    EXPECT_EQ(got, c.title);
  }
}

// A question about a folder named in Cyrillic with an emoji reads as written: the box is drawn
// with a font for every script and a colour emoji font. Its picture goes to the test artifacts.
TEST_F(MensajesX11, ABoxDrawsEveryScriptAndEmoji) {
  if (::access(VANTO_BINARY_DIR "/vanto-caja", X_OK) != 0) GTEST_SKIP() << "sin vanto-caja";
  std::string caption = "Документы 😀 " + std::to_string(getpid());
  auto answer = std::async(std::launch::async, [&] {
    return messageBoxTimeout("¿Borrar la carpeta \"Документы 😀\"? Ελληνικά 日本語", caption, 0x51034, 20000);
  });
  uint64_t box = windowTitled(caption);
  ASSERT_NE(box, 0u);  // the title is found as written, too
  std::this_thread::sleep_for(milliseconds(500));
  Window r, ch;
  int x = 0, y = 0, rx = 0, ry = 0;
  unsigned w = 0, h = 0, border, depth;
  ASSERT_TRUE(XGetGeometry(d, box, &r, &x, &y, &w, &h, &border, &depth));
  XTranslateCoordinates(d, box, root(), 0, 0, &rx, &ry, &ch);
  auto shot = captureScreenRaw(false);
  ASSERT_TRUE(shot);
  Image img;
  img.w = static_cast<int>(w), img.h = static_cast<int>(h);
  size_t dark = 0, colour = 0;
  for (int j = 0; j < img.h; j++)
    for (int i = 0; i < img.w; i++) {
      const uint8_t* p = &shot->img.px[(static_cast<size_t>(ry + j) * shot->img.w + rx + i) * 4];
      img.px.insert(img.px.end(), p, p + 4);
      int mx = std::max({p[0], p[1], p[2]}), mn = std::min({p[0], p[1], p[2]});
      dark += mx < 80;
      colour += mx - mn > 100;  // the emoji's yellow: no grey text or button is that saturated
    }
  auto png = encodePNG(img);
  ASSERT_TRUE(png);
  const char* tmp = std::getenv("VANTO_TEST_TMP");
  std::string out = std::string(tmp && *tmp ? tmp : VANTO_BINARY_DIR) + "/caja_unicode.png";
  ASSERT_TRUE(writeFile(out, *png));
  std::cout << "caja: " << out << "\n";
  EXPECT_GT(dark, 300u);   // text was drawn
  EXPECT_GT(colour, 40u);  // and the emoji in colour
  sendKey(0x0D, false);    // Return: Yes, the default
  sendKey(0x0D, true);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get(), 6);
}

TEST_F(MensajesX11, BoxTimesOutWithTheTimeOutId) {
  if (::access(VANTO_BINARY_DIR "/vanto-caja", X_OK) != 0) GTEST_SKIP() << "sin vanto-caja";
  std::string caption = "Caja sin respuesta " + std::to_string(getpid());
  EXPECT_EQ(messageBoxTimeout("¿Borrar ñandú?", caption, 0x51034, 600), 32000);
  // The box is gone with its answer.
  EXPECT_TRUE(eventually([&] {
    for (auto& wi : listWindows())
      if (wi.title == caption) return false;
    return true;
  }));
}

// A notice is a task of its own: the central stop (the agent ending) closes the box at once
// instead of waiting out its two minutes.
TEST_F(MensajesX11, ANoticeClosesWithTheCentralStop) {
  if (::access(VANTO_BINARY_DIR "/vanto-caja", X_OK) != 0) GTEST_SKIP() << "sin vanto-caja";
  std::string caption = "Aviso que para " + std::to_string(getpid());
  notifyPC("Hola", caption);
  ASSERT_NE(windowTitled(caption), 0u);
  auto t0 = std::chrono::steady_clock::now();
  vtTareasParar();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(eventually([&] {
    for (auto& wi : listWindows())
      if (wi.title == caption) return false;
    return true;
  }));
}

TEST_F(MensajesX11, PressingYesGivesSix) {
  if (::access(VANTO_BINARY_DIR "/vanto-caja", X_OK) != 0) GTEST_SKIP() << "sin vanto-caja";
  std::string caption = "Caja con respuesta " + std::to_string(getpid());
  auto answer = std::async(std::launch::async, [&] { return messageBoxTimeout("¿Seguro?", caption, 0x51034, 20000); });
  uint64_t box = windowTitled(caption);
  ASSERT_NE(box, 0u);
  // The buttons sit at the bottom right, "Sí" left of "No", each at least 90 pixels wide.
  std::this_thread::sleep_for(milliseconds(200));
  Window r;
  int bx = 0, by = 0;
  unsigned bw = 0, bh = 0, border, depth;
  ASSERT_TRUE(XGetGeometry(d, box, &r, &bx, &by, &bw, &bh, &border, &depth));
  int rx = 0, ry = 0;
  Window ch;
  XTranslateCoordinates(d, box, root(), 0, 0, &rx, &ry, &ch);
  ASSERT_TRUE(setCursorPos(rx + static_cast<int>(bw) - 165, ry + static_cast<int>(bh) - 30));
  mouseInput click;
  click.flags = MEV_LEFTDOWN;
  sendInput(click);
  std::this_thread::sleep_for(milliseconds(50));
  click.flags = MEV_LEFTUP;
  sendInput(click);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(answer.get(), 6);
}

TEST_F(MensajesX11, ABoxClosedByTheWindowManagerAnswersAsItsCancelButton) {
  if (::access(VANTO_BINARY_DIR "/vanto-caja", X_OK) != 0) GTEST_SKIP() << "sin vanto-caja";
  struct Case { uint32_t style; int want; };
  for (const Case& c : std::vector<Case>{{0x50040, 1}, {0x51034, 7}, {0x1, 2}}) {
    std::string caption = "Caja cerrada " + std::to_string(c.style) + " " + std::to_string(getpid());
    auto answer = std::async(std::launch::async, [&] { return messageBoxTimeout("Aviso", caption, c.style, 20000); });
    uint64_t box = windowTitled(caption);
    ASSERT_NE(box, 0u);
    ASSERT_TRUE(windowAction(box, "cerrar"));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.want) << c.style;
  }
}

// A confirmation (top-most, system-modal) stays above the other windows and Return presses its
// default button: Yes unless the style names the second one.
TEST_F(MensajesX11, ConfirmationStaysOnTopAndReturnAnswersTheDefault) {
  if (::access(VANTO_BINARY_DIR "/vanto-caja", X_OK) != 0) GTEST_SKIP() << "sin vanto-caja";
  struct Case {
    uint32_t style;
    int want;
  } cases[] = {{0x51034, 6}, {0x51134, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    std::string caption = "Confirmar " + std::to_string(c.style) + " " + std::to_string(getpid());
    auto answer = std::async(std::launch::async, [&] { return messageBoxTimeout("¿Borrar?", caption, c.style, 20000); });
    uint64_t box = windowTitled(caption);
    ASSERT_NE(box, 0u);
    Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
    EXPECT_TRUE(eventually([&] {
      Atom type;
      int fmt;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      bool on = false;
      if (XGetWindowProperty(d, box, XInternAtom(d, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &fmt, &n,
                             &after, &data) == Success && data) {
        for (unsigned long i = 0; i < n; i++) on = on || reinterpret_cast<Atom*>(data)[i] == above;
        XFree(data);
      }
      return on;
    })) << "the box is not kept above";
    EXPECT_TRUE(eventually([&] { return foregroundWindow() == box; }));
    sendKey(0x0D, false);
    sendKey(0x0D, true);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.want);
  }
}

TEST_F(MensajesX11, ClipboardRoundTrip) {
  if (findProgram("xclip").empty()) GTEST_SKIP() << "sin xclip";
  const std::string text = "portapapeles ñandú € \xF0\x9F\x98\x80\nsegunda línea";
  ASSERT_TRUE(clipboardSet(text));
  auto got = clipboardGet();
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(*got, text);
  // Taking the selection back ends the helper that was serving it.
  Window w = window(0, 0, 1, 1, false, 0);
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), w, CurrentTime);
  XSync(d, False);
}

// ---- connections by role ------------------------------------------------------------------

// A capture stopped half-way, holding its connection: typing, the pointer and the window list
// still go on, each on its own connection; once let go, the capture ends well.
TEST_F(RolesX11, InputAndWindowQueriesGoOnWhileACaptureHoldsItsConnection) {
  Window w = window(60, 60, 200, 60, false, KeyPressMask);
  mapAndWait(w);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  std::promise<void> entered, letGo;
  std::shared_future<void> go = letGo.get_future().share();
  std::atomic<bool> first{true};
  captureHeldForTests = [&] {
    if (!first.exchange(false)) return;
    entered.set_value();
    go.wait();
  };
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void now() {
      if (!done) p.set_value(), done = true;
    }
    ~Release() {
      now();
      captureHeldForTests = nullptr;
    }
  } release{letGo};
  auto shot = std::async(std::launch::async, [] { return captureScreenRaw(false); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

  auto meanwhile = std::async(std::launch::async, [] {
    typeText("ok", 0);
    EXPECT_TRUE(setCursorPos(7, 9));
    auto p = cursorPos();
    (void)listWindows();
    return std::make_pair(p ? *p : Point{-1, -1}, gsm(0));
  });
  ASSERT_EQ(meanwhile.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "input or the window queries waited on the capture";
  auto [pos, width] = meanwhile.get();
  EXPECT_EQ(pos.x, 7);
  EXPECT_EQ(pos.y, 9);
  EXPECT_EQ(width, DisplayWidth(d, DefaultScreen(d)));
  EXPECT_EQ(textOf(d, w, 2, 3000), "ok");
  EXPECT_EQ(shot.wait_for(milliseconds(0)), std::future_status::timeout) << "the capture is still held";

  release.now();
  ASSERT_EQ(shot.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto c = shot.get();
  ASSERT_TRUE(c) << c.error().msg;
  EXPECT_EQ(c->img.w, gsm(0));
}

// The connection another module opens for its own windows is its own: what it makes shows in the
// layer's window list, and it goes with the connection.
TEST_F(RolesX11, AModuleOpensAConnectionOfItsOwn) {
  auto a = openDesktopConn("marcas");
  auto b = openDesktopConn("vigilante");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(desktopConnRole(*a), "marcas");
  EXPECT_TRUE(desktopConnAlive(*a));
  Display* da = xDisplayOf(*a);
  ASSERT_NE(da, nullptr);
  EXPECT_NE(da, xDisplayOf(*b));
  EXPECT_NE(da, d);
  Window w = XCreateSimpleWindow(da, DefaultRootWindow(da), 30, 30, 120, 80, 0, 0, 0);
  std::string title = "Ventana de un rol " + std::to_string(getpid());
  XStoreName(da, w, title.c_str());
  XMapWindow(da, w);
  XSync(da, False);
  ASSERT_NE(windowTitled(title), 0u);
  a.reset();  // closing the connection takes its windows away
  EXPECT_TRUE(eventually([&] { return windowTitled(title, 0) == 0; }));

  const char* disp = std::getenv("DISPLAY");
  std::string keep = disp ? disp : "";
  unsetenv("DISPLAY");
  EXPECT_EQ(openDesktopConn("sin escritorio"), nullptr);
  setenv("DISPLAY", keep.c_str(), 1);
}
