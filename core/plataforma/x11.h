// The Xlib side of a role connection (openDesktopConn in core/win32.h), for the X11 source files
// of other folders (an overlay window, an event watcher in desktop/plataforma/...) that speak
// Xlib themselves. Include it after <X11/Xlib.h>; nothing outside platform folders includes it.
#pragma once

#include "core/win32.h"

struct _XDisplay;
// The connection's Display. Only the thread that owns the connection uses it; the layer's own
// roles (input, capture, window queries) never touch it.
_XDisplay* xDisplayOf(DesktopConn& c);
