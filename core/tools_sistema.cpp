// The command, system and power tools: commands, the system summary, volume, clipboard, speech,
// notices, power and Wake-on-LAN.
#include "core/tools_sistema.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stop_token>

#include "core/main.h"
#include "core/ps.h"
#include "core/tools_archivos.h"
#include "core/tools_base.h"

namespace {

constexpr size_t kMaxSalida = 120000;

std::string leerTodo(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The pending power-off or restart, which "cancelar" stops.
std::mutex pendienteMu;
std::shared_ptr<std::stop_source> pendiente;

}  // namespace

std::function<RunOut(const std::string&, int)> energiaRunner = [](const std::string& cmd, int ms) {
  return runHidden(ms, cmd);
};
std::function<Status()> energiaBloquear = [] { return lockWorkstation(); };
std::function<void(const std::string&, const std::vector<std::string>&, int)> hablarRunner =
    [](const std::string& prog, const std::vector<std::string>& args, int ms) {
      (void)vtCorrerOculto(ms, prog, args);
    };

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
  if (auto c = needConfirm("comandos", "La IA quiere ejecutar (" + shell + "):\n" + comando); !c)
    return fail(c.error().msg);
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
  auto pid = ps ? vtPSDetached(comando) : startDetached(comando);
  if (!pid) return fail(pid.error().msg);
  return txt("Iniciado en segundo plano, PID " + std::to_string(*pid));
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

// Busy and total jiffies of all processors (/proc/stat).
bool cpuTimes(uint64_t& busy, uint64_t& total) {
  std::ifstream f("/proc/stat");
  std::string cpu;
  if (!(f >> cpu) || cpu != "cpu") return false;
  uint64_t v[10] = {};
  for (auto& x : v) f >> x;
  total = 0;
  for (auto x : v) total += x;
  busy = total - v[3] - v[4];  // idle and iowait
  return true;
}

std::string osName() {
  std::istringstream in(leerTodo("/etc/os-release"));
  std::string line, name = "Linux";
  while (std::getline(in, line)) {
    if (!startsWith(line, "PRETTY_NAME=")) continue;
    name = line.substr(12);
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'')) name = name.substr(1, name.size() - 2);
  }
  struct utsname u;
  if (uname(&u) == 0) name += std::string(" ") + u.release;
  return name;
}

std::string cpuName() {
  std::istringstream in(leerTodo("/proc/cpuinfo"));
  std::string line;
  while (std::getline(in, line)) {
    if (startsWith(line, "model name")) {
      auto k = line.find(':');
      if (k != std::string::npos) return trim(line.substr(k + 1));
    }
  }
  struct utsname u;
  return uname(&u) == 0 ? u.machine : "";
}

std::string macText(const unsigned char* m) {
  char b[18];
  snprintf(b, sizeof b, "%02X-%02X-%02X-%02X-%02X-%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
  return b;
}

std::string velocidadTexto(const std::string& ifname) {
  int64_t mbps;
  if (!parseInt(trim(leerTodo("/sys/class/net/" + ifname + "/speed")), mbps) || mbps <= 0) return "";
  if (mbps % 1000 == 0) return std::to_string(mbps / 1000) + " Gbps";
  return std::to_string(mbps) + " Mbps";
}

}  // namespace

JRec infoSistemaLinux() {
  JRec r = JRec::object();
  r["equipo"] = validUtf8(hostName());
  std::string user = userName();
  if (user.empty()) {
    if (auto* pw = getpwuid(getuid())) user = pw->pw_name;
  }
  r["usuario"] = validUtf8(user);
  r["windows"] = validUtf8(osName());
  r["cpu"] = validUtf8(cpuName());
  r["nucleos"] = static_cast<int64_t>(sysconf(_SC_NPROCESSORS_ONLN));
  uint64_t b1 = 0, t1 = 0, b2 = 0, t2 = 0;
  int64_t uso = 0;
  if (cpuTimes(b1, t1)) {
    clk::sleep(clk::Ms(250));
    if (cpuTimes(b2, t2) && t2 > t1) uso = static_cast<int64_t>(std::lround(100.0 * (b2 - b1) / (t2 - t1)));
  }
  r["uso_cpu"] = uso;
  double memTotal = 0, memAvail = 0;
  {
    std::istringstream in(leerTodo("/proc/meminfo"));
    std::string key;
    double kb;
    std::string unit;
    while (in >> key >> kb) {
      std::getline(in, unit);
      if (key == "MemTotal:") memTotal = kb * 1024;
      if (key == "MemAvailable:") memAvail = kb * 1024;
    }
  }
  r["ram_total_gb"] = gib1(memTotal);
  r["ram_libre_gb"] = gib1(memAvail);
  struct timespec up;
  std::string desde;
  if (clock_gettime(CLOCK_BOOTTIME, &up) == 0)
    desde = fmtLocal(std::chrono::system_clock::now() - std::chrono::seconds(up.tv_sec), "%Y-%m-%d %H:%M");
  r["encendida_desde"] = desde;
  JRec discos = JRec::array();
  for (const auto& m : driveRoots()) {
    struct statvfs sv;
    if (statvfs(m.c_str(), &sv) != 0 || sv.f_blocks == 0) continue;
    JRec d = JRec::object();
    d["unidad"] = validUtf8(m);
    d["total_gb"] = gib1(static_cast<double>(sv.f_blocks) * sv.f_frsize);
    d["libre_gb"] = gib1(static_cast<double>(sv.f_bavail) * sv.f_frsize);
    discos.push_back(d);
  }
  r["discos"] = discos;
  // The first battery of the power-supply class; states as the Windows battery status numbers.
  JRec bat = "sin batería";
  if (DIR* d = opendir("/sys/class/power_supply")) {
    while (dirent* e = readdir(d)) {
      std::string base = std::string("/sys/class/power_supply/") + e->d_name;
      if (e->d_name[0] == '.' || trim(leerTodo(base + "/type")) != "Battery") continue;
      int64_t pct = 0;
      parseInt(trim(leerTodo(base + "/capacity")), pct);
      std::string st = trim(leerTodo(base + "/status"));
      int estado = st == "Discharging" ? 1 : st == "Full" ? 3 : st == "Charging" ? 6 : 2;
      bat = JRec::object();
      bat["porcentaje"] = pct;
      bat["estado"] = estado;
      break;
    }
    closedir(d);
  }
  r["bateria"] = bat;
  // Physical adapters that are up, with a hardware address and an IPv4 address.
  JRec red = nullptr;
  ifaddrs* ifa = nullptr;
  if (getifaddrs(&ifa) == 0) {
    std::map<std::string, std::string> macs, ips;
    std::vector<std::string> order;
    for (ifaddrs* p = ifa; p; p = p->ifa_next) {
      if (!p->ifa_addr || !(p->ifa_flags & IFF_UP) || (p->ifa_flags & IFF_LOOPBACK)) continue;
      std::string n = p->ifa_name;
      if (p->ifa_addr->sa_family == AF_INET && !ips.count(n)) {
        char b[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr, b, sizeof b);
        ips[n] = b;
        order.push_back(n);
      }
    }
    for (const auto& n : order) {
      std::string addr = trim(leerTodo("/sys/class/net/" + n + "/address"));
      struct stat st;
      if (addr.size() != 17 || addr == "00:00:00:00:00:00") continue;
      if (::stat(("/sys/class/net/" + n + "/device").c_str(), &st) != 0) continue;
      unsigned char m[6];
      if (sscanf(addr.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) != 6) continue;
      JRec a = JRec::object();
      a["nombre"] = validUtf8(n);
      a["mac"] = macText(m);
      a["ip"] = ips[n];
      a["velocidad"] = velocidadTexto(n);
      if (red.is_null()) red = JRec::array();
      red.push_back(a);
    }
    freeifaddrs(ifa);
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

std::vector<std::vector<std::string>> volumenPactl(const std::string& a, int cambio, int actual) {
  const std::string sink = "@DEFAULT_SINK@";
  if (a == "silenciar") return {{"pactl", "set-sink-mute", sink, "toggle"}};
  if (a == "fijar") return {{"pactl", "set-sink-volume", sink, std::to_string(cambio) + "%"}};
  if (a == "bajar") return {{"pactl", "set-sink-volume", sink, "-" + std::to_string(cambio) + "%"}};
  if (a == "subir") {
    // The volume keys stop at 100 %; pactl would go beyond it.
    if (actual >= 0) return {{"pactl", "set-sink-volume", sink, std::to_string(std::min(100, actual + cambio)) + "%"}};
    return {{"pactl", "set-sink-volume", sink, "+" + std::to_string(cambio) + "%"}};
  }
  return {};
}

std::vector<std::vector<std::string>> volumenAmixer(const std::string& a, int cambio) {
  if (a == "silenciar") return {{"amixer", "-q", "sset", "Master", "toggle"}};
  if (a == "fijar") return {{"amixer", "-q", "sset", "Master", std::to_string(cambio) + "%"}};
  if (a == "bajar") return {{"amixer", "-q", "sset", "Master", std::to_string(cambio) + "%-"}};
  if (a == "subir") return {{"amixer", "-q", "sset", "Master", std::to_string(cambio) + "%+"}};
  return {};
}

namespace {
bool correrTodos(const std::vector<std::vector<std::string>>& cmds) {
  for (const auto& c : cmds) {
    std::string prog = findProgram(c[0]);
    if (prog.empty()) return false;
    std::vector<std::string> rest(c.begin() + 1, c.end());
    if (!vtCorrerOculto(5000, prog, rest)) return false;
  }
  return true;
}

// The first volume in percent that pactl reports for the default sink (-1 when unknown).
int pactlActual() {
  std::string prog = findProgram("pactl");
  if (prog.empty()) return -1;
  auto out = vtCorrerOculto(5000, prog, {"get-sink-volume", "@DEFAULT_SINK@"});
  if (!out) return -1;
  auto k = out->find('%');
  if (k == std::string::npos) return -1;
  size_t b = k;
  while (b > 0 && isdigit(static_cast<unsigned char>((*out)[b - 1]))) b--;
  int64_t v;
  if (b == k || !parseInt(out->substr(b, k - b), v)) return -1;
  return static_cast<int>(v);
}
}  // namespace

Result<ToolResult> tVolumen(Json& args) {
  auto plan = volumenPlan(args);
  if (!plan) return fail(plan.error().msg);
  std::string a = sArg(args, "accion", "");
  int cambio = a == "fijar" ? plan->nivel : (a == "subir" || a == "bajar") ? plan->pasos[0].veces * 2 : 0;
  bool hecho = false;
  if (!(a == "subir" || a == "bajar") || cambio > 0) {
    auto pa = volumenPactl(a, cambio, a == "subir" ? pactlActual() : -1);
    if (!pa.empty()) hecho = correrTodos(pa) || correrTodos(volumenAmixer(a, cambio));
  } else {
    hecho = true;  // nothing to press
  }
  if (!hecho) {
    // Media keys, or no mixer here: the keys themselves, as the desktop handles them.
    for (const auto& p : plan->pasos) {
      for (int i = 0; i < p.veces; i++) {
        sendKey(p.vk, false);
        sendKey(p.vk, true);
        clk::sleep(clk::Ms(8));
      }
    }
  }
  return txt(plan->respuesta);
}

// ---- clipboard, speech, notices -----------------------------------------------------------

std::string portapapelesLeerScript() { return "Get-Clipboard -Raw"; }
std::string portapapelesEscribirScript(const std::string& texto) {
  return "$t = [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('" + base64Encode(texto) +
         "'))\nSet-Clipboard -Value $t";
}

Result<ToolResult> tPortapapelesLeer(Json&) {
  auto r = clipboardGet();
  if (!r) return fail(r.error().msg);
  return txt(trim(validUtf8(*r)));
}

Result<ToolResult> tPortapapelesEscribir(Json& args) {
  if (auto r = clipboardSet(sArg(args, "texto", "")); !r) return fail(r.error().msg);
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
      hablarRunner(prog.empty() ? "espeak-ng" : prog, hablarArgs(path, rate), 300000);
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

std::string energiaComandoLinux(const std::string& a) {
  if (a == "apagar") return "systemctl poweroff";
  if (a == "reiniciar") return "systemctl reboot";
  if (a == "hibernar") return "systemctl hibernate";
  if (a == "suspender") return "systemctl suspend";
  if (a == "apagar_pantalla") return "xset dpms force off";
  if (a == "cerrar_sesion") {
    // Only a plain session id enters the line; otherwise all sessions of this user end.
    const char* id = getenv("XDG_SESSION_ID");
    std::string s = id ? id : "";
    bool plain = !s.empty() && s.size() < 64;
    for (char c : s) plain = plain && isalnum(static_cast<unsigned char>(c));
    if (plain) return "loginctl terminate-session " + s;
    return "loginctl terminate-user " + std::to_string(getuid());
  }
  return "";
}

Result<ToolResult> tEnergia(Json& args) {
  std::string a = sArg(args, "accion", "");
  int64_t segs = satInt(nArg(args, "segundos", 5), 5, 0, 315360000);
  if (a != "cancelar" && a != "apagar_pantalla" && a != "bloquear") {
    if (auto c = needConfirm("energia", "La IA quiere: " + upper(a) + " la PC"); !c) return fail(c.error().msg);
  }
  std::string done = "Energía: " + a + " ✓";
  if (a == "apagar" || a == "reiniciar") {
    std::string cmd = energiaComandoLinux(a);
    std::shared_ptr<std::stop_source> prev, mine;
    {
      std::lock_guard l(pendienteMu);
      prev = std::move(pendiente);
      if (segs > 0) pendiente = mine = std::make_shared<std::stop_source>();
    }
    if (prev) prev->request_stop();  // a new order replaces the one pending, as shutdown /t does
    if (segs == 0) {
      RunOut r = energiaRunner(cmd, 20000);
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
      energiaRunner(cmd, 20000);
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
    if (auto r = energiaBloquear(); !r) return fail(r.error().msg);
    return txt(done);
  }
  if (a == "cerrar_sesion" || a == "hibernar" || a == "suspender" || a == "apagar_pantalla") {
    std::string cmd = energiaComandoLinux(a);
    int wait = a == "apagar_pantalla" ? 500 : 2000;
    vtTareaEn(kTareaSistema, clk::Ms(wait), [cmd] { energiaRunner(cmd, 20000); });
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
  ifaddrs* ifa = nullptr;
  if (getifaddrs(&ifa) != 0) return out;
  for (ifaddrs* p = ifa; p; p = p->ifa_next) {
    if (!p->ifa_addr || !p->ifa_netmask) continue;
    IfV4 i;
    i.name = p->ifa_name;
    i.up = p->ifa_flags & IFF_UP;
    i.loopback = p->ifa_flags & IFF_LOOPBACK;
    if (p->ifa_addr->sa_family == AF_INET) {
      i.addr = ntohl(reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr);
      i.mask = ntohl(reinterpret_cast<sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr);
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      // An IPv4-mapped address counts as IPv4; its mask is the last 32 bits.
      auto* a6 = reinterpret_cast<sockaddr_in6*>(p->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) continue;
      auto* m6 = reinterpret_cast<sockaddr_in6*>(p->ifa_netmask);
      uint32_t a, m;
      memcpy(&a, a6->sin6_addr.s6_addr + 12, 4);
      memcpy(&m, m6->sin6_addr.s6_addr + 12, 4);
      i.addr = ntohl(a);
      i.mask = ntohl(m);
    } else {
      continue;
    }
    out.push_back(i);
  }
  freeifaddrs(ifa);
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

std::function<std::vector<std::string>(const std::string&)> wolDestinosFn = [](const std::string& extra) {
  return wolDestinos(extra, interfacesV4());
};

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
  auto m = parseMAC(mac);
  if (!m) return fail(m.error().msg);
  int n = sendWOLTo(magicPacket(*m), wolDestinosFn(extra), port);
  if (n == 0) return fail("no se pudo enviar el paquete");
  return n;
}

Result<ToolResult> tDespertarPc(Json& args) {
  auto n = sendWOL(sArg(args, "mac", ""), sArg(args, "difusion", ""), satInt(nArg(args, "puerto", 9), 9));
  if (!n) return fail(n.error().msg);
  return txt("Paquete mágico enviado a " + std::to_string(*n) + " direcciones de difusión");
}
