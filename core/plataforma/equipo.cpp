// Facts of this machine for the system summary and the device summary (/proc, /sys, uname,
// statvfs, getifaddrs), the mixer behind the volume tool and the power command lines.
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "core/plataforma/interno.h"

namespace {

// A file of the kernel's as text ("" when it cannot be read: /sys answers some reads, such as the
// speed of an adapter without a link, with an error).
std::string leerTodo(const std::string& path) { return readFile(path).value_or(""); }

bool isDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string osName() {
  std::istringstream in(leerTodo("/etc/os-release"));
  std::string line, name = "Linux";
  while (std::getline(in, line)) {
    if (!startsWith(line, "PRETTY_NAME=")) continue;
    name = line.substr(12);
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'')) name = name.substr(1, name.size() - 2);
  }
  struct utsname u;
  if (uname(&u) == 0) name += std::string(" ") + u.release;
  return name;
}

std::string cpuName() {
  std::istringstream in(leerTodo("/proc/cpuinfo"));
  std::string line;
  while (std::getline(in, line)) {
    if (startsWith(line, "model name")) {
      auto k = line.find(':');
      if (k != std::string::npos) return trim(line.substr(k + 1));
    }
  }
  struct utsname u;
  return uname(&u) == 0 ? u.machine : "";
}

}  // namespace

// ---- the system summary -------------------------------------------------------------------

SystemFacts systemFacts() {
  SystemFacts f;
  f.osName = osName();
  f.cpuName = cpuName();
  f.cores = static_cast<int64_t>(sysconf(_SC_NPROCESSORS_ONLN));
  std::istringstream in(leerTodo("/proc/meminfo"));
  std::string key, unit;
  double kb;
  while (in >> key >> kb) {
    std::getline(in, unit);
    if (key == "MemTotal:") f.ramTotal = kb * 1024;
    if (key == "MemAvailable:") f.ramFree = kb * 1024;
  }
  return f;
}

std::optional<CpuTimes> cpuTimes() {
  std::ifstream f("/proc/stat");
  std::string cpu;
  if (!(f >> cpu) || cpu != "cpu") return std::nullopt;
  uint64_t v[10] = {};
  for (auto& x : v) f >> x;
  CpuTimes t;
  for (auto x : v) t.total += x;
  t.busy = t.total - v[3] - v[4];  // idle and iowait
  return t;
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

std::optional<DiskSpace> diskSpace(const std::string& root) {
  struct statvfs sv;
  if (statvfs(root.c_str(), &sv) != 0 || sv.f_blocks == 0) return std::nullopt;
  return DiskSpace{static_cast<double>(sv.f_blocks) * sv.f_frsize, static_cast<double>(sv.f_bavail) * sv.f_frsize};
}

std::optional<Battery> battery() {
  // The first battery of the power-supply class.
  DIR* d = opendir("/sys/class/power_supply");
  if (!d) return std::nullopt;
  std::optional<Battery> out;
  while (dirent* e = readdir(d)) {
    std::string base = std::string("/sys/class/power_supply/") + e->d_name;
    if (e->d_name[0] == '.' || trim(leerTodo(base + "/type")) != "Battery") continue;
    Battery b;
    parseInt(trim(leerTodo(base + "/capacity")), b.percent);
    std::string st = trim(leerTodo(base + "/status"));
    b.estado = st == "Discharging" ? 1 : st == "Full" ? 3 : st == "Charging" ? 6 : 2;
    out = b;
    break;
  }
  closedir(d);
  return out;
}

// ---- network adapters ---------------------------------------------------------------------

std::vector<IfAddr> systemIfAddrs() {
  std::vector<IfAddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name) continue;
    IfAddr a;
    a.name = i->ifa_name;
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    int fam = i->ifa_addr->sa_family;
    if (fam == AF_PACKET) {
      a.family = IfFamily::hardware;
      auto* ll = reinterpret_cast<sockaddr_ll*>(i->ifa_addr);
      a.addr.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
    } else if (fam == AF_INET) {
      a.family = IfFamily::v4;
      auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
      a.addr.assign(p, p + 4);
      if (i->ifa_netmask) {
        auto* m = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr);
        a.mask.assign(m, m + 4);
      }
    } else if (fam == AF_INET6) {
      a.family = IfFamily::v6;
      auto* p = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr;
      a.addr.assign(p, p + 16);
      if (i->ifa_netmask) {
        auto* m = reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr.s6_addr;
        a.mask.assign(m, m + 16);
      }
    } else {
      continue;
    }
    out.push_back(std::move(a));
  }
  freeifaddrs(list);
  return out;
}

AdapterFacts adapterFacts(const std::string& name) {
  AdapterFacts f;
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return f;
  std::string base = "/sys/class/net/" + name;
  struct stat st;
  // Virtual adapters (bridges, tunnels, veth) have no device behind them.
  f.physical = ::stat((base + "/device").c_str(), &st) == 0;
  int64_t mbps;
  if (parseInt(trim(leerTodo(base + "/speed")), mbps) && mbps > 0) f.mbps = mbps;
  return f;
}

// ---- volume -------------------------------------------------------------------------------

std::vector<std::vector<std::string>> volumenPactl(const std::string& a, int cambio, int actual) {
  const std::string sink = "@DEFAULT_SINK@";
  if (a == "silenciar") return {{"pactl", "set-sink-mute", sink, "toggle"}};
  if (a == "fijar") return {{"pactl", "set-sink-volume", sink, std::to_string(cambio) + "%"}};
  if (a == "bajar") return {{"pactl", "set-sink-volume", sink, "-" + std::to_string(cambio) + "%"}};
  if (a == "subir") {
    // The volume keys stop at 100 %; pactl would go beyond it.
    if (actual >= 0) return {{"pactl", "set-sink-volume", sink, std::to_string(std::min(100, actual + cambio)) + "%"}};
    return {{"pactl", "set-sink-volume", sink, "+" + std::to_string(cambio) + "%"}};
  }
  return {};
}

std::vector<std::vector<std::string>> volumenAmixer(const std::string& a, int cambio) {
  if (a == "silenciar") return {{"amixer", "-q", "sset", "Master", "toggle"}};
  if (a == "fijar") return {{"amixer", "-q", "sset", "Master", std::to_string(cambio) + "%"}};
  if (a == "bajar") return {{"amixer", "-q", "sset", "Master", std::to_string(cambio) + "%-"}};
  if (a == "subir") return {{"amixer", "-q", "sset", "Master", std::to_string(cambio) + "%+"}};
  return {};
}

namespace {

bool correrTodos(const std::vector<std::vector<std::string>>& cmds) {
  for (const auto& c : cmds) {
    std::string prog = findProgram(c[0]);
    if (prog.empty()) return false;
    std::vector<std::string> rest(c.begin() + 1, c.end());
    if (!vtCorrerOculto(5000, prog, rest)) return false;
  }
  return true;
}

// The first volume in percent that pactl reports for the default sink (-1 when unknown).
int pactlActual() {
  std::string prog = findProgram("pactl");
  if (prog.empty()) return -1;
  auto out = vtCorrerOculto(5000, prog, {"get-sink-volume", "@DEFAULT_SINK@"});
  if (!out) return -1;
  auto k = out->find('%');
  if (k == std::string::npos) return -1;
  size_t b = k;
  while (b > 0 && isdigit(static_cast<unsigned char>((*out)[b - 1]))) b--;
  int64_t v;
  if (b == k || !parseInt(out->substr(b, k - b), v)) return -1;
  return static_cast<int>(v);
}

}  // namespace

bool volumeNative(const std::string& a, int cambio) {
  auto pa = volumenPactl(a, cambio, a == "subir" ? pactlActual() : -1);
  if (pa.empty()) return false;
  return correrTodos(pa) || correrTodos(volumenAmixer(a, cambio));
}

// ---- power --------------------------------------------------------------------------------

std::string powerCommandLine(const std::string& a) {
  if (a == "apagar") return "systemctl poweroff";
  if (a == "reiniciar") return "systemctl reboot";
  if (a == "hibernar") return "systemctl hibernate";
  if (a == "suspender") return "systemctl suspend";
  if (a == "apagar_pantalla") return "xset dpms force off";
  if (a == "cerrar_sesion") {
    // Only this desktop's session ends, and only a plain session id enters the line; without
    // one there is no line (ending every session of the user is never the answer).
    const char* id = getenv("XDG_SESSION_ID");
    std::string s = id ? id : "";
    bool plain = !s.empty() && s.size() < 64;
    for (char c : s) plain = plain && isalnum(static_cast<unsigned char>(c));
    if (plain) return "loginctl terminate-session " + s;
    return "";
  }
  return "";
}
