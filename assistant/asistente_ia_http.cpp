// The brain's requests to model servers: a GET for the model lists (the core's client only posts)
// and the rule that a key never crosses an open network.
#include "assistant/asistente_ia_http.h"

#include <curl/curl.h>

#include <algorithm>

#include "core/main_remoto.h"

namespace {

struct Cuerpo {
  std::string body;
  size_t cap = 0;
  bool lleno = false;
};

size_t alCuerpo(char* p, size_t n, size_t m, void* ud) {
  auto* c = static_cast<Cuerpo*>(ud);
  size_t len = n * m;
  size_t room = c->cap > c->body.size() ? c->cap - c->body.size() : 0;
  c->body.append(p, std::min(len, room));
  if (len > room) {
    c->lleno = true;
    return 0;  // nothing past the cap is read: the exchange ends here with what was kept
  }
  return len;
}

}  // namespace

Status vtClaveSegura(const std::string& url, const std::string& key) {
  if (key.empty()) return ok();
  auto [scheme, host] = urlSchemeHost(url);
  if (scheme == "https" || (scheme == "http" && isLocalNetworkHost(host))) return ok();
  return fail("la clave de la IA solo se envía por https (o a un servidor de esta PC o de la red local)");
}

Result<HttpAnswer> vtHttpGet(const std::string& url, const std::string& key, clk::Ms timeout, size_t cap) {
  if (auto st = vtClaveSegura(url, key); !st) return std::unexpected(st.error());
  static const bool iniciado = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)iniciado;
  CURL* h = curl_easy_init();
  if (!h) return fail("no se pudo preparar la petición HTTP");
  Cuerpo sink;
  sink.cap = cap;
  curl_slist* hl = nullptr;
  std::string auth = "Authorization: Bearer " + key;
  if (!key.empty()) hl = curl_slist_append(hl, auth.c_str());
  char err[CURL_ERROR_SIZE] = {};
  auto [scheme, host] = urlSchemeHost(url);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (hl) curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, alCuerpo);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout.count())));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // a redirect would carry the key elsewhere
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  if (isLoopbackHost(host)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  curl_slist_free_all(hl);
  if (rc == CURLE_WRITE_ERROR && sink.lleno) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    std::string why = err[0] ? std::string(err) : curl_easy_strerror(rc);
    return fail("Get " + host + ": " + validUtf8(trim(why)));
  }
  return HttpAnswer{status, std::move(sink.body)};
}
