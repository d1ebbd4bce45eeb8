// Network adapters as the summaries show them (the relay's device summary, the system summary,
// the panel's addresses, Wake-on-LAN), read from the platform's one address list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/win32.h"

// One adapter: its addresses grouped under its name.
struct Adaptador {
  std::string name;
  bool up = false, loopback = false;
  std::vector<uint8_t> mac;  // the first hardware address
  bool haveV4 = false;       // the first IPv4 address counts
  uint8_t ip[4] = {}, mask[4] = {0xFF, 0xFF, 0xFF, 0xFF};
};
// In the order the system lists them.
std::vector<Adaptador> adaptadores(const std::vector<IfAddr>& list);
// The four bytes of an IPv4 address, also one written in IPv6 form (::ffff:a.b.c.d); null for
// any other address.
const uint8_t* ipv4Of(const IfAddr& a);
// The mask bytes that go with ipv4Of (null when the list gave none).
const uint8_t* ipv4MaskOf(const IfAddr& a);
std::string dottedV4(const uint8_t* b);
