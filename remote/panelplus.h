// Usage of the AI providers that the agent itself calls (counts per day and month, tokens, the
// owner's limits) and the panel route /panel/plus with its three cards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/main_servidor.h"
#include "core/util.h"

struct vtUsoProv {
  std::string Nombre;
  std::map<std::string, int64_t> Dias, Meses, TokDias, TokMeses;
  bool TieneDias = false;  // false for a new record or one read without its maps
  int64_t LimDia = 0, LimMes = 0, Bloqueadas = 0;
  std::string Ultima;  // RFC 3339; the zero time before the first call
  bool Local = false;
};

struct vtUsoFila {
  std::string id, nombre, ultima;
  int64_t hoy = 0, mes = 0, tok_hoy = 0, tok_mes = 0, lim_dia = 0, lim_mes = 0, bloqueadas = 0;
  bool local = false;
};

// The module's wall clock (tests hold it still or move it).
extern std::function<clk::WallTime()> vtUsoReloj;
extern std::mutex vtUsoMu;

namespace panelplus {
Status vtUsoPermitir(const std::string& base, const std::string& model, const std::string& key,
                     const std::string& kind);
void vtUsoRegistrar(const std::string& base, const std::string& model, const std::string& key,
                    const std::string& kind, const std::string& reply);
}  // namespace panelplus

std::vector<vtUsoFila> vtUsoResumen();
std::string vtUsoArchivo();
// Provider key and display name.
std::pair<std::string, std::string> vtUsoClave(const std::string& base, const std::string& model,
                                               const std::string& key, const std::string& kind);
void vtPanelPlusHandler(HttpReply& w, HttpRequest& r);
// A limit as the panel sends it: a JSON number only, negative as 0, fractions cut toward zero.
int64_t vtUsoLimite(const Json& v);

// Start-up: fills the usage hooks of the cloud loop, adds /panel/plus and the three cards.
void panelplusInicio();
// Tests: forget the table in memory, as a restart would.
void vtUsoReiniciarParaPruebas();
