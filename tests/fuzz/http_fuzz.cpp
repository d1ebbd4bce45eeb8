// The request head and body reading of the real server: each input is the bytes a client sends on
// one connection (heads, bodies, chunks, pipelined requests), over loopback, then the close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>

#include "fuzz_comun.h"

namespace {
int connectTo(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  linger lg{1, 0};  // reset on close: no TIME_WAIT piles up over a long run
  setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  return s;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzSetUp();
  // A slow head ends at once here: the fuzzer waits for no time-out.
  clk::setScale(0.001);
  addRoute({"/panel/abrir-pagina", Guard::panel, [](HttpReply& w, HttpRequest&) { writeJSON(w, 200, Json{{"ok", true}}); }});
  startHTTP();
  if (serverPort() == 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int port = serverPort();
  // A save moved or closed it: its own restart may be on the way, else the next input starts it.
  for (int i = 0; i < 100 && port == 0; i++) {
    ::poll(nullptr, 0, 10);
    port = serverPort();
  }
  if (port == 0) {
    startHTTP();
    port = serverPort();
    if (port == 0) std::abort();  // the server did not survive
  }
  // A loaded machine may refuse one connection for a moment (a full backlog, a restart after a
  // save); a server that refuses for two seconds has stopped accepting.
  int s = -1;
  for (int i = 0; i < 200 && s < 0; i++) {
    if ((s = connectTo(port)) < 0) {
      ::poll(nullptr, 0, 10);
      if (int p = serverPort(); p != 0) port = p;
    }
  }
  if (s < 0) std::abort();
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(s, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(s, SHUT_WR);
  char buf[65536];
  for (;;) {
    pollfd pf{s, POLLIN, 0};
    if (::poll(&pf, 1, 5000) <= 0) break;  // a connection the server never ends is a finding too
    if (::recv(s, buf, sizeof buf, 0) <= 0) break;
  }
  ::close(s);
  return 0;
}
