// A small HTTP/1.1 load client for the side-by-side benchmarks: N keep-alive connections, each
// sending its share of requests one after another and timing every one, then one JSON line with
// the percentiles. Only loopback addresses are accepted, and the run is bounded in count and time.
//
//   carga --port P [--path /ping] [--conns 1] [--requests 5000] [--warmup 50] [--max-seconds 60]
//         [--method GET] [--body TEXT] [--header "Name: value"]... [--idle N]
//
// --idle N first opens N more connections that send nothing (every other one stops half-way
// through a request head) and holds them open during the timed run; the JSON line then says how
// many the server still held open at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string path = "/ping";
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;
  int conns = 1;
  long requests = 5000;
  long warmup = 50;
  double maxSeconds = 60;
  int idle = 0;
};

struct Conn {
  int fd = -1;
  std::string buf;  // bytes read past the previous reply
};

bool connectTo(const Options& o, Conn& c) {
  if (c.fd >= 0) close(c.fd);
  c.buf.clear();
  c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.fd < 0) return false;
  int one = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};
  setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(o.port));
  inet_pton(AF_INET, o.host.c_str(), &a.sin_addr);
  if (connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(c.fd);
    c.fd = -1;
    return false;
  }
  return true;
}

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool readMore(Conn& c) {
  char tmp[16384];
  ssize_t n = recv(c.fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  c.buf.append(tmp, static_cast<size_t>(n));
  return true;
}

bool iequalsPrefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); i++)
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

// Reads one whole reply. status is the HTTP status; keep is false when the peer will close.
bool readReply(Conn& c, int& status, bool& keep) {
  size_t end;
  while ((end = c.buf.find("\r\n\r\n")) == std::string::npos)
    if (!readMore(c)) return false;
  std::string_view head(c.buf.data(), end);
  status = 0;
  if (head.size() > 12) status = std::atoi(std::string(head.substr(9, 3)).c_str());
  long length = -1;
  bool chunked = false;
  keep = head.substr(0, 8) == "HTTP/1.1";
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, (next == std::string_view::npos ? head.size() : next) - pos - 2);
    if (iequalsPrefix(line, "content-length:")) length = std::atol(std::string(line.substr(15)).c_str());
    if (iequalsPrefix(line, "transfer-encoding:") && line.find("chunked") != std::string_view::npos) chunked = true;
    if (iequalsPrefix(line, "connection:") && line.find("close") != std::string_view::npos) keep = false;
    pos = next;
  }
  size_t at = end + 4;
  if (chunked) {
    for (;;) {
      size_t eol;
      while ((eol = c.buf.find("\r\n", at)) == std::string::npos)
        if (!readMore(c)) return false;
      long size = std::strtol(c.buf.c_str() + at, nullptr, 16);
      at = eol + 2;
      while (c.buf.size() < at + static_cast<size_t>(size) + 2)
        if (!readMore(c)) return false;
      at += static_cast<size_t>(size) + 2;
      if (size == 0) break;
    }
  } else if (length >= 0) {
    while (c.buf.size() < at + static_cast<size_t>(length))
      if (!readMore(c)) return false;
    at += static_cast<size_t>(length);
  } else {
    while (readMore(c)) {}
    at = c.buf.size();
    keep = false;
  }
  c.buf.erase(0, at);
  return true;
}

bool loopbackHost(const std::string& h) {
  in_addr a{};
  if (inet_pton(AF_INET, h.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

double pct(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size()));
  return sorted[std::min(i, sorted.size() - 1)];
}

int usage(const char* why) {
  std::fprintf(stderr, "carga: %s\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage("falta el valor de una opción");
    std::string v = argv[++i];
    if (a == "--host") o.host = v;
    else if (a == "--port") o.port = std::atoi(v.c_str());
    else if (a == "--path") o.path = v;
    else if (a == "--method") o.method = v;
    else if (a == "--body") o.body = v;
    else if (a == "--header") o.headers.push_back(v);
    else if (a == "--conns") o.conns = std::atoi(v.c_str());
    else if (a == "--requests") o.requests = std::atol(v.c_str());
    else if (a == "--warmup") o.warmup = std::atol(v.c_str());
    else if (a == "--max-seconds") o.maxSeconds = std::atof(v.c_str());
    else if (a == "--idle") o.idle = std::atoi(v.c_str());
    else return usage("opción desconocida");
  }
  if (!loopbackHost(o.host)) return usage("solo direcciones de loopback (127.0.0.0/8)");
  if (o.port < 1 || o.port > 65535) return usage("puerto inválido");
  o.conns = std::clamp(o.conns, 1, 1024);
  o.requests = std::clamp<long>(o.requests, 1, 10'000'000);
  o.warmup = std::clamp<long>(o.warmup, 0, 100'000);
  o.maxSeconds = std::clamp(o.maxSeconds, 1.0, 600.0);
  o.idle = std::clamp(o.idle, 0, 10000);

  std::vector<Conn> idle(static_cast<size_t>(o.idle));
  if (o.idle > 0) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    for (size_t i = 0; i < idle.size(); i++) {
      if (!connectTo(o, idle[i])) return usage("no pude abrir las conexiones ociosas");
      if (i % 2) sendAll(idle[i].fd, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
  }

  std::string req = o.method + " " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.port) + "\r\n";
  for (const auto& h : o.headers) req += h + "\r\n";
  if (!o.body.empty() || o.method == "POST")
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(o.body.size()) + "\r\n";
  req += "\r\n" + o.body;

  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.maxSeconds));
  std::vector<std::vector<double>> lat(static_cast<size_t>(o.conns));
  std::atomic<long> errors{0}, reconnects{0};
  std::atomic<bool> timedOut{false};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point start, stop;

  auto worker = [&](int idx) {
    long share = o.requests / o.conns + (idx < o.requests % o.conns ? 1 : 0);
    auto& mine = lat[static_cast<size_t>(idx)];
    mine.reserve(static_cast<size_t>(share));
    Conn c;
    bool ok = connectTo(o, c);
    for (long i = 0; ok && i < o.warmup; i++) {
      int st;
      bool keep;
      if (!sendAll(c.fd, req) || !readReply(c, st, keep)) ok = connectTo(o, c);
      else if (!keep) ok = connectTo(o, c);
    }
    ready++;
    while (!go.load()) std::this_thread::yield();
    for (long i = 0; i < share; i++) {
      if (Clock::now() > deadline) {
        timedOut = true;
        break;
      }
      if (c.fd < 0 && !connectTo(o, c)) {
        errors++;
        continue;
      }
      auto t0 = Clock::now();
      int st = 0;
      bool keep = false;
      bool got = sendAll(c.fd, req) && readReply(c, st, keep);
      auto t1 = Clock::now();
      if (!got || st != 200) {
        errors++;
        connectTo(o, c);
        continue;
      }
      mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      if (!keep) {
        reconnects++;
        connectTo(o, c);
      }
    }
    if (c.fd >= 0) close(c.fd);
  };

  std::vector<std::thread> ts;
  for (int i = 0; i < o.conns; i++) ts.emplace_back(worker, i);
  while (ready.load() < o.conns) std::this_thread::yield();
  start = Clock::now();
  go = true;
  for (auto& t : ts) t.join();
  stop = Clock::now();

  // An idle connection the server closed reads as the end of the stream (or a reset).
  int idleOpen = 0;
  for (auto& c : idle) {
    pollfd pf{c.fd, POLLIN, 0};
    char b;
    bool closed = poll(&pf, 1, 0) > 0 && recv(c.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    idleOpen += !closed;
    close(c.fd);
  }

  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  double sum = 0;
  for (double x : all) sum += x;
  double secs = std::chrono::duration<double>(stop - start).count();
  std::printf(
      "{\"conns\":%d,\"requests\":%zu,\"errors\":%ld,\"reconnects\":%ld,\"timed_out\":%s,"
      "\"p50_us\":%.1f,\"p95_us\":%.1f,\"p99_us\":%.1f,\"mean_us\":%.1f,\"rps\":%.0f,"
      "\"idle\":%d,\"idle_open\":%d}\n",
      o.conns, all.size(), errors.load(), reconnects.load(), timedOut ? "true" : "false", pct(all, 50), pct(all, 95),
      pct(all, 99), all.empty() ? 0.0 : sum / static_cast<double>(all.size()),
      secs > 0 ? static_cast<double>(all.size()) / secs : 0.0, o.idle, idleOpen);
  return all.empty() ? 1 : 0;
}
