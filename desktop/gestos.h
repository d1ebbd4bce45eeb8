// The front of UI Automation (the router `vtUIA` between the native path and the script path, and
// the tools ui_controles, ui_accion and pantalla_en_texto) and the program-control tools
// (navegador, blender_script, ejecutar_python) with their finders and the script store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/util.h"
#include "core/win32.h"
#include "desktop/uianativo.h"

// ---- UI Automation -----------------------------------------------------------------------

// The embedded script with its seven placeholders filled in one pass.
std::string vtUIAScript(const UiaPedido& q, uint64_t foreground);
// The script's output read back: the answer object, or the error the caller sees.
Result<Json> vtUIARespuesta(const RunOut& r);
// Native path first, then the script path; an {error} answer becomes an error.
Result<Json> vtUIA(const UiaPedido& q);

// ---- program control ---------------------------------------------------------------------

std::string vtBuscarBlender();
std::string vtBuscarPython();
// Saves a script as cfgDir/scripts/<prefix>-<ns><ext> (0600), first sweeping entries older than 7 days.
Result<std::string> vtGuardarScript(const std::string& prefix, const std::string& ext, const std::string& text);
// What the owner's confirmation shows of a piece of code: all of it when short, else its head and
// its tail with the whole size.
std::string vtCodigoParaConfirmar(const std::string& code);
// The last n bytes of a text (cut at a character boundary), after "…" when something was left out.
std::string vtCola(const std::string& s, size_t n);
// The Windows command lines (cmd.exe with code page 65001) of the background runs; here the same
// programs run from an argument vector.
std::string vtLineaBlender(const std::string& blender, const std::string& blend, const std::string& script);
std::string vtLineaPython(const std::string& python, const std::string& script);
// The browser process names for the `navegador` argument (lower-cased, ".exe" removed; empty: all five).
std::vector<std::string> vtNombresNavegador(const std::string& navegador);
// The Windows lookup of the browser's main window.
std::string vtNavegadorScript(const std::vector<std::string>& names);
// The browser window (0 for none).
uint64_t vtNavegadorVentana(const std::vector<std::string>& names);
// An address that `navegador ir` may open without a browser: http or https only; a bare host gets
// "https://"; "" when refused.
std::string vtURLSegura(const std::string& url);

// ---- start-up steps ----------------------------------------------------------------------

// Stage 1: the control-type table.
void gestosEtapa1();
// The second gestos step: the `programas` label, then ui_controles, ui_accion, navegador,
// blender_script and ejecutar_python.
void gestosInicio2();
// pantalla_en_texto, at the pointing module's step.
void pantallaTextoInicio();
