// The command, system and power tools: commands, the system summary, volume, clipboard, speech,
// notices, power and Wake-on-LAN.
#include "core/tools_sistema.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>

#include "core/red.h"
#include "core/ps.h"
#include "core/tareas.h"
#include "core/tools_archivos.h"
#include "core/tools_base.h"

namespace {

constexpr size_t kMaxSalida = 120000;

// The pending power-off or restart, which "cancelar" stops.
std::mutex pendienteMu;
std::shared_ptr<std::stop_source> pendiente;

}  // namespace

// Test seams: empty, so the real runs happen, unless a test puts a stand-in here.
std::function<RunOut(const std::string&, int)> energiaRunner;
std::function<Status()> energiaBloquear;
std::function<void(const std::string&, const std::vector<std::string>&, int)> hablarRunner;

namespace {
RunOut correrEnergia(const std::string& cmd, int ms) { return energiaRunner ? energiaRunner(cmd, ms) : runHidden(ms, cmd); }
Status bloquearSesion() { return energiaBloquear ? energiaBloquear() : lockWorkstation(); }
void correrHabla(const std::string& prog, const std::vector<std::string>& args, int ms) {
  if (hablarRunner) hablarRunner(prog, args, ms);
  else (void)vtCorrerOculto(ms, prog, args);
}
}  // namespace

// ---- commands -----------------------------------------------------------------------------

std::string detachedCmdLinea(const std::string& c) { return "cmd.exe /S /C \"" + c + "\""; }

std::string salidaComando(const std::string& out) {
  std::string v = validUtf8(out);
  if (v.size() <= kMaxSalida) return v;
  return std::string(cutBytes(v, kMaxSalida)) + "\n…(salida recortada)";
}

Result<ToolResult> tEjecutarComando(Json& args) {
  std::string comando = sArg(args, "comando", "");
  std::string shell = sArg(args, "shell", "cmd");
  TRY(needConfirm("comandos", "La IA quiere ejecutar (" + shell + "):\n" + comando));
  int64_t t = satInt(nArg(args, "tiempo_max", 60), 60);
  if (t <= 0 || t > 600) t = 60;
  int ms = static_cast<int>(t * 1000);
  bool ps = shell == "powershell";
  if (bArg(args, "esperar", true)) {
    // Here "cmd" is the system shell: the command line goes to /bin/sh -c.
    RunOut r = ps ? runPS(comando, ms) : runHidden(ms, comando);
    std::string out = salidaComando(r.out);
    if (!r.err.empty()) return ToolResult{{textItem("Error: " + validUtf8(r.err) + "\n" + out)}, true};
    return txt("Código de salida: " + std::to_string(r.code) + "\n" + out);
  }
  auto pid = TRY(ps ? vtPSDetached(comando) : startDetached(comando));
  return txt("Iniciado en segundo plano, PID " + std::to_string(pid));
}

// ---- system summary -----------------------------------------------------------------------

std::string infoSistemaScript() {
  return "$os = Get-CimInstance Win32_OperatingSystem\n"
         "$cpu = Get-CimInstance Win32_Processor | Select-Object -First 1\n"
         "$discos = @(Get-CimInstance Win32_LogicalDisk -Filter 'DriveType=3' | ForEach-Object { "
         "[ordered]@{ unidad = $_.DeviceID; total_gb = [math]::Round($_.Size / 1GB, 1); "
         "libre_gb = [math]::Round($_.FreeSpace / 1GB, 1) } })\n"
         "$bat = 'sin batería'\n"
         "try { $b = Get-CimInstance Win32_Battery -ErrorAction Stop | Select-Object -First 1; "
         "if ($b) { $bat = [ordered]@{ porcentaje = $b.EstimatedChargeRemaining; estado = $b.BatteryStatus } } } catch {}\n"
         "$red = @()\n"
         "try { $red = @(Get-NetAdapter -Physical -ErrorAction Stop | Where-Object { $_.Status -eq 'Up' } | "
         "ForEach-Object { $ip = (Get-NetIPAddress -InterfaceIndex $_.ifIndex -AddressFamily IPv4 "
         "-ErrorAction SilentlyContinue | Select-Object -First 1).IPAddress; "
         "[ordered]@{ nombre = $_.Name; mac = $_.MacAddress; ip = $ip; velocidad = $_.LinkSpeed } }) } catch {}\n"
         "[ordered]@{\n"
         " equipo = $env:COMPUTERNAME\n"
         " usuario = $env:USERNAME\n"
         " windows = \"$($os.Caption) $($os.Version)\"\n"
         " cpu = $cpu.Name\n"
         " nucleos = $cpu.NumberOfLogicalProcessors\n"
         " uso_cpu = $cpu.LoadPercentage\n"
         " ram_total_gb = [math]::Round($os.TotalVisibleMemorySize / 1MB, 1)\n"
         " ram_libre_gb = [math]::Round($os.FreePhysicalMemory / 1MB, 1)\n"
         " encendida_desde = $os.LastBootUpTime.ToString('yyyy-MM-dd HH:mm')\n"
         " discos = $discos\n"
         " bateria = $bat\n"
         " red = $red\n"
         "} | ConvertTo-Json -Depth 4";
}

namespace {

double gib1(double bytes) { return std::round(bytes / 1073741824.0 * 10) / 10; }

std::string macText(const std::vector<uint8_t>& m) {
  char b[18];
  snprintf(b, sizeof b, "%02X-%02X-%02X-%02X-%02X-%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
  return b;
}

std::string velocidadTexto(int64_t mbps) {
  if (mbps <= 0) return "";
  if (mbps % 1000 == 0) return std::to_string(mbps / 1000) + " Gbps";
  return std::to_string(mbps) + " Mbps";
}

}  // namespace

JRec infoSistemaLinux() {
  JRec r = JRec::object();
  r["equipo"] = validUtf8(hostName());
  r["usuario"] = validUtf8(userName());
  SystemFacts f = systemFacts();
  r["windows"] = validUtf8(f.osName);
  r["cpu"] = validUtf8(f.cpuName);
  r["nucleos"] = f.cores;
  int64_t uso = 0;
  if (auto t1 = cpuTimes()) {
    clk::sleep(clk::Ms(250));
    auto t2 = cpuTimes();
    if (t2 && t2->total > t1->total)
      uso = static_cast<int64_t>(std::lround(100.0 * (t2->busy - t1->busy) / (t2->total - t1->total)));
  }
  r["uso_cpu"] = uso;
  r["ram_total_gb"] = gib1(f.ramTotal);
  r["ram_libre_gb"] = gib1(f.ramFree);
  auto up = std::chrono::seconds(tickCount64() / 1000);
  r["encendida_desde"] = fmtLocal(std::chrono::system_clock::now() - up, "%Y-%m-%d %H:%M");
  JRec discos = JRec::array();
  for (const auto& m : driveRoots()) {
    auto sp = diskSpace(m);
    if (!sp) continue;
    JRec d = JRec::object();
    d["unidad"] = validUtf8(m);
    d["total_gb"] = gib1(sp->total);
    d["libre_gb"] = gib1(sp->free);
    discos.push_back(d);
  }
  r["discos"] = discos;
  // States as the Windows battery status numbers.
  JRec bat = "sin batería";
  if (auto b = battery()) {
    bat = JRec::object();
    bat["porcentaje"] = b->percent;
    bat["estado"] = b->estado;
  }
  r["bateria"] = bat;
  // Physical adapters that are up, with a hardware address and an IPv4 address.
  JRec red = nullptr;
  for (const Adaptador& a : adaptadores(systemIfAddrs())) {
    if (!a.up || a.loopback || !a.haveV4 || a.mac.size() != 6) continue;
    if (std::all_of(a.mac.begin(), a.mac.end(), [](uint8_t b) { return b == 0; })) continue;
    AdapterFacts af = adapterFacts(a.name);
    if (!af.physical) continue;
    JRec e = JRec::object();
    e["nombre"] = validUtf8(a.name);
    e["mac"] = macText(a.mac);
    e["ip"] = dottedV4(a.ip);
    e["velocidad"] = velocidadTexto(af.mbps);
    if (red.is_null()) red = JRec::array();
    red.push_back(e);
  }
  r["red"] = red;
  return r;
}

Result<ToolResult> tInfoSistema(Json&) { return txt(encodeJSON(infoSistemaLinux(), 2)); }

// ---- volume -------------------------------------------------------------------------------

Result<VolPlan> volumenPlan(const Json& args) {
  std::string a = sArg(args, "accion", "");
  VolPlan p;
  p.respuesta = "Volumen: " + a;
  // 50 presses already span 0-100 %; more would only keep the task busy.
  auto pasos = [&] { return static_cast<int>(satInt(nArg(args, "pasos", 5), 5, 0, 50)); };
  if (a == "subir") p.pasos = {{VK_VOL_UP, pasos()}};
  else if (a == "bajar") p.pasos = {{VK_VOL_DOWN, pasos()}};
  else if (a == "silenciar") p.pasos = {{VK_VOL_MUTE, 1}};
  else if (a == "play_pausa") p.pasos = {{VK_MEDIA_PLAY, 1}};
  else if (a == "siguiente") p.pasos = {{VK_MEDIA_NEXT, 1}};
  else if (a == "anterior") p.pasos = {{VK_MEDIA_PREV, 1}};
  else if (a == "fijar") {
    int nivel = static_cast<int>(satInt(nArg(args, "nivel", 50), 50, 0, 100));
    p.pasos = {{VK_VOL_DOWN, 50}, {VK_VOL_UP, nivel / 2}};
    p.nivel = nivel & ~1;
    p.respuesta = "Volumen fijado en ~" + std::to_string(p.nivel) + "%";
  } else {
    return fail("acción inválida");
  }
  return p;
}

Result<ToolResult> tVolumen(Json& args) {
  auto plan = TRY(volumenPlan(args));
  std::string a = sArg(args, "accion", "");
  int cambio = a == "fijar" ? plan.nivel : (a == "subir" || a == "bajar") ? plan.pasos[0].veces * 2 : 0;
  // A step of nothing presses nothing.
  bool hecho = ((a == "subir" || a == "bajar") && cambio <= 0) || volumeNative(a, cambio);
  if (!hecho) {
    // Media keys, or no mixer here: the keys themselves, as the desktop handles them.
    for (const auto& p : plan.pasos) {
      for (int i = 0; i < p.veces; i++) {
        sendKey(p.vk, false);
        sendKey(p.vk, true);
        clk::sleep(clk::Ms(8));
      }
    }
  }
  return txt(plan.respuesta);
}

// ---- clipboard, speech, notices -----------------------------------------------------------

std::string portapapelesLeerScript() { return "Get-Clipboard -Raw"; }
std::string portapapelesEscribirScript(const std::string& texto) {
  return "$t = [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('" + base64Encode(texto) +
         "'))\nSet-Clipboard -Value $t";
}

Result<ToolResult> tPortapapelesLeer(Json&) {
  auto r = TRY(clipboardGet());
  return txt(trim(validUtf8(r)));
}

Result<ToolResult> tPortapapelesEscribir(Json& args) {
  TRY(clipboardSet(sArg(args, "texto", "")));
  return txt("Copiado al portapapeles");
}

std::string hablarScript(const std::string& texto, int rate) {
  return "Add-Type -AssemblyName System.Speech\n"
         "$s = New-Object System.Speech.Synthesis.SpeechSynthesizer\n"
         "$s.Rate = " +
         std::to_string(rate) +
         "\n"
         "$v = $s.GetInstalledVoices() | Where-Object { $_.VoiceInfo.Culture.Name -like 'es*' } | Select-Object -First 1\n"
         "if ($v) { $s.SelectVoice($v.VoiceInfo.Name) }\n"
         "$s.Speak([System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('" +
         base64Encode(texto) + "')))";
}

std::vector<std::string> hablarArgs(const std::string& file, int rate) {
  // The synthesizer's -10..10 is a factor of 1/3..3 on the normal 175 words a minute.
  int r = std::clamp(rate, -10, 10);
  int wpm = std::clamp(static_cast<int>(std::lround(175 * std::pow(3.0, r / 10.0))), 80, 450);
  return {"-v", "es", "-s", std::to_string(wpm), "-f", file};
}

Result<ToolResult> tHablar(Json& args) {
  std::string texto = sArg(args, "texto", "");
  int rate = static_cast<int>(satInt(nArg(args, "velocidad", 0), 0, INT32_MIN, INT32_MAX));
  // The text travels in a private file, never on a command line.
  auto file = makeTempFile("vt_hablar_", ".txt", texto);
  if (file) {
    std::string path = *file;
    vtTarea(kTareaSistema, [path, rate](std::stop_token) {
      std::string prog = findProgram("espeak-ng");
      correrHabla(prog.empty() ? "espeak-ng" : prog, hablarArgs(path, rate), 300000);
      ::unlink(path.c_str());
    });
  }
  return txt("Hablando…");
}

Result<ToolResult> tNotificar(Json& args) {
  notifyPC(sArg(args, "mensaje", ""), sArg(args, "titulo", "VANTO CONTROL WINDOWS"));
  return txt("Mensaje mostrado");
}

// ---- power --------------------------------------------------------------------------------

std::string energiaComandoWindows(const std::string& a, int64_t s) {
  if (a == "apagar") return "shutdown /s /f /t " + std::to_string(s);
  if (a == "reiniciar") return "shutdown /r /f /t " + std::to_string(s);
  if (a == "cancelar") return "shutdown /a";
  if (a == "cerrar_sesion") return "shutdown /l";
  if (a == "hibernar") return "shutdown /h";
  if (a == "suspender") return "rundll32.exe powrprof.dll,SetSuspendState 0,1,0";
  return "";
}

Result<ToolResult> tEnergia(Json& args) {
  std::string a = sArg(args, "accion", "");
  int64_t segs = satInt(nArg(args, "segundos", 5), 5, 0, 315360000);
  // Only the current session ends: one that cannot be named is not ended at all.
  if (a == "cerrar_sesion" && powerCommandLine(a).empty())
    return fail("no se pudo cerrar la sesión: no se sabe cuál es la sesión de este escritorio");
  if (a != "cancelar" && a != "apagar_pantalla" && a != "bloquear") {
    TRY(needConfirm("energia", "La IA quiere: " + upper(a) + " la PC"));
  }
  std::string done = "Energía: " + a + " ✓";
  if (a == "apagar" || a == "reiniciar") {
    std::string cmd = powerCommandLine(a);
    std::shared_ptr<std::stop_source> prev, mine;
    {
      std::lock_guard l(pendienteMu);
      prev = std::move(pendiente);
      if (segs > 0) pendiente = mine = std::make_shared<std::stop_source>();
    }
    if (prev) prev->request_stop();  // a new order replaces the one pending, as shutdown /t does
    if (segs == 0) {
      RunOut r = correrEnergia(cmd, 20000);
      if (!r.err.empty()) return fail(r.err);
      return txt(done);
    }
    // The delay is kept here, so that "cancelar" can stop it.
    vtTarea(kTareaSistema, [mine, cmd, segs](std::stop_token st) {
      if (!vtEsperar(st, clk::Ms(segs * 1000), mine->get_token())) return;
      {
        std::lock_guard l(pendienteMu);
        if (pendiente == mine) pendiente.reset();
      }
      correrEnergia(cmd, 20000);
    });
    return txt(done);
  }
  if (a == "cancelar") {
    std::shared_ptr<std::stop_source> prev;
    {
      std::lock_guard l(pendienteMu);
      prev = std::move(pendiente);
    }
    if (prev) prev->request_stop();
    return txt(done);
  }
  if (a == "bloquear") {
    TRY(bloquearSesion());
    return txt(done);
  }
  if (a == "cerrar_sesion" || a == "hibernar" || a == "suspender" || a == "apagar_pantalla") {
    std::string cmd = powerCommandLine(a);
    int wait = a == "apagar_pantalla" ? 500 : 2000;
    vtTareaEn(kTareaSistema, clk::Ms(wait), [cmd] { correrEnergia(cmd, 20000); });
    return txt(done);
  }
  return fail("acción inválida");
}

// ---- Wake-on-LAN --------------------------------------------------------------------------

Result<std::array<uint8_t, 6>> parseMAC(const std::string& text) {
  std::string h;
  for (char c : text)
    if (c != ':' && c != '-' && c != '.' && c != ' ') h += c;
  if (h.size() != 12) return fail("MAC inválida");
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<uint8_t, 6> m{};
  for (int i = 0; i < 6; i++) {
    int hi = nib(h[2 * i]), lo = nib(h[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("MAC inválida");
    m[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return m;
}

std::string magicPacket(const std::array<uint8_t, 6>& mac) {
  std::string p(6, '\xFF');
  for (int i = 0; i < 16; i++) p.append(reinterpret_cast<const char*>(mac.data()), 6);
  return p;
}

std::vector<IfV4> interfacesV4() {
  std::vector<IfV4> out;
  for (const IfAddr& a : systemIfAddrs()) {
    // An IPv4-mapped address counts as IPv4; its mask is the last 32 bits.
    const uint8_t *v4 = ipv4Of(a), *m4 = ipv4MaskOf(a);
    if (!v4 || !m4) continue;
    auto word = [](const uint8_t* b) { return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]; };
    out.push_back(IfV4{a.name, word(v4), word(m4), a.up, a.loopback});
  }
  return out;
}

std::vector<std::string> wolDestinos(const std::string& extra, const std::vector<IfV4>& ifs) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& s) {
    if (seen.insert(s).second) out.push_back(s);
  };
  add("255.255.255.255");
  if (!extra.empty()) add(extra);
  for (const auto& i : ifs) {
    if (!i.up || i.loopback) continue;
    in_addr b;
    b.s_addr = htonl(i.addr | ~i.mask);
    char t[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &b, t, sizeof t);
    add(t);
  }
  return out;
}

std::function<std::vector<std::string>(const std::string&)> wolDestinosFn;  // test seam

namespace {
// The IPv4 address of a target text: a literal, an IPv4-mapped IPv6 literal, or a name looked up.
bool resolverV4(const std::string& host, in_addr& out) {
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (inet_pton(AF_INET, h.c_str(), &out) == 1) return true;
  in6_addr a6;
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (!IN6_IS_ADDR_V4MAPPED(&a6)) return false;
    memcpy(&out, a6.s6_addr + 12, 4);
    return true;
  }
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  if (getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}
}  // namespace

int sendWOLTo(const std::string& packet, const std::vector<std::string>& addrs, int64_t port) {
  if (port <= 0) port = 9;
  if (port > 65535) return 0;  // no such port: nothing is reached
  int reached = 0;
  for (const auto& a : addrs) {
    in_addr ip;
    if (!resolverV4(a, ip)) continue;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) continue;
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr = ip;
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(s);
      continue;
    }
    for (int k = 0; k < 3; k++) (void)send(s, packet.data(), packet.size(), MSG_NOSIGNAL);
    close(s);
    reached++;
  }
  return reached;
}

Result<int> sendWOL(const std::string& mac, const std::string& extra, int64_t port) {
  auto m = TRY(parseMAC(mac));
  int n = sendWOLTo(magicPacket(m), wolDestinosFn ? wolDestinosFn(extra) : wolDestinos(extra, interfacesV4()), port);
  if (n == 0) return fail("no se pudo enviar el paquete");
  return n;
}

Result<ToolResult> tDespertarPc(Json& args) {
  auto n = TRY(sendWOL(sArg(args, "mac", ""), sArg(args, "difusion", ""), satInt(nArg(args, "puerto", 9), 9)));
  return txt("Paquete mágico enviado a " + std::to_string(n) + " direcciones de difusión");
}
