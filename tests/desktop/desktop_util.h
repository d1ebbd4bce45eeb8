// Helpers of the desktop tests: a fake accessibility provider whose windows and elements a test
// writes down, which records what it is asked to do, and the registry with this folder's tools.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/tools.h"
#include "desktop/gestos.h"
#include "desktop/uianativo.h"

struct FakeElem {
  std::string name, aid, help;
  int typeId = 50000;
  Rect r{10, 10, 80, 20};
  bool enabled = true;
  std::string done = "invocado";  // what acting on it answers
};

struct FakeUia {
  std::vector<UianVentana> windows;
  uint64_t front = 0;
  std::map<uint64_t, std::vector<FakeElem>> elems;
  std::mutex mu;
  std::vector<std::string> acted;  // "name:action:text"
  std::function<void()> beforeWalk;

  std::shared_ptr<UianProveedor> provider(bool complete) {
    auto p = std::make_shared<UianProveedor>();
    p->completo = complete;
    p->ventanas = [this] { return windows; };
    p->frente = [this] { return front; };
    p->titulo = [this](uint64_t h) {
      for (const auto& w : windows)
        if (w.handle == h) return w.title;
      return std::string();
    };
    p->elementos = [this](uint64_t h, const std::function<bool(UianElem&&)>& visit) -> Status {
      if (beforeWalk) beforeWalk();
      auto it = elems.find(h);
      if (it == elems.end()) return ok();
      for (auto& f : it->second) {
        UianElem e;
        e.r = f.r, e.typeId = f.typeId, e.name = f.name, e.aid = f.aid, e.help = f.help, e.enabled = f.enabled;
        e.handle = std::shared_ptr<void>(new FakeElem(f), [](void* q) { delete static_cast<FakeElem*>(q); });
        if (!visit(std::move(e))) break;
      }
      return ok();
    };
    p->actuar = [this](UianElem& e, const std::string& a, const std::string& t) -> Result<std::string> {
      auto* f = static_cast<FakeElem*>(e.handle.get());
      std::lock_guard l(mu);
      acted.push_back(f->name + ":" + a + ":" + t);
      return f->done;
    };
    return p;
  }
  std::vector<std::string> actions() {
    std::lock_guard l(mu);
    return acted;
  }
};

// The registry with the core's base labels and this folder's tools.
inline void registrarEscritorio() {
  resetRegistryForTests();
  gestosEtapa1();
  gestosInicio2();
  pantallaTextoInicio();
}

inline std::string textOf(const ToolResult& r) {
  std::string s;
  for (const auto& c : r.content)
    if (c.is_object() && c.value("type", "") == "text") s += c.value("text", "");
  return s;
}

inline std::string fakesDir() { return std::string(VANTO_SOURCE_DIR) + "/tests/fakes"; }

// Puts the fakes folder first on PATH for the test's lifetime.
struct FakesOnPath {
  std::string old;
  FakesOnPath() {
    if (const char* p = std::getenv("PATH")) old = p;
    setenv("PATH", (fakesDir() + ":" + old).c_str(), 1);
  }
  ~FakesOnPath() { setenv("PATH", old.c_str(), 1); }
};

struct EnvVar {
  std::string name, old;
  bool had = false;
  EnvVar(const std::string& n, const char* value) : name(n) {
    if (const char* o = std::getenv(n.c_str())) old = o, had = true;
    if (value) setenv(n.c_str(), value, 1);
    else unsetenv(n.c_str());
  }
  ~EnvVar() {
    if (had) setenv(name.c_str(), old.c_str(), 1);
    else unsetenv(name.c_str());
  }
};

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

// A program of the test's own (a GTK window, a browser): output to a file, killed with its
// process group at the end.
struct Proceso {
  int pid = -1;
  std::string out;
  Proceso(const std::vector<std::string>& argv, const std::string& outFile) : out(outFile) {
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int nul = ::open("/dev/null", O_RDONLY);
      ::dup2(nul, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> av;
      for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
      av.push_back(nullptr);
      ::execvp(av[0], av.data());
      ::_exit(127);
    }
  }
  ~Proceso() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string salida() const {
    auto t = readFile(out);
    return t ? *t : "";
  }
  // Waits until the output holds the text.
  bool espera(const std::string& text, int ms = 8000) const {
    for (int i = 0; i < ms / 20; ++i) {
      if (salida().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

// The first window whose title holds the text (0 when it has not shown up in time).
inline WindowInfo esperaVentana(const std::string& title, int ms = 10000) {
  for (int i = 0; i < ms / 50; ++i) {
    for (const auto& w : listWindows())
      if (w.title.find(title) != std::string::npos) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}
