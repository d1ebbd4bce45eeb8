// The assistant's voice and face: the speech queue and its one worker, the listen state the panel
// shows (there is no recogniser: only the 20 s listen-now window moves), and the avatar window, a
// browser in app mode on the local page /avatar, found again by its title each time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/util.h"
#include "core/win32.h"

struct HttpReply;
struct HttpRequest;

// ---- speech queue ----
struct vtVozItem {
  std::string Texto;  // trimmed, never empty
  int Rate = 0;       // voice_rate when queued
};
inline constexpr size_t kVtColaVozCapacidad = 24;
// Offers an item without waiting; false (and the item dropped) when the queue is full.
bool vtColaVozOfrecer(vtVozItem item);
size_t vtColaVozTamano();
// The speech worker: one item at a time, spoken through the base tool hablar, then a wait for the
// utterance to end. Returns when the stop is asked.
void vtVozLoop(std::stop_token st);
// How long an utterance of this text is expected to last: 90 ms per code point plus 1.5 s.
clk::Ms vtVozDuracion(const std::string& texto);

// ---- listen state ----
Json vtListenState();
void vtEscucharAhora();

// ---- avatar window ----
// The first visible top-level window whose title holds "vanto" and "avatar" (any case); 0: none.
uint64_t vtFindAvatarWindow();
Status vtLaunchAvatar();
bool vtAvatarMostrar();
bool vtAvatarMinimizar();
// The browser of the avatar: VANTO_CHROMIUM when it names a program, else chromium (or a Chrome or
// Edge build) on PATH; "" when none is found. Tests replace it.
extern std::function<std::string()> vtNavegadorAvatar;
// The desktop's top-level windows and the window actions (default listWindows, windowAction).
// Tests of the finder and the routes replace them.
extern std::function<std::vector<WindowInfo>()> vtVentanas;
extern std::function<Status(uint64_t handle, const std::string& action)> vtAccionVentana;
// Starts the browser, not waited for (default startDetachedArgv). Tests record here.
extern std::function<Result<int>(const std::vector<std::string>& argv)> vtArrancarAvatar;
// The program and arguments that start the avatar window: app mode on the local page, the window
// size, a profile folder of its own, the closed-machine flags and --no-sandbox only as root.
std::vector<std::string> vtAvatarArgs(const std::string& navegador, int puerto, const std::string& perfil, bool root);

// ---- routes ----
void vtEscucharHandler(HttpReply& w, HttpRequest& r);
void vtMostrarHandler(HttpReply& w, HttpRequest& r);
void vtAvatarAccionHandler(HttpReply& w, HttpRequest& r);
void vtAvatarHandler(HttpReply& w, HttpRequest& r);

void vozRutas();
// The routes, then the speech worker and the reminder loop (the asistente start-up step).
void vozInicio();

// Tests: an empty queue, a closed listen window, no recent launch.
void vozReiniciarParaPruebas();
