// The AI brain: destinations and their model lists, the chat client, the persona, the planner and
// the AI mode by voice. A model's output is outside input: a plan runs only the catalogue's tools,
// through the order's own runner (never with more rights than the order's origin).
#include "assistant/asistente_ia.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <map>
#include <mutex>

#include "assistant/asistente_ia_http.h"
#include "assistant/vanto.h"
#include "assistant/vanto_texto.h"
#include "core/main.h"
#include "core/main_remoto.h"
#include "core/puente_nube.h"

VtTiemposIA vtTiemposIA;
std::function<clk::MonoTime()> vtRelojIA = [] { return clk::mono(); };

namespace {

constexpr const char* kLog = "vanto ia";
constexpr size_t kListaMax = 4u << 20;
constexpr size_t kChatMax = 8u << 20;

// ---- the model-list caches, one lock, held only around a read or a write ----
struct Cache {
  std::mutex mu;
  std::map<std::string, std::pair<std::vector<vtModeloInfo>, clk::MonoTime>> locales;
  std::map<std::string, std::pair<std::vector<std::string>, clk::MonoTime>> nube;
};
Cache& cache() {
  static Cache* c = new Cache();  // lives for the process
  return *c;
}

std::string sinBarra(std::string s) {
  if (endsWith(s, "/")) s.pop_back();
  return s;
}

char bajaAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool igualSinCaso(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (bajaAscii(a[i]) != bajaAscii(b[i])) return false;
  return true;
}

// A field of a server's object, its name matched ignoring case (the exact name first).
const Json* campo(const Json& o, std::string_view k) {
  if (!o.is_object()) return nullptr;
  if (auto it = o.find(std::string(k)); it != o.end()) return &*it;
  for (auto it = o.begin(); it != o.end(); ++it)
    if (igualSinCaso(it.key(), k)) return &*it;
  return nullptr;
}

// A text field: missing or null gives "", another type is a shape error.
bool textoDe(const Json& o, std::string_view k, std::string& out) {
  const Json* v = campo(o, k);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// A list field: missing or null gives an empty list, another type is a shape error.
bool listaDe(const Json& o, std::string_view k, const Json*& out) {
  static const Json vacia = Json::array();
  const Json* v = campo(o, k);
  out = &vacia;
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  out = v;
  return true;
}

Error formaRara() { return Error{"la respuesta del servidor no tiene la forma esperada"}; }

std::string errHTTP(long status, const std::string& body, size_t n) {
  return "HTTP " + std::to_string(status) + ": " + std::string(cutBytes(trim(validUtf8(body)), n));
}

// {"data": [{"id"}]} in the server's order.
Result<std::vector<std::string>> idsDe(const Json& j) {
  const Json* data = nullptr;
  if (!j.is_object() || !listaDe(j, "data", data)) return std::unexpected(formaRara());
  std::vector<std::string> ids;
  for (const auto& m : *data) {
    std::string id;
    if (!m.is_object() || !textoDe(m, "id", id)) return std::unexpected(formaRara());
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace

void vtIAReiniciarParaPruebas() {
  std::lock_guard l(cache().mu);
  cache().locales.clear();
  cache().nube.clear();
}

// ---- model lists ----------------------------------------------------------------------------

std::string vtOllamaRaiz(const std::string& base) {
  std::string r = sinBarra(trim(base));
  if (endsWith(r, "/v1")) r.resize(r.size() - 3);
  return r;
}

Result<Json> vtGetJSON(const std::string& address, const std::string& key, clk::Ms timeout) {
  auto r = vtHttpGet(address, key, timeout, kListaMax);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return fail(errHTTP(r->status, r->body, 160));
  auto j = parseJSON(r->body);
  if (!j) return fail("la respuesta del servidor no es JSON válido");
  return *j;
}

Result<std::vector<vtModeloInfo>> vtListarLocales(const std::string& base, const std::string& key, bool force) {
  const auto now = vtRelojIA();
  if (!force) {
    std::lock_guard l(cache().mu);
    auto it = cache().locales.find(base);
    if (it != cache().locales.end() && !it->second.first.empty() && now - it->second.second < std::chrono::seconds(300))
      return it->second.first;
  }
  std::vector<vtModeloInfo> lista;
  bool alguno = false;
  std::optional<Error> err1;
  if (auto r = vtGetJSON(vtOllamaRaiz(base) + "/api/tags", key, vtTiemposIA.listaLocal); !r) {
    err1 = r.error();
  } else {
    const Json* models = nullptr;
    if (!r->is_object() || !listaDe(*r, "models", models)) {
      err1 = formaRara();
    } else {
      for (const auto& m : *models) {
        std::string name;
        const Json* size = campo(m, "size");
        if (!m.is_object() || !textoDe(m, "name", name) || (size && !size->is_null() && !size->is_number())) {
          err1 = formaRara();
          lista.clear();
          break;
        }
        alguno = true;
        if (lower(name).find("embed") != std::string::npos) continue;
        int64_t tam = size && size->is_number() ? satInt(size->get<double>(), 0) : 0;
        lista.push_back({name, tam});
      }
    }
  }
  if (err1 || !alguno) {
    lista.clear();
    auto r2 = vtGetJSON(sinBarra(base) + "/models", key, vtTiemposIA.listaLocal);
    Result<std::vector<std::string>> ids = r2 ? idsDe(*r2) : std::unexpected(r2.error());
    if (!ids) return std::unexpected(err1 ? *err1 : ids.error());
    for (auto& id : *ids) lista.push_back({std::move(id), 0});
  }
  std::stable_sort(lista.begin(), lista.end(), [](const vtModeloInfo& a, const vtModeloInfo& b) {
    if ((a.tam == 0) != (b.tam == 0)) return b.tam == 0;
    return a.tam != 0 && a.tam < b.tam;
  });
  {
    std::lock_guard l(cache().mu);
    cache().locales[base] = {lista, vtRelojIA()};
  }
  return lista;
}

Result<std::vector<std::string>> vtListarNube(const std::string& base, const std::string& key, bool force) {
  const std::string ck = base + "|" + std::to_string(key.size());
  const auto now = vtRelojIA();
  if (!force) {
    std::lock_guard l(cache().mu);
    auto it = cache().nube.find(ck);
    if (it != cache().nube.end() && !it->second.first.empty() && now - it->second.second < std::chrono::seconds(1800))
      return it->second.first;
  }
  auto r = vtGetJSON(sinBarra(base) + "/models", key, vtTiemposIA.listaNube);
  if (!r) return std::unexpected(r.error());
  auto ids = idsDe(*r);
  if (!ids) return std::unexpected(ids.error());
  std::vector<std::string> lista;
  for (auto& id : *ids) {
    if (startsWith(id, "models/")) id.erase(0, 7);
    if (!id.empty()) lista.push_back(std::move(id));
  }
  if (lista.empty()) return fail("el servidor no devolvió ningún modelo");
  {
    std::lock_guard l(cache().mu);
    cache().nube[ck] = {lista, vtRelojIA()};
  }
  return lista;
}

std::string vtElegirNube(const std::vector<std::string>& ids) {
  static constexpr std::array<std::string_view, 17> fuera = {
      "embed",    "tts",          "image",  "imagen", "veo",        "aqa",     "live",       "audio", "learnlm",
      "robotics", "computer-use", "native", "dialog", "transcribe", "whisper", "moderation", "search"};
  std::vector<std::string> resto;
  for (const auto& id : ids) {
    std::string l = lower(id);
    if (std::none_of(fuera.begin(), fuera.end(), [&](std::string_view w) { return l.find(w) != std::string::npos; }))
      resto.push_back(id);
  }
  auto tiene = [](const std::string& id, std::string_view w) { return lower(id).find(w) != std::string::npos; };
  for (const auto& id : resto)
    if (tiene(id, "flash") && !tiene(id, "lite") && !tiene(id, "preview") && !tiene(id, "exp")) return id;
  for (const auto& id : resto)
    if (tiene(id, "flash")) return id;
  return resto.empty() ? "" : resto.front();
}

// ---- destinations ---------------------------------------------------------------------------

Result<std::vector<vtDestino>> vtDestinos(const vantoCfg& s) {
  std::string modo = s.ai_mode;
  if (modo != "local" && modo != "internet") modo = "auto";
  std::vector<std::string> candidatos;
  if (modo == "local")
    candidatos = {"local"};
  else if (modo == "internet")
    candidatos = {"internet"};
  else {
    candidatos = {"internet"};
    if (s.local_on) candidatos.push_back("local");
  }
  std::vector<vtDestino> out;
  std::vector<std::string> errores;
  for (const auto& c : candidatos) {
    if (c == "internet") {
      if (s.cloud_key.empty()) {
        errores.push_back(
            "falta la clave de tu IA con internet: ponla tú en el panel, en «IA con internet» (se guarda solo en tu "
            "PC)");
        continue;
      }
      std::string base = s.cloud_base_url.empty() ? vtNubeBaseDefecto : s.cloud_base_url;
      if (!s.cloud_model.empty()) {
        out.push_back({base, s.cloud_model, s.cloud_key, "internet"});
        continue;
      }
      auto ids = vtListarNube(base, s.cloud_key, false);
      if (!ids) {
        errores.push_back("no pude leer la lista de modelos con internet: " + ids.error().msg);
        continue;
      }
      std::string m = vtElegirNube(*ids);
      if (m.empty()) {
        errores.push_back("el servidor con internet no tiene un modelo de chat disponible");
        continue;
      }
      out.push_back({base, m, s.cloud_key, "internet"});
    } else {
      if (!s.local_on) {
        errores.push_back("el modelo sin internet está apagado (se prende en el panel, en IA sin internet)");
        continue;
      }
      if (s.ai_base_url.empty()) {
        errores.push_back("no hay servidor de IA local en el panel");
        continue;
      }
      if (!s.ai_model.empty()) {
        out.push_back({s.ai_base_url, s.ai_model, s.ai_key, "local"});
        continue;
      }
      auto lista = vtListarLocales(s.ai_base_url, s.ai_key, false);
      if (!lista) {
        errores.push_back("mi cerebro sin internet (Ollama) no responde: " + lista.error().msg);
        continue;
      }
      if (lista->empty()) {
        errores.push_back("no hay modelos instalados en Ollama");
        continue;
      }
      out.push_back({s.ai_base_url, lista->front().id, s.ai_key, "local"});
    }
  }
  if (out.empty()) {
    std::string e;
    for (const auto& t : errores) e += (e.empty() ? "" : "; ") + t;
    return fail(e);
  }
  return out;
}

// ---- the chat client ------------------------------------------------------------------------

Result<std::string> vtChatIA(const std::string& base, const std::string& model, const std::string& key,
                             const std::string& where, bool jsonMode, const Json& messages, int maxTokens) {
  Json msgs = messages.is_array() ? messages : Json::array();
  if (lower(model).find("qwen3") != std::string::npos && !msgs.empty()) {
    const Json& last = msgs.back();
    const Json* c = last.is_object() ? campo(last, "content") : nullptr;
    if (c && c->is_string() && !startsWith(c->get_ref<const std::string&>(), "/no_think")) {
      Json nuevo = {{"role", last.value("role", "user")}, {"content", "/no_think " + c->get<std::string>()}};
      msgs.back() = std::move(nuevo);
    }
  }
  Json body = {
      {"model", model}, {"messages", msgs}, {"temperature", 0.5}, {"max_tokens", maxTokens}, {"stream", false}};
  if (jsonMode && where == "local") body["response_format"] = {{"type", "json_object"}};
  std::string url = sinBarra(base) + "/chat/completions";
  if (auto st = vtClaveSegura(url, key); !st) return std::unexpected(st.error());
  std::vector<std::string> headers = {"Content-Type: application/json"};
  if (!key.empty()) headers.push_back("Authorization: Bearer " + key);
  HttpClient client(where == "internet" ? vtTiemposIA.chatNube : vtTiemposIA.chatLocal, kChatMax);
  auto r = httpPost(client, url, headers, encodeJSON(body));
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return fail(errHTTP(r->status, r->body, 200));
  auto j = parseJSON(r->body);
  const Json* choices = nullptr;
  if (!j || !j->is_object() || !listaDe(*j, "choices", choices) || choices->empty())
    return fail("respuesta vacía del servidor de IA");
  const Json& ch = (*choices)[0];
  std::string content;
  const Json* msg = ch.is_object() ? campo(ch, "message") : nullptr;
  if (msg && !msg->is_null() && (!msg->is_object() || !textoDe(*msg, "content", content)))
    return fail("respuesta vacía del servidor de IA");
  return vtQuitarPiensa(validUtf8(content));
}

Result<std::string> vtChatIA(const vtDestino& d, bool jsonMode, const Json& messages, int maxTokens) {
  return vtChatIA(d.Base, d.Modelo, d.Clave, d.Donde, jsonMode, messages, maxTokens);
}

// ---- prompts --------------------------------------------------------------------------------

std::string vtFechaHora() {
  static constexpr std::array<const char*, 7> dias = {"domingo", "lunes",   "martes", "miércoles",
                                                      "jueves",  "viernes", "sábado"};
  static constexpr std::array<const char*, 12> meses = {"enero",      "febrero", "marzo",     "abril",
                                                        "mayo",       "junio",   "julio",     "agosto",
                                                        "septiembre", "octubre", "noviembre", "diciembre"};
  std::time_t t = std::chrono::system_clock::to_time_t(vtReloj());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s %d de %s de %d, %02d:%02d", dias[tm.tm_wday % 7], tm.tm_mday,
                meses[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
  return buf;
}

std::string vtTrato(const vantoCfg& s) {
  std::string t = vtRecortar(s.trato);
  return t.empty() ? "jefe" : t;
}

std::string vtPersona(const std::string& where, const vantoCfg& s) {
  std::string p =
      "Eres Vanto, el asistente personal de tu usuario en su computadora con Windows, al estilo de Jarvis. Le hablas "
      "de tú y a veces le dices «";
  p += vtTrato(s);
  p += "». Hablas español de México de forma natural, cálida, segura y con un toque de humor, como un asistente "
       "humano de confianza, nunca como un robot. ";
  p += "Lo que respondes se dice en VOZ ALTA: máximo dos frases cortas, sin listas, sin emojis, sin markdown, sin "
       "símbolos raros. ";
  p += "Recuerdas lo que acaban de platicar en esta conversación y lo usas. ";
  p += "Si te saluda o pregunta cómo estás, contesta con naturalidad y pregúntale cómo está él. ";
  p += "Nunca compartas sus datos con nadie. Si no sabes algo con certeza, dilo con honestidad. ";
  p += "Sabes esto de ti: por defecto NO pides confirmación en la PC, para que te use desde lejos; si te dice «activa "
       "las confirmaciones» o «quita las confirmaciones» las prendes o apagas, y también se cambia en el panel. ";
  p += "El aviso de Windows que pide permiso de administrador (UAC) es de Windows, no tuyo: no lo puedes aceptar ni "
       "quitar, y no debes desactivarlo; como VANTO ya corre con permisos altos, casi nunca aparece. ";
  p += "Puedes escanear con Microsoft Defender y apartar archivos sospechosos en la cuarentena de VANTO, pero eso "
       "SIEMPRE se lo preguntas antes y él decide. ";
  p += "Puedes crear enlaces privados para que descargue archivos de la PC, encender o apagar cámaras, micrófonos y "
       "otros dispositivos, y pasar archivos a y desde sus memorias. ";
  p += "Ahora es " + vtFechaHora() + ".";
  if (where == "local")
    p += " Ahora trabajas SIN internet: si te pide noticias, clima o datos de hoy que no sabes, díselo y ofrécele "
         "buscarlo en Google.";
  return p;
}

std::vector<Json> vtMemoria(int n) {
  auto h = vtGetHist();
  size_t from = h.size() > static_cast<size_t>(std::max(0, n)) ? h.size() - static_cast<size_t>(std::max(0, n)) : 0;
  std::vector<Json> out;
  for (size_t i = from; i < h.size(); ++i) {
    if (trim(h[i].usuario).empty()) continue;
    out.push_back({{"role", "user"}, {"content", validUtf8(h[i].usuario)}});
    if (!trim(h[i].respuesta).empty()) out.push_back({{"role", "assistant"}, {"content", validUtf8(h[i].respuesta)}});
  }
  return out;
}

namespace {

struct Entrada {
  const char* nombre;
  const char* ejemplo;
};
constexpr std::array<Entrada, 23> kCatalogo = {{
    {"captura_pantalla", "{}"},
    {"info_pantalla", "{}"},
    {"mover_mouse", R"({"x": 0, "y": 0})"},
    {"clic", R"({"x": 0, "y": 0})"},
    {"escribir_texto", R"({"texto": "..."})"},
    {"presionar_teclas", R"({"teclas": "ctrl+c"})"},
    {"abrir", R"({"objetivo": "calc | chrome | ruta | https://..."})"},
    {"listar_ventanas", "{}"},
    {"ventana", R"({"titulo": "parte del título", "accion": "enfocar|minimizar|maximizar|restaurar|cerrar"})"},
    {"cerrar_app", R"({"nombre": "chrome"})"},
    {"listar_carpeta", R"({"ruta": "Descargas"})"},
    {"leer_archivo", R"({"ruta": "..."})"},
    {"escribir_archivo", R"({"ruta": "...", "contenido": "..."})"},
    {"crear_carpeta", R"({"ruta": "..."})"},
    {"buscar_archivos", R"({"carpeta": "C:\\Users\\Tuvel", "patron": "*texto*", "limite": 20})"},
    {"ejecutar_comando", R"({"comando": "...", "shell": "powershell", "esperar": true})"},
    {"info_sistema", "{}"},
    {"volumen", R"({"accion": "subir|bajar|fijar|silenciar|play_pausa|siguiente|anterior", "nivel": 0-100})"},
    {"portapapeles_leer", "{}"},
    {"portapapeles_escribir", R"({"texto": "..."})"},
    {"hablar", R"({"texto": "..."})"},
    {"notificar", R"({"mensaje": "...", "titulo": "VANTO"})"},
    {"energia", R"({"accion": "apagar|reiniciar|suspender|hibernar|bloquear|cerrar_sesion|apagar_pantalla|cancelar"})"},
}};

const Entrada* enCatalogo(const std::string& tool) {
  for (const auto& e : kCatalogo)
    if (tool == e.nombre) return &e;
  return nullptr;
}

constexpr std::array<std::string_view, 13> kSoloLectura = {
    "listar_memorias",  "listar_procesos", "info_archivo",  "ui_controles",      "posicion_mouse",
    "ejecutar_comando", "info_sistema",    "info_pantalla", "portapapeles_leer", "listar_ventanas",
    "listar_carpeta",   "buscar_archivos", "leer_archivo"};

bool soloLectura(const std::string& t) {
  return std::find(kSoloLectura.begin(), kSoloLectura.end(), t) != kSoloLectura.end();
}

}  // namespace

bool vtEnCatalogo(const std::string& tool) { return enCatalogo(tool) != nullptr; }

std::string vtAICatalog() {
  std::string out;
  for (const auto& d : toolDefs()) {
    std::string name = jStr(d, "name");
    const Entrada* e = enCatalogo(name);
    if (!e) continue;
    out += "- " + name + ": " + std::string(cutBytes(validUtf8(jStr(d, "description")), 110)) + " Args: " + e->ejemplo +
           "\n";
  }
  return out;
}

// ---- plans ----------------------------------------------------------------------------------

bool vtDecodificarPlan(const std::string& text, vtAIPlan& out) {
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return false;
  vtAIPlan p;
  if (!textoDe(*j, "respuesta", p.respuesta)) return false;
  const Json* pasos = nullptr;
  if (!listaDe(*j, "pasos", pasos)) return false;
  for (const auto& s : *pasos) {
    vtAIStep st;
    if (s.is_null()) {
      p.pasos.push_back(st);
      continue;
    }
    if (!s.is_object() || !textoDe(s, "herramienta", st.herramienta)) return false;
    const Json* a = campo(s, "args");
    if (a && !a->is_null()) {
      if (!a->is_object()) return false;
      st.args = *a;
    }
    p.pasos.push_back(std::move(st));
  }
  out = std::move(p);
  return true;
}

void vtAjustarPaso(vtAIStep& step, const vantoCfg& s) {
  const bool abrir = step.herramienta == "abrir";
  if (!abrir && step.herramienta != "cerrar_app") return;
  const char* clave = abrir ? "objetivo" : "nombre";
  if (!step.args.is_object() || !step.args.contains(clave) || !step.args[clave].is_string()) return;
  std::string n = vtStripArticles(vtNormalize(step.args[clave].get<std::string>()));
  if (auto it = s.programs.find(n); it != s.programs.end()) {
    step.args[clave] = abrir ? it->second.open : it->second.close;
    return;
  }
  if (abrir)
    if (auto sitio = vtSitio(n)) step.args[clave] = sitio->url;
}

bool vtRespuestaDiferida(const std::string& text) {
  return vtHas(vtNormalize(text), {"en un momento", "te dire", "dejame revisar", "dejame ver", "voy a revisar",
                                   "voy a consultar", "un momento", "enseguida te", "ahorita te digo", "permiteme"});
}

std::string vtErrCorto(const Error* e) {
  if (!e) return "algo falló";
  return std::string(cutBytes(validUtf8(e->msg), 140));
}

std::string vtDuracion(clk::Ms d) {
  int64_t ms = d.count();
  bool neg = ms < 0;
  if (neg) ms = -ms;
  ms = (ms + 50) / 100 * 100;
  if (ms == 0) return "0s";
  std::string s = neg ? "-" : "";
  if (ms < 1000) return s + std::to_string(ms) + "ms";
  int64_t h = ms / 3600000, m = ms / 60000 % 60, sec = ms / 1000 % 60, dec = ms / 100 % 10;
  if (h) s += std::to_string(h) + "h";
  if (h || m) s += std::to_string(m) + "m";
  s += std::to_string(sec);
  if (dec) s += "." + std::to_string(dec);
  return s + "s";
}

namespace {

clk::Ms desde(clk::MonoTime t0) { return std::chrono::duration_cast<clk::Ms>(clk::mono() - t0); }

std::string reglasPlan() {
  std::string r = "\nResponde SOLO con un JSON válido, sin texto extra ni marcas de código, así:\n";
  r +=
      R"({"pasos":[{"herramienta":"abrir","args":{"objetivo":"notepad"}}],"respuesta":"Listo, ya tienes el bloc de notas abierto."})";
  r += "\n";
  r += "Reglas: máximo 5 pasos en orden; si solo platica o pregunta algo general, deja \"pasos\" vacío y pon lo que "
       "contestas en \"respuesta\"; ";
  r += "para páginas web usa abrir con la URL completa (buscar en YouTube: "
       "https://www.youtube.com/results?search_query=texto; en Google: https://www.google.com/search?q=texto); ";
  r += "\"respuesta\" es lo que se dice en voz alta al final. ";
  r += "Si pregunta algo de la PC (memoria RAM, disco, batería, procesador, Windows) usa info_sistema; NUNCA contestes "
       "\"te diré en un momento\": usa la herramienta y el dato real se lo digo yo.";
  return r;
}

// The plan road on the destinations, in order; the reply of the order.
VtManejo planear(const std::string& raw, const vantoCfg& s, const std::vector<vtDestino>& dests,
                 const VtCorredor& correr) {
  std::string sistema = vtPersona(dests.front().Donde, s) + "\n\nPuedes usar estas HERRAMIENTAS de la PC:\n" +
                        vtAICatalog() + reglasPlan();
  Json msgs = Json::array();
  msgs.push_back({{"role", "system"}, {"content", sistema}});
  for (auto& m : vtMemoria(6)) msgs.push_back(std::move(m));
  msgs.push_back({{"role", "user"}, {"content", raw}});

  const vtDestino* quien = nullptr;
  std::string answer;
  std::optional<Error> ultimo;
  for (const auto& d : dests) {
    auto t0 = clk::mono();
    auto r = vtChatIA(d, true, msgs, 350);
    if (r && !trim(*r).empty()) {
      addLog(kLog, "pensó con " + d.Donde + " (" + d.Modelo + ") en " + vtDuracion(desde(t0)), true, "");
      quien = &d;
      answer = *r;
      break;
    }
    ultimo = r ? Error{"respuesta vacía"} : r.error();
    addLog(kLog, "falló el cerebro " + d.Donde + " (" + d.Modelo + ")", false, ultimo->msg);
  }
  if (!quien) return {"Ahorita no puedo pensar eso: " + vtErrCorto(ultimo ? &*ultimo : nullptr) + ".", true};

  vtAIPlan plan;
  size_t a = answer.find('{'), b = answer.rfind('}');
  bool llaves = a != std::string::npos && b != std::string::npos && a < b;
  bool leido = llaves && vtDecodificarPlan(answer.substr(a, b - a + 1), plan);
  if (!leido) {
    // Braces that open a JSON object but do not decode are a broken plan, never a reply to read out.
    if (llaves) {
      size_t k = answer.find_first_not_of(" \t\r\n", a + 1);
      if (k != std::string::npos && (answer[k] == '"' || answer[k] == '}')) {
        addLog(kLog, raw, false, "la IA devolvió un plan que no se pudo leer");
        return {"Ahorita no puedo pensar eso: la IA devolvió un plan que no se pudo leer.", true};
      }
    }
    std::string t = trim(answer);
    size_t i = t.find_first_not_of("\"`"), j = t.find_last_not_of("\"`");
    t = i == std::string::npos ? "" : t.substr(i, j - i + 1);
    if (t.empty()) return {};
    addLog(kLog, raw, true, t);
    return {t, true};
  }

  if (plan.pasos.size() > 5) plan.pasos.resize(5);
  if (plan.pasos.empty() && vtRespuestaDiferida(plan.respuesta)) {
    plan.pasos.push_back({"info_sistema", Json::object()});
    plan.respuesta.clear();
  }

  std::vector<std::string> lineas;
  for (auto& paso : plan.pasos) {
    if (paso.herramienta.empty() || paso.herramienta == "vanto_orden") continue;
    if (!paso.args.is_object()) paso.args = Json::object();
    // Only what the model was shown may run: its output is outside input.
    if (!vtEnCatalogo(paso.herramienta)) {
      addLog(kLog, "el plan pidió una herramienta que no está en su lista: " + sanitizeLine(paso.herramienta, 80),
             false, raw);
      return {"Lo intenté pero falló: " +
                  std::string(
                      cutBytes("esa herramienta no la uso desde un plan (" + validUtf8(paso.herramienta) + ")", 120)),
              true};
    }
    vtAjustarPaso(paso, s);
    ToolResult r = correr(paso.herramienta, paso.args);
    std::string texto = validUtf8(vtTextOf(r));
    if (r.isError) {
      std::string t = trim(texto);
      if (startsWith(t, "Error: ")) t.erase(0, 7);
      return {"Lo intenté pero falló: " + std::string(cutBytes(trim(t), 120)), true};
    }
    if (soloLectura(paso.herramienta)) {
      std::string t(cutBytes(trim(texto), 1500));
      if (!t.empty()) lineas.push_back(paso.herramienta + ": " + t);
    }
  }

  std::string texto = trim(plan.respuesta);
  if (!lineas.empty()) {
    std::string juntas;
    for (const auto& l : lineas) juntas += (juntas.empty() ? "" : "\n") + l;
    Json dos = Json::array();
    dos.push_back({{"role", "system"},
                   {"content", vtPersona(quien->Donde, s) +
                                   " Da la respuesta final en UNA o dos frases cortas, con el dato concreto que pidió. "
                                   "Sin JSON."}});
    dos.push_back({{"role", "user"}, {"content", "Lo que pidió: " + raw + "\nResultados reales de la PC:\n" + juntas}});
    if (auto r = vtChatIA(*quien, false, dos, 200); r && !trim(*r).empty()) texto = trim(*r);
  }
  if (texto.empty()) {
    if (plan.pasos.empty()) return {};
    texto = "Listo, " + vtTrato(s) + ".";
  }
  addLog(kLog, raw, true, texto);
  return {texto, true};
}

}  // namespace

VtManejo vtAIFallback(const std::string& raw, const std::string&, const VtCorredor& correr) {
  vantoCfg s = vtSettings();
  if (!s.ai_enabled) return {};
  auto dests = vtDestinos(s);
  if (!dests) {
    addLog(kLog, raw, false, dests.error().msg);
    return {"Ahorita no puedo pensar eso: " + vtErrCorto(&dests.error()) + ".", true};
  }
  const vtDestino& d = dests->front();
  if (d.Donde == "internet") {
    auto t0 = clk::mono();
    std::string sistema = vtPersona("internet", s) +
                          "\n\nTienes las herramientas de la PC como funciones: úsalas cuando hagan falta (puedes "
                          "encadenar varias, ver la pantalla y corregir). " +
                          "Al terminar contesta en una o dos frases cortas lo que hiciste o el dato que pidió; eso se "
                          "dice en voz alta.";
    // The agent is shown the core's function list; it may run only the planner's catalogue.
    VtRunner runner = [&correr](const std::string& name, const Json& args) -> ToolResult {
      if (!vtEnCatalogo(name)) return ToolResult{{textItem("herramienta no disponible")}, true};
      return correr(name, args.is_object() ? args : Json::object());
    };
    auto r = vtAgenteHerramientas(d.Base, d.Modelo, d.Clave, d.Donde, runner, sistema, vtMemoria(6), raw, 10);
    if (!r) {
      addLog(kLog, "el modo con funciones falló; uso el plan normal", false, r.error().msg);
    } else if (!trim(*r).empty()) {
      addLog(kLog, "hizo la tarea con funciones (" + d.Modelo + ") en " + vtDuracion(desde(t0)), true, *r);
      return {trim(*r), true};
    }
  }
  return planear(raw, s, *dests, correr);
}

// ---- the AI mode by voice -------------------------------------------------------------------

namespace {
std::string palabrasModo(const std::string& m) {
  if (m == "local") return "sin internet";
  if (m == "internet") return "con internet";
  return "automático";
}
}  // namespace

VtManejo vtOrdenModo(const std::string& orden, bool dueno) {
  std::string nuevo;
  if (vtHas(orden, {"modo sin internet", "trabaja sin internet", "usa el modo sin internet", "modo local",
                    "usa el cerebro local", "sin usar internet", "no uses internet", "desconectate de internet"}))
    nuevo = "local";
  else if (vtHas(orden, {"modo con internet", "modo internet", "usa internet", "trabaja con internet",
                         "conectate a internet", "usa el internet"}))
    nuevo = "internet";
  else if (vtHas(orden, {"modo automatico", "modo auto", "elige tu el modo", "modo automatica"}))
    nuevo = "auto";
  if (!nuevo.empty()) {
    if (!dueno) return {vtSoloDueno, true};
    vantoCfg s = vtUpdate([&](vantoCfg& c) { c.ai_mode = nuevo; });
    std::string r = "Listo, ahora trabajo en modo " + palabrasModo(nuevo) + ".";
    if (nuevo != "local" && s.cloud_key.empty())
      r += " Para pensar con internet ponme la clave en el panel; mientras, sigo sin internet.";
    return {r, true};
  }
  if (vtHas(orden, {"en que modo estas", "que modo tienes", "en que modo trabajas", "estas con internet",
                    "estas sin internet"})) {
    vantoCfg s = vtSettings();
    std::string m = s.ai_mode == "local" || s.ai_mode == "internet" ? s.ai_mode : "auto";
    std::string r = "Estoy en modo " + palabrasModo(m) + ".";
    if (m != "local" && s.cloud_key.empty())
      r += " Todavía no tengo la clave de internet, así que pienso sin internet.";
    return {r, true};
  }
  return {};
}

// ---- the route ------------------------------------------------------------------------------

void vtModelosHandler(HttpReply& w, HttpRequest& r) {
  vantoCfg s = vtSettings();
  if (r.query("cual") == "nube") {
    if (s.cloud_key.empty()) {
      writeJSON(w, 200, Json{{"ok", false}, {"error", "primero guarda la clave de la IA con internet"}});
      return;
    }
    auto ids = vtListarNube(s.cloud_base_url.empty() ? vtNubeBaseDefecto : s.cloud_base_url, s.cloud_key, true);
    if (!ids) {
      writeJSON(w, 200, Json{{"ok", false}, {"error", ids.error().msg}});
      return;
    }
    writeJSON(w, 200, Json{{"ok", true}, {"modelos", *ids}, {"sugerido", vtElegirNube(*ids)}});
    return;
  }
  auto lista = vtListarLocales(s.ai_base_url, s.ai_key, true);
  if (!lista) {
    writeJSON(w, 200, Json{{"ok", false}, {"error", "el servidor local no responde: " + lista.error().msg}});
    return;
  }
  Json ids = lista->empty() ? Json(nullptr) : Json::array();
  for (const auto& m : *lista) ids.push_back(m.id);
  writeJSON(w, 200, Json{{"ok", true}, {"modelos", ids}, {"sugerido", lista->empty() ? "" : lista->front().id}});
}

void vtIAInicio() { addRoute(Route{"/panel/vanto/modelos", Guard::panel, vtModelosHandler}); }
