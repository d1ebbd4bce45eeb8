// The owner's real input on X11: raw XInput2 events of the root window, on the watcher's own
// role connection of the platform layer. An event whose source device is an XTEST slave ("... XTEST pointer",
// "... XTEST keyboard") was synthesised, by the agent or anyone else, and counts as injected.
// Our headers first: Xlib defines Status as a macro.
#include "core/util.h"
#include "desktop/veloz.h"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include "core/plataforma/x11.h"
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// Device id -> synthesised (XTEST) or not, asked of the server when first seen.
bool esXTest(Display* d, int id, std::map<int, bool>& cache) {
  auto it = cache.find(id);
  if (it != cache.end()) return it->second;
  int n = 0;
  bool xtest = false;
  if (XIDeviceInfo* info = XIQueryDevice(d, id, &n)) {
    for (int i = 0; i < n; ++i)
      if (info[i].name && std::strstr(info[i].name, "XTEST")) xtest = true;
    XIFreeDeviceInfo(info);
  }
  cache[id] = xtest;
  return xtest;
}

}  // namespace

bool vzVigilar(std::stop_token st, clk::Ms renovar) {
  DesktopConnPtr conn = openDesktopConn("vigilante de entrada");
  if (!conn) return false;
  Display* d = xDisplayOf(*conn);
  // 2.1 and later deliver raw events to the root window also while another client grabs.
  int opcode = 0, ev = 0, err = 0, major = 2, minor = 2;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &ev, &err) || XIQueryVersion(d, &major, &minor) != Success) {
    return false;
  }
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask, XI_RawMotion);
  XISetMask(mask, XI_RawButtonPress);
  XISetMask(mask, XI_RawButtonRelease);
  XISetMask(mask, XI_RawKeyPress);
  XISetMask(mask, XI_RawKeyRelease);
  XIEventMask em{XIAllMasterDevices, sizeof mask, mask};
  XISelectEvents(d, DefaultRootWindow(d), &em, 1);
  // Device changes (a mouse plugged in) arrive as hierarchy events: the cache is asked anew.
  unsigned char hmask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(hmask, XI_HierarchyChanged);
  XIEventMask hm{XIAllDevices, sizeof hmask, hmask};
  XISelectEvents(d, DefaultRootWindow(d), &hm, 1);
  XFlush(d);

  std::map<int, bool> xtest;
  const KeyCode esc = XKeysymToKeycode(d, XK_Escape);
  const auto hasta = clk::mono() + renovar;
  const int fd = ConnectionNumber(d);
  bool vivo = true;
  while (vivo && !st.stop_requested() && clk::mono() < hasta) {
    if (XPending(d) == 0) {
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, 200);
      if (r < 0) continue;
      if (r > 0 && (p.revents & (POLLHUP | POLLERR))) {
        vivo = false;
        break;
      }
      if (r == 0) continue;
      // Reading a broken connection would end the process through Xlib's handler: check first.
      char c;
      if (recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        vivo = false;
        break;
      }
    }
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != GenericEvent || e.xcookie.extension != opcode) continue;
      if (!XGetEventData(d, &e.xcookie)) continue;
      if (!desktopConnAlive(*conn)) break;
      auto now = clk::mono();
      if (e.xcookie.evtype == XI_HierarchyChanged) {
        xtest.clear();
      } else {
        auto* raw = static_cast<XIRawEvent*>(e.xcookie.data);
        vzEvento ve;
        ve.inyectado = esXTest(d, raw->sourceid, xtest);
        switch (e.xcookie.evtype) {
          case XI_RawMotion:
          case XI_RawButtonPress:
          case XI_RawButtonRelease:
            ve.tipo = vzEvento::mouse;
            break;
          case XI_RawKeyPress:
            ve.tipo = vzEvento::teclaAbajo;
            ve.esc = raw->detail == esc;
            break;
          default:
            ve.tipo = vzEvento::teclaArriba;
            ve.esc = raw->detail == esc;
        }
        vzProcesar(ve, now);
      }
      XFreeEventData(d, &e.xcookie);
    }
  }
  // A desktop that went away is closed by the layer without touching its broken socket.
  return vivo && desktopConnAlive(*conn);
}
