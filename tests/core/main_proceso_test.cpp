// The agent binary itself: single instance, the stopped-by-you flag and the command words.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <thread>

#include "core/json.h"
#include "core/main.h"
#include "core/win32.h"
#include "http_test_util.h"
#include "test_util.h"

extern char** environ;

namespace {
const std::string kAgent = std::string(VANTO_BINARY_DIR) + "/vanto-control-windows";

pid_t startAgent(std::vector<std::string> args) {
  std::vector<char*> argv{const_cast<char*>(kAgent.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  EXPECT_EQ(posix_spawn(&pid, kAgent.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Exit code when the process ends within the time, -1 while it still runs.
int waitExit(pid_t pid, std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void stopAgent(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A configuration on a free port, so that parallel tests never meet.
void writePort(int port) {
  ASSERT_TRUE(makeDirs(cfgDir()));
  ASSERT_TRUE(writeFile(cfgPath(), R"({"device_id":"p1","device_name":"pc","port":)" + std::to_string(port) +
                                       R"(,"local_key":"clave-de-prueba"})"));
}
}  // namespace

TEST(Agente, SecondInstanceEndsAtOnceWhileTheFirstRuns) {
  TempHome home;
  writePort(freePort());
  pid_t first = startAgent({});
  EXPECT_EQ(waitExit(first, std::chrono::milliseconds(800)), -1);
  pid_t second = startAgent({});
  EXPECT_EQ(waitExit(second, std::chrono::seconds(10)), 0);
  EXPECT_EQ(waitExit(first, std::chrono::milliseconds(100)), -1);
  stopAgent(first);
  // The first start wrote the file in its final form.
  auto j = parseJSON(*readFile(cfgPath()));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["local_key"], "");
  EXPECT_NE((*j)["local_key_protected"], "");
  EXPECT_TRUE((*j)["confirm_borrar"].get<bool>());
}

TEST(Agente, StoppedByYouFlagAndCommandWords) {
  TempHome home;
  writePort(freePort());
  vtMarcarDetenido();
  // Without an argument a valid flag ends the start silently.
  EXPECT_EQ(waitExit(startAgent({}), std::chrono::seconds(10)), 0);
  // Any other first argument starts anyway and leaves the flag.
  pid_t other = startAgent({"algo"});
  EXPECT_EQ(waitExit(other, std::chrono::milliseconds(800)), -1);
  stopAgent(other);
  EXPECT_TRUE(vtDetenidoVigente());
  // "/INICIAR" in any case removes the flag and starts.
  pid_t p = startAgent({"/INICIAR"});
  EXPECT_EQ(waitExit(p, std::chrono::milliseconds(800)), -1);
  stopAgent(p);
  EXPECT_FALSE(vtDetenidoVigente());
  // "/stop" writes the flag even when no agent answers, and ends.
  EXPECT_EQ(waitExit(startAgent({"--stop"}), std::chrono::seconds(10)), 0);
  EXPECT_TRUE(vtDetenidoVigente());
}

TEST(Agente, TheStopRouteEndsTheProcessWithZeroAfterItsTasksAreJoined) {
  TempHome home;
  int port = freePort();
  writePort(port);
  pid_t p = startAgent({});
  bool up = false;
  for (int i = 0; i < 200 && !(up = agentRunning(port)); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(up);
  auto t0 = std::chrono::steady_clock::now();
  vtPedirParada(port, "clave-de-prueba");
  int code = waitExit(p, std::chrono::seconds(10));
  EXPECT_EQ(code, 0);
  // Every loop of the agent ends on its stop: the end never waits out the three-second bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  if (code == -1) stopAgent(p);
  EXPECT_TRUE(vtDetenidoVigente());
}

// Under a file-size limit a large write fails with the system's error in the tool's answer; the
// agent goes on answering.
TEST(Agente, FileSizeLimitGivesAWriteErrorAndTheAgentGoesOn) {
  TempHome home;
  int port = freePort();
  writePort(port);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit lim{64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &lim);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(kAgent.c_str(), kAgent.c_str(), "/iniciar", nullptr);
    _exit(127);
  }
  auto ping = [&] { return httpOnce(port, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").status; };
  for (int i = 0; i < 200 && ping() != 200; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(ping(), 200);
  std::string dest = home.dir + "/grande.txt";
  Json call = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
               {"params", {{"name", "escribir_archivo"}, {"arguments", {{"ruta", dest}, {"contenido", std::string(200 * 1024, 'x')}}}}}};
  std::string body = call.dump();
  RawReply r = httpOnce(port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: clave-de-prueba\r\nContent-Type: application/json\r\n"
                              "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(r.status, 200);
  auto j = parseJSON(r.body);
  ASSERT_TRUE(j) << r.body;
  EXPECT_EQ((*j)["result"]["isError"], true) << r.body;
  std::string text = (*j)["result"]["content"][0].value("text", "");
  EXPECT_NE(text.find("File too large"), std::string::npos) << text;
  EXPECT_EQ(waitExit(pid, std::chrono::milliseconds(300)), -1) << "the agent ended";
  EXPECT_EQ(ping(), 200);
  stopAgent(pid);
}

// A notice box shown by the agent goes when the agent goes, however it ends.
TEST(AgenteX11, NoticeBoxesCloseWhenTheAgentEnds) {
  const char* disp = std::getenv("DISPLAY");
  if (!disp || !*disp) GTEST_SKIP() << "sin DISPLAY";
  if (::access(VANTO_BINARY_DIR "/vanto-caja", X_OK) != 0 || findProgram("setpriv").empty()) GTEST_SKIP() << "sin vanto-caja o setpriv";
  TempHome home;
  int port = freePort();
  writePort(port);
  pid_t pid = startAgent({"/iniciar"});
  auto ping = [&] { return httpOnce(port, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").status; };
  for (int i = 0; i < 200 && ping() != 200; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(ping(), 200);
  std::string caption = "Aviso que se va " + std::to_string(getpid());
  Json call = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
               {"params", {{"name", "notificar"}, {"arguments", {{"mensaje", "Hola"}, {"titulo", caption}, {"estilo", "globo"}}}}}};
  std::string body = call.dump();
  RawReply r = httpOnce(port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: clave-de-prueba\r\nContent-Type: application/json\r\n"
                              "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto shown = [&] {
    for (const auto& w : listWindows())
      if (w.title == caption) return true;
    return false;
  };
  bool up = false;
  for (int i = 0; i < 250 && !(up = shown()); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(up) << r.body;
  stopAgent(pid);  // SIGKILL: no clean-up of its own can run
  bool gone = false;
  for (int i = 0; i < 250 && !(gone = !shown()); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(gone) << "the notice outlived the agent";
}
