// Placeholder of the platform layer until the X11 implementation stands: every operation fails
// with a clear error or answers nothing.
#include <unistd.h>

#include "core/win32.h"

namespace {
const char* kNo = "no disponible en esta plataforma";
}
uint32_t sendInput(const keybdInput&) { return 0; }
uint32_t sendInput(const mouseInput&) { return 0; }
void setInputSink(InputSink*) {}
bool isExtendedKey(uint16_t) { return false; }
Result<uint16_t> vkFromName(const std::string& n) { return fail("tecla desconocida: " + n); }
Status pressCombo(const std::string&) { return fail(kNo); }
void sendKey(uint16_t, bool) {}
void sendUnicode(uint16_t) {}
void typeText(const std::string&, int) {}
void addMoreKeyNames() {}
const std::vector<std::pair<std::string, uint16_t>>& keyNameList() {
  static std::vector<std::pair<std::string, uint16_t>> v;
  return v;
}
bool keyIsDown(uint16_t) { return false; }
Result<Point> cursorPos() { return fail(kNo); }
Status setCursorPos(int, int) { return fail(kNo); }
int gsm(int) { return 0; }
std::vector<Rect> monitors() { return {}; }
Result<Capture> captureScreenRaw(bool) { return fail("no se pudo obtener el tamaño de pantalla (¿sesión bloqueada o sin escritorio?)"); }
Image resizeNearest(const Image& src, int) { return src; }
Result<std::string> encodeJPEG(const Image&, int) { return fail(kNo); }
Result<std::string> encodePNG(const Image&) { return fail(kNo); }
Status shellOpen(const std::string&, const std::string&, const std::string&) { return fail(kNo); }
int messageBoxTimeout(const std::string&, const std::string&, uint32_t, uint32_t) { return 32000; }
void notifyPC(const std::string&, const std::string&) {}
Status lockWorkstation() { return fail("no se pudo bloquear"); }
bool sessionLocked() { return false; }
void setDPIAware() {}
bool singleInstanceMutex() { return true; }
std::vector<WindowInfo> listWindows() { return {}; }
uint64_t foregroundWindow() { return 0; }
Status windowAction(uint64_t, const std::string&) { return fail(kNo); }
std::vector<ProcInfo> listProcesses() { return {}; }
Status killProcess(int) { return fail(kNo); }
int selfPid() { return static_cast<int>(getpid()); }
RunOut runHidden(int, const std::string&) { return {"", -1, kNo}; }
Result<int> startDetached(const std::string&) { return fail(kNo); }
Result<std::string> vtCorrerOculto(int, const std::string&, const std::vector<std::string>&) { return fail(kNo); }
std::string findProgram(const std::string&) { return ""; }
Result<std::string> vtDPAPI(std::string_view b, bool) {
  if (b.empty()) return fail("vacío");
  return fail("DPAPI falló");
}
Result<std::string> clipboardGet() { return fail(kNo); }
Status clipboardSet(const std::string&) { return fail(kNo); }
Result<std::string> focusedText() { return std::string(); }
std::string userFolder(const std::string&) { return ""; }
uint64_t tickCount64() { return 0; }
std::string hostName() {
  char b[256] = {};
  gethostname(b, sizeof b - 1);
  return b;
}
std::string userName() { return ""; }
