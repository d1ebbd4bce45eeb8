#include "assistant/voz.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "assistant/asistente_recordatorios.h"
#include "assistant/assets.h"
#include "assistant/vanto_ajustes.h"
#include "assistant/vanto_texto.h"
#include "core/main.h"
#include "core/main_servidor.h"
#include "core/tareas.h"
#include "core/tools.h"
#include "core/win32.h"

namespace {

// ---- speech queue: many producers that never wait, one consumer ----
std::mutex gColaMu;
std::condition_variable_any gColaCv;
std::deque<vtVozItem> gCola;

// ---- listen state ----
std::mutex gEscuchaMu;
clk::MonoTime gEscuchaHasta{};  // end of the listen-now window; zero: closed

// ---- avatar ----
// Held across look-up and start, so two show requests at once start one window.
std::mutex gMostrarMu;
clk::MonoTime gLanzadoEn{};
bool gLanzado = false;
// A window started this recently is still on its way: a second show request waits for it rather
// than starting another.
constexpr auto kVentanaEnCamino = std::chrono::seconds(15);

bool ejecutable(const std::string& p) { return !p.empty() && ::access(p.c_str(), X_OK) == 0; }

}  // namespace

// ---- speech ---------------------------------------------------------------------------------

bool vtColaVozOfrecer(vtVozItem item) {
  {
    std::lock_guard l(gColaMu);
    if (gCola.size() >= kVtColaVozCapacidad) return false;
    gCola.push_back(std::move(item));
  }
  gColaCv.notify_one();
  return true;
}

size_t vtColaVozTamano() {
  std::lock_guard l(gColaMu);
  return gCola.size();
}

clk::Ms vtVozDuracion(const std::string& texto) {
  return clk::Ms(90 * static_cast<int64_t>(codePoints(texto).size()) + 1500);
}

void vtVozLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    vtVozItem it;
    {
      std::unique_lock l(gColaMu);
      if (!gColaCv.wait(l, st, [] { return !gCola.empty(); })) return;
      it = std::move(gCola.front());
      gCola.pop_front();
    }
    addLog("vanto voz", "voz rápida no disponible, uso la voz normal", false, "voz persistente quitada en 2.4");
    (void)callTool("hablar", Json{{"texto", it.Texto}, {"velocidad", it.Rate}}, "vanto voz");
    // hablar answers at once; the next utterance must not start over this one.
    if (!vtEsperar(st, vtVozDuracion(it.Texto))) return;
  }
}

// ---- listen state ---------------------------------------------------------------------------

Json vtListenState() {
  bool esperando;
  {
    std::lock_guard l(gEscuchaMu);
    esperando = clk::mono() < gEscuchaHasta;
  }
  return Json{{"estado", "apagado"},
              {"modo", "Reconocimiento local de Windows (español, sin internet)"},
              {"ultima_frase", ""},
              {"audio", ""},
              {"error", ""},
              {"esperando_orden", esperando},
              {"hotkey", false}};
}

void vtEscucharAhora() {
  std::lock_guard l(gEscuchaMu);
  gEscuchaHasta = clk::mono() + std::chrono::seconds(20);
}

// ---- avatar window --------------------------------------------------------------------------

std::function<std::string()> vtNavegadorAvatar = [] {
  if (const char* e = std::getenv("VANTO_CHROMIUM"); e && *e) {
    std::string p = std::string(e).find('/') == std::string::npos ? findProgram(e) : std::string(e);
    if (ejecutable(p)) return p;
  }
  for (const char* n : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge"}) {
    std::string p = findProgram(n);
    if (!p.empty()) return p;
  }
  return std::string();
};

std::function<std::vector<WindowInfo>()> vtVentanas = [] { return listWindows(); };
std::function<Status(uint64_t, const std::string&)> vtAccionVentana = [](uint64_t h, const std::string& a) {
  return windowAction(h, a);
};

std::function<Result<int>(const std::vector<std::string>&)> vtArrancarAvatar = [](const std::vector<std::string>& argv) {
  return startDetachedArgv(argv);
};

std::vector<std::string> vtAvatarArgs(const std::string& navegador, int puerto, const std::string& perfil, bool root) {
  std::vector<std::string> args = {navegador,
                                   "--app=http://127.0.0.1:" + std::to_string(puerto) + "/avatar",
                                   "--window-size=400,660",
                                   "--user-data-dir=" + perfil,
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync"};
  // The browser refuses to start as root with its sandbox; a normal user keeps it.
  if (root) args.push_back("--no-sandbox");
  return args;
}

uint64_t vtFindAvatarWindow() {
  for (const auto& w : vtVentanas()) {
    if (w.title.empty()) continue;
    std::string t = lower(w.title);
    if (t.find("vanto") != std::string::npos && t.find("avatar") != std::string::npos) return w.handle;
  }
  return 0;
}

Status vtLaunchAvatar() {
  std::string nav = vtNavegadorAvatar ? vtNavegadorAvatar() : std::string();
  if (nav.empty()) return fail("no se encontró Microsoft Edge");
  std::string perfil = joinPath(cfgDir(), "avatar-navegador");
  if (auto st = makeDirs(perfil); !st) return st;
  auto pid = vtArrancarAvatar(vtAvatarArgs(nav, getCfg().port, perfil, ::geteuid() == 0));
  if (!pid) return fail(pid.error().msg);
  return ok();
}

bool vtAvatarMostrar() {
  std::lock_guard l(gMostrarMu);
  if (uint64_t w = vtFindAvatarWindow()) {
    (void)vtAccionVentana(w, "enfocar");
    return true;
  }
  if (gLanzado && clk::mono() - gLanzadoEn < kVentanaEnCamino) return true;
  if (auto st = vtLaunchAvatar(); !st) {
    addLog("panel", "no se pudo abrir el avatar: " + st.error().msg, false, "");
    return false;
  }
  gLanzado = true;
  gLanzadoEn = clk::mono();
  addLog("panel", "avatar de Vanto mostrado", true, "");
  return true;
}

bool vtAvatarMinimizar() {
  uint64_t w = vtFindAvatarWindow();
  if (!w) return false;
  (void)vtAccionVentana(w, "minimizar");
  return true;
}

// ---- routes ---------------------------------------------------------------------------------

void vtEscucharHandler(HttpReply& w, HttpRequest&) {
  if (vtSettings().listen_enabled) {
    vtEscucharAhora();
    writeJSON(w, 200, Json{{"ok", true}});
  } else {
    writeJSON(w, 200, Json{{"ok", false}, {"error", "la escucha está apagada en el panel"}});
  }
}

void vtMostrarHandler(HttpReply& w, HttpRequest&) {
  if (vtAvatarMostrar()) writeJSON(w, 200, Json{{"ok", true}});
  else writeJSON(w, 500, Json{{"ok", false}, {"error", "no se pudo mostrar el avatar"}});
}

void vtAvatarAccionHandler(HttpReply& w, HttpRequest& r) {
  std::string accion;
  if (auto j = parseJSON(r.body); j && j->is_object()) accion = jStr(*j, "accion");
  if (accion == "mostrar") writeJSON(w, 200, Json{{"ok", vtAvatarMostrar()}});
  else if (accion == "minimizar") writeJSON(w, 200, Json{{"ok", vtAvatarMinimizar()}});
  else writeJSON(w, 400, Json{{"ok", false}, {"error", "acción desconocida"}});
}

void vtAvatarHandler(HttpReply& w, HttpRequest& r) {
  if (!isLocalPanel(r)) {
    httpError(w, "El avatar de Vanto solo se abre desde esta PC.", 403);
    return;
  }
  std::string page(vtAsset_assistant_avatar_html);
  if (auto at = page.find("{{TOKEN}}"); at != std::string::npos) page.replace(at, 9, panelToken);
  w.status = 200;
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.setHeader("X-Frame-Options", "DENY");
  // The page carries the panel token: no cache keeps a copy of it.
  w.setHeader("Cache-Control", "no-store");
  w.body = std::move(page);
}

void vozRutas() {
  addRoute({"/panel/vanto/escuchar", Guard::panel, vtEscucharHandler, kBody64KiB});
  addRoute({"/panel/vanto/mostrar", Guard::panel, vtMostrarHandler, kBody64KiB});
  addRoute({"/panel/vanto/avatar-accion", Guard::panel, vtAvatarAccionHandler, kBody64KiB});
  addRoute({"/avatar", Guard::none, vtAvatarHandler, kBodyNone});
}

void vozInicio() {
  vozRutas();
  vtBucle("voz", vtVozLoop);
  vtBucle("recordatorios", vtRecordatoriosLoop);
}

void vozReiniciarParaPruebas() {
  {
    std::lock_guard l(gColaMu);
    gCola.clear();
  }
  {
    std::lock_guard l(gEscuchaMu);
    gEscuchaHasta = {};
  }
  std::lock_guard l(gMostrarMu);
  gLanzado = false;
}
