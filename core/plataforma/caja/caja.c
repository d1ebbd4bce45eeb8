/* The agent's message box: a small top-most window drawn with cairo and pango, so that every
 * script and emoji of the text and the caption reads as written. Usage:
 *   vanto-caja CAPTION BUTTONS DEFAULT   (the text comes on standard input)
 * BUTTONS is "Label:code,Label:code"; DEFAULT the index of the button that Return presses.
 * Exits with the code of the button pressed; 0 when the window is closed without one.
 * The agent ends it at its time-out and when the agent itself ends. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAXB 4
static char* labels[MAXB];
static int codes[MAXB];
static int nb = 0, sel = 0;
static int bx[MAXB], by, bw[MAXB], bh;
static int W, H;

static PangoLayout* layout(cairo_t* cr, const char* text, const char* font, int width) {
  PangoLayout* l = pango_cairo_create_layout(cr);
  PangoFontDescription* fd = pango_font_description_from_string(font);
  pango_layout_set_font_description(l, fd);
  pango_font_description_free(fd);
  if (width > 0) {
    pango_layout_set_width(l, width * PANGO_SCALE);
    pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
  }
  pango_layout_set_text(l, text, -1);
  return l;
}

static void draw(cairo_surface_t* s, const char* text) {
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.97, 0.97, 0.97);
  cairo_paint(cr);
  PangoLayout* l = layout(cr, text, "Sans 12", W - 40);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  cairo_move_to(cr, 20, 20);
  pango_cairo_show_layout(cr, l);
  g_object_unref(l);
  for (int i = 0; i < nb; i++) {
    cairo_rectangle(cr, bx[i] + 0.5, by + 0.5, bw[i] - 1, bh - 1);
    cairo_set_source_rgb(cr, i == sel ? 0.85 : 0.92, i == sel ? 0.9 : 0.92, i == sel ? 1.0 : 0.92);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, i == sel ? 0.2 : 0.6, i == sel ? 0.4 : 0.6, i == sel ? 0.8 : 0.6);
    cairo_set_line_width(cr, i == sel ? 2 : 1);
    cairo_stroke(cr);
    PangoLayout* b = layout(cr, labels[i], "Sans 11", 0);
    int tw, th;
    pango_layout_get_pixel_size(b, &tw, &th);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_move_to(cr, bx[i] + (bw[i] - tw) / 2, by + (bh - th) / 2);
    pango_cairo_show_layout(cr, b);
    g_object_unref(b);
  }
  cairo_destroy(cr);
  cairo_surface_flush(s);
}

int main(int argc, char** argv) {
  if (argc < 4) return 0;
  const char* caption = argv[1];
  char* lista = strdup(argv[2]);
  for (char* tok = strtok(lista, ","); tok && nb < MAXB; tok = strtok(NULL, ",")) {
    char* c = strrchr(tok, ':');
    if (!c) continue;
    *c = 0;
    labels[nb] = tok;
    codes[nb++] = atoi(c + 1);
  }
  if (nb == 0) return 0;
  sel = atoi(argv[3]);
  if (sel < 0 || sel >= nb) sel = 0;
  size_t cap = 1 << 16, n = 0;
  char* text = malloc(cap + 1);
  size_t r;
  while (n < cap && (r = fread(text + n, 1, cap - n, stdin)) > 0) n += r;
  text[n] = 0;

  Display* d = XOpenDisplay(NULL);
  if (!d) return 0;
  int scr = DefaultScreen(d);
  /* Size from the text: measured on a scratch surface first. */
  cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(scratch);
  int maxw = 560, tw, th;
  PangoLayout* l = layout(cr, text, "Sans 12", maxw);
  pango_layout_get_pixel_size(l, &tw, &th);
  g_object_unref(l);
  bh = 30;
  int total = 0;
  for (int i = 0; i < nb; i++) {
    PangoLayout* b = layout(cr, labels[i], "Sans 11", 0);
    int w, h;
    pango_layout_get_pixel_size(b, &w, &h);
    g_object_unref(b);
    bw[i] = w + 40 < 90 ? 90 : w + 40;
    total += bw[i] + (i ? 10 : 0);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(scratch);
  W = tw + 40;
  if (W < total + 40) W = total + 40;
  if (W < 300) W = 300;
  H = th + 40 + bh + 20;
  by = H - bh - 15;
  int x = W - 20 - total;
  for (int i = 0; i < nb; i++) bx[i] = x, x += bw[i] + 10;

  int sw = DisplayWidth(d, scr), sh = DisplayHeight(d, scr);
  Window w = XCreateSimpleWindow(d, RootWindow(d, scr), (sw - W) / 2, (sh - H) / 2, W, H, 0, 0, 0xF7F7F7);
  XSelectInput(d, w, ExposureMask | KeyPressMask | ButtonPressMask | StructureNotifyMask);
  XSizeHints hints = {0};
  hints.flags = PPosition | PSize | PMinSize | PMaxSize;
  hints.x = (sw - W) / 2, hints.y = (sh - H) / 2;
  hints.width = hints.min_width = hints.max_width = W;
  hints.height = hints.min_height = hints.max_height = H;
  XSetWMNormalHints(d, w, &hints);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace, (unsigned char*)caption,
                  (int)strlen(caption));
  XTextProperty tp;
  char* list[1] = {(char*)caption};
  if (Xutf8TextListToTextProperty(d, list, 1, XStdICCTextStyle, &tp) >= Success) {
    XSetWMName(d, w, &tp);
    XFree(tp.value);
  }
  XClassHint ch = {"vanto-mensaje", "VantoMensaje"};
  XSetClassHint(d, w, &ch);
  /* Top-most and a dialog from the start, before the window manager first sees it. */
  Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace, (unsigned char*)&above, 1);
  Atom dialog = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  (unsigned char*)&dialog, 1);
  Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(d, w, &del, 1);
  cairo_surface_t* s = cairo_xlib_surface_create(d, w, DefaultVisual(d, scr), W, H);
  XMapRaised(d, w);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == Expose && e.xexpose.count == 0) {
      draw(s, text);
      XFlush(d);
    } else if (e.type == MapNotify) {
      /* Asked of the window manager as a pager would, which no focus-stealing rule refuses. */
      XEvent a = {0};
      a.xclient.type = ClientMessage;
      a.xclient.window = w;
      a.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
      a.xclient.format = 32;
      a.xclient.data.l[0] = 2;
      a.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, RootWindow(d, scr), False, SubstructureRedirectMask | SubstructureNotifyMask, &a);
      XRaiseWindow(d, w);
      XFlush(d);
    } else if (e.type == KeyPress) {
      KeySym ks = XLookupKeysym(&e.xkey, 0);
      if (ks == XK_Return || ks == XK_KP_Enter || ks == XK_space) return codes[sel];
      if (ks == XK_Escape) return 0;
      if (ks == XK_Tab || ks == XK_Right) sel = (sel + 1) % nb;
      if (ks == XK_ISO_Left_Tab || ks == XK_Left) sel = (sel + nb - 1) % nb;
      draw(s, text);
      XFlush(d);
    } else if (e.type == ButtonPress && e.xbutton.button == 1) {
      for (int i = 0; i < nb; i++)
        if (e.xbutton.x >= bx[i] && e.xbutton.x < bx[i] + bw[i] && e.xbutton.y >= by && e.xbutton.y < by + bh)
          return codes[i];
    } else if (e.type == ClientMessage && (Atom)e.xclient.data.l[0] == del) {
      return 0;
    }
  }
}
