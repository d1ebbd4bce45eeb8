// A small HTTP/1.1 server on 127.0.0.1 for the fakes of outside peers: one thread per connection,
// one request per connection, replies scripted by the test (stalls, hang-ups and garbage included).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/util.h"

struct FakeRequest {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  int stallMs = 0;               // wait this long (or until the server stops) before answering
  bool hangUp = false;           // close the connection without a reply
  std::function<void()> before;  // runs in the connection's thread before the reply is written
};

class FakeHttp {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  explicit FakeHttp(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 128);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeHttp() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard l(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(fd_);
  }
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void acceptLoop() {
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (stopping_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard l(mu_);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  static bool readRequest(int c, FakeRequest& r) {
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf;
    char tmp[65536];
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, n);
    }
    std::string head = buf.substr(0, end);
    std::string rest = buf.substr(end + 4);
    auto lines = split(head, '\n');
    if (lines.empty()) return false;
    auto first = split(trim(lines[0]), ' ');
    if (first.size() < 2) return false;
    r.method = first[0];
    r.target = first[1];
    for (size_t i = 1; i < lines.size(); ++i) {
      std::string ln = trim(lines[i]);
      auto colon = ln.find(':');
      if (colon == std::string::npos) continue;
      r.headers[lower(trim(ln.substr(0, colon)))] = trim(ln.substr(colon + 1));
    }
    int64_t len = 0;
    parseInt(r.header("content-length"), len);
    while (static_cast<int64_t>(rest.size()) < len) {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      rest.append(tmp, n);
    }
    r.body = rest.substr(0, static_cast<size_t>(len));
    return true;
  }

  static void sendAll(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  void serve(int c) {
    FakeRequest req;
    if (readRequest(c, req)) {
      FakeResponse res = handler_(req);
      if (res.before) res.before();
      if (res.stallMs > 0) {
        std::unique_lock l(mu_);
        cv_.wait_for(l, std::chrono::milliseconds(res.stallMs), [this] { return stopping_; });
      }
      if (!res.hangUp) {
        std::string out = "HTTP/1.1 " + std::to_string(res.status) + " X\r\nContent-Type: " + res.contentType +
                          "\r\nContent-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n";
        for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
        out += "\r\n";
        sendAll(c, out);
        sendAll(c, res.body);
      }
    }
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};
