// A small X client for the desktop tests: one top-level window with a title and painted colour
// blocks that records the clicks, wheel steps and text it receives (typed keys, and Ctrl+V pasted
// from the clipboard), as a user's program would.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/util.h"

struct XClic {
  int button, x, y, rootX, rootY;
};
struct XBloque {
  int x, y, w, h;
  unsigned long rgb;
};

class XVentana {
 public:
  // False when there is no display to talk to.
  bool open(const std::string& title, int x, int y, int w, int h, std::vector<XBloque> blocks = {}) {
    if (!std::getenv("DISPLAY")) return false;
    XInitThreads();
    d_ = XOpenDisplay(nullptr);
    if (!d_) return false;
    w_ = w, h_ = h, blocks_ = std::move(blocks);
    int s = DefaultScreen(d_);
    win_ = XCreateSimpleWindow(d_, RootWindow(d_, s), x, y, w, h, 0, 0, 0xFFFFFF);
    XSelectInput(d_, win_, ButtonPressMask | KeyPressMask | ExposureMask | StructureNotifyMask | FocusChangeMask);
    XSizeHints hints{};
    hints.flags = PPosition | USPosition | PSize;
    hints.x = x, hints.y = y, hints.width = w, hints.height = h;
    XSetWMNormalHints(d_, win_, &hints);
    XStoreName(d_, win_, title.c_str());
    Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    XChangeProperty(d_, win_, XInternAtom(d_, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    long pid = getpid();
    XChangeProperty(d_, win_, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    Atom del = XInternAtom(d_, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(d_, win_, &del, 1);
    gc_ = XCreateGC(d_, win_, 0, nullptr);
    XMapRaised(d_, win_);
    XFlush(d_);
    th_ = std::thread([this] { loop(); });
    return waitFor([this] { return exposed_.load(); }, 5000);
  }

  ~XVentana() { close(); }
  void close() {
    if (!d_) return;
    stop_ = true;
    if (th_.joinable()) th_.join();
    XFreeGC(d_, gc_);
    XDestroyWindow(d_, win_);
    XCloseDisplay(d_);
    d_ = nullptr;
  }

  unsigned long id() const { return win_; }
  // Screen position of the window's top-left pixel (the window manager may have moved it).
  std::pair<int, int> rootPos() {
    std::lock_guard l(mu_);
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(d_, win_, DefaultRootWindow(d_), 0, 0, &rx, &ry, &child);
    return {rx, ry};
  }
  void focus() {
    std::lock_guard l(mu_);
    XRaiseWindow(d_, win_);
    XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  std::vector<XClic> clicks() {
    std::lock_guard l(mu_);
    return clicks_;
  }
  std::string text() {
    std::lock_guard l(mu_);
    return text_;
  }
  void clearText() {
    std::lock_guard l(mu_);
    text_.clear();
  }
  bool mapped() {
    std::lock_guard l(mu_);
    XWindowAttributes a;
    XGetWindowAttributes(d_, win_, &a);
    return a.map_state == IsViewable;
  }
  bool closeAsked() const { return closeAsked_.load(); }
  bool focused() const { return focused_.load(); }

  static bool waitFor(const std::function<bool()>& f, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
  }

 private:
  Display* d_ = nullptr;
  Window win_ = 0;
  GC gc_{};
  int w_ = 0, h_ = 0;
  std::vector<XBloque> blocks_;
  std::thread th_;
  std::atomic<bool> stop_{false}, exposed_{false}, closeAsked_{false}, focused_{false};
  std::mutex mu_;
  std::vector<XClic> clicks_;
  std::string text_;

  void paint() {
    for (const auto& b : blocks_) {
      XSetForeground(d_, gc_, b.rgb);
      XFillRectangle(d_, win_, gc_, b.x, b.y, b.w, b.h);
    }
    XFlush(d_);
  }

  static char32_t keysymChar(KeySym ks) {
    if (ks == XK_Return || ks == XK_KP_Enter) return U'\n';
    if (ks == XK_Tab) return U'\t';
    if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF)) return static_cast<char32_t>(ks);
    if ((ks & 0xFF000000) == 0x01000000) return static_cast<char32_t>(ks & 0x00FFFFFF);
    if (ks == XK_EuroSign) return U'\u20AC';
    return 0;
  }

  void onKey(XKeyEvent& e) {
    char buf[16];
    KeySym ks = 0;
    XLookupString(&e, buf, sizeof buf, &ks, nullptr);
    if (ks == NoSymbol) {
      // Xlib's own copy of the key map can lag behind a change made just before the key (the first
      // binding of an empty key on a fresh server); ask the server for the key as it stands.
      int per = 0;
      if (KeySym* m = XGetKeyboardMapping(d_, static_cast<KeyCode>(e.keycode), 1, &per)) {
        int i = (e.state & ShiftMask) && per > 1 ? 1 : 0;
        ks = m[i] != NoSymbol ? m[i] : m[0];
        XFree(m);
      }
    }
    if ((e.state & ControlMask) && (ks == XK_v || ks == XK_V)) {
      Atom clip = XInternAtom(d_, "CLIPBOARD", False), utf8 = XInternAtom(d_, "UTF8_STRING", False);
      XConvertSelection(d_, clip, utf8, XInternAtom(d_, "VT_PEGAR", False), win_, e.time);
      return;
    }
    if (e.state & (ControlMask | Mod1Mask)) return;
    if (char32_t c = keysymChar(ks)) text_ += fromCodePoint(c);
  }

  void onSelection(XSelectionEvent& e) {
    if (e.property == None) return;
    Atom type;
    int fmt;
    unsigned long n, rest;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, win_, e.property, 0, 1 << 24, True, AnyPropertyType, &type, &fmt, &n, &rest, &data) ==
            Success &&
        data) {
      text_.append(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
  }

  void loop() {
    pollfd p{ConnectionNumber(d_), POLLIN, 0};
    while (!stop_) {
      {
        std::lock_guard l(mu_);
        while (XPending(d_)) {
          XEvent e;
          XNextEvent(d_, &e);
          switch (e.type) {
            case Expose:
              paint();
              exposed_ = true;
              break;
            case ButtonPress:
              clicks_.push_back({static_cast<int>(e.xbutton.button), e.xbutton.x, e.xbutton.y, e.xbutton.x_root,
                                 e.xbutton.y_root});
              break;
            case KeyPress:
              onKey(e.xkey);
              break;
            case SelectionNotify:
              onSelection(e.xselection);
              break;
            case MappingNotify:
              XRefreshKeyboardMapping(&e.xmapping);
              break;
            case FocusIn:
              focused_ = true;
              break;
            case FocusOut:
              focused_ = false;
              break;
            case ClientMessage:
              closeAsked_ = true;
              break;
          }
        }
      }
      poll(&p, 1, 20);
    }
  }
};

// The display suites need a desktop; without DISPLAY they skip.
#define NEED_DISPLAY()                                                          \
  do {                                                                          \
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "sin DISPLAY (hace falta Xvfb)"; \
  } while (0)
