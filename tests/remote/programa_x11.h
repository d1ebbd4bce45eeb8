// Test programs of the remote X11 suites: a program with its stdout on a pipe, read line by line,
// and the xeco test window built on it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/captura.h"
#include "core/util.h"
#include "core/win32.h"

extern char** environ;

namespace pruebas_remoto {

inline bool esperar(const std::function<bool()>& f, int ms = 5000) {
  for (int i = 0; i < ms / 20; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

// The RGB of a screen point in a capture.
inline std::array<int, 3> pixel(const Capture& c, int sx, int sy) {
  const uint8_t* p = c.img.px.data() + (static_cast<size_t>(sy - c.y) * c.img.w + (sx - c.x)) * 4;
  return {p[0], p[1], p[2]};
}

// A program of the test with its stdout on a pipe, in its own process group (ended with it).
struct Programa {
  pid_t pid = -1;
  int fd = -1;
  std::string resto;

  bool start(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    int rc = posix_spawn(&pid, av[0], &fa, &at, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    ::close(fds[1]);
    fd = fds[0];
    if (rc != 0) pid = -1;
    return rc == 0;
  }
  // The next line that begins with the prefix ("" after the time-out).
  std::string linea(const std::string& prefijo, int ms) {
    auto hasta = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t nl;
      while ((nl = resto.find('\n')) != std::string::npos) {
        std::string l = resto.substr(0, nl);
        resto.erase(0, nl + 1);
        if (startsWith(l, prefijo)) return l;
      }
      auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(hasta - std::chrono::steady_clock::now());
      if (falta.count() <= 0) return "";
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(falta.count())) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return "";
      resto.append(buf, static_cast<size_t>(n));
    }
  }
  void parar() {
    if (pid > 0) {
      ::kill(-pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Programa() { parar(); }
};

// One xeco window: started at a place and size, ready once it has painted and is listed.
struct Eco : Programa {
  uint64_t handle = 0;

  bool start(const std::string& title, int x, int y, int w, int h) {
    if (!Programa::start({VANTO_XECO, title, std::to_string(x), std::to_string(y), std::to_string(w), std::to_string(h)}))
      return false;
    if (linea("listo", 5000).empty()) return false;
    for (int i = 0; i < 200 && !handle; i++) {
      for (const auto& wi : listWindows())
        if (wi.pid == pid) handle = wi.handle;
      if (!handle) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return handle != 0;
  }
  std::optional<WindowInfo> info() const {
    for (auto& wi : listWindows())
      if (wi.handle == handle) return wi;
    return std::nullopt;
  }
  bool alFrente() const {
    for (int i = 0; i < 100; i++) {
      (void)windowAction(handle, "enfocar");
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      if (foregroundWindow() == handle) return true;
    }
    return false;
  }
};

}  // namespace pruebas_remoto
