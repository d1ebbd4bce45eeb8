// The file tools: listing, reading, writing, folders, moving, copying, deleting, details and search.
#include "core/tools_archivos.h"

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

// Entry names of a folder in byte order ("." and ".." left out).
Result<std::vector<std::string>> readDirSorted(const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return fail(sysErr("open", path, ec));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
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

bool matchFrom(const std::vector<char32_t>& p, size_t pi, const std::vector<char32_t>& s, size_t si) {
  while (pi < p.size()) {
    char32_t c = p[pi];
    if (c == U'*') {
      while (pi < p.size() && p[pi] == U'*') pi++;
      if (pi == p.size()) return true;
      for (size_t k = si; k <= s.size(); k++)
        if (matchFrom(p, pi, s, k)) return true;
      return false;
    }
    if (si >= s.size()) return false;
    if (c == U'?') {
      pi++;
      si++;
    } else if (c == U'[') {
      bool hit = false;
      size_t next = clase(p, pi, s[si], hit);
      if (next == std::string::npos || !hit) return false;
      pi = next;
      si++;
    } else {
      if (c != s[si]) return false;
      pi++;
      si++;
    }
  }
  return si == s.size();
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
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(sysErr("open", src, errno));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail(sysErr("open", dst, e));
  }
  std::string err;
  char buf[65536];
  while (err.empty()) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = sysErr("read", src, errno);
      break;
    }
    if (n == 0) break;
    if (int e = writeAll(out, std::string_view(buf, static_cast<size_t>(n)))) err = sysErr("write", dst, e);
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
  return matchFrom(codePoints(pattern), 0, codePoints(name), 0);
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

std::vector<std::string> driveRoots() {
  std::set<std::string> mounts;
  std::ifstream f("/proc/self/mounts");
  std::string dev, dir, rest;
  while (f >> dev >> dir) {
    std::getline(f, rest);
    if (!startsWith(dev, "/dev/")) continue;
    // Blanks in mount points are written as octal escapes (\040).
    std::string d;
    for (size_t i = 0; i < dir.size(); i++) {
      if (dir[i] == '\\' && i + 3 < dir.size() && isdigit(static_cast<unsigned char>(dir[i + 1]))) {
        d += static_cast<char>(std::stoi(dir.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        d += dir[i];
      }
    }
    // Single files bound into place (containers) are no drives.
    if (d != "/" && isDir(d)) mounts.insert(d);
  }
  std::vector<std::string> out{"/"};
  out.insert(out.end(), mounts.begin(), mounts.end());
  return out;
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
  std::string path = expandPath(sArg(args, "ruta", ""));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(sysErr("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return fail("es una carpeta; usa listar_carpeta");
  if (st.st_size > kMaxLeer)
    return fail("archivo demasiado grande (" + std::to_string(st.st_size) + " bytes, máx 15 MB)");
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail(sysErr("open", path, errno ? errno : EACCES));
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return fail(sysErr("read", path, EIO));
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
  std::string path = expandPath(sArg(args, "ruta", ""));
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (agregar ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) return fail(sysErr("open", path, errno));
  std::string err;
  if (int e = writeAll(fd, data)) err = sysErr("write", path, e);
  if (::close(fd) != 0 && err.empty()) err = sysErr("close", path, errno);
  if (!err.empty()) return fail(err);
  return txt("Guardado " + path + " (" + std::to_string(data.size()) + " bytes)");
}

Result<ToolResult> tCrearCarpeta(Json& args) {
  std::string path = expandPath(sArg(args, "ruta", ""));
  std::error_code ec;
  fs::create_directories(path, ec);
  if (!isDir(path)) return fail(sysErr("mkdir", path, ec ? ec : std::make_error_code(std::errc::not_a_directory)));
  return txt("Carpeta lista: " + path);
}

Result<ToolResult> tMoverArchivo(Json& args) {
  std::string src = expandPath(sArg(args, "origen", ""));
  std::string dst = expandPath(sArg(args, "destino", ""));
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
  std::string src = expandPath(sArg(args, "origen", ""));
  std::string dst = expandPath(sArg(args, "destino", ""));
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
  std::string path = expandPath(sArg(args, "ruta", ""));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(sysErr("lstat", path, errno));
  // "." and ".." stay short here too, so an empty path never removes the working folder.
  if (path.size() < 4 || esRaizUnidad(path)) return fail("no se permite borrar una unidad completa");
  bool permanente = bArg(args, "permanente", false);
  std::string q = permanente ? "La IA quiere BORRAR PERMANENTEMENTE:\n" : "La IA quiere enviar a la Papelera:\n";
  TRY(needConfirm("borrar", q + path));
  if (permanente) {
    // remove_all removes a link itself, never what it points at.
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return fail(sysErr("remove", path, ec));
    return txt("Borrado permanentemente: " + path);
  }
  auto r = papeleraEnviar(path);
  if (!r) return fail("no se pudo enviar a la Papelera: " + r.error().msg);
  return txt("Enviado a la Papelera: " + path);
}

Result<ToolResult> tInfoArchivo(Json& args) {
  std::string path = expandPath(sArg(args, "ruta", ""));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(sysErr("stat", path, errno));
  return jsonTxt(Json{{"ruta", path},
                      {"carpeta", S_ISDIR(st.st_mode)},
                      {"bytes", static_cast<int64_t>(st.st_size)},
                      {"modificado", fechaArchivo(st.st_mtime)}});
}

Result<ToolResult> tBuscarArchivos(Json& args) {
  std::string root = expandPath(sArg(args, "carpeta", ""));
  std::string patron = lower(sArg(args, "patron", "*"));
  int64_t n = satInt(nArg(args, "limite", 200), 200);
  auto deadline = clk::mono() + std::chrono::seconds(40);
  bool valido = patronValido(patron);
  auto pat = codePoints(patron);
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
    if (valido && matchFrom(pat, 0, codePoints(lower(name)), 0)) {
      if (found.is_null()) found = Json::array();
      found.push_back(path);
      count++;
    }
    if (!S_ISDIR(st.st_mode)) return;
    auto names = readDirSorted(path);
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
