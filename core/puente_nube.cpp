// The cloud tool loop: one conversation in the chat-completions layout, the model asking for tool
// calls round after round until it answers in words or the step limit is reached.
#include "core/puente_nube.h"

#include <set>

#include "core/main.h"
#include "core/main_remoto.h"
#include "core/puente.h"


Status vtUsoPermitir(const std::string& base, const std::string& model, const std::string& key,
                     const std::string& kind) {
  return ganchos.usoPermitir ? ganchos.usoPermitir(base, model, key, kind) : ok();
}

void vtUsoRegistrar(const std::string& base, const std::string& model, const std::string& key,
                    const std::string& kind, const std::string& reply) {
  if (ganchos.usoRegistrar) ganchos.usoRegistrar(base, model, key, kind, reply);
}

std::string vtQuitarPiensa(const std::string& text) {
  static constexpr std::string_view open = "<think>", close = "</think>";
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t o = text.find(open, pos);
    if (o == std::string::npos) {
      out.append(text, pos);
      break;
    }
    out.append(text, pos, o - pos);
    size_t c = text.find(close, o + open.size());
    if (c == std::string::npos) break;
    pos = c + close.size();
  }
  return trim(out);
}

namespace {

constexpr size_t kToolTextMax = 6000;
constexpr size_t kErrorBodyMax = 200;
constexpr size_t kImagesPerExchange = 2;
constexpr const char* kOrderTool = "vanto_orden";

Json argsOf(const Json& fn) {
  if (!fn.is_object()) return Json::object();
  auto it = fn.find("arguments");
  if (it == fn.end()) return Json::object();
  if (it->is_object()) return *it;
  if (it->is_string()) {
    auto j = parseJSON(it->get_ref<const std::string&>());
    if (j && j->is_object()) return *j;
  }
  return Json::object();
}

}  // namespace

Result<std::string> vtAgenteHerramientas(const std::string& base, const std::string& model, const std::string& key,
                                         const std::string& kind, const VtRunner& runner, const std::string& system,
                                         const std::vector<Json>& history, const std::string& user, int steps) {
  Json messages = Json::array();
  messages.push_back({{"role", "system"}, {"content", system}});
  for (const auto& m : history) messages.push_back(m);
  messages.push_back({{"role", "user"}, {"content", user}});
  const std::vector<Json> tools = vtFuncionesOpenAI({kOrderTool});

  std::string url = base;
  if (endsWith(url, "/")) url.pop_back();
  url += "/chat/completions";
  // The provider's key never crosses an open network: https, or a server on this PC or the LAN.
  if (!key.empty()) {
    auto [scheme, host] = urlSchemeHost(url);
    if (scheme != "https" && !(scheme == "http" && isLocalNetworkHost(host)))
      return fail("la clave de la IA solo se envía por https (o a un servidor de esta PC o de la red local)");
  }
  std::vector<std::string> headers = {"Content-Type: application/json"};
  if (!key.empty()) headers.push_back("Authorization: Bearer " + key);
  HttpClient client(std::chrono::seconds(70), 8u << 20);

  for (int used = 0;; ++used) {
    if (used >= steps) return fail("la tarea necesitó demasiados pasos");
    Json body = {{"model", model}, {"messages", messages}, {"tools", tools}, {"tool_choice", "auto"},
                 {"max_tokens", 900}, {"temperature", 0.4}};
    std::string enc = encodeJSON(body);
    TRY(vtUsoPermitir(base, model, key, kind));

    auto r = TRY(httpPost(client, url, headers, enc));
    if (r.status != 200) {
      return fail("HTTP " + std::to_string(r.status) + ": " +
                  std::string(cutBytes(trim(validUtf8(r.body)), kErrorBodyMax)));
    }
    vtUsoRegistrar(base, model, key, kind, r.body);

    auto reply = parseJSON(r.body);
    if (!reply || !reply->is_object()) return fail("respuesta vacía de la IA");
    auto ch = reply->find("choices");
    if (ch == reply->end() || !ch->is_array() || ch->empty()) return fail("respuesta vacía de la IA");
    const Json& choice = (*ch)[0];
    Json msg = choice.is_object() && choice.contains("message") && choice["message"].is_object() ? choice["message"]
                                                                                                 : Json::object();
    auto calls = msg.find("tool_calls");
    if (calls == msg.end() || !calls->is_array() || calls->empty()) {
      return vtQuitarPiensa(jStr(msg, "content"));
    }

    Json callList = *calls;
    msg["role"] = "assistant";
    messages.push_back(msg);
    std::vector<std::pair<std::string, std::string>> images;  // media type, base64
    for (const auto& call : callList) {
      std::string id = call.is_object() ? jStr(call, "id") : "";
      Json fn = call.is_object() && call.contains("function") ? call["function"] : Json();
      std::string name = fn.is_object() ? jStr(fn, "name") : "";
      Json args = argsOf(fn);

      ToolResult res;
      if (name.empty() || name == kOrderTool) {
        res = ToolResult{{textItem("herramienta no disponible")}, true};
      } else {
        res = runner(name, args);
      }

      std::string joined;
      bool first = true;
      auto add = [&](const std::string& t) {
        if (!first) joined += "\n";
        joined += t;
        first = false;
      };
      for (const auto& item : res.content) {
        std::string type = jStr(item, "type");
        if (type == "text") {
          add(validUtf8(jStr(item, "text")));
        } else if (type == "image") {
          std::string data = jStr(item, "data");
          if (data.empty() || images.size() >= kImagesPerExchange) continue;
          images.emplace_back(jStr(item, "mimeType"), std::move(data));
          add("(imagen adjunta en el siguiente mensaje)");
        }
      }
      std::string text = res.isError ? "ERROR: " + joined : joined;
      messages.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", cutEllipsis(text, kToolTextMax)}});
    }
    if (!images.empty()) {
      Json parts = Json::array();
      parts.push_back({{"type", "text"}, {"text", "Esto es lo que devolvió la herramienta (captura):"}});
      for (const auto& [mime, data] : images)
        parts.push_back({{"type", "image_url"}, {"image_url", {{"url", "data:" + mime + ";base64," + data}}}});
      messages.push_back({{"role", "user"}, {"content", parts}});
    }
  }
}
