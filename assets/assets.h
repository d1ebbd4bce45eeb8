// Texts compiled into the program (generated from the files of this folder; see CMakeLists.txt).
#pragma once
#include "assets/assets_gen.h"
