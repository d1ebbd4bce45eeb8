// Input gestures (strokes, held buttons and keys) and the registry of held input with its watchdog.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/util.h"

struct BotonFlags {
  uint32_t down = 0, up = 0;
  std::string name;  // canonical: "izquierdo", "derecho", "central", "ninguno"
};
BotonFlags vtBotonFlags(const std::string& name);
// Key list split at "+", "," and blanks.
Result<std::vector<uint16_t>> vtTeclasVK(const std::string& text);
struct PuntoR { double x = 0, y = 0; };
// A list of {x,y} objects or [x,y] pairs, or a text split at ";", "|" and line feeds.
Result<std::vector<PuntoR>> vtLeerPuntos(const Json& v);
struct PuntoP { int x = 0, y = 0; };
// Image pixels of the last capture to screen pixels, unless coordenadas is exactly "pantalla".
PuntoP vtAPantalla(const std::string& coordenadas, double x, double y);
// The densified stroke: one point every 6 px between given points, at most 8000 points.
std::vector<PuntoP> vtDensificar(const std::vector<PuntoP>& pts);
void vtClicEn(int x, int y, const std::string& boton, int count);
// Releases every held key and button; returns how many were released.
int vtSoltarTodo();
// One look of the watchdog: releases everything when something is held for more than 120 s.
bool vtVigiaPasada();
// Start-up step (the first of the list): the held-input watchdog and the four input tools.
void gestosInicio1();
