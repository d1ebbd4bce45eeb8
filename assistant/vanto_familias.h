// The working state of one order, shared by the interpreter and the fixed command families.
#pragma once

#include <optional>
#include <string>

#include "assistant/vanto_ajustes.h"
#include "core/tools.h"

struct VtOrden {
  std::string raw;      // as received, trimmed: the history's user text and the log's action
  std::string texto;    // normalised and prepared: what the phrase tests look at
  std::string escrito;  // the raw text without the name and filler words (what the typing order takes)
  std::string origen;   // "panel" or "remoto"
  std::string etiqueta;
  bool ok = true;
  std::optional<ToolResult> resultado;
  std::string respuesta;
  vantoCfg ajustes;

  bool dueno() const;
  // Runs a tool for the order: sets the tool label, origin "vanto " + origen.
  ToolResult correr(const std::string& tool, Json args);
};

// The fixed command families; false when none took the order.
bool vtFamilias(VtOrden& o, bool trasSaludo = false);
// The raw text without the leading name, filler words and "por favor", word by word as typed.
std::string vtQuitarEntradaCruda(const std::string& raw);
