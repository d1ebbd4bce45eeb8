// The one door to the operating system beyond files, sockets and processes: the Windows operations
// that the agent uses, and what the other modules need of the desktop. Callers never see X11 or
// POSIX types; the Linux implementation lives in core/plataforma/.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/buferes.h"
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

bool isExtendedKey(uint16_t vk);
Result<uint16_t> vkFromName(const std::string& name);
Status pressCombo(const std::string& combo);
void sendKey(uint16_t vk, bool up);
void sendUnicode(uint16_t codeUnit);
void typeText(const std::string& text, int pauseMs);
// The 32 further key names, added by the puente start-up step (each only when absent).
void addMoreKeyNames();
// Read-only view of the key-name table (for tests and listings).
const std::vector<std::pair<std::string, uint16_t>>& keyNameList();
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

// RGBA image, rows top-down, starting at (0, 0).
struct Image {
  int w = 0, h = 0;
  Pixeles px;  // w*h*4: r, g, b, a; from the shared buffer pool
};
struct Capture {
  Image img;
  int x = 0, y = 0;  // screen position of the top-left pixel
};
Result<Capture> captureScreenRaw(bool all);
Image resizeNearest(const Image& src, int width);
// Encoders: quality 10..100 for JPEG; PNG with filters off.
Result<std::string> encodeJPEG(const Image& img, int quality);
Result<std::string> encodePNG(const Image& img);

// ---- shell, boxes, session ----------------------------------------------------------------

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
};
std::vector<ProcInfo> listProcesses();
Status killProcess(int pid);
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
// A program with an argument vector (never a shell line): stdout and stderr together, the exit
// code, and at the time-out the whole process group killed: output so far, code -1, "tiempo de
// espera agotado". argv[0] is a path or a name looked up on PATH.
RunOut runHiddenArgv(int timeoutMs, const std::vector<std::string>& argv);
// The same run in a working folder of its own (ShellExecute's and Set-Location's folder).
RunOut runHiddenArgvEn(int timeoutMs, const std::vector<std::string>& argv, const std::string& folder);
// The same program started without waiting (its own process group); returns its process id.
Result<int> startDetachedArgv(const std::vector<std::string>& argv);
// Finds a program on PATH ("" when absent).
std::string findProgram(const std::string& name);

// ---- data protection ----------------------------------------------------------------------

// protect = true: protect for the current user; false: unprotect. Empty input fails with "vacío";
// bytes not made by this user's key fail with "DPAPI falló".
Result<std::string> vtDPAPI(std::string_view bytes, bool protect);

// ---- clipboard, focus, known folders ------------------------------------------------------

Result<std::string> clipboardGet();
Status clipboardSet(const std::string& text);
// Text of the focused control when the desktop can tell it ("" otherwise).
Result<std::string> focusedText();
// XDG user folder for a .NET special-folder name (Desktop, MyDocuments, MyPictures, MyMusic,
// MyVideos, Downloads); "" when unknown.
std::string userFolder(const std::string& which);
// Milliseconds since boot (GetTickCount64).
uint64_t tickCount64();
std::string hostName();
std::string userName();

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
