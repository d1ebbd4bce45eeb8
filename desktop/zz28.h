// The late registration step of desktop automation (after every module but the history's): the
// shapes' normaliser in front of the drawing tool, notificar written on the screen, the colour
// wrapper of pantalla_avisos, and the device map with its refresher. Also the pointing tool.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/win32.h"

// ---- mark shapes ------------------------------------------------------------------------------

// The canonical shape type of a word (trimmed, lower-cased; unknown words stay as they are).
std::string vtTipoCanon(const std::string& word);
// Rewrites `formas` in place: JSON text decoded, each object's type made canonical, its colour
// decided, a numero's step label put in front of its text.
void vtFormas28(Json& args);
// The drawing tool's final description.
extern const char* const kDibujarDesc;

// ---- pointing and notices -----------------------------------------------------------------------

Result<ToolResult> vtSenalar(Json& args);
// The senalar step: registers senalar (pantalla_en_texto follows it at the same step).
void senalarInicio();
// The seconds of an on-screen notice: segundos, else characters / 18 + 5; at most 60.
int vtAvisoSegundos(const std::string& texto, const Json& args);
// The on-screen notice around the base handler of notificar.
ToolFn vtNotificarPantalla(ToolFn base);

// ---- device map ---------------------------------------------------------------------------------

struct vtAjuste {
  std::string nombre, abrir;
};
const std::vector<vtAjuste>& vtMapaAjustes();
std::string vtMapaArchivo();
// The Windows inventory script (fixed, no outside value in it).
std::string vtMapaScript();
// Where the inventory comes from: the output of the inventory (tests put canned output here).
extern std::function<RunOut()> vtMapaInventario;
// This machine's inventory answered natively, as the script's JSON text.
std::string vtMapaNativo();
Result<Json> vtMapaConstruir();
Result<Json> vtMapaLeer(bool rebuild);
// The file is fresh: present, dated in the past and less than 24 hours old.
bool vtMapaFresco();
Result<ToolResult> vtMapaDispositivo(Json& args);
// The refresher's body: waits 60 s, then builds when the file is missing or stale.
void vtMapaRefrescar(std::stop_token st);

// The late step itself.
void zz28Inicio();
