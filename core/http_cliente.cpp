// The one HTTP client of the agent (see the header).
#include "core/http_cliente.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>

// Runs single HTTP exchanges through libcurl and tells whether a host is this PC or on a local
// network. httpGet and httpPost go through httpRequest, which takes the client's CurlShare, made
// on first use, sets up a fresh easy handle and lets libcurl call onBody and onProgress with a
// Sink that holds the reply, its cap and the stop token. urlSchemeHost supplies the host for the
// proxy decision and the error texts. CurlShare keeps the connection, DNS and TLS session caches,
// with one mutex per libcurl data kind, and must outlive the handles attached to it.
struct CurlShare {
  CURLSH* sh = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* u) {
    static_cast<CurlShare*>(u)->locks[d].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* u) { static_cast<CurlShare*>(u)->locks[d].unlock(); }

  CurlShare() {
    sh = curl_share_init();
    // A failed init leaves sh null; httpRequest then runs without shared caches instead of
    // failing.
    if (!sh) return;
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~CurlShare() {
    if (sh) curl_share_cleanup(sh);
  }
  // libcurl holds this object's address as callback data, and a copy would clean up the same sh
  // twice.
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;
};

namespace {

// libcurl's global set-up has to come before other use of the library; call_once makes threads
// that arrive together wait until it is done.
void curlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  size_t cap = 0;
  bool full = false;
  std::stop_token st;
};

// Returning fewer bytes than were offered makes libcurl stop with CURLE_WRITE_ERROR; full lets
// httpRequest tell this stop from a real failure. A body of exactly cap bytes fits and does not
// set it.
size_t onBody(char* p, size_t size, size_t n, void* u) {
  auto* s = static_cast<Sink*>(u);
  size_t len = size * n;
  size_t room = s->cap - s->body.size();
  if (len > room) {
    // What lies past the cap is not read: keep what fits and end the transfer here.
    s->body.append(p, room);
    s->full = true;
    return 0;
  }
  s->body.append(p, len);
  return len;
}

// A nonzero result makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which httpRequest reports
// as cancelled.
int onProgress(void* u, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Sink*>(u)->st.stop_requested() ? 1 : 0;
}

bool parseV4(const std::string& h, in_addr& a) { return inet_pton(AF_INET, h.c_str(), &a) == 1; }
// Takes h by value because it trims it: inet_pton accepts neither the brackets that a URL puts
// around an IPv6 host nor a zone, so "[fe80::1%eth0]" is cut to "fe80::1".
bool parseV6(std::string h, in6_addr& a) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (auto pct = h.find('%'); pct != std::string::npos) h.resize(pct);  // zone id
  return inet_pton(AF_INET6, h.c_str(), &a) == 1;
}

}  // namespace

std::pair<std::string, std::string> urlSchemeHost(const std::string& url) {
  curlGlobal();
  CURLU* u = curl_url();
  if (!u) return {};
  std::pair<std::string, std::string> out;
  // No flags are passed, so an address without a scheme does not parse and both strings come back
  // empty.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* s = nullptr;
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
      out = {lower(s), lower(h)};
    }
    // Both strings belong to the caller; curl_free accepts null when a part was not obtained.
    curl_free(s);
    curl_free(h);
  }
  curl_url_cleanup(u);
  return out;
}

bool isLoopbackHost(const std::string& host) {
  std::string h = lower(host);
  if (h == "localhost" || endsWith(h, ".localhost")) return true;
  in_addr a4{};
  if (parseV4(h, a4)) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (parseV6(h, a6)) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

bool isLocalNetworkHost(const std::string& host) {
  if (isLoopbackHost(host)) return true;
  auto v4private = [](uint32_t a) {
    return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168) ||
           (a >> 16) == (169u << 8 | 254);
  };
  in_addr a4{};
  if (parseV4(host, a4)) return v4private(ntohl(a4.s_addr));
  in6_addr a6{};
  if (parseV6(host, a6)) {
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      const uint8_t* b = a6.s6_addr + 12;
      return v4private(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
    }
    // Masking the lowest bit lets both fc and fd match, the two first bytes of fc00::/7.
    return (a6.s6_addr[0] & 0xFE) == 0xFC || IN6_IS_ADDR_LINKLOCAL(&a6);
  }
  return false;
}

Result<HttpAnswer> httpRequest(HttpClient& c, const std::string& method, const std::string& url,
                              const std::vector<std::string>& headers, const std::string& body, std::stop_token st) {
  curlGlobal();
  std::shared_ptr<CurlShare> share;
  {
    std::lock_guard l(c.mu);
    if (!c.share) c.share = std::make_shared<CurlShare>();
    // This own reference keeps the share alive until the handle is cleaned up, even if closeIdle
    // drops the client's meanwhile. The lock covers only this step, not the transfer.
    share = c.share;
  }
  CURL* h = curl_easy_init();
  if (!h) return fail("no se pudo preparar la petición HTTP");
  Sink sink;
  sink.cap = c.maxBody;
  sink.st = st;
  curl_slist* hl = nullptr;
  for (const auto& line : headers) hl = curl_slist_append(hl, line.c_str());
  hl = curl_slist_append(hl, "Expect:");  // no 100-continue round trip for large bodies
  char err[CURL_ERROR_SIZE] = {};

  // Tests shrink time through the clock seam; a floor keeps a loaded machine from failing
  // ordinary loopback requests.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clk::real(c.timeout)).count();
  // At least 1000 ms, but no more than the client's own setting: a timeout of 60000 shrunk to 200
  // becomes 1000, while one of 300 stays at 300.
  ms = std::min<long long>(std::max<long long>(ms, 1000), c.timeout.count());

  auto [scheme, host] = urlSchemeHost(url);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy this data, so body must stay unchanged until the transfer ends. The
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // libcurl calls the progress function only with NOPROGRESS off; without this a stop request
  // would go unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
  // Keeps libcurl from using signals for time-outs, which do not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // a redirect would carry our headers elsewhere
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  if (share->sh) curl_easy_setopt(h, CURLOPT_SHARE, share->sh);
  // "*" turns the proxy off for this request, including one set through the environment.
  if (isLoopbackHost(host)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // Must be read before the cleanup frees the handle. HTTP error codes such as 404, and redirects,
  // reach the caller as an ordinary answer with this status.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  curl_slist_free_all(hl);

  // A reply cut at the cap counts as a success with a shortened body; other write errors remain
  // errors.
  if (rc == CURLE_WRITE_ERROR && sink.full) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("petición cancelada", ErrorKind::cancelado);
    std::string why = err[0] ? std::string(err) : curl_easy_strerror(rc);
    // The verb as Go's client names it ("Post", "Get"), which the relay's messages keep.
    std::string verb = method.empty() ? "" : method.substr(0, 1) + lower(method.substr(1));
    return fail(verb + " " + host + ": " + validUtf8(trim(why)),
                rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::tiempo : ErrorKind::otro);
  }
  return HttpAnswer{status, std::move(sink.body)};
}

Result<HttpAnswer> httpPost(HttpClient& c, const std::string& url, const std::vector<std::string>& headers,
                           const std::string& body, std::stop_token st) {
  return httpRequest(c, "POST", url, headers, body, st);
}

Result<HttpAnswer> httpGet(HttpClient& c, const std::string& url, const std::vector<std::string>& headers,
                          std::stop_token st) {
  return httpRequest(c, "GET", url, headers, "", st);
}

void closeIdle(HttpClient& c) {
  std::lock_guard l(c.mu);
  c.share.reset();  // requests under way hold their own reference
}

