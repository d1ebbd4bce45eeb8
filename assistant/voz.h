// The avatar window as the interpreter sees it.
#pragma once

// Brings the open avatar window forward, or starts one; false when it could not be shown.
bool vtAvatarMostrar();
// Minimises the open avatar window; false when none is open.
bool vtAvatarMinimizar();
