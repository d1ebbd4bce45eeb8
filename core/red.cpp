#include "core/red.h"

#include <algorithm>
#include <cstring>

const uint8_t* ipv4Of(const IfAddr& a) {
  if (a.family == IfFamily::v4 && a.addr.size() == 4) return a.addr.data();
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (a.family == IfFamily::v6 && a.addr.size() == 16 && std::memcmp(a.addr.data(), mapped, 12) == 0)
    return a.addr.data() + 12;
  return nullptr;
}

const uint8_t* ipv4MaskOf(const IfAddr& a) {
  if (!ipv4Of(a) || a.mask.size() != a.addr.size()) return nullptr;
  return a.mask.data() + (a.mask.size() - 4);
}

std::string dottedV4(const uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

std::vector<Adaptador> adaptadores(const std::vector<IfAddr>& list) {
  std::vector<Adaptador> ads;
  for (const auto& a : list) {
    auto it = std::find_if(ads.begin(), ads.end(), [&](const Adaptador& x) { return x.name == a.name; });
    if (it == ads.end()) {
      ads.push_back(Adaptador{a.name});
      it = std::prev(ads.end());
    }
    it->up = it->up || a.up;
    it->loopback = it->loopback || a.loopback;
    if (a.family == IfFamily::hardware) {
      if (it->mac.empty()) it->mac = a.addr;
      continue;
    }
    const uint8_t* v4 = ipv4Of(a);
    if (it->haveV4 || !v4) continue;
    it->haveV4 = true;
    std::memcpy(it->ip, v4, 4);
    if (const uint8_t* m4 = ipv4MaskOf(a)) std::memcpy(it->mask, m4, 4);
  }
  return ads;
}
