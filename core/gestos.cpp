// Input gesture tools (strokes, held buttons and keys, releasing everything) and the watchdog
// that lets nothing stay held down for long.
#include "core/gestos.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "core/actividad.h"
#include "core/tareas.h"
#include "core/tools.h"
#include "core/tools_base.h"
#include "core/win32.h"

namespace {

// Held input, by key code and by canonical button name, with the time it went down.
std::mutex vtSostenidosMu;
// Both maps are read and changed only under vtSostenidosMu, and the code that fills or empties
// them also sends the matching input under that lock, so record and event stay in step. Entries
// come from boton_mouse and from mantener_teclas with "bajar"; a stroke and a timed hold release
// their own input and leave no entry here.
std::map<uint16_t, clk::MonoTime> vtTeclasSostenidas;
std::map<std::string, clk::MonoTime> vtBotonesSostenidos;

constexpr auto kVigiaCada = clk::Ms(10'000);
// With a look every 10 s, a forgotten hold ends roughly 120 to 130 s after it was recorded. The
// tools' replies and the watchdog's log line spell out the 2 minutes as text, so they have to
// change together with this value.
constexpr auto kMaxSostenido = std::chrono::seconds(120);

void esperar(int64_t ms) { clk::sleep(clk::Ms(ms)); }

// The limits handed to satInt are those of a 32-bit int, so the cast back to int has nothing to
// cut off.
int toInt32(double v) { return static_cast<int>(satInt(v, 0, INT32_MIN, INT32_MAX)); }

// A text in double quotes with backslash escapes.
std::string quoteQ(const std::string& s) {
  std::string o = "\"";
  // Walking by code point keeps a multi-byte character in one piece, while the escapes apply to
  // single characters.
  for (char32_t c : codePoints(s)) {
    switch (c) {
      case U'"': o += "\\\""; break;
      case U'\\': o += "\\\\"; break;
      case U'\n': o += "\\n"; break;
      case U'\r': o += "\\r"; break;
      case U'\t': o += "\\t"; break;
      default:
        // Remaining control characters become two hex digits, e.g. 0x1B gives \x1b. The largest
        // value that gets here is 0x7F, so four characters and the terminator fit in b.
        if (c < 0x20 || c == 0x7F) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned>(c));
          o += b;
        } else {
          o += fromCodePoint(c);
        }
    }
  }
  return o + "\"";
}

// Lets a point with a missing or non-numeric coordinate count as 0 instead of throwing: ["a", 5]
// is read as (0, 5).
double numOr0(const Json& v) { return v.is_number() ? v.get<double>() : 0; }

}  // namespace

// Unknown names fall through to the left button, while an empty name means no button, with both
// flags 0, which callers test before sending. The returned name gives the same flags when passed
// in again; vtSoltarTodo depends on that, since it stores only names and looks the flags up anew.
BotonFlags vtBotonFlags(const std::string& name) {
  std::string n = lower(trim(name));
  if (n.empty() || n == "none" || n == "ninguno" || n == "mover") return {0, 0, "ninguno"};
  if (n == "der" || n == "right" || n == "derecho") return {MEV_RIGHTDOWN, MEV_RIGHTUP, "derecho"};
  if (n == "rueda" || n == "medio" || n == "middle" || n == "central") return {MEV_MIDDLEDOWN, MEV_MIDDLEUP, "central"};
  return {MEV_LEFTDOWN, MEV_LEFTUP, "izquierdo"};
}

// Keeps the order of the text and any duplicates, because callers press in this order and release
// in reverse. One unknown name fails the whole list, so a caller gets either all the codes or
// none. An empty text is no error here: a stroke accepts it, and tMantenerTeclas rejects it
// itself.
Result<std::vector<uint16_t>> vtTeclasVK(const std::string& text) {
  std::vector<uint16_t> out;
  std::string piece;
  auto flush = [&]() -> Status {
    // Neighbouring separators leave empty pieces, which are skipped: "ctrl + shift" yields just
    // two keys.
    if (piece.empty()) return ok();
    auto vk = vkFromName(piece);
    piece.clear();
    if (!vk) return std::unexpected(vk.error());
    out.push_back(*vk);
    return ok();
  };
  for (char c : text) {
    if (c == '+' || c == ',' || c == ' ') {
      TRY(flush());
    } else {
      piece += c;
    }
  }
  // The last name has no separator after it, so it is still waiting in piece.
  TRY(flush());
  return out;
}

// On success the list holds between 1 and 5000 points, so callers may use the first and last
// without a check. Array elements of another shape are skipped and extra coordinates are ignored.
Result<std::vector<PuntoR>> vtLeerPuntos(const Json& v) {
  constexpr size_t kMax = 5000;
  const std::string faltan = "faltan puntos (ej. \"100,200; 150,220; 200,260\")";
  std::vector<PuntoR> pts;
  auto push = [&](double x, double y) -> bool {
    pts.push_back({x, y});
    // The point is added before the test, so the 5001st one returns false and ends the reading
    // with an error rather than a shortened path.
    return pts.size() <= kMax;
  };
  bool over = false;
  if (v.is_array()) {
    for (const auto& e : v) {
      if (e.is_object()) {
        over = !push(e.contains("x") ? numOr0(e["x"]) : 0, e.contains("y") ? numOr0(e["y"]) : 0);
      } else if (e.is_array() && e.size() >= 2) {
        over = !push(numOr0(e[0]), numOr0(e[1]));
      }
      if (over) break;
    }
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    size_t start = 0;
    // After the last piece start is end + 1, one past the size, and that ends the loop. For "1,2;"
    // the pieces are "1,2" and an empty one, with start going 0, 4, 5.
    while (start <= s.size() && !over) {
      size_t end = s.find_first_of(";|\n", start);
      if (end == std::string::npos) end = s.size();
      std::string pt = s.substr(start, end - start);
      start = end + 1;
      std::vector<std::string> fields;
      std::string f;
      for (char c : pt) {
        if (c == ',' || c == ' ') {
          if (!f.empty()) fields.push_back(f), f.clear();
        } else {
          f += c;
        }
      }
      if (!f.empty()) fields.push_back(f);
      // Pieces with fewer than two fields, such as the empty one after a closing ";", are passed
      // over, but two fields that are not numbers fail the call.
      if (fields.size() < 2) continue;
      double x, y;
      if (!parseDouble(trim(fields[0]), x) || !parseDouble(trim(fields[1]), y)) return fail("punto no válido: " + quoteQ(pt));
      over = !push(x, y);
    }
  } else {
    return fail(faltan);
  }
  if (over) return fail("demasiados puntos (máximo 5000)");
  if (pts.empty()) return fail(faltan);
  return pts;
}

// Dividing by the scale undoes the shrinking of the capture, and s.x and s.y add its origin: with
// scale 0.5 and s.x 1920, an image x of 100 becomes 200 and then 2120. The sum is held in 64 bits
// and clamped, as the offset could push it past an int. Without a valid capture the numbers are
// taken as screen pixels.
PuntoP vtAPantalla(const std::string& coordenadas, double x, double y) {
  LastShot s = getLastShot();
  if (coordenadas != "pantalla" && s.valid && s.scale > 0) {
    int64_t px = satInt(x / s.scale + 0.5, 0, INT32_MIN, INT32_MAX) + s.x;
    int64_t py = satInt(y / s.scale + 0.5, 0, INT32_MIN, INT32_MAX) + s.y;
    return {static_cast<int>(std::clamp<int64_t>(px, INT32_MIN, INT32_MAX)),
            static_cast<int>(std::clamp<int64_t>(py, INT32_MIN, INT32_MAX))};
  }
  return {toInt32(x), toInt32(y)};
}

std::vector<PuntoP> vtDensificar(const std::vector<PuntoP>& pts) {
  constexpr size_t kMax = 8000;
  if (pts.size() < 2) return pts;
  std::vector<PuntoP> out;
  // Each segment emits its start but not its end, which the next segment supplies, so inner points
  // are not doubled.
  for (size_t i = 0; i + 1 < pts.size() && out.size() < kMax; ++i) {
    int64_t ax = pts[i].x, ay = pts[i].y, dx = int64_t(pts[i + 1].x) - ax, dy = int64_t(pts[i + 1].y) - ay;
    // The length divided by 6 is cut to a whole number of steps. From (0,0) to (30,40) the length
    // is 50, so n is 8 and the points run (0,0), (3,5), (7,10) up to (26,35); the end point
    // (30,40) follows separately.
    int64_t n = static_cast<int64_t>(std::hypot(static_cast<double>(dx), static_cast<double>(dy)) / 6);
    // Two equal points have length 0; one step keeps the first of them and avoids a division by
    // zero below.
    if (n < 1) n = 1;
    for (int64_t k = 0; k < n && out.size() < kMax; ++k)
      out.push_back({static_cast<int>(ax + dx * k / n), static_cast<int>(ay + dy * k / n)});
  }
  if (out.size() < kMax) out.push_back(pts.back());
  return out;
}

// Blocks the caller for 40 ms plus 80 ms per click, so a double click takes about 200 ms. A count
// of 0 or less only moves the cursor.
void vtClicEn(int x, int y, const std::string& boton, int count) {
  BotonFlags b = vtBotonFlags(boton);
  // A click needs a button, so "ninguno" or an empty name is turned into the left one here, unlike
  // in a stroke, where it means moving only.
  if (b.down == 0) b = vtBotonFlags("izquierdo");
  setCursor(x, y);
  esperar(40);
  for (int i = 0; i < count; ++i) {
    sendMouse(b.down);
    esperar(20);
    sendMouse(b.up);
    esperar(60);
  }
}

int vtSoltarTodo() {
  // Held through the sends and the clearing, so that a press from another thread cannot be
  // recorded in between and then wiped while still down.
  std::lock_guard l(vtSostenidosMu);
  int n = 0;
  for (const auto& [vk, t] : vtTeclasSostenidas) {
    sendKey(vk, true);
    ++n;
  }
  for (const auto& [name, t] : vtBotonesSostenidos) {
    BotonFlags b = vtBotonFlags(name);
    // tBotonMouse can record "ninguno", which has no release event; such an entry is dropped
    // without being counted.
    if (b.up == 0) continue;
    sendMouse(b.up);
    ++n;
  }
  vtTeclasSostenidas.clear();
  vtBotonesSostenidos.clear();
  return n;
}

// A single hold past the limit releases everything, recent holds included. Returns whether that
// happened.
bool vtVigiaPasada() {
  bool old = false;
  {
    // This lock must end with the block: vtSoltarTodo takes the same non-recursive mutex.
    std::lock_guard l(vtSostenidosMu);
    auto now = clk::mono();
    for (const auto& [k, t] : vtTeclasSostenidas) old = old || now - t > kMaxSostenido;
    for (const auto& [k, t] : vtBotonesSostenidos) old = old || now - t > kMaxSostenido;
  }
  if (!old) return false;
  vtSoltarTodo();
  addLog("sistema", "solté teclas/botones que llevaban 2 min sostenidos", true, "");
  return true;
}

// ---- tools --------------------------------------------------------------------------------

namespace {

// Points and keys are parsed before any input is sent, so a bad argument returns with the mouse
// and keyboard untouched. The parsed path has at least one point, which makes pts[0], front and
// back valid.
Result<ToolResult> tTrazoMouse(Json& args) {
  auto raw = TRY(vtLeerPuntos(args.is_object() && args.contains("puntos") ? args["puntos"] : Json()));
  std::string coord = sArg(args, "coordenadas", "captura");
  std::vector<PuntoP> pts;
  for (const auto& p : raw) pts.push_back(vtAPantalla(coord, p.x, p.y));
  if (bArg(args, "suave", true) && pts.size() >= 2) pts = vtDensificar(pts);
  std::string teclas = sArg(args, "teclas", "");
  auto keys = TRY(vtTeclasVK(teclas));
  BotonFlags b = vtBotonFlags(sArg(args, "boton", "izquierdo"));

  int64_t dur = satInt(nArg(args, "duracion_ms", 600), 600, 0, 60000);
  int64_t step = pts.size() >= 2 ? dur / static_cast<int64_t>(pts.size() - 1) : 0;
  // The floor of 2 ms can stretch the stroke beyond the requested time: 101 points in 600 ms give
  // steps of 6 ms, but 8000 points take about 16 s at the floor.
  step = std::max<int64_t>(step, 2);

  setCursor(pts[0].x, pts[0].y);
  esperar(40);
  size_t pressed = 0;
  bool buttonDown = false;
  // Whatever happens from here on, nothing stays held.
  struct Release {
    // References, so the destructor sees how far the presses had got on leaving. It also does the
    // release on the normal path; being declared after keys and b, it is destroyed before them.
    const std::vector<uint16_t>& keys;
    const BotonFlags& b;
    size_t& pressed;
    bool& buttonDown;
    ~Release() {
      if (buttonDown && b.up) sendMouse(b.up);
      // Undoes only the keys already sent, last pressed first, after the button is up, so the
      // modifiers still apply to the button's release.
      for (size_t i = pressed; i-- > 0;) sendKey(keys[i], true);
    }
  } release{keys, b, pressed, buttonDown};
  for (uint16_t vk : keys) {
    sendKey(vk, false);
    ++pressed;
    esperar(15);
  }
  if (b.down) {
    sendMouse(b.down);
    buttonDown = true;
    esperar(30);
  }
  // The cursor is already at point 0. With a single point the loop is empty, and the press above
  // plus the release on return make a click.
  for (size_t i = 1; i < pts.size(); ++i) {
    setCursor(pts[i].x, pts[i].y);
    esperar(step);
  }
  esperar(30);
  std::string conTeclas = keys.empty() ? "" : " y teclas " + teclas;
  return txt("Trazo hecho: " + std::to_string(pts.size()) + " puntos con botón " + b.name + conTeclas + ", de " +
             std::to_string(pts.front().x) + "," + std::to_string(pts.front().y) + " a " + std::to_string(pts.back().x) +
             "," + std::to_string(pts.back().y));
}

Result<ToolResult> tBotonMouse(Json& args) {
  if (hasArg(args, "x") && hasArg(args, "y")) {
    auto p = toScreen(args, "x", "y");
    if (p) {
      setCursor(p->x, p->y);
      esperar(40);
    }
  }
  BotonFlags b = vtBotonFlags(sArg(args, "boton", "izquierdo"));
  // Taken after the cursor move and its pause, so the watchdog is not kept waiting by them.
  std::lock_guard l(vtSostenidosMu);
  if (sArg(args, "accion", "bajar") == "subir") {
    if (b.up) sendMouse(b.up);
    vtBotonesSostenidos.erase(b.name);
    return txt("Botón " + b.name + " soltado");
  }
  if (b.down) sendMouse(b.down);
  // Lowering a button that is already recorded restarts its 2 minutes.
  vtBotonesSostenidos[b.name] = clk::mono();
  return txt("Botón " + b.name + " sostenido (se suelta solo a los 2 minutos)");
}

Result<ToolResult> tMantenerTeclas(Json& args) {
  std::string teclas = sArg(args, "teclas", "");
  auto keys = TRY(vtTeclasVK(teclas));
  if (keys.empty()) return fail("faltan teclas");
  std::string accion = sArg(args, "accion", "por_tiempo");
  if (accion == "bajar") {
    std::lock_guard l(vtSostenidosMu);
    for (uint16_t vk : keys) {
      sendKey(vk, false);
      vtTeclasSostenidas[vk] = clk::mono();
    }
    return txt("Teclas sostenidas: " + teclas + " (se sueltan solas a los 2 minutos)");
  }
  if (accion == "subir") {
    std::lock_guard l(vtSostenidosMu);
    // Reverse of the pressing order: for "ctrl+shift", shift goes up first and ctrl last.
    for (size_t i = keys.size(); i-- > 0;) {
      sendKey(keys[i], true);
      vtTeclasSostenidas.erase(keys[i]);
    }
    return txt("Teclas soltadas: " + teclas);
  }
  double ms = nArg(args, "ms", 1000);
  // NaN would pass through clamp unchanged, and converting it to an integer below is undefined, so
  // it is replaced first.
  if (!std::isfinite(ms)) ms = 1000;
  ms = std::clamp(ms, 10.0, 30000.0);
  for (uint16_t vk : keys) {
    sendKey(vk, false);
    esperar(10);
  }
  esperar(static_cast<int64_t>(ms));
  for (size_t i = keys.size(); i-- > 0;) sendKey(keys[i], true);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", ms);
  return txt("Sostuve " + teclas + " por " + buf + " ms");
}

Result<ToolResult> tSoltarTodo(Json&) {
  int n = vtSoltarTodo();
  // These releases go out whatever the registry says, so they also reach buttons and modifiers
  // held without an entry. They are not part of n, which counts registered holds only.
  sendMouse(MEV_LEFTUP);
  sendMouse(MEV_RIGHTUP);
  sendMouse(MEV_MIDDLEUP);
  for (const char* k : {"shift", "ctrl", "alt", "win"})
    if (auto vk = vkFromName(k)) sendKey(*vk, true);
  return txt("Todo suelto (" + std::to_string(n) + " sostenidos registrados)");
}

}  // namespace

void gestosInicio1() {
  vtBucle("vigía de sostenidos", [](std::stop_token st) {
    while (vtEsperar(st, kVigiaCada)) vtVigiaPasada();
  });

  Json coord = coordenadas;
  // The defaults named in these texts (600 ms, left button, smoothing on) are set again in
  // tTrazoMouse, and the two places have to agree.
  reg(Tool{"trazo_mouse",
           "Movimiento fino del mouse por una ruta de puntos: dibujar a mano alzada, arrastrar con cualquier botón o "
           "moverse sosteniendo teclas. Ejemplos: dibujar = boton 'izquierdo' con muchos puntos; orbitar en Blender = "
           "boton 'central'; mover la vista en Blender = boton 'central' y teclas 'shift'; clic con Ctrl = un solo punto "
           "y teclas 'ctrl'. Los puntos son de la última captura_pantalla salvo coordenadas='pantalla'.",
           "entrada",
           schema(
               {
                   {"puntos", pStr("Ruta: \"x,y; x,y; x,y\" (o lista [[x,y],...]). Con un solo punto hace un clic en ese punto.")},
                   {"boton", pEnum("Botón sostenido durante la ruta (por defecto izquierdo; 'ninguno' = solo mover)",
                                   {"izquierdo", "derecho", "central", "ninguno"})},
                   {"teclas", pStr("Teclas sostenidas durante el trazo, ej. 'shift', 'ctrl', 'alt', 'ctrl+shift' (opcional)")},
                   {"duracion_ms", pNum("Tiempo total del trazo (por defecto 600; más = más lento y suave)")},
                   {"suave", pBool("Rellenar con pasos intermedios para un trazo continuo (por defecto true)")},
                   {"coordenadas", coord},
               },
               {"puntos"}),
           tTrazoMouse});
  reg(Tool{"boton_mouse",
           "Baja o sube un botón del mouse y lo deja así (para arrastres largos en varios pasos). Usa soltar_todo al terminar.",
           "entrada",
           schema(
               {
                   {"accion", pEnum("bajar o subir", {"bajar", "subir"})},
                   {"boton", pEnum("izquierdo (por defecto), derecho, central", {"izquierdo", "derecho", "central"})},
                   {"x", pNum("opcional")},
                   {"y", pNum("opcional")},
                   {"coordenadas", coord},
               },
               {"accion"}),
           tBotonMouse});
  // The 1000 ms default and the 30000 ms maximum are enforced in tMantenerTeclas; this text only
  // announces them.
  reg(Tool{"mantener_teclas",
           "Sostiene teclas: durante un tiempo (ej. 'w' 2000 ms para caminar en un juego o en Blender) o las deja "
           "abajo/arriba. accion: 'por_tiempo' (por defecto), 'bajar', 'subir'.",
           "entrada",
           schema(
               {
                   {"teclas", pStr("Ej. 'shift', 'w', 'ctrl+alt'")},
                   {"accion", pEnum("por_tiempo, bajar o subir", {"por_tiempo", "bajar", "subir"})},
                   {"ms", pNum("Milisegundos para por_tiempo (por defecto 1000, máx 30000)")},
               },
               {"teclas"}),
           tMantenerTeclas});
  reg(Tool{"soltar_todo", "Suelta cualquier tecla o botón del mouse que haya quedado sostenido.", "entrada",
           schema(Json::object()), tSoltarTodo});
}
