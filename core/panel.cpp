// The panel page put together from the frame and the modules' fragments (see the header).
#include "core/panel.h"

#include <map>
#include <mutex>
#include <optional>

#include "assets/assets.h"

namespace {

std::mutex panelMu;
std::map<int, std::string> tarjetas;           // by place: page order
std::map<std::string, std::string> piezas;     // by hole
std::optional<std::string> pagina;             // put together once, after the last change

struct Partes {
  std::string marcado, estilo, guion;
};

// Takes every <tag>...</tag> block out of the markup into dst (contents only).
void sacarBloques(std::string& marcado, std::string_view tag, std::string& dst) {
  const std::string abre = "<" + std::string(tag) + ">", cierra = "</" + std::string(tag) + ">";
  for (size_t at = marcado.find(abre); at != std::string::npos; at = marcado.find(abre, at)) {
    size_t fin = marcado.find(cierra, at + abre.size());
    if (fin == std::string::npos) break;  // an open block stays where it is
    dst.append(marcado, at + abre.size(), fin - at - abre.size());
    if (!dst.empty() && dst.back() != '\n') dst.push_back('\n');
    marcado.erase(at, fin + cierra.size() - at);
  }
}

Partes partir(std::string_view fragmento) {
  Partes p;
  p.marcado = std::string(fragmento);
  sacarBloques(p.marcado, "style", p.estilo);
  sacarBloques(p.marcado, "script", p.guion);
  while (!p.marcado.empty() && (p.marcado.back() == '\n' || p.marcado.back() == ' ')) p.marcado.pop_back();
  return p;
}

void poner(std::string& s, std::string_view marca, std::string_view texto) {
  if (auto at = s.find(marca); at != std::string::npos) s.replace(at, marca.size(), texto);
}

std::string armarL() {
  std::string marcado, estilo, guion;
  for (const auto& [puesto, frag] : tarjetas) {
    Partes p = partir(frag);
    marcado += "\n" + p.marcado + "\n";
    estilo += p.estilo;
    guion += p.guion;
  }
  std::string s(vtAsset_panel_html);
  poner(s, "<!--{{TARJETAS}}-->", marcado);
  for (const auto& [hueco, frag] : piezas) {
    Partes p = partir(frag);
    poner(s, "<!--{{hueco:" + hueco + "}}-->", p.marcado);
    estilo += p.estilo;
    guion += p.guion;
  }
  poner(s, "/*{{ESTILOS}}*/", estilo);
  poner(s, "/*{{GUIONES}}*/", guion);
  return s;
}

}  // namespace

void panelTarjeta(int puesto, std::string_view fragmento) {
  std::lock_guard l(panelMu);
  tarjetas[puesto] = std::string(fragmento);
  pagina.reset();
}

void panelPieza(std::string_view hueco, std::string_view fragmento) {
  std::lock_guard l(panelMu);
  piezas[std::string(hueco)] = std::string(fragmento);
  pagina.reset();
}

std::string panelPagina() {
  std::lock_guard l(panelMu);
  if (!pagina) pagina = armarL();
  return *pagina;
}

void panelOlvidarParaPruebas() {
  std::lock_guard l(panelMu);
  tarjetas.clear();
  piezas.clear();
  pagina.reset();
}
