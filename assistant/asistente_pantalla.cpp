// Screen reading is not built yet: no order is a read-the-screen order.
#include "assistant/asistente.h"

bool vtEsLeerPantalla(const std::string&) { return false; }
std::string vtLeerPantalla(const std::string&, const VtCorredor&) { return ""; }
