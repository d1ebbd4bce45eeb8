// The command interpreter: one Spanish order in, one reply out. It normalises the order, applies the
// rules the owner taught it, walks its fixed steps and the fixed command families, and hands what is
// left to the AI brain. Every order leaves one history line, one log line and one spoken reply.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "assistant/asistente.h"
#include "assistant/vanto_ajustes.h"
#include "core/tools.h"

struct VtRespuesta {
  std::string texto;
  std::optional<ToolResult> resultado;  // only a few families hand their tool result back
  bool ok = true;                       // the log line's flag
};

// origin: "panel" (the owner's panel and avatar box) or "remoto" (the tool vanto_orden).
VtRespuesta vantoHandle(const std::string& text, const std::string& origin);
// regla: true only while a taught rule runs its order (the rule steps are skipped).
VtRespuesta vtHandleInt(const std::string& text, const std::string& origin, bool regla);

struct VtEnsenanza {
  std::string cuando, orden;
  bool ok = false;
};
VtEnsenanza vtParseTeach(const std::string& orden);
struct VtOlvido {
  std::string cuando;
  bool ok = false;
};
VtOlvido vtParseForget(const std::string& orden);
bool vtIsListLearned(const std::string& orden);

// A normalised text without the assistant's name, the filler words and "por favor " in front (the
// order text every phrase test sees; taught triggers are prepared the same way).
std::string vtPrepararOrden(std::string texto);

// The spoken clock and date.
std::string vtHoraHablada(int h, int m);
std::string vtFechaHablada(const std::tm& local);
// Query escaping of the search addresses: blanks as "+", unreserved ASCII kept, the rest %XX.
std::string vtEscaparConsulta(const std::string& q);
// "No se pudo: " and the first text of a failed result.
std::string vtRespuestaFallo(const ToolResult& r);

// Seams: the wall clock of the clock and date orders, and the opening of the control page.
extern std::function<clk::WallTime()> vtReloj;
extern std::function<Status(const std::string& address)> vtAbrirPagina;

// The vanto module's start-up step.
void vantoInicio();
