// The one screen-capture road of the AI tools. The remote-control module takes it over at its
// start-up step (locked-session refusal, greying of blocked applications); until then it is the
// plain capture of the platform layer.
#pragma once

#include <functional>

#include "core/win32.h"

// all: the whole virtual desktop (origin may be negative); otherwise the primary screen at (0, 0).
Result<Capture> captureScreen(bool all);
