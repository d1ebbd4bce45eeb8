// PowerShell scripts: written to the "ps" folder of the configuration, run hidden by the
// interpreter found on the search path, removed when the run ends; a one-time sweep takes away
// what an earlier process left behind.
#include "core/ps.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/config.h"
#include "core/tareas.h"

namespace {

std::atomic<int64_t> scriptCounter{0};

const char* kSinPS = "PowerShell no está disponible en esta PC";

std::string interprete() { return findProgram("pwsh"); }

}  // namespace

std::string vtPSDir() { return joinPath(cfgDir(), "ps"); }

std::string vtPSContenido(const std::string& script) {
  return "\xEF\xBB\xBF$ProgressPreference='SilentlyContinue'\r\n"
         "[Console]::OutputEncoding=[Text.Encoding]::UTF8\r\n" +
         script;
}

Result<std::string> vtPSArchivo(const std::string& script) {
  std::string dir = vtPSDir();
  TRY(makeDirs(dir));
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now().time_since_epoch()).count();
  int64_t n = ++scriptCounter;
  std::string path = joinPath(dir, "vanto-" + std::to_string(ns) + "-" + std::to_string(n) + ".ps1");
  TRY(writeFile(path, vtPSContenido(script)));
  return path;
}

RunOut runPS(const std::string& script, int timeoutMs) {
  auto t0 = clk::mono();
  auto path = vtPSArchivo(script);
  if (!path) return {"", -1, path.error().msg};
  struct Borrar {
    std::string p;
    ~Borrar() { ::unlink(p.c_str()); }
  } borrar{*path};
  std::string exe = interprete();
  if (exe.empty()) return {"", -1, kSinPS};
  // The time-out counts from the call, writing the file included.
  auto spent = std::chrono::duration_cast<clk::Ms>(clk::mono() - t0).count();
  RunOut r = runHiddenArgv(static_cast<int>(std::max<int64_t>(0, timeoutMs - spent)),
                           {exe, "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", *path});
  // At the time-out the output so far comes back untrimmed; a failed start has none.
  if (!r.err.empty()) return {r.out, -1, r.err};
  return {trim(r.out), r.code, ""};
}

Result<int> vtPSDetached(const std::string& script) {
  auto path = TRY(vtPSArchivo(script));
  std::string exe = interprete();
  if (exe.empty()) {
    ::unlink(path.c_str());
    return fail(kSinPS);
  }
  std::string p = path;
  auto pid = startDetachedArgv({exe, "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", p}, "",
                               [p] { ::unlink(p.c_str()); });
  if (!pid) ::unlink(p.c_str());
  return pid;
}

void psBarrer() {
  std::string dir = vtPSDir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  auto limit = clk::now() - std::chrono::hours(3);
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (!startsWith(n, "vanto-") || !endsWith(n, ".ps1")) continue;
    std::string p = joinPath(dir, n);
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto mtime = clk::WallTime(std::chrono::duration_cast<clk::WallTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime < limit) ::unlink(p.c_str());
  }
  ::closedir(d);
}

void psInicio() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  vtTareaEn("barrido de scripts", clk::Ms(20000), psBarrer);
}

std::string psQuote(const std::string& s) {
  std::string o = "'";
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\'') {
      o += "''";
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
      unsigned char c3 = static_cast<unsigned char>(s[i + 2]);
      if (c3 >= 0x98 && c3 <= 0x9B) {
        o += s.substr(i, 3);
        o += s.substr(i, 3);
        i += 2;
        continue;
      }
    }
    o += s[i];
  }
  return o + "'";
}
