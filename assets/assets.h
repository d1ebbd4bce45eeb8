// Texts compiled into the program (generated from the files of this folder).
#pragma once
#include <string_view>

extern const std::string_view vtAsset_panel_html;
extern const std::string_view vtAsset_uia_ps1;
extern const std::string_view vtAsset_blender_cola_py;
