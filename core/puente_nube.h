// The cloud tool loop: a chat-completions model works with the PC's tools in rounds, every call
// through the tool runner its caller gives (which runs callTool). Also the removal of thinking
// sections from a model's answer and the usage-limit hooks asked around every request.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/tools.h"
#include "core/util.h"

// Runs one tool call of the model: (tool name, argument map) -> result items and error flag.
using VtRunner = std::function<ToolResult(const std::string& name, const Json& args)>;

// The conversation with tools; ends with the model's answer (thinking removed) or an error.
Result<std::string> vtAgenteHerramientas(const std::string& base, const std::string& model, const std::string& key,
                                         const std::string& kind, const VtRunner& runner, const std::string& system,
                                         const std::vector<Json>& history, const std::string& user, int steps);

// Removes every "<think>"…"</think>" section; an unclosed opening tag cuts the text there; trims.
std::string vtQuitarPiensa(const std::string& text);

// Usage limits per AI provider, asked before every request and fed after every 200 reply. Both
// pass until the module that keeps the limits fills the hooks.
Status vtUsoPermitir(const std::string& base, const std::string& model, const std::string& key,
                     const std::string& kind);
void vtUsoRegistrar(const std::string& base, const std::string& model, const std::string& key,
                    const std::string& kind, const std::string& reply);
