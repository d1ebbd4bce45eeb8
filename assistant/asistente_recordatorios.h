// Reminders, alarms and small talk: the reading of reminder orders, the spoken times, the loop that
// fires due entries and the canned replies. The orders arrive normalised (vtNormalize).
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "assistant/vanto_ajustes.h"
#include "core/util.h"

struct VtNumLeido {
  long long numero = 0;
  std::string resto;
  bool ok = false;
};
// A number at the start of a text: a decimal integer (sign allowed) or a number word.
VtNumLeido vtNum(const std::string& texto);
// Drops one leading "que ", "de que ", "para " or "a ".
std::string vtQuitaQue(const std::string& texto);

struct VtRecordatorioLeido {
  clk::WallTime cuando{};
  std::string texto;
  bool alarma = false;
  bool ok = false;
};
// A new reminder or alarm, relative to now (vtReloj).
VtRecordatorioLeido vtParseRecordatorio(const std::string& orden);
// "a las 3 y 10 de la tarde", " de mañana" for tomorrow, the date for a later day.
std::string vtHoraDicha(clk::WallTime t);

// One check of the loop: fires every entry due at now (vtReloj). Returns how many fired.
int vtRecordatoriosTick();
// The loop: a check every 10 s until the stop.
void vtRecordatoriosLoop(std::stop_token st);

// One of the variants, by the call count and the clock.
std::string vtElegir(const std::vector<std::string>& variantes);
// Tests: the call count back to 0, as at a new start.
void vtElegirReiniciarParaPruebas();
