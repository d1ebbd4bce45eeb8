// Child processes without a window: posix_spawn, stdin from /dev/null, each in a process group
// of its own so that a time-out takes the whole tree down, not only the direct child.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/plataforma/interno.h"
#include "core/tareas.h"

extern char** environ;

namespace {

std::string errnoText(int e) { return std::strerror(e); }

bool isExecutable(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

std::string findProgram(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return isExecutable(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::string pv = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (const std::string& dir : split(pv, ':')) {
    std::string p = joinPath(dir.empty() ? "." : dir, name);
    if (isExecutable(p)) return p;
  }
  return "";
}

Result<Hijo> spawnHijo(const std::vector<std::string>& argv, bool collect, const std::string* stdinText,
                       const std::string& cwd) {
  if (argv.empty()) return fail("no se pudo ejecutar: orden vacía");
  int outP[2] = {-1, -1}, inP[2] = {-1, -1};
  if (collect && ::pipe2(outP, O_CLOEXEC) != 0) return fail("no se pudo ejecutar: " + errnoText(errno));
  if (stdinText && ::pipe2(inP, O_CLOEXEC) != 0) {
    int e = errno;
    if (collect) ::close(outP[0]), ::close(outP[1]);
    return fail("no se pudo ejecutar: " + errnoText(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdinText) posix_spawn_file_actions_adddup2(&fa, inP[0], 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (collect) {
    posix_spawn_file_actions_adddup2(&fa, outP[1], 1);
    posix_spawn_file_actions_adddup2(&fa, outP[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // Nothing of ours beyond the three standard streams reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGCHLD);
  sigaddset(&def, SIGXFSZ);  // ignored by the agent only
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &def);
  posix_spawnattr_setpgroup(&at, 0);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> av;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &at, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (collect) ::close(outP[1]);
  if (stdinText) ::close(inP[0]);
  if (rc != 0) {
    if (collect) ::close(outP[0]);
    if (stdinText) ::close(inP[1]);
    return fail("no se pudo ejecutar " + argv[0] + ": " + errnoText(rc));
  }
  if (stdinText) {
    // The writer ignores SIGPIPE locally: a child that exits early must not end the agent.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    (void)writeAll(inP[1], *stdinText);  // a child that stops reading only ends the writing
    ::close(inP[1]);
    timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  return Hijo{pid, collect ? outP[0] : -1};
}

Espera awaitHijo(Hijo h, int timeoutMs, std::stop_token stop) {
  Espera r;
  auto deadline = std::chrono::steady_clock::now() + clk::real(clk::Ms(std::max(0, timeoutMs)));
  bool exited = false;
  std::chrono::steady_clock::time_point exitedAt;
  auto tryReap = [&] {
    int st = 0;
    pid_t w = ::waitpid(h.pid, &st, WNOHANG);
    if (w == h.pid) {
      exited = true;
      exitedAt = std::chrono::steady_clock::now();
      r.status = decodeStatus(st);
    }
  };
  char buf[65536];
  bool eof = h.outFd < 0;
  while (true) {
    if (!exited) tryReap();
    auto now = std::chrono::steady_clock::now();
    if (exited && eof) break;
    // A child that left the pipe to a background process: a short grace, then the answer.
    if (exited && now - exitedAt > std::chrono::milliseconds(200)) break;
    if (!exited && (now >= deadline || stop.stop_requested())) {
      r.timedOut = true;
      ::kill(-h.pid, SIGKILL);
      ::kill(h.pid, SIGKILL);
      ::waitpid(h.pid, nullptr, 0);
      // Whatever the group wrote before it went is still handed over.
      if (!eof) {
        pollfd p{h.outFd, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0) {
          ssize_t n = ::read(h.outFd, buf, sizeof buf);
          if (n <= 0) break;
          r.out.append(buf, static_cast<size_t>(n));
        }
      }
      break;
    }
    int waitMs = 20;
    if (!exited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      waitMs = static_cast<int>(std::clamp<long long>(left, 0, 20));
    }
    if (eof) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max(1, waitMs)));
      continue;
    }
    pollfd p{h.outFd, POLLIN, 0};
    int pr = ::poll(&p, 1, waitMs);
    if (pr > 0) {
      ssize_t n = ::read(h.outFd, buf, sizeof buf);
      if (n > 0) r.out.append(buf, static_cast<size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN)) eof = true;
    }
  }
  if (h.outFd >= 0) ::close(h.outFd);
  return r;
}

// ---- reaping ---------------------------------------------------------------------------------

namespace {

// Processes started and left to run: one task waits for them all (each through a pidfd, so it
// wakes the moment one ends) and ends itself when none is left.
struct PorRecoger {
  int pid;
  int fd;  // pidfd, -1 where the kernel has none: then the task looks every 100 ms
  std::function<void()> done;
};
std::mutex& recMu = *new std::mutex;
std::vector<PorRecoger>& porRecoger = *new std::vector<PorRecoger>;
bool recolectorVivo = false;
int despertador = -1;  // eventfd: a new process to wait for, or the stop

void despertar() {
  uint64_t one = 1;
  if (despertador >= 0) (void)!::write(despertador, &one, sizeof one);
}

void recolector(std::stop_token st) {
  std::stop_callback onStop(st, despertar);
  for (;;) {
    std::vector<std::function<void()>> ended;
    std::vector<pollfd> fds;
    bool sinFd = false, fin = false;
    {
      std::lock_guard l(recMu);
      for (auto it = porRecoger.begin(); it != porRecoger.end();) {
        pid_t w;
        do {
          w = ::waitpid(it->pid, nullptr, WNOHANG);
        } while (w < 0 && errno == EINTR);
        if (w == it->pid || (w < 0 && errno == ECHILD)) {
          if (it->fd >= 0) ::close(it->fd);
          if (it->done) ended.push_back(std::move(it->done));
          it = porRecoger.erase(it);
        } else {
          ++it;
        }
      }
      // Stopped with processes left: the next one started brings the task back for them all.
      fin = st.stop_requested() || porRecoger.empty();
      if (fin) recolectorVivo = false;
      fds.push_back(pollfd{despertador, POLLIN, 0});
      for (const auto& p : porRecoger) {
        if (p.fd >= 0) fds.push_back(pollfd{p.fd, POLLIN, 0});
        else sinFd = true;
      }
      if (despertador < 0) sinFd = true;
    }
    for (auto& f : ended) f();
    if (fin) return;
    if (::poll(fds.data(), fds.size(), sinFd ? 100 : -1) > 0 && (fds[0].revents & POLLIN)) {
      uint64_t n;
      (void)!::read(despertador, &n, sizeof n);
    }
  }
}

}  // namespace

void reapLater(int pid, std::function<void()> done) {
  std::lock_guard l(recMu);
  if (despertador < 0) despertador = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int fd = -1;
#ifdef SYS_pidfd_open
  fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
  porRecoger.push_back(PorRecoger{pid, fd, std::move(done)});
  if (recolectorVivo) {
    despertar();
    return;
  }
  recolectorVivo = vtTarea("recolector de procesos", recolector);
}

namespace {
std::vector<std::string> resolved(std::vector<std::string> argv) {
  if (!argv.empty()) {
    std::string p = findProgram(argv[0]);
    if (!p.empty()) argv[0] = p;
  }
  return argv;
}
}  // namespace

RunOut runHiddenArgv(int timeoutMs, const std::vector<std::string>& argv) {
  auto h = spawnHijo(resolved(argv), true);
  if (!h) return {"", 0, h.error().msg};
  Espera e = awaitHijo(*h, timeoutMs);
  if (e.timedOut) return {e.out, -1, "tiempo de espera agotado"};
  return {e.out, e.status, ""};
}

RunOut runHiddenArgvEn(int timeoutMs, const std::vector<std::string>& argv, const std::string& folder) {
  auto h = spawnHijo(resolved(argv), true, nullptr, folder);
  if (!h) return {"", 0, h.error().msg};
  Espera e = awaitHijo(*h, timeoutMs);
  if (e.timedOut) return {e.out, -1, "tiempo de espera agotado"};
  return {e.out, e.status, ""};
}

Result<int> startDetachedArgv(const std::vector<std::string>& argv, const std::string& folder,
                              std::function<void()> done) {
  auto h = spawnHijo(resolved(argv), false, nullptr, folder);
  if (!h) return std::unexpected(h.error());
  reapLater(h->pid, std::move(done));
  return h->pid;
}

RunOut runHidden(int timeoutMs, const std::string& cmdline) { return runHiddenArgv(timeoutMs, {"/bin/sh", "-c", cmdline}); }

Result<int> startDetached(const std::string& cmdline) { return startDetachedArgv({"/bin/sh", "-c", cmdline}); }

RunOut vtCorrerOcultoSalida(int timeoutMs, const std::string& program, const std::vector<std::string>& args) {
  std::string path = findProgram(program);
  if (path.empty()) return {"", -1, "no se encontró el programa: " + program};
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto h = spawnHijo(argv, true);
  if (!h) return {"", -1, h.error().msg};
  Espera e = awaitHijo(*h, timeoutMs);
  if (e.timedOut) return {"", -1, "tardó demasiado"};
  if (e.status != 0) return {e.out, e.status, "el programa terminó con el código " + std::to_string(e.status)};
  return {e.out, 0, ""};
}

int selfPid() { return static_cast<int>(::getpid()); }

Status killProcess(int pid) {
  // 0 and negative ids would name whole process groups.
  if (pid <= 0) return fail("identificador de proceso no válido: " + std::to_string(pid));
  if (::kill(pid, SIGKILL) != 0) {
    int e = errno;
    if (e == ESRCH) return fail("no existe el proceso " + std::to_string(pid));
    return fail("no se pudo terminar el proceso " + std::to_string(pid) + ": " + errnoText(e));
  }
  return ok();
}

Status askProcessToEnd(int pid) {
  if (pid <= 0) return fail("no existe");
  if (::kill(pid, SIGTERM) == 0) return ok();
  return fail(errno == EPERM ? "acceso denegado" : "no existe");
}

bool processExists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

std::vector<ProcInfo> listProcesses() {
  std::vector<ProcInfo> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  static const long tick = ::sysconf(_SC_CLK_TCK);
  static const long page = ::sysconf(_SC_PAGESIZE);
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    std::string base = std::string("/proc/") + e->d_name;
    auto stat = readFile(base + "/stat");
    if (!stat) continue;
    ProcInfo p;
    p.pid = static_cast<int>(pid);
    // The name stands in parentheses and may itself hold spaces and parentheses.
    size_t a = stat->find('('), b = stat->rfind(')');
    if (a == std::string::npos || b == std::string::npos || b < a) continue;
    p.name = stat->substr(a + 1, b - a - 1);
    std::vector<std::string> f = split(std::string_view(*stat).substr(std::min(b + 2, stat->size())), ' ');
    // After the name: state is field 0, the parent 1, utime 11, stime 12.
    if (int64_t pp = 0; f.size() > 1 && parseInt(f[1], pp)) p.parent = static_cast<int>(pp);
    if (f.size() > 12) {
      double ut = std::strtod(f[11].c_str(), nullptr), st = std::strtod(f[12].c_str(), nullptr);
      if (tick > 0) p.cpuSec = (ut + st) / static_cast<double>(tick);
    }
    p.path = processImagePath(p.pid);
    if (!p.path.empty()) {
      // The full program name; the kernel's own name is cut at 15 bytes.
      size_t sl = p.path.rfind('/');
      std::string nm = sl == std::string::npos ? p.path : p.path.substr(sl + 1);
      if (!nm.empty()) p.name = nm;
    }
    if (auto sm = readFile(base + "/statm")) {
      std::vector<std::string> m = split(*sm, ' ');
      if (m.size() > 1 && page > 0) p.memMB = std::strtod(m[1].c_str(), nullptr) * page / (1024.0 * 1024.0);
    }
    p.name = validUtf8(p.name);
    p.path = validUtf8(p.path);
    out.push_back(std::move(p));
  }
  ::closedir(d);
  return out;
}

std::string processImagePath(int pid) {
  if (pid <= 0) return "";
  char link[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), link, sizeof link - 1);
  if (n <= 0) return "";
  std::string path(link, static_cast<size_t>(n));
  if (endsWith(path, " (deleted)")) path.resize(path.size() - 10);
  return validUtf8(path);
}

