// The owner stays in charge: the manual-control pause guard (his real mouse pauses the AIs for a
// moment, a double Esc stops them for 30 s) and the screen-presence switches (activity sign,
// drawings, notices, mouse pause) kept in control-manual.json; the pause gate and the owner's
// notices (vtAvisar) that lean on them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "core/json.h"
#include "core/util.h"

// ---- the four switches (read without a lock on every call) ------------------------------------

extern std::atomic<bool> vzPausaMouse;  // stored inverted as "desactivado"
extern std::atomic<bool> vzSinLetrero;
extern std::atomic<bool> vzSinDibujos;
extern std::atomic<bool> vzSinAvisos;

std::string vzCfgPath();
// Reads control-manual.json once (missing, damaged or mistyped values keep the defaults).
void vzCargarCfg();
// Writes the four switches whole (temporary file and rename, one save at a time); failures ignored.
void vzGuardarCfg();

// ---- the pause state (steady time in nanoseconds of the clock seam, 0 = none) -----------------

extern std::atomic<int64_t> vzUltimoMouse;
extern std::atomic<int64_t> vzFinPausaMouse;
extern std::atomic<int64_t> vzFinAlto;
extern std::atomic<int64_t> vzUltimoEsc;
extern std::atomic<int64_t> vzGeneracionAlto;

// Why AI tool calls must wait now, or "". The second form answers for a given moment (tests).
std::string vzMotivoPausa();
std::string vzMotivoPausaEn(clk::MonoTime now);

// One input event of the owner, as the watcher sees it. Injected input (the agent's own, or any
// synthesised) never counts.
struct vzEvento {
  enum Tipo { mouse, teclaAbajo, teclaArriba } tipo = mouse;
  bool esc = false;       // the key is Esc (any modifiers)
  bool inyectado = false;
};
// What the hook procedures do: a few atomics, no lock, no wait. A double Esc starts vzAlto in a
// task of its own. Answers true when this event started a stop.
bool vzProcesar(const vzEvento& e, clk::MonoTime now);
// The stop itself: 30 s, a new generation, held input released, log line and notice.
void vzAlto(const std::string& motivo);
// The task that vzProcesar starts for a double Esc (tests replace it to watch the trigger).
extern std::function<void(const std::string& motivo)> vzAltoLanzar;

// Closes the running activity sign (the next tool call opens it again); the sign's module
// replaces it. Default: the sign's stop file is touched.
extern std::function<void()> vzLetreroQuitar;

// Applies letrero, dibujos, avisos, pausa_mouse (JSON booleans only), then saves.
void vzAplicarPantalla(const Json& m);
// {letrero, dibujos, avisos, pausa_mouse}, true meaning shown / on.
Json vzEstadoPantalla();
// The drawing stop file (its last-write time closes a drawing on the screen).
std::string vzStopFlag();

// ---- the owner's notices ------------------------------------------------------------------

// A notice on the owner's screen, at most one per key every 180 s; never waits, never fails.
void vtAvisar(const std::string& key, const std::string& text);
// Where the notice goes (default: notify-send, else the platform layer's notice); tests record.
extern std::function<void(const std::string& text)> vtAvisoMostrar;
// The Windows balloon (6000 ms, information icon, title "VANTO", removed after 7 s), run through
// runPS there; here the notice is shown natively.
std::string vtAvisarScript(const std::string& text);
// Tests: forget the times of the keys.
void vtAvisarOlvidar();

// ---- the pause gate -----------------------------------------------------------------------

// The pause gate for an agent without the live viewer: marks the call, exempts the read-only tools,
// control_manual, ver_video, ver_detalle and the owner's own origins, then asks vzMotivoPausa.
std::string vzPausaIA(const std::string& origin, const std::string& tool);

// ---- the watcher ---------------------------------------------------------------------------

// Watches the owner's real input until the stop or until the desktop goes away; each event goes
// to vzProcesar. False at once when no watcher could start (no desktop, no XInput2).
bool vzVigilar(std::stop_token st, clk::Ms renovar);
// The watcher loop: renewed every 600 s, a log line and 60 s more after every failed start.
void vzHookLoop(std::stop_token st);

// ---- tools and routes ------------------------------------------------------------------------

// Start-up step of the veloz module: the file, the watcher, control_manual, pantalla_avisos, the
// route /panel/pantalla and the pause gate.
void velozInicio();
// The same as two steps of the start-up list, with the fast capture's and the burst's between them:
// the file, the watcher and control_manual; then pantalla_avisos, the route, the panel pieces and
// the pause gate.
void velozInicio1();
void velozInicio2();
