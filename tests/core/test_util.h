// Helpers shared by the unit tests: a private configuration folder per test, free ports.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// A folder in which nothing can be created, renamed or removed for the helper's lifetime, also
// for root, whom permission bits do not stop (the immutable flag then). `hecho` is false when
// the file system cannot do it.
struct CarpetaSoloLectura {
  std::string dir;
  bool hecho = false, inmutable = false;
  explicit CarpetaSoloLectura(std::string d) : dir(std::move(d)) {
    if (::geteuid() != 0) {
      hecho = ::chmod(dir.c_str(), 0500) == 0;
      return;
    }
    inmutable = hecho = flag(true);
  }
  ~CarpetaSoloLectura() {
    if (inmutable) flag(false);
    else if (hecho) ::chmod(dir.c_str(), 0700);
  }
  bool flag(bool on) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int f = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &f) == 0;
    if (done) {
      f = on ? (f | FS_IMMUTABLE_FL) : (f & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &f) == 0;
    }
    ::close(fd);
    return done;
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
