// What each platform folder provides beneath the portable parts of the Windows layer (the input
// sink and key tables of core/teclas.cpp). Only those parts include it; callers use core/win32.h.
#pragma once

#include <cstdint>

#include "core/win32.h"

// The desktop side of one input record, when no test sink is installed.
uint32_t osSendKey(const keybdInput& in);
uint32_t osSendMouse(const mouseInput& in);
