/* A window that shows one text in a large font, as a user's program would (the screen-reading
 * tests read it back from a real capture). Usage: xtexto TEXT [POINTS] [X Y W H]. Prints "listo"
 * once the text is drawn; ends when its standard input closes or it is killed. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <pango/pangocairo.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void draw(Display* d, Window w, int width, int height, const char* text, int points) {
  cairo_surface_t* s = cairo_xlib_surface_create(d, w, DefaultVisual(d, DefaultScreen(d)), width, height);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  char font[64];
  snprintf(font, sizeof font, "Sans Bold %d", points);
  PangoFontDescription* fd = pango_font_description_from_string(font);
  pango_layout_set_font_description(layout, fd);
  pango_layout_set_width(layout, (width - 80) * PANGO_SCALE);
  pango_layout_set_text(layout, text, -1);
  cairo_move_to(cr, 40, 40);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(fd);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  cairo_surface_destroy(s);
  XFlush(d);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* text = argv[1];
  int points = argc > 2 ? atoi(argv[2]) : 40;
  int x = argc > 6 ? atoi(argv[3]) : 0, y = argc > 6 ? atoi(argv[4]) : 0;
  int width = argc > 6 ? atoi(argv[5]) : 1000, height = argc > 6 ? atoi(argv[6]) : 400;
  Display* d = XOpenDisplay(NULL);
  if (!d) return 1;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, width, height, 0, 0, 0xFFFFFF);
  /* No window-manager frame: only the text itself is on the screen. */
  XSetWindowAttributes wa;
  wa.override_redirect = True;
  XChangeWindowAttributes(d, w, CWOverrideRedirect, &wa);
  XSizeHints hints = {0};
  hints.flags = PPosition | USPosition | PSize;
  hints.x = x, hints.y = y, hints.width = width, hints.height = height;
  XSetWMNormalHints(d, w, &hints);
  XStoreName(d, w, "Texto de prueba");
  XSelectInput(d, w, ExposureMask | StructureNotifyMask);
  XMapRaised(d, w);
  XFlush(d);
  int announced = 0;
  struct pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
  for (;;) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ConfigureNotify) width = e.xconfigure.width, height = e.xconfigure.height;
      if (e.type == Expose && e.xexpose.count == 0) {
        draw(d, w, width, height, text, points);
        XSync(d, False);
        if (!announced) {
          printf("listo\n");
          fflush(stdout);
          announced = 1;
        }
      }
    }
    if (poll(p, 2, 500) < 0) break;
    if (p[1].revents & (POLLIN | POLLHUP)) {
      char b[64];
      if (read(0, b, sizeof b) <= 0) break;
    }
  }
  XCloseDisplay(d);
  return 0;
}
