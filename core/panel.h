// Pieces of the owner's panel page that later modules hand in at their start-up step, each an
// asset of the module's own folder: markup with any <style> and <script> blocks. A piece takes
// the place of the page's hole of its name (`<template id="slot-NAME"></template>`; "tema" is
// the header's `<span id="temaSlot"></span>`).
#pragma once

#include <string>
#include <string_view>

// Hands in the piece of a hole; a second one replaces the first.
void panelPieza(std::string_view hueco, std::string_view fragmento);
// The page with every piece in its hole.
void panelPiezasPoner(std::string& page);
