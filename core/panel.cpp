// The pieces of the panel page.
#include "core/panel.h"

#include <map>
#include <mutex>

namespace {
std::mutex piezasMu;
std::map<std::string, std::string>& piezas = *new std::map<std::string, std::string>;
}  // namespace

void panelPieza(std::string_view hueco, std::string_view fragmento) {
  std::lock_guard l(piezasMu);
  piezas[std::string(hueco)] = std::string(fragmento);
}

void panelPiezasPoner(std::string& page) {
  std::lock_guard l(piezasMu);
  for (const auto& [hueco, frag] : piezas) {
    std::string marca = hueco == "tema" ? "<span id=\"temaSlot\"></span>" : "<template id=\"slot-" + hueco + "\"></template>";
    std::string puesto = hueco == "tema" ? "<span id=\"temaSlot\">" + frag + "</span>" : frag;
    if (auto at = page.find(marca); at != std::string::npos) page.replace(at, marca.size(), puesto);
  }
}
