// Helpers of the command, system and power tools: the Windows scripts and console lines (built as
// text), the volume plan, the Wake-on-LAN packet and its targets, and the seams that tests fill.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/util.h"
#include "core/win32.h"

// ---- commands -----------------------------------------------------------------------------

// The console line of a command started in the background (no code-page switch).
std::string detachedCmdLinea(const std::string& command);
// Command output as a result text: valid UTF-8, cut at 120,000 bytes with the cut note.
std::string salidaComando(const std::string& out);

// ---- system -------------------------------------------------------------------------------

std::string infoSistemaScript();
// The summary of this machine, fields in the order of the Windows script.
JRec infoSistemaLinux();
std::string portapapelesLeerScript();
std::string portapapelesEscribirScript(const std::string& texto);
std::string hablarScript(const std::string& texto, int rate);
// espeak-ng arguments for a text file and a speech rate of -10..10.
std::vector<std::string> hablarArgs(const std::string& textFile, int rate);

// What a volumen action presses: (virtual key, presses) in order, and the answer.
struct VolPaso {
  uint16_t vk;
  int veces;
};
struct VolPlan {
  std::vector<VolPaso> pasos;
  std::string respuesta;
  int nivel = -1;  // fijar: the level reached (even)
};
enum : uint16_t {
  VK_VOL_MUTE = 0xAD, VK_VOL_DOWN = 0xAE, VK_VOL_UP = 0xAF,
  VK_MEDIA_NEXT = 0xB0, VK_MEDIA_PREV = 0xB1, VK_MEDIA_PLAY = 0xB3,
};
Result<VolPlan> volumenPlan(const Json& args);

// ---- power --------------------------------------------------------------------------------

// The Windows console line of an energia action ("" for bloquear and apagar_pantalla).
std::string energiaComandoWindows(const std::string& accion, int64_t segundos);
// Test seam: runs a power command line (empty: runHidden). Tests put a recording stand-in here.
extern std::function<RunOut(const std::string& cmdline, int timeoutMs)> energiaRunner;
// Test seam: locks the session (empty: lockWorkstation).
extern std::function<Status()> energiaBloquear;
// Test seam: speech runs this program with these arguments (empty: the hidden runner, result ignored).
extern std::function<void(const std::string& program, const std::vector<std::string>& args, int timeoutMs)> hablarRunner;
// The task name of these tools' background work (speech, delayed power actions); tests wait for
// it with vtTareasEsperar.
inline constexpr const char* kTareaSistema = "tarea del sistema";

// ---- Wake-on-LAN --------------------------------------------------------------------------

Result<std::array<uint8_t, 6>> parseMAC(const std::string& text);
std::string magicPacket(const std::array<uint8_t, 6>& mac);
struct IfV4 {
  std::string name;
  uint32_t addr = 0, mask = 0;  // host byte order
  bool up = false, loopback = false;
};
std::vector<IfV4> interfacesV4();
// 255.255.255.255, the extra address when given, and each directed broadcast, each once.
std::vector<std::string> wolDestinos(const std::string& extra, const std::vector<IfV4>& ifs);
// Test seam: where sendWOL sends (empty: wolDestinos of this machine's interfaces). Tests keep it on loopback.
extern std::function<std::vector<std::string>(const std::string& extra)> wolDestinosFn;
// Sends the packet three times to each address; the number of addresses reached.
int sendWOLTo(const std::string& packet, const std::vector<std::string>& addrs, int64_t port);
Result<int> sendWOL(const std::string& mac, const std::string& extra, int64_t port);
