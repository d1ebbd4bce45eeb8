// AI-client keys, connections, function lists (placeholder).
#include "core/main.h"
#include "core/tools.h"
#include "core/win32.h"

void puenteInicio() { addMoreKeyNames(); }

Result<std::string> vtDescifrarClave(const std::string& hexProt) {
  auto raw = hexDecode(hexProt);
  if (!raw) return std::unexpected(raw.error());
  return vtDPAPI(*raw, false);
}

std::string vtPaginaControl() { return ""; }
