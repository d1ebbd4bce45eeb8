// Helpers shared by the unit tests: a private configuration folder per test, free ports.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/util.h"

// Points HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR at a fresh temporary folder for the test's
// lifetime (the runtime folder holds the single-instance lock: parallel agents must not meet).
struct TempHome {
  std::string dir;
  std::string oldHome, oldXdg, oldRun;
  TempHome() {
    const char* base = std::getenv("VANTO_TEST_TMP");
    std::string root = base && *base ? base : std::filesystem::temp_directory_path().string();
    std::string tmpl = root + "/vthome-XXXXXX";
    dir = mkdtemp(tmpl.data());
    if (const char* h = std::getenv("HOME")) oldHome = h;
    if (const char* x = std::getenv("XDG_CONFIG_HOME")) oldXdg = x;
    if (const char* r = std::getenv("XDG_RUNTIME_DIR")) oldRun = r;
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/.config").c_str(), 1);
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!oldHome.empty()) setenv("HOME", oldHome.c_str(), 1);
    if (!oldXdg.empty()) setenv("XDG_CONFIG_HOME", oldXdg.c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
    if (!oldRun.empty()) setenv("XDG_RUNTIME_DIR", oldRun.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
  }
};

inline int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}
