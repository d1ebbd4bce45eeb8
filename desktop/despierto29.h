// Keep-awake: the tool mantener_despierto, its state and the loop that renews the request to the
// system every 30 s until the deadline.
#pragma once

#include <stop_token>
#include <string>

#include "core/tools.h"

// The keep-awake status, after the prefix and a blank when the prefix is not empty.
ToolResult vtDespEstado(const std::string& prefix);
// The keep-awake loop (on the task facility, started by the tool's first call).
void vtDespBucle(std::stop_token st);
// Start-up step: registers mantener_despierto.
void despierto29Inicio();
// Tests: back to off, and the next call starts the loop again (after vtTareasParar).
void vtDespReiniciarParaPruebas();
