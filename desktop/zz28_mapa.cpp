// mapa_dispositivo: a map of the PC (what it is, its screens, drives, main folders, installed
// apps with what opens them, and the settings pages), kept in mapa-dispositivo.json for 24 hours.
#include <sys/stat.h>

#include <mutex>

#include "core/main.h"
#include "core/ps.h"
#include "core/tareas.h"
#include "desktop/guiones.h"
#include "desktop/zz28.h"

namespace {

constexpr auto kVida = std::chrono::hours(24);
constexpr int kInventarioMs = 90'000;

// One build at a time: the refresher and a tool call never interleave their writes.
std::mutex construirMu;

const char* kComoAbrir =
    "Usa la herramienta abrir con objetivo = el valor «abrir» (atajo .lnk, shell:AppsFolder\\…, ms-settings:…, o la "
    "ruta de la carpeta).";

}  // namespace

const std::vector<vtAjuste>& vtMapaAjustes() {
  static const std::vector<vtAjuste>& t = *new std::vector<vtAjuste>{
      {"Pantalla y resolución", "ms-settings:display"},
      {"Wi-Fi", "ms-settings:network-wifi"},
      {"Red e internet", "ms-settings:network"},
      {"Bluetooth y dispositivos", "ms-settings:bluetooth"},
      {"Sonido", "ms-settings:sound"},
      {"Notificaciones", "ms-settings:notifications"},
      {"Energía y batería", "ms-settings:powersleep"},
      {"Almacenamiento", "ms-settings:storagesense"},
      {"Apps instaladas", "ms-settings:appsfeatures"},
      {"Apps de inicio", "ms-settings:startupapps"},
      {"Apps predeterminadas", "ms-settings:defaultapps"},
      {"Personalización y fondo", "ms-settings:personalization"},
      {"Colores (modo oscuro)", "ms-settings:colors"},
      {"Cuentas", "ms-settings:yourinfo"},
      {"Fecha y hora", "ms-settings:dateandtime"},
      {"Idioma y región", "ms-settings:regionlanguage"},
      {"Privacidad", "ms-settings:privacy"},
      {"Cámara (privacidad)", "ms-settings:privacy-webcam"},
      {"Micrófono (privacidad)", "ms-settings:privacy-microphone"},
      {"Windows Update", "ms-settings:windowsupdate"},
      {"Seguridad de Windows", "windowsdefender:"},
      {"Impresoras", "ms-settings:printers"},
      {"Mouse", "ms-settings:mousetouchpad"},
      {"Teclado", "ms-settings:typing"},
      {"Proyectar / segunda pantalla", "ms-settings:project"},
      {"Panel de control clásico", "control"},
      {"Administrador de tareas", "taskmgr"},
      {"Administrador de dispositivos", "devmgmt.msc"},
      {"Explorador de archivos", "explorer"},
  };
  return t;
}

std::string vtMapaArchivo() { return joinPath(cfgDir(), "mapa-dispositivo.json"); }

std::string vtMapaScript() { return std::string(vtAsset_desktop_mapa_ps1); }

// Here the same inventory is answered natively; the Windows build runs the script.
std::function<RunOut()> vtMapaInventario = [] { return RunOut{vtMapaNativo(), 0, ""}; };

Result<Json> vtMapaConstruir() {
  std::lock_guard l(construirMu);
  RunOut r = vtMapaInventario ? vtMapaInventario() : runPS(vtMapaScript(), kInventarioMs);
  if (!r.err.empty()) return fail(r.err);
  size_t at = r.out.find('{');
  if (at == std::string::npos) return fail("no pude leer el equipo");
  auto j = parseJSON(validUtf8(std::string_view(r.out).substr(at)));
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return fail("no pude leer el equipo");
  Json m = std::move(*j);
  Json aj = Json::array();
  for (const auto& a : vtMapaAjustes()) aj.push_back(Json{{"nombre", a.nombre}, {"abrir", a.abrir}});
  m["ajustes"] = std::move(aj);
  m["actualizado"] = fmtLocal(clk::now(), "%Y-%m-%d %H:%M");
  m["como_abrir"] = kComoAbrir;
  // Whole or not at all: a reader never meets half a file.
  (void)writeFileAtomic(vtMapaArchivo(), encodeJSON(m));
  return m;
}

bool vtMapaFresco() {
  struct stat st{};
  if (::stat(vtMapaArchivo().c_str(), &st) != 0) return false;
  auto mt = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  auto now = std::chrono::system_clock::now();
  // A file dated in the future (the clock was set back) is stale, not fresh for ever.
  return mt <= now && now - mt < kVida;
}

Result<Json> vtMapaLeer(bool rebuild) {
  if (!rebuild && vtMapaFresco())
    if (auto b = readFile(vtMapaArchivo()))
      if (auto j = parseJSON(*b); j && j->is_object()) return std::move(*j);
  return vtMapaConstruir();
}

namespace {

Json filtrar(const Json& lista, const std::string& buscar) {
  if (buscar.empty() || !lista.is_array()) return lista;
  Json out = Json::array();
  for (const auto& e : lista) {
    if (!e.is_object()) continue;
    auto it = e.find("nombre");
    std::string n = it == e.end() ? "" : it->is_string() ? it->get<std::string>() : encodeJSON(*it);
    if (lower(n).find(buscar) != std::string::npos) out.push_back(e);
  }
  return out;
}

}  // namespace

Result<ToolResult> vtMapaDispositivo(Json& args) {
  auto m = vtMapaLeer(bArg(args, "actualizar", false));
  if (!m) return std::unexpected(m.error());
  std::string buscar = lower(trim(sArg(args, "buscar", "")));
  std::string seccion = sArg(args, "seccion", "todo");
  auto dar = [&](const char* k) { return m->contains(k) ? (*m)[k] : Json(); };
  Json o = Json::object();
  o["actualizado"] = dar("actualizado");
  o["como_abrir"] = dar("como_abrir");
  bool todo = seccion == "todo";
  if (todo || seccion == "equipo")
    for (const char* k : {"nombre", "sistema", "tipo", "modelo", "memoria_gb", "pantallas", "unidades"}) o[k] = dar(k);
  if (todo || seccion == "carpetas") o["carpetas"] = dar("carpetas");
  if (todo || seccion == "apps") o["apps"] = filtrar(dar("apps"), buscar);
  if (todo || seccion == "ajustes") {
    Json aj = Json::array();
    for (const auto& a : filtrar(dar("ajustes"), buscar))
      if (a.is_object()) aj.push_back(Json{{"nombre", a.value("nombre", Json())}, {"abrir", a.value("abrir", Json())}});
    o["ajustes"] = std::move(aj);
  }
  if (o.contains("apps") && o["apps"].is_array()) o["total_apps"] = o["apps"].size();
  return jsonTxt(o);
}

void vtMapaRefrescar(std::stop_token st) {
  if (!vtEsperar(st, std::chrono::seconds(60))) return;
  if (!vtMapaFresco()) (void)vtMapaConstruir();
}
