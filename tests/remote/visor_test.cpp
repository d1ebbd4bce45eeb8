// The live viewer on a scripted capture: the ring and its loop, the grid and its thinning, the
// tools, the /vivo/ routes run without a socket, the relay bridge and the release of control
// whose link went away.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <mutex>

#include "core/config.h"
#include "core/main_servidor.h"
#include "core/tareas.h"
#include "core/tools.h"
#include "core/tools_sistema.h"
#include "remote/visor.h"
#include "tests/core/http_test_util.h"
#include "tests/remote/remoto_fixture.h"

namespace {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// A decoded JPEG (RGB).
struct Foto {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  Rgb at(int x, int y) const {
    const uint8_t* p = px.data() + (static_cast<size_t>(y) * w + x) * 3;
    return {p[0], p[1], p[2]};
  }
};
Foto decodificar(const std::string& jpg) {
  Foto f;
  tjhandle tj = tjInitDecompress();
  int sub = 0, cs = 0;
  if (tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpg.data()), jpg.size(), &f.w, &f.h, &sub, &cs) == 0) {
    f.px.resize(static_cast<size_t>(f.w) * f.h * 3);
    tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpg.data()), jpg.size(), f.px.data(), f.w, 0, f.h, TJPF_RGB, 0);
  }
  tjDestroy(tj);
  return f;
}
bool cerca(Rgb a, Rgb b) { return std::abs(a.r - b.r) < 16 && std::abs(a.g - b.g) < 16 && std::abs(a.b - b.b) < 16; }

// Frame number n is solid grey 40 + 10·n.
Capture lisa(int w, int h, int n, int x = 0, int y = 0) {
  Capture c;
  c.img.w = w, c.img.h = h;
  c.img.px.resize(static_cast<size_t>(w) * h * 4);
  uint8_t v = static_cast<uint8_t>(40 + 10 * n);
  for (size_t i = 0; i < c.img.px.size(); i += 4) c.img.px[i] = v, c.img.px[i + 1] = v, c.img.px[i + 2] = v, c.img.px[i + 3] = 255;
  c.x = x, c.y = y;
  return c;
}

std::string textoDe(const ToolResult& r, size_t i = 0) {
  size_t n = 0;
  for (const auto& c : r.content)
    if (c.value("type", "") == "text" && n++ == i) return c.value("text", "");
  return "";
}
std::string imagenDe(const ToolResult& r) {
  for (const auto& c : r.content)
    if (c.value("type", "") == "image") {
      auto b = base64Decode(c.value("data", ""));
      return b ? *b : "";
    }
  return "";
}

const char* const kIA = "local MCP [Prueba]";

}  // namespace

class VisorTest : public RemotoFixture {
 protected:
  Config antes = getCfg();
  std::mutex mu;
  int ancho = 320, alto = 200, ox = 0, oy = 0;
  std::atomic<int> capturas{0};
  std::atomic<bool> falla{false};
  std::vector<Json> clics;
  std::vector<std::string> avisosVivo;
  decltype(ganchos) ganchosAntes = ganchos;

  void SetUp() override {
    RemotoFixture::SetUp();
    clk::setScale(0.01);
    vtEnlReiniciarParaPruebas();
    vtVivoReiniciarParaPruebas();
    Config c;
    c.port = 8765;
    setCfg(c);
    vtSesionConsulta = [] { return SesionEstado::Libre; };
    vtVivoCapturar = [this]() -> Result<Capture> {
      if (falla) return fail("La sesión de Windows está bloqueada");
      std::lock_guard l(mu);
      return lisa(ancho, alto, capturas++ % 20, ox, oy);
    };
    resetRegistryForTests();
    remotoInicio();
    // The pointer tools are stand-ins that record what they were asked.
    auto grabar = [this](const std::string& name) {
      return [this, name](Json& a) -> Result<ToolResult> {
        std::lock_guard l(mu);
        Json x = a;
        x["_tool"] = name;
        clics.push_back(x);
        return txt("ok");
      };
    };
    for (const char* t : {"clic", "rueda_mouse", "presionar_teclas", "escribir_texto"})
      reg(Tool{t, "", "entrada", schema(Json::object()), grabar(t)});
    ganchos.avisar = [this](const std::string& k, const std::string& t) {
      std::lock_guard l(mu);
      avisosVivo.push_back(k + "|" + t);
    };
    visorInicio();
  }
  void TearDown() override {
    vtTareasParar();
    vtVivoReiniciarParaPruebas();
    vtEnlReiniciarParaPruebas();
    vtVivoCapturar = nullptr;
    vtSesionConsulta = nullptr;
    ganchos = ganchosAntes;
    resetRegistryForTests();
    setCfg(antes);
    clk::setScale(1);
    RemotoFixture::TearDown();
  }

  static HttpReply pedir(const std::string& method, const std::string& target, const std::string& body = "",
                         const std::string& remote = "127.0.0.1:50000", HttpHeaders h = {}) {
    HttpRequest r = makeRequest(Req{method, target, std::move(h), body, remote});
    HttpReply w;
    vtVivoHandler(w, r);
    return w;
  }
  static void esperar(const std::function<bool()>& hecho) {
    for (int i = 0; i < 2000 && !hecho(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(hecho());
  }
  // The loop started and its first frame made, in real time: on a loaded machine a wide frame
  // takes longer than the scaled waits of the tools.
  static void primerCuadro() {
    vtPedirVista();
    esperar([] { return vtCuadrosEnAnillo() > 0; });
  }
};

TEST_F(VisorTest, ElBucleArrancaAlPedirGuarda24YSeApagaSinPeticiones) {
  EXPECT_FALSE(vtVistaActivaAhora());
  EXPECT_EQ(vtCuadrosEnAnillo(), 0u);
  primerCuadro();
  auto f = vtUltimoCuadro(std::chrono::seconds(4));
  ASSERT_TRUE(f);
  EXPECT_TRUE(vtVistaActivaAhora());
  EXPECT_EQ(f->ancho, 320);
  EXPECT_EQ(f->escala, 1);
  // The ring never holds more than 24 frames.
  esperar([&] { return capturas >= 30; });
  EXPECT_EQ(vtCuadrosEnAnillo(), kCuadrosMax);
  // Requests keep it alive; 90 s without any end it and empty the ring.
  esperar([&] { return !vtVistaActivaAhora(); });
  EXPECT_EQ(vtCuadrosEnAnillo(), 0u);
  int hechas = capturas;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(capturas, hechas);
}

TEST_F(VisorTest, UnaPantallaAnchaSeEncogeA1280YGuardaSuOrigen) {
  {
    std::lock_guard l(mu);
    ancho = 2560, alto = 1440, ox = -2560, oy = 100;
  }
  primerCuadro();
  auto f = vtUltimoCuadro(std::chrono::seconds(4));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ancho, 1280);
  EXPECT_EQ(f->alto, 720);
  EXPECT_DOUBLE_EQ(f->escala, 0.5);
  EXPECT_EQ(f->ox, -2560);
  EXPECT_EQ(f->oy, 100);
  Foto j = decodificar(*f->jpg);
  EXPECT_EQ(j.w, 1280);
  EXPECT_EQ(f->img->w, 640);
}

TEST_F(VisorTest, LaRejillaPoneDosColumnasConHuecosOscuros) {
  CodificadorJPEG enc;
  auto hacer = [&](int n) { return *vtHacerCuadro(lisa(200, 100, n), enc); };
  EXPECT_EQ(vtRejilla({}), "");
  const Rgb gris{30, 30, 30};
  auto tono = [](int n) { return Rgb{40 + 10 * n, 40 + 10 * n, 40 + 10 * n}; };

  // One frame: two cells wide, the right one dark.
  Foto uno = decodificar(vtRejilla({hacer(5)}));
  ASSERT_EQ(uno.w, 204);
  ASSERT_EQ(uno.h, 50);
  EXPECT_TRUE(cerca(uno.at(50, 25), tono(5)));
  EXPECT_TRUE(cerca(uno.at(150, 25), gris));

  // Three frames, oldest top left, then in reading order; gaps of 4 pixels.
  Foto tres = decodificar(vtRejilla({hacer(1), hacer(6), hacer(12)}));
  ASSERT_EQ(tres.w, 204);
  ASSERT_EQ(tres.h, 2 * 54 - 4);
  EXPECT_TRUE(cerca(tres.at(50, 25), tono(1)));
  EXPECT_TRUE(cerca(tres.at(154, 25), tono(6)));
  EXPECT_TRUE(cerca(tres.at(50, 79), tono(12)));
  EXPECT_TRUE(cerca(tres.at(154, 79), gris));
  EXPECT_TRUE(cerca(tres.at(101, 25), gris));  // the column gap
  EXPECT_TRUE(cerca(tres.at(50, 51), gris));   // the row gap
}

TEST_F(VisorTest, AclararDejaComoMuchoSeisConElMasNuevo) {
  struct Caso {
    int n;
    std::vector<int> quedan;
  };
  for (const Caso& c : std::vector<Caso>{{1, {0}},
                                         {6, {0, 1, 2, 3, 4, 5}},
                                         {7, {0, 2, 4, 6}},
                                         {10, {0, 2, 4, 6, 8, 9}},
                                         {13, {0, 4, 8, 12}},
                                         {24, {0, 8, 16, 23}}}) {
    std::vector<vtCuadro> v(static_cast<size_t>(c.n));
    for (int i = 0; i < c.n; i++) v[static_cast<size_t>(i)].ox = i;
    std::vector<int> quedan;
    for (const auto& f : vtAclarar(v)) quedan.push_back(f.ox);
    EXPECT_EQ(quedan, c.quedan) << c.n;
  }
}

TEST_F(VisorTest, VisionAhoraDaElCuadroYFijaLasCoordenadas) {
  {
    std::lock_guard l(mu);
    ancho = 2560, alto = 1600, ox = 0, oy = 0;
  }
  primerCuadro();
  setLastShot(0, 0, 1);
  ToolResult r = callTool("vision_en_vivo", Json::object(), kIA);
  ASSERT_FALSE(r.isError) << textoDe(r);
  Foto j = decodificar(imagenDe(r));
  EXPECT_EQ(j.w, 1280);
  EXPECT_EQ(j.h, 800);
  EXPECT_TRUE(startsWith(textoDe(r), "En vivo, hace ")) << textoDe(r);
  EXPECT_NE(textoDe(r).find(" s. Imagen 1280x800: usa estas coordenadas en clic/mover_mouse. "), std::string::npos);
  LastShot s = getLastShot();
  EXPECT_TRUE(s.valid);
  EXPECT_DOUBLE_EQ(s.scale, 0.5);
  // The owner is told (the notice hook throttles by key; here it records).
  std::lock_guard l(mu);
  ASSERT_EQ(avisosVivo.size(), 1u);
  EXPECT_EQ(avisosVivo[0], "vision|Una IA está viendo tu pantalla con VANTO");
}

TEST_F(VisorTest, MovimientoAcotaElLapsoYNuncaDaUnaImagenVacia) {
  // A slower clock than the others: the 4 s span must hold several frames on a loaded machine.
  clk::setScale(0.05);
  primerCuadro();
  esperar([&] { return vtCuadrosEnAnillo() >= 12; });
  for (const Json& a : {Json{{"modo", "movimiento"}}, Json{{"modo", "movimiento"}, {"segundos", 0}},
                        Json{{"modo", "movimiento"}, {"segundos", -3}}, Json{{"modo", "movimiento"}, {"segundos", 11}},
                        Json{{"modo", "movimiento"}, {"segundos", "x"}}}) {
    ToolResult r = callTool("vision_en_vivo", a, kIA);
    ASSERT_FALSE(r.isError) << a.dump() << textoDe(r);
    EXPECT_NE(textoDe(r).find(" cuadros de los últimos 4 s, del más viejo (arriba a la izquierda) al más nuevo. "),
              std::string::npos)
        << a.dump() << " " << textoDe(r);
    Foto g = decodificar(imagenDe(r));
    EXPECT_EQ(g.w, 324);
    int n = std::stoi(textoDe(r));
    EXPECT_GE(n, 2);
    EXPECT_LE(n, 6);
    EXPECT_EQ(g.h, (n + 1) / 2 * 104 - 4);
  }
  // The session locks: no new frames; once the newest is older than the span, the newest alone.
  falla = true;
  clk::sleep(std::chrono::seconds(3));
  ToolResult r = callTool("vision_en_vivo", Json{{"modo", "movimiento"}, {"segundos", 1}}, kIA);
  ASSERT_FALSE(r.isError) << textoDe(r);
  EXPECT_TRUE(startsWith(textoDe(r), "1 cuadros de los últimos 1 s")) << textoDe(r);
  Foto g = decodificar(imagenDe(r));
  EXPECT_EQ(g.w, 324);
  EXPECT_EQ(g.h, 100);
}

TEST_F(VisorTest, SinCuadroLaHerramientaYLaRutaFallanClaro) {
  falla = true;
  ToolResult r = callTool("vision_en_vivo", Json::object(), kIA);
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(textoDe(r), "Error: no pude ver la pantalla");
  vtEnlace v = vtCrearVisor(true, "IA", 2);
  HttpReply w = pedir("GET", "/vivo/" + v.Token + "/cuadro.jpg?123");
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "No pude ver la pantalla.\n");
  // A click needs a frame to map its fractions.
  EXPECT_EQ(pedir("POST", "/vivo/" + v.Token + "/tomar", "{}").status, 200);
  w = pedir("POST", "/vivo/" + v.Token + "/clic", R"({"x":0.5,"y":0.5})");
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "{\"ok\":false}\n");
  EXPECT_TRUE(clics.empty());
}

TEST_F(VisorTest, RutasAccesoEnlaceYCabeceras) {
  vtEnlace con = vtCrearVisor(true, "IA", 2), sin = vtCrearVisor(false, "IA", 2);
  vtEnlace descarga;
  descarga.Token = std::string(48, 'd');
  descarga.Creado = clk::now();
  descarga.Vence = descarga.Creado + std::chrono::hours(1);
  {
    std::lock_guard l(vtEnlMu);
    vtEnlaces[descarga.Token] = descarga;
  }
  struct Caso {
    std::string method, target, remote;
    bool lan;
    int status;
    std::string body;
  };
  const std::string c = "/vivo/" + con.Token, s = "/vivo/" + sin.Token;
  for (const Caso& k : std::vector<Caso>{
           {"GET", c, "192.168.1.9:5000", false, 403, "no disponible\n"},
           {"GET", "/vivo/" + std::string(48, 'e'), "127.0.0.1:4", false, 404, "Enlace no válido, caducado o quitado.\n"},
           {"GET", "/vivo/" + descarga.Token, "127.0.0.1:4", false, 404, "Enlace no válido, caducado o quitado.\n"},
           {"GET", "/vivo/", "127.0.0.1:4", false, 404, "Enlace no válido, caducado o quitado.\n"},
           {"GET", "/vivo//" + con.Token.substr(0, 10), "127.0.0.1:4", false, 404, "Enlace no válido, caducado o quitado.\n"},
           {"POST", s + "/tomar", "127.0.0.1:4", false, 403, "no permitido\n"},
           {"POST", s + "/panico", "127.0.0.1:4", false, 403, "no permitido\n"},
           {"GET", c + "/tomar", "127.0.0.1:4", false, 403, "no permitido\n"},
           {"POST", c + "/clic", "[::1]:4", false, 409, "{\"error\":\"primero toma el control\",\"ok\":false}\n"},
           {"POST", c + "/clic", "192.168.1.9:5000", true, 409, "{\"error\":\"primero toma el control\",\"ok\":false}\n"},
       }) {
    Config cf = getCfg();
    cf.allow_lan = k.lan;
    setCfg(cf);
    // A request from the network is judged by its peer whatever it claims.
    HttpReply w = pedir(k.method, k.target, "{}", k.remote, {{"X-Vanto-Relevo", "1"}});
    EXPECT_EQ(w.status, k.status) << k.method << " " << k.target << " " << k.remote;
    EXPECT_EQ(w.body, k.body) << k.target;
    EXPECT_EQ(w.header("Referrer-Policy"), "no-referrer");
  }
  setCfg(Config{});
  primerCuadro();

  // The page, with the link's permission written into its script, and the headers of served answers.
  HttpReply p = pedir("GET", c + "/");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(p.header("Cache-Control"), "no-store");
  EXPECT_EQ(p.header("X-Robots-Tag"), "noindex");
  EXPECT_NE(p.body.find("<title>VANTO en vivo</title>"), std::string::npos);
  EXPECT_NE(p.body.find("var permiteControl = true;"), std::string::npos);
  EXPECT_NE(pedir("GET", s).body.find("var permiteControl = false;"), std::string::npos);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(avisosVivo.at(0), "visor " + con.Token.substr(0, 6) + "|Alguien abrió tu visor en vivo de VANTO (Visor en vivo)");
  }
  EXPECT_GT(vtUltimoToque(), clk::MonoTime{});

  HttpReply f = pedir("GET", c + "/cuadro.jpg");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(f.header("X-Estado"), "En vivo");
  EXPECT_EQ(f.header("X-Control"), "");
  EXPECT_EQ(decodificar(f.body).w, 320);
}

TEST_F(VisorTest, TomarPausaALasIAsElClicCaeEnSuPuntoYDevolverAvisaUnaVez) {
  {
    std::lock_guard l(mu);
    ancho = 2560, alto = 1600, ox = -2560, oy = 0;
  }
  primerCuadro();
  vtEnlace v = vtCrearVisor(true, "IA", 2);
  const std::string b = "/vivo/" + v.Token;
  EXPECT_EQ(callTool("estado_control", Json::object(), kIA).content[0]["text"],
            "Tienes el control. Velmiro puede mirar o tomarlo cuando quiera.");
  ASSERT_EQ(pedir("POST", b + "/tomar", "").body, "{\"ok\":true}\n");

  // AIs wait; the owner's viewer and the read-only tools go on.
  ToolResult ai = callTool("clic", Json{{"x", 1}, {"y", 1}}, kIA);
  EXPECT_TRUE(ai.isError);
  EXPECT_EQ(textoDe(ai),
            "Velmiro tomó el control de la PC desde el visor en vivo. Espera a que te lo devuelva (usa estado_control o "
            "vision_en_vivo para mirar) y luego sigue.");
  EXPECT_TRUE(startsWith(textoDe(callTool("estado_control", Json::object(), kIA)), "Velmiro tomó el control desde el visor a las "));
  HttpReply f = pedir("GET", b + "/cuadro.jpg?1");
  EXPECT_EQ(f.header("X-Control"), "velmiro");
  EXPECT_EQ(f.header("X-Estado"), "Tú tienes el control");

  struct Caso {
    std::string accion, body;
    Json espera;
  };
  for (const Caso& c : std::vector<Caso>{
           {"clic", R"({"x":0.5,"y":0.25})",
            {{"_tool", "clic"}, {"x", -1280}, {"y", 400}, {"coordenadas", "pantalla"}, {"boton", "izquierdo"}, {"veces", 1}}},
           {"clic", R"({"x":0.1,"y":1,"boton":"derecho","veces":2.7})",
            {{"_tool", "clic"}, {"x", -2304}, {"y", 1600}, {"coordenadas", "pantalla"}, {"boton", "derecho"}, {"veces", 2}}},
           {"clic", R"({"x":1e300,"y":"0.5","veces":1e300})",
            {{"_tool", "clic"}, {"x", (int64_t(1) << 30) - 2560}, {"y", 0}, {"coordenadas", "pantalla"}, {"boton", "izquierdo"}, {"veces", 100}}},
           {"clic", "no es json", {{"_tool", "clic"}, {"x", -2560}, {"y", 0}, {"coordenadas", "pantalla"}, {"boton", "izquierdo"}, {"veces", 1}}},
           {"rueda", R"({"n":-3})", {{"_tool", "rueda_mouse"}, {"cantidad", -3}}},
           {"rueda", R"({"n":-1e200})", {{"_tool", "rueda_mouse"}, {"cantidad", -1000}}},
           {"tecla", R"({"teclas":"enter"})", {{"_tool", "presionar_teclas"}, {"teclas", "enter"}}},
           {"texto", R"({"texto":"ñandú ¿sí?"})", {{"_tool", "escribir_texto"}, {"texto", "ñandú ¿sí?"}}},
           {"texto", R"({"texto":5})", {{"_tool", "escribir_texto"}, {"texto", ""}}},
       }) {
    clics.clear();
    HttpReply w = pedir("POST", b + "/" + c.accion, c.body);
    EXPECT_EQ(w.status, 200) << c.body;
    EXPECT_EQ(w.body, "{\"ok\":true}\n");
    ASSERT_EQ(clics.size(), 1u) << c.body;
    EXPECT_EQ(clics[0], c.espera) << c.body;
  }
  // An unknown action changes nothing.
  clics.clear();
  EXPECT_EQ(pedir("POST", b + "/bailar", "{}").body, "{\"ok\":true}\n");
  EXPECT_TRUE(clics.empty());

  // Given back: the AI goes on, and estado_control says so once.
  EXPECT_EQ(pedir("POST", b + "/devolver", "{}").body, "{\"ok\":true}\n");
  EXPECT_FALSE(callTool("clic", Json{{"x", 1}, {"y", 1}}, kIA).isError);
  std::string una = textoDe(callTool("estado_control", Json::object(), kIA));
  EXPECT_TRUE(startsWith(una, "Velmiro te devolvió el control a las ")) << una;
  EXPECT_TRUE(endsWith(una, ". Antes de seguir, mira la pantalla con vision_en_vivo: pudo haber cambiado o agregado cosas."));
  EXPECT_EQ(textoDe(callTool("estado_control", Json::object(), kIA)),
            "Tienes el control. Velmiro puede mirar o tomarlo cuando quiera.");
  EXPECT_EQ(pedir("GET", b + "/cuadro.jpg").header("X-Control"), "");
}

TEST_F(VisorTest, ElControlDeUnEnlaceQueCaducaOSeQuitaSeDevuelve) {
  vtEnlace v = vtCrearVisor(true, "IA", 1);
  ASSERT_EQ(pedir("POST", "/vivo/" + v.Token + "/tomar").status, 200);
  EXPECT_TRUE(callTool("clic", Json{{"x", 1}, {"y", 1}}, kIA).isError);
  // Removed in the panel: the next AI call finds control back and is told once.
  ASSERT_TRUE(vtQuitarEnlace(v.Token.substr(0, 8)));
  EXPECT_FALSE(callTool("clic", Json{{"x", 1}, {"y", 1}}, kIA).isError);
  EXPECT_FALSE(vtControlTomado());
  EXPECT_TRUE(startsWith(vtEstadoControl(), "Velmiro te devolvió el control a las "));

  // Expired.
  vtEnlace w = vtCrearVisor(true, "IA", 1);
  ASSERT_EQ(pedir("POST", "/vivo/" + w.Token + "/tomar").status, 200);
  vtEnlReloj = [] { return clk::now() + std::chrono::hours(2); };
  EXPECT_TRUE(startsWith(textoDe(callTool("estado_control", Json::object(), kIA)), "Velmiro te devolvió el control"));
  EXPECT_FALSE(callTool("clic", Json{{"x", 1}, {"y", 1}}, kIA).isError);
  vtEnlReloj = [] { return clk::now(); };

  // Taken from one link and given back from another: control is free, the first link is not tied to it.
  vtEnlace a = vtCrearVisor(true, "IA", 1), b = vtCrearVisor(true, "IA", 1);
  ASSERT_EQ(pedir("POST", "/vivo/" + a.Token + "/tomar").status, 200);
  ASSERT_EQ(pedir("POST", "/vivo/" + b.Token + "/devolver").status, 200);
  EXPECT_FALSE(vtControlTomado());
  ASSERT_EQ(pedir("POST", "/vivo/" + b.Token + "/tomar").status, 200);
  ASSERT_TRUE(vtQuitarEnlace(a.Token));
  EXPECT_TRUE(callTool("clic", Json{{"x", 1}, {"y", 1}}, kIA).isError) << "b still holds it";
}

TEST_F(VisorTest, ElPuenteDelRelevoSeparaLaConsultaYNoSeCaeConBasura) {
  primerCuadro();
  vtEnlace v = vtCrearVisor(true, "IA", 2);
  vtRelevoRespuesta r = vtRelevoHTTP("GET", "/vivo/" + v.Token + "/cuadro.jpg?1712345678901", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.tipo, "image/jpeg\nEn vivo");
  EXPECT_EQ(decodificar(r.cuerpo).w, 320);
  r = vtRelevoHTTP("POST", "/vivo/" + v.Token + "/tomar", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.tipo, "application/json; charset=utf-8");
  EXPECT_EQ(vtRelevoHTTP("GET", "/vivo/" + v.Token + "/cuadro.jpg", "").tipo, "image/jpeg\nTú tienes el control");
  // Relay requests count as loopback whatever allow_lan says.
  EXPECT_EQ(vtRelevoHTTP("GET", "/vivo/" + v.Token, "").status, 200);

  struct Caso {
    std::string metodo, ruta;
    int status;
    std::string cuerpo;
  };
  for (const Caso& c : std::vector<Caso>{{"GET", "/viv", 404, "no"},
                                         {"GET", "/d/abc", 404, "no"},
                                         {"GET", "", 404, "no"},
                                         {"", "/vivo/" + v.Token, 400, "solicitud inválida"},
                                         {"G ET", "/vivo/" + v.Token, 400, "solicitud inválida"},
                                         {"GET", "/vivo/" + v.Token + " HTTP/1.1\r\nX: y", 400, "solicitud inválida"},
                                         {"GET", "/vivo/%00%zz", 404, "Enlace no válido, caducado o quitado.\n"},
                                         {"GET", "/vivo/" + std::string(5000, 'a'), 404, "Enlace no válido, caducado o quitado.\n"}}) {
    vtRelevoRespuesta x = vtRelevoHTTP(c.metodo, c.ruta, "");
    EXPECT_EQ(x.status, c.status) << c.metodo << " " << c.ruta.substr(0, 40);
    EXPECT_EQ(x.cuerpo, c.cuerpo);
  }
  // An oversized body counts as empty.
  vtRelevoHTTP("POST", "/vivo/" + v.Token + "/clic", std::string(70000, '{'));
}

TEST_F(VisorTest, VisorEnVivoAcotaLasHorasYDaSusDirecciones) {
  struct Caso {
    Json args;
    int minutos;
    bool control;
  };
  for (const Caso& c : std::vector<Caso>{{Json::object(), 120, true},
                                         {{{"horas", 0}}, 120, true},
                                         {{{"horas", -4}}, 120, true},
                                         {{{"horas", 100}}, 120, true},
                                         {{{"horas", 72}, {"control", false}}, 72 * 60, false},
                                         {{{"horas", 0.5}, {"control", "no"}}, 30, false}}) {
    vtEnlReiniciarParaPruebas();
    ToolResult r = callTool("visor_en_vivo", c.args, kIA);
    ASSERT_FALSE(r.isError) << textoDe(r);
    auto j = parseJSON(textoDe(r));
    ASSERT_TRUE(j) << textoDe(r);
    EXPECT_EQ((*j)["control"], c.control);
    EXPECT_EQ((*j)["nota"],
              "Dáselo a Velmiro. Mientras él tenga el control, tus acciones quedan en pausa; usa estado_control para "
              "saber cuándo seguir.");
    std::string url = (*j)["urls"]["en_esta_pc"].get<std::string>();
    ASSERT_TRUE(startsWith(url, "http://127.0.0.1:8765/vivo/")) << url;
    auto e = vtEnlBuscar(url.substr(url.rfind('/') + 1));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Vence - e->Creado, std::chrono::minutes(c.minutos)) << c.args.dump();
    EXPECT_EQ(e->Quien, "IA");
    EXPECT_EQ((*j)["caduca"], fmtLocal(e->Vence, "%Y-%m-%d %H:%M"));
  }
}

TEST_F(VisorTest, ElPanicoDelVisorRevocaLosEnlacesYSueltaElControl) {
  int bloqueos = 0;
  energiaBloquear = [&]() -> Status {
    bloqueos++;
    return ok();
  };
  auto apagarAntes = vtApagarDispositivos;
  vtApagarDispositivos = [] { return VtApagado{}; };
  enlacesInicio();
  vtEnlace v = vtCrearVisor(true, "IA", 2), otro = vtCrearVisor(false, "panel", 2);
  ASSERT_EQ(pedir("POST", "/vivo/" + v.Token + "/tomar").status, 200);
  HttpReply w = pedir("POST", "/vivo/" + v.Token + "/panico", "{}");
  energiaBloquear = nullptr;
  vtApagarDispositivos = apagarAntes;
  EXPECT_EQ(w.status, 200);
  auto j = parseJSON(w.body);
  ASSERT_TRUE(j) << w.body;
  EXPECT_EQ((*j)["ok"], true);
  EXPECT_TRUE(startsWith((*j)["mensaje"].get<std::string>(), "Pánico activado: ")) << w.body;
  EXPECT_NE(w.body.find("2 enlaces revocados"), std::string::npos) << w.body;
  EXPECT_EQ(bloqueos, 1);
  // Every link is gone, the viewer's own first; control is free, and the AIs meet the panic instead.
  EXPECT_EQ(pedir("GET", "/vivo/" + v.Token).status, 404);
  EXPECT_EQ(pedir("GET", "/vivo/" + otro.Token).status, 404);
  EXPECT_FALSE(vtControlTomado());
  EXPECT_EQ(textoDe(callTool("clic", Json{{"x", 1}, {"y", 1}}, kIA)),
            "VANTO está en modo pánico: Velmiro desconectó a todas las IAs. Solo él lo reactiva.");
}
