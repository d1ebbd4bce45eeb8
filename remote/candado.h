// The PC lock: the full lock (the lock screen over every monitor, physical input useless while the
// AIs keep working) and the app lock (named applications' windows kept hidden), with the trusted
// AIs and the unlock requests the owner approves, all in the signed file candado.json; and the lock
// screen that takes the owner's PIN.
//
// It is a soft lock: software running on the PC (the AIs among it) operates the PC under it by
// design; it is not a session lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/util.h"

// ---- the state and its file ----------------------------------------------------------------

struct vtCandPend {
  std::string id;   // 12 hex digits
  std::string ia;   // who asked
  std::string que;  // "desbloquear todo" or "desbloquear apps: a, b"
  std::string hora;  // local "2025-03-01 18:30:05"
  // The apps an unlock request names, as it named them: approving unlocks exactly these (the text
  // is never split again). Absent for "desbloquear todo".
  std::optional<std::vector<std::string>> apps;
};

struct vtCandEstado {
  bool total = false;
  std::string total_desde;
  std::string total_quien;
  std::vector<std::string> apps;
  std::vector<std::string> confianza;
  std::vector<vtCandPend> pendientes;
  // The windows the app lock hid: kept in the file so that an agent started again still shows
  // them on unlock.
  std::vector<uint64_t> ocultas;
  std::string firma;
};

extern std::mutex vtCandMu;

std::string vtCandArchivo();
JRec vtCandJson(const vtCandEstado& e);
// The file's text back into a record; false when it does not parse as the record.
bool vtCandLeer(std::string_view text, vtCandEstado& out);
std::string vtCandFirmar(const vtCandEstado& e);
// The caller holds vtCandMu.
void vtCandCargarL();
void vtCandGuardarL();
// A copy (loaded first) with the signature emptied.
vtCandEstado vtCandCopia();

bool vtCandHayPin();
Status vtCandPinOK(const std::string& pin);

// ---- callers and trust ---------------------------------------------------------------------

std::string vtCandNombreIA(const std::string& origin);
// Whether the name of an origin comes from a verified key: the local or LAN tool API and MCP.
bool vtCandNombreVerificado(const std::string& origin);
bool vtCandDeConfianza(const std::string& origin);

// ---- lists, locks and requests ---------------------------------------------------------------

// The key an app entry is compared by: trimmed, a final lower-case ".exe" cut, lower-cased.
std::string vtCandClave(const std::string& entry);
std::vector<std::string> vtCandLimpiarApps(const std::vector<std::string>& list);
// Texts of a JSON array in order, or one text split at ",", ";" and line feeds.
std::vector<std::string> vtCandLista(const Json& v);

Status vtCandBloquearTodo(const std::string& who);
void vtCandDesbloquearTodo(const std::string& who);
std::vector<std::string> vtCandBloquearApps(const std::vector<std::string>& names, const std::string& who);
std::vector<std::string> vtCandDesbloquearApps(const std::vector<std::string>& names, const std::string& who);
int vtCandMostrar(const std::vector<std::string>& names);
// One pass of the hiding task: hides the visible windows of the locked apps.
void vtCandOcultarPaso();

std::string vtCandPedir(const std::string& ia, const std::string& que,
                        std::optional<std::vector<std::string>> apps = std::nullopt);
std::optional<vtCandPend> vtCandSacarPend(const std::string& id);
std::string vtCandResumen();

// ---- the windows of the app lock (tests replace them; default: the platform's) ---------------

struct VtCandVentana {
  uint64_t handle = 0;
  std::string exe, title;
};
struct VtCandVentanas {
  std::function<std::vector<VtCandVentana>()> listar;  // visible top-level windows
  std::function<bool(uint64_t)> ocultar;
  std::function<bool(uint64_t)> mostrar;
  std::function<bool(uint64_t)> existe;
  // The executable and title of a window that may be hidden now.
  std::function<VtCandVentana(uint64_t)> datos;
};
extern VtCandVentanas vtCandVentanas;
VtCandVentanas vtCandVentanasPlataforma();
// The execution state of the keep-awake task (default: setThreadExecutionState).
extern std::function<void(uint32_t flags)> vtCandEjecucion;
// One pass of the keep-awake task: the flags to set now (0: none) given the copy and the last pass.
uint32_t vtCandDespiertoPaso(const vtCandEstado& e, bool& antes);

// ---- the lock screen -------------------------------------------------------------------------

// One key press at the lock screen as the platform read it (through the keyboard layout).
struct VtCandTeclaEv {
  enum Tipo { Caracter, Borrar, Esc, Enter, Otra } tipo = Otra;
  char32_t cp = 0;
};
// A virtual-key press as Windows gives it, as a lock-screen key: digits, keypad digits, A to Z
// (upper case with Shift), Backspace, Esc, Enter.
VtCandTeclaEv vtCandTeclaVk(uint16_t vk, bool shift);

Status vtCandPantalla(bool on);
bool vtCandPantallaPuesta();
std::string vtCandTexto();
void vtCandTecla(const VtCandTeclaEv& ev);

// The platform's lock screen. abrir puts it up (returns once it is up or failed); key presses come
// in order on the platform's own thread; `murio` runs when the screen ended without cerrar (its
// process or connection died). mostrar repaints with a new text.
struct VtCandPlat {
  std::function<Status(const std::string& texto, std::function<void(const VtCandTeclaEv&)> tecla,
                       std::function<void()> murio)>
      abrir;
  std::function<void(const std::string& texto)> mostrar;
  std::function<void()> cerrar;
};
extern VtCandPlat vtCandPlat;
VtCandPlat vtCandPlatX11();
// The lock screen's window (0: none), which the composed capture leaves out.
uint64_t vtCandVentanaX11();

// ---- route, tool, start-up ---------------------------------------------------------------------

struct HttpReply;
struct HttpRequest;
void vtPanelCandadoHandler(HttpReply& w, HttpRequest& r);
void candadoInicio();

// Tests only: forgets the loaded state and the screen, as a restart would.
void vtCandReiniciarParaPruebas();
