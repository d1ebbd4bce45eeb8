// senalar: points at a control found by its name through UI Automation, or at a point, with a
// circle, an arrow from below and a short text, drawn through the drawing tool's own function.
#include "desktop/gestos.h"
#include "desktop/zz28.h"

namespace {

bool invisible() { return ganchos.invisibleActivo && ganchos.invisibleActivo(); }

std::string plano(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_number_float()) return fmtNumber(v.get<double>());
  return encodeJSON(v);
}

double numero(const Json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  return std::isfinite(v) ? std::clamp(v, -1e7, 1e7) : 0;
}

}  // namespace

Result<ToolResult> vtSenalar(Json& args) {
  std::string nombre = trim(sArg(args, "nombre", "")), texto = trim(sArg(args, "texto", ""));
  std::string coords = sArg(args, "coordenadas", "captura");
  double x = 0, y = 0, w = 0, h = 0;
  std::string lugar;
  if (!nombre.empty()) {
    auto r = vtUIA({sArg(args, "ventana", ""), nombre, sArg(args, "tipo", ""), "", 8, ""});
    if (!r) return std::unexpected(r.error());
    std::string ventana = r->contains("ventana") ? plano((*r)["ventana"]) : "";
    const Json* cs = r->contains("controles") && (*r)["controles"].is_array() ? &(*r)["controles"] : nullptr;
    if (!cs || cs->empty() || !(*cs)[0].is_object())
      return fail("no encontré «" + nombre + "» en la ventana «" + ventana + "». Usa ui_controles para ver los nombres");
    const Json& c = (*cs)[0];
    x = numero(c, "x"), y = numero(c, "y"), w = numero(c, "ancho"), h = numero(c, "alto");
    lugar = "«" + plano(c.value("nombre", Json())) + "» (" + plano(c.value("tipo", Json())) + ") en la ventana «" + ventana + "»";
    coords = "pantalla";
  } else {
    if (!args.is_object() || !args.contains("x")) return fail("da 'nombre' del control o x,y");
    auto limpio = [](double v) { return std::isfinite(v) ? std::clamp(v, -1e7, 1e7) : 0.0; };
    x = limpio(nArg(args, "x", 0)), y = limpio(nArg(args, "y", 0));
    lugar = "el punto " + std::to_string(satInt(x, 0)) + "," + std::to_string(satInt(y, 0));
  }
  w = std::max(w, 30.0), h = std::max(h, 24.0);
  std::string respuesta = "Señalé " + lugar + ".";
  if (!texto.empty()) respuesta += " " + texto;
  if (invisible())
    return txt(respuesta + " (Modo invisible: no dibujé nada. Explícale a Velmiro por texto dónde está y qué hacer.)");
  std::string color = sArg(args, "color", "rojo");
  double ax = x - w / 2 - 150;
  if (ax < 10) ax = x + w / 2 + 150;
  double ay = y + h / 2 + 110;
  Json formas = Json::array(
      {Json{{"tipo", "circulo"}, {"x", x - w / 2 - 14}, {"y", y - h / 2 - 14}, {"ancho", w + 28}, {"alto", h + 28},
            {"color", color}, {"grosor", 5}},
       Json{{"tipo", "flecha"}, {"x", ax}, {"y", ay}, {"x2", x - w / 4}, {"y2", y + h / 2 + 6}, {"color", color},
            {"grosor", 5}}});
  if (!texto.empty())
    formas.push_back(Json{{"tipo", "texto"}, {"x", ax - 20}, {"y", ay + 8}, {"texto", texto}, {"color", color}});
  auto it = toolByName.find("dibujar_en_pantalla");
  if (it == toolByName.end() || !it->second->Fn) return txt(respuesta);
  Json d{{"formas", formas}, {"segundos", args.is_object() && args.contains("segundos") ? args["segundos"] : Json(10)},
         {"coordenadas", coords}};
  auto r = it->second->Fn(d);
  if (!r) return txt(respuesta + " (No pude dibujar: " + r.error().msg + ")");
  std::string dicho;
  for (const auto& c : r->content)
    if (c.is_object() && jStr(c, "type") == "text") dicho += jStr(c, "text");
  return txt(respuesta + " " + dicho);
}

void senalarInicio() {
  reg(Tool{"senalar",
           "Señala algo en la pantalla de Velmiro con un círculo, una flecha y un texto, y le explica por texto qué "
           "hacer. Da 'nombre' (texto del botón, menú o campo; lo busca con UI Automation en 'ventana' o en la "
           "ventana activa) o x,y. Pon en 'texto' la explicación (ej. 'Toca aquí para guardar'). Siempre repite la "
           "explicación en tu respuesta. En modo invisible no dibuja.",
           "sistema",
           schema(Json{{"nombre", pStr("Nombre visible del control a señalar (opcional si das x,y)")},
                       {"ventana", pStr("Parte del título o proceso (opcional)")},
                       {"tipo", pStr("Tipo de control (opcional): Button, MenuItem, Edit…")},
                       {"x", pNum("X si no das nombre")},
                       {"y", pNum("Y si no das nombre")},
                       {"coordenadas", coordenadas},
                       {"texto", pStr("Explicación corta que se ve junto a la flecha")},
                       {"color", pStr("rojo (por defecto), verde, azul, amarillo, naranja, blanco, morado, rosa, cian o #hex")},
                       {"segundos", pNum("Cuánto se ve (por defecto 10)")}}),
           vtSenalar});
}
