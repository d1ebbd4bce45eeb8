// AI-client keys, the owner's blocks, the connection list and the access gate; also the function
// list that every function-calling channel shares.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/main_servidor.h"
#include "core/tools.h"

// One AI-client key as ia-claves.json keeps it (fields in this order).
struct vtIAClave {
  std::string nombre;
  std::string hash;   // SHA-256 of the key, lower-case hex
  std::string pista;  // "…" and the key's last 4 characters
  bool activa = true;
  std::string creada;      // 2025-11-30 18:07
  std::string ultimo_uso;  // same form, "" when never used
  std::vector<std::string> permisos;  // empty: every category
  std::string cifrada;  // the key protected for this user (hex), "" when none
};

// (caller name, valid) from X-Api-Key, Authorization: Bearer or the key query parameter.
std::pair<std::string, bool> keyWho(const HttpRequest& r);
// Gate 1 of callTool: refusal text, "" = pass.
std::string vtControlAcceso(const std::string& origin, const std::string& tool);
// MCP initialize: the client's name and version on its connection.
void vtRegistrarCliente(const std::string& origin, const std::string& client);

std::string vtCifrarClave(const std::string& text);  // "" on failure
std::string vtHuella(std::string_view text);
std::string vtDuracion(std::chrono::nanoseconds d);
std::string vtQuienDe(const std::string& origin);
std::string vtViaDe(const std::string& origin);
std::string vtClavesPath();
std::string vtBloqueosPath();

// Panel routes.
void vtConexionesHandler(HttpReply& w, HttpRequest& r);
void vtIAClavesHandler(HttpReply& w, HttpRequest& r);
void vtExpulsarHandler(HttpReply& w, HttpRequest& r);
void vtAbrirPaginaHandler(HttpReply& w, HttpRequest& r);

// A tool's parameters object: {"type":"object","properties":{}} with its schema over it.
Json vtParamsDe(const Tool& t);
// The chat-completions layout of every tool of a switched-on category, in order, minus excluded.
std::vector<Json> vtFuncionesOpenAI(const std::set<std::string>& excluded = {});

// The relay's control page for the "/web" word ("" when there is none).
std::string vtPaginaControl();

// Start-up step: further key names, the panel routes above and the access gate.
void puenteRutas();
void puenteInicio();

// Tests: forget the loaded tables and the connections so the next use reads the files again.
void vtPuenteOlvidar();
// Tests: a copy of the key records as they are in memory.
std::vector<vtIAClave> vtClavesCopia();
