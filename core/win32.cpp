// The portable parts of the Windows layer's operations, over the primitives of the platform
// folder (core/win32_os.h).
#include "core/win32.h"

#include "core/win32_os.h"

Status windowAction(uint64_t handle, const std::string& action) {
  // The action text is compared exactly, without trimming or case folding.
  if (action != "cerrar" && action != "enfocar" && !action.empty() && action != "maximizar" &&
      action != "minimizar" && action != "restaurar")
    return fail("acción de ventana desconocida: " + action);
  bool focus = action == "enfocar" || action.empty();
  // The results of the system's calls are not checked: a known action always succeeds.
  if (!osShowWindow(handle, focus ? "restaurar" : action)) return ok();
  if (focus) {
    // Alt down and up first, so that the system lets the window come to the front.
    sendKey(0x12, false);
    sendKey(0x12, true);
    osWindowToFront(handle);
  }
  return ok();
}

Result<std::string> vtCorrerOculto(int timeoutMs, const std::string& program, const std::vector<std::string>& args) {
  RunOut r = vtCorrerOcultoSalida(timeoutMs, program, args);
  if (!r.err.empty()) return fail(r.err);
  return r.out;
}
