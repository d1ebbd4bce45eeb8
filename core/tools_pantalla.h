// Pieces of the screen, input, application and window tools that are pure functions: the
// PowerShell scripts and console lines these tools use on Windows, the readers of their output,
// the wildcard match and the process/window lists answered natively here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/win32.h"

// PowerShell -like: * any run, ? one character, [abc] / [a-z] one of a set; case-insensitive.
// A pattern with an unclosed "[" is not valid.
bool psLikeValido(const std::string& pattern);
bool psLike(const std::string& pattern, const std::string& text);

// Scripts of listar_procesos (filter may be empty; n >= 1), listar_ventanas and ventana.
std::string psListarProcesos(const std::string& filtro, int64_t n);
std::string psListarVentanas();
std::string psVentanaPorPid(int64_t pid);
std::string psVentanaPorTitulo(const std::string& titulo);
// The answer of a list script: a runner error, or a non-zero exit whose output is no JSON, is an
// error; otherwise the output as it is.
Result<std::string> psSalidaLista(const RunOut& r);
// The handle printed by a ventana script; a runner error passes through.
Result<uint64_t> psSalidaHandle(const RunOut& r);

// The console lines of cerrar_app and of the fall-back of abrir.
std::string taskkillPid(int64_t pid, bool forzar);
Result<std::string> taskkillNombre(const std::string& nombre, bool forzar);
Result<std::string> abrirLineaCmd(const std::string& target, const std::string& args);

// Native answers: processes (Id, ProcessName, MemMB, MainWindowTitle) and windows (Id,
// ProcessName, MainWindowTitle) as PowerShell's compressed JSON: a list, a single object for one
// entry, the empty text for none.
std::string listaProcesosJSON(std::vector<ProcInfo> procs, const std::vector<WindowInfo>& wins,
                              const std::string& filtro, int64_t n);
std::string listaVentanasJSON(const std::vector<WindowInfo>& wins, const std::vector<ProcInfo>& procs);

// The text of captura_pantalla.
std::string capturaTexto(int w, int h, int realW, int realH, double scale, int cx, int cy);
