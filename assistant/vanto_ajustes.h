// The assistant's settings record, kept in "vanto.json" in the configuration folder, and the short
// chat history kept in memory. Every part of the assistant reads the settings through vtSettings (a
// private copy) and changes them through vtUpdate (a change under the settings lock, saved at once).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/util.h"

struct vtProg {
  std::string open;   // what the open order starts
  std::string close;  // the process name the close order ends
};

// One taught rule. origen: the interpreter origin of whoever taught it ("panel", "remoto"); empty in
// files written before rules kept their teacher.
struct vtRegla {
  std::string cuando;
  std::string orden;
  std::string origen;
};

struct vtRecordatorio {
  int64_t id = 0;          // creation time in Unix nanoseconds
  clk::WallTime cuando{};  // when it is due
  std::string texto;
  bool alarma = false;
};

struct vantoCfg {
  bool rules_enabled = true;
  bool muted = false;
  int voice_rate = 0;
  bool listen_enabled = false;
  std::string wake_word = "vanto";
  std::map<std::string, vtProg> programs;
  std::vector<vtRegla> learned;
  bool ai_enabled = false;
  std::string ai_base_url;
  std::string ai_model;
  std::string ai_key;  // plain in memory, protected in the file
  std::string ai_mode;
  std::string cloud_base_url;
  std::string cloud_model;
  std::string cloud_key;  // plain in memory, protected in the file
  std::string trato;
  std::vector<std::string> wake_extra;
  bool seguimiento = false;
  std::vector<vtRecordatorio> recordatorios;
  bool local_on = false;
  bool jarvis_local_v3 = false;
};

struct vtChat {
  std::string t;  // HH:MM:SS
  std::string origen;
  std::string usuario;
  std::string respuesta;
  std::string herramienta;
};

inline constexpr const char* kVtLocalBase = "http://127.0.0.1:11434/v1";
// The OpenAI-compatible base address of the default cloud chat service (a build setting).
#ifndef VANTO_NUBE_BASE
#define VANTO_NUBE_BASE "https://generativelanguage.googleapis.com/v1beta/openai"
#endif
inline constexpr const char* vtNubeBaseDefecto = VANTO_NUBE_BASE;

std::string vtPath();
// A copy of the settings, loading them on the first call.
vantoCfg vtSettings();
// Applies the change to the process record under the settings lock, saves the file and returns a
// copy. The change must not call vtSettings or vtUpdate.
vantoCfg vtUpdate(const std::function<void(vantoCfg&)>& change);
std::map<std::string, vtProg> vtDefaultPrograms();

void vtAddHist(const std::string& t, const std::string& origen, const std::string& usuario,
               const std::string& respuesta, const std::string& herramienta);
std::vector<vtChat> vtGetHist();  // oldest first, at most 50 lines

// The file form of a record (two-space indent, fields in file order, keys protected by the caller's
// protect function; an empty answer of protect means the key could not be protected).
std::string vtCodificarAjustes(const vantoCfg& c,
                               const std::function<std::string(const char* campo, const std::string& plain)>& protect);
// RFC 3339 with the local offset and up to nine fraction digits (trailing zeros dropped).
std::string vtRfc3339(clk::WallTime tp);
bool vtLeerRfc3339(std::string_view s, clk::WallTime& out);

// Tests: forget the loaded record, the key cache and the history, as at a new start.
void vtAjustesReiniciarParaPruebas();
