// Relay status as the panel's state and save routes see it. TO RECONCILE: the relay module
// (core/main_remoto.*) owns relayState, relayMu and relayWake; it defines these two functions for
// real, and these weak stand-ins (relay off, nothing to wake) then drop out at link time.
#include "core/main_servidor.h"

__attribute__((weak)) std::pair<std::string, std::string> relayStatusForPanel() { return {"desactivado", ""}; }
__attribute__((weak)) void relayToolsChangedAndWake() {}
