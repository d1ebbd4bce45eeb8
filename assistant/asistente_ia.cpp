// The AI brain is not built yet: the mode orders and the AI step take no order.
#include "assistant/asistente.h"
#include "assistant/vanto_texto.h"

VtManejo vtOrdenModo(const std::string&, bool) { return {}; }

VtManejo vtAIFallback(const std::string&, const std::string&, const VtCorredor&) { return {}; }

std::string vtTrato(const vantoCfg& s) {
  std::string t = vtRecortar(s.trato);
  return t.empty() ? "jefe" : t;
}
