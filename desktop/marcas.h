// The AIs' on-screen marks (dibujar_en_pantalla) and the activity sign: what the agent hands to
// the drawing processes, the hook that marks every tool call, and the runner of those processes.
// The shapes' normaliser and the late registration live in desktop/zz28.h.
#pragma once

#include <atomic>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/tools.h"
#include "core/util.h"
#include "core/win32.h"

// ---- the marks program -----------------------------------------------------------------------

// Runs the marks program (a process of its own, on an X connection of its own) with these
// arguments and the text on its standard input: output, exit code and error as runHidden gives
// them. timeoutMs is on the agent's clock; a stop on st ends the process. Tests put a recorder here.
using vzCorredor = std::function<RunOut(const std::vector<std::string>& args, const std::string& entrada,
                                        int timeoutMs, std::stop_token st)>;
extern vzCorredor vzCorrerMarcas;
// The platform's runner: the program beside the agent.
RunOut vzCorrerPrograma(const std::vector<std::string>& args, const std::string& entrada, int timeoutMs,
                        std::stop_token st);
std::string vzProgramaMarcas();
// The virtual screen (left, top, width, height: system metrics 76 to 79) and the primary screen.
extern std::function<Rect()> vzPantallaVirtual;
extern std::function<Rect()> vzPantallaPrincipal;

// ---- drawing ---------------------------------------------------------------------------------

// One shape line: ten fields joined by "|" (type, x, y, width, height, x2, y2, colour, thickness,
// base64 text), coordinates in window pixels.
struct vzGeometria {
  int ox = 0, oy = 0;  // origin of the last capture (0 for real pixels)
  double s = 1;        // its scale
  Rect virt;           // the virtual screen
};
std::string vzLineaForma(const Json& forma, const vzGeometria& g);
// The handler: stop file, borrar, the drawings switch, the lines and the overlay's runner task.
Result<ToolResult> vzDibujar(Json& args);
// The Windows script of one drawing (the asset, the data, the two lines that run the window).
std::string vzOverlayScript(const std::string& datosB64, const Rect& virt, int segundos, const std::string& stop);
// The last drawing's overlay failed (its log line written); a working one clears it. On-screen
// notices go to the base notice meanwhile.
extern std::atomic<bool> vzDibujoFallo;
// The veloz step that registers dibujar_en_pantalla and fills the sign's hook.
void velozDibujoInicio();

// ---- the activity sign -----------------------------------------------------------------------

void vzMarcarActividad(const std::string& origin, const std::string& tool);
// One sign process from start to end (its task's body).
void vzLetreroProceso(std::stop_token st);
// "%d,..." nine numbers: background, accent and text colour of the current theme.
std::string vzLetColores();
std::string vzLetArchivo();
std::string vzLetStop();
// The Windows script of the sign (the asset and the two lines that run the window).
std::string vzLetreroScript();
// Tests: whether a sign process runs, and a fresh state (no last mark, no running flag).
bool vzLetreroCorriendo();
void vzLetreroOlvidar();
