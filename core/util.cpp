#include "core/util.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <atomic>
#include <condition_variable>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>

// ---- text ---------------------------------------------------------------------------------

namespace {
// Length of the valid UTF-8 sequence at s[i], 0 when malformed.
size_t seqLen(std::string_view s, size_t i, char32_t* cp = nullptr) {
  unsigned char c = s[i];
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  }
  size_t n;
  char32_t v;
  if (c >= 0xC2 && c <= 0xDF) n = 2, v = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, v = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, v = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    unsigned char d = s[i + k];
    if ((d & 0xC0) != 0x80) return 0;
    v = (v << 6) | (d & 0x3F);
  }
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  if (cp) *cp = v;
  return n;
}
}  // namespace

std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = seqLen(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = seqLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view cutBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t k = n;
  // Step back over continuation bytes so that the cut lands on a character boundary.
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) k--;
  return s.substr(0, k);
}

std::string cutEllipsis(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(cutBytes(s, n)) + "…";
}

std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = seqLen(s, i, &cp);
    if (n == 0) {
      out.push_back(0xFFFD);
      i++;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

std::string fromCodePoint(char32_t c) {
  std::string o;
  if (c < 0x80) o += static_cast<char>(c);
  else if (c < 0x800) {
    o += static_cast<char>(0xC0 | (c >> 6));
    o += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    o += static_cast<char>(0xE0 | (c >> 12));
    o += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    o += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    o += static_cast<char>(0xF0 | (c >> 18));
    o += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    o += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    o += static_cast<char>(0x80 | (c & 0x3F));
  }
  return o;
}

std::string lower(std::string_view s) {
  std::string o;
  o.reserve(s.size());
  for (char32_t c : codePoints(s)) o += fromCodePoint(c < 0x80 ? (c >= 'A' && c <= 'Z' ? c + 32 : c) : utf8proc_tolower(c));
  return o;
}

std::string upper(std::string_view s) {
  std::string o;
  o.reserve(s.size());
  for (char32_t c : codePoints(s)) o += fromCodePoint(c < 0x80 ? (c >= 'a' && c <= 'z' ? c - 32 : c) : utf8proc_toupper(c));
  return o;
}

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  size_t a = 0, b = s.size();
  while (a < b && ws(s[a])) a++;
  while (b > a && ws(s[b - 1])) b--;
  return std::string(s.substr(a, b - a));
}

std::string trimSpaces(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && s[a] == ' ') a++;
  while (b > a && s[b - 1] == ' ') b--;
  return std::string(s.substr(a, b - a));
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t a = 0;
  for (;;) {
    size_t b = s.find(sep, a);
    if (b == std::string_view::npos) {
      out.emplace_back(s.substr(a));
      return out;
    }
    out.emplace_back(s.substr(a, b - a));
    a = b + 1;
  }
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

std::string sanitizeLine(std::string_view s, size_t n) {
  std::string o;
  for (char32_t c : codePoints(s)) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) continue;
    o += fromCodePoint(c);
  }
  return std::string(cutBytes(o, n));
}

// ---- numbers ------------------------------------------------------------------------------

int64_t satInt(double v, int64_t def, int64_t lo, int64_t hi) {
  if (std::isnan(v) || std::isinf(v)) return def;
  v = std::trunc(v);
  if (v <= static_cast<double>(lo)) return lo;
  if (v >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(v);
}

std::string fmtNumber(double v) {
  if (std::isnan(v) || std::isinf(v)) return "0";
  if (v == 0) return "0";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

bool parseDouble(std::string_view s, double& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  if (*b == '+') b++;
  auto r = std::from_chars(b, e, out);
  if (r.ec == std::errc() && r.ptr == e) return true;
  // Words the system's parser also takes.
  std::string l = lower(s);
  if (l == "inf" || l == "+inf" || l == "infinity" || l == "+infinity") return out = INFINITY, true;
  if (l == "-inf" || l == "-infinity") return out = -INFINITY, true;
  if (l == "nan") return out = NAN, true;
  if (r.ec == std::errc::result_out_of_range && r.ptr == e) return out = (s[0] == '-' ? -INFINITY : INFINITY), true;
  return false;
}

bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// ---- clock seam ---------------------------------------------------------------------------

namespace clk {
namespace {
std::atomic<double> gScale{1.0};
std::mutex gObsMu;
std::function<void(Ms)> gObs;
const std::chrono::steady_clock::time_point gBase = std::chrono::steady_clock::now();
}  // namespace

WallTime now() { return std::chrono::system_clock::now(); }

MonoTime mono() {
  auto real = std::chrono::steady_clock::now() - gBase;
  double s = gScale.load();
  if (s == 1.0) return gBase + real;
  return gBase + std::chrono::duration_cast<std::chrono::steady_clock::duration>(real / s);
}

std::chrono::nanoseconds real(Ms d) {
  return std::chrono::nanoseconds(static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() * gScale.load()));
}

bool sleep(Ms d, std::stop_token st) {
  {
    std::lock_guard l(gObsMu);
    if (gObs) gObs(d);
  }
  auto until = std::chrono::steady_clock::now() + real(d);
  if (!st.stop_possible()) {
    std::this_thread::sleep_until(until);
    return true;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  return !cv.wait_until(l, st, until, [] { return false; }) && !st.stop_requested();
}

void setScale(double s) { gScale = s > 0 ? s : 1.0; }
double scale() { return gScale.load(); }
void setSleepObserver(std::function<void(Ms)> f) {
  std::lock_guard l(gObsMu);
  gObs = std::move(f);
}
}  // namespace clk

// ---- random -------------------------------------------------------------------------------

std::string randBytes(size_t n) {
  std::string b(n, '\0');
  if (!n) return b;
  auto* p = reinterpret_cast<unsigned char*>(b.data());
  // A failure is usually a source not yet seeded; one more try, then never zeros as a key.
  if (RAND_bytes(p, static_cast<int>(n)) != 1 && RAND_bytes(p, static_cast<int>(n)) != 1)
    throw std::runtime_error("no hay azar del sistema para generar claves");
  return b;
}

std::string randHex(size_t n) { return hexEncode(randBytes(n)); }

// ---- local time ---------------------------------------------------------------------------

std::string fmtLocal(clk::WallTime tp, const char* fmt) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

std::string nowStamp() { return fmtLocal(clk::now(), "%Y-%m-%d %H:%M:%S"); }
std::string nowHMS() { return fmtLocal(clk::now(), "%H:%M:%S"); }

std::string rfc3339Local(clk::WallTime tp) {
  std::string z = fmtLocal(tp, "%z");  // +0100
  if (z == "+0000" || z == "-0000") z = "Z";
  else if (z.size() == 5) z = z.substr(0, 3) + ":" + z.substr(3);
  return fmtLocal(tp, "%Y-%m-%dT%H:%M:%S") + z;
}

// ---- files --------------------------------------------------------------------------------

ErrorKind errnoKind(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ESRCH:
      return ErrorKind::noExiste;
    case EACCES:
    case EPERM:
      return ErrorKind::denegado;
    case ETIMEDOUT:
      return ErrorKind::tiempo;
    default:
      return ErrorKind::otro;
  }
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return fail(std::string("no se pudo leer ") + path + ": " + std::strerror(e), errnoKind(e));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(std::string("no se pudo leer ") + path + ": " + std::strerror(e), errnoKind(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status makeDirs(const std::string& path) {
  if (path.empty()) return ok();
  std::string cur;
  for (size_t i = 0; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') {
      if (!cur.empty() && ::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("no se pudo crear la carpeta " + cur + ": " + std::strerror(errno));
    }
    if (i < path.size()) cur += path[i];
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("no es una carpeta: " + path);
  return ok();
}

int writeAll(int fd, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    off += static_cast<size_t>(n);
  }
  return 0;
}

namespace {
Status writeAllTo(int fd, std::string_view bytes, const std::string& path) {
  if (int e = writeAll(fd, bytes)) return fail("no se pudo escribir " + path + ": " + std::strerror(e), errnoKind(e));
  return ok();
}
std::string parentOf(const std::string& p) {
  auto k = p.rfind('/');
  return k == std::string::npos ? "" : (k == 0 ? "/" : p.substr(0, k));
}
}  // namespace

Status writeFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("no se pudo escribir " + path + ": " + std::strerror(errno));
  auto st = writeAllTo(fd, bytes, path);
  ::fchmod(fd, 0600);
  if (::close(fd) != 0 && st) return fail("no se pudo escribir " + path + ": " + std::strerror(errno));
  return st;
}

Status writeFileAtomic(const std::string& path, std::string_view bytes) {
  (void)makeDirs(parentOf(path));
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("no se pudo escribir " + tmp + ": " + std::strerror(errno));
  auto st = writeAllTo(fd, bytes, tmp);
  if (st && ::fsync(fd) != 0) st = fail("no se pudo escribir " + tmp + ": " + std::strerror(errno));
  ::close(fd);
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("no se pudo renombrar " + tmp + ": " + std::strerror(e));
  }
  return ok();
}

void keepDamaged(const std::string& path, std::string_view bytes) { (void)writeFile(path + ".danado", bytes); }

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (a.back() == '/') return std::string(a) + std::string(b);
  return std::string(a) + "/" + std::string(b);
}

std::string homeDir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  if (auto* pw = getpwuid(getuid())) return pw->pw_dir;
  return "/";
}

std::string privateTmpDir() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  std::string base = (rt && *rt) ? std::string(rt) : std::string("/tmp");
  std::string dir = joinPath(base, "vanto-" + std::to_string(getuid()));
  ::mkdir(dir.c_str(), 0700);
  struct stat st{};
  // Refuse a folder that someone else made for us.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    dir = joinPath(homeDir(), ".cache/vanto-tmp");
    (void)makeDirs(dir);
  }
  ::chmod(dir.c_str(), 0700);
  return dir;
}

Result<std::string> makeTempFile(std::string_view prefix, std::string_view suffix, std::string_view bytes) {
  std::string dir = privateTmpDir();
  for (int i = 0; i < 20; i++) {
    std::string p = joinPath(dir, std::string(prefix) + randHex(8) + std::string(suffix));
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(std::string("no se pudo crear un archivo temporal: ") + std::strerror(errno));
    }
    auto st = writeAllTo(fd, bytes, p);
    ::close(fd);
    if (!st) {
      ::unlink(p.c_str());
      return std::unexpected(st.error());
    }
    return p;
  }
  return fail("no se pudo crear un archivo temporal");
}

// ---- encodings ----------------------------------------------------------------------------

std::string base64Encode(std::string_view in) {
  static const char* T = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += T[v >> 18];
    out += T[(v >> 12) & 63];
    out += T[(v >> 6) & 63];
    out += T[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += T[v >> 18];
    out += T[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += T[v >> 18];
    out += T[(v >> 12) & 63];
    out += T[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : in) {
    if (c == '=') {
      pad++;
      continue;
    }
    if (c == '\n' || c == '\r') continue;
    int v = val(c);
    if (v < 0 || pad) return fail("base64 no válido");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (pad > 2) return fail("base64 no válido");
  return out;
}

std::string hexEncode(std::string_view b) {
  static const char* H = "0123456789abcdef";
  std::string o;
  o.reserve(b.size() * 2);
  for (unsigned char c : b) {
    o += H[c >> 4];
    o += H[c & 15];
  }
  return o;
}

Result<std::string> hexDecode(std::string_view t) {
  if (t.size() % 2) return fail("hex no válido");
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string o;
  o.reserve(t.size() / 2);
  for (size_t i = 0; i < t.size(); i += 2) {
    int a = v(t[i]), b = v(t[i + 1]);
    if (a < 0 || b < 0) return fail("hex no válido");
    o += static_cast<char>(a * 16 + b);
  }
  return o;
}

bool secretEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
