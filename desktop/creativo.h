// The design tools: diseno_3d (the AI's Blender code, saved, exported and previewed) and diseno_2d
// (an SVG drawing or an HTML page drawn by a browser without window), with their helpers.
// vtNombreSeguro and vtImagenContenido are shared with the video tools.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/tools.h"
#include "core/util.h"
#include "core/win32.h"

// ---- shared with the video tools -----------------------------------------------------------

// A file name without extension, safe for Windows: blank wish -> prefix-YYYY-MM-DD_HHMMSS; the
// characters <>:"/\|?* and controls become "_"; trailing dots and blanks go; a reserved device
// name (CON, NUL, COM1...) gets a "_" in front; at most 120 bytes.
std::string vtNombreSeguro(const std::string& wish, const std::string& prefix);
// An image file as an image item of a tool result; none when unreadable or empty.
std::optional<Content> vtImagenContenido(const std::string& path);

// ---- helpers -------------------------------------------------------------------------------

// The designs folder: the documents folder + "VANTO Diseños", made (0755) on every call.
std::string vtCarpetaDisenos();
// Edge or Chrome: the setting VANTO_NAVEGADOR, the four Windows places, then the browsers on PATH.
std::string vtBuscarNavegador();
// The code as the body of the script's try block (four blanks before every line, tabs as four
// blanks, a last "pass"). A `from __future__` import cannot stand there, and the lines of a
// multi-line string literal gain the four blanks too.
std::string vtIndentar(const std::string& code);
// The rest of every output line (trimmed) that begins with the marker, trimmed, in order.
std::vector<std::string> vtLineasCon(const std::string& out, const std::string& marker);
// The Windows form of a program run in a folder, as a PowerShell script.
std::string vtEjecutarScript(const std::string& folder, const std::string& program, const std::vector<std::string>& args);
// Runs the program with its arguments in the folder (an argument vector, never a shell line); an
// error with no output gives the error's text as the output.
RunOut vtEjecutar(const std::string& folder, int timeoutMs, const std::string& program, const std::vector<std::string>& args);
// Waits until the file exists with a size above zero that held still over one 400 ms look.
void vtEsperarArchivo(const std::string& path, clk::Ms longest);

// ---- 3D ------------------------------------------------------------------------------------

struct Cabecera3D {
  std::string out, nombre;
  std::vector<std::string> exportar;
  bool preview = true, limpiar = true;
};
// The formats of `exportar`: split at commas, blank items dropped.
std::vector<std::string> vtFormatos(const std::string& exportar);
// The script: header (values as Python literals), the AI's code in the try block, the fixed tail.
std::string vtScriptBlender(const Cabecera3D& h, const std::string& codigo);
// Blender's output read into the answer's lines (the saved path, if any, in guardado).
std::vector<std::string> vtLeerBlender(const RunOut& r, std::string* guardado, std::string* vista);

// ---- 2D ------------------------------------------------------------------------------------

bool vtEsSVG(const std::string& code);
// The width and height of the first viewBox (integer parts); false when there is none.
bool vtViewBox(const std::string& code, int& w, int& h);
// The SVG with the W3C namespace after its first "<svg" when it declares none.
std::string vtConXmlns(const std::string& code);
// The page that frames the drawing at its size.
std::string vtPaginaSVG(const std::string& svgPath, int w, int h);
// An HTML page with the rules that keep it to itself put first: nothing fetched, framed or sent
// anywhere; images from files and data, inline styles, and inline scripts only when allowed.
std::string vtPaginaHTML(const std::string& html, bool scripts);
// The browser's arguments before the output flag: the shared first seven plus what keeps it
// closed (no network, no background traffic, a fresh profile, no sandbox only as root).
std::vector<std::string> vtArgsNavegador(const std::string& profile, int w, int h, bool scripts);

// Start-up step: diseno_3d, then diseno_2d.
void creativoInicio();
