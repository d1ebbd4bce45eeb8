// The whole agent against a hostile client: deep nesting wherever a value can stand, heads and
// bodies far over every cap on every route, bytes that are not UTF-8, lone surrogates, numbers out
// of range, slow heads, broken chunks, floods of idle connections, a descriptor limit run dry.
// Afterwards the agent must still answer /ping, its panel and a tool call. Under the sanitizer
// build this runs the sanitized agent, so a memory fault anywhere fails it too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "http_test_util.h"

extern char** environ;

namespace {
const std::string kAgent = std::string(VANTO_BINARY_DIR) + "/vanto-control-windows";
const std::string kKey = "clave-de-prueba-hostil";

struct Agente {
  TempHome home;
  int port = freePort();
  pid_t pid = 0;
  std::string errPath;
  std::string token;

  // fdLimit > 0: the agent starts with that many descriptors, soft and hard.
  void start(rlim_t fdLimit = 0) {
    ASSERT_TRUE(makeDirs(cfgDir()));
    ASSERT_TRUE(writeFile(cfgPath(), R"({"device_id":"h1","device_name":"pc","port":)" + std::to_string(port) +
                                         R"(,"local_key":")" + kKey + R"(","remote_enabled":false})"));
    errPath = home.dir + "/agente.err";
    std::vector<char*> argv{const_cast<char*>(kAgent.c_str()), nullptr};
    if (fdLimit == 0) {
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_EQ(posix_spawn(&pid, kAgent.c_str(), &fa, nullptr, argv.data(), environ), 0);
      posix_spawn_file_actions_destroy(&fa);
    } else {
      int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      pid = fork();
      if (pid == 0) {  // only async-signal-safe calls until exec
        rlimit rl{fdLimit, fdLimit};
        setrlimit(RLIMIT_NOFILE, &rl);
        dup2(null, 1);
        dup2(err, 2);
        execve(kAgent.c_str(), argv.data(), environ);
        _exit(127);
      }
      ::close(err);
      ::close(null);
    }
    bool up = false;
    for (int i = 0; i < 300 && !up; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      up = send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").status == 200;
    }
    ASSERT_TRUE(up) << stderrText();
    RawReply page = send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto at = page.body.find("const TOKEN = \"");
    ASSERT_NE(at, std::string::npos);
    token = page.body.substr(at + 15, 32);
  }
  ~Agente() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  bool alive() {
    int st = 0;
    return waitpid(pid, &st, WNOHANG) == 0;
  }
  std::string stderrText() { return readFile(errPath).value_or(""); }

  // One request on its own connection; the reply, or status 0 when none came within the time.
  RawReply send(const std::string& bytes, int waitMs = 20000) {
    int s = connectLoopback(port);
    if (s < 0) return {};
    timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sendAll(s, bytes);
    ::shutdown(s, SHUT_WR);
    std::string pending;
    RawReply r = readReply(s, pending);
    ::close(s);
    return r;
  }
  std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Api-Key: " + kKey +
           "\r\nX-Panel-Token: " + token + "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  // What the owner and an AI client need: all three must answer.
  void expectServing(const std::string& after) {
    ASSERT_TRUE(alive()) << after << "\n" << stderrText();
    EXPECT_EQ(send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").status, 200) << after;
    RawReply st = send("GET /panel/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Panel-Token: " + token + "\r\n\r\n");
    EXPECT_EQ(st.status, 200) << after;
    RawReply call = send(post("/mcp", R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"info_sistema","arguments":{}}})"));
    EXPECT_EQ(call.status, 200) << after;
    auto j = parseJSON(call.body);
    ASSERT_TRUE(j) << after << ": " << call.body;
    EXPECT_FALSE((*j)["result"]["content"][0]["text"].get<std::string>().empty()) << after;
  }
};

std::string nest(size_t depth, const std::string& open, const std::string& close, const std::string& inner = "1") {
  std::string s;
  for (size_t i = 0; i < depth; i++) s += open;
  s += inner;
  for (size_t i = 0; i < depth; i++) s += close;
  return s;
}

// Every route of the core; the stop routes and the key regeneration only without credentials.
const std::vector<std::string> kRoutes = {"/ping", "/", "/panel/state", "/panel/save", "/panel/test",
                                          "/panel/conexiones", "/panel/ia-claves", "/panel/expulsar",
                                          "/panel/abrir-pagina", "/api/tools", "/api/funciones",
                                          "/api/openapi.json", "/api/info_sistema", "/mcp",
                                          "/.well-known/oauth-protected-resource", "/no/existe"};
const std::vector<std::string> kRefusedOnly = {"/panel/stop", "/api/_stop", "/panel/regen"};
}  // namespace

TEST(AgenteHostil, NoHostileRequestEndsTheAgent) {
  Agente a;
  a.start();
  ASSERT_FALSE(HasFatalFailure());

  // Slow heads all along: a byte every 50 ms on twenty connections.
  std::atomic<bool> done{false};
  std::thread slow([&] {
    std::vector<int> socks;
    for (int i = 0; i < 20; i++) socks.push_back(connectLoopback(a.port));
    std::string head = "GET /ping HTTP/1.1\r\nHost: x\r\nX-Lento: " + std::string(1000, 'z');
    for (size_t k = 0; k < head.size() && !done; k++) {
      for (int s : socks) ::send(s, &head[k], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int s : socks) ::close(s);
  });
  // And a thousand idle connections held open.
  std::vector<int> idle;
  for (int i = 0; i < 1000; i++) idle.push_back(connectLoopback(a.port));

  // Deep nesting at every place a value can stand.
  std::string deepA = nest(100000, "[", "]"), deepO = nest(100000, "{\"a\":", "}");
  for (const std::string& deep : {deepA, deepO}) {
    for (const std::string& body :
         {deep, "[" + deep + "]", R"({"id":1,"method":"tools/call","params":{"name":"info_sistema","arguments":{"x":)" + deep + "}}}",
          R"({"id":)" + deep + R"(,"method":"ping"})", R"({"id":1,"method":)" + deep + "}",
          R"({"id":1,"method":"tools/call","params":)" + deep + "}", R"([{"id":1,"method":"ping"},)" + deep + "]"})
      a.send(a.post("/mcp", body));
    for (const std::string& path : {"/api/info_sistema", "/panel/save", "/panel/ia-claves", "/panel/expulsar"})
      a.send(a.post(path, deep));
    a.send(a.post("/panel/test", R"({"tool":"info_sistema","args":{"x":)" + deep + "}}"));
    a.send(a.post("/panel/test", R"({"tool":)" + deep + "}"));
    a.send(a.post("/panel/save", R"({"device_name":"pc","disabled":)" + deep + "}"));
  }
  a.expectServing("deep nesting");

  // Oversized heads and bodies on every route.
  std::string bigField = std::string(400 * 1024, 'h');
  std::string bigBody(33u << 20, '[');
  for (const auto& path : kRoutes) {
    EXPECT_EQ(a.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + bigField + "\r\n\r\n").status, 431) << path;
    EXPECT_EQ(a.send("GET " + path + "?" + bigField + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 431) << path;
    a.send(a.post(path, bigBody));
  }
  for (const auto& path : kRefusedOnly) {
    a.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(bigBody.size()) +
           "\r\n\r\n" + bigBody);
    EXPECT_EQ(a.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + bigField + "\r\n\r\n").status, 431);
  }
  a.expectServing("oversized heads and bodies");

  // Bytes that are not UTF-8, lone surrogates, numbers out of range, in every field.
  for (const std::string& v : {std::string("\"\xFF\xFE\xC3\""), std::string(R"("\ud800")"), std::string(R"("\udfff\ud800x")"),
                               std::string("1e400"), std::string("-1e400"), std::string("-0"), std::string("-0.0"),
                               std::string("123456789012345678901234567890"), std::string("1e-400")}) {
    a.send(a.post("/mcp", R"({"jsonrpc":"2.0","id":)" + v + R"(,"method":"ping"})"));
    a.send(a.post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":)" + v + "}"));
    a.send(a.post("/mcp", R"({"id":1,"method":"tools/call","params":{"name":)" + v + R"(,"arguments":{"x":)" + v + "}}}"));
    a.send(a.post("/mcp", R"({"id":1,"method":"initialize","params":{"protocolVersion":)" + v +
                              R"(,"clientInfo":{"name":)" + v + R"(,"version":)" + v + "}}}"));
    a.send(a.post("/api/info_sistema", R"({"x":)" + v + "}"));
    a.send(a.post("/panel/test", R"({"tool":)" + v + R"(,"args":{"x":)" + v + "}}"));
    a.send(a.post("/panel/save", R"({"device_name":)" + v + R"(,"port":)" + v + "}"));
    a.send(a.post("/panel/ia-claves", R"({"accion":"nueva","nombre":)" + v + R"(,"permisos":)" + v + "}"));
    a.send(a.post("/panel/expulsar", R"({"id":)" + v + R"(,"desbloquear":)" + v + "}"));
  }
  a.send("GET /api/info_sistema?x=%FF%ED%A0%80&key=" + kKey + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  a.expectServing("bad bytes and numbers");

  // Broken framing.
  for (const std::string& raw : std::vector<std::string>{std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), std::string("GET /ping\r\n\r\n"),
        std::string("GET /ping HTTP/1.1\r\nsin dos puntos\r\n\r\n"),
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: " +
            kKey + "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhola\r\n0\r\n\r\n",
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: " + kKey + "\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffffff\r\n",
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhola!!!",
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\n",
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
        std::string("GET /\0ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 38), "GET http://127.0.0.1/ping HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /ping HTTP/1.0\r\n\r\n"})
    a.send(raw);
  std::string pipelined;
  for (int i = 0; i < 200; i++) pipelined += "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  a.send(pipelined);
  a.expectServing("broken framing");

  done = true;
  slow.join();
  for (int s : idle) ::close(s);
  a.expectServing("the end");
  EXPECT_EQ(a.stderrText().find("AddressSanitizer"), std::string::npos) << a.stderrText();
}

TEST(AgenteHostil, AConnectionFloodAtALowDescriptorLimitIsSurvived) {
  Agente a;
  a.start(256);
  ASSERT_FALSE(HasFatalFailure());
  // Far more connections than the agent has descriptors: some get 503, the rest wait in the
  // backlog while it runs dry; none of it may end the process.
  std::vector<int> flood;
  for (int i = 0; i < 800; i++) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in ad{};
    ad.sin_family = AF_INET;
    ad.sin_port = htons(static_cast<uint16_t>(a.port));
    ad.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(s, reinterpret_cast<sockaddr*>(&ad), sizeof ad);
    flood.push_back(s);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(a.alive()) << a.stderrText();
  for (int s : flood) ::close(s);
  bool back = false;
  for (int i = 0; i < 100 && !back; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    back = a.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", 2000).status == 200;
  }
  EXPECT_TRUE(back);
  a.expectServing("the flood");
}
