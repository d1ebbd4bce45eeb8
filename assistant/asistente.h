// The assistant's brain, speech, reminders, small talk and screen reading as the interpreter sees
// them. Pieces that are not built yet answer "not handled" (the interpreter then goes on down its
// list), so every step of the order already stands in its place.
#pragma once

#include <functional>
#include <string>

#include "assistant/vanto_ajustes.h"
#include "core/tools.h"

// What a step that may take an order answers.
struct VtManejo {
  std::string respuesta;
  bool manejada = false;
};

// The order's tool runner: runs the tool through callTool with the order's origin ("vanto " + the
// caller's) and records the tool name as the order's tool label.
using VtCorredor = std::function<ToolResult(const std::string& tool, Json args)>;

// ---- AI brain ----
// The AI mode by voice. dueno is false for orders that did not come from the owner: those may ask
// the mode but never change it (they are answered with vtSoloDueno).
VtManejo vtOrdenModo(const std::string& orden, bool dueno);
// The AI step for what nothing else took.
VtManejo vtAIFallback(const std::string& raw, const std::string& origen, const VtCorredor& correr);
// How the assistant addresses the owner: the trimmed setting, "jefe" when blank.
std::string vtTrato(const vantoCfg& s);

// ---- reminders and small talk ----
VtManejo vtOrdenRecordatorio(const std::string& orden);
VtManejo vtCharla(const std::string& orden, const vantoCfg& s);

// ---- screen reading ----
bool vtEsLeerPantalla(const std::string& orden);
std::string vtLeerPantalla(const std::string& raw, const VtCorredor& correr);

// ---- speech ----
// The one way a reply is spoken: a notice captioned "VANTO" while muted, otherwise offered to the
// speech queue. Returns at once.
void vtSpeak(const std::string& text);
// Where vtSpeak shows its notice (default notifyPC); tests record here.
extern std::function<void(const std::string& text, const std::string& caption)> vtAvisoPC;
// Where vtSpeak and the reminder loop offer a reply to be spoken (text, rate): the speech queue;
// false when it was full. Tests record here.
extern std::function<bool(const std::string& text, int rate)> vtOfrecerVoz;

// The refusal for owner-only orders that came from elsewhere.
inline constexpr const char* vtSoloDueno =
    "Eso solo lo haces tú desde el panel de VANTO; por seguridad no lo hago por una orden de fuera.";

// The asistente module's start-up step.
void asistenteInicio();
