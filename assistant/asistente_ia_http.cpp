// The brain's requests to model servers: a GET for the model lists through the core's one client,
// and the rule that a key never crosses an open network.
#include "assistant/asistente_ia_http.h"

#include "core/http_cliente.h"

Status vtClaveSegura(const std::string& url, const std::string& key) {
  if (key.empty()) return ok();
  auto [scheme, host] = urlSchemeHost(url);
  if (scheme == "https" || (scheme == "http" && isLocalNetworkHost(host))) return ok();
  return fail("la clave de la IA solo se envía por https (o a un servidor de esta PC o de la red local)");
}

Result<HttpAnswer> vtHttpGet(const std::string& url, const std::string& key, clk::Ms timeout, size_t cap) {
  TRY(vtClaveSegura(url, key));
  HttpClient c(timeout, cap);
  std::vector<std::string> headers;
  if (!key.empty()) headers.push_back("Authorization: Bearer " + key);
  return httpGet(c, url, headers);
}
