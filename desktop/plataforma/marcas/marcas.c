/* The AIs' on-screen marks and the activity sign: each a process of its own with its own X
 * connection, so that a crash in drawing never takes the agent down. Both windows are
 * override-redirect (never focused, never managed), transparent outside the drawn pixels through
 * the Shape extension (no compositor needed) and click-through with an empty XFixes input shape.
 *
 *   vanto-marcas dibujo STOP BASE VX VY VW VH PX PY PW PH SEGUNDOS ESCALA   (shape lines on stdin)
 *   vanto-marcas letrero ACCION STOP PX PY PW FR FG FB AR AG AB TR TG TB ESCALA
 *
 * STOP is the stop file: a drawing closes when its modification time passes BASE (seconds with a
 * fraction, the time the agent saw right after its own write), the sign when it passes the sign's
 * start. V* is the virtual screen, P* the primary screen. ESCALA is the agent's clock scale: every
 * time below is multiplied by it, so that tests run long waits quickly.
 * Prints "listo" once the window is on the screen; errors go out as "Exception: ..." with code 1. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#include <cairo.h>
#include <math.h>
#include <pango/pangocairo.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Waits are multiplied by this and elapsed real time is divided by it, so both loops reason in the
   agent's time. Both commands set it from their last argument and turn zero or a negative value
   into 1. */
static double escala = 1;

/* Wall-clock time rather than a monotonic clock, because the result is compared with file
   modification times. */
static double ahora(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

/* A failed stat gives -1, which is older than any start time, so a missing stop file never ends a
   loop. The sign treats a missing action file as extremely old instead. */
static double mtime(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  return st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9;
}

/* Sleeps ms of the agent's clock (never less than 2 ms of real time). */
static void dormir(double ms) {
  /* The floor keeps the loops from spinning at tiny scales: 300 ms at 0.001 would be 0.3 ms and
     becomes 2. */
  double real = ms * escala;
  if (real < 2) real = 2;
  /* nanosleep rejects a nanosecond part of a full second or more, so the time is split: 2500 ms
     gives 2 s and 500,000,000 ns. */
  struct timespec t = {(time_t)(real / 1000), (long)(fmod(real, 1000) * 1e6)};
  nanosleep(&t, NULL);
}

/* Does not return, so callers carry on after it without a check of their own. The message goes to
   stdout, the same stream that carries "listo". */
static void fallo(const char* what) {
  printf("Exception: %s\n", what);
  fflush(stdout);
  exit(1);
}

/* ---- the window: an ARGB picture shown through a bounding mask ---------------------------- */

struct Ventana {
  /* Borrowed: dibujo and letrero open the connection and close it after their loop. */
  Display* d;
  Window w;
  int x, y, ancho, alto;
  cairo_surface_t* sup; /* ARGB32, premultiplied */
  /* The last frame in the server's own pixel format, kept so that an exposed area can be sent
     again without drawing anything. */
  XImage* img;
  unsigned char* bits; /* the bounding mask, XBM layout */
  /* Tells ventana_mostrar whether the window still has to be mapped. Whoever unmaps the window
     must clear it, or it would not come back. */
  int mapeada;
};

/* Position of the lowest set bit of a colour mask: 0xff00 gives 8. An empty mask is answered
   first, since the loop below would never end on it. */
static int desplazamiento(unsigned long m) {
  int s = 0;
  if (!m) return 0;
  while (!(m & 1)) m >>= 1, s++;
  return s;
}

/* Creates the window and its buffers but does not map it. The first ventana_mostrar does that once
   the mask is set, so the full rectangle is never seen. */
static void ventana_crear(struct Ventana* v, Display* d, int x, int y, int ancho, int alto) {
  int scr = DefaultScreen(d);
  v->d = d, v->x = x, v->y = y, v->ancho = ancho, v->alto = alto, v->mapeada = 0;
  int ev, er;
  if (!XShapeQueryExtension(d, &ev, &er)) fallo("el servidor X no tiene la extensión Shape");
  XSetWindowAttributes a;
  memset(&a, 0, sizeof a);
  /* The window manager does not stack such a window either, which is why both loops raise it
     themselves. */
  a.override_redirect = True;
  /* With no background the server paints nothing of its own before the picture arrives. */
  a.background_pixmap = None;
  a.border_pixel = 0;
  /* eventos depends on this: without it no Expose would arrive and damaged areas would stay blank. */
  a.event_mask = ExposureMask;
  v->w = XCreateWindow(d, RootWindow(d, scr), x, y, (unsigned)ancho, (unsigned)alto, 0, CopyFromParent, InputOutput,
                       CopyFromParent, CWOverrideRedirect | CWBackPixmap | CWBorderPixel | CWEventMask, &a);
  XStoreName(d, v->w, "vanto-marcas");
  XClassHint ch = {"vanto-marcas", "VantoMarcas"};
  XSetClassHint(d, v->w, &ch);
  /* Nothing ever reaches it: the input shape is empty, so the pointer falls through. */
  int fe, fr;
  if (XFixesQueryExtension(d, &fe, &fr)) {
    XserverRegion vacia = XFixesCreateRegion(d, NULL, 0);
    XFixesSetWindowShapeRegion(d, v->w, ShapeInput, 0, 0, vacia);
    /* The window keeps its own copy of the shape, so the region can go at once. */
    XFixesDestroyRegion(d, vacia);
  }
  XWMHints h = {0};
  h.flags = InputHint;
  h.input = False;
  XSetWMHints(d, v->w, &h);
  Atom tipo = XInternAtom(d, "_NET_WM_WINDOW_TYPE_NOTIFICATION", False);
  /* Xlib reads 32-bit property data as an array of long, and Atom has that width, so its address
     can be passed directly. */
  XChangeProperty(d, v->w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  (unsigned char*)&tipo, 1);
  v->sup = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, ancho, alto);
  if (cairo_surface_status(v->sup) != CAIRO_STATUS_SUCCESS) fallo("sin memoria para la imagen");
  Visual* vis = DefaultVisual(d, scr);
  /* Four bytes per pixel also cover narrower formats with rows padded to 32 bits. The cast makes
     the product a size_t, so a large virtual screen does not overflow an int. */
  char* datos = malloc((size_t)ancho * alto * 4);
  v->img = XCreateImage(d, vis, (unsigned)DefaultDepth(d, scr), ZPixmap, 0, datos, (unsigned)ancho, (unsigned)alto, 32, 0);
  /* XCreateImage only stores the pointer, so both results can be checked together afterwards. */
  if (!datos || !v->img) fallo("sin memoria para la imagen");
  /* Rows are rounded up to whole bytes: a width of 470 takes 59. ventana_mostrar must use the same
     row size. */
  v->bits = malloc((size_t)((ancho + 7) / 8) * alto);
  if (!v->bits) fallo("sin memoria para la máscara");
}

/* A pixel shows when it is mostly opaque; faint ones (the highlighter) are dithered, as no
 * compositor blends them. */
static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

/* Converts the whole cairo picture into the X image and the mask, then sends them in a fixed
   order: shape, map, pixels. It is called again for every new frame. */
static void ventana_mostrar(struct Ventana* v) {
  /* Cairo may hold back drawing, so it must be flushed before its memory is read directly. */
  cairo_surface_flush(v->sup);
  unsigned char* src = cairo_image_surface_get_data(v->sup);
  int stride = cairo_image_surface_get_stride(v->sup);
  int mb = (v->ancho + 7) / 8;
  /* The loop only sets bits, so those of the previous frame have to be cleared first. */
  memset(v->bits, 0, (size_t)mb * v->alto);
  unsigned long rm = v->img->red_mask, gm = v->img->green_mask, bm = v->img->blue_mask;
  int rs = desplazamiento(rm), gs = desplazamiento(gm), bs = desplazamiento(bm);
  /* When the server's layout is plain 8-8-8 in 32 bits, pixels are written straight into the
     image. Other visuals go through the slower XPutPixel. */
  int directo = v->img->bits_per_pixel == 32 && rm == 0xff0000 && gm == 0xff00 && bm == 0xff;
  for (int y = 0; y < v->alto; y++) {
    const uint32_t* fila = (const uint32_t*)(src + (size_t)y * stride);
    uint32_t* dst = (uint32_t*)(v->img->data + (size_t)y * v->img->bytes_per_line);
    unsigned char* mfila = v->bits + (size_t)y * mb;
    for (int x = 0; x < v->ancho; x++) {
      uint32_t p = fila[x];
      unsigned a = p >> 24;
      /* From alpha 128 a pixel is solid and below 40 it is dropped. Between them the 4x4 pattern
         decides: the highlighter's alpha 95 gives 95*16/128 = 11, which beats the thresholds 0 to
         10, so 11 of 16 pixels show. */
      int on = a >= 128 || (a >= 40 && (int)(a * 16 / 128) > bayer[y & 3][x & 3]);
      if (!on) {
        /* The mask hides this pixel, so its colour does not matter and the slow path may leave the
           old value. */
        if (directo) dst[x] = 0;
        continue;
      }
      /* The lowest bit is the leftmost pixel, as the bitmap format wants: x = 10 sets bit 2 of
         byte 1. */
      mfila[x >> 3] |= (unsigned char)(1 << (x & 7));
      unsigned r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
      /* Undoes cairo's premultiplication: red 64 at alpha 128 becomes 127. Alpha is at least 40
         here, so there is no division by zero, and the limits below catch a channel larger than
         its alpha. */
      if (a < 255) r = r * 255 / a, g = g * 255 / a, b = b * 255 / a;
      if (r > 255) r = 255;
      if (g > 255) g = 255;
      if (b > 255) b = 255;
      if (directo) {
        dst[x] = (r << 16) | (g << 8) | b;
      } else {
        /* Scales each channel to the width of its mask: with a 5-bit red, 255 becomes 31 before it
           is shifted into place. */
        unsigned long px = ((unsigned long)(r * (rm >> rs) / 255) << rs) | ((unsigned long)(g * (gm >> gs) / 255) << gs) |
                           ((unsigned long)(b * (bm >> bs) / 255) << bs);
        XPutPixel(v->img, x, y, px);
      }
    }
  }
  /* Shape takes a pixmap of depth 1, with 1 for shown and 0 for cut away. */
  Pixmap m = XCreatePixmapFromBitmapData(v->d, v->w, (char*)v->bits, (unsigned)v->ancho, (unsigned)v->alto, 1, 0, 1);
  /* ShapeSet replaces the previous mask, so pixels that are gone from this frame disappear from
     the screen too. */
  XShapeCombineMask(v->d, v->w, ShapeBounding, 0, 0, m, ShapeSet);
  XFreePixmap(v->d, m);
  if (!v->mapeada) {
    XMapRaised(v->d, v->w);
    v->mapeada = 1;
  }
  GC gc = DefaultGC(v->d, DefaultScreen(v->d));
  /* Comes after the mapping because the server discards what is drawn into an unmapped window. */
  XPutImage(v->d, v->w, gc, v->img, 0, 0, 0, 0, (unsigned)v->ancho, (unsigned)v->alto);
  XFlush(v->d);
}

/* Sends the stored image again. The mask lives in the server, so it needs no renewal. */
static void ventana_repintar(struct Ventana* v) {
  GC gc = DefaultGC(v->d, DefaultScreen(v->d));
  XPutImage(v->d, v->w, gc, v->img, 0, 0, 0, 0, (unsigned)v->ancho, (unsigned)v->alto);
  XFlush(v->d);
}

/* Empties the queue without blocking and answers any number of Expose events with a single
   repaint. */
static void eventos(struct Ventana* v) {
  int expuesta = 0;
  while (XPending(v->d)) {
    XEvent e;
    XNextEvent(v->d, &e);
    if (e.type == Expose) expuesta = 1;
  }
  if (expuesta) ventana_repintar(v);
}

/* ---- text --------------------------------------------------------------------------------- */

static PangoLayout* texto_layout(cairo_t* cr, const char* texto, double px, int bold, int ancho, int centrado) {
  /* The caller owns the layout and must unref it. */
  PangoLayout* l = pango_cairo_create_layout(cr);
  PangoFontDescription* fd = pango_font_description_from_string(bold ? "Sans Bold" : "Sans");
  /* An absolute size is in pixels, so the font resolution of the desktop does not change it. */
  pango_font_description_set_absolute_size(fd, px * PANGO_SCALE);
  pango_layout_set_font_description(l, fd);
  pango_font_description_free(fd);
  /* A width of 0 means no wrapping. Otherwise lines break between words, and inside a word that is
     too long for the width. */
  if (ancho > 0) {
    pango_layout_set_width(l, ancho * PANGO_SCALE);
    pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
  }
  if (centrado) pango_layout_set_alignment(l, PANGO_ALIGN_CENTER);
  pango_layout_set_text(l, texto, -1);
  return l;
}

/* The number of characters of a UTF-8 text, and the byte length of its first n. */
static long letras(const char* s) { return g_utf8_strlen(s, -1); }
/* Works for n up to the length of the text, since GLib does not look for the end; callers compare
   with letras first. For "aé" and n = 2 it gives 3 bytes. */
static size_t bytes_de(const char* s, long n) { return (size_t)(g_utf8_offset_to_pointer(s, n) - s); }

/* ---- the drawing --------------------------------------------------------------------------- */

struct Forma {
  /* A longer name is cut to fit and then matches no known figure. */
  char tipo[32];
  /* x2 and y2 are the end point of linea and flecha; the other figures ignore them. */
  double x, y, ancho, alto, x2, y2;
  double r, g, b;
  /* At least 1. Text size, dots and step discs are derived from it as well as the pen. */
  double grosor;
  /* NULL when the line carried no label; pintar then shows the running count. */
  char* etiqueta; /* numero: the step label */
  char* texto;
};

/* Starts from red, which stays when the length, the "#" or the conversion does not fit. */
static void color_de(const char* hex, double* r, double* g, double* b) {
  unsigned v;
  *r = 1, *g = 0, *b = 0;
  if (strlen(hex) == 7 && hex[0] == '#' && sscanf(hex + 1, "%6x", &v) == 1) {
    if (v == 0x010001) v = 0x020202;
    *r = ((v >> 16) & 255) / 255.0, *g = ((v >> 8) & 255) / 255.0, *b = (v & 255) / 255.0;
  }
}

/* Standard base64 with padding; NULL when the text is not base64. */
static char* b64(const char* s) {
  gsize n = 0;
  size_t len = strlen(s);
  for (size_t i = 0; i < len; i++) {
    char c = s[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '='))
      return NULL;
  }
  if (len % 4) return NULL;
  guchar* out = g_base64_decode(s, &n);
  /* The decoded bytes have no terminator, so they move to a buffer one byte longer, which
     leer_formas can release with free. */
  char* t = malloc(n + 1);
  memcpy(t, out, n);
  t[n] = 0;
  g_free(out);
  /* Pango and the character counting need valid UTF-8, so other bytes are refused here. */
  if (!g_utf8_validate(t, -1, NULL)) {
    free(t);
    return NULL;
  }
  return t;
}

/* Cuts datos up in place and returns the number of shapes. The array and its strings are new
   allocations, so they do not depend on datos. */
static int leer_formas(char* datos, struct Forma** out) {
  int cap = 8, n = 0;
  struct Forma* f = calloc((size_t)cap, sizeof *f);
  for (char* linea = strtok(datos, "\n"); linea; linea = strtok(NULL, "\n")) {
    char* campos[10];
    int k = 0;
    char* p = linea;
    /* strchr is used because strtok would merge neighbouring bars and lose empty fields: "a||b"
       must give three. Anything after a tenth bar is dropped. */
    while (k < 10) {
      campos[k++] = p;
      char* bar = strchr(p, '|');
      if (!bar) break;
      *bar = 0;
      p = bar + 1;
    }
    if (k < 10) continue; /* shorter lines are skipped */
    if (n == cap) cap *= 2, f = realloc(f, (size_t)cap * sizeof *f);
    struct Forma* s = &f[n++];
    /* realloc leaves the new half uninitialised, and a label that is never set has to read as
       NULL. */
    memset(s, 0, sizeof *s);
    snprintf(s->tipo, sizeof s->tipo, "%s", campos[0]);
    s->x = atof(campos[1]), s->y = atof(campos[2]), s->ancho = atof(campos[3]), s->alto = atof(campos[4]);
    s->x2 = atof(campos[5]), s->y2 = atof(campos[6]);
    color_de(campos[7], &s->r, &s->g, &s->b);
    s->grosor = atof(campos[8]);
    if (s->grosor < 1) s->grosor = 1;
    char* t = b64(campos[9]);
    if (!t) t = strdup("");
    /* Byte 1 separates label and text: "A", byte 1, "Abrir" gives the label "A" and the text
       "Abrir". Without it the whole string is the text. */
    char* sep = strchr(t, '\001');
    if (sep) {
      *sep = 0;
      s->etiqueta = strdup(t);
      s->texto = strdup(sep + 1);
      free(t);
    } else {
      s->texto = t;
    }
  }
  *out = f;
  return n;
}

static void trazo(cairo_t* cr, double r, double g, double b, double a, double grosor) {
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_width(cr, grosor);
  cairo_set_source_rgba(cr, r, g, b, a);
}

/* Every outlined figure: first the shadow pen, then the pen. */
typedef void (*Figura)(cairo_t*, const struct Forma*);

/* The path is built twice because cairo_stroke consumes it. The black pen is 4 pixels wider, which
   leaves a 2-pixel edge on each side of the coloured line. */
static void con_sombra(cairo_t* cr, const struct Forma* f, Figura fig) {
  fig(cr, f);
  trazo(cr, 0, 0, 0, 170 / 255.0, f->grosor + 4);
  cairo_stroke(cr);
  fig(cr, f);
  trazo(cr, f->r, f->g, f->b, 1, f->grosor);
  cairo_stroke(cr);
}

static void fig_rect(cairo_t* cr, const struct Forma* f) { cairo_rectangle(cr, f->x, f->y, f->ancho, f->alto); }
static void fig_circulo(cairo_t* cr, const struct Forma* f) {
  /* A zero scale would put the cairo context into an error state, and the shapes after this one
     would be lost. */
  if (f->ancho <= 0 || f->alto <= 0) return;
  cairo_save(cr);
  cairo_translate(cr, f->x + f->ancho / 2, f->y + f->alto / 2);
  cairo_scale(cr, f->ancho / 2, f->alto / 2);
  cairo_new_path(cr);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  /* The path keeps its ellipse shape, while the pen is applied later in normal coordinates and so
     stays equally thick all round. */
  cairo_restore(cr);
}
static void fig_linea(cairo_t* cr, const struct Forma* f) {
  cairo_move_to(cr, f->x, f->y);
  cairo_line_to(cr, f->x2, f->y2);
}
static void fig_subrayar(cairo_t* cr, const struct Forma* f) {
  /* The line runs along the lower edge, at least 4 pixels below y: y = 100 gives 120 for a height
     of 20 and 104 for a height of 0. */
  double yy = f->y + (f->alto > 4 ? f->alto : 4);
  cairo_move_to(cr, f->x, yy);
  cairo_line_to(cr, f->x + f->ancho, yy);
}

/* Adds a triangle with its tip on the end point, sized by the pen: a pen of 4 gives a head 20 long
   and 16 wide. Too short an arrow has no direction and gets no head. */
static void punta(cairo_t* cr, const struct Forma* f, double pen) {
  double dx = f->x2 - f->x, dy = f->y2 - f->y, len = sqrt(dx * dx + dy * dy);
  if (len < 0.001) return;
  double ux = dx / len, uy = dy / len, largo = 5 * pen, medio = 2 * pen;
  double bx = f->x2 - ux * largo, by = f->y2 - uy * largo;
  cairo_move_to(cr, f->x2, f->y2);
  cairo_line_to(cr, bx - uy * medio, by + ux * medio);
  cairo_line_to(cr, bx + uy * medio, by - ux * medio);
  cairo_close_path(cr);
}

/* Draws the complete arrow in shadow before the coloured one, so that the shadow of the head does
   not cover the coloured shaft. */
static void flecha(cairo_t* cr, const struct Forma* f) {
  double pens[2] = {f->grosor + 4, f->grosor};
  for (int i = 0; i < 2; i++) {
    double r = i ? f->r : 0, g = i ? f->g : 0, b = i ? f->b : 0, a = i ? 1 : 170 / 255.0;
    fig_linea(cr, f);
    trazo(cr, r, g, b, a, pens[i]);
    cairo_stroke(cr);
    punta(cr, f, pens[i]);
    cairo_set_source_rgba(cr, r, g, b, a);
    /* The filled head is also stroked with the current pen, which rounds its corners. */
    cairo_fill_preserve(cr);
    cairo_stroke(cr);
  }
}

static void disco(cairo_t* cr, double x, double y, double diam, double r, double g, double b, double a) {
  cairo_new_path(cr);
  cairo_arc(cr, x, y, diam / 2, 0, 2 * M_PI);
  cairo_set_source_rgba(cr, r, g, b, a);
  cairo_fill(cr);
}

/* x and y are the top left corner of the layout. The outline goes first and the fill covers its
   inner half, so the letters keep their shape. */
static void texto_contorno(cairo_t* cr, PangoLayout* l, double x, double y, double em, const struct Forma* f) {
  cairo_new_path(cr);
  cairo_move_to(cr, x, y);
  pango_cairo_layout_path(cr, l);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_width(cr, em / 6 > 3 ? em / 6 : 3);
  cairo_set_source_rgba(cr, 0, 0, 0, 220 / 255.0);
  cairo_stroke_preserve(cr);
  cairo_set_source_rgb(cr, f->r, f->g, f->b);
  cairo_fill(cr);
}

/* Redraws everything from an empty picture. debidas is the number of letters typed so far, handed
   out in shape order: with texts of 5 and 10 letters and debidas 8, the first shows 5 and the
   second 3. */
static void pintar(struct Ventana* v, struct Forma* fs, int n, long debidas, int px, int py, int pw) {
  cairo_t* cr = cairo_create(v->sup);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_GOOD);
  long quedan = debidas;
  int paso = 0;
  for (int i = 0; i < n; i++) {
    struct Forma* f = &fs[i];
    long total = letras(f->texto);
    long vis = quedan <= 0 ? 0 : (quedan < total ? quedan : total);
    quedan -= total;
    char* visible = g_strndup(f->texto, bytes_de(f->texto, vis));
    /* Letter height follows the thickness with a minimum of 18: thickness 3 gives 18 and 4 gives
       22. */
    double em = f->grosor * 5.5 > 18 ? f->grosor * 5.5 : 18;
    const char* t = f->tipo;
    if (!strcmp(t, "rect")) con_sombra(cr, f, fig_rect);
    else if (!strcmp(t, "circulo")) con_sombra(cr, f, fig_circulo);
    else if (!strcmp(t, "linea")) con_sombra(cr, f, fig_linea);
    else if (!strcmp(t, "subrayar")) con_sombra(cr, f, fig_subrayar);
    else if (!strcmp(t, "flecha")) flecha(cr, f);
    else if (!strcmp(t, "punto")) {
      double dd = 6 * f->grosor;
      disco(cr, f->x, f->y, dd + 4, 0, 0, 0, 170 / 255.0);
      disco(cr, f->x, f->y, dd, f->r, f->g, f->b, 1);
    } else if (!strcmp(t, "resaltar")) {
      cairo_rectangle(cr, f->x, f->y, f->ancho, f->alto);
      cairo_set_source_rgba(cr, f->r, f->g, f->b, 95 / 255.0);
      cairo_fill(cr);
    } else if (!strcmp(t, "numero")) {
      /* Steps with their own label count too, so an unlabelled one after "A" shows 2. */
      paso++;
      char cuenta[16];
      snprintf(cuenta, sizeof cuenta, "%d", paso);
      const char* etq = f->etiqueta && *f->etiqueta ? f->etiqueta : cuenta;
      double dd = 10 * f->grosor > 38 ? 10 * f->grosor : 38;
      disco(cr, f->x, f->y, dd + 6, 0, 0, 0, 170 / 255.0);
      disco(cr, f->x, f->y, dd, f->r, f->g, f->b, 1);
      /* Perceived brightness from 0 to 255. Yellow gives about 226 and gets dark digits; red gives
         about 76 and gets white ones. */
      double lum = (299 * f->r * 255 + 587 * f->g * 255 + 114 * f->b * 255) / 1000;
      PangoLayout* l = texto_layout(cr, etq, 0.55 * dd, 1, 0, 0);
      int lw, lh;
      pango_layout_get_pixel_size(l, &lw, &lh);
      if (lum > 150) cairo_set_source_rgb(cr, 17 / 255.0, 17 / 255.0, 17 / 255.0);
      else cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_move_to(cr, f->x - lw / 2.0, f->y - lh / 2.0);
      pango_cairo_show_layout(cr, l);
      g_object_unref(l);
      if (*visible) {
        /* The height comes from the full text, so the block does not move while its letters
           appear. */
        PangoLayout* entero = texto_layout(cr, f->texto, em, 1, 700, 0);
        int tw, th;
        pango_layout_get_pixel_size(entero, &tw, &th);
        g_object_unref(entero);
        PangoLayout* lv = texto_layout(cr, visible, em, 1, 700, 0);
        texto_contorno(cr, lv, f->x + dd / 2 + 10, f->y - th / 2.0, em, f);
        g_object_unref(lv);
      }
    }
    if (strcmp(t, "numero") && *visible) {
      if (!strcmp(t, "aviso")) {
        /* 70% of the primary screen, at most 1100: a width of 1920 gives 1100 with its left edge
           410 pixels in. */
        double banda = 0.7 * pw < 1100 ? 0.7 * pw : 1100;
        double size = em > 22 ? em : 22;
        PangoLayout* l = texto_layout(cr, visible, size, 1, (int)banda, 1);
        texto_contorno(cr, l, px + (pw - banda) / 2, py + 90, size, f);
        g_object_unref(l);
      } else {
        double tx = f->x, ty = f->y;
        if (!strcmp(t, "punto")) {
          tx = f->x + 3 * f->grosor + 8;
        } else if (strcmp(t, "texto")) {
          PangoLayout* entero = texto_layout(cr, f->texto, em, 1, 700, 0);
          int tw, th;
          pango_layout_get_pixel_size(entero, &tw, &th);
          g_object_unref(entero);
          /* The text sits above the figure, placed by its final height. If that would leave the
             top of the window it goes below: y = 20 with a height of 30 gives -18. */
          ty = f->y - th - 8;
          if (ty < 0) ty = f->y + f->alto + 8;
        }
        PangoLayout* l = texto_layout(cr, visible, em, 1, 700, 0);
        texto_contorno(cr, l, tx, ty, em, f);
        g_object_unref(l);
      }
    }
    g_free(visible);
  }
  cairo_destroy(cr);
  ventana_mostrar(v);
}

static char* leer_todo(FILE* f) {
  size_t cap = 1 << 16, n = 0, r;
  char* s = malloc(cap + 1);
  while ((r = fread(s + n, 1, cap - n, f)) > 0) {
    n += r;
    /* Growing as soon as the buffer is full keeps the next request above zero; fread would return
       0 for an empty one and look like the end. */
    if (n == cap) cap *= 2, s = realloc(s, cap + 1);
  }
  s[n] = 0;
  return s;
}

/* main has checked that twelve arguments are present. */
static int dibujo(char** a) {
  const char* stop = a[0];
  double base = atof(a[1]);
  int vx = atoi(a[2]), vy = atoi(a[3]), vw = atoi(a[4]), vh = atoi(a[5]);
  int px = atoi(a[6]), py = atoi(a[7]), pw = atoi(a[8]);
  double segundos = atof(a[10]);
  escala = atof(a[11]);
  if (escala <= 0) escala = 1;
  if (vw <= 0 || vh <= 0) fallo("pantalla virtual sin tamaño");
  char* datos = leer_todo(stdin);
  struct Forma* fs;
  int n = leer_formas(datos, &fs);
  long total = 0;
  for (int i = 0; i < n; i++) total += letras(fs[i].texto);
  /* 0.045 letters per ms, or all of them within 2.5 s. */
  double vel = 0.045;
  /* 50 letters take about 1.1 s at the normal speed. 200 would take 4.4 s, so the speed rises to
     0.08 letters per ms. */
  if (total / vel > 2500) vel = total / 2500.0;
  Display* d = XOpenDisplay(NULL);
  if (!d) fallo("no hay pantalla X");
  struct Ventana v;
  /* Root coordinates: the window pixels are screen pixels from the virtual screen's corner. */
  ventana_crear(&v, d, 0, 0, vw, vh);
  double inicio = ahora();
  /* Turns the primary screen's corner into window coordinates: a virtual screen from -1920 and a
     primary one at 0 give 1920. */
  int ox = px - vx, oy = py - vy;
  /* The first frame has no letters, so figures are on screen before "listo" is printed and the
     typing starts afterwards. */
  pintar(&v, fs, n, 0, ox, oy, pw);
  printf("listo\n");
  fflush(stdout);
  int escribiendo = total > 0;
  for (;;) {
    dormir(escribiendo ? 30 : 200);
    double t = ahora();
    double pasados = (t - inicio) / escala;
    if (pasados > segundos) break;
    double m = mtime(stop);
    if (m > base && m > 0) break;
    eventos(&v);
    if (escribiendo) {
      long debidas = (long)(pasados * 1000 * vel);
      /* The last typing frame shows the full text. After it the picture is not redrawn and the
         loop slows to 200 ms. */
      if (debidas >= total) debidas = total, escribiendo = 0;
      pintar(&v, fs, n, debidas, ox, oy, pw);
    }
    /* Above windows mapped or raised after it. */
    XRaiseWindow(d, v.w);
    XFlush(d);
  }
  XDestroyWindow(d, v.w);
  XCloseDisplay(d);
  (void)vy;
  return 0;
}

/* ---- the activity sign ----------------------------------------------------------------------- */

static double dpi_escala(Display* d) {
  const char* r = XGetDefault(d, "Xft", "dpi");
  double dpi = r ? atof(r) : 96;
  double s = dpi / 96;
  /* Kept between 1 and 4: a resource of 144 gives 1.5, and a missing or unreadable one gives 1. */
  return s < 1 ? 1 : s > 4 ? 4 : s;
}

/* The three colours are arrays of red, green and blue from 0 to 1. punto selects the bright or dim
   dot; the caller flips it on each visible pass, which makes it blink. */
static void letrero_pintar(struct Ventana* v, double k, const double* fondo, const double* acento, const double* letra,
                           int punto, const char* accion) {
  cairo_t* cr = cairo_create(v->sup);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  double w = v->ancho, h = v->alto, r = 10;
  cairo_new_path(cr);
  /* The corners are inset by 1 pixel so that the 2-pixel border lies wholly inside the window. */
  cairo_arc(cr, 1 + r, 1 + r, r, M_PI, 1.5 * M_PI);
  cairo_arc(cr, w - 1 - r, 1 + r, r, 1.5 * M_PI, 2 * M_PI);
  cairo_arc(cr, w - 1 - r, h - 1 - r, r, 0, 0.5 * M_PI);
  cairo_arc(cr, 1 + r, h - 1 - r, r, 0.5 * M_PI, M_PI);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, fondo[0], fondo[1], fondo[2]);
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, acento[0], acento[1], acento[2]);
  cairo_set_line_width(cr, 2);
  cairo_stroke(cr);
  double dd = 13 * k;
  disco(cr, 14 * k + dd / 2, 16 * k + dd / 2, dd, punto ? 34 / 255.0 : 20 / 255.0, punto ? 197 / 255.0 : 110 / 255.0,
        punto ? 94 / 255.0 : 60 / 255.0, 1);
  PangoLayout* l = texto_layout(cr, "VANTO CONTROL", 15 * k, 1, 0, 0);
  int tw, th;
  pango_layout_get_pixel_size(l, &tw, &th);
  cairo_set_source_rgb(cr, acento[0], acento[1], acento[2]);
  cairo_move_to(cr, 34 * k, (h - th) / 2);
  pango_cairo_show_layout(cr, l);
  g_object_unref(l);
  /* "IA: " and the action, cut to 28 characters and "…". */
  char* linea = g_strconcat("IA: ", accion, NULL);
  /* The prefix counts towards the limit, so 24 characters of the action itself remain. */
  if (letras(linea) > 28) {
    char* corto = g_strndup(linea, bytes_de(linea, 28));
    g_free(linea);
    linea = g_strconcat(corto, "…", NULL);
    g_free(corto);
  }
  PangoLayout* la = texto_layout(cr, linea, 13 * k, 0, 0, 0);
  int aw, ah;
  pango_layout_get_pixel_size(la, &aw, &ah);
  double x0 = 34 * k + tw + 8 * k;
  /* Keeps a long action from running over the right border. */
  cairo_rectangle(cr, 0, 0, w - 10 * k, h);
  cairo_clip(cr);
  cairo_set_source_rgb(cr, letra[0], letra[1], letra[2]);
  cairo_move_to(cr, x0, (h - ah) / 2);
  pango_cairo_show_layout(cr, la);
  g_object_unref(la);
  g_free(linea);
  cairo_destroy(cr);
  ventana_mostrar(v);
}

/* Returns a new string that the caller frees, empty when the file cannot be opened or is not valid
   UTF-8. */
static char* leer_accion(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return strdup("");
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  char* s = buf;
  while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') s++;
  size_t len = strlen(s);
  while (len && (s[len - 1] == ' ' || s[len - 1] == '\t' || s[len - 1] == '\r' || s[len - 1] == '\n')) s[--len] = 0;
  if (!g_utf8_validate(s, -1, NULL)) return strdup("");
  return strdup(s);
}

static int letrero(char** a) {
  const char* accion = a[0];
  const char* stop = a[1];
  int px = atoi(a[2]), py = atoi(a[3]), pw = atoi(a[4]);
  double col[9];
  /* Entries 0 to 2 are the background, 3 to 5 the accent and 6 to 8 the letters. */
  for (int i = 0; i < 9; i++) col[i] = atoi(a[5 + i]) / 255.0;
  escala = atof(a[14]);
  if (escala <= 0) escala = 1;
  Display* d = XOpenDisplay(NULL);
  if (!d) fallo("no hay pantalla X");
  double k0 = dpi_escala(d);
  int ww = (int)(470 * k0), wh = (int)(46 * k0);
  struct Ventana v;
  /* Anchored to the top right of the primary screen: for one 1920 wide at scale 1, x is 1920 - 470
     - 18 = 1432. */
  ventana_crear(&v, d, px + pw - ww - (int)(18 * k0), py + (int)(14 * k0), ww, wh);
  /* 0.93 opaque where a compositor blends windows; without one the Shape keeps it to its box. */
  unsigned long opacidad = (unsigned long)(0.93 * 0xffffffffu);
  XChangeProperty(d, v.w, XInternAtom(d, "_NET_WM_WINDOW_OPACITY", False), XA_CARDINAL, 32, PropModeReplace,
                  (unsigned char*)&opacidad, 1);
  /* Taken from the truncated height so that the drawing fits the real window: 1.25 gives 57 pixels
     and a scale of about 1.239. */
  double k = wh / 46.0;
  double inicio = ahora();
  int visible = 0, punto = 0, dicho = 0;
  char* actual = strdup("");
  for (;;) {
    double t = ahora();
    double m = mtime(stop);
    if (m > inicio) break;
    double ma = mtime(accion);
    /* The action file's modification time works as a heartbeat. Under 4 s of agent time the sign
       shows, later it hides, and past 600 s, or with no file, the process ends. */
    double edad = ma < 0 ? 1e12 : (t - ma) / escala;
    if (edad > 600) break;
    int ver = edad < 4;
    if (ver) {
      free(actual);
      actual = leer_accion(accion);
      punto = !punto;
      letrero_pintar(&v, k, col, col + 3, col + 6, punto, actual);
      if (!dicho) {
        printf("listo\n");
        fflush(stdout);
        dicho = 1;
      }
      XRaiseWindow(d, v.w);
    }
    if (ver != visible) {
      /* Clearing the flag lets the next ventana_mostrar map the window again when the action file
         is renewed. */
      if (!ver) XUnmapWindow(d, v.w), v.mapeada = 0;
      visible = ver;
      XFlush(d);
    }
    eventos(&v);
    dormir(300);
  }
  XDestroyWindow(d, v.w);
  XCloseDisplay(d);
  free(actual);
  return 0;
}

int main(int argc, char** argv) {
  /* A pipe would otherwise be fully buffered and hold back lines the agent waits for. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  /* The marks go with the agent, however it ends: its runner waits for us the whole time. */
  pid_t padre = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  /* The parent may have ended before the prctl call took effect, and then no signal would come. A
     changed parent id reveals that. */
  if (getppid() != padre) return 0;
  /* The exact argument counts are what let both commands index their arguments without further
     checks. */
  if (argc == 14 && !strcmp(argv[1], "dibujo")) return dibujo(argv + 2);
  if (argc == 17 && !strcmp(argv[1], "letrero")) return letrero(argv + 2);
  fallo("argumentos no válidos");
  return 1;
}
