// The late registration step and the mark shapes' normaliser.
#include "desktop/zz28.h"

#include "core/tareas.h"
#include "desktop/marcas.h"
#include "desktop/tema.h"
#include "desktop/veloz.h"

namespace {

struct Canon {
  const char* tipo;
  std::vector<std::string> palabras;
};

const std::vector<Canon>& canones() {
  static const std::vector<Canon>& t = *new std::vector<Canon>{
      {"rect", {"rect", "caja", "recuadro", "rectangulo", "rectángulo"}},
      {"circulo", {"circulo", "círculo", "circle", "marcar", "objetivo"}},
      {"flecha", {"flecha", "arrow", "apuntar"}},
      {"linea", {"linea", "línea", "line"}},
      {"aviso", {"aviso", "mensaje", "anuncio"}},
      {"numero", {"numero", "número", "num", "paso", "pasos"}},
      {"resaltar", {"resaltar", "resaltado", "resaltador", "marcatextos", "highlight"}},
      {"subrayar", {"subrayar", "subrayado", "underline"}},
  };
  return t;
}

bool invisible() { return ganchos.invisibleActivo && ganchos.invisibleActivo(); }

}  // namespace

const char* const kDibujarDesc =
    "Dibuja y escribe encima de los programas (sin estorbar al mouse) para señalarle cosas a Velmiro, por unos "
    "segundos. formas = lista de {tipo, x, y, ancho, alto, x2, y2, texto, numero, color, grosor}. Tipos: circulo y "
    "rect (marcar un objetivo), flecha (apuntar dónde tocar: de x,y a x2,y2), linea, punto, numero (pasos 1, 2, 3 en "
    "el orden de la lista; texto = qué hacer en ese paso), resaltar (marcatextos sobre x,y,ancho,alto), subrayar, "
    "texto (se escribe directo en la pantalla, letra por letra) y aviso (texto grande arriba al centro). Los colores "
    "los escoge Velmiro en su panel; color solo cuenta si él puso el modo «la IA escoge». Si Velmiro apagó los "
    "dibujos no se ve nada y te lo dice. Coordenadas de la última captura/vision_en_vivo; borrar=true quita todo.";

std::string vtTipoCanon(const std::string& word) {
  std::string w = lower(trim(word));
  for (const auto& c : canones())
    for (const auto& p : c.palabras)
      if (w == p) return c.tipo;
  return w;
}

void vtFormas28(Json& args) {
  if (!args.is_object() || !args.contains("formas")) return;
  Json& formas = args["formas"];
  if (formas.is_string() && !trim(formas.get<std::string>()).empty()) {
    auto d = parseJSON(formas.get<std::string>());
    if (!d || !d->is_array()) return;
    formas = std::move(*d);
  }
  if (!formas.is_array()) return;
  for (Json& f : formas) {
    if (!f.is_object()) continue;
    std::string tipo = vtTipoCanon(sArg(f, "tipo", "rect"));
    f["tipo"] = tipo;
    f["color"] = vtColorPara(tipo, sArg(f, "color", ""));
    if (tipo == "numero") {
      std::string etq;
      for (char32_t c : codePoints(validUtf8(sArg(f, "numero", ""))))
        if (c != U'|' && c != U'\n' && c != U'\x01' && codePoints(etq).size() < 4) etq += fromCodePoint(c);
      f["texto"] = etq + "\x01" + sArg(f, "texto", "");
    }
  }
}

void zz28Inicio() {
  if (auto it = toolByName.find("dibujar_en_pantalla"); it != toolByName.end()) {
    Tool& t = *it->second;
    t.Desc = kDibujarDesc;
    ToolFn base = t.Fn;
    t.Fn = [base](Json& args) -> Result<ToolResult> {
      vtFormas28(args);
      return base(args);
    };
  }
  if (auto it = toolByName.find("notificar"); it != toolByName.end()) {
    Tool& t = *it->second;
    t.Desc =
        "Le muestra un mensaje a Velmiro escrito directo en su pantalla (arriba al centro, con su color). "
        "estilo=globo usa el aviso de Windows de antes.";
    t.Schema = schema(Json{{"mensaje", pStr("Lo que quieres decirle")},
                           {"titulo", pStr("Opcional")},
                           {"segundos", pNum("Cuánto se ve (por defecto según el largo)")},
                           {"estilo", pEnum("pantalla (por defecto) o globo", {"pantalla", "globo"})}},
                      {"mensaje"});
    t.Fn = vtNotificarPantalla(t.Fn);
  }
  if (auto it = toolByName.find("pantalla_avisos"); it != toolByName.end()) vtTemaEnvolver(*it->second);
  reg(Tool{"mapa_dispositivo",
           "Mapa de esta PC para saber dónde está todo: nombre y tipo del equipo, pantallas, discos y memorias, "
           "carpetas principales, apps instaladas con cómo abrirlas, y pantallas de ajustes. No incluye el contenido "
           "de archivos. seccion = todo, equipo, apps, carpetas o ajustes; buscar = filtra por nombre; "
           "actualizar=true lo vuelve a armar.",
           "sistema",
           schema(Json{{"seccion", pEnum("todo (por defecto), equipo, apps, carpetas o ajustes",
                                         {"todo", "equipo", "apps", "carpetas", "ajustes"})},
                       {"buscar", pStr("Parte del nombre")},
                       {"actualizar", pBool("Volver a revisar el equipo")}}),
           vtMapaDispositivo});
  vtTarea("mapa del dispositivo", vtMapaRefrescar);
}

// ---- on-screen notices ----------------------------------------------------------------------------

int vtAvisoSegundos(const std::string& texto, const Json& args) {
  int64_t s = satInt(nArg(args, "segundos", 0), 0, -1, 1000);
  if (s <= 0) s = static_cast<int64_t>(codePoints(texto).size()) / 18 + 5;
  return static_cast<int>(std::min<int64_t>(s, 60));
}

ToolFn vtNotificarPantalla(ToolFn base) {
  return [base](Json& args) -> Result<ToolResult> {
    if (sArg(args, "estilo", "pantalla") == "globo") return base(args);
    std::string mensaje = trim(sArg(args, "mensaje", "")), titulo = trim(sArg(args, "titulo", ""));
    std::string texto = !titulo.empty() && titulo != "VANTO CONTROL WINDOWS" ? titulo + ": " + mensaje : mensaje;
    if (texto.empty()) return fail("falta mensaje");
    if (invisible() || vzSinDibujos.load())
      return txt("Velmiro tiene apagado el texto en pantalla (o el modo invisible), así que no se mostró nada. Si es "
                 "importante, usa estilo=globo o díselo en tu respuesta.");
    int segundos = vtAvisoSegundos(texto, args);
    auto it = toolByName.find("dibujar_en_pantalla");
    // After an overlay that failed, notices go to the base notice until a drawing works again:
    // the answer never says "written on the screen" for nothing.
    if (it == toolByName.end() || !it->second->Fn || vzDibujoFallo.load()) return base(args);
    Json d{{"formas", Json::array({Json{{"tipo", "aviso"}, {"x", 0}, {"y", 0}, {"texto", texto}}})},
           {"segundos", segundos},
           {"coordenadas", "pantalla"}};
    auto r = it->second->Fn(d);
    if (!r || r->isError) return base(args);
    return txt("Mensaje escrito en la pantalla de Velmiro por " + std::to_string(segundos) + " s.");
  };
}
