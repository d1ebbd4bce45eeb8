// AI-client keys, connections, function lists (placeholder).
#include "core/tools.h"
#include "core/win32.h"

void puenteInicio() { addMoreKeyNames(); }
