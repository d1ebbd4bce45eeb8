// The fast capture, the zoom and the burst on the real desktop: a window that shows up during
// ver_video is boxed in the frames; a click after a zoom made for clicking lands where the zoomed
// image said; a burst clicks and types into a real window.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "core/tareas.h"
#include "core/tools.h"
#include "desktop/veloz_captura.h"
#include "tests/desktop/desktop_util.h"

namespace {

struct Listo {
  int x = 0, y = 0, w = 0, h = 0;
};

// The window's "listo RX RY W H" line.
Listo listo(const Proceso& p) {
  Listo l;
  std::istringstream in(p.salida());
  std::string line;
  while (std::getline(in, line))
    if (std::sscanf(line.c_str(), "listo %d %d %d %d", &l.x, &l.y, &l.w, &l.h) == 4) break;
  return l;
}

std::string xeco() { return std::string(VANTO_BINARY_DIR) + "/tests/xeco"; }

class VelozX11 : public testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "sin pantalla";
    dir = privateTmpDir();
    registrarEscritorio();
    toolsInicio();
    vzTablaCursor();
    velozCapturaInicio();
    velozRafagaInicio();
  }
  void TearDown() override { vtTareasParar(); }
};

TEST_F(VelozX11, AWindowThatShowsUpIsBoxed) {
  ToolResult r;
  std::jthread grabar([&] { r = callTool("ver_video", {{"segundos", 3}, {"fps", 5}, {"ancho", 1600}}, "MCP local [Prueba]"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  Proceso w({xeco(), "Ventana que aparece", "400", "300", "260", "180"}, dir + "/xeco_video.txt");
  ASSERT_TRUE(w.espera("listo"));
  grabar.join();
  ASSERT_FALSE(r.isError) << textOf(r);
  Listo l = listo(w);
  std::string t = textOf(r);
  // One frame names a changed zone that holds the whole window.
  bool visto = false;
  size_t pos = 0;
  int imagen = 0;
  while ((pos = t.find("Imagen ", pos)) != std::string::npos) {
    int n, zx, zy, zw, zh;
    double seg, pct;
    const char* p = t.c_str() + pos;
    pos++;
    if (std::sscanf(p, "Imagen %d · t=%lf s · cambió %lf%% en zona x=%d y=%d ancho=%d alto=%d", &n, &seg, &pct, &zx, &zy,
                    &zw, &zh) != 7)
      continue;
    if (zx <= l.x && zy <= l.y && zx + zw >= l.x + l.w && zy + zh >= l.y + l.h) visto = true, imagen = n;
  }
  ASSERT_TRUE(visto) << t << "\nventana " << l.x << "," << l.y << " " << l.w << "x" << l.h;
  // That frame's image: the window's red inside, the cursor ring and box are drawn opaque.
  const Content& item = r.content.at(static_cast<size_t>(imagen - 1));
  auto bytes = base64Decode(item.value("data", ""));
  ASSERT_TRUE(bytes);
  tjhandle tj = tjInitDecompress();
  int iw = 0, ih = 0, sub, cs;
  tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), &iw, &ih, &sub, &cs);
  std::vector<uint8_t> rgb(static_cast<size_t>(iw) * ih * 3);
  tjDecompress2(tj, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), rgb.data(), iw, 0, ih, TJPF_RGB, 0);
  tjDestroy(tj);
  EXPECT_EQ(iw, gsm(0));
  const uint8_t* c = rgb.data() + (static_cast<size_t>(l.y + l.h / 2) * iw + l.x + l.w / 2) * 3;
  EXPECT_GT(c[0], 200);
  EXPECT_LT(c[1], 60);
}

TEST_F(VelozX11, AClickAfterAZoomForClickingLandsOnTheZoomedPoint) {
  Proceso w({xeco(), "Ventana del zoom", "200", "150", "300", "200"}, dir + "/xeco_zoom.txt");
  ASSERT_TRUE(w.espera("listo"));
  // The window manager may still be placing it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Listo l = listo(w);
  ToolResult z = callTool("ver_detalle",
                          {{"x", l.x}, {"y", l.y}, {"ancho", 200}, {"alto", 100}, {"ampliar", 2}, {"usar_para_clic", true},
                           {"coordenadas", "pantalla"}},
                          "MCP local [Prueba]");
  ASSERT_FALSE(z.isError) << textOf(z);
  EXPECT_NE(textOf(z).find("Zoom 2.0x de la zona real x=" + std::to_string(l.x) + " y=" + std::to_string(l.y) +
                           " 200x100 (imagen 400x200)."),
            std::string::npos)
      << textOf(z);
  // (60, 41) in the zoomed image is (30, 21) inside the window, halves going up.
  ToolResult c = callTool("clic", {{"x", 60}, {"y", 41}}, "MCP local [Prueba]");
  ASSERT_FALSE(c.isError) << textOf(c);
  EXPECT_TRUE(w.espera("clic 1 30 21")) << w.salida();
}

TEST_F(VelozX11, ABurstClicksAndTypesIntoAWindow) {
  Proceso w({xeco(), "Ventana de la rafaga", "150", "120", "420", "240"}, dir + "/xeco_rafaga.txt");
  ASSERT_TRUE(w.espera("listo"));
  // The window manager may still be placing it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Listo l = listo(w);
  Json acciones = Json::array({
      {{"accion", "clic"}, {"x", l.x + 40}, {"y", l.y + 50}, {"coordenadas", "pantalla"}},
      {{"accion", "escribir"}, {"texto", "hola ñ"}},
      {{"accion", "esperar"}, {"ms", 100}},
      {{"accion", "tecla"}, {"tecla", "enter"}},
  });
  ToolResult r = callTool("rafaga", {{"acciones", acciones}}, "MCP local [Prueba]");
  ASSERT_FALSE(r.isError) << textOf(r);
  EXPECT_NE(textOf(r).find("Ráfaga: 4 de 4 acciones en "), std::string::npos) << textOf(r);
  EXPECT_TRUE(w.espera("tecla \\r") || w.espera("tecla \\n")) << w.salida();
  std::string out = w.salida();
  EXPECT_NE(out.find("clic 1 40 50"), std::string::npos) << out;
  size_t h = out.find("tecla h"), n = out.find("tecla ñ");
  EXPECT_NE(h, std::string::npos) << out;
  EXPECT_NE(n, std::string::npos) << out;
  EXPECT_LT(h, n);
  // The final look is the screen, with its size in the text.
  ASSERT_EQ(r.content.size(), 2u);
  EXPECT_EQ(r.content[0].value("mimeType", ""), "image/jpeg");
  EXPECT_NE(textOf(r).find("Así quedó la pantalla (imagen " + std::to_string(std::min(gsm(0), 1280)) + "x"),
            std::string::npos);
}

}  // namespace
