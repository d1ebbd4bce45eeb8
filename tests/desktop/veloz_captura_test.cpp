// The fast capture, the change-only recorder, the zoom and the burst, on a scripted screen: frames
// from a capture source of the test's own, images decoded back to check sizes, the red box and the
// cursor; the burst over recording stand-ins of the input tools.
#include <gtest/gtest.h>
#include <spng.h>
#include <turbojpeg.h>

#include <atomic>
#include <mutex>

#include "core/tools.h"
#include "desktop/veloz_captura.h"
#include "tests/desktop/desktop_util.h"

namespace {

struct Decodificada {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* px(int x, int y) const { return rgb.data() + (static_cast<size_t>(y) * w + x) * 3; }
};

Decodificada decodificar(const Content& item) {
  Decodificada d;
  auto bytes = base64Decode(item.value("data", ""));
  if (!bytes) return d;
  if (item.value("mimeType", "") == "image/jpeg") {
    tjhandle tj = tjInitDecompress();
    int sub, cs;
    tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), &d.w, &d.h, &sub, &cs);
    d.rgb.resize(static_cast<size_t>(d.w) * d.h * 3);
    tjDecompress2(tj, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), d.rgb.data(), d.w, 0, d.h,
                  TJPF_RGB, 0);
    tjDestroy(tj);
  } else {
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, bytes->data(), bytes->size());
    spng_ihdr ih{};
    spng_get_ihdr(ctx, &ih);
    d.w = static_cast<int>(ih.width), d.h = static_cast<int>(ih.height);
    size_t n = 0;
    spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &n);
    d.rgb.resize(n);
    spng_decode_image(ctx, d.rgb.data(), n, SPNG_FMT_RGB8, 0);
    spng_ctx_free(ctx);
  }
  return d;
}

bool rojo(const uint8_t* p) { return p[0] > 200 && p[1] < 90 && p[2] < 90; }
bool blanco(const uint8_t* p) { return p[0] > 230 && p[1] > 230 && p[2] > 230; }
bool negro(const uint8_t* p) { return p[0] < 40 && p[1] < 40 && p[2] < 40; }

std::vector<Content> imagenes(const ToolResult& r) {
  std::vector<Content> out;
  for (const auto& c : r.content)
    if (c.value("type", "") == "image") out.push_back(c);
  return out;
}

// A scripted screen: black, with whatever the script paints on each capture.
struct Pantalla {
  int w = 480, h = 300;
  std::atomic<int> capturas{0};
  std::function<void(Image&, int n)> pintar;
  std::atomic<bool> falla{false};
  Point cursor{-100, -100};

  Result<Capture> capturar() {
    if (falla) return fail("La sesión de Windows está bloqueada, así que no puedo ver la pantalla.");
    Capture c;
    c.img.w = w, c.img.h = h;
    c.img.px.assign(static_cast<size_t>(w) * h * 4, 0);
    for (size_t i = 3; i < c.img.px.size(); i += 4) c.img.px[i] = 255;
    int n = capturas++;
    if (pintar) pintar(c.img, n);
    return c;
  }
};

void llenar(Image& img, int x1, int y1, int x2, int y2, uint8_t v) {
  for (int y = y1; y < y2; y++)
    for (int x = x1; x < x2; x++) {
      uint8_t* p = img.px.data() + (static_cast<size_t>(y) * img.w + x) * 4;
      p[0] = p[1] = p[2] = v;
    }
}

class VelozTest : public testing::Test {
 protected:
  Pantalla pantalla;
  void SetUp() override {
    registrarEscritorio();
    vzTablaCursor();
    velozCapturaInicio();
    vzFuenteCaptura = [this] { return pantalla.capturar(); };
    vzFuenteCursor = [this]() -> Result<Point> { return pantalla.cursor; };
    {
      std::lock_guard l(lastShotMu);
      lastShot = LastShot{};
    }
  }
  void TearDown() override {
    vzFuenteCaptura = nullptr;
    vzFuenteCursor = nullptr;
    ganchos.estadoControl = nullptr;
    ganchos.avisar = nullptr;
    clk::setScale(1);
  }
  ToolResult correr(const std::string& tool, Json args) { return callTool(tool, std::move(args), "panel"); }
};

TEST_F(VelozTest, StillScreenGivesTheStartAndTheFinalState) {
  std::vector<std::string> avisos;
  ganchos.avisar = [&](const std::string& k, const std::string& t) { avisos.push_back(k + ": " + t); };
  clk::setScale(0.1);
  ToolResult r = correr("ver_video", {{"segundos", 3}, {"fps", 4}});
  ASSERT_FALSE(r.isError) << textOf(r);
  auto imgs = imagenes(r);
  ASSERT_EQ(imgs.size(), 2u);
  std::string t = textOf(r);
  EXPECT_EQ(t.rfind("Video de 3.0 s a 4 cuadros/s: 2 momentos con cambios.\nImagen 1 · t=", 0), 0u) << t;
  EXPECT_NE(t.find(" · inicio\nImagen 2 · t="), std::string::npos) << t;
  EXPECT_NE(t.find(" · sin cambios\nLa última imagen (480x300) es como quedó la pantalla"), std::string::npos) << t;
  EXPECT_EQ(r.content.back().value("type", ""), "text");
  EXPECT_EQ(avisos, std::vector<std::string>{"vision: Una IA está viendo tu pantalla con VANTO"});
  LastShot s = getLastShot();
  EXPECT_TRUE(s.valid);
  EXPECT_DOUBLE_EQ(s.scale, 1);
}

TEST_F(VelozTest, AChangeIsBoxedInRed) {
  // A "menu" opens from the fifth capture on (about 1 s in at 4 frames per second).
  pantalla.pintar = [](Image& img, int n) {
    if (n >= 2) llenar(img, 200, 100, 300, 160, 255);
  };
  // A slower clock, so that a slow build still takes several captures in the 3 s.
  clk::setScale(0.1);
  ToolResult r = correr("ver_video", {{"segundos", 3}, {"fps", 4}});
  ASSERT_FALSE(r.isError);
  auto imgs = imagenes(r);
  ASSERT_EQ(imgs.size(), 3u) << textOf(r);
  std::string t = textOf(r);
  std::string zona = "en zona x=198 y=99 ancho=102 alto=63 (recuadro rojo)";
  EXPECT_NE(t.find("Imagen 2 · t="), std::string::npos);
  EXPECT_NE(t.find(zona), std::string::npos) << t;
  Decodificada d = decodificar(imgs[1]);
  ASSERT_EQ(d.w, 480);
  // The frame's inner edge is 3 px outside the zone, 3 px thick outward.
  EXPECT_TRUE(rojo(d.px(198 - 4, 130)));
  EXPECT_TRUE(rojo(d.px(198 + 102 + 4, 130)));
  EXPECT_TRUE(rojo(d.px(250, 99 - 4)));
  EXPECT_TRUE(negro(d.px(198 - 10, 130)));
  EXPECT_TRUE(blanco(d.px(250, 130)));
  // The first frame is the plain start, without a box.
  Decodificada d0 = decodificar(imgs[0]);
  EXPECT_TRUE(negro(d0.px(198 - 4, 130)));
}

TEST_F(VelozTest, MoreThan24ChangesKeepTheFirstAndTheLatest) {
  // Every capture moves a square and writes its number into a corner pixel; after 40 captures the
  // stop signal asks for the end (one more capture follows), whatever the machine's pace.
  std::stop_source parar;
  pantalla.pintar = [&parar](Image& img, int n) {
    llenar(img, (n * 7) % 400, 50, (n * 7) % 400 + 40, 120, 255);
    img.px[0] = static_cast<uint8_t>(n);
    if (n == 39) parar.request_stop();
  };
  auto cuadros = vzGrabar(0, clk::Ms(1), clk::Ms(600'000), parar.get_token());
  int tomadas = pantalla.capturas;
  ASSERT_EQ(tomadas, 41);
  ASSERT_EQ(cuadros.size(), 24u);
  EXPECT_EQ(cuadros[0].f.img.px[0], 0);
  EXPECT_EQ(cuadros[0].cambio, 1);
  // The others are the last 23 captures, in order.
  for (size_t i = 1; i < cuadros.size(); i++) EXPECT_EQ(cuadros[i].f.img.px[0], tomadas - 24 + static_cast<int>(i));
}

TEST_F(VelozTest, ChoiceKeepsFirstLastAndLargestChanges) {
  std::vector<vzCuadro> c(6);
  double cambios[] = {1, 0.2, 0.5, 0.01, 0.3, 0};
  for (size_t i = 0; i < c.size(); i++) c[i].cambio = cambios[i];
  struct Caso {
    int n;
    std::vector<size_t> esperado;
  } casos[] = {{8, {0, 1, 2, 3, 4, 5}}, {6, {0, 1, 2, 3, 4, 5}}, {4, {0, 2, 4, 5}}, {3, {0, 2, 5}},
               {2, {0, 5}},             {1, {0, 5}},             {0, {0, 5}}};
  for (const auto& k : casos) EXPECT_EQ(vzElegir(c, k.n), k.esperado) << "n=" << k.n;
}

TEST_F(VelozTest, MaxCuadrosOneGivesTheFirstAndTheLast) {
  pantalla.pintar = [](Image& img, int n) { llenar(img, 0, 0, 40 + n * 30 % 400, 40, 255); };
  clk::setScale(0.1);
  ToolResult r = correr("ver_video", {{"segundos", 2}, {"fps", 4}, {"max_cuadros", 1}});
  EXPECT_EQ(imagenes(r).size(), 2u) << textOf(r);
  EXPECT_NE(textOf(r).find(" · inicio\nImagen 2 · t="), std::string::npos) << textOf(r);
  EXPECT_EQ(textOf(r).find("Imagen 3"), std::string::npos);
}

TEST_F(VelozTest, ArgumentsOutOfRangeFallBack) {
  pantalla.w = 1280, pantalla.h = 800;
  clk::setScale(0.005);
  struct Caso {
    Json args;
    std::string cabecera;
    int ancho;
  } casos[] = {
      {{{"segundos", 20}, {"fps", 0.5}, {"ancho", 300}}, "Video de 3.0 s a 4 cuadros/s", 1100},
      {{{"segundos", "nan"}, {"fps", "inf"}, {"ancho", 1e300}, {"max_cuadros", -1e300}}, "Video de 3.0 s a 4 cuadros/s", 1100},
      {{{"segundos", 1.5}, {"fps", 10}, {"ancho", 480}}, "Video de 1.5 s a 10 cuadros/s", 480},
  };
  for (const auto& k : casos) {
    ToolResult r = correr("ver_video", k.args);
    ASSERT_FALSE(r.isError) << textOf(r);
    EXPECT_EQ(textOf(r).rfind(k.cabecera, 0), 0u) << textOf(r);
    EXPECT_EQ(decodificar(imagenes(r).at(0)).w, k.ancho);
  }
  // A primary monitor narrower than the width asked is not shrunk.
  pantalla.w = 1024, pantalla.h = 768;
  auto f = vzCapturar(1100);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->img.w, 1024);
  EXPECT_DOUBLE_EQ(f->escala, 1);
}

TEST_F(VelozTest, EveryCaptureFailingIsAnError) {
  pantalla.falla = true;
  clk::setScale(0.01);
  ToolResult r = correr("ver_video", {{"segundos", 1}});
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(textOf(r), "Error: no pude ver la pantalla");
  // The zoom passes the capture's own refusal on.
  r = correr("ver_detalle", {{"x", 10}, {"y", 10}, {"ancho", 100}, {"alto", 100}});
  EXPECT_EQ(textOf(r), "Error: La sesión de Windows está bloqueada, así que no puedo ver la pantalla.");
}

TEST_F(VelozTest, CursorIsDrawnAtItsScaledPlace) {
  pantalla.w = 2200, pantalla.h = 400;
  pantalla.cursor = {200, 100};  // at half size: (100, 50)
  auto f = vzCapturar(1100);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->img.w, 1100);
  auto at = [&](int x, int y) { return f->img.px.data() + (static_cast<size_t>(y) * f->img.w + x) * 4; };
  auto es = [](const uint8_t* p, int r, int g, int b) { return p[0] == r && p[1] == g && p[2] == b && p[3] == 255; };
  EXPECT_TRUE(es(at(106, 50), 255, 30, 30));
  EXPECT_TRUE(es(at(107, 50), 255, 30, 30));
  EXPECT_TRUE(es(at(105, 55), 255, 255, 255));  // the white ring, at 45 degrees
  EXPECT_TRUE(es(at(104, 54), 255, 30, 30));    // inside it the red ones
  EXPECT_TRUE(es(at(103, 53), 0, 0, 0));
  EXPECT_TRUE(es(at(100, 50), 0, 0, 0));   // the centre stays clear
  EXPECT_TRUE(es(at(103, 50), 0, 0, 0));
  EXPECT_TRUE(es(at(111, 50), 255, 30, 30));  // the cross, to 11 px
  EXPECT_TRUE(es(at(89, 50), 255, 30, 30));
  EXPECT_TRUE(es(at(100, 61), 255, 30, 30));
  EXPECT_TRUE(es(at(112, 50), 0, 0, 0));
  // Off the image: nothing drawn, nothing broken; at the edge only the inside pixels.
  pantalla.cursor = {-50, 10};
  f = vzCapturar(0);
  ASSERT_TRUE(f);
  for (size_t i = 0; i < f->img.px.size(); i += 4) ASSERT_EQ(f->img.px[i], 0);
  pantalla.cursor = {0, 0};
  f = vzCapturar(0);
  ASSERT_TRUE(f);
  EXPECT_TRUE(es(at(6, 0), 255, 30, 30));
}

TEST_F(VelozTest, ZoomArithmetic) {
  pantalla.w = 1280, pantalla.h = 800;
  struct Caso {
    Json args;
    double escala;  // of the last capture (0: none)
    std::string texto;
    std::string mime;
    int w, h;
  } casos[] = {
      {{{"x", 10}, {"y", 10}, {"ancho", 200}, {"alto", 100}}, 0.5,
       "Zoom 3.5x de la zona real x=20 y=20 400x200 (imagen 1400x700). Para hacer clic aquí", "image/jpeg", 1400, 700},
      {{{"x", 0}, {"y", 0}, {"ancho", 800}, {"alto", 100}, {"ampliar", 4}, {"coordenadas", "pantalla"}}, 0.5,
       "Zoom 2.5x de la zona real x=0 y=0 800x100 (imagen 2000x250).", "image/png", 2000, 250},
      {{{"x", 1200}, {"y", 700}, {"ancho", 300}, {"alto", 300}, {"ampliar", 1}}, 0,
       "Zoom 1.0x de la zona real x=1200 y=700 80x100 (imagen 80x100).", "image/png", 80, 100},
      {{{"x", 100}, {"y", 100}, {"ancho", -200}, {"alto", -100}, {"ampliar", "nan"}}, 0,
       "Zoom 4.0x de la zona real x=0 y=1 100x99 (imagen 400x396).", "image/png", 400, 396},
  };
  for (const auto& k : casos) {
    if (k.escala > 0) setLastShot(0, 0, k.escala);
    else {
      std::lock_guard l(lastShotMu);
      lastShot = LastShot{};
    }
    ToolResult r = correr("ver_detalle", k.args);
    ASSERT_FALSE(r.isError) << textOf(r);
    ASSERT_EQ(r.content.size(), 2u);
    EXPECT_EQ(r.content[0].value("mimeType", ""), k.mime);
    Decodificada d = decodificar(r.content[0]);
    EXPECT_EQ(d.w, k.w);
    EXPECT_EQ(d.h, k.h);
    EXPECT_NE(textOf(r).find(k.texto), std::string::npos) << textOf(r);
  }
}

TEST_F(VelozTest, ZoneOffTheScreenFails) {
  pantalla.w = 1280, pantalla.h = 800;
  Json casos[] = {
      {{"x", 10}, {"y", 10}, {"ancho", 1}, {"alto", 1}, {"coordenadas", "pantalla"}},
      {{"x", 5000}, {"y", 10}, {"ancho", 100}, {"alto", 100}, {"coordenadas", "pantalla"}},
      {{"x", 1e300}, {"y", -1e300}, {"ancho", 100}, {"alto", 100}, {"coordenadas", "pantalla"}},
      {{"x", 1278}, {"y", 10}, {"ancho", 100}, {"alto", 100}, {"coordenadas", "pantalla"}},
  };
  for (const auto& a : casos) EXPECT_EQ(textOf(correr("ver_detalle", a)), "Error: la zona queda fuera de la pantalla") << a.dump();
  EXPECT_EQ(textOf(correr("ver_detalle", {{"y", 10}})), "Error: faltan x y y");
}

TEST_F(VelozTest, ZoomForTheNextClick) {
  pantalla.w = 1280, pantalla.h = 800;
  ToolResult r = correr("ver_detalle", {{"x", 100}, {"y", 200}, {"ancho", 300}, {"alto", 100}, {"ampliar", 3},
                                        {"usar_para_clic", true}, {"coordenadas", "pantalla"}});
  ASSERT_FALSE(r.isError);
  EXPECT_NE(textOf(r).find("El siguiente clic/mover_mouse usa coordenadas de ESTA imagen ampliada"), std::string::npos);
  // A click at (100, 50) of the enlarged image: the corner plus 100/3 and 50/3, halves going up.
  auto p = toScreen(Json{{"x", 100}, {"y", 50}}, "x", "y");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 100 + 33);
  EXPECT_EQ(p->y, 200 + 17);
}

TEST_F(VelozTest, ControlNoteIsTheLastLine) {
  ganchos.estadoControl = [] { return std::string("Velmiro tomó el control desde el visor a las 10:30: no hagas acciones hasta que lo devuelva; solo puedes mirar."); };
  clk::setScale(0.01);
  std::string t = textOf(correr("ver_video", {{"segundos", 1}}));
  EXPECT_NE(t.find("El aro rojo es el cursor.\nVelmiro tomó el control desde el visor a las 10:30"), std::string::npos) << t;
}

TEST(VelozDif, ThumbnailAndDifference) {
  Image img;
  img.w = 320, img.h = 100;
  img.px.assign(320 * 100 * 4, 0);
  // Only odd columns painted: the thumbnail samples every second column from the first, so it sees none.
  for (int y = 0; y < 100; y++)
    for (int x = 1; x < 320; x += 2) img.px[(y * 320 + x) * 4 + 1] = 255;
  std::vector<uint8_t> a, b;
  int mw, mh;
  vzMini(img, a, mw, mh);
  EXPECT_EQ(mw, 160);
  EXPECT_EQ(mh, 50);
  for (uint8_t v : a) ASSERT_EQ(v, 0);
  // Green 255 everywhere: (6*255)/10 = 153.
  for (size_t i = 1; i < img.px.size(); i += 4) img.px[i] = 255;
  vzMini(img, b, mw, mh);
  EXPECT_EQ(b[0], 153);
  vzCambio d = vzDif(a, b, mw, mh, 320, 100);
  EXPECT_DOUBLE_EQ(d.cambio, 1.0);
  EXPECT_EQ(d.zona.w, 320);
  // A difference of 14 is no change; 15 is.
  std::vector<uint8_t> c = a;
  c[5 * 160 + 10] = 14;
  EXPECT_EQ(vzDif(a, c, 160, 50, 320, 100).cambio, 0);
  c[5 * 160 + 10] = 15;
  d = vzDif(a, c, 160, 50, 320, 100);
  EXPECT_DOUBLE_EQ(d.cambio, 1.0 / 8000);
  EXPECT_EQ(d.zona.x, 20);
  EXPECT_EQ(d.zona.y, 10);
  EXPECT_EQ(d.zona.w, 2);
  EXPECT_EQ(d.zona.h, 2);
  // Thumbnails of different sizes: the whole image.
  d = vzDif(a, std::vector<uint8_t>(160 * 40), 160, 40, 320, 80);
  EXPECT_EQ(d.cambio, 1);
  EXPECT_EQ(d.zona.h, 80);
}

}  // namespace
