/* The PC lock screen: an opaque override-redirect window over the whole root, click-through (an
 * empty input shape: the agent's injected clicks reach the windows beneath), kept on top, with
 * every physical input device grabbed through XInput2. A grab of a slave device detaches it from
 * its master for as long as the grab lasts, so the physical keyboard and mouse reach no other
 * program, while the XTEST devices stay attached and the agent's own input works. The PIN is read
 * from the grabbed keyboards, translated through XKB.
 *
 * The agent drives it over pipes, one line each way:
 *   stdin   "mostrar"        map the window and grab the devices (after the agent has left the
 *                            window out of its capture)
 *           "texto TEXT"     the text to show (\\ and \n escaped)
 *           end of input     ungrab, destroy the window, exit 0
 *   stdout  "ventana ID"     the window is made (not mapped yet)
 *           "listo N"        mapped, N devices grabbed
 *           "tecla car CP" | "tecla borrar" | "tecla esc" | "tecla enter" | "tecla otra"
 *           "error TEXT"     the screen cannot be made; the program ends
 * If the program dies, its connection closes and the server releases every grab with it. */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <errno.h>
#include <pango/pangocairo.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static Display* d;
static Window win;
static int W, H, xiop;
static char texto[16384] = "";
static int mapeada = 0;

#define MAXDEV 64
static int agarrados[MAXDEV];
static int nagarrados = 0;
/* Keys held on the grabbed keyboards (their own state, as a floating device keeps no master's). */
static unsigned char abajo[256];

static void decir(const char* s) {
  fputs(s, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

static void pintar(void) {
  if (!mapeada) return;
  cairo_surface_t* s = cairo_xlib_surface_create(d, win, DefaultVisual(d, DefaultScreen(d)), W, H);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 8 / 255.0, 3 / 255.0, 6 / 255.0);
  cairo_paint(cr);
  PangoLayout* l = pango_cairo_create_layout(cr);
  PangoFontDescription* fd = pango_font_description_from_string("Sans Bold");
  pango_font_description_set_absolute_size(fd, 46 * PANGO_SCALE);
  pango_layout_set_font_description(l, fd);
  pango_font_description_free(fd);
  pango_layout_set_width(l, W * PANGO_SCALE);
  pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_alignment(l, PANGO_ALIGN_CENTER);
  pango_layout_set_text(l, texto, -1);
  cairo_set_source_rgb(cr, 1.0, 36 / 255.0, 44 / 255.0);
  int top = (H - 552) / 2;
  cairo_move_to(cr, 0, top < 0 ? 0 : top);
  pango_cairo_show_layout(cr, l);
  g_object_unref(l);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  cairo_surface_destroy(s);
  XFlush(d);
}

static int agarrado(int id) {
  for (int i = 0; i < nagarrados; i++)
    if (agarrados[i] == id) return 1;
  return 0;
}

/* Grabs every physical slave device not grabbed yet (a device plugged in later too). */
static void agarrarTodo(void) {
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
  if (!info) return;
  for (int i = 0; i < n; i++) {
    XIDeviceInfo* di = &info[i];
    if (di->use != XISlaveKeyboard && di->use != XISlavePointer && di->use != XIFloatingSlave) continue;
    if (!di->enabled || strstr(di->name, "XTEST") || agarrado(di->deviceid) || nagarrados >= MAXDEV) continue;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)];
    memset(bits, 0, sizeof bits);
    XISetMask(bits, XI_KeyPress);
    XISetMask(bits, XI_KeyRelease);
    XISetMask(bits, XI_ButtonPress);
    XISetMask(bits, XI_ButtonRelease);
    XISetMask(bits, XI_Motion);
    XIEventMask m = {di->deviceid, sizeof bits, bits};
    if (XIGrabDevice(d, di->deviceid, win, CurrentTime, None, XIGrabModeAsync, XIGrabModeAsync, False, &m) == Success)
      agarrados[nagarrados++] = di->deviceid;
  }
  XIFreeDeviceInfo(info);
}

static void soltarTodo(void) {
  for (int i = 0; i < nagarrados; i++) XIUngrabDevice(d, agarrados[i], CurrentTime);
  nagarrados = 0;
}

static int tecladoTiene(KeySym a, KeySym b) {
  for (int kc = 8; kc < 256; kc++)
    if (abajo[kc]) {
      KeySym ks = XkbKeycodeToKeysym(d, (KeyCode)kc, 0, 0);
      if (ks == a || ks == b) return 1;
    }
  return 0;
}

/* One physical key press as the lock screen reads it. Caps Lock counts for nothing: a letter is
 * upper case only with Shift held, as the PIN was typed when it was made. */
static void tecla(int kc, unsigned mods, int group) {
  unsigned state = mods & ~(unsigned)LockMask;
  if (tecladoTiene(XK_Shift_L, XK_Shift_R)) state |= ShiftMask;
  if (tecladoTiene(XK_ISO_Level3_Shift, XK_Mode_switch)) state |= Mod5Mask;
  unsigned mr = 0;
  KeySym ks = NoSymbol;
  if (!XkbLookupKeySym(d, (KeyCode)kc, XkbBuildCoreState(state, group), &mr, &ks)) ks = NoSymbol;
  char out[64];
  unsigned long cp = 0;
  if (ks == XK_BackSpace) return decir("tecla borrar");
  if (ks == XK_Escape) return decir("tecla esc");
  if (ks == XK_Return || ks == XK_KP_Enter || ks == XK_ISO_Enter) return decir("tecla enter");
  if (ks >= XK_KP_0 && ks <= XK_KP_9) cp = '0' + (ks - XK_KP_0);
  else if ((ks >= 0x20 && ks <= 0x7e) || (ks >= 0xa0 && ks <= 0xff)) cp = ks;
  else if ((ks & 0xff000000UL) == 0x01000000UL) cp = ks & 0x00ffffffUL;
  if (cp >= 0x20 && cp != 0x7f && cp <= 0x10ffff) {
    snprintf(out, sizeof out, "tecla car %lu", cp);
    return decir(out);
  }
  decir("tecla otra");
}

static void evento(XEvent* e) {
  if (e->type == Expose && e->xexpose.window == win && e->xexpose.count == 0) pintar();
  /* Another window mapped or raised: back on top at once. */
  if ((e->type == MapNotify && e->xmap.window != win) ||
      (e->type == ConfigureNotify && e->xconfigure.window != win && e->xconfigure.above != win))
    if (mapeada) XRaiseWindow(d, win);
  if (e->type != GenericEvent || e->xcookie.extension != xiop || !XGetEventData(d, &e->xcookie)) return;
  if (e->xcookie.evtype == XI_HierarchyChanged) {
    if (mapeada) agarrarTodo();
  } else if (e->xcookie.evtype == XI_KeyPress || e->xcookie.evtype == XI_KeyRelease) {
    XIDeviceEvent* de = e->xcookie.data;
    int kc = de->detail;
    if (kc > 0 && kc < 256 && agarrado(de->deviceid)) {
      if (e->xcookie.evtype == XI_KeyPress) {
        abajo[kc] = 1;
        tecla(kc, (unsigned)de->mods.effective, de->group.effective);
      } else {
        abajo[kc] = 0;
      }
    }
  }
  XFreeEventData(d, &e->xcookie);
}

/* One line from the agent; 0 when the program must end. */
static int orden(char* l) {
  if (strcmp(l, "mostrar") == 0) {
    XMapRaised(d, win);
    XSync(d, False);
    mapeada = 1;
    agarrarTodo();
    pintar();
    char out[64];
    snprintf(out, sizeof out, "listo %d", nagarrados);
    decir(out);
    return 1;
  }
  if (strncmp(l, "texto ", 6) == 0) {
    size_t o = 0;
    for (const char* p = l + 6; *p && o + 1 < sizeof texto; p++) {
      if (*p == '\\' && p[1] == 'n') texto[o++] = '\n', p++;
      else if (*p == '\\' && p[1] == '\\') texto[o++] = '\\', p++;
      else texto[o++] = *p;
    }
    texto[o] = 0;
    pintar();
  }
  return 1;
}

static double ahora(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

int main(void) {
  d = XOpenDisplay(NULL);
  if (!d) {
    decir("error sin pantalla");
    return 1;
  }
  int ev, er, major = 2, minor = 0;
  if (!XQueryExtension(d, "XInputExtension", &xiop, &ev, &er) || XIQueryVersion(d, &major, &minor) != Success) {
    decir("error sin XInput2");
    return 1;
  }
  int scr = DefaultScreen(d);
  Window root = RootWindow(d, scr);
  W = DisplayWidth(d, scr), H = DisplayHeight(d, scr);
  XSetWindowAttributes a;
  memset(&a, 0, sizeof a);
  a.override_redirect = True;
  a.background_pixel = 0x080306;
  a.event_mask = ExposureMask | StructureNotifyMask;
  win = XCreateWindow(d, root, 0, 0, (unsigned)W, (unsigned)H, 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XStoreName(d, win, "VantoCandado");
  XClassHint ch = {"VantoCandado", "VantoCandado"};
  XSetClassHint(d, win, &ch);
  XWMHints hints;
  memset(&hints, 0, sizeof hints);
  hints.flags = InputHint;
  hints.input = False;
  XSetWMHints(d, win, &hints);
  /* Click-through: an empty input region. */
  XShapeCombineRectangles(d, win, ShapeInput, 0, 0, NULL, 0, ShapeSet, Unsorted);
  XSelectInput(d, root, SubstructureNotifyMask);
  unsigned char hbits[XIMaskLen(XI_LASTEVENT)];
  memset(hbits, 0, sizeof hbits);
  XISetMask(hbits, XI_HierarchyChanged);
  XIEventMask hm = {XIAllDevices, sizeof hbits, hbits};
  XISelectEvents(d, root, &hm, 1);
  XSync(d, False);
  char out[64];
  snprintf(out, sizeof out, "ventana %lu", (unsigned long)win);
  decir(out);

  char linea[sizeof texto * 2 + 16];
  size_t n = 0;
  double proximo = ahora() + 2;
  for (;;) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      evento(&e);
    }
    if (mapeada && ahora() >= proximo) {
      /* The keeper: on top, and any device that slipped out (another grab ended) taken again. */
      XRaiseWindow(d, win);
      agarrarTodo();
      XFlush(d);
      proximo = ahora() + 2;
    }
    struct pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
    int falta = (int)((proximo - ahora()) * 1000);
    if (falta < 1) falta = 1;
    if (falta > 2000) falta = 2000;
    if (poll(fds, 2, falta) < 0 && errno != EINTR) break;
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char b[4096];
      ssize_t r = read(0, b, sizeof b);
      if (r <= 0) break;
      int fin = 0;
      for (ssize_t i = 0; i < r; i++) {
        if (b[i] == '\n') {
          linea[n] = 0;
          if (!orden(linea)) fin = 1;
          n = 0;
        } else if (n + 1 < sizeof linea) {
          linea[n++] = b[i];
        }
      }
      if (fin) break;
    }
  }
  soltarTodo();
  XDestroyWindow(d, win);
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}
