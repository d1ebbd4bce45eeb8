#include "assistant/asistente.h"

#include "assistant/vanto_texto.h"
#include "assistant/voz.h"
#include "core/win32.h"

std::function<void(const std::string&, const std::string&)> vtAvisoPC = [](const std::string& t, const std::string& c) {
  notifyPC(t, c);
};
std::function<bool(const std::string&, int)> vtOfrecerVoz = [](const std::string& t, int rate) {
  return vtColaVozOfrecer({t, rate});
};

void vtSpeak(const std::string& text) {
  vantoCfg s = vtSettings();
  if (s.muted) {
    if (vtAvisoPC) vtAvisoPC(text, "VANTO");
    return;
  }
  std::string t = vtRecortar(text);
  if (t.empty()) return;
  if (vtOfrecerVoz) (void)vtOfrecerVoz(t, s.voice_rate);
}

// The speech worker, then the reminder loop, and the routes of the voice and the avatar.
void asistenteInicio() { vozInicio(); }
