// What each platform folder provides beneath the portable parts of the Windows layer (the input
// sink and key tables of core/teclas.cpp, the window actions of core/win32.cpp). Only those
// parts include it; callers use core/win32.h.
#pragma once

#include <cstdint>
#include <string>

#include "core/win32.h"

// The desktop side of one input record, when no test sink is installed.
uint32_t osSendKey(const keybdInput& in);
uint32_t osSendMouse(const mouseInput& in);

// One window action (cerrar, maximizar, minimizar, restaurar; anything else restores), as
// PostMessageW and ShowWindow do; false when there is no desktop.
bool osShowWindow(uint64_t handle, const std::string& action);
// SetForegroundWindow.
void osWindowToFront(uint64_t handle);
