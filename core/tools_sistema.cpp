// Placeholders of the command, system and power tools.
#include "core/tools_base.h"

Result<ToolResult> tEjecutarComando(Json&) { return fail("no implementado"); }
Result<ToolResult> tInfoSistema(Json&) { return fail("no implementado"); }
Result<ToolResult> tVolumen(Json&) { return fail("no implementado"); }
Result<ToolResult> tPortapapelesLeer(Json&) { return fail("no implementado"); }
Result<ToolResult> tPortapapelesEscribir(Json&) { return fail("no implementado"); }
Result<ToolResult> tHablar(Json&) { return fail("no implementado"); }
Result<ToolResult> tNotificar(Json&) { return fail("no implementado"); }
Result<ToolResult> tEnergia(Json&) { return fail("no implementado"); }
Result<ToolResult> tDespertarPc(Json&) { return fail("no implementado"); }
