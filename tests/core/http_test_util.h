// Helpers of the server tests: requests run through the route table without a socket, a clean
// configuration and registry per test, and a tiny blocking HTTP client for the real-socket cases.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "core/json.h"
#include "core/main.h"
#include "core/main_servidor.h"
#include "core/puente.h"
#include "core/tools.h"
#include "core/win32.h"
#include "test_util.h"

inline void setCfg(const Config& c) {
  std::unique_lock l(cfgMu);
  cfg = c;
}

struct Req {
  std::string method = "GET";
  std::string target = "/";
  HttpHeaders headers;
  std::string body;
  std::string remote = "127.0.0.1:50000";
};

inline HttpRequest makeRequest(const Req& q) {
  HttpRequest r;
  r.method = q.method;
  r.target = q.target;
  auto at = q.target.find('?');
  r.path = urlDecode(q.target.substr(0, at), false);
  if (at != std::string::npos) r.rawQuery = q.target.substr(at + 1);
  r.headers = q.headers;
  r.body = q.body;
  r.remoteAddr = q.remote;
  return r;
}

inline HttpReply serve(const Req& q) {
  HttpRequest r = makeRequest(q);
  HttpReply w;
  serveRequest(mux(), r, w);
  return w;
}

inline Json replyJson(const HttpReply& w) {
  auto j = parseJSON(w.body);
  return j ? *j : Json("<<not json: " + w.body + ">>");
}

inline bool dpapiWorks() { return vtDPAPI("x", true).has_value(); }

// Fresh registry with a few tools, fresh configuration and bridge tables in a temporary home.
struct ServerFixtureBase {
  TempHome home;
  Config base;
  std::vector<std::pair<std::string, Json>> calls;  // tool runs seen (name, args)
  std::mutex callsMu;

  ServerFixtureBase() {
    resetRegistryForTests();
    categoryLabels = {{"pantalla", "Capturas de pantalla"}, {"entrada", "Mouse y teclado"},
                      {"apps", "Apps, procesos y ventanas"}, {"archivos", "Archivos y carpetas"},
                      {"comandos", "Comandos CMD / PowerShell"}, {"sistema", "Sistema (volumen, portapapeles, voz, avisos)"},
                      {"energia", "Energía (apagar, reiniciar, suspender, bloquear, encender otras PC)"}};
    addTool("captura_pantalla", "pantalla", "Captura la pantalla.");
    addTool("clic", "entrada", "Hace clic.");
    addTool("ejecutar_comando", "comandos", "Ejecuta un comando.");
    addTool("volumen", "sistema", std::string(1500, 'v'));
    base.device_id = "dev1";
    base.device_name = "pc";
    base.port = 8765;
    base.local_key = std::string(40, 'a');
    setCfg(base);
    panelToken = "0123456789abcdef0123456789abcdef";
    vtPuenteOlvidar();
    ganchos.controlAcceso = vtControlAcceso;
  }
  ~ServerFixtureBase() {
    ganchos.controlAcceso = nullptr;
    vtPuenteOlvidar();
    resetRegistryForTests();
  }
  void addTool(const std::string& name, const std::string& cat, const std::string& desc) {
    reg(Tool{name, desc, cat, schema({{"x", pNum("x")}}), [this, name](Json& a) -> Result<ToolResult> {
               std::lock_guard l(callsMu);
               calls.emplace_back(name, a);
               return txt("hecho " + name);
             }});
  }
  HttpHeaders panelHeaders() { return {{"Host", "127.0.0.1:8765"}, {"X-Panel-Token", panelToken}}; }
  HttpReply panel(const std::string& path, const std::string& body = "", const std::string& method = "POST") {
    return serve({method, path, panelHeaders(), body});
  }
  HttpReply api(const std::string& method, const std::string& target, const std::string& body = "",
                HttpHeaders extra = {}) {
    HttpHeaders h = {{"Host", "127.0.0.1:8765"}, {"X-Api-Key", base.local_key}};
    for (auto& kv : extra) h.push_back(kv);
    return serve({method, target, h, body});
  }
};

// ---- a blocking client for the real-socket cases ---------------------------------------------

inline int connectLoopback(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  timeval tv{120, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

inline bool sendAll(int s, std::string_view d) {
  while (!d.empty()) {
    ssize_t n = ::send(s, d.data(), d.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    d.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct RawReply {
  int status = 0;
  std::string head, body;
};

// Reads one reply with a Content-Length (or up to the close).
inline RawReply readReply(int s, std::string& pending) {
  RawReply r;
  char b[65536];
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(s, b, sizeof b, 0);
    if (n <= 0) return r;
    pending.append(b, static_cast<size_t>(n));
  }
  r.head = pending.substr(0, end + 4);
  pending.erase(0, end + 4);
  r.status = std::atoi(r.head.c_str() + 9);
  long long len = -1;
  std::string lh = lower(r.head);
  if (auto p = lh.find("content-length: "); p != std::string::npos) len = std::atoll(lh.c_str() + p + 16);
  while (len < 0 || static_cast<long long>(pending.size()) < len) {
    ssize_t n = ::recv(s, b, sizeof b, 0);
    if (n <= 0) break;
    pending.append(b, static_cast<size_t>(n));
  }
  size_t take = len < 0 ? pending.size() : std::min<size_t>(pending.size(), static_cast<size_t>(len));
  r.body = pending.substr(0, take);
  pending.erase(0, take);
  return r;
}

inline RawReply httpOnce(int port, const std::string& request) {
  int s = connectLoopback(port);
  if (s < 0) return {};
  sendAll(s, request);
  std::string pending;
  RawReply r = readReply(s, pending);
  ::close(s);
  return r;
}
