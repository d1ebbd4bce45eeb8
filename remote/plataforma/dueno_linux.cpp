// The owner factors' platform side on Linux: the neighbour table and the removable drives that
// stand for the drive letters D: to Z:.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/win32.h"
#include "remote/dueno.h"

std::function<std::vector<std::string>()> vtRaicesMontaje = [] {
  std::string u = userName();
  return std::vector<std::string>{"/media/" + u, "/run/media/" + u};
};

namespace {

// On PATH, else where Debian keeps the network tools of root (not on a user's PATH).
std::string programa(const std::string& name) {
  std::string p = findProgram(name);
  if (p.empty()) p = findProgram("/usr/sbin/" + name);
  if (p.empty()) p = findProgram("/sbin/" + name);
  return p;
}

}  // namespace

std::string vtTablaVecinos(int timeoutMs) {
  // `ip neigh` is always there on Debian; `arp -a` (net-tools) is the fallback where it is installed.
  if (std::string ip = programa("ip"); !ip.empty())
    if (auto out = vtCorrerOculto(timeoutMs, ip, {"neigh"}); out && !trim(*out).empty()) return *out;
  if (std::string arp = programa("arp"); !arp.empty())
    if (auto out = vtCorrerOculto(timeoutMs, arp, {"-a"}); out) return *out;
  return "";
}

std::vector<std::string> vtUnidades() {
  std::vector<std::string> out;
  for (const std::string& raiz : vtRaicesMontaje()) {
    std::vector<std::string> aqui;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(raiz, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (it->is_directory(e2) && !it->is_symlink(e2)) aqui.push_back(it->path().string());
    }
    std::sort(aqui.begin(), aqui.end());
    out.insert(out.end(), aqui.begin(), aqui.end());
  }
  if (out.size() > 23) out.resize(23);
  return out;
}
