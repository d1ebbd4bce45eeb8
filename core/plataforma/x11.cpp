// The X side of the layer: one connection per role (input, capture, window queries, and those
// that other modules open for their own event loops and overlays); input through XTest, the
// screen geometry from XRandR spoken in Windows coordinates (the primary monitor's top-left is
// (0, 0), others may be negative), windows through EWMH, the clipboard through xclip.
// Our headers first: Xlib defines Status as a macro.
#include "core/plataforma/interno.h"
#include "core/plataforma/x11.h"
#include "core/win32_os.h"
#include "core/tareas.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <X11/XF86keysym.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#undef Status

namespace {

const char* kNoScreen = "no se pudo obtener el tamaño de pantalla (¿sesión bloqueada o sin escritorio?)";
const char* kNoDesk = "no hay escritorio disponible (sin pantalla X)";

// One X connection per role, each behind a lock of its own: a capture that takes a while never
// holds up input, the window queries or an event loop, and no lock is ever held over another
// role's connection. The connections live as long as the process (a detached task, the
// key-binding janitor, may still run while it ends).
struct Conn {
  std::mutex mu;  // guards the connection and the state of its role
  Display* dpy = nullptr;
  std::string name;  // the DISPLAY it was opened for
  std::atomic<bool> dead{false};
  bool haveXTest = false;
};
Conn& input = *new Conn;    // XTest keys and pointer, the key bindings, key state
Conn& capture = *new Conn;  // screen images (XShm)
Conn& windows = *new Conn;  // geometry, cursor position, window list and actions

// Errors arrive in the thread that reads the reply: the thread that holds the role's lock.
thread_local int lastErr = 0;

int onXError(Display*, XErrorEvent* e) {
  lastErr = e->error_code;
  return 0;
}
// The server went away: the connection is dropped and a later call opens a new one.
void onIOExit(Display*, void* dead) { static_cast<std::atomic<bool>*>(dead)->store(true); }

void xInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(onXError);
  });
}

Display* openDisplay(const std::string& name, std::atomic<bool>* dead) {
  xInit();
  if (name.empty()) return nullptr;
  Display* d = XOpenDisplay(name.c_str());
  if (d) XSetIOErrorExitHandler(d, onIOExit, dead);
  return d;
}

// Keyboard state of the input role: spare keycodes bound for characters without a key. Each
// spare carries two symbols (plain and with Shift), so a spare is two slots.
struct Slot {
  KeySym ks = NoSymbol;
  clk::MonoTime used{};                              // last use, for the janitor (scaled)
  std::chrono::steady_clock::time_point pressed{};   // last key event sent through it (real time)
};
struct Spare {
  KeyCode kc = 0;
  Slot lv[2];
};
std::vector<Spare>& spares = *new std::vector<Spare>;
bool sparesFound = false;
bool janitorRunning = false;
std::map<uint16_t, std::pair<KeyCode, bool>>& heldUnicode =
    *new std::map<uint16_t, std::pair<KeyCode, bool>>;  // code unit -> key, shifted
uint16_t pendingHigh = 0;

// The shared-memory image of the capture role.
struct ShmCache {
  XImage* img = nullptr;
  XShmSegmentInfo si{};
  bool broken = false;
};
ShmCache shm;

// What a role keeps of its connection goes with it.
void dropRoleStateL(Conn& c, Display* alive) {
  if (&c == &input) {
    spares.clear();
    sparesFound = false;
    heldUnicode.clear();
  } else if (&c == &capture) {
    if (alive && shm.img) {
      XShmDetach(alive, &shm.si);
      XDestroyImage(shm.img);
      shmdt(shm.si.shmaddr);
    }
    shm = ShmCache{};
  }
}

// Keeps Xlib's key map current (our own rebinding and the user's layout changes); every
// connection gets the key map's change notices, so each role drains its own.
void pumpL(Display* d) {
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
  }
}

// The role's connection to the current desktop, opened when first needed; c.mu must be held.
Display* connL(Conn& c) {
  const char* env = std::getenv("DISPLAY");
  std::string want = env ? env : "";
  if (c.dpy && c.dead) {
    // A dead connection is left as it is: closing it would touch the broken socket again.
    dropRoleStateL(c, nullptr);
    c.dpy = nullptr;
    c.dead = false;
  }
  // Another desktop (or none) now: the old connection is closed, a new one opened.
  if (c.dpy && want != c.name) {
    dropRoleStateL(c, c.dpy);
    XCloseDisplay(c.dpy);
    c.dpy = nullptr;
  }
  if (!c.dpy) {
    c.dpy = openDisplay(want, &c.dead);
    if (!c.dpy) return nullptr;
    c.name = want;
    int ev, er, ma, mi;
    c.haveXTest = XTestQueryExtension(c.dpy, &ev, &er, &ma, &mi);
  }
  pumpL(c.dpy);
  return c.dpy;
}

// ---- geometry -----------------------------------------------------------------------------

struct Geo {
  std::vector<Rect> mons;  // root coordinates, primary first
};

Geo geometryL(Display* d) {
  Geo g;
  Window root = DefaultRootWindow(d);
  int n = 0;
  XRRMonitorInfo* m = XRRGetMonitors(d, root, True, &n);
  if (m) {
    for (int i = 0; i < n; i++) {
      Rect r{m[i].x, m[i].y, m[i].width, m[i].height};
      if (r.w <= 0 || r.h <= 0) continue;
      if (m[i].primary) g.mons.insert(g.mons.begin(), r);
      else g.mons.push_back(r);
    }
    XRRFreeMonitors(m);
  }
  if (g.mons.empty()) {
    Screen* s = DefaultScreenOfDisplay(d);
    g.mons.push_back({0, 0, WidthOfScreen(s), HeightOfScreen(s)});
  }
  return g;
}

// Windows coordinates are the root's moved so that the primary's top-left is (0, 0).
Point originL(const Geo& g) { return {g.mons[0].x, g.mons[0].y}; }

Rect virtualL(const Geo& g) {
  int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
  for (const Rect& r : g.mons) {
    x0 = std::min(x0, r.x), y0 = std::min(y0, r.y);
    x1 = std::max(x1, r.x + r.w), y1 = std::max(y1, r.y + r.h);
  }
  Point o = originL(g);
  return {x0 - o.x, y0 - o.y, x1 - x0, y1 - y0};
}

// ---- keys ---------------------------------------------------------------------------------

KeySym keysymForVk(uint16_t vk, bool ext) {
  if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
  if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
  switch (vk) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0C: return XK_Clear;
    case 0x0D: return ext ? XK_KP_Enter : XK_Return;
    case 0x10: return XK_Shift_L;
    case 0x11: return ext ? XK_Control_R : XK_Control_L;
    case 0x12: return ext ? XK_Alt_R : XK_Alt_L;
    case 0x13: return XK_Pause;
    case 0x14: return XK_Caps_Lock;
    case 0x1B: return XK_Escape;
    case 0x20: return XK_space;
    case 0x21: return XK_Prior;
    case 0x22: return XK_Next;
    case 0x23: return XK_End;
    case 0x24: return XK_Home;
    case 0x25: return XK_Left;
    case 0x26: return XK_Up;
    case 0x27: return XK_Right;
    case 0x28: return XK_Down;
    case 0x2C: return XK_Print;
    case 0x2D: return XK_Insert;
    case 0x2E: return XK_Delete;
    case 0x5B: return XK_Super_L;
    case 0x5C: return XK_Super_R;
    case 0x5D: return XK_Menu;
    case 0x6A: return XK_KP_Multiply;
    case 0x6B: return XK_KP_Add;
    case 0x6C: return XK_KP_Separator;
    case 0x6D: return XK_KP_Subtract;
    case 0x6E: return XK_KP_Decimal;
    case 0x6F: return XK_KP_Divide;
    case 0x90: return XK_Num_Lock;
    case 0x91: return XK_Scroll_Lock;
    case 0xA0: return XK_Shift_L;
    case 0xA1: return XK_Shift_R;
    case 0xA2: return XK_Control_L;
    case 0xA3: return XK_Control_R;
    case 0xA4: return XK_Alt_L;
    case 0xA5: return XK_Alt_R;
    case 0xAD: return XF86XK_AudioMute;
    case 0xAE: return XF86XK_AudioLowerVolume;
    case 0xAF: return XF86XK_AudioRaiseVolume;
    case 0xB0: return XF86XK_AudioNext;
    case 0xB1: return XF86XK_AudioPrev;
    case 0xB2: return XF86XK_AudioStop;
    case 0xB3: return XF86XK_AudioPlay;
    case 0xBA: return XK_semicolon;
    case 0xBB: return XK_equal;
    case 0xBC: return XK_comma;
    case 0xBD: return XK_minus;
    case 0xBE: return XK_period;
    case 0xBF: return XK_slash;
    case 0xC0: return XK_grave;
    case 0xDB: return XK_bracketleft;
    case 0xDC: return XK_backslash;
    case 0xDD: return XK_bracketright;
    case 0xDE: return XK_apostrophe;
  }
  return NoSymbol;
}

KeySym keysymForCodePoint(char32_t c) {
  switch (c) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0A:
    case 0x0D: return XK_Return;
    case 0x1B: return XK_Escape;
  }
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 | c;
}

// The keycodes this agent binds are named on the root window: an agent that ended without
// undoing its bindings (killed, crashed) leaves them there, and the next one takes them back.
const char* kSparesProp = "_VANTO_TECLAS_RESERVA";

void findSparesL(Display* d) {
  if (sparesFound) return;
  sparesFound = true;
  int lo = 0, hi = 0, per = 0;
  XDisplayKeycodes(d, &lo, &hi);
  Window root = DefaultRootWindow(d);
  Atom prop = XInternAtom(d, kSparesProp, False);
  std::vector<long> mine;
  {
    Atom at;
    int fmt;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, root, prop, 0, 256, False, XA_CARDINAL, &at, &fmt, &n, &after, &data) == Success &&
        data) {
      if (fmt == 32) mine.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
      XFree(data);
    }
  }
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(lo), hi - lo + 1, &per);
  if (!map) return;
  // Every unused keycode (no physical key sends them), and those an earlier agent left bound.
  std::vector<long> list;
  for (int kc = hi; kc >= lo && spares.size() < 64; kc--) {
    bool empty = true;
    for (int j = 0; j < per; j++) empty = empty && map[(kc - lo) * per + j] == NoSymbol;
    bool left = !empty && std::find(mine.begin(), mine.end(), kc) != mine.end();
    if (!empty && !left) continue;
    if (left) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, static_cast<KeyCode>(kc), 2, none, 1);
    }
    spares.push_back({static_cast<KeyCode>(kc), {}});
    list.push_back(kc);
  }
  XFree(map);
  XChangeProperty(d, root, prop, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list.data()),
                  static_cast<int>(list.size()));
  XSync(d, False);
  pumpL(d);
}

bool isSpareL(KeyCode kc) {
  return std::any_of(spares.begin(), spares.end(), [&](const Spare& s) { return s.kc == kc; });
}

void startJanitorL();

// A program looks a key's symbol up when it reads the event, with the key map it knows then:
// a binding changed before that hands it the new symbol. The server has the event once our
// round trip returns, but the program may not have read it yet, so a slot is bound anew only a
// while after its last key went out (a busy toolkit can be that far behind); with two slots per
// spare the wait comes once for a run of new characters longer than the slots.
constexpr auto kReuse = std::chrono::milliseconds(1000);

// Writes both symbols of a spare; a free level repeats the other so the key stays one-level.
void writeSpareL(Display* d, const Spare& s) {
  KeySym a = s.lv[0].ks, b = s.lv[1].ks;
  if (a == NoSymbol) a = b;
  if (b == NoSymbol) b = a;
  KeySym both[2] = {a, b};
  XChangeKeyboardMapping(d, s.kc, 2, both, 1);
}

// A keycode that gives ks, and whether Shift must be held for it; binds a spare slot when none does.
std::pair<KeyCode, bool> keycodeForL(Display* d, KeySym ks) {
  if (ks == NoSymbol) return {0, false};
  auto now = std::chrono::steady_clock::now();
  for (Spare& s : spares)
    for (int l = 0; l < 2; l++)
      if (s.lv[l].ks == ks) {
        s.lv[l].used = clk::mono();
        s.lv[l].pressed = now;
        return {s.kc, l == 1};
      }
  KeyCode kc = XKeysymToKeycode(d, ks);
  if (kc && !isSpareL(kc)) {
    if (XkbKeycodeToKeysym(d, kc, 0, 0) == ks) return {kc, false};
    if (XkbKeycodeToKeysym(d, kc, 0, 1) == ks) return {kc, true};
  }
  findSparesL(d);
  if (spares.empty()) return {0, false};
  // A free slot first (the plain level of an unused spare before a Shift level), else the slot
  // pressed longest ago; keys still held are never taken.
  Spare* pick = nullptr;
  int lvl = 0;
  auto rank = [](const Spare& s, int l) {
    using T = std::chrono::steady_clock::time_point;
    if (s.lv[l].ks == NoSymbol) return std::make_pair(s.lv[1 - l].ks == NoSymbol ? l : 2, T{});
    return std::make_pair(3, s.lv[l].pressed);
  };
  for (Spare& s : spares) {
    bool held = std::any_of(heldUnicode.begin(), heldUnicode.end(), [&](auto& h) { return h.second.first == s.kc; });
    if (held) continue;
    for (int l = 0; l < 2; l++)
      if (!pick || rank(s, l) < rank(*pick, lvl)) pick = &s, lvl = l;
  }
  if (!pick) return {0, false};
  Slot& slot = pick->lv[lvl];
  if (slot.ks != NoSymbol && now - slot.pressed < kReuse) {
    std::this_thread::sleep_for(kReuse - (now - slot.pressed));
    now = std::chrono::steady_clock::now();
  }
  slot.ks = ks;
  writeSpareL(d, *pick);
  XSync(d, False);
  pumpL(d);
  slot.used = clk::mono();
  slot.pressed = now;
  startJanitorL();
  return {pick->kc, lvl == 1};
}

// Bindings are undone a while after their last use: a client reads the key map when it handles
// the event, so undoing at once could hand it the old symbol.
void startJanitorL() {
  if (janitorRunning) return;
  janitorRunning = vtTarea("teclas de reserva", [](std::stop_token st) {
    for (;;) {
      bool more = vtEsperar(st, clk::Ms(1000));
      std::lock_guard lk(input.mu);
      Display* d = input.dead ? nullptr : input.dpy;
      if (!more) {  // the agent ends: its bindings go with it; a later binding starts the task again
        for (Spare& s : spares) {
          bool bound = s.lv[0].ks != NoSymbol || s.lv[1].ks != NoSymbol;
          s.lv[0].ks = s.lv[1].ks = NoSymbol;
          if (d && bound) writeSpareL(d, s);
        }
        if (d) XFlush(d);
        janitorRunning = false;
        return;
      }
      bool left = false;
      for (Spare& s : spares) {
        bool changed = false;
        for (Slot& l : s.lv) {
          if (l.ks == NoSymbol) continue;
          if (d && clk::mono() - l.used > std::chrono::seconds(3) &&
              std::chrono::steady_clock::now() - l.pressed > kReuse) {
            l.ks = NoSymbol;
            changed = true;
          } else {
            left = true;
          }
        }
        if (changed) writeSpareL(d, s);
      }
      if (d) XFlush(d);
      if (!left || !d) {
        janitorRunning = false;
        return;
      }
    }
  });
}

void fakeKeyL(Display* d, KeyCode kc, bool down) { XTestFakeKeyEvent(d, kc, down ? True : False, CurrentTime); }

}  // namespace

std::function<void()> captureHeldForTests;

// ---- connections of other modules ---------------------------------------------------------

struct DesktopConn {
  std::string role;
  Display* dpy = nullptr;
  std::atomic<bool> dead{false};
};

void DesktopConnClose::operator()(DesktopConn* c) const {
  if (!c) return;
  if (c->dpy && !c->dead) XCloseDisplay(c->dpy);
  delete c;
}

DesktopConnPtr openDesktopConn(const std::string& role) {
  const char* env = std::getenv("DISPLAY");
  DesktopConnPtr c(new DesktopConn);
  c->role = role;
  c->dpy = openDisplay(env ? env : "", &c->dead);
  if (!c->dpy) return nullptr;
  return c;
}

std::string desktopConnRole(const DesktopConn& c) { return c.role; }
bool desktopConnAlive(const DesktopConn& c) { return !c.dead; }

_XDisplay* xDisplayOf(DesktopConn& c) { return c.dpy; }

uint32_t osSendKey(const keybdInput& in) {
  std::lock_guard lk(input.mu);
  Display* d = connL(input);
  if (!d || !input.haveXTest) return 0;
  bool up = in.flags & 2;
  if (in.flags & 4) {
    uint16_t u = in.scan;
    char32_t cp = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (!up) pendingHigh = u;
      return 1;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) {
      if (!pendingHigh && !up) return 1;
      cp = 0x10000 + ((static_cast<char32_t>(pendingHigh) - 0xD800) << 10) + (u - 0xDC00);
    }
    if (!up) {
      auto [kc, shifted] = keycodeForL(d, keysymForCodePoint(cp));
      if (!kc) return 0;
      KeyCode sh = XKeysymToKeycode(d, XK_Shift_L);
      if (shifted && sh) fakeKeyL(d, sh, true);
      fakeKeyL(d, kc, true);
      heldUnicode[u] = {kc, shifted && sh};
    } else {
      auto it = heldUnicode.find(u);
      if (it == heldUnicode.end()) return 1;
      fakeKeyL(d, it->second.first, false);
      if (it->second.second) fakeKeyL(d, XKeysymToKeycode(d, XK_Shift_L), false);
      heldUnicode.erase(it);
      if (u >= 0xDC00 && u <= 0xDFFF) pendingHigh = 0;
    }
    XSync(d, False);
    return 1;
  }
  auto [kc, shifted] = keycodeForL(d, keysymForVk(in.vk, in.flags & 1));
  if (!kc) return 0;
  fakeKeyL(d, kc, !up);
  XSync(d, False);
  return 1;
}

uint32_t osSendMouse(const mouseInput& in) {
  std::lock_guard lk(input.mu);
  Display* d = connL(input);
  if (!d || !input.haveXTest) return 0;
  if (in.flags & MEV_MOVE) {
    if (in.flags & MEV_ABSOLUTE) {
      Geo g = geometryL(d);
      Point o = originL(g);
      Rect r = (in.flags & MEV_VIRTUALDESK) ? virtualL(g) : Rect{0, 0, g.mons[0].w, g.mons[0].h};
      int64_t nx = std::clamp<int64_t>(in.dx, 0, 65535), ny = std::clamp<int64_t>(in.dy, 0, 65535);
      int x = r.x + static_cast<int>(nx * r.w / 65536), y = r.y + static_cast<int>(ny * r.h / 65536);
      XTestFakeMotionEvent(d, -1, x + o.x, y + o.y, CurrentTime);
    } else {
      XTestFakeRelativeMotionEvent(d, in.dx, in.dy, CurrentTime);
    }
  }
  auto button = [&](unsigned b, bool down) { XTestFakeButtonEvent(d, b, down ? True : False, CurrentTime); };
  if (in.flags & MEV_LEFTDOWN) button(1, true);
  if (in.flags & MEV_LEFTUP) button(1, false);
  if (in.flags & MEV_RIGHTDOWN) button(3, true);
  if (in.flags & MEV_RIGHTUP) button(3, false);
  if (in.flags & MEV_MIDDLEDOWN) button(2, true);
  if (in.flags & MEV_MIDDLEUP) button(2, false);
  unsigned xb = in.mouseData == 2 ? 9 : 8;
  if (in.flags & MEV_XDOWN) button(xb, true);
  if (in.flags & MEV_XUP) button(xb, false);
  auto wheel = [&](unsigned pos, unsigned neg) {
    int32_t amt = static_cast<int32_t>(in.mouseData);
    int64_t n = std::abs(static_cast<int64_t>(amt)) / 120;
    if (n == 0 && amt != 0) n = 1;
    for (int64_t i = 0; i < std::min<int64_t>(n, 100); i++) {
      button(amt > 0 ? pos : neg, true);
      button(amt > 0 ? pos : neg, false);
    }
  };
  if (in.flags & MEV_WHEEL) wheel(4, 5);
  if (in.flags & MEV_HWHEEL) wheel(7, 6);
  XSync(d, False);
  return 1;
}

bool keyIsDown(uint16_t vk) {
  std::lock_guard lk(input.mu);
  Display* d = connL(input);
  if (!d) return false;
  if (vk == 0x01 || vk == 0x02 || vk == 0x04) {
    Window r, c;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &mask);
    unsigned want = vk == 0x01 ? Button1Mask : vk == 0x02 ? Button3Mask : Button2Mask;
    return mask & want;
  }
  std::vector<KeySym> syms;
  if (vk == 0x10) syms = {XK_Shift_L, XK_Shift_R};
  else if (vk == 0x11) syms = {XK_Control_L, XK_Control_R};
  else if (vk == 0x12) syms = {XK_Alt_L, XK_Alt_R};
  else syms = {keysymForVk(vk, false)};
  char keys[32];
  XQueryKeymap(d, keys);
  for (KeySym ks : syms) {
    KeyCode kc = ks == NoSymbol ? 0 : XKeysymToKeycode(d, ks);
    if (kc && (keys[kc / 8] & (1 << (kc % 8)))) return true;
  }
  return false;
}

// ---- pointer and screen -------------------------------------------------------------------

Result<Point> cursorPos() {
  std::lock_guard lk(windows.mu);
  Display* d = connL(windows);
  if (!d) return fail(kNoDesk);
  Window r, c;
  int rx = 0, ry = 0, wx, wy;
  unsigned mask;
  XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &mask);
  Point o = originL(geometryL(d));
  return Point{rx - o.x, ry - o.y};
}

Status setCursorPos(int x, int y) {
  std::lock_guard lk(input.mu);
  Display* d = connL(input);
  if (!d) return fail(kNoDesk);
  Point o = originL(geometryL(d));
  int64_t rx = std::clamp<int64_t>(int64_t(x) + o.x, INT_MIN, INT_MAX);
  int64_t ry = std::clamp<int64_t>(int64_t(y) + o.y, INT_MIN, INT_MAX);
  if (input.haveXTest) XTestFakeMotionEvent(d, -1, static_cast<int>(rx), static_cast<int>(ry), CurrentTime);
  else XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, static_cast<int>(rx), static_cast<int>(ry));
  XSync(d, False);
  return ok();
}

int gsm(int index) {
  std::lock_guard lk(windows.mu);
  Display* d = connL(windows);
  if (!d) return 0;
  Geo g = geometryL(d);
  Rect v = virtualL(g);
  switch (index) {
    case 0: return g.mons[0].w;
    case 1: return g.mons[0].h;
    case 76: return v.x;
    case 77: return v.y;
    case 78: return v.w;
    case 79: return v.h;
    case 80: return static_cast<int>(g.mons.size());
  }
  return 0;
}

std::vector<Rect> monitors() {
  std::lock_guard lk(windows.mu);
  Display* d = connL(windows);
  if (!d) return {};
  Geo g = geometryL(d);
  Point o = originL(g);
  std::vector<Rect> out;
  for (Rect r : g.mons) out.push_back({r.x - o.x, r.y - o.y, r.w, r.h});
  return out;
}

namespace {

bool shmGrabL(Display* d, int rx, int ry, int w, int h, XImage** out) {
  if (shm.broken || !XShmQueryExtension(d)) return false;
  if (shm.img && (shm.img->width != w || shm.img->height != h)) {
    XShmDetach(d, &shm.si);
    XSync(d, False);
    XDestroyImage(shm.img);
    shmdt(shm.si.shmaddr);
    shm.img = nullptr;
  }
  if (!shm.img) {
    int scr = DefaultScreen(d);
    XImage* im = XShmCreateImage(d, DefaultVisual(d, scr), DefaultDepth(d, scr), ZPixmap, nullptr, &shm.si, w, h);
    if (!im) return shm.broken = true, false;
    shm.si.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(im->bytes_per_line) * im->height, IPC_CREAT | 0600);
    if (shm.si.shmid < 0) {
      XDestroyImage(im);
      return shm.broken = true, false;
    }
    shm.si.shmaddr = im->data = static_cast<char*>(shmat(shm.si.shmid, nullptr, 0));
    shm.si.readOnly = False;
    lastErr = 0;
    bool attached = shm.si.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(d, &shm.si);
    XSync(d, False);
    // Marked for removal now: it goes when both sides have let go, even after a crash.
    shmctl(shm.si.shmid, IPC_RMID, nullptr);
    if (!attached || lastErr) {
      if (shm.si.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.si.shmaddr);
      im->data = nullptr;
      XDestroyImage(im);
      return shm.broken = true, false;
    }
    shm.img = im;
  }
  lastErr = 0;
  if (!XShmGetImage(d, DefaultRootWindow(d), shm.img, rx, ry, AllPlanes) || lastErr) return false;
  *out = shm.img;
  return true;
}

void toRGBA(XImage* im, Image& dst) {
  dst.px.resize(static_cast<size_t>(dst.w) * dst.h * 4);
  uint8_t* o = dst.px.data();
  bool fast = im->bits_per_pixel == 32 && im->red_mask == 0xFF0000 && im->green_mask == 0xFF00 &&
              im->blue_mask == 0xFF && im->byte_order == LSBFirst;
  for (int y = 0; y < dst.h; y++) {
    if (fast) {
      const uint8_t* s = reinterpret_cast<const uint8_t*>(im->data) + static_cast<size_t>(y) * im->bytes_per_line;
      for (int x = 0; x < dst.w; x++, s += 4, o += 4) o[0] = s[2], o[1] = s[1], o[2] = s[0], o[3] = 255;
      continue;
    }
    auto chan = [](unsigned long p, unsigned long mask) -> uint8_t {
      if (!mask) return 0;
      int shift = __builtin_ctzl(mask);
      unsigned long v = (p & mask) >> shift, max = mask >> shift;
      return static_cast<uint8_t>(v * 255 / max);
    };
    for (int x = 0; x < dst.w; x++, o += 4) {
      unsigned long p = XGetPixel(im, x, y);
      o[0] = chan(p, im->red_mask), o[1] = chan(p, im->green_mask), o[2] = chan(p, im->blue_mask), o[3] = 255;
    }
  }
}

}  // namespace

Result<Capture> captureScreenRaw(bool all) {
  std::lock_guard lk(capture.mu);
  Display* d = connL(capture);
  if (!d) return fail(kNoScreen);
  if (captureHeldForTests) captureHeldForTests();
  Geo g = geometryL(d);
  Point o = originL(g);
  Rect r = all ? virtualL(g) : Rect{0, 0, g.mons[0].w, g.mons[0].h};
  if (r.w <= 0 || r.h <= 0) return fail(kNoScreen);
  int rx = r.x + o.x, ry = r.y + o.y;
  Capture c;
  c.x = r.x;
  c.y = r.y;
  c.img.w = r.w;
  c.img.h = r.h;
  XImage* im = nullptr;
  if (shmGrabL(d, rx, ry, r.w, r.h, &im)) {
    toRGBA(im, c.img);
    return c;
  }
  lastErr = 0;
  im = XGetImage(d, DefaultRootWindow(d), rx, ry, static_cast<unsigned>(r.w), static_cast<unsigned>(r.h), AllPlanes,
                 ZPixmap);
  if (!im) return fail("BitBlt falló (la pantalla puede estar bloqueada)");
  toRGBA(im, c.img);
  XDestroyImage(im);
  return c;
}

// ---- windows ------------------------------------------------------------------------------

namespace {

Atom atomL(Display* d, const char* n) { return XInternAtom(d, n, False); }

// A property as a list of 32-bit items (longs in Xlib's terms).
std::vector<unsigned long> propLongsL(Display* d, Window w, const char* name, Atom type) {
  std::vector<unsigned long> out;
  Atom at;
  int fmt;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  lastErr = 0;
  if (XGetWindowProperty(d, w, atomL(d, name), 0, 1 << 16, False, type, &at, &fmt, &n, &after, &data) == Success &&
      data) {
    if (fmt == 32) {
      auto* v = reinterpret_cast<unsigned long*>(data);
      out.assign(v, v + n);
    }
    XFree(data);
  }
  return out;
}

std::string titleL(Display* d, Window w) {
  Atom at;
  int fmt;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string t;
  if (XGetWindowProperty(d, w, atomL(d, "_NET_WM_NAME"), 0, 1 << 16, False, atomL(d, "UTF8_STRING"), &at, &fmt, &n,
                         &after, &data) == Success &&
      data) {
    if (fmt == 8) t.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  if (!t.empty()) return validUtf8(t);
  XTextProperty tp{};
  if (XGetWMName(d, w, &tp) && tp.value) {
    if (tp.encoding == XA_STRING) {
      // Latin-1 to UTF-8.
      for (unsigned long i = 0; i < tp.nitems; i++) t += fromCodePoint(tp.value[i]);
    } else if (tp.encoding == atomL(d, "UTF8_STRING")) {
      t.assign(reinterpret_cast<char*>(tp.value), tp.nitems);
    } else {
      // COMPOUND_TEXT (xterm, older toolkits) and the rest: Xlib's own conversion.
      char** list = nullptr;
      int n = 0;
      if (Xutf8TextPropertyToTextList(d, &tp, &list, &n) >= Success && list) {
        for (int i = 0; i < n; i++) t += list[i];
        XFreeStringList(list);
      }
    }
    XFree(tp.value);
  }
  return validUtf8(t);
}

bool minimizedL(Display* d, Window w) {
  Atom hidden = atomL(d, "_NET_WM_STATE_HIDDEN");
  for (unsigned long a : propLongsL(d, w, "_NET_WM_STATE", XA_ATOM))
    if (a == hidden) return true;
  auto st = propLongsL(d, w, "WM_STATE", atomL(d, "WM_STATE"));
  return !st.empty() && st[0] == IconicState;
}

void netMessageL(Display* d, Window w, const char* type, long l0, long l1 = 0, long l2 = 0, long l3 = 0) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = atomL(d, type);
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

// Shown again at normal size and made the active window (ShowWindow 9).
void restoreL(Display* d, Window w) {
  XMapWindow(d, w);
  netMessageL(d, w, "_NET_WM_STATE", 0, atomL(d, "_NET_WM_STATE_MAXIMIZED_VERT"),
              atomL(d, "_NET_WM_STATE_MAXIMIZED_HORZ"), 2);
  netMessageL(d, w, "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0);
}

}  // namespace

// A window that does not name its process (older toolkits set no _NET_WM_PID): the X server
// itself knows which local client made it.
static int clientPidL(Display* d, Window w) {
  int ev = 0, er = 0;
  if (!XResQueryExtension(d, &ev, &er)) return 0;
  XResClientIdSpec want{w, XRES_CLIENT_ID_PID_MASK};
  long n = 0;
  XResClientIdValue* vals = nullptr;
  if (XResQueryClientIds(d, 1, &want, &n, &vals) != Success) return 0;
  int pid = 0;
  for (long i = 0; i < n; i++) {
    pid_t p = XResGetClientPid(&vals[i]);
    if (p > 0) pid = static_cast<int>(p);
  }
  XResClientIdsDestroy(n, vals);
  return pid;
}

void ventanaEncima(uint64_t handle) {
  std::lock_guard lk(windows.mu);
  Display* d = connL(windows);
  if (!d) return;
  Window w = static_cast<Window>(handle);
  netMessageL(d, w, "_NET_WM_STATE", 1, atomL(d, "_NET_WM_STATE_ABOVE"), 0, 2);
  netMessageL(d, w, "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0);
  XRaiseWindow(d, w);
  XFlush(d);
}

std::vector<WindowInfo> listWindows() {
  std::lock_guard lk(windows.mu);
  Display* d = connL(windows);
  if (!d) return {};
  Window root = DefaultRootWindow(d);
  auto list = propLongsL(d, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  if (list.empty()) list = propLongsL(d, root, "_NET_CLIENT_LIST", XA_WINDOW);
  Point o = originL(geometryL(d));
  std::vector<WindowInfo> out;
  // Top of the stack first, as Windows lists them.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    Window w = *it;
    XWindowAttributes wa{};
    lastErr = 0;
    if (!XGetWindowAttributes(d, w, &wa) || lastErr) continue;
    WindowInfo wi;
    wi.handle = w;
    wi.title = titleL(d, w);
    if (wi.title.empty()) continue;
    auto pid = propLongsL(d, w, "_NET_WM_PID", XA_CARDINAL);
    wi.pid = pid.empty() ? clientPidL(d, w) : static_cast<int>(pid[0]);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
    // The frame belongs to the window's rectangle, as on Windows.
    auto fe = propLongsL(d, w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    long l = 0, r = 0, t = 0, b = 0;
    if (fe.size() == 4) l = fe[0], r = fe[1], t = fe[2], b = fe[3];
    wi.rect = {static_cast<int>(x - l - o.x), static_cast<int>(y - t - o.y), static_cast<int>(wa.width + l + r),
               static_cast<int>(wa.height + t + b)};
    wi.minimized = minimizedL(d, w);
    out.push_back(std::move(wi));
  }
  return out;
}

uint64_t foregroundWindow() {
  std::lock_guard lk(windows.mu);
  Display* d = connL(windows);
  if (!d) return 0;
  auto a = propLongsL(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  return a.empty() ? 0 : a[0];
}

bool osShowWindow(uint64_t handle, const std::string& action) {
  std::lock_guard lk(windows.mu);
  Display* d = connL(windows);
  if (!d) return false;
  Window w = static_cast<Window>(handle);
  if (action == "cerrar") {
    netMessageL(d, w, "_NET_CLOSE_WINDOW", CurrentTime, 2);
  } else if (action == "maximizar") {
    XMapWindow(d, w);
    netMessageL(d, w, "_NET_WM_STATE", 1, atomL(d, "_NET_WM_STATE_MAXIMIZED_VERT"),
                atomL(d, "_NET_WM_STATE_MAXIMIZED_HORZ"), 2);
    netMessageL(d, w, "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0);
  } else if (action == "minimizar") {
    XIconifyWindow(d, w, DefaultScreen(d));
  } else {
    restoreL(d, w);
  }
  XSync(d, False);
  return true;
}

void osWindowToFront(uint64_t handle) {
  std::lock_guard lk(windows.mu);
  if (Display* d = connL(windows)) {
    netMessageL(d, static_cast<Window>(handle), "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0);
    XRaiseWindow(d, static_cast<Window>(handle));
    XSync(d, False);
  }
}

// ---- clipboard and focus ------------------------------------------------------------------

namespace {

// The clipboard is spoken through the X selection protocol itself, on a connection of the call's
// own: every format the owner offers can be read and offered again, not only text.
struct ClipConn {
  Display* d = nullptr;
  Window w = 0;
  std::atomic<bool> dead{false};
  ClipConn() {
    const char* env = std::getenv("DISPLAY");
    d = openDisplay(env ? env : "", &dead);
    if (!d) return;
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
  }
  ~ClipConn() {
    if (d && !dead) {
      XDestroyWindow(d, w);
      XCloseDisplay(d);
    }
  }
};

// Waits for an event of the given type on w; false at the time-out or when the server went away.
bool waitEventL(Display* d, Window w, int type, XEvent& ev, int ms, const std::function<bool(const XEvent&)>& want) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    while (XCheckTypedWindowEvent(d, w, type, &ev))
      if (!want || want(ev)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50))) < 0 && errno != EINTR) return false;
    if (p.revents & (POLLERR | POLLHUP)) return false;
    XEventsQueued(d, QueuedAfterReading);
  }
}

// A property read whole and deleted; type None when there was none.
struct Prop {
  Atom type = None;
  int format = 8;
  unsigned long n = 0;
  std::string bytes;  // in Xlib's layout (32-bit items as longs)
};

Prop takePropL(Display* d, Window w, Atom prop) {
  Prop p;
  Atom at;
  int fmt;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, LONG_MAX / 4, True, AnyPropertyType, &at, &fmt, &n, &after, &data) ==
          Success &&
      at != None) {
    p.type = at, p.format = fmt, p.n = n;
    size_t unit = fmt == 32 ? sizeof(long) : fmt == 16 ? sizeof(short) : 1;
    if (data) p.bytes.assign(reinterpret_cast<char*>(data), n * unit);
  }
  if (data) XFree(data);
  return p;
}

const long kClipMaxBytes = 64L << 20;

// One target of the clipboard; nullopt when the owner refused it or did not answer.
std::optional<Prop> fetchL(ClipConn& c, Atom target) {
  Display* d = c.d;
  Atom clip = atomL(d, "CLIPBOARD"), prop = atomL(d, "VANTO_PORTAPAPELES");
  XDeleteProperty(d, c.w, prop);
  XConvertSelection(d, clip, target, prop, c.w, CurrentTime);
  XFlush(d);
  XEvent ev;
  if (!waitEventL(d, c.w, SelectionNotify, ev, 3000, [&](const XEvent& e) { return e.xselection.target == target; }))
    return std::nullopt;
  if (ev.xselection.property == None) return std::nullopt;
  Prop p = takePropL(d, c.w, prop);
  if (p.type != atomL(d, "INCR")) return p;
  // A large value comes in pieces: each one written after we deleted the previous.
  Prop whole;
  for (;;) {
    if (!waitEventL(d, c.w, PropertyNotify, ev, 3000,
                    [&](const XEvent& e) { return e.xproperty.atom == prop && e.xproperty.state == PropertyNewValue; }))
      return std::nullopt;
    Prop part = takePropL(d, c.w, prop);
    if (part.n == 0) return whole;
    whole.type = part.type, whole.format = part.format;
    whole.n += part.n;
    whole.bytes += part.bytes;
    if (static_cast<long>(whole.bytes.size()) > kClipMaxBytes) return std::nullopt;
  }
}

std::vector<Atom> atomsOf(const Prop& p) {
  std::vector<Atom> out;
  if (p.format != 32) return out;
  const long* v = reinterpret_cast<const long*>(p.bytes.data());
  for (unsigned long i = 0; i < p.n; i++) out.push_back(static_cast<Atom>(v[i]));
  return out;
}

// Targets that describe the selection or act on it rather than hold its content.
bool metaTarget(const std::string& n) {
  static const char* meta[] = {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION",
                               "INSERT_PROPERTY", "_GTK_TEXT_BUFFER_CONTENTS", "_VANTO_PROPIO"};
  return std::any_of(std::begin(meta), std::end(meta), [&](const char* m) { return n == m; });
}

std::string atomName(Display* d, Atom a) {
  char* n = XGetAtomName(d, a);
  std::string s = n ? n : "";
  if (n) XFree(n);
  return s;
}

}  // namespace

Result<std::vector<ClipFormato>> clipboardFormats() {
  ClipConn c;
  if (!c.d) return fail(kNoDesk);
  std::vector<ClipFormato> out;
  if (XGetSelectionOwner(c.d, atomL(c.d, "CLIPBOARD")) == None) return out;
  auto targets = fetchL(c, atomL(c.d, "TARGETS"));
  if (!targets) return out;  // an owner that lists nothing counts as an empty clipboard
  for (Atom t : atomsOf(*targets)) {
    std::string name = atomName(c.d, t);
    if (name.empty() || metaTarget(name)) continue;
    auto p = fetchL(c, t);
    if (!p || p->type == None) continue;  // a format that cannot be read is skipped
    out.push_back({name, atomName(c.d, p->type), p->format, p->n, std::move(p->bytes)});
  }
  return out;
}

Status clipboardRestore(std::vector<ClipFormato> formats) {
  auto c = std::make_shared<ClipConn>();
  if (!c->d) return fail(kNoDesk);
  Display* d = c->d;
  Atom clip = atomL(d, "CLIPBOARD");
  XSetSelectionOwner(d, clip, c->w, CurrentTime);
  XSync(d, False);
  if (XGetSelectionOwner(d, clip) != c->w) return fail("no se pudo escribir el portapapeles");
  // The owner answers on a task of its own until another program takes the clipboard.
  auto f = std::make_shared<std::vector<ClipFormato>>(std::move(formats));
  bool started = vtTarea("portapapeles", [c, f](std::stop_token st) {
    Display* d = c->d;
    Atom clip = atomL(d, "CLIPBOARD"), targets = atomL(d, "TARGETS");
    long maxBytes = std::max<long>(XExtendedMaxRequestSize(d), XMaxRequestSize(d)) * 4 - 4096;
    std::vector<Atom> offer{targets};
    for (auto& x : *f) offer.push_back(atomL(d, x.tipo.c_str()));
    XSelectInput(d, c->w, NoEventMask);
    while (!st.stop_requested() && !c->dead) {
      XEvent ev;
      if (!waitEventL(d, c->w, SelectionClear, ev, 100, nullptr)) {
        if (XCheckTypedEvent(d, SelectionRequest, &ev)) {
          XSelectionRequestEvent& rq = ev.xselectionrequest;
          Atom prop = rq.property == None ? rq.target : rq.property;
          bool done = false;
          lastErr = 0;
          if (rq.selection == clip && rq.target == targets) {
            std::vector<long> v(offer.begin(), offer.end());
            XChangeProperty(d, rq.requestor, prop, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(v.data()), static_cast<int>(v.size()));
            done = true;
          } else if (rq.selection == clip) {
            for (size_t i = 0; i < f->size(); i++) {
              const ClipFormato& x = (*f)[i];
              if (offer[i + 1] != rq.target || static_cast<long>(x.datos.size()) > maxBytes) continue;
              XChangeProperty(d, rq.requestor, prop, atomL(d, x.tipoDatos.c_str()), x.formato, PropModeReplace,
                              reinterpret_cast<const unsigned char*>(x.datos.data()), static_cast<int>(x.n));
              done = true;
              break;
            }
          }
          XEvent reply{};
          reply.xselection.type = SelectionNotify;
          reply.xselection.requestor = rq.requestor;
          reply.xselection.selection = rq.selection;
          reply.xselection.target = rq.target;
          reply.xselection.property = done ? prop : None;
          reply.xselection.time = rq.time;
          XSendEvent(d, rq.requestor, False, NoEventMask, &reply);
          XSync(d, False);
        }
        continue;
      }
      if (ev.xselectionclear.selection == clip) break;  // someone else owns it now
    }
  });
  if (!started) return fail("no se pudo escribir el portapapeles");
  return ok();
}

Result<std::string> clipboardGet() {
  const char* disp = std::getenv("DISPLAY");
  if (!disp || !*disp) return fail(kNoDesk);
  ClipConn c;
  if (!c.d) return fail(kNoDesk);
  if (XGetSelectionOwner(c.d, atomL(c.d, "CLIPBOARD")) == None) return std::string();
  // Only text is text: an image or a file list on the clipboard reads as an empty one.
  std::vector<std::string> offered;
  if (auto t = fetchL(c, atomL(c.d, "TARGETS")))
    for (Atom a : atomsOf(*t)) offered.push_back(atomName(c.d, a));
  auto has = [&](const char* n) { return std::find(offered.begin(), offered.end(), n) != offered.end(); };
  for (const char* want : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"}) {
    if (!offered.empty() && !has(want)) continue;
    auto p = fetchL(c, atomL(c.d, want));
    if (!p || p->format != 8) continue;
    std::string type = atomName(c.d, p->type);
    if (type == "STRING") {
      std::string u;
      for (unsigned char ch : p->bytes) u += fromCodePoint(ch);
      return u;
    }
    if (type == "UTF8_STRING" || type == "TEXT" || type == "COMPOUND_TEXT" || startsWith(type, "text/plain") ||
        type == want)
      return validUtf8(p->bytes);
  }
  return std::string();
}

Status clipboardSet(const std::string& text) {
  const char* disp = std::getenv("DISPLAY");
  if (!disp || !*disp) return fail(kNoDesk);
  std::string xclip = findProgram("xclip");
  if (xclip.empty()) return fail("no se pudo escribir el portapapeles (falta xclip)");
  // xclip reads the text, then stays in the background to serve it until someone else owns it.
  auto h = spawnHijo({xclip, "-selection", "clipboard", "-i", "-t", "UTF8_STRING"}, false, &text);
  if (!h) return fail("no se pudo escribir el portapapeles");
  Espera e = awaitHijo(*h, 5000);
  if (e.timedOut || e.status != 0) return fail("no se pudo escribir el portapapeles");
  return ok();
}

Result<std::string> focusedText() { return std::string(); }
