// The owner's second factors beside the one PIN: the master key with its recovery code, the
// security questions, the phone on the WiFi and the USB key file, all in dueno.json; the check
// vtDuenoSegundo that the vault asks after the PIN; the PIN reset; the route /panel/dueno.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/util.h"
#include "remote/remoto.h"

struct HttpReply;
struct HttpRequest;

struct vtPreg {
  std::string pregunta;  // trimmed
  std::string hash;      // of the normalised answer
  std::string sal;
};

struct vtDuenoCfg {
  std::string MaestraHash, MaestraSal;
  std::string RecHash, RecSal;
  std::string TelMac;   // normal form, "" when no phone is saved
  std::string UsbHash;  // SHA-256 hex of the key file, "" while off
  std::optional<std::vector<vtPreg>> Preguntas;  // null when none
  int64_t Fallos = 0;
  VtHora Hasta;
};

// The owner-configuration lock: taken before vtRemotoMu, vtWAMu and the biometrics lock.
extern std::mutex vtDuenoMu;

std::string vtDuenoArchivo();
// The caller holds vtDuenoMu. A missing file gives the empty record; an unreadable or
// undecodable one too, but then the answer is false (its bytes are kept aside).
bool vtDuenoCargarL(vtDuenoCfg& c);
Status vtDuenoGuardarL(const vtDuenoCfg& c);
// For home mode and the monitor: a copy of the record under vtDuenoMu.
vtDuenoCfg vtDuenoCfgCopia();

// count characters drawn uniformly from the (ASCII) alphabet with the cryptographic source.
std::string vtAzar(size_t count, std::string_view alfabeto);
bool vtIgualHash(const std::string& secreto, const std::string& sal, const std::string& guardado);
std::string vtRespNorm(const std::string& s);
// The answers (a JSON list) against the stored questions, in order; every answer is derived and
// compared before the result is known.
bool vtPregOk(const Json& respuestas, const vtDuenoCfg& c);
std::string vtMacNorm(const std::string& s);
// True when a MAC address occurs somewhere in the text.
bool vtHayMAC(const std::string& s);
bool vtTelefonoPresente(const std::string& mac);
bool vtUSBPresente(const std::string& hash);

// Second factor for the vault: the label of the factor that passed, or the error.
Result<std::string> vtDuenoSegundo(const std::string& maestra);

// ---- platform side (remote/plataforma/dueno_linux.cpp) ------------------------------------------

// The neighbour table as text: `arp -a` where it is installed, else `ip neigh`; "" on failure.
std::string vtTablaVecinos(int timeoutMs);
// The drive roots D: to Z: in order (index 0 is D:); "" for a letter with no drive. Here the
// drives are the mounted removable file systems, one per folder of the mount roots
// (/media/<user>, /run/media/<user>), sorted by name: the first is D:, the next E:, and so on.
std::vector<std::string> vtUnidades();
// The folders the removable drives are mounted in (tests point them at a temporary folder).
extern std::function<std::vector<std::string>()> vtRaicesMontaje;

Json vtDuenoAccion(const Json& body);
Json vtDuenoEstado();
void vtPanelDuenoHandler(HttpReply& w, HttpRequest& r);
// Start-up: the route /panel/dueno and the cards "Dueño: clave maestra y desbloqueo" and
// "Preguntas secretas".
void duenoInicio();
