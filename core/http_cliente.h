// The agent's one HTTP client (libcurl, set up here only): whole-exchange time-outs, a cap on the
// reply body, no redirects, TLS verified, connections shared by the requests of one client. The
// relay, the cloud tool loop, the requests to a running agent and every later subsystem use it.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/util.h"

struct CurlShare;  // connection cache shared by the requests of one client

// One client for many threads: every request gets its own handle and they share the connections.
struct HttpClient {
  clk::Ms timeout;  // whole exchange: connect, send, read
  size_t maxBody;   // bytes of the reply kept; the rest is not read
  std::mutex mu;
  std::shared_ptr<CurlShare> share;
  HttpClient(clk::Ms t, size_t cap) : timeout(t), maxBody(cap) {}
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// One exchange ("GET" sends no body). Redirects are never followed; only http and https are
// spoken; a proxy is never used for this PC's own addresses. A stop request ends the exchange
// early with an error.
Result<HttpAnswer> httpRequest(HttpClient& c, const std::string& method, const std::string& url,
                              const std::vector<std::string>& headers, const std::string& body,
                              std::stop_token st = {});
// POST body to url with the given header lines.
Result<HttpAnswer> httpPost(HttpClient& c, const std::string& url, const std::vector<std::string>& headers,
                           const std::string& body, std::stop_token st = {});
Result<HttpAnswer> httpGet(HttpClient& c, const std::string& url, const std::vector<std::string>& headers = {},
                          std::stop_token st = {});
// Drops the cached connections (the requests under way keep theirs until they end).
void closeIdle(HttpClient& c);

// Scheme and host of an address ("" when it does not parse).
std::pair<std::string, std::string> urlSchemeHost(const std::string& url);
// A host name or literal address that names this PC (localhost, 127.0.0.0/8, ::1, mapped forms).
bool isLoopbackHost(const std::string& host);
// A literal address of a private network (10/8, 172.16/12, 192.168/16, 169.254/16, fc00::/7,
// fe80::/10) or of this PC.
bool isLocalNetworkHost(const std::string& host);
