// The link store: private links (download, upload, live viewer), each a random token that names one
// record and expires by itself. One table, one lock, one file (enlaces.json).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/util.h"

struct vtEnlace {
  std::string Token;   // 48 lower-case hex digits
  std::string Nombre;
  std::optional<std::vector<std::string>> Rutas;  // null for a viewer link
  bool Zip = false;
  clk::WallTime Creado{};
  clk::WallTime Vence{};
  int64_t Descargas = 0;
  int64_t Max = 0;  // 0 or less: no limit
  std::string Quien;
  std::string Tipo;  // "" download, "subir" upload, "vivo" live viewer
  bool Control = false;
};

// The record as the file holds it (every key, in the field order) and back; false when the
// object is not a link.
JRec vtEnlaceJson(const vtEnlace& e);
bool vtEnlaceLeer(const Json& o, vtEnlace& out);

// Guards vtEnlaces, whether the file was read, and the relay status. Not reentrant.
extern std::mutex vtEnlMu;
extern std::map<std::string, vtEnlace>& vtEnlaces;

std::string vtEnlArchivo();
// The caller holds vtEnlMu.
void vtEnlCargar();
void vtEnlGuardar();

// These take vtEnlMu themselves.
Result<vtEnlace> vtEnlBuscar(const std::string& token);
void vtEnlContar(const std::string& token);
// The first link whose token equals or begins with the id (not empty); true when one went.
bool vtQuitarEnlace(const std::string& id);
// The panic's revocation: every token copied under the lock, then removed one by one; the count.
int vtEnlRevocarTodos();
// The link's addresses by name (en_esta_pc, misma_wifi, vista_previa_*, desde_cualquier_lugar).
Json vtURLsEnlace(const vtEnlace& e);
// Private IPv4 addresses of the adapters that are up, loopback left out, in the system's order.
std::vector<std::string> vtIPsLocales();
// Every live link as the panel and the tools list it, newest first.
std::vector<JRec> vtListaEnlaces();

bool vtTunelListo();
void vtTunelPoner(const std::string& estado);
std::string vtTunelEstadoTexto();

// The store's wall clock (tests move it; default clk::now).
extern std::function<clk::WallTime()> vtEnlReloj;
// Where vtIPsLocales looks (tests replace it; default: the platform's adapters).
extern std::function<std::vector<std::string>()> vtEnlIPs;
// Tests only: forgets the table and that the file was read, as a restart would.
void vtEnlReiniciarParaPruebas();

// Start-up step (module descargas): the panic's revocation hook.
void enlacesInicio();
