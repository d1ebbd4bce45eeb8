// The avatar window is not built yet: it can be neither shown nor found.
#include "assistant/voz.h"

bool vtAvatarMostrar() { return false; }
bool vtAvatarMinimizar() { return false; }
