// The burst tool: a list of mouse and keyboard actions run one after another through callTool,
// stopped by a failure, the owner's double Esc or the manual-control pause, answered with how the
// screen ended up (or a change-only recording of the whole burst).
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "core/gestos.h"
#include "core/puente.h"
#include "core/tareas.h"
#include "desktop/veloz_captura.h"

std::map<std::string, std::string> vzAliasRafaga;

namespace {

constexpr size_t kMaxAcciones = 60;
constexpr int64_t kPresupuestoEsperas = 20000;
constexpr size_t kCorteLinea = 90;

std::string fijo1(double v) {
  if (!std::isfinite(v)) v = 0;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  return std::string(buf, r.ptr);
}

const char* const kEjemplo = R"([{"accion":"clic","x":100,"y":200}])";

// The first text item's text ("" when there is none or it is not a text).
std::string primerTexto(const ToolResult& r) {
  for (const auto& c : r.content) {
    if (!c.is_object()) continue;
    auto t = c.find("type");
    if (t == c.end() || !t->is_string() || t->get_ref<const std::string&>() != "text") continue;
    auto x = c.find("text");
    return x != c.end() && x->is_string() ? x->get_ref<const std::string&>() : "";
  }
  return "";
}

// Whole milliseconds, toward zero; non-finite values give def.
int64_t msArg(const Json& a, const std::string& k, int64_t def) {
  return satInt(nArg(a, k, static_cast<double>(def)), def, -(int64_t(1) << 40), int64_t(1) << 40);
}

// The burst's actions run under their own origin, never the owner's, still naming who asked.
std::string origenInterno(const Json& args) {
  std::string o = sArg(args, "_origen", "");
  std::string quien = vtQuienDe(o);
  if (quien.empty()) quien = vtViaDe(o);
  if (quien.empty()) quien = "desconocido";
  return "rafaga [" + quien + "]";
}

// What the burst's own actions left held down, released when the burst stops early.
struct Sostenidos {
  std::map<uint16_t, std::string> teclas;  // key code -> the name it was given
  std::set<std::string> botones;           // canonical button names

  void anotar(const std::string& tool, const Json& a) {
    if (tool == "mantener_teclas") {
      std::string accion = sArg(a, "accion", "por_tiempo");
      if (accion != "bajar" && accion != "subir") return;
      std::string texto = sArg(a, "teclas", "");
      for (const auto& pieza : split(replaceAll(replaceAll(texto, "+", " "), ",", " "), ' ')) {
        if (pieza.empty()) continue;
        auto vk = vtTeclasVK(pieza);
        if (!vk || vk->empty()) continue;
        if (accion == "bajar") teclas[vk->front()] = pieza;
        else teclas.erase(vk->front());
      }
    } else if (tool == "boton_mouse") {
      std::string nombre = vtBotonFlags(sArg(a, "boton", "izquierdo")).name;
      if (sArg(a, "accion", "bajar") == "subir") botones.erase(nombre);
      else botones.insert(nombre);
    }
  }

  // Straight through the tools' own functions: a release must not wait on a gate that is just
  // refusing the AI (the pause, a block).
  void soltar() {
    auto correr = [](const char* tool, Json a) {
      auto it = toolByName.find(tool);
      if (it == toolByName.end() || !it->second->Fn) return;
      try {
        (void)it->second->Fn(a);
      } catch (...) {
      }
    };
    for (auto it = teclas.rbegin(); it != teclas.rend(); ++it)
      correr("mantener_teclas", Json{{"teclas", it->second}, {"accion", "subir"}});
    for (const auto& b : botones) correr("boton_mouse", Json{{"accion", "subir"}, {"boton", b}});
    teclas.clear();
    botones.clear();
  }
};

// The recorder of a burst, on a task of its own; the handler stops it and waits for its frames.
struct Grabacion {
  std::stop_source parar;
  std::mutex mu;
  std::condition_variable cv;
  bool listo = false;
  bool porTiempo = false;  // it ended on its own 90 s, before the burst did
  std::vector<vzCuadro> cuadros;
};

}  // namespace

Result<std::vector<Json>> vzLista(const Json& v) {
  std::vector<Json> out;
  const Json* lista = &v;
  Json decodificado;
  if (v.is_string()) {
    auto d = parseJSON(v.get_ref<const std::string&>());
    if (!d || !(d->is_array() || d->is_null())) return fail(std::string("acciones debe ser una lista JSON, ej. ") + kEjemplo);
    decodificado = std::move(*d);
    if (decodificado.is_null()) return out;
    lista = &decodificado;
  } else if (!v.is_array()) {
    return fail("falta la lista de acciones");
  }
  for (const auto& e : *lista)
    if (e.is_object()) out.push_back(e);
  return out;
}

Result<ToolResult> tRafaga(Json& args) {
  const Json nada;
  auto acciones = TRY(vzLista(args.is_object() && args.contains("acciones") ? args["acciones"] : nada));
  if (acciones.empty()) return fail("la lista de acciones está vacía");
  if (acciones.size() > kMaxAcciones) return fail("máximo 60 acciones por ráfaga");
  int64_t pausa = msArg(args, "pausa_ms", 60);
  if (pausa > 3000 || pausa < 0) pausa = 60;
  const std::string origen = origenInterno(args);
  const int64_t generacion = vzGeneracionAltoLeer();
  const clk::MonoTime inicio = clk::mono();

  std::shared_ptr<Grabacion> grab;
  if (bArg(args, "grabar", false)) {
    grab = std::make_shared<Grabacion>();
    bool empezo = vtTarea("grabación de ráfaga", [grab](std::stop_token st) {
      std::stop_callback alParar(st, [grab] { grab->parar.request_stop(); });
      auto cuadros = vzGrabar(1100, clk::Ms(160), clk::Ms(90'000), grab->parar.get_token());
      std::lock_guard l(grab->mu);
      grab->porTiempo = !grab->parar.stop_requested();
      grab->cuadros = std::move(cuadros);
      grab->listo = true;
      grab->cv.notify_all();
    });
    if (!empezo) {
      grab->listo = true;  // no recording: the result still carries the text
    }
  }

  std::vector<std::string> lineas;
  std::string motivo;
  int hechas = 0;
  int64_t esperado = 0;
  Sostenidos sostenidos;
  for (size_t i = 0; i < acciones.size(); i++) {
    const int n = static_cast<int>(i + 1);
    const Json& a = acciones[i];
    if (vzGeneracionAltoLeer() != generacion) {
      motivo = "Velmiro detuvo la ráfaga (doble Esc).";
      break;
    }
    if (std::string p = vzMotivoPausaLeer(); !p.empty()) {
      motivo = p;
      break;
    }
    std::string palabra = lower(trim(a.contains("accion") ? sArg(a, "accion", "") : sArg(a, "herramienta", "")));
    if (palabra == "esperar" || palabra == "pausa") {
      int64_t ms = std::max<int64_t>(msArg(a, "ms", 500), 0);
      ms = std::min(ms, kPresupuestoEsperas - esperado);
      if (ms > 0) clk::sleep(clk::Ms(ms));
      esperado += ms;
      hechas++;
      lineas.push_back(std::to_string(n) + ". esperar " + std::to_string(ms) + " ms ✓");
      continue;
    }
    std::string tool;
    if (auto al = vzAliasRafaga.find(palabra); al != vzAliasRafaga.end()) {
      tool = al->second;
    } else if (auto t = toolByName.find(palabra); t != toolByName.end() && t->second->Cat == "entrada" &&
                                                   palabra != "rafaga") {
      tool = palabra;
    } else {
      motivo = "acción " + std::to_string(n) + ": '" + palabra + "' no se permite en ráfaga (solo mouse y teclado)";
      break;
    }
    Json m = Json::object();
    for (auto it = a.begin(); it != a.end(); ++it)
      if (it.key() != "accion" && it.key() != "herramienta") m[it.key()] = it.value();
    if (palabra == "doble_clic") m["veces"] = 2;
    if (tool == "presionar_teclas" && !hasArg(m, "teclas") && hasArg(m, "tecla")) m["teclas"] = m["tecla"];
    if (tool == "escribir_texto" && !hasArg(m, "texto") && hasArg(m, "valor")) m["texto"] = m["valor"];
    Json copia = m;
    ToolResult r = callTool(tool, std::move(m), origen);
    std::string texto = primerTexto(r);
    if (texto.size() > kCorteLinea) texto = std::string(cutBytes(texto, kCorteLinea)) + "…";
    if (!r.isError) {
      sostenidos.anotar(tool, copia);
      lineas.push_back(std::to_string(n) + ". " + palabra + " ✓ " + texto);
      hechas++;
      if (pausa > 0 && i + 1 < acciones.size()) clk::sleep(clk::Ms(pausa));
    } else {
      lineas.push_back(std::to_string(n) + ". " + palabra + " ✗ " + texto);
      motivo = "se detuvo en la acción " + std::to_string(n);
      break;
    }
  }
  // A burst that stopped early lets go of what its own actions still hold down.
  if (!motivo.empty()) sostenidos.soltar();

  int64_t final = msArg(args, "espera_final_ms", 400);
  if (final > 5000 || final < 0) final = 400;
  clk::sleep(clk::Ms(final));

  double seg = std::chrono::duration<double>(clk::mono() - inicio).count();
  std::string texto = "Ráfaga: " + std::to_string(hechas) + " de " + std::to_string(acciones.size()) +
                      " acciones en " + fijo1(seg) + " s.";
  if (!motivo.empty()) texto += " DETENIDA: " + motivo;
  texto += "\n";
  for (size_t i = 0; i < lineas.size(); i++) texto += (i ? "\n" : "") + lineas[i];
  const bool error = !motivo.empty() && hechas == 0;

  ToolResult res;
  res.isError = error;
  if (grab) {
    grab->parar.request_stop();
    std::vector<vzCuadro> cuadros;
    bool porTiempo = false;
    {
      std::unique_lock l(grab->mu);
      grab->cv.wait(l, [&] { return grab->listo; });
      cuadros = std::move(grab->cuadros);
      porTiempo = grab->porTiempo;
    }
    // A recorder that ran out its 90 s holds an old last image: the end state is captured now.
    if (porTiempo) {
      vzCuadro c;
      if (vzCuadroNuevo(1100, cuadros.empty() ? nullptr : &cuadros.back(), c)) cuadros.push_back(std::move(c));
    }
    res.content = vzResultadoVideo(cuadros, 5, inicio, texto);
    return res;
  }
  if (bArg(args, "ver_al_final", true)) {
    if (auto f = vzCapturar(1280)) {
      vzPonerLastShot(*f);
      if (auto jpg = vzJPG(f->img, 70)) {
        res.content.push_back(imageItem(base64Encode(*jpg), "image/jpeg"));
        texto += "\nAsí quedó la pantalla (imagen " + std::to_string(f->img.w) + "x" + std::to_string(f->img.h) +
                 "; sus coordenadas sirven para la siguiente ráfaga; el aro rojo es el cursor).";
      }
    }
  }
  if (std::string e = vzEstadoControlLeer(); !e.empty()) texto += "\n" + e;
  res.content.push_back(textItem(texto));
  return res;
}

void velozRafagaInicio() {
  vzAliasRafaga = {
      {"clic", "clic"},
      {"click", "clic"},
      {"doble_clic", "clic"},
      {"mover", "mover_mouse"},
      {"mover_mouse", "mover_mouse"},
      {"escribir", "escribir_texto"},
      {"escribir_texto", "escribir_texto"},
      {"texto", "escribir_texto"},
      {"teclas", "presionar_teclas"},
      {"tecla", "presionar_teclas"},
      {"presionar_teclas", "presionar_teclas"},
      {"rueda", "rueda_mouse"},
      {"scroll", "rueda_mouse"},
      {"rueda_mouse", "rueda_mouse"},
      {"arrastrar", "arrastrar"},
      {"trazo", "trazo_mouse"},
      {"trazo_mouse", "trazo_mouse"},
      {"mantener", "mantener_teclas"},
      {"mantener_teclas", "mantener_teclas"},
      {"boton", "boton_mouse"},
      {"boton_mouse", "boton_mouse"},
  };
  reg(Tool{"rafaga",
           "RÁPIDO: hace varias acciones de mouse y teclado de un jalón, sin esperar una respuesta por cada una, y al "
           "final devuelve cómo quedó la pantalla. 'acciones' es una lista en orden; cada una lleva 'accion': clic "
           "(x,y,boton,veces), doble_clic (x,y), mover (x,y), escribir (texto), teclas (teclas, ej. 'ctrl+s'), rueda "
           "(cantidad), arrastrar (x1,y1,x2,y2), trazo (puntos), mantener (teclas), boton, esperar (ms). Las "
           "coordenadas son de la última captura o de vision_en_vivo. Se detiene sola si una acción falla, si Velmiro "
           "mueve el mouse o si presiona Esc dos veces. grabar=true devuelve además el video de lo que pasó.",
           "entrada",
           schema(
               {
                   {"acciones", Json{{"type", "array"}, {"items", {{"type", "object"}}}, {"description", "Lista de acciones"}}},
                   {"pausa_ms", pNum("Pausa entre acciones (por defecto 60)")},
                   {"ver_al_final", pBool("Devolver la pantalla al terminar (por defecto true)")},
                   {"espera_final_ms", pNum("Espera antes de la imagen final (por defecto 400)")},
                   {"grabar", pBool("Devolver video (cuadros con cambios) de toda la ráfaga")},
               },
               {"acciones"}),
           tRafaga});
}
