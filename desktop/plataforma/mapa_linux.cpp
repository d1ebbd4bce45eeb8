// The device map's inventory answered natively: the system from /etc/os-release and uname, the
// machine and its battery from /sys, the screens from XRandR, the disks from the mounted file
// systems, the user folders from the XDG dirs and the apps from the .desktop files of the XDG
// data dirs. The answer is the JSON text the Windows inventory prints.
#include "core/util.h"
#include "desktop/zz28.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "core/plataforma/x11.h"

namespace {

std::string leer(const std::string& p) {
  auto r = readFile(p);
  return r ? trim(*r) : "";
}

double gb(double bytes) { return std::round(bytes / (1024.0 * 1024 * 1024) * 10) / 10; }

std::string valorOsRelease(const std::string& texto, const std::string& clave) {
  for (const auto& l : split(texto, '\n')) {
    if (!startsWith(l, clave + "=")) continue;
    std::string v = trim(l.substr(clave.size() + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return "";
}

// A battery of the machine itself: a UPS or a mouse's battery (scope "Device") makes no laptop.
bool tieneBateria() {
  DIR* d = opendir("/sys/class/power_supply");
  if (!d) return false;
  bool hay = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/sys/class/power_supply/") + e->d_name;
    if (leer(base + "/type") == "Battery" && leer(base + "/scope") != "Device") hay = true;
  }
  closedir(d);
  return hay;
}

JRec pantallas() {
  JRec lista = JRec::array();
  auto c = openDesktopConn("mapa del dispositivo");
  if (c) {
    Display* d = xDisplayOf(*c);
    int n = 0;
    if (XRRMonitorInfo* m = XRRGetMonitors(d, DefaultRootWindow(d), True, &n)) {
      for (int i = 0; i < n; ++i) {
        char* nombre = XGetAtomName(d, m[i].name);
        JRec s;
        s["nombre"] = nombre ? std::string(nombre) : "pantalla " + std::to_string(i + 1);
        if (nombre) XFree(nombre);
        s["principal"] = m[i].primary != 0 || n == 1;
        s["ancho"] = m[i].width;
        s["alto"] = m[i].height;
        s["x"] = m[i].x;
        s["y"] = m[i].y;
        lista.push_back(std::move(s));
      }
      XRRFreeMonitors(m);
    }
  }
  if (lista.empty()) {
    int i = 0;
    for (const Rect& r : monitors()) {
      JRec s;
      s["nombre"] = "pantalla " + std::to_string(++i);
      s["principal"] = i == 1;
      s["ancho"] = r.w, s["alto"] = r.h, s["x"] = r.x, s["y"] = r.y;
      lista.push_back(std::move(s));
    }
  }
  return lista;
}

// The mounted block devices: mount point -> device.
std::map<std::string, std::string> montajes() {
  std::map<std::string, std::string> m;
  std::ifstream f("/proc/self/mounts");
  std::string dev, dir, rest;
  while (f >> dev >> dir) {
    std::getline(f, rest);
    if (!startsWith(dev, "/dev/")) continue;
    std::string d;
    for (size_t i = 0; i < dir.size(); i++) {
      if (dir[i] == '\\' && i + 3 < dir.size()) {
        d += static_cast<char>(std::stoi(dir.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        d += dir[i];
      }
    }
    if (!m.contains(d)) m[d] = dev;
  }
  return m;
}

std::string etiqueta(const std::string& dev) {
  std::error_code ec;
  auto real = std::filesystem::canonical(dev, ec);
  if (ec) return "";
  for (const auto& e : std::filesystem::directory_iterator("/dev/disk/by-label", ec)) {
    std::error_code ec2;
    if (std::filesystem::canonical(e.path(), ec2) == real && !ec2) {
      // Names there escape blanks and other bytes as \x20.
      std::string n = e.path().filename().string(), o;
      for (size_t i = 0; i < n.size(); i++) {
        if (n[i] == '\\' && i + 3 < n.size() && n[i + 1] == 'x') {
          o += static_cast<char>(std::stoi(n.substr(i + 2, 2), nullptr, 16));
          i += 3;
        } else {
          o += n[i];
        }
      }
      return o;
    }
  }
  return "";
}

bool extraible(const std::string& dev) {
  std::error_code ec;
  auto real = std::filesystem::canonical(dev, ec);
  if (ec) return false;
  std::string blk = "/sys/class/block/" + real.filename().string();
  if (leer(blk + "/removable") == "1") return true;
  // A partition: its disk is the folder above it.
  auto disco = std::filesystem::canonical(blk, ec).parent_path();
  return !ec && leer((disco / "removable").string()) == "1";
}

JRec unidades() {
  JRec lista = JRec::array();
  auto m = montajes();
  for (const std::string& raiz : driveRoots()) {
    auto sp = diskSpace(raiz);
    if (!sp) continue;
    std::string dev = m.contains(raiz) ? m[raiz] : "";
    JRec u;
    u["letra"] = raiz;
    u["nombre"] = dev.empty() ? "" : etiqueta(dev);
    u["tipo"] = !dev.empty() && extraible(dev) ? "USB/SD" : "disco";
    u["libre_gb"] = gb(sp->free);
    u["total_gb"] = gb(sp->total);
    lista.push_back(std::move(u));
  }
  return lista;
}

JRec carpetas() {
  JRec c;
  for (const char* n : {"Desktop", "MyDocuments", "MyPictures", "MyMusic", "MyVideos", "UserProfile"}) c[n] = userFolder(n);
  c["Downloads"] = userFolder("Downloads");
  if (const char* od = std::getenv("OneDrive"); od && *od) c["OneDrive"] = std::string(od);
  return c;
}

// The program of an Exec line: its first word, unquoted (field codes such as %U are no program).
std::string programaDe(const std::string& exec) {
  std::string s = trim(exec), w;
  if (s.empty()) return "";
  if (s[0] == '"') {
    size_t e = s.find('"', 1);
    w = s.substr(1, e == std::string::npos ? std::string::npos : e - 1);
  } else {
    w = s.substr(0, s.find(' '));
  }
  return startsWith(w, "%") ? "" : w;
}

struct Entrada {
  std::string nombre, abrir;
};

// One .desktop file's application entry (none for hidden entries, links and others).
std::optional<Entrada> leerEscritorio(const std::string& path) {
  auto t = readFile(path);
  if (!t) return std::nullopt;
  bool enSeccion = false, oculto = false, aplicacion = false;
  std::string nombre, nombreEs, exec;
  for (const auto& raw : split(validUtf8(*t), '\n')) {
    std::string l = trim(raw);
    if (l.empty() || l[0] == '#') continue;
    if (l[0] == '[') {
      enSeccion = l == "[Desktop Entry]";
      continue;
    }
    if (!enSeccion) continue;
    size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    std::string k = trim(l.substr(0, eq)), v = trim(l.substr(eq + 1));
    if (k == "Type") aplicacion = v == "Application";
    else if (k == "Name") nombre = v;
    else if (k == "Name[es]") nombreEs = v;
    else if (k == "Exec") exec = v;
    else if ((k == "NoDisplay" || k == "Hidden") && v == "true") oculto = true;
  }
  if (!aplicacion || oculto) return std::nullopt;
  std::string n = nombreEs.empty() ? nombre : nombreEs;
  std::string p = programaDe(exec);
  if (n.empty() || p.empty()) return std::nullopt;
  return Entrada{n, p};
}

std::vector<std::string> carpetasApps() {
  std::vector<std::string> out;
  const char* dh = std::getenv("XDG_DATA_HOME");
  out.push_back(joinPath(dh && *dh ? std::string(dh) : joinPath(homeDir(), ".local/share"), "applications"));
  const char* dd = std::getenv("XDG_DATA_DIRS");
  for (const auto& d : split(dd && *dd ? std::string(dd) : std::string("/usr/local/share:/usr/share"), ':'))
    if (!d.empty()) out.push_back(joinPath(d, "applications"));
  return out;
}

JRec apps() {
  static const char* saltar[] = {"uninstall", "desinstalar", "readme", "help", "ayuda", "license"};
  std::set<std::string> vistos;
  std::vector<Entrada> todas;
  for (const auto& dir : carpetasApps()) {
    std::error_code ec;
    std::vector<std::string> archivos;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".desktop") archivos.push_back(it->path().string());
    std::sort(archivos.begin(), archivos.end());
    for (const auto& a : archivos) {
      auto e = leerEscritorio(a);
      if (!e) continue;
      std::string ln = lower(e->nombre);
      bool salta = false;
      for (const char* s : saltar)
        if (ln.find(s) != std::string::npos) salta = true;
      // The first entry seen for a name wins: the user's own before the system's.
      if (salta || !vistos.insert(ln).second) continue;
      todas.push_back(*e);
    }
  }
  std::stable_sort(todas.begin(), todas.end(), [](const Entrada& a, const Entrada& b) { return lower(a.nombre) < lower(b.nombre); });
  JRec lista = JRec::array();
  for (const auto& e : todas) {
    JRec o;
    o["nombre"] = e.nombre;
    o["abrir"] = e.abrir;
    lista.push_back(std::move(o));
  }
  return lista;
}

}  // namespace

std::string vtMapaNativo() {
  JRec o;
  o["nombre"] = hostName();
  std::string os = leer("/etc/os-release");
  std::string sistema = valorOsRelease(os, "PRETTY_NAME");
  if (sistema.empty()) sistema = valorOsRelease(os, "NAME");
  if (sistema.empty()) sistema = "Linux";
  struct utsname u{};
  if (uname(&u) == 0) sistema += std::string(" ") + u.release;
  o["sistema"] = sistema;
  o["tipo"] = tieneBateria() ? "laptop" : "PC de escritorio";
  o["modelo"] = trim(leer("/sys/class/dmi/id/sys_vendor") + " " + leer("/sys/class/dmi/id/product_name"));
  o["memoria_gb"] = gb(systemFacts().ramTotal);
  o["pantallas"] = pantallas();
  o["unidades"] = unidades();
  o["carpetas"] = carpetas();
  o["apps"] = apps();
  return encodeJSON(o);
}
