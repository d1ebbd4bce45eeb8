// Reminders and small talk are not built yet: they take no order.
#include "assistant/asistente.h"

VtManejo vtOrdenRecordatorio(const std::string&) { return {}; }
VtManejo vtCharla(const std::string&, const vantoCfg&) { return {}; }
