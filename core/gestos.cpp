// Input gesture tools and held input (placeholder).
#include "core/tools.h"

void gestosInicio1() {}
