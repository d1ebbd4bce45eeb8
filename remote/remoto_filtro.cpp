// The AI gates of callTool: the pause gate, the remote filter, front-app exclusivity and the
// result cleaner, with the tool sets and the text and path helpers they share.
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "core/main.h"
#include "remote/remoto.h"

namespace {

const char* const kPausaControl =
    "Velmiro tomó el control de la PC desde el visor en vivo. Espera a que te lo devuelva (usa estado_control o "
    "vision_en_vivo para mirar) y luego sigue.";
const char* const kPanico = "VANTO está en modo pánico: Velmiro desconectó a todas las IAs. Solo él lo reactiva.";
const char* const kSeguridad = "Ese archivo es de la seguridad de VANTO y ninguna IA lo puede tocar.";
const char* const kCarpeta = "Esa carpeta está bloqueada por Velmiro para las IAs. Solo él la desbloquea.";
const char* const kApp = "Esa app está bloqueada por Velmiro para las IAs. Solo él la desbloquea.";
const char* const kCodificado = "Con el bloqueo encendido no corro comandos codificados.";
const char* const kComandos =
    "Con el bloqueo de apps encendido las IAs no pueden correr comandos (así nadie le da la vuelta al bloqueo). "
    "Velmiro puede permitirlo con su PIN en el panel.";
const char* const kFrente =
    "La ventana de enfrente es de una app bloqueada por Velmiro. No puedo usar mouse, teclado ni portapapeles ahí.";

// Files of the program's own security, protected by name wherever they are written.
const char* const kArchivosSeguridad[] = {"remoto.json", "remoto.key",           "candado.json",
                                          "dueno.json",  "llaves-telefono.json", "config.json"};

// ---- live-viewer control --------------------------------------------------------------------

std::mutex vtControlMu;
struct {
  bool tomado = false;
  clk::WallTime desde{};
  std::string devuelto;
} vtControlVisor;

// ---- front-app holders ----------------------------------------------------------------------

struct vtCandado {
  std::string IA;
  clk::WallTime Desde;
  clk::MonoTime Ultimo;
};
std::mutex vtCandadosMu;
std::map<std::string, vtCandado> vtCandados;
constexpr auto kCandadoLibre = std::chrono::seconds(120);

bool pausaLibre(const std::string& tool) {
  return vtEnConjunto(vtSoloMirar, tool) || tool == "control_manual" || tool == "ver_video" || tool == "ver_detalle";
}

bool contiene(const std::string& s, const std::string& sub) { return s.find(sub) != std::string::npos; }

bool esArchivoSeguridad(const std::string& text, const std::string& cfgN) {
  std::string l = lower(text);
  for (const char* n : kArchivosSeguridad)
    if (contiene(l, n)) return true;
  if (cfgN.empty()) return false;
  if (contiene(vtNormRuta(text), cfgN)) return true;
  std::string real = vtNormRutaReal(text);
  return !real.empty() && contiene(real, cfgN);
}

bool nombreVar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string entorno(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// The profile folder: USERPROFILE where it is set, this user's home otherwise.
std::string perfil() {
  const char* v = std::getenv("USERPROFILE");
  return v && *v ? std::string(v) : homeDir();
}

std::string nombreApp(const std::string& exePath) {
  size_t s = exePath.find_last_of("/\\");
  std::string base = s == std::string::npos ? exePath : exePath.substr(s + 1);
  return base.empty() ? "." : base;
}

}  // namespace

// ---- helpers ----------------------------------------------------------------------------------

std::vector<std::string> vtTextosArgs(const Json& v) {
  std::vector<std::string> out;
  std::function<void(const Json&)> walk = [&](const Json& x) {
    if (x.is_string()) {
      out.push_back(x.get<std::string>());
    } else if (x.is_array() || x.is_object()) {
      for (const auto& y : x) walk(y);
    }
  };
  walk(v);
  return out;
}

std::string vtNormRuta(const std::string& text) {
  std::string s = replaceAll(text, "%USERPROFILE%", perfil());
  std::string o;
  o.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '$' && i + 1 < s.size()) {
      if (s[i + 1] == '{') {
        size_t j = s.find('}', i + 2);
        if (j != std::string::npos && j > i + 2) {
          o += entorno(s.substr(i + 2, j - i - 2));
          i = j + 1;
          continue;
        }
      } else if (nombreVar(s[i + 1])) {
        size_t j = i + 1;
        while (j < s.size() && nombreVar(s[j])) j++;
        o += entorno(s.substr(i + 1, j - i - 1));
        i = j;
        continue;
      }
    }
    o += s[i++];
  }
  o = lower(o);
  std::string r;
  r.reserve(o.size());
  for (char c : o) {
    if (c == '/') c = '\\';
    if (c == '\\' && !r.empty() && r.back() == '\\') continue;
    r += c;
  }
  if (!r.empty() && r.back() == '\\') r.pop_back();
  return r;
}

std::string vtNormRutaReal(const std::string& text) {
  // Only what a tool could take for a path: one line, at most a path's length.
  if (text.empty() || text.size() > 4096 || text.find('\n') != std::string::npos) return "";
  std::string p = expandPath(text);
  if (p.empty()) return "";
  if (p[0] != '/') {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return "";
    p = joinPath(buf, p);
  }
  return vtNormRuta(std::filesystem::path(p).lexically_normal().string());
}

std::string vtAppPreparar(const std::string& entry) {
  std::string e = entry;
  if (e.size() > 3 && endsWith(e, ".exe")) e.resize(e.size() - 4);
  return lower(trim(e));
}

bool vtAppCoincide(const std::vector<std::string>& apps, const std::string& exePath, const std::string& title) {
  std::string base = nombreApp(exePath);
  if (exePath.empty()) base.clear();
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  base = lower(base);
  std::string t = lower(title);
  for (const auto& a : apps) {
    std::string p = vtAppPreparar(a);
    if (p.empty()) continue;
    if (!base.empty() && p == base) return true;
    if (p.size() > 2 && contiene(t, p)) return true;
  }
  return false;
}

bool vtComandoCodificado(const std::string& text) {
  std::string l = lower(text);
  if (contiene(l, "encodedcommand") || contiene(l, "frombase64string")) return true;
  // PowerShell takes any prefix of -EncodedCommand (-e, -ec, -en, -enc, ...), with "/" or a dash
  // of another width in front. Best effort: a command filter is no sandbox.
  static const RE2 re("(?:^|\\s)(?:-|/|\xe2\x80\x93|\xe2\x80\x94|\xe2\x80\x95)e(?:c|n[a-z]*)?(?:\\s|\"|'|:|$)");
  return RE2::PartialMatch(l, re);
}

// ---- control state ----------------------------------------------------------------------------

void vtControlTomar() {
  std::lock_guard l(vtControlMu);
  vtControlVisor.tomado = true;
  vtControlVisor.desde = clk::now();
  vtControlVisor.devuelto.clear();
}

void vtControlDevolver() {
  std::lock_guard l(vtControlMu);
  vtControlVisor.tomado = false;
  vtControlVisor.devuelto = "Velmiro te devolvió el control a las " + fmtLocal(clk::now(), "%H:%M") +
                            ". Antes de seguir, mira la pantalla con vision_en_vivo: pudo haber cambiado o agregado "
                            "cosas.";
}

bool vtControlTomado() {
  std::lock_guard l(vtControlMu);
  return vtControlVisor.tomado;
}

std::string vtEstadoControl() {
  std::lock_guard l(vtControlMu);
  if (vtControlVisor.tomado)
    return "Velmiro tomó el control desde el visor a las " + fmtLocal(vtControlVisor.desde, "%H:%M") +
           ": no hagas acciones hasta que lo devuelva; solo puedes mirar.";
  std::string m;
  m.swap(vtControlVisor.devuelto);
  return m;
}

// ---- the gates --------------------------------------------------------------------------------

std::string vtPausaIA(const std::string& origin, const std::string& tool) {
  if (ganchos.marcarActividad) ganchos.marcarActividad(origin, tool);
  if (pausaLibre(tool)) return "";
  // Only the owner's own origins pass: an order an AI sent through the assistant waits like the AI.
  if (vtEsDueno(origin)) return "";
  if (ganchos.motivoPausa) {
    std::string why = ganchos.motivoPausa();
    if (!why.empty()) return why;
  }
  std::lock_guard l(vtControlMu);
  if (vtControlVisor.tomado) return kPausaControl;
  return "";
}

std::string vtRemotoFiltro(const std::string& origin, const std::string& tool, const Json& args) {
  if (vtEsDueno(origin)) return "";
  auto v = vtRemVista(true);
  const vtRemotoEstado& e = v->e;
  if (e.Panico) return kPanico;

  // The program's security files, for every tool and whether or not the block is on; the free
  // texts of the top level are not paths.
  std::string cfgN = vtNormRuta(cfgDir());
  if (args.is_object())
    for (auto it = args.begin(); it != args.end(); ++it) {
      const std::string& k = it.key();
      if (k == "contenido" || k == "texto" || k == "mensaje") continue;
      for (const auto& t : vtTextosArgs(*it))
        if (esArchivoSeguridad(t, cfgN)) return kSeguridad;
    }
  if (!e.Bloqueo) return "";

  bool exentaApps = tool == "hablar" || tool == "notificar";
  bool comando = tool == "ejecutar_comando";
  for (const auto& t : vtTextosArgs(args)) {
    if (!v->rutas.empty()) {
      std::string n = vtNormRuta(t);
      std::string real = vtNormRutaReal(t);
      for (const auto& r : v->rutas)
        if (contiene(n, r) || (!real.empty() && contiene(real, r))) return kCarpeta;
    }
    if (!exentaApps && !v->apps.empty()) {
      std::string l = lower(t);
      for (const auto& a : v->apps)
        if (a.size() > 2 && contiene(l, a)) return kApp;
    }
    if (comando && vtComandoCodificado(t)) return kCodificado;
  }
  if (comando && !e.ComandosLibres) return kComandos;
  // Every pointer, keyboard and clipboard tool, not only the first seven.
  bool entrada = vtEnConjunto(vtEntradaVedada, tool) || vtEnConjunto(vtMouseTeclado, tool);
  if (entrada && e.Apps && !e.Apps->empty() && vtFrenteVedado(*e.Apps)) return kFrente;
  return "";
}

std::string vtCandadoFiltro(const std::string& origin, const std::string& tool) {
  if (!vtEnConjunto(vtMouseTeclado, tool) || vtEsDueno(origin)) return "";
  std::string app = vtAppEnFrente();
  if (app.empty()) return "";
  static const std::string propio = lower(nombreApp(processImagePath(selfPid())));
  if (app == "explorer.exe" || app == "vantocontrolwindows.exe" || app == propio) return "";
  auto now = clk::mono();
  std::lock_guard l(vtCandadosMu);
  for (auto it = vtCandados.begin(); it != vtCandados.end();)
    it = now - it->second.Ultimo > kCandadoLibre ? vtCandados.erase(it) : std::next(it);
  auto it = vtCandados.find(app);
  if (it == vtCandados.end()) {
    vtCandados[app] = vtCandado{origin, clk::now(), now};
    return "";
  }
  if (it->second.IA != origin)
    return "La app " + app + " la está usando otra IA (" + it->second.IA +
           "). Espera a que termine (se libera sola a los 2 minutos sin uso) o pídele a Velmiro que la libere en el "
           "panel.";
  it->second.Ultimo = now;
  return "";
}

std::vector<VtCandadoFila> vtCandadoLista() {
  std::vector<VtCandadoFila> out;
  auto now = clk::mono();
  {
    std::lock_guard l(vtCandadosMu);
    for (auto it = vtCandados.begin(); it != vtCandados.end();) {
      if (now - it->second.Ultimo > kCandadoLibre) {
        it = vtCandados.erase(it);
        continue;
      }
      out.push_back({it->first, it->second.IA, fmtLocal(it->second.Desde, "%H:%M:%S"),
                     std::chrono::duration_cast<std::chrono::seconds>(now - it->second.Ultimo).count()});
      ++it;
    }
  }
  // The map is ordered by name already; kept explicit since callers rely on it.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.app < b.app; });
  return out;
}

bool vtCandadoLiberar(const std::string& app) {
  std::lock_guard l(vtCandadosMu);
  return vtCandados.erase(app) > 0;
}

void vtGatesReiniciarParaPruebas() {
  {
    std::lock_guard l(vtCandadosMu);
    vtCandados.clear();
  }
  std::lock_guard l(vtControlMu);
  vtControlVisor.tomado = false;
  vtControlVisor.devuelto.clear();
}

// ---- the cleaner ------------------------------------------------------------------------------

namespace {

bool nombraApp(const std::string& text, const std::vector<std::string>& apps) {
  std::string l = lower(text);
  for (const auto& a : apps)
    if (a.size() > 2 && contiene(l, a)) return true;
  return false;
}

// The lists of the core come as one line of JSON: their records are the lines to drop.
std::optional<std::string> limpiarJson(const std::string& text, const std::vector<std::string>& apps) {
  if (text.empty() || (text[0] != '[' && text[0] != '{')) return std::nullopt;
  auto j = parseJSONOrdered(text);
  if (!j) return std::nullopt;
  if (j->is_object()) return nombraApp(encodeJSON(*j), apps) ? std::string() : text;
  if (!j->is_array()) return std::nullopt;
  JRec kept = JRec::array();
  for (const auto& r : *j)
    if (!nombraApp(encodeJSON(r), apps)) kept.push_back(r);
  if (kept.size() == j->size()) return text;
  if (kept.empty()) return std::string();
  if (kept.size() == 1) return encodeJSON(kept[0]);
  return encodeJSON(kept);
}

}  // namespace

void vtRemotoLimpiar(const std::string& origin, const std::string& tool, std::vector<Content>& items, bool& isError) {
  if (vtEsDueno(origin) || (tool != "listar_ventanas" && tool != "listar_procesos")) return;
  auto v = vtRemVista(false);
  if (!v->e.Bloqueo || v->apps.empty()) return;
  for (auto& item : items) {
    if (!item.is_object()) continue;
    auto t = item.find("text");
    if (t == item.end() || !t->is_string()) continue;
    const std::string& text = t->get_ref<const std::string&>();
    if (auto j = limpiarJson(text, v->apps)) {
      *t = *j;
      continue;
    }
    std::string out;
    bool first = true;
    for (const auto& line : split(text, '\n')) {
      if (nombraApp(line, v->apps)) continue;
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    *t = out;
  }
}
