// The one door to the operating system beyond files, sockets and processes: the Windows operations
// that the agent uses, and what the other modules need of the desktop. Callers never see X11 or
// POSIX types; the Linux implementation lives in core/plataforma/.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/imagen.h"
#include "core/teclas.h"
#include "core/util.h"

// ---- input records (one record per send) --------------------------------------------------

struct keybdInput {
  uint32_t typ = 1;  // 1 = keyboard
  uint16_t vk = 0;
  uint16_t scan = 0;   // UTF-16 code unit for unicode input
  uint32_t flags = 0;  // 1 extended, 2 key up, 4 unicode
  uint32_t time = 0;
  uintptr_t extra = 0;
};
struct mouseInput {
  uint32_t typ = 0;  // 0 = mouse
  int32_t dx = 0, dy = 0;
  uint32_t mouseData = 0;
  uint32_t flags = 0;  // MOUSEEVENTF_*
  uint32_t time = 0;
  uintptr_t extra = 0;
};
// MOUSEEVENTF values used by the tools.
enum : uint32_t {
  MEV_MOVE = 0x0001, MEV_LEFTDOWN = 0x0002, MEV_LEFTUP = 0x0004, MEV_RIGHTDOWN = 0x0008,
  MEV_RIGHTUP = 0x0010, MEV_MIDDLEDOWN = 0x0020, MEV_MIDDLEUP = 0x0040, MEV_XDOWN = 0x0080,
  MEV_XUP = 0x0100, MEV_WHEEL = 0x0800, MEV_HWHEEL = 0x1000, MEV_ABSOLUTE = 0x8000,
  MEV_VIRTUALDESK = 0x4000,
};

// SendInput with one record. Returns the number of records inserted (1, or 0 on failure).
uint32_t sendInput(const keybdInput& in);
uint32_t sendInput(const mouseInput& in);
// Tests install a sink that receives every record instead of the desktop (nullptr: the desktop).
struct InputSink {
  std::function<void(const keybdInput&)> key;
  std::function<void(const mouseInput&)> mouse;
};
void setInputSink(InputSink* sink);

// ---- keys ---------------------------------------------------------------------------------

// Key names, combinations and typing are the layer's portable part (core/teclas.h); they send
// through sendInput above.
// Whether a key is physically held down now (GetAsyncKeyState).
bool keyIsDown(uint16_t vk);

// ---- pointer and screen -------------------------------------------------------------------

struct Point { int x = 0, y = 0; };
struct Rect { int x = 0, y = 0, w = 0, h = 0; };
Result<Point> cursorPos();
Status setCursorPos(int x, int y);
// System metrics of the tools: SM_CXSCREEN 0, SM_CYSCREEN 1, SM_XVIRTUALSCREEN 76,
// SM_YVIRTUALSCREEN 77, SM_CXVIRTUALSCREEN 78, SM_CYVIRTUALSCREEN 79, SM_CMONITORS 80.
int gsm(int index);
std::vector<Rect> monitors();  // primary first

struct Capture {
  Image img;
  int x = 0, y = 0;  // screen position of the top-left pixel
};
Result<Capture> captureScreenRaw(bool all);

// ---- desktop connections by role ---------------------------------------------------------

// Each long-lived user of the desktop holds a connection of its own: the layer's input, capture
// and window queries have theirs; an event watcher or an overlay window opens one here, so that
// nothing it does waits on them, nor they on it. One thread at a time uses a connection. Null
// when there is no desktop. Platform files reach the connection itself through
// core/plataforma/x11.h.
struct DesktopConn;
struct DesktopConnClose {
  void operator()(DesktopConn* c) const;
};
using DesktopConnPtr = std::unique_ptr<DesktopConn, DesktopConnClose>;
DesktopConnPtr openDesktopConn(const std::string& role);
std::string desktopConnRole(const DesktopConn& c);
// False once the desktop has gone away under it (then it is closed and opened anew).
bool desktopConnAlive(const DesktopConn& c);

// ---- shell, boxes, session ----------------------------------------------------------------

// Opens a file, folder, address or program. A start that fails within a moment (the opener tried
// its handlers and gave up, the program ended with a failure) is the error; what it opened is
// left running.
Status shellOpen(const std::string& target, const std::string& params, const std::string& folder);
// Button ids as Windows returns them: 1 OK, 2 Cancel, 6 Yes, 7 No, 32000 time-out.
int messageBoxTimeout(const std::string& text, const std::string& caption, uint32_t style, uint32_t ms);
void notifyPC(const std::string& text, const std::string& caption);
Status lockWorkstation();
bool sessionLocked();
void setDPIAware();
bool singleInstanceMutex();

// ---- windows ------------------------------------------------------------------------------

struct WindowInfo {
  uint64_t handle = 0;
  std::string title;
  int pid = 0;
  Rect rect;
  bool minimized = false;
};
std::vector<WindowInfo> listWindows();      // top-level windows with a title, stacking order
uint64_t foregroundWindow();
Status windowAction(uint64_t handle, const std::string& action);

// ---- processes ----------------------------------------------------------------------------

struct ProcInfo {
  int pid = 0;
  std::string name;  // image name
  std::string path;
  double memMB = 0;
  double cpuSec = 0;
  int parent = 0;  // the process that started it (0 when unknown)
};
std::vector<ProcInfo> listProcesses();
// Full path of the program a process runs ("" when it cannot be read: gone, or not ours to read).
std::string processImagePath(int pid);
Status killProcess(int pid);
// Asks a process to end, as closing its window would; fails with "no existe" or "acceso denegado".
Status askProcessToEnd(int pid);
bool processExists(int pid);
int selfPid();

// Output, exit code and error together: a time-out still hands over the output so far.
struct RunOut {
  std::string out;
  int code = 0;
  std::string err;  // empty: no error
};
// Runs a complete command line (through /bin/sh -c here), stdout and stderr together. At the
// time-out the whole process group is killed: output so far, code -1, "tiempo de espera agotado".
RunOut runHidden(int timeoutMs, const std::string& cmdline);
Result<int> startDetached(const std::string& cmdline);
// A program with an argument list (no shell). Non-zero exit is an error; at the time-out the
// program is killed and the call fails with "tardó demasiado".
Result<std::string> vtCorrerOculto(int timeoutMs, const std::string& program, const std::vector<std::string>& args);
// The same run with the output kept beside the error (a program that lists something and then
// ends with a non-zero code still hands its list over).
RunOut vtCorrerOcultoSalida(int timeoutMs, const std::string& program, const std::vector<std::string>& args);
// A program with an argument vector (never a shell line), run as runHidden runs a command line:
// stdout and stderr together, the exit code (a non-zero one is no error), and at the time-out the
// whole process group killed: output so far, code -1, "tiempo de espera agotado". argv[0] is a
// path or a name looked up on PATH.
RunOut runHiddenArgv(int timeoutMs, const std::vector<std::string>& argv);
// The same run in a working folder of its own (ShellExecute's and Set-Location's folder).
RunOut runHiddenArgvEn(int timeoutMs, const std::vector<std::string>& argv, const std::string& folder);
// The same program started without waiting (its own process group, in folder when given);
// returns its process id. A background task waits for it to end and then runs done.
Result<int> startDetachedArgv(const std::vector<std::string>& argv, const std::string& folder = "",
                              std::function<void()> done = {});
// Finds a program on PATH ("" when absent).
std::string findProgram(const std::string& name);

// ---- data protection ----------------------------------------------------------------------

// protect = true: protect for the current user; false: unprotect. Empty input fails with "vacío";
// bytes not made by this user's key fail with "DPAPI falló".
Result<std::string> vtDPAPI(std::string_view bytes, bool protect);

// ---- clipboard, focus, known folders ------------------------------------------------------

// The clipboard's text; an empty clipboard, or one without text (an image), reads as "".
Result<std::string> clipboardGet();
Status clipboardSet(const std::string& text);
// One format of the clipboard as its owner gave it: the target asked for, the type and unit
// size of the answer, the item count and the bytes.
struct ClipFormato {
  std::string tipo;
  std::string tipoDatos;
  int formato = 8;
  unsigned long n = 0;
  std::string datos;
};
// Every format on the clipboard (none when it is empty); a format that cannot be read is skipped.
Result<std::vector<ClipFormato>> clipboardFormats();
// Puts the formats back on the clipboard; the agent serves them until another program copies.
Status clipboardRestore(std::vector<ClipFormato> formats);
// Text of the focused control when the desktop can tell it ("" otherwise).
Result<std::string> focusedText();
// XDG user folder for a .NET special-folder name (Desktop, MyDocuments, MyPictures, MyMusic,
// MyVideos, Downloads); "" when unknown.
std::string userFolder(const std::string& which);
// Milliseconds since boot (GetTickCount64).
uint64_t tickCount64();
std::string hostName();
std::string userName();

// ---- facts of the system (the system summary) ---------------------------------------------

struct SystemFacts {
  std::string osName;   // name and version of the system
  std::string cpuName;
  int64_t cores = 0;    // logical processors
  double ramTotal = 0, ramFree = 0;  // bytes
};
SystemFacts systemFacts();
// Processor time of all processors so far; two readings give the load in between.
struct CpuTimes {
  uint64_t busy = 0, total = 0;
};
std::optional<CpuTimes> cpuTimes();
// The fixed drives: "/" first, then the other mounted block devices.
std::vector<std::string> driveRoots();
struct DiskSpace {
  double total = 0, free = 0;  // bytes
};
std::optional<DiskSpace> diskSpace(const std::string& root);
// The first battery: charge in percent and its Windows battery status (1 discharging, 2 on
// mains, 3 full, 6 charging); none without a battery.
struct Battery {
  int64_t percent = 0;
  int estado = 2;
};
std::optional<Battery> battery();

// ---- network adapters ---------------------------------------------------------------------

enum class IfFamily { hardware, v4, v6 };
// One address of a network adapter as the system lists it.
struct IfAddr {
  std::string name;
  bool up = false, loopback = false;
  IfFamily family = IfFamily::v4;
  std::vector<uint8_t> addr;  // 4, 16 or the hardware address
  std::vector<uint8_t> mask;  // 4 or 16 bytes (may be empty)
};
// Every address of every adapter, in the system's order.
std::vector<IfAddr> systemIfAddrs();
// Whether an adapter is a physical device (not a bridge, tunnel or other virtual one), and its
// link speed in Mbit/s (0 when unknown).
struct AdapterFacts {
  bool physical = false;
  int64_t mbps = 0;
};
AdapterFacts adapterFacts(const std::string& name);

// ---- volume and power ---------------------------------------------------------------------

// A volume action (subir, bajar, fijar, silenciar) on the desktop's own mixer, where it has one:
// cambio is the step or the level in percent. False when the mixer cannot do it: the caller then
// presses the volume keys, as Windows does.
bool volumeNative(const std::string& accion, int cambio);
// The command line (for runHidden) of a power action: apagar, reiniciar, hibernar, suspender,
// cerrar_sesion, apagar_pantalla; "" for any other.
std::string powerCommandLine(const std::string& accion);

// ---- power requests -----------------------------------------------------------------------

// SetThreadExecutionState with ES_SYSTEM_REQUIRED (1) and ES_DISPLAY_REQUIRED (2), never with
// ES_CONTINUOUS: each call only resets the idle timers and nothing is left to release. Here the
// system part renews a short `systemd-inhibit --what=sleep:idle` lock that lapses by itself (where
// systemd answers), and the display part resets the X screen saver and turns DPMS back on, on a
// desktop connection of its own. Answers the flags of the call before (0 at the first), as Windows.
uint32_t setThreadExecutionState(uint32_t flags);
// Tests: a recorder that receives each call's flags instead of the system (empty: the system).
void setExecutionStateSink(std::function<void(uint32_t)> sink);
// The argument vector of one system lock held for `seconds` (the program first).
std::vector<std::string> inhibitArgv(const std::string& program, int seconds);
