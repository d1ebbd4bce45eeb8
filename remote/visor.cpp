// The live viewer: the frame loop and ring, the motion grid, the /vivo/ routes, the relay bridge,
// viewer links and the three tools.
#include "remote/visor.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/captura.h"
#include "core/config.h"
#include "core/ganchos.h"
#include "core/main.h"
#include "core/main_servidor.h"
#include "core/tareas.h"
#include "remote/assets.h"

std::function<Result<Capture>()> vtVivoCapturar;

namespace {

constexpr int kAnchoCuadro = 1280;
constexpr int kCalidad = 60;
constexpr auto kPeriodo = std::chrono::milliseconds(450);
constexpr auto kOcioso = std::chrono::seconds(90);
constexpr const char* kNoValido = "Enlace no válido, caducado o quitado.";

// vtVivoMu guards the ring, the loop flag and the time of the last request. The ring and the
// control link are never destroyed: a loop still running at process exit must not meet freed state.
std::mutex vtVivoMu;
std::deque<vtCuadro>& vtCuadros = *new std::deque<vtCuadro>;
bool vtVistaActiva = false;
clk::MonoTime vtVistaPedida{};

// The viewer link that took control ("" when none, or control was given back).
std::mutex vtControlEnlMu;
std::string& vtControlEnlace = *new std::string;
std::atomic<bool> vtControlConEnlace{false};

std::string fijo(double v, int dec) {
  if (!std::isfinite(v)) v = 0;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, dec);
  return std::string(buf, r.ptr);
}

double segundosDesde(clk::MonoTime t) { return std::chrono::duration<double>(clk::mono() - t).count(); }

Result<Capture> capturarPantalla() {
  if (vtVivoCapturar) return vtVivoCapturar();
  return captureScreen(false);
}

void bucleVista(std::stop_token st) {
  CodificadorJPEG enc;
  auto terminar = [] {
    vtVistaActiva = false;
    vtCuadros.clear();
  };
  for (;;) {
    {
      std::lock_guard l(vtVivoMu);
      if (st.stop_requested() || clk::mono() - vtVistaPedida > kOcioso) return terminar();
    }
    // A failed capture (a locked session) is skipped silently.
    if (auto cap = capturarPantalla())
      if (auto c = vtHacerCuadro(std::move(*cap), enc)) {
        std::lock_guard l(vtVivoMu);
        vtCuadros.push_back(std::move(*c));
        while (vtCuadros.size() > kCuadrosMax) vtCuadros.pop_front();
      }
    if (!vtEsperar(st, kPeriodo)) {
      std::lock_guard l(vtVivoMu);
      return terminar();
    }
  }
}

// ---- replies ------------------------------------------------------------------------------------

Json cuerpoJson(const HttpRequest& r) {
  if (r.bodyCut) return Json::object();
  auto j = parseJSON(r.body);
  if (!j || !j->is_object()) return Json::object();
  return std::move(*j);
}

double numDe(const Json& b, const char* k) {
  auto it = b.find(k);
  if (it == b.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  return std::isfinite(v) ? v : 0;
}

std::string textoDe(const Json& b, const char* k) {
  auto it = b.find(k);
  return it != b.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string paginaVisor(bool control) {
  std::string p(vtAsset_remote_visor_html);
  const std::string marca = "{{CONTROL}}";
  if (auto at = p.find(marca); at != std::string::npos) p.replace(at, marca.size(), control ? "true" : "false");
  return p;
}

void accion(HttpReply& w, const std::string& sub, const std::string& token, const Json& b) {
  if (sub == "panico") {
    std::string m = vtPanico("visor");
    return writeJSON(w, 200, Json{{"ok", true}, {"mensaje", m}});
  }
  if (sub == "tomar") {
    vtVisorTomar(token);
    addLog("visor", "Velmiro tomó el control desde el visor", true, "");
    return writeJSON(w, 200, Json{{"ok", true}});
  }
  if (sub == "devolver") {
    vtVisorDevolver();
    addLog("visor", "Velmiro devolvió el control a la IA", true, "");
    return writeJSON(w, 200, Json{{"ok", true}});
  }
  if (!vtControlTomado()) return writeJSON(w, 409, Json{{"ok", false}, {"error", "primero toma el control"}});
  auto f = vtUltimoCuadro(std::chrono::seconds(2));
  const std::string origen = "panel visor";
  if (sub == "clic") {
    if (!f) return writeJSON(w, 503, Json{{"ok", false}});
    // Fractions of the shown image; any number from the page is clamped before it is an integer.
    constexpr int64_t lim = int64_t(1) << 30;
    int64_t x = satInt(numDe(b, "x") * f->ancho / f->escala, 0, -lim, lim) + f->ox;
    int64_t y = satInt(numDe(b, "y") * f->alto / f->escala, 0, -lim, lim) + f->oy;
    std::string boton = textoDe(b, "boton");
    if (boton.empty()) boton = "izquierdo";
    double v = numDe(b, "veces");
    int64_t veces = v > 1 ? satInt(v, 1, 1, 100) : 1;
    callTool("clic", Json{{"x", x}, {"y", y}, {"coordenadas", "pantalla"}, {"boton", boton}, {"veces", veces}}, origen);
  } else if (sub == "rueda") {
    callTool("rueda_mouse", Json{{"cantidad", satInt(numDe(b, "n"), 0, -1000, 1000)}}, origen);
  } else if (sub == "tecla") {
    callTool("presionar_teclas", Json{{"teclas", textoDe(b, "teclas")}}, origen);
  } else if (sub == "texto") {
    callTool("escribir_texto", Json{{"texto", textoDe(b, "texto")}}, origen);
  }
  writeJSON(w, 200, Json{{"ok", true}});
}

// A method is an HTTP token; a target has no blanks or control bytes.
bool metodoValido(const std::string& m) {
  if (m.empty() || m.size() > 16) return false;
  for (unsigned char c : m)
    if (!std::isupper(c)) return false;
  return true;
}

bool rutaValida(const std::string& p) {
  for (unsigned char c : p)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

Result<ToolResult> tVisionEnVivo(Json& args) {
  vtVivoAvisar("vision", "Una IA está viendo tu pantalla con VANTO");
  auto f = vtUltimoCuadro(std::chrono::seconds(4));
  if (!f) return fail("no pude ver la pantalla");
  vtControlRevisar();
  std::string ctrl = vtEstadoControl();
  ToolResult r;
  if (sArg(args, "modo", "ahora") == "movimiento") {
    double s = nArg(args, "segundos", 4);
    if (!(s > 0) || s > 10) s = 4;
    if (segundosDesde(f->cuando) < 2 && vtCuadrosEnAnillo() < 4)
      clk::sleep(std::chrono::duration_cast<clk::Ms>(std::chrono::duration<double>(s)));
    auto cuadros = vtCuadrosRecientes(s);
    // No frame inside the span (a locked session keeps old frames): the newest alone, never an
    // empty image.
    if (cuadros.empty()) cuadros.push_back(*f);
    cuadros = vtAclarar(std::move(cuadros));
    std::string grid = vtRejilla(cuadros);
    if (grid.empty()) return fail("no pude ver la pantalla");
    r.content.push_back(imageItem(base64Encode(grid), "image/jpeg"));
    r.content.push_back(textItem(std::to_string(cuadros.size()) + " cuadros de los últimos " + fijo(s, 0) +
                                 " s, del más viejo (arriba a la izquierda) al más nuevo. " + ctrl));
    return r;
  }
  setLastShot(f->ox, f->oy, f->escala);
  r.content.push_back(imageItem(base64Encode(*f->jpg), "image/jpeg"));
  r.content.push_back(textItem("En vivo, hace " + fijo(segundosDesde(f->cuando), 1) + " s. Imagen " +
                               std::to_string(f->ancho) + "x" + std::to_string(f->alto) +
                               ": usa estas coordenadas en clic/mover_mouse. " + ctrl));
  return r;
}

Result<ToolResult> tEstadoControl(Json&) {
  vtControlRevisar();
  std::string s = vtEstadoControl();
  if (s.empty()) s = "Tienes el control. Velmiro puede mirar o tomarlo cuando quiera.";
  return txt(s);
}

Result<ToolResult> tVisorEnVivo(Json& args) {
  double h = nArg(args, "horas", 2);
  if (!(h > 0) || h > 72) h = 2;
  vtEnlace e = vtCrearVisor(bArg(args, "control", true), "IA", h);
  JRec o = JRec::object();
  o["caduca"] = fmtLocal(e.Vence, "%Y-%m-%d %H:%M");
  o["control"] = e.Control;
  o["nota"] =
      "Dáselo a Velmiro. Mientras él tenga el control, tus acciones quedan en pausa; usa estado_control para saber "
      "cuándo seguir.";
  o["urls"] = JRec(vtURLsEnlace(e));
  return jsonTxt(o);
}

}  // namespace

// ---- the ring ---------------------------------------------------------------------------------

void vtPedirVista() {
  std::lock_guard l(vtVivoMu);
  vtVistaPedida = clk::mono();
  if (vtVistaActiva) return;
  vtVistaActiva = true;
  if (!vtTarea("visor en vivo", bucleVista)) vtVistaActiva = false;
}

std::optional<vtCuadro> vtUltimoCuadro(clk::Ms espera) {
  vtPedirVista();
  auto fin = clk::mono() + espera;
  for (;;) {
    {
      std::lock_guard l(vtVivoMu);
      if (!vtCuadros.empty()) return vtCuadros.back();
    }
    if (clk::mono() >= fin) return std::nullopt;
    clk::sleep(std::chrono::milliseconds(100));
  }
}

std::vector<vtCuadro> vtCuadrosRecientes(double segundos) {
  auto desde = clk::mono() - std::chrono::duration_cast<clk::MonoTime::duration>(std::chrono::duration<double>(segundos));
  std::lock_guard l(vtVivoMu);
  std::vector<vtCuadro> out;
  for (const auto& c : vtCuadros)
    if (c.cuando >= desde) out.push_back(c);
  return out;
}

std::vector<vtCuadro> vtAclarar(std::vector<vtCuadro> v) {
  while (v.size() > 6) {
    std::vector<vtCuadro> k;
    for (size_t i = 0; i < v.size(); i += 2) k.push_back(v[i]);
    if ((v.size() - 1) % 2 != 0) k.push_back(v.back());
    v = std::move(k);
  }
  return v;
}

bool vtVistaActivaAhora() {
  std::lock_guard l(vtVivoMu);
  return vtVistaActiva;
}

size_t vtCuadrosEnAnillo() {
  std::lock_guard l(vtVivoMu);
  return vtCuadros.size();
}

Result<vtCuadro> vtHacerCuadro(Capture cap, CodificadorJPEG& enc) {
  if (cap.img.w <= 0 || cap.img.h <= 0) return fail("no pude ver la pantalla");
  vtCuadro c;
  c.cuando = clk::mono();
  c.ox = cap.x, c.oy = cap.y;
  int real = cap.img.w;
  Image img = cap.img.w > kAnchoCuadro ? resizeNearest(cap.img, kAnchoCuadro) : std::move(cap.img);
  c.ancho = img.w, c.alto = img.h;
  c.escala = static_cast<double>(img.w) / real;
  c.jpg = std::make_shared<const std::string>(TRY(enc.codificar(img, kCalidad)));
  // Only the grid reads the image, at half the frame's width: a ring of 24 holds a quarter.
  c.img = std::make_shared<const Image>(resizeNearest(img, std::max(1, img.w / 2)));
  return c;
}

std::string vtRejilla(const std::vector<vtCuadro>& cuadros) {
  if (cuadros.empty()) return "";
  const int w = std::max(1, cuadros[0].ancho / 2), h = std::max(1, cuadros[0].alto / 2);
  const int filas = static_cast<int>((cuadros.size() + 1) / 2);
  Image lienzo;
  lienzo.w = 2 * w + 4;
  lienzo.h = filas * (h + 4) - 4;
  lienzo.px.resize(static_cast<size_t>(lienzo.w) * lienzo.h * 4);
  for (size_t i = 0; i < lienzo.px.size(); i += 4)
    lienzo.px[i] = 30, lienzo.px[i + 1] = 30, lienzo.px[i + 2] = 30, lienzo.px[i + 3] = 255;
  for (size_t i = 0; i < cuadros.size(); i++) {
    if (!cuadros[i].img) continue;
    Image celda = resizeNearest(*cuadros[i].img, w);
    const int x0 = i % 2 == 0 ? 0 : w + 4, y0 = (h + 4) * static_cast<int>(i / 2);
    const int cw = std::min(w, celda.w), ch = std::min(h, celda.h);
    for (int y = 0; y < ch; y++)
      std::memcpy(lienzo.px.data() + (static_cast<size_t>(y0 + y) * lienzo.w + x0) * 4,
                  celda.px.data() + static_cast<size_t>(y) * celda.w * 4, static_cast<size_t>(cw) * 4);
  }
  auto j = encodeJPEG(lienzo, kCalidad);
  return j ? *j : "";
}

void vtVivoAvisar(const std::string& key, const std::string& text) {
  if (ganchos.avisar) ganchos.avisar(key, text);
}

// ---- control ----------------------------------------------------------------------------------

void vtVisorTomar(const std::string& token) {
  {
    std::lock_guard l(vtControlEnlMu);
    vtControlEnlace = token;
    vtControlConEnlace = true;
  }
  vtControlTomar();
}

void vtVisorDevolver() {
  {
    std::lock_guard l(vtControlEnlMu);
    vtControlEnlace.clear();
    vtControlConEnlace = false;
  }
  vtControlDevolver();
}

void vtControlRevisar() {
  if (!vtControlConEnlace.load()) return;
  std::string t;
  {
    std::lock_guard l(vtControlEnlMu);
    t = vtControlEnlace;
  }
  if (t.empty()) return;
  if (vtControlTomado()) {
    auto e = vtEnlBuscar(t);
    if (e && e->Tipo == "vivo" && e->Control) return;
  }
  {
    std::lock_guard l(vtControlEnlMu);
    if (vtControlEnlace != t) return;  // taken again meanwhile
    vtControlEnlace.clear();
    vtControlConEnlace = false;
  }
  // Given back elsewhere (the panic, "reactivar") or its link is gone: then the AIs go on.
  if (vtControlTomado()) {
    vtControlDevolver();
    addLog("visor", "el enlace del visor que tenía el control caducó o se quitó: la IA recupera el control", true, "");
  }
}

// ---- routes -------------------------------------------------------------------------------------

void vtVivoHandler(HttpReply& w, HttpRequest& r) {
  // The token sits in the path: no page that follows may learn it.
  w.setHeader("Referrer-Policy", "no-referrer");
  if (!isLoopback(r) && !getCfg().allow_lan) return httpError(w, "no disponible", 403);
  if (!startsWith(r.path, "/vivo/")) return httpError(w, kNoValido, 404);
  std::string resto = r.path.substr(6);
  size_t a = resto.find_first_not_of('/');
  if (a == std::string::npos) return httpError(w, kNoValido, 404);
  resto = resto.substr(a, resto.find_last_not_of('/') - a + 1);
  size_t barra = resto.find('/');
  std::string token = resto.substr(0, barra), sub = barra == std::string::npos ? "" : resto.substr(barra + 1);
  auto link = vtEnlBuscar(token);
  if (!link || link->Tipo != "vivo") return httpError(w, kNoValido, 404);
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("X-Robots-Tag", "noindex");
  vtRemotoToque();
  vtControlRevisar();
  if (sub.empty()) {
    vtVivoAvisar("visor " + token.substr(0, 6), "Alguien abrió tu visor en vivo de VANTO (" + link->Nombre + ")");
    w.setHeader("Content-Type", "text/html; charset=utf-8");
    w.status = 200;
    w.write(paginaVisor(link->Control));
    return;
  }
  if (sub == "cuadro.jpg") {
    auto f = vtUltimoCuadro(std::chrono::seconds(4));
    if (!f) return httpError(w, "No pude ver la pantalla.", 503);
    if (vtControlTomado()) {
      w.setHeader("X-Control", "velmiro");
      w.setHeader("X-Estado", "Tú tienes el control");
    } else {
      w.setHeader("X-Estado", "En vivo");
    }
    w.setHeader("Content-Type", "image/jpeg");
    w.status = 200;
    w.write(*f->jpg);
    return;
  }
  if (r.method != "POST" || !link->Control) return httpError(w, "no permitido", 403);
  accion(w, sub, token, cuerpoJson(r));
}

vtRelevoRespuesta vtRelevoHTTP(const std::string& metodo, const std::string& ruta, const std::string& cuerpo) {
  vtRelevoRespuesta out;
  if (ruta.size() < 6 || !startsWith(ruta, "/vivo/")) {
    out.status = 404, out.tipo = "text/plain", out.cuerpo = "no";
    return out;
  }
  if (!metodoValido(metodo) || !rutaValida(ruta)) {
    out.status = 400, out.tipo = "text/plain", out.cuerpo = "solicitud inválida";
    return out;
  }
  HttpRequest r;
  r.method = metodo;
  r.target = ruta;
  size_t q = ruta.find('?');
  r.path = urlDecode(ruta.substr(0, q), false);
  if (q != std::string::npos) r.rawQuery = ruta.substr(q + 1);
  r.remoteAddr = "127.0.0.1:1";
  r.headers.emplace_back("X-Vanto-Relevo", "1");
  r.body = cuerpo.size() > kBody64KiB ? "" : cuerpo;
  r.bodyCut = cuerpo.size() > kBody64KiB;
  HttpReply w;
  vtVivoHandler(w, r);
  out.status = w.status;
  out.tipo = w.header("Content-Type");
  if (std::string e = w.header("X-Estado"); !e.empty()) out.tipo += "\n" + e;
  out.cuerpo = std::move(w.body);
  return out;
}

vtEnlace vtCrearVisor(bool control, const std::string& quien, double horas) {
  if (!std::isfinite(horas) || horas <= 0) horas = 2;
  horas = std::min(horas, 720.0);
  vtEnlace e;
  e.Token = randHex(24);
  e.Nombre = "Visor en vivo";
  e.Creado = vtEnlReloj();
  e.Vence = e.Creado + std::chrono::duration_cast<clk::WallTime::duration>(std::chrono::duration<double>(horas * 3600));
  e.Quien = quien;
  e.Tipo = "vivo";
  e.Control = control;
  {
    std::lock_guard l(vtEnlMu);
    vtEnlCargar();
    vtEnlaces[e.Token] = e;
    vtEnlGuardar();
  }
  addLog("visor", "visor en vivo creado", true, "");
  return e;
}

void vtVivoReiniciarParaPruebas() {
  {
    std::lock_guard l(vtVivoMu);
    vtCuadros.clear();
    vtVistaPedida = clk::MonoTime{};
  }
  std::lock_guard l(vtControlEnlMu);
  vtControlEnlace.clear();
  vtControlConEnlace = false;
}

void visorInicio() {
  addRoute(Route{"/vivo/", Guard::none, vtVivoHandler, kBody64KiB, {"POST"}});
  ganchos.estadoControl = [] {
    vtControlRevisar();
    return vtEstadoControl();
  };
  // The pause gate first gives back control whose link is gone.
  auto puerta = ganchos.pausaIA;
  ganchos.pausaIA = [puerta](const std::string& o, const std::string& t) {
    vtControlRevisar();
    return puerta ? puerta(o, t) : vtPausaIA(o, t);
  };
  reg(Tool{"vision_en_vivo",
           "Visión en vivo de la pantalla (mejor que capturas sueltas): modo=ahora da el cuadro más reciente (se "
           "actualiza solo 2 veces por segundo); modo=movimiento da una rejilla de varios cuadros de los últimos "
           "segundos para ver qué cambió o se movió. También dice si Velmiro tomó el control. Las coordenadas para "
           "clic son las de modo=ahora.",
           "pantalla",
           schema(Json{{"modo", pEnum("ahora o movimiento", {"ahora", "movimiento"})},
                       {"segundos", pNum("Para movimiento: cuántos segundos atrás (por defecto 4, máx 10)")}}),
           tVisionEnVivo});
  reg(Tool{"estado_control",
           "Dice si Velmiro tomó el control desde el visor en vivo (entonces solo puedes mirar) o si ya te lo "
           "devolvió.",
           "pantalla", schema(Json::object()), tEstadoControl});
  reg(Tool{"visor_en_vivo",
           "Crea un enlace PRIVADO para que Velmiro vea la pantalla de la PC en vivo desde el celular o cualquier "
           "navegador, y si quiere tome el control (y luego te lo devuelva). Caduca solo (2 h por defecto) y se quita "
           "en el panel. control=true deja que él tome el mouse y teclado desde el visor.",
           "pantalla",
           schema(Json{{"horas", pNum("Horas antes de caducar (por defecto 2, máx 72)")},
                       {"control", pBool("Permitir tomar el control (por defecto true)")}}),
           tVisorEnVivo});
}
