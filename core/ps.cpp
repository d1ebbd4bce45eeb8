#include "core/ps.h"

// Placeholder until the PowerShell runner stands.
std::string vtPSDir() { return ""; }
std::string vtPSContenido(const std::string& script) { return script; }
Result<std::string> vtPSArchivo(const std::string&) { return fail("PowerShell no está disponible"); }
RunOut runPS(const std::string&, int) { return {"", -1, "PowerShell no está disponible"}; }
Result<int> vtPSDetached(const std::string&) { return fail("PowerShell no está disponible"); }
void psInicio() {}
std::string psQuote(const std::string& s) { return "'" + s + "'"; }
