// The assistant's brain: which language-model servers to ask (destinations), their model lists,
// the one chat-completions client, the persona prompt, the planner that runs up to five tool steps,
// and screen reading through a vision model or OCR. Everything here runs in the order's own task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "assistant/asistente.h"
#include "assistant/vanto_ajustes.h"
#include "core/json.h"
#include "core/main_servidor.h"
#include "core/util.h"

// One usable model server, made afresh for every order.
struct vtDestino {
  std::string Base;    // as configured
  std::string Modelo;  // the model name sent
  std::string Clave;   // sent only as a Bearer token; may be empty
  std::string Donde;   // "local" or "internet"
};

struct vtModeloInfo {
  std::string id;
  int64_t tam = 0;  // bytes; 0 when the server gives none
};

// Every wait of the brain, so tests can shorten them (the cloud tool loop keeps its own 70 s).
struct VtTiemposIA {
  clk::Ms listaLocal{4000};
  clk::Ms listaNube{12000};
  clk::Ms chatNube{40000};
  clk::Ms chatLocal{90000};
  clk::Ms ocr{60000};
};
extern VtTiemposIA vtTiemposIA;

// ---- model servers ----
Result<std::vector<vtDestino>> vtDestinos(const vantoCfg& s);
Result<std::vector<vtModeloInfo>> vtListarLocales(const std::string& base, const std::string& key, bool force);
Result<std::vector<std::string>> vtListarNube(const std::string& base, const std::string& key, bool force);
std::string vtElegirNube(const std::vector<std::string>& ids);
std::string vtOllamaRaiz(const std::string& base);
// One GET whose body (at most 4 MiB) is a JSON value; other statuses give "HTTP %d: %s".
Result<Json> vtGetJSON(const std::string& address, const std::string& key, clk::Ms timeout);
// One chat-completions request; the answer without thinking sections.
Result<std::string> vtChatIA(const std::string& base, const std::string& model, const std::string& key,
                             const std::string& where, bool jsonMode, const Json& messages, int maxTokens);
Result<std::string> vtChatIA(const vtDestino& d, bool jsonMode, const Json& messages, int maxTokens);

// ---- prompts ----
std::string vtFechaHora();
std::string vtPersona(const std::string& where, const vantoCfg& s);
// The last n history lines as chat messages, oldest first.
std::vector<Json> vtMemoria(int n);
std::string vtAICatalog();
// The 23 tools the planner is shown: the only ones a plan (or the cloud agent) may run.
bool vtEnCatalogo(const std::string& tool);

// ---- the plan ----
struct vtAIStep {
  std::string herramienta;
  Json args;  // an object, or null when missing
};
struct vtAIPlan {
  std::vector<vtAIStep> pasos;
  std::string respuesta;
};
// Decodes a plan object (keys matched ignoring case); false when the shape does not fit.
bool vtDecodificarPlan(const std::string& text, vtAIPlan& out);
void vtAjustarPaso(vtAIStep& step, const vantoCfg& s);
bool vtRespuestaDiferida(const std::string& text);

// ---- small helpers for replies ----
// "algo falló" without an error, else its text cut to 140 bytes.
std::string vtErrCorto(const Error* e);
// A duration rounded to 100 ms, written like 700ms, 2.3s, 1m5.2s.
std::string vtDuracion(clk::Ms d);

// ---- the route ----
void vtModelosHandler(HttpReply& w, HttpRequest& r);

// ---- screen reading ----
Result<std::string> vtOCR(const std::string& bytes, const std::string& ext);
// The OCR program this build runs (tesseract); tests point it elsewhere to make it fail or hang.
extern std::string vtProgramaOCR;
// The Windows road: the OCR script (with its byte-order mark) and the PowerShell argument list.
std::string vtScriptOCR();
std::vector<std::string> vtArgsOCR(const std::string& script, const std::string& image);

// The steady clock of the model-list caches; tests move it.
extern std::function<clk::MonoTime()> vtRelojIA;
void vtIAReiniciarParaPruebas();

// The brain's start-up part: its panel route.
void vtIAInicio();
