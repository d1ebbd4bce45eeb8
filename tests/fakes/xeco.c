/* A tiny X client for the whole-process desktop tests: one titled window that tells on stdout, one
 * line each, what a user's program would get from the desktop.
 *
 *   xeco TITLE [X Y W H]
 *
 * Lines written:
 *   listo RX RY W H     mapped and painted; RX,RY is the window's top-left pixel on the screen
 *   foco, sin foco      the window got or lost the keyboard focus
 *   clic B X Y          button B pressed at X,Y inside the window
 *   tecla TEXT          the text of one key (UTF-8 through an input context); \\, \n, \r, \t escaped
 *   pegado TEXT         the clipboard's text after Ctrl+V (escaped the same way)
 *   cerrar              the window manager asked the window to close; the program then ends with 0
 *
 * The window is painted in one colour (pure red) so a capture can be checked against it. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <langinfo.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void escaped(const char* tag, const char* s, size_t n) {
  fputs(tag, stdout);
  fputc(' ', stdout);
  for (size_t i = 0; i < n; i++) {
    char c = s[i];
    if (c == '\\') fputs("\\\\", stdout);
    else if (c == '\n') fputs("\\n", stdout);
    else if (c == '\r') fputs("\\r", stdout);
    else if (c == '\t') fputs("\\t", stdout);
    else fputc(c, stdout);
  }
  fputc('\n', stdout);
  fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 6) {
    fprintf(stderr, "uso: xeco TITULO [X Y ANCHO ALTO]\n");
    return 2;
  }
  const char* title = argv[1];
  int x = 40, y = 40, w = 400, h = 300;
  if (argc == 6) x = atoi(argv[2]), y = atoi(argv[3]), w = atoi(argv[4]), h = atoi(argv[5]);

  /* The input method turns keys into UTF-8 whatever locale the test was started in. */
  if (!setlocale(LC_ALL, "") || strcmp(nl_langinfo(CODESET), "UTF-8") != 0) setlocale(LC_CTYPE, "C.UTF-8");
  XSetLocaleModifiers("");

  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "xeco: no hay display\n");
    return 1;
  }
  int scr = DefaultScreen(d);
  Window win = XCreateSimpleWindow(d, RootWindow(d, scr), x, y, (unsigned)w, (unsigned)h, 0, 0, 0xFF0000);
  XSizeHints hints;
  memset(&hints, 0, sizeof hints);
  hints.flags = PPosition | USPosition | PSize;
  hints.x = x, hints.y = y, hints.width = w, hints.height = h;
  XSetWMNormalHints(d, win, &hints);
  XStoreName(d, win, title);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  (const unsigned char*)title, (int)strlen(title));
  long pid = getpid();
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  (unsigned char*)&pid, 1);
  Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  XSetWMProtocols(d, win, &del, 1);

  XIM im = XOpenIM(d, NULL, NULL, NULL);
  XIC ic = NULL;
  if (im)
    ic = XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, win, XNFocusWindow, win,
                   NULL);
  if (!ic) {
    fprintf(stderr, "xeco: sin contexto de entrada\n");
    return 1;
  }
  long imMask = 0;
  XGetICValues(ic, XNFilterEvents, &imMask, NULL);
  XSelectInput(d, win, ButtonPressMask | KeyPressMask | ExposureMask | StructureNotifyMask | FocusChangeMask | imMask);
  XMapRaised(d, win);

  Atom clip = XInternAtom(d, "CLIPBOARD", False), into = XInternAtom(d, "XECO_PEGAR", False);
  int ready = 0;
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (XFilterEvent(&e, None)) continue;
    switch (e.type) {
      case Expose:
        if (!ready && e.xexpose.count == 0) {
          int rx = 0, ry = 0;
          Window child;
          XTranslateCoordinates(d, win, RootWindow(d, scr), 0, 0, &rx, &ry, &child);
          printf("listo %d %d %d %d\n", rx, ry, w, h);
          fflush(stdout);
          ready = 1;
        }
        break;
      case FocusIn:
      case FocusOut:
        /* Changes that only follow the pointer say nothing about where keys go. */
        if (e.xfocus.detail == NotifyPointer || e.xfocus.detail == NotifyInferior) break;
        if (e.type == FocusIn) XSetICFocus(ic);
        else XUnsetICFocus(ic);
        puts(e.type == FocusIn ? "foco" : "sin foco");
        fflush(stdout);
        break;
      case ButtonPress:
        printf("clic %u %d %d\n", e.xbutton.button, e.xbutton.x, e.xbutton.y);
        fflush(stdout);
        break;
      case KeyPress: {
        char buf[64];
        KeySym ks = 0;
        Status st = 0;
        int n = Xutf8LookupString(ic, &e.xkey, buf, (int)sizeof buf, &ks, &st);
        if ((e.xkey.state & ControlMask) && (ks == XK_v || ks == XK_V)) {
          XConvertSelection(d, clip, utf8, into, win, e.xkey.time);
          break;
        }
        if (n > 0 && (st == XLookupChars || st == XLookupBoth)) escaped("tecla", buf, (size_t)n);
        break;
      }
      case SelectionNotify: {
        if (e.xselection.property == None) {
          escaped("pegado", "", 0);
          break;
        }
        Atom type;
        int fmt;
        unsigned long n = 0, rest = 0;
        unsigned char* data = NULL;
        if (XGetWindowProperty(d, win, e.xselection.property, 0, 1 << 24, True, AnyPropertyType, &type, &fmt, &n,
                               &rest, &data) == Success) {
          escaped("pegado", data ? (const char*)data : "", data ? n : 0);
          if (data) XFree(data);
        }
        break;
      }
      case MappingNotify:
        XRefreshKeyboardMapping(&e.xmapping);
        break;
      case ClientMessage:
        if (e.xclient.message_type == protocols && (Atom)e.xclient.data.l[0] == del) {
          puts("cerrar");
          fflush(stdout);
          XDestroyIC(ic);
          XCloseIM(im);
          XDestroyWindow(d, win);
          XCloseDisplay(d);
          return 0;
        }
        break;
    }
  }
}
