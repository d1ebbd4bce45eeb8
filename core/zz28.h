// Text entry: typing or pasting a text into the focused control, and checking what arrived.
#pragma once

#include <functional>
#include <string>

#include "core/json.h"
#include "core/win32.h"

// The input speed setting ("rapido", "normal", "lento"); the work-control module fills the hook at
// its start-up step, until then it is "rapido".
std::string vtVelocidad();

std::string vtEscribirTexto(const std::string& text, const Json& args);
// Paced typing; answers how many characters were left untyped (0 unless the typing time ran
// out).
size_t typeTextPausado(const std::string& text, int pauseMs);
// The result word ("OK" or "OK-SIN-RESTAURAR") or the error. A paste whose Ctrl+V went out is a
// success even when a later step failed, so that the text is never typed a second time.
Result<std::string> vtPegarTexto(const std::string& text);
struct Lectura {
  std::string text;
  bool legible = false;
};
Lectura vtLeerEnfocado();
std::string vtNormTxt(const std::string& s);

// The Windows scripts of the paste and of the read-back, and the readers of their output.
int vtPegarEspera(size_t chars);
std::string psPegarTexto(const std::string& text);
Result<std::string> vtPegarSalida(const RunOut& r);
std::string psLeerEnfocado();
Lectura vtLeerEnfocadoSalida(const RunOut& r);
