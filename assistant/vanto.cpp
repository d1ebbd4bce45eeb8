#include "assistant/vanto.h"

#include <array>

#include "assistant/asistente_ia.h"
#include "assistant/vanto_familias.h"
#include "assistant/vanto_panel.h"
#include "assistant/vanto_texto.h"
#include "core/main.h"
#include "core/puente.h"
#include "core/win32.h"

std::function<clk::WallTime()> vtReloj = [] { return clk::now(); };
std::function<Status(const std::string&)> vtAbrirPagina = [](const std::string& a) { return shellOpen(a, "", ""); };

namespace {

constexpr std::array<std::string_view, 7> kRelleno = {"ok", "si", "va", "oye", "anda", "este", "bueno"};

bool esRelleno(std::string_view w) {
  for (auto r : kRelleno)
    if (w == r) return true;
  return false;
}

// Blanks, quotes and guillemets trimmed from both ends of a trigger.
std::string recortarDisparador(std::string_view s) {
  auto quitar = [](std::string_view t, bool izq) -> std::string_view {
    for (;;) {
      bool cambio = false;
      for (std::string_view q : {" ", "\"", "'", "«", "»"}) {
        if (t.size() >= q.size() && (izq ? t.substr(0, q.size()) == q : t.substr(t.size() - q.size()) == q)) {
          t = izq ? t.substr(q.size()) : t.substr(0, t.size() - q.size());
          cambio = true;
        }
      }
      if (!cambio) return t;
    }
  };
  return std::string(quitar(quitar(s, true), false));
}

std::string nombreRegla(const std::string& cuando) { return vtPrepararOrden(vtNormalize(cuando)); }

// A taught rule never runs with more rights than whoever taught it.
std::string origenDeRegla(const vtRegla& r, const std::string& origen) {
  if (r.origen.empty() || !vtEsDueno("vanto " + origen)) return origen;
  return vtEsDueno("vanto " + r.origen) ? origen : r.origen;
}

VtRespuesta terminar(VtOrden& o) {
  vtAddHist(fmtLocal(vtReloj(), "%H:%M:%S"), o.origen, o.raw, o.respuesta, o.etiqueta);
  addLog("vanto " + o.origen, o.raw, o.ok, o.respuesta);
  vtSpeak(o.respuesta);
  return {o.respuesta, std::move(o.resultado), o.ok};
}

void responder(VtOrden& o, std::string texto, bool ok = true, std::string etiqueta = "") {
  o.respuesta = std::move(texto);
  o.ok = ok;
  if (!etiqueta.empty()) o.etiqueta = std::move(etiqueta);
}

const char* const kRemotoNoDisponible = "el modo remoto todavía no está disponible en esta PC";

// A remote action through its hook; err is set when it failed or is not available.
std::string remoto(const std::string& accion, std::string& err) {
  err.clear();
  if (!ganchos.remotoAccion) {
    err = kRemotoNoDisponible;
    return "";
  }
  return ganchos.remotoAccion(accion, "", "", {}, err);
}

void pasoRemoto(VtOrden& o, const std::string& accion) {
  std::string err;
  std::string msg = remoto(accion, err);
  if (!msg.empty()) responder(o, msg, err.empty(), "modo_remoto");
  else if (!err.empty()) responder(o, "No se pudo: " + err + ".", false, ganchos.remotoAccion ? "modo_remoto" : "");
  else responder(o, "Listo.", true, "modo_remoto");
}

// Steps of the dispatch after the rules; true when one of them answered.
bool despachar(VtOrden& o) {
  const std::string& t = o.texto;
  if (t.empty()) {
    responder(o, "¿Sí? Dime qué necesitas.");
    return true;
  }
  if (auto m = vtOrdenModo(t, o.dueno()); m.manejada) {
    responder(o, m.respuesta);
    return true;
  }
  if (ganchos.ordenMemorias) {
    std::string r;
    if (ganchos.ordenMemorias(t, r)) {
      responder(o, r, true, "listar_memorias");
      return true;
    }
  }
  if (vtHas(t, {"panico", "bloqueo de apps", "bloqueo de las apps"}) &&
      vtHas(t, {"reactiva", "quita", "desactiva", "desbloquea", "apaga"})) {
    responder(o, "Eso solo lo haces tú con tu PIN en el panel de VANTO, por seguridad no lo hago por voz.");
    return true;
  }
  // A question about panic or a negated order is no press of the button.
  if (vtHas(t, {"boton de panico", "modo panico", "activa el panico", "activa panico"}) && !startsWith(t, "no ") &&
      !startsWith(t, "que es")) {
    if (!ganchos.panico) responder(o, "El botón de pánico todavía no está disponible en esta PC.", false);
    else responder(o, ganchos.panico("voz " + o.origen), true, "panico");
    return true;
  }
  bool privacidad = vtHas(t, {"pantalla negra", "pantalla de privacidad"});
  if (privacidad && vtHas(t, {"quita", "quitar", "apaga", "desactiva", "ya no"})) {
    pasoRemoto(o, "privacidad_off");
    return true;
  }
  if (privacidad) {
    std::string err;
    std::string msg = remoto("privacidad_on", err);
    if (!err.empty()) responder(o, "No pude poner la pantalla negra: " + err, false);
    else responder(o, msg, true, "modo_remoto");
    return true;
  }
  if (vtHas(t, {"modo remoto"})) {
    pasoRemoto(o, vtHas(t, {"desactiva", "apaga", "quita", "sal del", "termina"}) ? "desactivar" : "activar");
    return true;
  }
  if (vtHas(t, {"confirmacion", "confirmaciones"})) {
    if (vtHas(t, {"quita", "apaga", "desactiva", "sin ", "no me pidas", "ya no"})) {
      // Switching the owner's consent off is the owner's alone.
      if (!o.dueno()) {
        responder(o, vtSoloDueno, false);
        return true;
      }
      vtPonerConfirmaciones(false);
      responder(o, "Listo, ya no te pido confirmación en la PC. Puedes usarme desde lejos.", true, "confirmaciones");
      return true;
    }
    if (vtHas(t, {"activa", "enciende", "prende", "pon ", "pideme", "pide", "quiero"})) {
      vtPonerConfirmaciones(true);
      responder(o,
                "Listo, desde ahora te pido confirmación en la PC antes de apagar, borrar, ejecutar comandos o "
                "tocar memorias.",
                true, "confirmaciones");
      return true;
    }
  }
  if (vtHas(t, {"pagina de control", "panel de brelmar", "pagina del puente", "pagina de vanto",
                "mi pagina de control"})) {
    std::string addr = vtPaginaControl();
    if (addr.empty()) {
      responder(o, "No tengo guardada la dirección de tu página de control.");
    } else if (auto st = vtAbrirPagina(addr); !st) {
      responder(o, "No pude abrir tu página de control: " + st.error().msg, false);
    } else {
      responder(o, "Listo, te abrí tu página de control.", true, "abrir");
    }
    return true;
  }
  if (auto m = vtOrdenRecordatorio(t); m.manejada) {
    responder(o, m.respuesta, true, "recordatorio");
    return true;
  }
  if (vtEsLeerPantalla(t)) {
    responder(o, vtLeerPantalla(o.raw, [&o](const std::string& n, Json a) { return o.correr(n, std::move(a)); }));
    return true;
  }
  if (auto m = vtCharla(t, o.ajustes); m.manejada) {
    responder(o, m.respuesta);
    return true;
  }
  if (vtHas(t, {"puedes hablar", "ya habla", "habla de nuevo", "activa tu voz", "activa la voz"}) || t == "habla") {
    vtUpdate([](vantoCfg& c) { c.muted = false; });
    responder(o, "Ya puedo hablar otra vez.");
    return true;
  }
  if (vtHas(t, {"callate", "ponte en silencio", "deja de hablar", "no hables"}) || t == "silencio") {
    if (!o.dueno()) {
      responder(o, vtSoloDueno, false);
      return true;
    }
    vtUpdate([](vantoCfg& c) { c.muted = true; });
    responder(o, "Entendido, me quedo en silencio. Escríbeme cuando quieras.");
    return true;
  }
  VtCorredor correr = [&o](const std::string& n, Json a) { return o.correr(n, std::move(a)); };
  if (!o.ajustes.rules_enabled) {
    auto m = vtAIFallback(o.raw, o.origen, correr);
    responder(o, m.manejada ? m.respuesta : "El modo sin IA está apagado en el panel.", m.manejada);
    return true;
  }
  if (vtFamilias(o)) return true;
  auto m = vtAIFallback(o.raw, o.origen, correr);
  responder(o, m.manejada ? m.respuesta : "Eso no lo tengo en la lista.", m.manejada);
  return true;
}

}  // namespace

bool VtOrden::dueno() const { return vtEsDueno("vanto " + origen); }

ToolResult VtOrden::correr(const std::string& tool, Json args) {
  etiqueta = tool;
  return callTool(tool, std::move(args), "vanto " + origen);
}

std::string vtPrepararOrden(std::string t) {
  if (startsWith(t, "vanto ")) t = vtRecortar(std::string_view(t).substr(6));
  for (int pass = 0; pass < 3; ++pass) {
    size_t sp = t.find(' ');
    if (sp == std::string::npos) break;  // fewer than two words
    bool ultimo = true;
    if (esRelleno(std::string_view(t).substr(0, sp))) {
      t = vtRecortar(std::string_view(t).substr(sp + 1));
      ultimo = false;
    }
    if (startsWith(t, "por favor ")) t = vtRecortar(std::string_view(t).substr(10));
    if (ultimo) break;
  }
  return t;
}

VtEnsenanza vtParseTeach(const std::string& orden) {
  static const std::array<std::string_view, 5> prefijos = {"aprende que cuando diga ", "aprende cuando diga ",
                                                           "cuando yo diga ", "cuando te diga ", "cuando diga "};
  std::string_view resto;
  bool hallado = false;
  for (auto p : prefijos)
    if (startsWith(orden, p)) {
      resto = std::string_view(orden).substr(p.size());
      hallado = true;
      break;
    }
  if (!hallado) return {};
  for (std::string_view sep : {" entonces ", " haz ", " quiero que "}) {
    size_t pos = resto.find(sep);
    if (pos == std::string_view::npos || pos == 0) continue;
    std::string cuando = recortarDisparador(resto.substr(0, pos));
    std::string hacer = vtRecortar(resto.substr(pos + sep.size()));
    if (!cuando.empty() && !hacer.empty()) return {cuando, hacer, true};
  }
  return {};
}

VtOlvido vtParseForget(const std::string& orden) {
  for (std::string_view p : {"olvida la regla de ", "borra la regla de ", "elimina la regla de ", "olvida la regla ",
                             "borra la regla ", "olvida que cuando diga ", "olvida cuando diga "})
    if (startsWith(orden, p)) return {recortarDisparador(std::string_view(orden).substr(p.size())), true};
  return {};
}

bool vtIsListLearned(const std::string& t) {
  for (std::string_view p :
       {"tus reglas", "que aprendiste", "lista de reglas", "que has aprendido", "que reglas tienes", "que te he ensenado"})
    if (t == p) return true;
  return false;
}

VtRespuesta vantoHandle(const std::string& text, const std::string& origin) { return vtHandleInt(text, origin, false); }

VtRespuesta vtHandleInt(const std::string& text, const std::string& origin, bool regla) {
  VtOrden o;
  o.origen = origin;
  // Outside text: made valid UTF-8 before it reaches the history, the log or a tool.
  o.raw = vtRecortar(validUtf8(text));
  o.texto = vtPrepararOrden(vtNormalize(o.raw));

  if (!regla) {
    if (auto e = vtParseTeach(o.texto); e.ok) {
      // The trigger is prepared like every later order, or it could never match one.
      std::string cuando = vtPrepararOrden(e.cuando);
      if (!o.dueno()) {
        responder(o, vtSoloDueno, false);
      } else {
        std::string origen = origin;
        vtUpdate([&](vantoCfg& c) {
          for (auto& r : c.learned)
            if (r.cuando == cuando) {
              r.orden = e.orden;
              r.origen = origen;
              return;
            }
          c.learned.push_back({cuando, e.orden, origen});
        });
        responder(o, "Aprendido. Cuando digas «" + cuando + "», hago: " + e.orden + ".");
      }
      return terminar(o);
    }
    if (auto f = vtParseForget(o.texto); f.ok) {
      if (!o.dueno()) {
        responder(o, vtSoloDueno, false);
        return terminar(o);
      }
      std::string cuando = vtPrepararOrden(f.cuando);
      bool quitada = false;
      vtUpdate([&](vantoCfg& c) {
        std::vector<vtRegla> quedan;
        for (auto& r : c.learned) {
          // Rules of older files may hold a trigger that was never prepared.
          if (r.cuando == f.cuando || r.cuando == cuando) quitada = true;
          else quedan.push_back(std::move(r));
        }
        c.learned = std::move(quedan);
      });
      if (quitada) responder(o, "Listo, olvidé la regla de «" + cuando + "».");
      else responder(o, "No tengo ninguna regla de «" + cuando + "».", false);
      return terminar(o);
    }
  }
  vantoCfg s = vtSettings();
  if (!regla) {
    if (vtIsListLearned(o.texto)) {
      if (s.learned.empty()) {
        responder(o, "Todavía no me has enseñado ninguna regla. Dime: cuando diga equis, entonces ye.");
      } else {
        std::string l = "Me enseñaste: ";
        for (size_t i = 0; i < s.learned.size() && i < 6; ++i) {
          if (i) l += "; ";
          l += "«" + s.learned[i].cuando + "» → " + s.learned[i].orden;
        }
        responder(o, l + ".");
      }
      return terminar(o);
    }
    for (const auto& r : s.learned)
      if (nombreRegla(r.cuando) == o.texto) return vtHandleInt(r.orden, origenDeRegla(r, origin), true);
  }

  o.ajustes = std::move(s);
  o.escrito = vtQuitarEntradaCruda(o.raw);
  despachar(o);
  return terminar(o);
}

void vantoInicio() {
  categoryLabels["vanto"] = "Vanto (órdenes en español: abrir, volumen, energía, archivos…)";
  vantoPanelInicio();
  vtIAInicio();
}
