// UI Automation's front and the program-control tools.
#include "desktop/gestos.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <set>

#include "assets/assets.h"
#include "core/gestos.h"
#include "core/main.h"
#include "core/ps.h"
#include "core/tools.h"

namespace {

constexpr int kScriptPS = 60'000;

std::string plano(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer() || v.is_number_unsigned()) return encodeJSON(v);
  if (v.is_number()) return fmtNumber(v.get<double>());
  if (v.is_null()) return "";
  return encodeJSON(v);
}

int entero(const Json& o, const char* key) { return static_cast<int>(satInt(jNum(o, key, 0), 0, -10'000'000, 10'000'000)); }

bool invisible() { return ganchos.invisibleActivo && ganchos.invisibleActivo(); }

}  // namespace

// ---- UI Automation -----------------------------------------------------------------------

std::string vtUIAScript(const UiaPedido& q, uint64_t foreground) {
  const std::array<std::pair<std::string_view, std::string>, 7> subs{{
      {"$args_ven", psQuote(q.ventana)},
      {"$args_filtro", psQuote(q.filtro)},
      {"$args_tipo", psQuote(q.tipo)},
      {"$args_accion", psQuote(q.accion)},
      {"$args_texto", psQuote(q.texto)},
      {"$args_hwnd", std::to_string(foreground)},
      {"$args_lim", std::to_string(q.limite)},
  }};
  std::string_view src = vtAsset_uia_ps1;
  std::string out;
  out.reserve(src.size() + 256);
  // One pass: a value that itself holds a placeholder's name is never replaced again.
  for (size_t i = 0; i < src.size();) {
    bool hit = false;
    if (src[i] == '$')
      for (const auto& [name, val] : subs)
        if (src.substr(i, name.size()) == name) {
          out += val;
          i += name.size();
          hit = true;
          break;
        }
    if (!hit) out += src[i++];
  }
  return out;
}

Result<Json> vtUIARespuesta(const RunOut& r) {
  std::string s = r.out;
  if (startsWith(s, "\xEF\xBB\xBF")) s.erase(0, 3);
  s = trim(s);
  size_t b = s.find('{');
  if (b != std::string::npos && b > 0) s.erase(0, b);
  auto j = parseJSON(s);
  if (!j || !j->is_object()) {
    if (!r.err.empty()) return fail(r.err);
    return fail("no pude leer la ventana: " + std::string(cutBytes(validUtf8(s), 300)));
  }
  std::string e = jStr(*j, "error");
  if (!e.empty()) return fail(e);
  return *j;
}

Result<Json> vtUIA(const UiaPedido& q) {
  auto nat = vtUIANativo(q);
  if (nat && jStr(*nat, "error").empty()) return nat;
  // A provider that does every action has the last word: there is no script path to ask here.
  if (uianProveedorActual()->completo) {
    if (!nat) return std::unexpected(nat.error());
    return fail(jStr(*nat, "error"));
  }
  return vtUIARespuesta(runPS(vtUIAScript(q, foregroundWindow()), kScriptPS));
}

namespace {

Result<ToolResult> tUiControles(Json& a) {
  int64_t lim = satInt(nArg(a, "limite", 120), 120);
  if (lim < 1 || lim > 600) lim = 120;
  auto r = vtUIA({sArg(a, "ventana", ""), sArg(a, "filtro", ""), sArg(a, "tipo", ""), "", static_cast<int>(lim), ""});
  if (!r) return std::unexpected(r.error());
  return jsonTxt(*r);
}

Result<ToolResult> tUiAccion(Json& a) {
  std::string accion = sArg(a, "accion", "clic");
  std::string texto = sArg(a, "texto", "");
  // The dispatcher writes the argument map to the activity log after the run: the text typed into
  // a control is often a password.
  if (a.is_object() && a.contains("texto")) a["texto"] = "[oculto]";
  if (accion.empty()) return txt("ese control no permite ''");
  bool clickKind = accion == "clic" || accion == "doble_clic" || accion == "clic_derecho";
  auto r = vtUIA({sArg(a, "ventana", ""), sArg(a, "nombre", ""), sArg(a, "tipo", ""), clickKind ? "enfocar" : accion, 50,
                  texto});
  if (!r) return std::unexpected(r.error());
  Json ctrl = r->contains("control") && (*r)["control"].is_object() ? (*r)["control"] : Json::object();
  int x = entero(ctrl, "x"), y = entero(ctrl, "y");
  bool sized = entero(ctrl, "ancho") > 0 && entero(ctrl, "alto") > 0;
  std::string nombre = jStr(ctrl, "nombre");
  std::string hecho = jStr(*r, "hecho");
  if (clickKind && !sized) return fail("el control «" + nombre + "» no tiene tamaño en pantalla; no hago clic");
  std::string xy = std::to_string(x) + "," + std::to_string(y);
  if (accion == "clic") {
    vtClicEn(x, y, "izquierdo", 1);
    hecho = "clic en " + xy;
  } else if (accion == "doble_clic") {
    vtClicEn(x, y, "izquierdo", 2);
    hecho = "doble clic en " + xy;
  } else if (accion == "clic_derecho") {
    vtClicEn(x, y, "derecho", 1);
    hecho = "clic derecho en " + xy;
  } else if (accion == "invocar" && hecho.empty() && sized && !invisible()) {
    vtClicEn(x, y, "izquierdo", 1);
    hecho = "no se podía invocar; hice clic";
  } else if (accion == "escribir" && hecho.empty() && sized && !invisible()) {
    vtClicEn(x, y, "izquierdo", 1);
    clk::sleep(clk::Ms(80));
    (void)pressCombo("ctrl+a");
    typeText(texto, 0);
    hecho = "escrito con el teclado";
  }
  if (hecho.empty()) hecho = "ese control no permite '" + accion + "'";
  std::string tipo = ctrl.contains("tipo") ? plano(ctrl["tipo"]) : "";
  std::string ventana = r->contains("ventana") ? plano((*r)["ventana"]) : "";
  return txt(hecho + ": «" + nombre + "» (" + tipo + ") en «" + ventana + "»");
}

Result<ToolResult> tPantallaEnTexto(Json& a) {
  std::string out;
  Point m{};
  if (auto c = cursorPos()) m = *c;
  out += "Pantalla: " + std::to_string(gsm(0)) + "x" + std::to_string(gsm(1)) + ". Mouse en " + std::to_string(m.x) +
         "," + std::to_string(m.y) + ".\n";
  auto lw = toolByName.find("listar_ventanas");
  if (lw != toolByName.end() && lw->second->Fn) {
    Json none = Json::object();
    Result<ToolResult> r = lw->second->Fn(none);
    if (r) {
      std::string t;
      for (const auto& c : r->content)
        if (c.is_object() && jStr(c, "type") == "text") t += jStr(c, "text");
      out += "Ventanas abiertas: " + cutEllipsis(t, 3000) + "\n";
    }
  }
  int64_t lim = satInt(nArg(a, "limite", 80), 80);
  if (lim < 5 || lim > 400) lim = 80;
  auto r = vtUIA({sArg(a, "ventana", ""), "", "", "", static_cast<int>(lim), ""});
  if (!r) {
    out += "No pude leer los controles: " + r.error().msg + "\n";
    return txt(out);
  }
  out += "Ventana «" + (r->contains("ventana") ? plano((*r)["ventana"]) : "") + "». Controles visibles:\n";
  const Json* cs = r->contains("controles") && (*r)["controles"].is_array() ? &(*r)["controles"] : nullptr;
  if (!cs || cs->empty()) {
    out += "(no hay controles legibles; si tu modelo ve imágenes usa captura_pantalla o vision_en_vivo)\n";
    return txt(out);
  }
  for (const auto& c : *cs) {
    if (!c.is_object()) continue;
    std::string nombre = trim(jStr(c, "nombre"));
    if (nombre.empty()) nombre = "(sin nombre)";
    out += "- " + (c.contains("tipo") ? plano(c["tipo"]) : "") + " «" + nombre + "» en " + std::to_string(entero(c, "x")) +
           "," + std::to_string(entero(c, "y")) + (jBool(c, "activo", true) ? "" : " [desactivado]") + "\n";
  }
  return txt(out);
}

}  // namespace

// ---- program control ---------------------------------------------------------------------

namespace {

std::string envTrim(const char* name) {
  const char* v = std::getenv(name);
  return v ? trim(v) : "";
}

bool exists(const std::string& p) {
  struct stat st{};
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

// Every <base>/<dir>/<prefix>*/<file> that exists.
void globDirs(const std::string& base, const std::string& dir, const std::string& prefix, const std::string& file,
              std::vector<std::string>& out) {
  if (base.empty()) return;
  std::string root = dir.empty() ? base : joinPath(base, dir);
  DIR* d = ::opendir(root.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (!startsWith(n, prefix)) continue;
    std::string p = joinPath(joinPath(root, n), file);
    if (exists(p)) out.push_back(p);
  }
  ::closedir(d);
}

std::string greatest(std::vector<std::string> v) {
  if (v.empty()) return "";
  std::sort(v.begin(), v.end());
  return v.back();
}

std::string dq(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::string vtBuscarBlender() {
  std::string env = envTrim("VANTO_BLENDER");
  if (!env.empty() && exists(env)) return env;
  std::vector<std::string> found;
  globDirs(envTrim("ProgramFiles"), "Blender Foundation", "Blender", "blender.exe", found);
  globDirs(envTrim("ProgramFiles(x86)"), "Steam/steamapps/common", "Blender", "blender.exe", found);
  globDirs(envTrim("LOCALAPPDATA"), "Programs", "Blender", "blender.exe", found);
  if (!found.empty()) return greatest(found);
  if (std::string p = findProgram("blender.exe"); !p.empty()) return p;
  return findProgram("blender");
}

std::string vtBuscarPython() {
  for (const char* n : {"py.exe", "python.exe"}) {
    std::string p = findProgram(n);
    if (!p.empty() && lower(replaceAll(p, "/", "\\")).find("\\windowsapps\\") == std::string::npos) return p;
  }
  std::vector<std::string> found;
  globDirs(envTrim("LOCALAPPDATA"), "Programs/Python", "Python", "python.exe", found);
  if (!found.empty()) return greatest(found);
  for (const char* n : {"python3", "python"})
    if (std::string p = findProgram(n); !p.empty()) return p;
  return "";
}

Result<std::string> vtGuardarScript(const std::string& prefix, const std::string& ext, const std::string& text) {
  std::string dir = joinPath(cfgDir(), "scripts");
  (void)makeDirs(dir);
  auto limit = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 7);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code e2;
    auto t = std::filesystem::last_write_time(it->path(), e2);
    if (!e2 && t < limit) std::filesystem::remove_all(it->path(), e2);
  }
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now().time_since_epoch()).count();
  std::string path = joinPath(dir, prefix + "-" + std::to_string(ns) + ext);
  // Two saves in the same nanosecond (a coarse clock) must not share a file.
  for (int n = 1; exists(path); ++n) path = joinPath(dir, prefix + "-" + std::to_string(ns + n) + ext);
  if (auto st = writeFile(path, text); !st) return std::unexpected(st.error());
  return path;
}

std::string vtCola(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  size_t start = s.size() - n;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  return "…" + s.substr(start);
}

std::string vtCodigoParaConfirmar(const std::string& code) {
  std::string t = trim(code);
  if (t.size() <= 600) return t;
  std::string head(cutBytes(t, 300));
  std::string tail = vtCola(t, 300);
  return head + "\n" + tail + "\n(" + std::to_string(t.size()) + " bytes en total)";
}

std::string vtLineaBlender(const std::string& blender, const std::string& blend, const std::string& script) {
  std::string c = "chcp 65001 >nul & " + dq(blender) + " -b";
  if (!blend.empty()) c += " " + dq(blend);
  c += " --python-exit-code 1 --python " + dq(script);
  return "cmd.exe /S /C " + dq(c);
}

std::string vtLineaPython(const std::string& python, const std::string& script) {
  return "cmd.exe /S /C " + dq("chcp 65001 >nul & " + dq(python) + " -X utf8 " + dq(script));
}

std::vector<std::string> vtNombresNavegador(const std::string& navegador) {
  std::string n = lower(navegador);
  if (n.empty()) return {"chrome", "msedge", "firefox", "brave", "opera"};
  if (endsWith(n, ".exe")) n.resize(n.size() - 4);
  return {n};
}

std::string vtNavegadorScript(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ",") + psQuote(n);
  return "$p = Get-Process -Name " + list +
         " -ErrorAction SilentlyContinue | Where-Object { $_.MainWindowHandle -ne 0 } | Select-Object -First 1\n"
         "if ($p) { [uint64]$p.MainWindowHandle } else { 0 }\n";
}

namespace {

// The programs by which each browser name runs here.
std::vector<std::string> programasDe(const std::string& name) {
  if (name == "chrome") return {"chrome", "chromium", "chromium-browser", "google-chrome", "google-chrome-stable"};
  if (name == "msedge") return {"msedge", "microsoft-edge", "microsoft-edge-stable"};
  if (name == "firefox") return {"firefox", "firefox-esr", "firefox-bin"};
  if (name == "brave") return {"brave", "brave-browser"};
  if (name == "opera") return {"opera"};
  return {name};
}

}  // namespace

uint64_t vtNavegadorVentana(const std::vector<std::string>& names) {
#ifdef _WIN32
  RunOut r = runPS(vtNavegadorScript(names), 20'000);
  uint64_t h = 0;
  std::string t = trim(r.out);
  if (!r.err.empty() || t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return 0;
  try {
    h = std::stoull(t);
  } catch (...) {
    return 0;
  }
  return h;
#else
  std::set<std::string> progs;
  for (const auto& n : names)
    for (const auto& p : programasDe(n)) progs.insert(p);
  std::set<int> pids;
  for (const auto& p : listProcesses())
    if (progs.count(lower(p.name))) pids.insert(p.pid);
  if (pids.empty()) return 0;
  for (const auto& w : listWindows())
    if (pids.count(w.pid)) return w.handle;
  return 0;
#endif
}

std::string vtURLSegura(const std::string& url) {
  std::string u = trim(url);
  std::string l = lower(u);
  if (startsWith(l, "http://") || startsWith(l, "https://")) return u;
  size_t colon = u.find(':'), slash = u.find('/');
  bool scheme = colon != std::string::npos && (slash == std::string::npos || colon < slash);
  // host:port/… has digits after the colon; anything else before "/" is a scheme of its own.
  if (scheme) {
    size_t k = colon + 1;
    while (k < u.size() && std::isdigit(static_cast<unsigned char>(u[k]))) ++k;
    bool port = k > colon + 1 && (k == u.size() || u[k] == '/');
    if (!port) return "";
  }
  if (u.empty() || u.find_first_of(" \t\r\n\\\"") != std::string::npos) return "";
  return "https://" + u;
}

namespace {

Result<ToolResult> tNavegador(Json& a) {
  std::string accion = sArg(a, "accion", ""), url = sArg(a, "url", ""), texto = sArg(a, "texto", "");
  uint64_t win = vtNavegadorVentana(vtNombresNavegador(sArg(a, "navegador", "")));
  if (!win) {
    if (accion == "ir" && !url.empty()) {
      std::string safe = vtURLSegura(url);
      if (safe.empty()) return fail("solo abro direcciones http o https: " + url);
      if (auto st = shellOpen(safe, "", ""); !st) return std::unexpected(st.error());
      return txt("No había navegador abierto; abrí " + safe);
    }
    return fail("no hay un navegador abierto");
  }
  (void)windowAction(win, "enfocar");
  clk::sleep(clk::Ms(250));
  // Keys go to whatever holds the focus: never to another window.
  if (foregroundWindow() != win) return fail("no pude traer el navegador al frente; no escribo en otra ventana");
  if (accion == "ir") {
    if (url.empty()) return fail("falta la url");
    (void)pressCombo("ctrl+l");
    clk::sleep(clk::Ms(120));
    typeText(url, 0);
    (void)pressCombo("enter");
  } else if (accion == "atras") {
    (void)pressCombo("alt+left");
  } else if (accion == "adelante") {
    (void)pressCombo("alt+right");
  } else if (accion == "recargar") {
    (void)pressCombo("f5");
  } else if (accion == "zoom_mas") {
    (void)pressCombo("ctrl++");
  } else if (accion == "zoom_menos") {
    (void)pressCombo("ctrl+-");
  } else if (accion == "nueva_pestana") {
    (void)pressCombo("ctrl+t");
  } else if (accion == "cerrar_pestana") {
    (void)pressCombo("ctrl+w");
  } else if (accion == "siguiente_pestana") {
    (void)pressCombo("ctrl+tab");
  } else if (accion == "buscar_en_pagina") {
    (void)pressCombo("ctrl+f");
    clk::sleep(clk::Ms(150));
    typeText(texto, 0);
    (void)pressCombo("enter");
  } else {
    return fail("acción no válida");
  }
  return txt("Navegador: " + accion + " " + (url.empty() ? texto : url));
}

std::string salida(const RunOut& r, size_t n) { return vtCola(trim(validUtf8(r.out)), n); }

std::string respuesta(const char* quien, const RunOut& r, size_t n) {
  std::string s = std::string(quien) + " terminó (código " + std::to_string(r.code) + ").\n" + salida(r, n);
  if (!r.err.empty() && r.code == 0) s += "\n" + r.err;
  return s;
}

Result<ToolResult> tBlenderScript(Json& a) {
  std::string blender = vtBuscarBlender();
  if (blender.empty()) return fail("no encontré Blender instalado");
  std::string codigo = sArg(a, "codigo", "");
  if (trim(codigo).empty()) return fail("falta el código");
  std::string blend = sArg(a, "archivo_blend", "");
  if (blend.find('"') != std::string::npos) return fail("el archivo .blend no puede llevar comillas dobles");
  if (auto st = needConfirm("comandos", "La IA quiere correr un script en Blender:\n" + vtCodigoParaConfirmar(codigo)); !st)
    return std::unexpected(st.error());
  auto script = vtGuardarScript("blender", ".py", codigo);
  if (!script) return std::unexpected(script.error());
  if (!blend.empty()) blend = expandPath(blend);
  if (bArg(a, "con_ventana", false)) {
    std::vector<std::string> argv{blender};
    if (!blend.empty()) argv.push_back(blend);
    argv.insert(argv.end(), {"--python", *script});
    auto pid = startDetachedArgv(argv);
    if (!pid) return std::unexpected(pid.error());
    return txt("Blender abierto (PID " + std::to_string(*pid) + ") corriendo el script.");
  }
  int64_t t = satInt(nArg(a, "tiempo_max", 300), 300);
  if (t < 10 || t > 1800) t = 300;
  std::vector<std::string> argv{blender, "-b"};
  if (!blend.empty()) argv.push_back(blend);
  argv.insert(argv.end(), {"--python-exit-code", "1", "--python", *script});
  return txt(respuesta("Blender", runHiddenArgv(static_cast<int>(t * 1000), argv), 3000));
}

Result<ToolResult> tEjecutarPython(Json& a) {
  std::string py = vtBuscarPython();
  if (py.empty()) return fail("no encontré Python instalado");
  std::string codigo = sArg(a, "codigo", "");
  if (auto st = needConfirm("comandos", "La IA quiere correr Python:\n" + vtCodigoParaConfirmar(codigo)); !st)
    return std::unexpected(st.error());
  auto script = vtGuardarScript("py", ".py", codigo);
  if (!script) return std::unexpected(script.error());
  int64_t t = satInt(nArg(a, "tiempo_max", 120), 120);
  if (t < 5 || t > 1800) t = 120;
  return txt(respuesta("Python", runHiddenArgv(static_cast<int>(t * 1000), {py, "-X", "utf8", *script}), 4000));
}

}  // namespace

// ---- start-up steps ----------------------------------------------------------------------

void gestosEtapa1() { uianativoEtapa1(); }

void gestosInicio2() {
  // escribir_texto checks what it wrote against the focused control, read from the same bus.
  ganchos.textoEnfocado = uianTextoEnfocado;
  categoryLabels["programas"] = "Control fino de programas (gestos, controles por nombre, navegador, Blender, Python)";
  reg(Tool{"ui_controles",
           "Lee los controles visibles de una ventana (botones, menús, campos, pestañas, links) con su nombre, tipo y "
           "centro x,y en pantalla real. Sirve para cualquier programa o navegador sin adivinar coordenadas. Sin "
           "'ventana' usa la ventana activa.",
           "programas",
           schema({
               {"ventana", pStr("Parte del título o nombre del proceso (opcional)")},
               {"filtro", pStr("Texto a buscar en el nombre (opcional)")},
               {"tipo", pStr("Tipo: Button, Edit, MenuItem, TabItem, Hyperlink, CheckBox, ListItem... (opcional)")},
               {"limite", pNum("Máximo (por defecto 120)")},
           }),
           tUiControles});
  reg(Tool{"ui_accion",
           "Usa un control de una ventana POR SU NOMBRE (o AutomationId): clic, doble_clic, clic_derecho, invocar, "
           "escribir (pone el texto), leer, enfocar, expandir, contraer, alternar, seleccionar. Funciona en casi "
           "cualquier programa y en Chrome/Edge. Sin 'ventana' usa la ventana activa.",
           "programas",
           schema(
               {
                   {"nombre", pStr("Nombre visible del control (ej. 'Guardar', 'Buscar', 'Archivo')")},
                   {"accion", pEnum("Qué hacer (por defecto clic)",
                                    {"clic", "doble_clic", "clic_derecho", "invocar", "escribir", "leer", "enfocar",
                                     "expandir", "contraer", "alternar", "seleccionar"})},
                   {"texto", pStr("Para escribir")},
                   {"ventana", pStr("Parte del título o proceso (opcional)")},
                   {"tipo", pStr("Tipo de control (opcional)")},
               },
               {"nombre"}),
           tUiAccion});
  reg(Tool{"navegador",
           "Controla el navegador abierto (Chrome, Edge, Firefox, Brave, Opera): ir a una URL, atrás, adelante, "
           "recargar, nueva_pestana, cerrar_pestana, siguiente_pestana, buscar_en_pagina, zoom_mas, zoom_menos. Para "
           "leer o tocar botones de la página usa ui_controles / ui_accion con ventana='chrome' (o el navegador que "
           "sea).",
           "programas",
           schema(
               {
                   {"accion", pEnum("Qué hacer", {"ir", "atras", "adelante", "recargar", "nueva_pestana",
                                                  "cerrar_pestana", "siguiente_pestana", "buscar_en_pagina",
                                                  "zoom_mas", "zoom_menos"})},
                   {"url", pStr("Para ir")},
                   {"texto", pStr("Para buscar_en_pagina")},
                   {"navegador", pStr("chrome, msedge, firefox, brave, opera (opcional)")},
               },
               {"accion"}),
           tNavegador});
  reg(Tool{"blender_script",
           "Crea o modifica modelos 3D en Blender con código Python (bpy). Sin ventana (por defecto) trabaja en segundo "
           "plano y devuelve la salida; con_ventana=true abre Blender y corre el script para que lo veas. Para guardar, "
           "el script puede llamar bpy.ops.wm.save_as_mainfile(filepath=...) o exportar (bpy.ops.export_scene.gltf / "
           "wm.obj_export / wm.stl_export).",
           "programas",
           schema(
               {
                   {"codigo", pStr("Código Python para Blender (import bpy ...)")},
                   {"archivo_blend", pStr("Archivo .blend a abrir antes (opcional)")},
                   {"con_ventana", pBool("Abrir Blender a la vista (por defecto false)")},
                   {"tiempo_max", pNum("Segundos máximos sin ventana (por defecto 300, máx 1800)")},
               },
               {"codigo"}),
           tBlenderScript});
  reg(Tool{"ejecutar_python",
           "Corre código Python en la PC y devuelve la salida (para automatizar programas, procesar archivos, "
           "cálculos...).",
           "programas",
           schema(
               {
                   {"codigo", pStr("Código Python")},
                   {"tiempo_max", pNum("Segundos máximos (por defecto 120, máx 1800)")},
               },
               {"codigo"}),
           tEjecutarPython});
}

void pantallaTextoInicio() {
  reg(Tool{"pantalla_en_texto",
           "Describe la pantalla en texto, sin imagen: ventana activa, ventanas abiertas y los botones, menús, campos y "
           "links de la ventana (nombre, tipo y centro x,y en pantalla real). Úsala si tu modelo no ve imágenes, o para "
           "trabajar más rápido: luego usa ui_accion con el nombre o clic con coordenadas='pantalla'.",
           "pantalla",
           schema({
               {"ventana", pStr("Parte del título o proceso (por defecto la ventana activa)")},
               {"limite", pNum("Máximo de controles (por defecto 80)")},
           }),
           tPantallaEnTexto});
}
