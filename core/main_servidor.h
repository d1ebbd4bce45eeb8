// The local HTTP server: our own request and reply records (so guards and handlers run without
// sockets), the route table that every module adds to, the two guards and the core panel routes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;      // "GET", "POST", ...
  std::string target;      // as sent: path and query
  std::string path;        // percent-decoded path
  std::string rawQuery;    // after "?", undecoded
  HttpHeaders headers;     // names as sent; looked up ignoring case
  std::string body;        // read up to the route's cap
  bool bodyCut = false;    // the body was longer than the cap
  std::string remoteAddr;  // "host:port" ("[v6]:port" for IPv6)

  // First value of a header ("" when absent).
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // Replaces every value of the header by one.
  void setHeader(std::string_view name, std::string value);
  // First value of a query parameter ("" when absent).
  std::string query(std::string_view name) const;
  // Every parameter in order, decoded (a name without "=" has an empty value).
  std::vector<std::pair<std::string, std::string>> queryParams() const;
};

// The reply of one request. Handlers fill status, headers and body; a handler that streams calls
// flush() to send the head and what it has so far, then write() goes straight to the peer.
struct HttpReply {
  int status = 200;
  HttpHeaders headers;
  std::string body;

  void setHeader(std::string_view name, std::string value);
  std::string header(std::string_view name) const;
  // Appends to the body, or sends at once once streaming. False when the peer is gone.
  bool write(std::string_view data);
  // Sends the head and the buffered body now (the connection closes after the handler).
  bool flush();
  bool streaming() const { return headSent; }

  // Set by the server: sends raw bytes to the peer.
  std::function<bool(std::string_view)> sink;
  bool headSent = false;
  bool headRequest = false;
};

// ---- replies --------------------------------------------------------------------------------

void writeJSON(HttpReply& w, int status, const Json& v);
void writeJSON(HttpReply& w, int status, const JRec& v);
// Plain-text refusal: "text/plain; charset=utf-8", nosniff, the message and a line end.
void httpError(HttpReply& w, const std::string& msg, int status);

// ---- request facts ----------------------------------------------------------------------------

// Host part of a "host:port" address (brackets of IPv6 removed); "" when it does not parse.
std::string peerHost(const std::string& remoteAddr);
bool isLoopback(const HttpRequest& r);
bool isLocalPanel(const HttpRequest& r);
// "local" for a loopback peer, else "red " and the peer's host address.
std::string originLabel(const HttpRequest& r);
// originLabel, the suffix, then " [" + X-Vanto-Quien (or "sin nombre") + "]".
std::string vtOrigen(const HttpRequest& r, const std::string& suffix);
// Query-string decoding ("+" is a blank, %XX escapes).
std::string urlDecode(std::string_view s, bool plusIsSpace);

// ---- route table ----------------------------------------------------------------------------

enum class Guard { none, panel, api };
using Handler = std::function<void(HttpReply&, HttpRequest&)>;

inline constexpr size_t kBodyNone = 0;
inline constexpr size_t kBodyAny = static_cast<size_t>(-1);
inline constexpr size_t kBody30MiB = 31457280;
inline constexpr size_t kBody64KiB = 65536;

struct Route {
  std::string path;  // ending in "/" serves its subtree
  Guard guard = Guard::none;
  Handler fn;
  size_t bodyCap = kBodyNone;  // bytes of the body read before the handler runs
  // Methods whose body is read (empty: every method).
  std::vector<std::string> bodyMethods;
};

// Every module adds its own routes at its start-up step (before the server starts); a later entry
// with the same path replaces the earlier one. No module lists another's routes.
void addRoute(Route r);
// The whole table as the modules added it.
std::vector<Route> mux();
// The route that serves a path: exact match, else the longest subtree, else "/".
const Route* matchRoute(const std::vector<Route>& table, const std::string& path);

// Guards: true when the handler may run; otherwise the refusal is already written.
bool panelGuard(HttpReply& w, HttpRequest& r);
bool apiGuard(HttpReply& w, HttpRequest& r);
bool runGuard(Guard g, HttpReply& w, HttpRequest& r);

// Where a request's body comes from. The server reads it from the socket, up to the route's cap,
// only once the guard has let the request pass; without a reader (tests) the body is already in
// the request and is cut to the cap here.
enum class BodyRead { ok, bad, gone };  // bad: a malformed body (chunk sizes); gone: the peer left
using BodyReader = std::function<BodyRead(HttpRequest&, size_t cap)>;

// One request through the table (guard, body, handler): the server's one path, which the tests
// drive without a socket. False when the peer left before the handler ran (nothing to answer).
bool serveRequest(const std::vector<Route>& table, HttpRequest& r, HttpReply& w, const BodyReader& readBody = nullptr);

// ---- server -----------------------------------------------------------------------------------

// Opens the port (or reopens it after a change of port or network setting) with the table of the
// moment; a failure is kept as portErrorText.
void startHTTP();
// Text of the last failure to open the port ("" while the server runs).
std::string portErrorText();
// The port the running server listens on (0 when none).
int serverPort();
// Shuts the running server down (tests and process end), as a restart's first step does, and
// waits for the request threads to end.
void stopHTTP();
// Test seam: caps on open connections and on requests served at once (0: the defaults, from the
// descriptor limit and 2048) for the servers started from then on.
void setServerLimitsForTests(size_t maxConns, size_t maxActive);
// Test seam: every request thread fails to start, as when the system has none left.
void failRequestThreadsForTests(bool fail);

// ---- relay status seen by the panel (owned by the relay module) ------------------------------

// Status text and last-contact time (hh:mm:ss, "" when none), read together under the relay lock.
std::pair<std::string, std::string> relayStatusForPanel();
// Under the relay lock: the tool list changed; then one signal on the relay wake-up, never waiting.
void relayToolsChangedAndWake();

// ---- routes of the tool channels and the stop routes ----------------------------------------

// The reply of one JSON-RPC message (raw bytes), as its JSON text; nothing for a notification.
std::optional<std::string> handleRPC(std::string_view message, const std::string& origin);
void vtMCPHandler(HttpReply& w, HttpRequest& r);
void vtToolsHandler(HttpReply& w, HttpRequest& r);
void vtToolAPIHandler(HttpReply& w, HttpRequest& r);
void vtFuncionesHandler(HttpReply& w, HttpRequest& r);
void vtOpenAPIHandler(HttpReply& w, HttpRequest& r);
// ---- start-up steps ---------------------------------------------------------------------------

// The server's own routes: the ping, the page, the panel's state, save, key, test and stop routes.
void servidorRutas();
void servidorInicio();
// The tool channels' routes: /mcp, /api/tools, /api/funciones, /api/openapi.json and /api/<tool>.
void mcpRutas();
void mcpInicio();

// Test seam: what the stop routes do after replying (empty: the stopped-by-you flag, then the end
// 300 ms later).
extern std::function<void()> vtDetenerProceso;
