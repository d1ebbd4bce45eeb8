// SetThreadExecutionState here: the system part as a short sleep/idle lock of systemd's that lapses
// by itself unless renewed, the display part on the X server (screen saver reset, DPMS back on),
// through a connection of its own role so that it never waits on input or capture.
// Our headers first: Xlib defines Status as a macro.
#include "core/plataforma/interno.h"

#include <X11/Xlib.h>
#include "core/plataforma/x11.h"
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
#include <signal.h>

#include <map>
#include <mutex>

#undef Status

namespace {

// A lock lasts this long; the keep-awake loop renews it every 30 s, so it never lapses while the
// loop asks and ends by itself within a minute after the asking stops.
constexpr int kLockSeconds = 65;
constexpr auto kRenew = std::chrono::seconds(25);

std::mutex& mu = *new std::mutex;  // guards everything below
std::function<void(uint32_t)>& sink = *new std::function<void(uint32_t)>;
uint32_t previous = 0;

// The display part's own role connection, opened when first needed and anew when the desktop
// changed or went away under it.
DesktopConnPtr& conn = *new DesktopConnPtr;
std::string& connName = *new std::string;

Display* connL() {
  const char* env = std::getenv("DISPLAY");
  std::string want = env ? env : "";
  if (conn && (!desktopConnAlive(*conn) || want != connName)) conn.reset();
  if (!conn && !want.empty()) {
    conn = openDesktopConn("mantener despierto");
    connName = want;
  }
  return conn ? xDisplayOf(*conn) : nullptr;
}

void displayAwakeL() {
  Display* d = connL();
  if (!d) return;
  // Resets the idle time that both the screen saver and DPMS count from.
  XResetScreenSaver(d);
  int ev = 0, er = 0;
  // Asked only where the server has the extension: Xlib complains on stderr otherwise.
  if (DPMSQueryExtension(d, &ev, &er) && DPMSCapable(d)) {
    CARD16 level = 0;
    BOOL on = False;
    if (DPMSInfo(d, &level, &on) && on && level != DPMSModeOn) DPMSForceLevel(d, DPMSModeOn);
  }
  XSync(d, False);
}

// Whether systemd's logind answers here (a container or a system without it does not): asked once
// per program found.
std::map<std::string, bool>& answers = *new std::map<std::string, bool>;
int lockPid = -1;
clk::MonoTime lockStart{};

void systemAwakeL() {
  std::string prog = findProgram("systemd-inhibit");
  if (prog.empty()) return;
  auto it = answers.find(prog);
  if (it == answers.end()) {
    RunOut r = runHiddenArgv(5'000, {prog, "--list", "--no-pager"});
    it = answers.emplace(prog, r.err.empty() && r.code == 0).first;
  }
  if (!it->second) return;
  auto now = std::chrono::steady_clock::now();
  if (lockPid > 0 && now - lockStart < kRenew) return;
  auto h = spawnHijo(inhibitArgv(prog, kLockSeconds), false);
  if (!h) return;
  int old = lockPid;
  lockPid = h->pid;
  lockStart = now;
  reapLater(h->pid);
  // The new lock holds before the old one goes.
  if (old > 0) ::kill(-old, SIGTERM);
}

}  // namespace

std::vector<std::string> inhibitArgv(const std::string& program, int seconds) {
  std::string sleep = findProgram("sleep");
  return {program, "--what=sleep:idle", "--who=VANTO CONTROL WINDOWS", "--why=Una IA está trabajando en la PC",
          "--mode=block", sleep.empty() ? "sleep" : sleep, std::to_string(seconds)};
}

uint32_t setThreadExecutionState(uint32_t flags) {
  std::lock_guard l(mu);
  uint32_t before = previous;
  previous = flags;
  if (sink) {
    sink(flags);
    return before;
  }
  if (flags & 1) systemAwakeL();
  if (flags & 2) displayAwakeL();
  return before;
}

void setExecutionStateSink(std::function<void(uint32_t)> s) {
  std::lock_guard l(mu);
  sink = std::move(s);
}
