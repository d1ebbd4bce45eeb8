// Text entry (placeholder).
#include "core/tools_base.h"

Result<ToolResult> tEscribirTexto(Json&) { return fail("no implementado"); }
