// Placeholders of the file tools.
#include "core/tools_base.h"

Result<ToolResult> tListarCarpeta(Json&) { return fail("no implementado"); }
Result<ToolResult> tLeerArchivo(Json&) { return fail("no implementado"); }
Result<ToolResult> tEscribirArchivo(Json&) { return fail("no implementado"); }
Result<ToolResult> tCrearCarpeta(Json&) { return fail("no implementado"); }
Result<ToolResult> tMoverArchivo(Json&) { return fail("no implementado"); }
Result<ToolResult> tCopiarArchivo(Json&) { return fail("no implementado"); }
Result<ToolResult> tBorrar(Json&) { return fail("no implementado"); }
Result<ToolResult> tInfoArchivo(Json&) { return fail("no implementado"); }
Result<ToolResult> tBuscarArchivos(Json&) { return fail("no implementado"); }
