// The owner's side of remote mode: the actions on the state, the summary, the panic and its
// reactivation, the privacy screen's switch, the keep-awake loop, the panel route and the AI tool.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "core/main.h"
#include "core/main_servidor.h"
#include "core/panel.h"
#include "core/ps.h"
#include "core/tareas.h"
#include "core/tools.h"
#include "core/tools_sistema.h"
#include "remote/assets.h"
#include "remote/remoto.h"

namespace {

const char* const kPinPrefijo = "para quitar algo de la lista necesito tu PIN: ";

// Serialises switching the screen on and off (taken before the platform window's own lock).
std::mutex vtPrivMu;

// The PIN check under the state lock: load, check, release.
Status pinOk(const std::string& pin) {
  std::lock_guard l(vtRemotoMu);
  vtRemCargarL();
  return vtRemVerificarPinL(pin);
}

std::string lowerAll(const std::string& s) { return lower(s); }

// A list change: load, compare, the PIN when something goes, set and save in one critical
// section, so that no other change slips in between the comparison and the save.
std::string accionLista(bool apps, const std::vector<std::string>& lista, const std::string& pin, std::string& err) {
  std::vector<std::string> nueva = vtLimpiarLista(lista, 200);
  std::lock_guard l(vtRemotoMu);
  vtRemotoEstado& e = vtRemEstadoL();
  ListaOpc& actual = apps ? e.Apps : e.Rutas;
  if (vtQuita(actual ? *actual : std::vector<std::string>{}, nueva)) {
    Status s = vtRemVerificarPinL(pin);
    if (!s) {
      err = kPinPrefijo + s.error().msg;
      return "";
    }
  }
  actual = nueva;
  vtRemGuardarL();
  return "Lista guardada (" + std::to_string(nueva.size()) + ").";
}

// The camera devices this system has (/dev/video*).
int contarCamaras() {
  int n = 0;
  if (DIR* d = ::opendir("/dev")) {
    while (dirent* de = ::readdir(d))
      if (startsWith(de->d_name, "video")) n++;
    ::closedir(d);
  }
  return n;
}

// The capture microphones of the sound server that are not muted yet: muted now, each named.
VtApagado apagarLinux() {
  VtApagado out;
  out.camarasSinApagar = contarCamaras();
  if (findProgram("pactl").empty()) return out;
  RunOut r = runHiddenArgv(10000, {"pactl", "list", "short", "sources"});
  if (!r.err.empty() || r.code != 0) return out;
  for (const auto& linea : split(r.out, '\n')) {
    auto campos = split(linea, '\t');
    if (campos.size() < 2) continue;
    const std::string& nombre = campos[1];
    if (nombre.empty() || endsWith(nombre, ".monitor")) continue;  // a speaker's echo, no microphone
    RunOut m = runHiddenArgv(5000, {"pactl", "get-source-mute", nombre});
    if (m.err.empty() && m.code == 0 && m.out.find("yes") != std::string::npos) continue;  // the owner's own mute
    RunOut s = runHiddenArgv(5000, {"pactl", "set-source-mute", nombre, "1"});
    if (s.err.empty() && s.code == 0) out.ids.push_back("pactl:" + nombre);
  }
  return out;
}

void encenderLinux(const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (startsWith(id, "pactl:")) (void)runHiddenArgv(5000, {"pactl", "set-source-mute", id.substr(6), "0"});
}

// Keep-awake task state: whether the previous pass held.
std::atomic<bool> gDespiertoAntes{false};

}  // namespace

std::function<VtApagado()> vtApagarDispositivos = apagarLinux;
std::function<void(const std::vector<std::string>&)> vtEncenderDispositivos = encenderLinux;
std::function<void(uint32_t)> vtEstadoEjecucion = vtPlatEstadoEjecucion;
std::function<Status()> vtApagarMonitor = vtPlatApagarMonitor;

// ---- lists and summary ----------------------------------------------------------------------

std::vector<std::string> vtLimpiarLista(const std::vector<std::string>& lista, size_t maximo) {
  std::vector<std::string> out;
  std::set<std::string> vistos;
  for (const auto& x : lista) {
    if (out.size() >= maximo) break;
    std::string t = trim(x);
    if (t.empty() || t.size() > 300) continue;
    if (!vistos.insert(lowerAll(t)).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

bool vtQuita(const std::vector<std::string>& viejo, const std::vector<std::string>& nuevo) {
  std::set<std::string> n;
  for (const auto& x : nuevo) n.insert(lowerAll(x));
  return std::any_of(viejo.begin(), viejo.end(), [&](const std::string& x) { return !n.count(lowerAll(x)); });
}

std::string vtRemotoResumen() {
  vtRemotoEstado e = vtRemotoCopia();
  std::string s = std::string("Modo remoto ") + (e.Activo ? "encendido" : "apagado") + ", pantalla negra " +
                  (e.Privacidad ? "puesta" : "quitada") + ", bloqueo de apps " + (e.Bloqueo ? "encendido" : "apagado") +
                  " (" + std::to_string(e.Apps ? e.Apps->size() : 0) + " apps, " +
                  std::to_string(e.Rutas ? e.Rutas->size() : 0) + " carpetas)";
  if (e.Panico) s += ", MODO PÁNICO ACTIVO";
  if (vtSesionBloqueada()) s += ". La sesión de Windows está bloqueada";
  return s + ".";
}

// ---- actions ----------------------------------------------------------------------------------

std::string vtRemotoAccion(const std::string& accion, const std::string& pin, const std::string& nuevo,
                           const std::vector<std::string>& lista, std::string& err) {
  err.clear();
  auto conPin = [&](const std::function<std::string()> f) -> std::string {
    Status s = pinOk(pin);
    if (!s) {
      err = s.error().msg;
      return "";
    }
    return f();
  };
  if (accion == "apps" || accion == "rutas") return accionLista(accion == "apps", lista, pin, err);
  if (accion == "panico") return vtPanico("panel");
  if (accion == "activar") {
    vtRemotoCambiar([](vtRemotoEstado& e) { e.Activo = true; });
    return "Modo remoto encendido: la PC no se dormirá ni se bloqueará por inactividad mientras esté así.";
  }
  if (accion == "desactivar") {
    vtRemotoCambiar([](vtRemotoEstado& e) { e.Activo = false; });
    return "Modo remoto apagado: la PC vuelve a su ahorro de energía normal.";
  }
  if (accion == "pin_crear") {
    if (!vtPinFormaValida(nuevo)) {
      err = "el PIN debe tener de 4 a 64 caracteres, sin espacios al inicio o al final";
      return "";
    }
    bool habia = false;
    // The unchanged state is still saved when a PIN exists (its file time moves, as before).
    vtRemotoCambiar([&](vtRemotoEstado& e) {
      if (!e.PinHash.empty()) habia = true;
      else vtPonerPin(e, nuevo);
    });
    if (habia) {
      err = "ya tienes PIN; usa cambiar PIN";
      return "";
    }
    return "PIN creado. Guárdalo bien: VANTO solo guarda una huella cifrada, no el PIN.";
  }
  if (accion == "reactivar") return conPin([] { return vtReactivar(); });
  if (accion == "bloqueo_on") {
    vtRemotoCambiar([](vtRemotoEstado& e) { e.Bloqueo = true; });
    return "Bloqueo de apps y carpetas sensibles encendido.";
  }
  if (accion == "bloqueo_off")
    return conPin([] {
      vtRemotoCambiar([](vtRemotoEstado& e) { e.Bloqueo = false; });
      addLog("seguridad", "bloqueo de apps quitado con PIN", true, "");
      return std::string("Bloqueo quitado con tu PIN. Las IAs ya pueden usar esas apps y carpetas.");
    });
  if (accion == "pin_cambiar") {
    if (!vtPinFormaValida(nuevo)) {
      err = "el PIN nuevo debe tener de 4 a 64 caracteres";
      return "";
    }
    // The check and the new PIN under one hold of the lock: no change between them.
    std::lock_guard l(vtRemotoMu);
    vtRemCargarL();
    Status s = vtRemVerificarPinL(pin);
    if (!s) {
      err = s.error().msg;
      return "";
    }
    vtPonerPin(vtRemEstadoL(), nuevo);
    vtRemGuardarL();
    return "PIN cambiado.";
  }
  if (accion == "privacidad_on") {
    Status s = vtPrivacidad(true);
    if (!s) {
      err = s.error().msg;
      return "";
    }
    vtRemotoCambiar([](vtRemotoEstado& e) { e.Privacidad = true; });
    return "Pantalla negra puesta: quien esté frente al monitor ve todo negro, pero las IAs siguen viendo y "
           "trabajando. Para quitarla en la PC: Ctrl+Alt+Shift+F12.";
  }
  if (accion == "privacidad_off") {
    (void)vtPrivacidad(false);
    vtRemotoCambiar([](vtRemotoEstado& e) { e.Privacidad = false; });
    return "Pantalla negra quitada.";
  }
  if (accion == "apagar_monitor") {
    (void)vtApagarMonitor();
    return "Monitor apagado (se prende con el mouse o el teclado).";
  }
  if (accion == "comandos_libres_on")
    return conPin([] {
      vtRemotoCambiar([](vtRemotoEstado& e) { e.ComandosLibres = true; });
      return std::string("Listo: con el bloqueo encendido las IAs sí podrán correr comandos.");
    });
  if (accion == "comandos_libres_off") {
    vtRemotoCambiar([](vtRemotoEstado& e) { e.ComandosLibres = false; });
    return "Listo: con el bloqueo encendido las IAs no podrán correr comandos.";
  }
  err = "acción desconocida";
  return "";
}

// ---- privacy screen ---------------------------------------------------------------------------

Status vtPrivacidad(bool on) {
  std::lock_guard l(vtPrivMu);
  if (!on) {
    vtPrivVentanaCerrar();
    return ok();
  }
  if (vtPrivVentanaViva()) return ok();
  return vtPrivVentanaAbrir([] {
    addLog("seguridad", "pantalla de privacidad quitada con el teclado", true, "");
    vtRemNotificar("Alguien quitó la pantalla negra de VANTO desde el teclado de la PC.", "VANTO");
    // In a task of its own: the window's thread never waits for the state lock.
    vtTarea("pantalla negra quitada", [](std::stop_token) {
      vtRemotoCambiar([](vtRemotoEstado& e) { e.Privacidad = false; });
    });
  });
}

bool vtPrivacidadPuesta() { return vtPrivVentanaViva(); }

// ---- panic --------------------------------------------------------------------------------------

std::string vtPanicoScript() {
  return "$ErrorActionPreference = 'SilentlyContinue'\n"
         "$devs = @(Get-PnpDevice -Class Camera,Image -Status OK)\n"
         "$devs += @(Get-PnpDevice -Class AudioEndpoint -Status OK | Where-Object { $_.InstanceId -like "
         "'SWD\\MMDEVAPI\\{0.0.1.*' })\n"
         "foreach ($d in $devs) {\n"
         "  try {\n"
         "    Disable-PnpDevice -InstanceId $d.InstanceId -Confirm:$false -ErrorAction Stop\n"
         "    Write-Output ('OFF|' + $d.InstanceId)\n"
         "  } catch {}\n"
         "}\n";
}

std::string vtReactivarScript(const std::vector<std::string>& ids) {
  std::string arr;
  for (const auto& id : ids) arr += (arr.empty() ? "" : ",") + psQuote(id);
  return "$ids = @(" + arr +
         ")\n"
         "foreach ($i in $ids) {\n"
         "  try { Enable-PnpDevice -InstanceId $i -Confirm:$false -ErrorAction Stop } catch {}\n"
         "}\n";
}

std::vector<std::string> vtLeerApagados(const std::string& salida) {
  std::vector<std::string> out;
  for (const auto& linea : split(salida, '\n')) {
    std::string t = trim(linea);
    if (startsWith(t, "OFF|")) out.push_back(t.substr(4));
  }
  return out;
}

std::string vtPanico(const std::string& fuente) {
  if (vtRemotoCopia().Panico) return "El modo pánico ya estaba activo.";
  vtRemotoCambiar([](vtRemotoEstado& e) {
    e.Panico = true;
    e.PanicoDesde = vtHoraLocal(vtRemReloj());
  });
  // Control taken from the live viewer would keep the AIs paused past the reactivation, and the
  // revoked viewer links could no longer give it back.
  vtControlDevolver();
  int enlaces = ganchos.revocarEnlaces ? ganchos.revocarEnlaces(fuente) : 0;
  (void)vtPrivacidad(false);
  VtApagado ap = vtApagarDispositivos ? vtApagarDispositivos() : VtApagado{};
  if (!ap.ids.empty())
    vtRemotoCambiar([&](vtRemotoEstado& e) { e.Apagados.insert(e.Apagados.end(), ap.ids.begin(), ap.ids.end()); });
  Status bloqueo = energiaBloquear ? energiaBloquear() : lockWorkstation();
  int n = static_cast<int>(ap.ids.size());
  addLog("seguridad", "BOTÓN DE PÁNICO desde " + fuente, true,
         std::to_string(enlaces) + " enlaces revocados, " + std::to_string(n) + " cámaras/micrófonos apagados");
  // Only what was done: calls already under way end by themselves (no new one starts), and a
  // lock or a camera that failed is named.
  std::string s = "Pánico activado: todas las IAs desconectadas (ninguna llamada nueva pasa; las que ya corrían "
                  "terminan solas), " +
                  std::to_string(enlaces) + " enlaces revocados, " + std::to_string(n) + " cámaras y micrófonos apagados";
  s += bloqueo ? " y la PC bloqueada." : "; no pude bloquear la PC.";
  if (ap.camarasSinApagar > 0)
    s += " No pude apagar " + std::to_string(ap.camarasSinApagar) +
         (ap.camarasSinApagar == 1 ? " cámara" : " cámaras") + ": este sistema pide permisos de administrador para eso.";
  return s + " Solo tú lo reactivas con tu PIN en el panel.";
}

std::string vtReactivar() {
  vtRemotoEstado e = vtRemotoCopia();
  if (!e.Panico) return "VANTO no estaba en modo pánico.";
  if (!e.Apagados.empty() && vtEncenderDispositivos) vtEncenderDispositivos(e.Apagados);
  vtRemotoCambiar([](vtRemotoEstado& s) {
    s.Panico = false;
    s.PanicoDesde = VtHora{};
    s.Apagados.clear();
  });
  vtControlDevolver();
  addLog("seguridad", "VANTO reactivado tras el pánico", true, "");
  return "Listo, VANTO está activo otra vez y las cámaras y micrófonos volvieron a encenderse. Los enlaces revocados "
         "no regresan: crea nuevos si los necesitas.";
}

// ---- keep-awake -------------------------------------------------------------------------------

VtDespiertoPaso vtDespiertoPaso(bool activo, bool panico, clk::MonoTime ultimaIA, clk::MonoTime ultimoToque,
                                clk::MonoTime ahora, bool antes) {
  auto reciente = [&](clk::MonoTime t, std::chrono::seconds lim) {
    return t != clk::MonoTime{} && ahora - t < lim;
  };
  VtDespiertoPaso p;
  p.sostener = (activo || reciente(ultimaIA, std::chrono::seconds(180)) ||
                reciente(ultimoToque, std::chrono::seconds(120))) &&
               !panico;
  if (p.sostener) p.flags = activo ? 0x80000003u : 0x80000001u;
  else if (antes) p.flags = 0x80000000u;
  return p;
}

namespace {

void despiertoBucle(std::stop_token st) {
  for (;;) {
    vtRemotoEstado e = vtRemotoCopia();
    VtDespiertoPaso p = vtDespiertoPaso(e.Activo, e.Panico, vtUltimaIA(), vtUltimoToque(), clk::mono(),
                                        gDespiertoAntes.load());
    if (p.flags && vtEstadoEjecucion) vtEstadoEjecucion(p.flags);
    gDespiertoAntes = p.sostener;
    if (!vtEsperar(st, clk::Ms(20000))) {
      if (gDespiertoAntes.exchange(false) && vtEstadoEjecucion) vtEstadoEjecucion(0x80000000u);
      return;
    }
  }
}

// ---- route and tool ---------------------------------------------------------------------------

Result<ToolResult> modoRemoto(Json& args) {
  std::string a = sArg(args, "accion", "estado");
  if (a == "estado") return txt(vtRemotoResumen());
  static const char* const kIA[] = {"activar", "desactivar", "privacidad_on", "privacidad_off", "apagar_monitor"};
  if (std::find(std::begin(kIA), std::end(kIA), a) == std::end(kIA)) return fail("acción no permitida para una IA");
  std::string err;
  std::string m = vtRemotoAccion(a, "", "", {}, err);
  if (!err.empty()) return fail(err);
  return txt(m);
}

}  // namespace

void vtRemotoPanelHandler(HttpReply& w, HttpRequest& r) {
  if (r.method == "GET") {
    vtRemotoEstado e = vtRemotoCopia();
    JRec o;
    o["activo"] = e.Activo;
    o["privacidad"] = vtPrivacidadPuesta();
    o["bloqueo"] = e.Bloqueo;
    o["apps"] = e.Apps ? Json(*e.Apps) : Json(nullptr);
    o["rutas"] = e.Rutas ? Json(*e.Rutas) : Json(nullptr);
    o["panico"] = e.Panico;
    o["comandos_libres"] = e.ComandosLibres;
    o["tiene_pin"] = !e.PinHash.empty();
    o["sesion_bloqueada"] = vtSesionBloqueada();
    o["aviso"] = vtRemAviso();
    o["resumen"] = vtRemotoResumen();
    writeJSON(w, 200, o);
    return;
  }
  auto bad = [&] { writeJSON(w, 400, Json{{"error", "datos inválidos"}}); };
  if (r.bodyCut) return bad();
  auto j = parseJSON(r.body);
  if (!j || !j->is_object()) return bad();
  std::string accion, pin, nuevo;
  if (!jReadStr(*j, "accion", accion) || !jReadStr(*j, "pin", pin) || !jReadStr(*j, "nuevo", nuevo)) return bad();
  std::vector<std::string> lista;
  if (auto it = j->find("lista"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return bad();
    for (const auto& x : *it) {
      if (!x.is_string()) return bad();
      lista.push_back(x.get<std::string>());
    }
  }
  std::string err;
  std::string m = vtRemotoAccion(accion, pin, nuevo, lista, err);
  if (!err.empty()) writeJSON(w, 200, Json{{"ok", false}, {"error", err}});
  else writeJSON(w, 200, Json{{"ok", true}, {"mensaje", m}});
}

void remotoInicio2() {
  ganchos.panico = vtPanico;
  ganchos.remotoAccion = [](const std::string& a, const std::string& pin, const std::string& nuevo,
                            const std::vector<std::string>& lista, std::string& err) {
    return vtRemotoAccion(a, pin, nuevo, lista, err);
  };
  vtBucle("mantener despierto (modo remoto)", despiertoBucle);
  vtTareaEn("restaurar pantalla negra", clk::Ms(8000), [] {
    vtRemotoEstado e = vtRemotoCopia();
    if (e.Privacidad && !e.Panico) (void)vtPrivacidad(true);
  });
  addRoute({"/panel/remoto", Guard::panel, vtRemotoPanelHandler, kBody64KiB, {}});
  panelTarjeta(kTarjetaModoRemoto, vtAsset_remote_modo_remoto_html);
  reg({"modo_remoto",
       "Modo remoto de la PC de Velmiro. estado: cómo está (modo remoto, pantalla negra, bloqueo, pánico, sesión "
       "bloqueada). activar/desactivar: que la PC no se duerma ni se bloquee por inactividad. privacidad_on/off: "
       "pantalla negra en el monitor físico (tú sigues viendo la pantalla real en capturas). apagar_monitor. Mientras "
       "trabajas, VANTO mantiene la PC despierta solo. Si la sesión de Windows está bloqueada no puedes ver la "
       "pantalla: avísale a Velmiro; VANTO nunca escribe su contraseña. Ninguna IA puede quitar el bloqueo de apps ni "
       "reactivar tras el pánico.",
       "energia",
       schema({{"accion", pEnum("Qué hacer", {"estado", "activar", "desactivar", "privacidad_on", "privacidad_off",
                                               "apagar_monitor"})}},
              {"accion"}),
       modoRemoto});
}
