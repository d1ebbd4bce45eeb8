// The file tools: listing, reading, writing, folders, moving, copying, deleting, details and search.
#include "core/tools_archivos.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <system_error>

#include "core/ps.h"
#include "core/tools_base.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMaxLeer = 15728640;   // 15 MiB
constexpr int64_t kMaxImagen = 5242880;  // images below this go as images
constexpr size_t kMaxTexto = 1048576;    // 1 MiB of text

// The system's message for a failed operation on a path, like "open /x: No such file or directory".
std::string sysErr(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::generic_category().message(err);
}
std::string sysErr(const std::string& op, const std::string& path, const std::error_code& ec) {
  return op + " " + path + ": " + ec.message();
}

// Last element of a path (the text after the last "/").
std::string baseName(const std::string& p) {
  auto k = p.find_last_of('/');
  if (k == std::string::npos) return p;
  return p.substr(k + 1);
}

std::string joinChild(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Entry names of a folder in byte order ("." and ".." left out). With a deadline, a folder that
// is still being read when it passes gives what was read so far.
Result<std::vector<std::string>> readDirSorted(const std::string& path, const clk::MonoTime* deadline = nullptr) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return fail(sysErr("open", path, ec));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
    if (deadline && (names.size() & 1023) == 0 && clk::mono() > *deadline) break;
  }
  if (ec) return fail(sysErr("readdir", path, ec));
  std::sort(names.begin(), names.end());
  return names;
}

// Absolute, lexically clean form; links resolved where the path exists.
std::string canon(const std::string& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) return fs::absolute(p).lexically_normal().string();
  return c.string();
}

// True when `inner` is `outer` or lies below it.
bool dentroDe(const std::string& inner, const std::string& outer) {
  std::string i = canon(inner), o = canon(outer);
  if (i == o) return true;
  if (!o.empty() && o.back() != '/') o += '/';
  return startsWith(i, o);
}

// Same file on disk (same device and inode).
bool mismoArchivo(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

const char* kMismo = "el origen y el destino son el mismo archivo";


// ---- what may be read, copied or deleted ----------------------------------------------------

const char* kNul = "la ruta tiene un carácter nulo; no se usa una ruta cortada";

// A path argument, expanded; a NUL inside would cut the path short at the system's door and
// name another file than the one asked for.
Result<std::string> rutaArg(Json& args, const char* key) {
  std::string r = sArg(args, key, "");
  if (r.find('\0') != std::string::npos) return fail(kNul);
  return expandPath(r);
}

// Devices, pipes and sockets never end, block or answer something else than a file's bytes.
std::string especial(const std::string& path, mode_t m) {
  const char* tipo = S_ISCHR(m) || S_ISBLK(m) ? "un dispositivo"
                     : S_ISFIFO(m)             ? "una tubería"
                     : S_ISSOCK(m)             ? "un socket"
                                               : "un archivo especial";
  return path + " es " + tipo + ", no un archivo común: no se lee ni se copia";
}

// Opens a regular file for reading: the kind is checked before the open (which never blocks,
// even when a pipe took the file's place meanwhile) and again on what was opened.
Result<int> abrirComun(const std::string& path, struct stat& st) {
  if (::stat(path.c_str(), &st) != 0) return fail(sysErr("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return fail("es una carpeta; usa listar_carpeta");
  if (!S_ISREG(st.st_mode)) return fail(especial(path, st.st_mode));
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(sysErr("open", path, errno));
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(sysErr("fstat", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return fail("es una carpeta; usa listar_carpeta");
    return fail(especial(path, st.st_mode));
  }
  return fd;
}

// A destination that exists must be a regular file: writing into a pipe blocks, into a device
// it is no copy at all.
Status destinoComun(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return ok();
  return fail(path + " es " +
              std::string(S_ISFIFO(st.st_mode) ? "una tubería" : S_ISSOCK(st.st_mode) ? "un socket" : "un dispositivo") +
              ", no un archivo común: no se escribe en él");
}

// Removes one entry of an open folder, never following a link: a link is removed itself, a
// folder is emptied through descriptors opened without following links, so nothing outside
// the tree is ever reached even when a link is swapped in mid-way.
Status quitarEn(int dirfd, const std::string& name, const std::string& shown) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(sysErr("lstat", shown, errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0) return fail(sysErr("remove", shown, errno));
    return ok();
  }
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(sysErr("open", shown, errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return fail(sysErr("open", shown, e));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  Status r = ok();
  for (const auto& n : names) {
    r = quitarEn(::dirfd(d), n, joinChild(shown, n));
    if (!r) break;
  }
  ::closedir(d);
  if (!r) return r;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return fail(sysErr("remove", shown, errno));
  return ok();
}

// What a delete names: `path` is the path cleaned by its text alone (absolute, without ".",
// "..", repeated or trailing separators), so the last element is the entry itself (a link stays
// a link); `real` is the same entry with the folder that holds it resolved; `parent` is that
// folder as a real path and `name` the entry.
struct Objetivo {
  std::string path, real, parent, name;
};
Objetivo objetivoDe(const std::string& path) {
  std::error_code ec;
  std::string a = fs::absolute(path, ec).lexically_normal().string();
  while (a.size() > 1 && a.back() == '/') a.pop_back();
  Objetivo o;
  o.path = a;
  auto k = a.find_last_of('/');
  std::string parent = k == 0 ? "/" : a.substr(0, k);
  o.name = a.substr(k + 1);
  char* real = ::realpath(parent.c_str(), nullptr);
  o.parent = real ? real : parent;
  std::free(real);
  o.real = o.name.empty() ? o.parent : joinChild(o.parent, o.name);
  return o;
}

// ---- the pattern --------------------------------------------------------------------------

// A class starting at p[i] == '['. Returns the index after its ']' or npos when malformed;
// `hit` tells whether c is in it.
size_t clase(const std::vector<char32_t>& p, size_t i, char32_t c, bool& hit) {
  i++;
  bool neg = false;
  if (i < p.size() && p[i] == U'^') {
    neg = true;
    i++;
  }
  bool in = false;
  size_t n = 0;
  while (true) {
    if (i >= p.size()) return std::string::npos;
    if (p[i] == U']' && n > 0) {
      i++;
      break;
    }
    char32_t lo = p[i];
    if (lo == U'-' || lo == U']') return std::string::npos;
    i++;
    char32_t hi = lo;
    if (i < p.size() && p[i] == U'-') {
      i++;
      if (i >= p.size() || p[i] == U']' || p[i] == U'-') return std::string::npos;
      hi = p[i];
      i++;
    }
    if (lo <= c && c <= hi) in = true;
    n++;
  }
  hit = in != neg;
  return i;
}

// One element of a parsed pattern: a literal character, "?", "*" or a class (its index in `p`).
struct Pieza {
  enum Tipo { Letra, Una, Varias, Clase } tipo;
  char32_t c = 0;
  size_t at = 0;
};

std::vector<Pieza> piezas(const std::vector<char32_t>& p) {
  std::vector<Pieza> out;
  for (size_t i = 0; i < p.size();) {
    if (p[i] == U'*') {
      if (out.empty() || out.back().tipo != Pieza::Varias) out.push_back({Pieza::Varias});
      i++;
    } else if (p[i] == U'?') {
      out.push_back({Pieza::Una});
      i++;
    } else if (p[i] == U'[') {
      bool hit;
      size_t next = clase(p, i, 0, hit);
      out.push_back({Pieza::Clase, 0, i});
      i = next;  // the pattern was checked well formed before
    } else {
      out.push_back({Pieza::Letra, p[i]});
      i++;
    }
  }
  return out;
}

bool piezaToma(const Pieza& k, const std::vector<char32_t>& p, char32_t c) {
  switch (k.tipo) {
    case Pieza::Letra: return k.c == c;
    case Pieza::Una: return true;
    case Pieza::Clase: {
      bool hit = false;
      clase(p, k.at, c, hit);
      return hit;
    }
    default: return false;
  }
}

// Greedy match that only ever returns to the last "*": a star can take any run, so an earlier
// star never needs another try. Time grows with name length times pattern length, never faster.
bool coincide(const std::vector<Pieza>& ks, const std::vector<char32_t>& p, const std::vector<char32_t>& s) {
  size_t ki = 0, si = 0;
  size_t star = std::string::npos, starS = 0;
  while (si < s.size()) {
    if (ki < ks.size() && ks[ki].tipo == Pieza::Varias) {
      star = ki++;
      starS = si;
    } else if (ki < ks.size() && piezaToma(ks[ki], p, s[si])) {
      ki++;
      si++;
    } else if (star != std::string::npos) {
      ki = star + 1;
      si = ++starS;
    } else {
      return false;
    }
  }
  while (ki < ks.size() && ks[ki].tipo == Pieza::Varias) ki++;
  return ki == ks.size();
}

// ---- the trash ----------------------------------------------------------------------------

std::string pctEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string o;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      o += static_cast<char>(c);
    } else {
      o += '%';
      o += hex[c >> 4];
      o += hex[c & 15];
    }
  }
  return o;
}

bool mkdir700(const std::string& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (!isDir(p)) return false;
  ::chmod(p.c_str(), 0700);
  return true;
}

// Mount point of the file system that holds p (p must exist).
std::string topDir(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return "/";
  fs::path cur = fs::path(p).parent_path();
  dev_t dev = st.st_dev;
  while (true) {
    fs::path up = cur.parent_path();
    struct stat su;
    if (up == cur || ::stat(up.c_str(), &su) != 0 || su.st_dev != dev) return cur.string();
    cur = up;
  }
}

// Puts p into one trash folder: info first (O_EXCL reserves the name), then the rename.
Result<std::string> intoTrash(const std::string& trash, const std::string& abs, const std::string& shownPath) {
  if (!mkdir700(trash) || !mkdir700(trash + "/files") || !mkdir700(trash + "/info"))
    return fail(sysErr("mkdir", trash, errno ? errno : EACCES));
  std::string base = baseName(abs);
  std::string body = "[Trash Info]\nPath=" + pctEncode(shownPath) +
                     "\nDeletionDate=" + fmtLocal(clk::now(), "%Y-%m-%dT%H:%M:%S") + "\n";
  for (int n = 1; n < 10000; n++) {
    std::string name = n == 1 ? base : base + "." + std::to_string(n);
    std::string info = trash + "/info/" + name + ".trashinfo";
    std::string dest = trash + "/files/" + name;
    struct stat st;
    if (::lstat(dest.c_str(), &st) == 0) continue;
    int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(sysErr("open", info, errno));
    }
    int werr = writeAll(fd, body);
    ::close(fd);
    if (werr) {
      ::unlink(info.c_str());
      return fail(sysErr("write", info, werr));
    }
    if (::rename(abs.c_str(), dest.c_str()) != 0) {
      int e = errno;
      ::unlink(info.c_str());
      return fail(sysErr("rename", abs, e));
    }
    return name;
  }
  return fail("demasiados elementos con el mismo nombre en la Papelera");
}

}  // namespace

// ---- shared helpers -----------------------------------------------------------------------

Status copyFile(const std::string& src, const std::string& dst) {
  std::error_code ec;
  fs::path parent = fs::path(dst).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  struct stat st;
  int in = TRY(abrirComun(src, st));
  if (auto d = destinoComun(dst); !d) {
    ::close(in);
    return d;
  }
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail(sysErr("open", dst, e));
  }
  // The copy holds what the file held when it was opened: a file that keeps growing (or one
  // that tells no size, as the kernel's own files) never fills the disk.
  const int64_t limite = st.st_size > 0 ? static_cast<int64_t>(st.st_size) : kMaxLeer;
  int64_t total = 0;
  std::string err;
  std::vector<char> buf(65536);
  while (err.empty() && total < limite) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limite - total));
    ssize_t n = ::read(in, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = sysErr("read", src, errno);
      break;
    }
    if (n == 0) break;
    total += n;
    if (int e = writeAll(out, std::string_view(buf.data(), static_cast<size_t>(n)))) err = sysErr("write", dst, e);
  }
  if (err.empty() && st.st_size == 0 && total >= limite) {
    char extra;
    if (::read(in, &extra, 1) > 0)
      err = src + " no termina (más de " + std::to_string(kMaxLeer) + " bytes sin tamaño conocido): copia detenida";
  }
  ::close(in);
  if (::close(out) != 0 && err.empty()) err = sysErr("close", dst, errno);
  if (!err.empty()) return fail(err);
  return ok();
}

bool patronValido(const std::string& pattern) {
  auto p = codePoints(pattern);
  for (size_t i = 0; i < p.size();) {
    if (p[i] == U'[') {
      bool hit;
      size_t next = clase(p, i, 0, hit);
      if (next == std::string::npos) return false;
      i = next;
    } else {
      i++;
    }
  }
  return true;
}

bool patronCoincide(const std::string& pattern, const std::string& name) {
  if (!patronValido(pattern)) return false;
  auto p = codePoints(pattern);
  return coincide(piezas(p), p, codePoints(name));
}

std::string papeleraHome() {
  const char* x = getenv("XDG_DATA_HOME");
  std::string base = (x && *x == '/') ? std::string(x) : homeDir() + "/.local/share";
  return base + "/Trash";
}

Result<std::string> papeleraEnviar(const std::string& path) {
  std::string abs = fs::absolute(path).lexically_normal().string();
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  struct stat st;
  if (::lstat(abs.c_str(), &st) != 0) return fail(sysErr("lstat", abs, errno));
  std::string home = papeleraHome();
  mkdir700(home);
  struct stat sh;
  if (::stat(home.c_str(), &sh) == 0 && sh.st_dev == st.st_dev) return intoTrash(home, abs, abs);
  // Another file system: its own trash at the top of it, with the path relative to that top.
  std::string top = topDir(abs);
  std::string trash = joinChild(top, ".Trash-" + std::to_string(getuid()));
  std::string rel = fs::path(abs).lexically_relative(top).string();
  return intoTrash(trash, abs, rel);
}

std::string papeleraScript(const std::string& path, bool folder) {
  std::string call = folder ? "DeleteDirectory" : "DeleteFile";
  return "Add-Type -AssemblyName Microsoft.VisualBasic\n"
         "[Microsoft.VisualBasic.FileIO.FileSystem]::" +
         call + "(" + psQuote(path) +
         ", [Microsoft.VisualBasic.FileIO.UIOption]::OnlyErrorDialogs, "
         "[Microsoft.VisualBasic.FileIO.RecycleOption]::SendToRecycleBin)\n"
         "Write-Output 'OK'";
}

bool esRaizUnidad(const std::string& path) {
  struct stat st, sp;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::string up = path + "/..";
  if (::stat(up.c_str(), &sp) != 0) return false;
  return st.st_dev != sp.st_dev || st.st_ino == sp.st_ino;
}

std::string fechaArchivo(long long secs) {
  return fmtLocal(std::chrono::system_clock::from_time_t(static_cast<time_t>(secs)), "%Y-%m-%d %H:%M:%S");
}

// ---- the tools ----------------------------------------------------------------------------

Result<ToolResult> tListarCarpeta(Json& args) {
  std::string ruta = sArg(args, "ruta", "");
  if (ruta.empty()) {
    Json u = Json::array();
    for (const auto& r : driveRoots()) u.push_back(r);
    return jsonTxt(Json{{"unidades", u}});
  }
  if (ruta.find('\0') != std::string::npos) return fail(kNul);
  std::string path = expandPath(ruta);
  auto names = TRY(readDirSorted(path));
  int64_t n = satInt(nArg(args, "limite", 500), 500);
  JRec elementos = nullptr;
  for (size_t i = 0; n > 0 && i < names.size() && static_cast<int64_t>(i) < n; i++) {
    const std::string& name = names[i];
    std::string full = joinChild(path, name);
    struct stat st;
    // Links show what they point at; a dangling link shows the link itself.
    bool det = ::stat(full.c_str(), &st) == 0 || ::lstat(full.c_str(), &st) == 0;
    bool dir = det && S_ISDIR(st.st_mode);
    JRec it = JRec::object();
    it["nombre"] = name;
    it["tipo"] = dir ? "carpeta" : "archivo";
    if (det && !dir && st.st_size > 0) it["bytes"] = static_cast<int64_t>(st.st_size);
    it["modificado"] = det ? fechaArchivo(st.st_mtime) : "";
    if (elementos.is_null()) elementos = JRec::array();
    elementos.push_back(std::move(it));
  }
  // Keys in sorted order, as every map; the records keep their own field order.
  JRec out = JRec::object();
  out["elementos"] = std::move(elementos);
  out["ruta"] = path;
  out["total"] = names.size();
  return jsonTxt(out);
}

Result<ToolResult> tLeerArchivo(Json& args) {
  std::string path = TRY(rutaArg(args, "ruta"));
  struct stat st;
  int fd = TRY(abrirComun(path, st));
  auto grande = [&](int64_t n) {
    return fail("archivo demasiado grande (" + std::to_string(n) + " bytes, máx 15 MB)");
  };
  if (st.st_size > kMaxLeer) {
    ::close(fd);
    return grande(st.st_size);
  }
  // The limit holds on the bytes read, not on the size the file tells: it may grow meanwhile
  // or tell none.
  std::string data;
  data.resize(static_cast<size_t>(std::min<int64_t>(st.st_size, kMaxLeer)) + 1);
  size_t got = 0;
  while (true) {
    if (got == data.size()) {
      if (static_cast<int64_t>(got) > kMaxLeer) break;
      data.resize(std::min<size_t>(std::max<size_t>(got * 2, 65536), kMaxLeer + 1));
    }
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(sysErr("read", path, e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (static_cast<int64_t>(got) > kMaxLeer) {
    struct stat now;
    int64_t size = ::fstat(fd, &now) == 0 ? std::max<int64_t>(now.st_size, static_cast<int64_t>(got)) : static_cast<int64_t>(got);
    ::close(fd);
    return grande(size);
  }
  ::close(fd);
  data.resize(got);
  std::string modo = sArg(args, "modo", "auto");
  std::string name = baseName(path);
  auto dot = name.find_last_of('.');
  std::string ext = dot == std::string::npos ? "" : lower(name.substr(dot));
  std::string mime;
  if (ext == ".png") mime = "image/png";
  else if (ext == ".jpg" || ext == ".jpeg") mime = "image/jpeg";
  else if (ext == ".gif") mime = "image/gif";
  else if (ext == ".webp") mime = "image/webp";
  int64_t size = static_cast<int64_t>(data.size());
  if (modo == "auto" && !mime.empty() && size < kMaxImagen)
    return ToolResult{{imageItem(base64Encode(data), mime), textItem(path)}, false};
  if (modo == "texto" || (modo == "auto" && data.size() <= kMaxTexto && isValidUtf8(data))) {
    // Any file reads as text here: malformed bytes become U+FFFD and the cut keeps whole characters.
    std::string head = validUtf8(std::string_view(data).substr(0, std::min(data.size(), kMaxTexto + 4)));
    return txt(std::string(cutBytes(head, kMaxTexto)));
  }
  return jsonTxt(Json{{"ruta", path}, {"bytes", size}, {"base64", base64Encode(data)}});
}

namespace {
// Standard base64 only: the 64 letters, padding at the end, whole groups of four (line breaks
// are passed over).
bool base64Estandar(const std::string& s) {
  size_t n = 0, pad = 0;
  for (char c : s) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      pad++;
    } else {
      if (pad || !(isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
    }
    n++;
  }
  return n % 4 == 0 && pad <= 2;
}
}  // namespace

Result<ToolResult> tEscribirArchivo(Json& args) {
  std::string path = TRY(rutaArg(args, "ruta"));
  std::string contenido = sArg(args, "contenido", "");
  std::string data;
  if (bArg(args, "es_base64", false)) {
    auto d = base64Estandar(contenido) ? base64Decode(contenido) : Result<std::string>(fail(""));
    if (!d) return fail("base64 inválido");
    data = std::move(*d);
  } else {
    data = contenido;
  }
  std::error_code ec;
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  bool agregar = bArg(args, "agregar", false);
  TRY(destinoComun(path));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (agregar ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) return fail(sysErr("open", path, errno));
  std::string err;
  if (int e = writeAll(fd, data)) err = sysErr("write", path, e);
  if (::close(fd) != 0 && err.empty()) err = sysErr("close", path, errno);
  if (!err.empty()) return fail(err);
  return txt("Guardado " + path + " (" + std::to_string(data.size()) + " bytes)");
}

Result<ToolResult> tCrearCarpeta(Json& args) {
  std::string path = TRY(rutaArg(args, "ruta"));
  std::error_code ec;
  fs::create_directories(path, ec);
  if (!isDir(path)) return fail(sysErr("mkdir", path, ec ? ec : std::make_error_code(std::errc::not_a_directory)));
  return txt("Carpeta lista: " + path);
}

Result<ToolResult> tMoverArchivo(Json& args) {
  std::string src = TRY(rutaArg(args, "origen"));
  std::string dst = TRY(rutaArg(args, "destino"));
  if (isDir(dst)) dst = joinChild(dst, baseName(src));
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return fail(sysErr("rename", src, errno));
  // A rename onto the same file (or another link of it) would answer success and do nothing;
  // only a change of letter case of the name is let through.
  std::string a = baseName(src), b = baseName(dst);
  bool caseOnly = a != b && lower(a) == lower(b);
  if (mismoArchivo(src, dst) && !caseOnly) return fail(kMismo);
  if (S_ISDIR(st.st_mode) && dentroDe(dst, src)) return fail("no se puede mover una carpeta dentro de sí misma");
  std::error_code ec;
  fs::rename(src, dst, ec);
  if (ec) return fail(sysErr("rename", src + " " + dst, ec));
  return txt("Movido a " + dst);
}

Result<ToolResult> tCopiarArchivo(Json& args) {
  std::string src = TRY(rutaArg(args, "origen"));
  std::string dst = TRY(rutaArg(args, "destino"));
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) return fail(sysErr("stat", src, errno));
  if (isDir(dst)) dst = joinChild(dst, baseName(src));
  int count = 0;
  if (!S_ISDIR(st.st_mode)) {
    // Copying onto itself would truncate the file before reading it.
    if (mismoArchivo(src, dst)) return fail(kMismo);
    TRY(copyFile(src, dst));
    count = 1;
  } else {
    // The walk would meet the folders it creates.
    if (dentroDe(dst, src)) return fail("no se puede copiar una carpeta dentro de sí misma");
    std::string err;
    std::function<bool(const std::string&, const std::string&)> walk = [&](const std::string& from,
                                                                           const std::string& to) {
      std::error_code ec;
      fs::create_directories(to, ec);
      if (!isDir(to)) {
        err = sysErr("mkdir", to, ec ? ec : std::make_error_code(std::errc::not_a_directory));
        return false;
      }
      auto names = readDirSorted(from);
      if (!names) {
        err = names.error().msg;
        return false;
      }
      for (const auto& n : *names) {
        std::string f = joinChild(from, n), t = joinChild(to, n);
        struct stat es;
        if (::lstat(f.c_str(), &es) != 0) {
          err = sysErr("lstat", f, errno);
          return false;
        }
        if (S_ISDIR(es.st_mode)) {
          if (!walk(f, t)) return false;
        } else if (S_ISLNK(es.st_mode) && isDir(f)) {
          // A link to a folder is copied as a link: following it could loop.
          fs::copy_symlink(f, t, ec);
          if (ec) {
            err = sysErr("symlink", t, ec);
            return false;
          }
        } else {
          if (auto r = copyFile(f, t); !r) {
            err = r.error().msg;
            return false;
          }
          count++;
        }
      }
      return true;
    };
    if (!walk(src, dst)) return fail(err);
  }
  return txt("Copiado a " + dst + " (" + std::to_string(count) + " archivos)");
}

Result<ToolResult> tBorrar(Json& args) {
  std::string path = TRY(rutaArg(args, "ruta"));
  // What is deleted is the entry that the cleaned path names: "enlace/", "enlace/." and
  // "enlace\\" name the link, never the folder it points at. The question shows that path.
  Objetivo o = objetivoDe(path);
  struct stat st;
  if (::lstat(o.path.c_str(), &st) != 0) return fail(sysErr("lstat", path, errno));
  // "." and ".." stay short here too, so an empty path never removes the working folder.
  if (path.size() < 4 || o.name.empty() || o.path.size() < 4 || esRaizUnidad(o.path))
    return fail("no se permite borrar una unidad completa");
  // A link inside the path would lead the delete somewhere else than the path shown (and past
  // the text of every folder rule): only the real path is deleted.
  if (o.real != o.path)
    return fail("la ruta pasa por un enlace: " + o.path + " está en realidad en " + o.real +
                "; no se borró nada (pide borrar la ruta real)");
  int pfd = ::open(o.parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (pfd < 0) return fail(sysErr("open", o.parent, errno));
  struct Cerrar {
    int fd;
    ~Cerrar() { ::close(fd); }
  } cerrar{pfd};
  struct stat antes, pantes;
  if (::fstatat(pfd, o.name.c_str(), &antes, AT_SYMLINK_NOFOLLOW) != 0) return fail(sysErr("lstat", o.path, errno));
  if (::fstat(pfd, &pantes) != 0) return fail(sysErr("stat", o.parent, errno));
  bool permanente = bArg(args, "permanente", false);
  std::string q = permanente ? "La IA quiere BORRAR PERMANENTEMENTE:\n" : "La IA quiere enviar a la Papelera:\n";
  TRY(needConfirm("borrar", q + o.path));
  // The answer covers what was shown: when the path now leads elsewhere (a folder of it was
  // swapped for a link while the box was up) or names another entry, nothing is deleted.
  Objetivo ahora = objetivoDe(path);
  struct stat despues, pdespues, preal;
  bool igual = ahora.path == o.path && ahora.real == o.real && ::fstatat(pfd, o.name.c_str(), &despues, AT_SYMLINK_NOFOLLOW) == 0 &&
               ::stat(o.parent.c_str(), &preal) == 0 && ::fstat(pfd, &pdespues) == 0 &&
               despues.st_dev == antes.st_dev && despues.st_ino == antes.st_ino &&
               (despues.st_mode & S_IFMT) == (antes.st_mode & S_IFMT) && preal.st_dev == pantes.st_dev &&
               preal.st_ino == pantes.st_ino;
  if (!igual) return fail("la ruta cambió mientras se preguntaba; no se borró nada: " + o.path);
  if (permanente) {
    TRY(quitarEn(pfd, o.name, o.path));
    return txt("Borrado permanentemente: " + o.path);
  }
  auto r = papeleraEnviar(o.path);
  if (!r) return fail("no se pudo enviar a la Papelera: " + r.error().msg);
  return txt("Enviado a la Papelera: " + o.path);
}

Result<ToolResult> tInfoArchivo(Json& args) {
  std::string path = TRY(rutaArg(args, "ruta"));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(sysErr("stat", path, errno));
  return jsonTxt(Json{{"ruta", path},
                      {"carpeta", S_ISDIR(st.st_mode)},
                      {"bytes", static_cast<int64_t>(st.st_size)},
                      {"modificado", fechaArchivo(st.st_mtime)}});
}

Result<ToolResult> tBuscarArchivos(Json& args) {
  std::string root = TRY(rutaArg(args, "carpeta"));
  std::string patron = lower(sArg(args, "patron", "*"));
  int64_t n = satInt(nArg(args, "limite", 200), 200);
  auto deadline = clk::mono() + std::chrono::seconds(40);
  bool valido = patronValido(patron);
  auto pat = codePoints(patron);
  auto ks = valido ? piezas(pat) : std::vector<Pieza>{};
  Json found = nullptr;
  int64_t count = 0;
  bool stop = false;
  // Depth first in name order, the folder before what it holds; links to folders are not entered.
  std::function<void(const std::string&, const std::string&)> visit = [&](const std::string& path,
                                                                          const std::string& name) {
    if (stop) return;
    if (count >= n || clk::mono() > deadline) {
      stop = true;
      return;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    if (valido && coincide(ks, pat, codePoints(lower(name)))) {
      if (found.is_null()) found = Json::array();
      found.push_back(path);
      count++;
    }
    if (!S_ISDIR(st.st_mode)) return;
    auto names = readDirSorted(path, &deadline);
    if (!names) return;
    for (const auto& e : *names) {
      visit(joinChild(path, e), e);
      if (stop) return;
    }
  };
  struct stat rs;
  if (::lstat(root.c_str(), &rs) == 0) visit(root, baseName(root).empty() ? root : baseName(root));
  Json out;
  out["carpeta"] = root;
  out["encontrados"] = found;
  return jsonTxt(out);
}
