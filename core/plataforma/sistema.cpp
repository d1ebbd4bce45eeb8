// Shell open, message boxes, session lock, single instance, data protection, known folders and
// the small facts of the system (boot time, host and user names).
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/plataforma/interno.h"
#include "core/tareas.h"

namespace {

// Splits a parameter line by the usual Windows rules (blanks separate, double quotes group,
// backslashes escape only before a quote), so that no shell ever reads it.
std::vector<std::string> splitWindowsArgs(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  bool inQ = false, any = false;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      size_t n = 0;
      while (i < s.size() && s[i] == '\\') n++, i++;
      if (i < s.size() && s[i] == '"') {
        cur.append(n / 2, '\\');
        if (n % 2) cur += '"', i++;
      } else {
        cur.append(n, '\\');
      }
      any = true;
      continue;
    }
    if (c == '"') {
      if (inQ && i + 1 < s.size() && s[i + 1] == '"') cur += '"', i++;
      else inQ = !inQ;
      any = true;
      i++;
      continue;
    }
    if ((c == ' ' || c == '\t') && !inQ) {
      if (any) out.push_back(cur), cur.clear(), any = false;
      i++;
      continue;
    }
    cur += c;
    any = true;
    i++;
  }
  if (any) out.push_back(cur);
  return out;
}

bool isDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The parent of a process (0 when it cannot be read).
int padreDe(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string st((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = st.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  int ppid = 0;
  return std::sscanf(st.c_str() + close + 1, " %c %d", &state, &ppid) == 2 ? ppid : 0;
}

// A window of the process or of one it started.
bool ventanaDeArbol(int pid) {
  for (const auto& w : listWindows())
    for (int p = w.pid, i = 0; p > 1 && i < 64; p = padreDe(p), ++i)
      if (p == pid) return true;
  return false;
}

// How long a start is watched: what fails within it was no open. An opener may take a while to
// try its handlers; a program that fails does so at once.
constexpr int kVigiliaAbridorMs = 10000;
constexpr int kVigiliaProgramaMs = 1000;

// Watches what was started: its failing exit is the shell's error; a clean exit, a window of
// its own (or of what it started) or the end of the watch is an open, and the process is left
// running, never killed. An opener's exit 2 is a target that does not exist.
Status vigilarApertura(int pid, bool abridor) {
  const auto fin = clk::mono() + clk::Ms(abridor ? kVigiliaAbridorMs : kVigiliaProgramaMs);
  for (int n = 1;; ++n) {
    int st = 0;
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) {
      int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      if (code == 0) return ok();
      return fail(abridor && code == 2 ? "no se pudo abrir (código 2)" : "no se pudo abrir (código 31)");
    }
    if (w < 0) return ok();
    if (clk::mono() >= fin || (n % 4 == 0 && ventanaDeArbol(pid))) break;
    clk::sleep(clk::Ms(50));
  }
  reapLater(pid);
  return ok();
}

}  // namespace

// ---- shell open ---------------------------------------------------------------------------

Status shellOpen(const std::string& target, const std::string& params, const std::string& folder) {
  if (target.empty()) return fail("no se pudo abrir (código 2)");
  std::vector<std::string> argv;
  std::string xdgOpen;
  std::string prog = findProgram(target);
  if (!prog.empty() && !isDir(target)) {
    // A program is started itself with its parameters, as the shell does.
    argv.push_back(prog);
    for (auto& a : splitWindowsArgs(params)) argv.push_back(a);
  } else {
    bool looksLocal = startsWith(target, "/") || startsWith(target, "./") || startsWith(target, "../");
    if (looksLocal && ::access(target.c_str(), F_OK) != 0) return fail("no se pudo abrir (código 2)");
    xdgOpen = findProgram("xdg-open");
    if (xdgOpen.empty()) return fail("no se pudo abrir (código 31)");
    argv = {xdgOpen, target};
  }
  if (!folder.empty() && !isDir(folder)) return fail("no se pudo abrir (código 3)");
  auto h = spawnHijo(argv, false, nullptr, folder);
  if (!h) return fail("no se pudo abrir (código 2)");
  // xdg-open may stay for as long as the program it opened, which must go on running.
  return vigilarApertura(h->pid, argv[0] == xdgOpen);
}

// ---- message boxes ------------------------------------------------------------------------

namespace {
// The box program: beside the agent (or one folder up, for the test programs), else on the PATH.
std::string programaCaja() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec)
    for (auto dir = self.parent_path(); !dir.empty(); dir = dir == dir.parent_path() ? "" : dir.parent_path()) {
      auto p = dir / "vanto-caja";
      if (::access(p.c_str(), X_OK) == 0) return p.string();
      if (dir != self.parent_path()) break;  // two folders at most
    }
  return findProgram("vanto-caja");
}

// The box of messageBoxTimeout; a stop on st closes it (notices shown from a task of their own).
int cajaMensaje(const std::string& text, const std::string& caption, uint32_t style, uint32_t ms, std::stop_token st) {
  std::string caja = programaCaja();
  const char* disp = std::getenv("DISPLAY");
  if (caja.empty() || !disp || !*disp) return 0;
  // Buttons as the style asks. Each exits the box with the Windows id plus 100: the box exits
  // with 0 when the window manager closes it, which must never read as a button.
  const char* buttons;
  int closed;  // the answer when the box is closed without a button, as Windows gives it
  switch (style & 0xF) {
    case 1: buttons = "Aceptar:101,Cancelar:102"; closed = 2; break;
    case 2: buttons = "Anular:103,Reintentar:104,Omitir:105"; closed = 3; break;
    case 3: buttons = "Sí:106,No:107,Cancelar:102"; closed = 2; break;
    case 4: buttons = "Sí:106,No:107"; closed = 7; break;
    case 5: buttons = "Reintentar:104,Cancelar:102"; closed = 2; break;
    case 6: buttons = "Cancelar:102,Reintentar:110,Continuar:111"; closed = 2; break;
    default: buttons = "Aceptar:101"; closed = 1; break;
  }
  // The default button (MB_DEFBUTTON1..4, the first when the style names none): Return presses it.
  size_t count = split(buttons, ',').size();
  size_t def = std::min<size_t>((style >> 8) & 0xF, count - 1);
  // The text travels on stdin, so that nothing in it can be read as an option.
  std::string body = text;
  std::vector<std::string> argv;
  // The box ends with the agent, however the agent ends: the parent-death signal.
  std::string sp = findProgram("setpriv");
  if (!sp.empty()) argv = {sp, "--pdeathsig", "TERM", "--"};
  std::vector<std::string> rest{caja, caption, buttons, std::to_string(def)};
  argv.insert(argv.end(), rest.begin(), rest.end());
  auto start = std::chrono::steady_clock::now();
  auto h = spawnHijo(argv, false, &body);
  if (!h) return 0;
  // Top-most (MB_TOPMOST) and system-modal boxes stay above every other window and take the
  // focus, so that the question is seen and Return answers it.
  if (style & (0x40000 | 0x1000)) {
    auto until = start + std::chrono::milliseconds(std::min<uint32_t>(ms, 3000));
    while (std::chrono::steady_clock::now() < until) {
      uint64_t w = 0;
      for (const auto& wi : listWindows())
        if (wi.pid == h->pid && wi.title == caption) w = wi.handle;
      if (w) {
        ventanaEncima(w);
        break;
      }
      if (!clk::sleep(clk::Ms(20), st)) break;
    }
  }
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  int left = static_cast<int>(std::clamp<int64_t>(static_cast<int64_t>(ms) - spent, 0, INT32_MAX));
  Espera e = awaitHijo(*h, left, st);
  if (e.timedOut) return 32000;
  if (e.status >= 101 && e.status <= 111) return e.status - 100;
  return closed;
}
}  // namespace

int messageBoxTimeout(const std::string& text, const std::string& caption, uint32_t style, uint32_t ms) {
  return cajaMensaje(text, caption, style, ms, {});
}

void notifyPC(const std::string& text, const std::string& caption) {
  vtTarea("aviso en la PC",
          [text, caption](std::stop_token st) { cajaMensaje(text, caption, 0x50040, 120000, st); });
}

// ---- session ------------------------------------------------------------------------------

Status lockWorkstation() {
  if (findProgram("loginctl").empty()) return fail("no se pudo bloquear");
  auto r = vtCorrerOculto(10000, "loginctl", {"lock-session"});
  if (!r) return fail("no se pudo bloquear");
  return ok();
}

bool sessionLocked() {
  // Asked of logind at most every 2 s: the capture road asks on every capture.
  static std::mutex mu;
  static bool last = false;
  static clk::MonoTime at{};
  static bool asked = false;
  const char* sid = std::getenv("XDG_SESSION_ID");
  if (!sid || !*sid) return false;
  std::lock_guard lk(mu);
  if (asked && clk::mono() - at < std::chrono::seconds(2)) return last;
  asked = true;
  at = clk::mono();
  RunOut r = vtCorrerOcultoSalida(2000, "loginctl", {"show-session", sid, "-p", "LockedHint", "--value"});
  last = r.err.empty() && trim(r.out) == "yes";
  return last;
}

// X coordinates are physical pixels already.
void setDPIAware() {}

bool singleInstanceMutex() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = (rt && *rt && isDir(rt)) ? std::string(rt) : privateTmpDir();
  std::string path = joinPath(dir, "VantoControlWindowsAgent.lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return !(errno == EACCES || errno == EPERM);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    return e != EWOULDBLOCK;
  }
  // Held open, and with it the lock, until the process ends.
  return true;
}

// ---- data protection ----------------------------------------------------------------------

namespace {

constexpr unsigned char kBlobVersion = 1;
constexpr size_t kNonce = 12, kTag = 16;
const char kAad[] = "vanto-control-windows/dpapi";

std::string keyPath() {
  const char* x = std::getenv("XDG_DATA_HOME");
  std::string base = (x && *x && x[0] == '/') ? std::string(x) : joinPath(homeDir(), ".local/share");
  return joinPath(joinPath(base, "vanto-control-windows"), "dpapi.key");
}

Result<std::string> readKey(const std::string& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("DPAPI falló");
  struct stat st{};
  std::string k(33, '\0');
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid()) n = ::read(fd, k.data(), k.size());
  ::close(fd);
  if (n != 32) return fail("DPAPI falló");
  k.resize(32);
  return k;
}

// The per-user key; made on first protection, never on unprotection.
Result<std::string> userKey(bool create) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::string p = keyPath();
  auto k = readKey(p);
  if (k || !create) return k;
  if (::access(p.c_str(), F_OK) == 0) {
    // A damaged key file is kept aside, never overwritten.
    std::string aside = p + ".danado";
    if (::rename(p.c_str(), aside.c_str()) != 0) return fail("DPAPI falló");
  }
  size_t sl = p.rfind('/');
  if (!makeDirs(p.substr(0, sl))) return fail("DPAPI falló");
  std::string key(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 32) != 1) return fail("DPAPI falló");
  std::string tmp = p + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("DPAPI falló");
  bool good = ::write(fd, key.data(), 32) == 32 && ::fsync(fd) == 0;
  ::close(fd);
  // link() fails when another process made the key first: then that key is the one.
  if (!good || ::link(tmp.c_str(), p.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return readKey(p);
  }
  ::unlink(tmp.c_str());
  return key;
}

Result<std::string> gcm(bool enc, const std::string& key, const unsigned char* nonce, std::string_view in,
                        unsigned char* tag) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return fail("DPAPI falló");
  std::string out(in.size(), '\0');
  int n = 0, m = 0;
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  bool good = (enc ? EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, k, nonce)
                   : EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, k, nonce)) == 1;
  auto* aad = reinterpret_cast<const unsigned char*>(kAad);
  auto* ip = reinterpret_cast<const unsigned char*>(in.data());
  auto* op = reinterpret_cast<unsigned char*>(out.data());
  if (enc) {
    good = good && EVP_EncryptUpdate(c, nullptr, &n, aad, sizeof kAad - 1) == 1 &&
           EVP_EncryptUpdate(c, op, &n, ip, static_cast<int>(in.size())) == 1 &&
           EVP_EncryptFinal_ex(c, op + n, &m) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTag, tag) == 1;
  } else {
    good = good && EVP_DecryptUpdate(c, nullptr, &n, aad, sizeof kAad - 1) == 1 &&
           EVP_DecryptUpdate(c, op, &n, ip, static_cast<int>(in.size())) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
           EVP_DecryptFinal_ex(c, op + n, &m) == 1;
  }
  EVP_CIPHER_CTX_free(c);
  if (!good) return fail("DPAPI falló");
  return out;
}

}  // namespace

Result<std::string> vtDPAPI(std::string_view bytes, bool protect) {
  if (bytes.empty()) return fail("vacío");
  if (bytes.size() > (1u << 30)) return fail("DPAPI falló");
  auto key = userKey(protect);
  if (!key) return std::unexpected(key.error());
  if (protect) {
    unsigned char nonce[kNonce], tag[kTag];
    if (RAND_bytes(nonce, kNonce) != 1) return fail("DPAPI falló");
    auto ct = gcm(true, *key, nonce, bytes, tag);
    if (!ct) return ct;
    std::string out(1, static_cast<char>(kBlobVersion));
    out.append(reinterpret_cast<char*>(nonce), kNonce);
    out += *ct;
    out.append(reinterpret_cast<char*>(tag), kTag);
    return out;
  }
  if (bytes.size() < 1 + kNonce + kTag || static_cast<unsigned char>(bytes[0]) != kBlobVersion)
    return fail("DPAPI falló");
  unsigned char nonce[kNonce], tag[kTag];
  std::memcpy(nonce, bytes.data() + 1, kNonce);
  std::memcpy(tag, bytes.data() + bytes.size() - kTag, kTag);
  return gcm(false, *key, nonce, bytes.substr(1 + kNonce, bytes.size() - 1 - kNonce - kTag), tag);
}

// ---- facts of the system ------------------------------------------------------------------

uint64_t tickCount64() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

std::string hostName() {
  char b[256] = {};
  ::gethostname(b, sizeof b - 1);
  return validUtf8(b);
}

std::string userName() {
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return pw->pw_name;
  const char* u = std::getenv("USER");
  return u ? u : "";
}

std::string userFolder(const std::string& which) {
  static const std::map<std::string, std::pair<std::string, std::string>> names = {
      {"Desktop", {"XDG_DESKTOP_DIR", "Desktop"}},       {"DesktopDirectory", {"XDG_DESKTOP_DIR", "Desktop"}},
      {"MyDocuments", {"XDG_DOCUMENTS_DIR", "Documents"}}, {"Personal", {"XDG_DOCUMENTS_DIR", "Documents"}},
      {"MyPictures", {"XDG_PICTURES_DIR", "Pictures"}},  {"MyMusic", {"XDG_MUSIC_DIR", "Music"}},
      {"MyVideos", {"XDG_VIDEOS_DIR", "Videos"}},        {"Downloads", {"XDG_DOWNLOAD_DIR", "Downloads"}},
  };
  std::string home = homeDir();
  if (which == "UserProfile") return home;
  auto it = names.find(which);
  if (it == names.end()) return "";
  const auto& [var, def] = it->second;
  // The user's own choice in user-dirs.dirs (lines like XDG_DOWNLOAD_DIR="$HOME/Descargas").
  const char* x = std::getenv("XDG_CONFIG_HOME");
  std::string cfg = (x && *x && x[0] == '/') ? std::string(x) : joinPath(home, ".config");
  if (auto f = readFile(joinPath(cfg, "user-dirs.dirs"))) {
    for (const std::string& raw : split(*f, '\n')) {
      std::string line = trim(raw);
      if (!startsWith(line, var + "=")) continue;
      std::string v = line.substr(var.size() + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (startsWith(v, "$HOME")) v = home + v.substr(5);
      else if (!startsWith(v, "/")) continue;
      while (v.size() > 1 && v.back() == '/') v.pop_back();
      if (v == home) break;  // a folder set to the home itself means "none": the default stands
      return v;
    }
  }
  return joinPath(home, def);
}
