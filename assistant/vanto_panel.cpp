#include "assistant/vanto_panel.h"

#include <optional>

#include "assistant/asistente.h"
#include "assistant/tarjetas.h"
#include "assistant/vanto.h"
#include "assistant/vanto_ajustes.h"
#include "assistant/vanto_texto.h"
#include "assistant/voz.h"
#include "core/main.h"
#include "core/main_servidor.h"
#include "core/panel.h"
#include "core/tools.h"

namespace {

constexpr const char* kVersionVanto = "2.9.3";

// A list as the system's encoder writes it: null when it holds nothing.
template <class T, class F>
JRec lista(const std::vector<T>& v, F uno) {
  if (v.empty()) return nullptr;
  JRec a = JRec::array();
  for (const auto& x : v) a.push_back(uno(x));
  return a;
}

std::string modoIA(const std::string& m) { return m == "auto" || m == "local" || m == "internet" ? m : "auto"; }

// Keys of the map in sorted order (the reply's map is written sorted); records keep their order.
JRec ajustesJson(const vantoCfg& s) {
  std::vector<std::string> progs;
  for (const auto& [k, v] : s.programs) progs.push_back(k);
  JRec o = JRec::object();
  o["ai_base_url"] = s.ai_base_url;
  o["ai_enabled"] = s.ai_enabled;
  o["ai_key_set"] = !s.ai_key.empty();
  o["ai_mode"] = modoIA(s.ai_mode);
  o["ai_model"] = s.ai_model;
  o["cloud_base_url"] = s.cloud_base_url;
  o["cloud_key_set"] = !s.cloud_key.empty();
  o["cloud_model"] = s.cloud_model;
  o["learned"] = lista(s.learned, [](const vtRegla& r) {
    JRec x = JRec::object();
    x["cuando"] = r.cuando;
    x["orden"] = r.orden;
    return x;
  });
  o["listen_enabled"] = s.listen_enabled;
  o["local_on"] = s.local_on;
  o["muted"] = s.muted;
  o["programas"] = lista(progs, [](const std::string& n) { return JRec(n); });
  o["recordatorios"] = lista(s.recordatorios, [](const vtRecordatorio& r) {
    JRec x = JRec::object();
    x["id"] = r.id;
    x["cuando"] = vtRfc3339(r.cuando);
    x["texto"] = r.texto;
    x["alarma"] = r.alarma;
    return x;
  });
  o["rules_enabled"] = s.rules_enabled;
  o["seguimiento"] = s.seguimiento;
  o["trato"] = vtTrato(s);
  o["voice_rate"] = s.voice_rate;
  o["wake_extra"] = lista(s.wake_extra, [](const std::string& w) { return JRec(w); });
  o["wake_word"] = s.wake_word;
  return o;
}

JRec historiaJson() {
  return lista(vtGetHist(), [](const vtChat& c) {
    JRec x = JRec::object();
    x["t"] = c.t;
    x["origen"] = c.origen;
    x["usuario"] = c.usuario;
    x["respuesta"] = c.respuesta;
    x["herramienta"] = c.herramienta;
    return x;
  });
}

// The save body, each key read when present (null counts as absent); false on a wrong type.
struct Cambio {
  std::optional<bool> rules_enabled, muted, listen_enabled, ai_enabled, seguimiento, local_on;
  std::optional<int64_t> voice_rate;
  std::optional<std::string> wake_word, ai_base_url, ai_model, ai_key, ai_mode, cloud_base_url, cloud_model, cloud_key,
      trato, wake_extra;
};

bool leerSi(const Json& j, const char* k, std::optional<bool>& dst) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  dst = it->get<bool>();
  return true;
}
bool leerSi(const Json& j, const char* k, std::optional<std::string>& dst) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  dst = it->get<std::string>();
  return true;
}
// An integer as a JSON integer; a fraction, or one beyond 64 bits, is no integer.
bool leerSi(const Json& j, const char* k, std::optional<int64_t>& dst) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    dst = static_cast<int64_t>(u);
    return true;
  }
  if (!it->is_number_integer()) return false;
  dst = it->get<int64_t>();
  return true;
}

bool leerCambio(const HttpRequest& r, Cambio& c) {
  if (r.bodyCut) return false;
  auto j = parseJSON(r.body);
  if (!j) return false;
  if (j->is_null()) return true;  // decodes to nothing at all
  if (!j->is_object()) return false;
  const Json& b = *j;
  return leerSi(b, "rules_enabled", c.rules_enabled) && leerSi(b, "muted", c.muted) &&
         leerSi(b, "listen_enabled", c.listen_enabled) && leerSi(b, "ai_enabled", c.ai_enabled) &&
         leerSi(b, "seguimiento", c.seguimiento) && leerSi(b, "local_on", c.local_on) &&
         leerSi(b, "voice_rate", c.voice_rate) && leerSi(b, "wake_word", c.wake_word) &&
         leerSi(b, "ai_base_url", c.ai_base_url) && leerSi(b, "ai_model", c.ai_model) &&
         leerSi(b, "ai_key", c.ai_key) && leerSi(b, "ai_mode", c.ai_mode) &&
         leerSi(b, "cloud_base_url", c.cloud_base_url) && leerSi(b, "cloud_model", c.cloud_model) &&
         leerSi(b, "cloud_key", c.cloud_key) && leerSi(b, "trato", c.trato) && leerSi(b, "wake_extra", c.wake_extra);
}

void aplicar(const Cambio& c, vantoCfg& s) {
  auto si = [](const auto& v, auto& dst) {
    if (v) dst = *v;
  };
  si(c.rules_enabled, s.rules_enabled);
  si(c.muted, s.muted);
  si(c.listen_enabled, s.listen_enabled);
  si(c.ai_enabled, s.ai_enabled);
  si(c.seguimiento, s.seguimiento);
  si(c.local_on, s.local_on);
  if (c.wake_word)
    if (std::string w = vtRecortar(*c.wake_word); !w.empty()) s.wake_word = w;
  if (c.voice_rate) s.voice_rate = static_cast<int>(std::clamp<int64_t>(*c.voice_rate, -10, 10));
  for (auto [v, dst] : {std::pair{&c.ai_base_url, &s.ai_base_url}, std::pair{&c.ai_model, &s.ai_model},
                        std::pair{&c.cloud_base_url, &s.cloud_base_url}, std::pair{&c.cloud_model, &s.cloud_model},
                        std::pair{&c.trato, &s.trato}})
    if (*v) *dst = vtRecortar(**v);
  // An empty key field means "keep the stored key"; blanks alone empty it.
  for (auto [v, dst] : {std::pair{&c.ai_key, &s.ai_key}, std::pair{&c.cloud_key, &s.cloud_key}})
    if (*v && !(*v)->empty()) *dst = vtRecortar(**v);
  if (c.ai_mode && (*c.ai_mode == "auto" || *c.ai_mode == "local" || *c.ai_mode == "internet")) s.ai_mode = *c.ai_mode;
  if (c.wake_extra) {
    std::vector<std::string> ws;
    for (const std::string& p : split(*c.wake_extra, ','))
      if (std::string w = vtRecortar(p); !w.empty()) ws.push_back(std::move(w));
    s.wake_extra = std::move(ws);
  }
}

Json respuestaError(const char* msg) { return Json{{"ok", false}, {"error", msg}}; }

Result<ToolResult> vantoOrden(Json& args) {
  std::string texto = vtRecortar(sArg(args, "texto", ""));
  if (texto.empty()) return fail("falta el texto de la orden");
  // Always "remoto", whatever channel called: the interpreter's own tool calls then carry the
  // origin "vanto remoto", which the owner test never accepts.
  VtRespuesta r = vantoHandle(texto, "remoto");
  ToolResult out;
  out.content.push_back(textItem(r.texto));
  if (r.resultado)
    for (auto& it : r.resultado->content) out.content.push_back(std::move(it));
  // A failed order hands back no result: the AI must still learn that it failed.
  out.isError = !r.ok || (r.resultado && r.resultado->isError);
  return out;
}

}  // namespace

void vantoStateHandler(HttpReply& w, HttpRequest&) {
  vantoCfg s = vtSettings();
  JRec out = JRec::object();
  out["history"] = historiaJson();
  out["listen"] = JRec(vtListenState());
  out["settings"] = ajustesJson(s);
  out["version"] = kVersionVanto;
  writeJSON(w, 200, out);
}

void vantoChatHandler(HttpReply& w, HttpRequest& r) {
  std::string texto;
  if (!r.bodyCut)
    if (auto j = parseJSON(r.body); j && j->is_object()) texto = jStr(*j, "texto");
  if (vtRecortar(texto).empty()) return writeJSON(w, 400, respuestaError("escribe una orden"));
  VtRespuesta res = vantoHandle(texto, "panel");
  JRec out = JRec::object();
  out["history"] = historiaJson();
  out["ok"] = true;
  out["reply"] = res.texto;
  if (res.resultado) out["resultado"] = JRec(toolResultJson(*res.resultado));
  writeJSON(w, 200, out);
}

void vantoSaveHandler(HttpReply& w, HttpRequest& r) {
  Cambio c;
  if (!leerCambio(r, c)) return writeJSON(w, 400, respuestaError("datos inválidos"));
  // Written even when nothing changed; the body (it may hold keys) is never logged.
  vtUpdate([&](vantoCfg& s) { aplicar(c, s); });
  addLog("panel", "ajustes de Vanto guardados", true, "");
  writeJSON(w, 200, Json{{"ok", true}});
}

void vantoPanelInicio() {
  addRoute(Route{"/panel/vanto/state", Guard::panel, vantoStateHandler});
  addRoute(Route{"/panel/vanto/chat", Guard::panel, vantoChatHandler, kVtPanelBodyCap});
  addRoute(Route{"/panel/vanto/save", Guard::panel, vantoSaveHandler, kVtPanelBodyCap});

  std::string tarjeta(vtAsset_assistant_vanto_html);
  if (auto at = tarjeta.find("{{NUBE_BASE}}"); at != std::string::npos) tarjeta.replace(at, 13, vtNubeBaseDefecto);
  panelTarjeta(kTarjetaVanto, tarjeta);

  reg(Tool{"vanto_orden",
           "Da una orden en español a Vanto y la ejecuta con las herramientas de la PC. Ej: 'abre la calculadora', "
           "'sube el volumen', '¿qué hora es?', 'busca el archivo informe', 'apaga la compu' (pide confirmación en "
           "pantalla). Vanto responde con una frase corta y también la dice en voz alta en la PC.",
           "vanto", schema(Json{{"texto", pStr("La orden en español")}}, {"texto"}), vantoOrden});
}
