#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/main.h"
#include "core/tools.h"
#include "core/tools_base.h"
#include "core/tools_sistema.h"

namespace fs = std::filesystem;

namespace {

std::string text0(const Result<ToolResult>& r) {
  if (!r) return "<error: " + r.error().msg + ">";
  if (r->content.empty()) return "<sin contenido>";
  return r->content[0].value("text", "<sin texto>");
}
std::string errOf(const Result<ToolResult>& r) { return r ? "<sin error>" : r.error().msg; }
Result<ToolResult> run(Result<ToolResult> (*fn)(Json&), Json args) { return fn(args); }

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A fresh configuration, a private HOME and a confirmation box that records its questions.
class Sistema : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vanto-sistema-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/.config").c_str(), 1);
    {
      std::unique_lock l(cfgMu);
      cfg = Config{};
    }
    savedBox_ = confirmBox;
    confirmBox = [this](const std::string& text, const std::string&, uint32_t, uint32_t) {
      std::lock_guard l(mu_);
      asked_.push_back(text);
      return answer_;
    };
  }
  void TearDown() override {
    vtTareasParar();
    confirmBox = savedBox_;
    clk::setScale(1);
    {
      std::unique_lock l(cfgMu);
      cfg = Config{};
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> asked() {
    std::lock_guard l(mu_);
    return asked_;
  }
  static void set(bool Config::*sw, bool on) {
    std::unique_lock l(cfgMu);
    cfg.*sw = on;
  }

  std::string dir_;
  std::mutex mu_;
  std::vector<std::string> asked_;
  int answer_ = 6;
  decltype(confirmBox) savedBox_;
};

// The process runner of the platform layer is in place (not its placeholder).
bool runnerReady() { return runHidden(5000, "true").err.empty(); }

// ---- ejecutar_comando ---------------------------------------------------------------------

TEST(ComandoLineas, WindowsConsoleLinesAsText) {
  EXPECT_EQ(runCmdLinea("dir C:\\ & echo \"x\""), "cmd.exe /S /C \"chcp 65001 >nul & dir C:\\ & echo \"x\"\"");
  EXPECT_EQ(detachedCmdLinea("notepad a.txt"), "cmd.exe /S /C \"notepad a.txt\"");
}

TEST(ComandoLineas, OutputIsValidUtf8AndCutOnACharacter) {
  EXPECT_EQ(salidaComando("hola\xff"), "hola\xEF\xBF\xBD");
  std::string big(200000, 'x');
  EXPECT_EQ(salidaComando(big), std::string(120000, 'x') + "\n…(salida recortada)");
  std::string exact(120000, 'x');
  EXPECT_EQ(salidaComando(exact), exact);
  // "é" straddles the cut: it is dropped whole.
  std::string straddle = std::string(119999, 'a') + "é" + std::string(10, 'b');
  EXPECT_EQ(salidaComando(straddle), std::string(119999, 'a') + "\n…(salida recortada)");
}

TEST_F(Sistema, CommandAnswersExitCodeThenOutput) {
  if (!runnerReady()) GTEST_SKIP() << "the platform's process runner is not built in";
  struct Case {
    Json args;
    std::string want;
  } cases[] = {
      {{{"comando", "printf 'hola\\n'; exit 3"}}, "Código de salida: 3\nhola\n"},
      {{{"comando", "printf 'ñ\\377'"}, {"shell", "cmd"}}, "Código de salida: 0\nñ\xEF\xBF\xBD"},
      // Only the exact word "powershell" picks PowerShell; "PowerShell" runs in the system shell.
      {{{"comando", "echo shell"}, {"shell", "PowerShell"}, {"tiempo_max", 1000}}, "Código de salida: 0\nshell\n"},
      {{{"comando", "echo err >&2"}, {"tiempo_max", 0}}, "Código de salida: 0\nerr\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = run(tEjecutarComando, c.args);
    ASSERT_TRUE(r) << errOf(r);
    EXPECT_FALSE(r->isError);
    EXPECT_EQ(text0(r), c.want);
  }
  auto big = run(tEjecutarComando, {{"comando", "head -c 200000 /dev/zero | tr '\\0' y"}});
  EXPECT_EQ(text0(big), "Código de salida: 0\n" + std::string(120000, 'y') + "\n…(salida recortada)");
}

TEST_F(Sistema, CommandTimeOutEndsTheWholeGroupAndFlagsTheResult) {
  if (!runnerReady()) GTEST_SKIP() << "the platform's process runner is not built in";
  std::string pidFile = dir_ + "/hijo.pid";
  auto r = run(tEjecutarComando,
               {{"comando", "sleep 60 & echo $! > " + pidFile + "; echo antes; wait"}, {"tiempo_max", 1}});
  ASSERT_TRUE(r) << errOf(r);
  EXPECT_TRUE(r->isError);
  EXPECT_EQ(text0(r), "Error: tiempo de espera agotado\nantes\n");
  int64_t pid = 0;
  ASSERT_TRUE(parseInt(trim(readAll(pidFile)), pid));
  // The background child of the shell went with it (allow the kernel a moment to reap it).
  bool gone = false;
  for (int i = 0; i < 200 && !gone; i++) {
    std::string st = readAll("/proc/" + std::to_string(pid) + "/stat");
    gone = st.empty() || st.find(") Z ") != std::string::npos;
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone) << "pid " << pid << " still runs";
}

TEST_F(Sistema, CommandInBackgroundAnswersAtOnceWithThePid) {
  if (!runnerReady()) GTEST_SKIP() << "the platform's process runner is not built in";
  std::string out = dir_ + "/fondo.txt";
  auto r = run(tEjecutarComando, {{"comando", "sleep 0.2; echo listo > " + out}, {"esperar", false}});
  ASSERT_TRUE(r) << errOf(r);
  std::string t = text0(r);
  ASSERT_TRUE(startsWith(t, "Iniciado en segundo plano, PID ")) << t;
  int64_t pid;
  EXPECT_TRUE(parseInt(t.substr(std::string("Iniciado en segundo plano, PID ").size()), pid));
  EXPECT_GT(pid, 0);
  for (int i = 0; i < 500 && trim(readAll(out)) != "listo"; i++) usleep(10000);
  EXPECT_EQ(trim(readAll(out)), "listo");
}

TEST_F(Sistema, CommandAsksFirstAndARefusalRunsNothing) {
  set(&Config::confirm_comandos, true);
  answer_ = 7;
  std::string marker = dir_ + "/no-debe-existir";
  auto r = run(tEjecutarComando, {{"comando", "touch " + marker}, {"shell", "PowerShell"}});
  EXPECT_EQ(errOf(r), "la persona en la PC rechazó la acción (o no respondió en 60 s)");
  ASSERT_EQ(asked().size(), 1u);
  EXPECT_EQ(asked()[0], "La IA quiere ejecutar (PowerShell):\ntouch " + marker + "\n\n(Sin respuesta en 60 s se cancela)");
  EXPECT_FALSE(fs::exists(marker));
}

// ---- volumen ------------------------------------------------------------------------------

TEST(Volumen, PlanTable) {
  struct Case {
    Json args;
    std::vector<std::pair<uint16_t, int>> presses;
    std::string answer;
  } cases[] = {
      {{{"accion", "fijar"}, {"nivel", 37}}, {{0xAE, 50}, {0xAF, 18}}, "Volumen fijado en ~36%"},
      {{{"accion", "fijar"}, {"nivel", 150}}, {{0xAE, 50}, {0xAF, 50}}, "Volumen fijado en ~100%"},
      {{{"accion", "fijar"}, {"nivel", -5}}, {{0xAE, 50}, {0xAF, 0}}, "Volumen fijado en ~0%"},
      {{{"accion", "fijar"}}, {{0xAE, 50}, {0xAF, 25}}, "Volumen fijado en ~50%"},
      {{{"accion", "fijar"}, {"nivel", "NaN"}}, {{0xAE, 50}, {0xAF, 25}}, "Volumen fijado en ~50%"},
      {{{"accion", "subir"}}, {{0xAF, 5}}, "Volumen: subir"},
      {{{"accion", "subir"}, {"pasos", 1e9}}, {{0xAF, 50}}, "Volumen: subir"},
      {{{"accion", "bajar"}, {"pasos", 2.9}}, {{0xAE, 2}}, "Volumen: bajar"},
      {{{"accion", "bajar"}, {"pasos", -3}}, {{0xAE, 0}}, "Volumen: bajar"},
      {{{"accion", "silenciar"}}, {{0xAD, 1}}, "Volumen: silenciar"},
      {{{"accion", "play_pausa"}}, {{0xB3, 1}}, "Volumen: play_pausa"},
      {{{"accion", "siguiente"}}, {{0xB0, 1}}, "Volumen: siguiente"},
      {{{"accion", "anterior"}}, {{0xB1, 1}}, "Volumen: anterior"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto p = volumenPlan(c.args);
    ASSERT_TRUE(p) << p.error().msg;
    std::vector<std::pair<uint16_t, int>> got;
    for (auto& s : p->pasos) got.push_back({s.vk, s.veces});
    EXPECT_EQ(got, c.presses);
    EXPECT_EQ(p->respuesta, c.answer);
  }
  for (std::string bad : {"", "SUBIR", "mute"}) {
    auto p = volumenPlan(Json{{"accion", bad}});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().msg, "acción inválida");
  }
  EXPECT_EQ(errOf(run(tVolumen, {{"accion", "x"}})), "acción inválida");
}

// Against the real sound server, when this machine has one.
TEST(Volumen, RealPulseServerWhenPresent) {
  std::string pactl = findProgram("pactl");
  if (pactl.empty() || !vtCorrerOculto(5000, pactl, {"info"})) GTEST_SKIP() << "no pactl or no sound server";
  auto level = [&] {
    auto o = vtCorrerOculto(5000, pactl, {"get-sink-volume", "@DEFAULT_SINK@"});
    if (!o) return -1;
    auto k = o->find('%');
    size_t b = k;
    while (b > 0 && isdigit(static_cast<unsigned char>((*o)[b - 1]))) b--;
    return std::atoi(o->substr(b, k - b).c_str());
  };
  int before = level();
  EXPECT_EQ(text0(run(tVolumen, {{"accion", "fijar"}, {"nivel", 37}})), "Volumen fijado en ~36%");
  EXPECT_EQ(level(), 36);
  EXPECT_EQ(text0(run(tVolumen, {{"accion", "subir"}, {"pasos", 3}})), "Volumen: subir");
  EXPECT_EQ(level(), 42);
  run(tVolumen, {{"accion", "subir"}, {"pasos", 50}});
  EXPECT_EQ(level(), 100);
  if (before >= 0) vtCorrerOculto(5000, pactl, {"set-sink-volume", "@DEFAULT_SINK@", std::to_string(before) + "%"});
}

// ---- clipboard, speech, notices, summary --------------------------------------------------

TEST(Scripts, ClipboardAndSpeechScriptsCarryTextAsBase64) {
  EXPECT_EQ(portapapelesLeerScript(), "Get-Clipboard -Raw");
  std::string t = "it's ñ'; Remove-Item";
  EXPECT_EQ(portapapelesEscribirScript(t),
            "$t = [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('" + base64Encode(t) +
                "'))\nSet-Clipboard -Value $t");
  std::string h = hablarScript(t, -7);
  EXPECT_NE(h.find("$s.Rate = -7\n"), std::string::npos);
  EXPECT_NE(h.find("FromBase64String('" + base64Encode(t) + "')"), std::string::npos);
  EXPECT_EQ(h.find("Remove-Item"), std::string::npos);
  EXPECT_NE(h.find("Culture.Name -like 'es*'"), std::string::npos);
  EXPECT_NE(h.find("Add-Type -AssemblyName System.Speech"), std::string::npos);
}

TEST(Scripts, SystemSummaryScriptFieldsInOrder) {
  std::string s = infoSistemaScript();
  size_t at = 0;
  for (auto f : {"equipo =", "usuario =", "windows =", "cpu =", "nucleos =", "uso_cpu =", "ram_total_gb =",
                 "ram_libre_gb =", "encendida_desde =", "discos =", "bateria =", "red ="}) {
    size_t k = s.find(std::string("\n ") + f, at);
    ASSERT_NE(k, std::string::npos) << f;
    at = k;
  }
  EXPECT_TRUE(endsWith(s, "ConvertTo-Json -Depth 4"));
  EXPECT_NE(s.find("DriveType=3"), std::string::npos);
  EXPECT_NE(s.find("'sin batería'"), std::string::npos);
}

TEST(InfoSistema, LinuxSummaryHasTheFieldsInOrder) {
  clk::setScale(0.01);
  auto r = run(tInfoSistema, Json::object());
  clk::setScale(1);
  ASSERT_TRUE(r) << errOf(r);
  auto j = parseJSONOrdered(text0(r));
  ASSERT_TRUE(j) << text0(r);
  std::vector<std::string> keys;
  for (auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"equipo", "usuario", "windows", "cpu", "nucleos", "uso_cpu", "ram_total_gb",
                                            "ram_libre_gb", "encendida_desde", "discos", "bateria", "red"}));
  EXPECT_EQ((*j)["equipo"], hostName());
  EXPECT_GT((*j)["nucleos"].get<int>(), 0);
  EXPECT_GT((*j)["ram_total_gb"].get<double>(), 0);
  EXPECT_EQ((*j)["encendida_desde"].get<std::string>().size(), 16u);
  ASSERT_TRUE((*j)["discos"].is_array());
  EXPECT_EQ((*j)["discos"][0]["unidad"], "/");
  std::vector<std::string> dk;
  for (auto& [k, v] : (*j)["discos"][0].items()) dk.push_back(k);
  EXPECT_EQ(dk, (std::vector<std::string>{"unidad", "total_gb", "libre_gb"}));
  EXPECT_TRUE((*j)["bateria"].is_object() || (*j)["bateria"] == "sin batería");
  EXPECT_TRUE((*j)["red"].is_null() || (*j)["red"].is_array());
}

TEST_F(Sistema, SpeechAnswersAtOnceAndSpeaksTheTextFromAFile) {
  auto saved = hablarRunner;
  std::mutex m;
  std::vector<std::string> gotArgs;
  std::string gotText;
  hablarRunner = [&](const std::string& prog, const std::vector<std::string>& args, int ms) {
    std::lock_guard l(m);
    gotArgs = args;
    gotText = readAll(args.back());
    EXPECT_EQ(ms, 300000);
    EXPECT_NE(prog.find("espeak-ng"), std::string::npos);
  };
  EXPECT_EQ(text0(run(tHablar, {{"texto", "-hola ñ"}, {"velocidad", 10}})), "Hablando…");
  vtTareasEsperar(kTareaSistema);
  hablarRunner = saved;
  std::lock_guard l(m);
  EXPECT_EQ(gotText, "-hola ñ");
  ASSERT_EQ(gotArgs.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(gotArgs.begin(), gotArgs.end() - 1),
            (std::vector<std::string>{"-v", "es", "-s", "450", "-f"}));
  EXPECT_FALSE(fs::exists(gotArgs.back())) << "the text file is removed after speaking";
}

TEST(Hablar, RatesAndTheRealSynthesizer) {
  EXPECT_EQ(hablarArgs("f", 0)[3], "175");
  EXPECT_EQ(hablarArgs("f", -10)[3], "80");
  EXPECT_EQ(hablarArgs("f", 99999)[3], "450");
  std::string espeak = findProgram("espeak-ng");
  if (espeak.empty()) GTEST_SKIP() << "no espeak-ng";
  char tmpl[] = "/tmp/vanto-voz-XXXXXX";
  std::string d = mkdtemp(tmpl);
  std::ofstream(d + "/t.txt") << "hola, ¿qué tal?";
  auto args = hablarArgs(d + "/t.txt", 2);
  args.insert(args.begin(), {"-w", d + "/voz.wav"});
  auto r = vtCorrerOculto(30000, espeak, args);
  if (!r && r.error().msg == "no disponible en esta plataforma") GTEST_SKIP() << "no process runner yet";
  EXPECT_TRUE(r) << (r ? "" : r.error().msg);
  EXPECT_GT(fs::file_size(d + "/voz.wav"), 1000u);
  fs::remove_all(d);
}

// On the shared desktop's clipboard: an X11 suite, so it never runs beside another test that pastes.
TEST(PortapapelesX11, RoundTripThroughTheDesktop) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  auto probe = clipboardSet("x");
  if (!probe && probe.error().msg == "no disponible en esta plataforma") GTEST_SKIP() << "no clipboard yet";
  std::string t = "  hola ñandú € \n";
  EXPECT_EQ(text0(run(tPortapapelesEscribir, {{"texto", t}})), "Copiado al portapapeles");
  EXPECT_EQ(text0(run(tPortapapelesLeer, Json::object())), "hola ñandú €");
}

TEST(Notificar, AnswersShown) {
  // The notice box would stay two minutes on the shared desktop and take the focus from the tests
  // that type there: this test only checks the tool's answer, so it shows the box on no display.
  unsetenv("DISPLAY");
  EXPECT_EQ(text0(run(tNotificar, {{"mensaje", "hola"}})), "Mensaje mostrado");
}

// ---- energia ------------------------------------------------------------------------------

// Power commands go to a recorder, never to the machine.
class Energia : public Sistema {
 protected:
  void SetUp() override {
    Sistema::SetUp();
    savedRunner_ = energiaRunner;
    savedLock_ = energiaBloquear;
    energiaRunner = [this](const std::string& cmd, int ms) {
      std::lock_guard l(mu_);
      ran_.push_back(cmd);
      EXPECT_EQ(ms, 20000);
      return RunOut{"", 0, runnerErr_};
    };
    energiaBloquear = [this]() -> Status {
      std::lock_guard l(mu_);
      ran_.push_back("<bloquear>");
      return ok();
    };
    clk::setScale(0.001);
  }
  void TearDown() override {
    vtTareasParar();
    energiaRunner = savedRunner_;
    energiaBloquear = savedLock_;
    Sistema::TearDown();
  }
  std::vector<std::string> ran() {
    std::lock_guard l(mu_);
    return ran_;
  }
  std::vector<std::string> ran_;
  std::string runnerErr_;
  decltype(energiaRunner) savedRunner_;
  decltype(energiaBloquear) savedLock_;
};

TEST_F(Energia, ActionsAskWhenTheyShouldAndRunTheirCommand) {
  set(&Config::confirm_energia, true);
  const char* was = std::getenv("XDG_SESSION_ID");
  std::string old = was ? was : "";
  setenv("XDG_SESSION_ID", "c7", 1);
  struct Case {
    std::string accion;
    Json segundos;
    bool asks;
    std::string cmd;  // "" none
    std::string err;
  } cases[] = {
      {"apagar", -5, true, "systemctl poweroff", ""},
      {"reiniciar", 0, true, "systemctl reboot", ""},
      {"apagar", 1, true, "systemctl poweroff", ""},  // after its delay
      {"suspender", nullptr, true, "systemctl suspend", ""},
      {"hibernar", nullptr, true, "systemctl hibernate", ""},
      {"cerrar_sesion", nullptr, true, "loginctl terminate-session c7", ""},
      {"bloquear", nullptr, false, "<bloquear>", ""},
      {"cancelar", nullptr, false, "", ""},
      {"apagar_pantalla", nullptr, false, "xset dpms force off", ""},
      {"formatear", nullptr, true, "", "acción inválida"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accion);
    {
      std::lock_guard l(mu_);
      asked_.clear();
      ran_.clear();
    }
    Json a = {{"accion", c.accion}};
    if (!c.segundos.is_null()) a["segundos"] = c.segundos;
    auto r = run(tEnergia, a);
    vtTareasEsperar(kTareaSistema);
    if (c.err.empty()) {
      EXPECT_EQ(text0(r), "Energía: " + c.accion + " ✓");
    } else {
      EXPECT_EQ(errOf(r), c.err);
    }
    auto q = asked();
    EXPECT_EQ(q.size(), c.asks ? 1u : 0u);
    if (c.asks && !q.empty()) {
      EXPECT_EQ(q[0], "La IA quiere: " + upper(c.accion) + " la PC\n\n(Sin respuesta en 60 s se cancela)");
    }
    auto done = ran();
    if (c.cmd.empty()) {
      EXPECT_TRUE(done.empty());
    } else {
      ASSERT_EQ(done.size(), 1u);
      EXPECT_TRUE(startsWith(done[0], c.cmd)) << done[0];
    }
  }
  if (was) setenv("XDG_SESSION_ID", old.c_str(), 1);
  else unsetenv("XDG_SESSION_ID");
}

// Signing out ends this desktop's session only; without a plain session id nothing is ended
// (and the owner is not even asked).
TEST_F(Energia, SignOutEndsOnlyTheCurrentSession) {
  const char* was = std::getenv("XDG_SESSION_ID");
  std::string old = was ? was : "";
  struct Case {
    const char* id;  // nullptr: unset
    std::string line;
  } cases[] = {{"c2", "loginctl terminate-session c2"}, {nullptr, ""}, {"", ""}, {"1; reboot", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id ? c.id : "(sin id)");
    if (c.id) setenv("XDG_SESSION_ID", c.id, 1);
    else unsetenv("XDG_SESSION_ID");
    EXPECT_EQ(powerCommandLine("cerrar_sesion"), c.line);
    if (c.line.empty()) {
      {
        std::lock_guard l(mu_);
        asked_.clear();
      }
      EXPECT_EQ(errOf(run(tEnergia, {{"accion", "cerrar_sesion"}})),
                "no se pudo cerrar la sesión: no se sabe cuál es la sesión de este escritorio");
      EXPECT_TRUE(asked().empty());
    }
  }
  if (was) setenv("XDG_SESSION_ID", old.c_str(), 1);
  else unsetenv("XDG_SESSION_ID");
  EXPECT_TRUE(ran().empty());
}

TEST_F(Energia, RefusalRunsNothingAndSwitchOffNeverAsks) {
  set(&Config::confirm_energia, true);
  answer_ = 32000;
  EXPECT_EQ(errOf(run(tEnergia, {{"accion", "apagar"}, {"segundos", 0}})),
            "la persona en la PC rechazó la acción (o no respondió en 60 s)");
  EXPECT_TRUE(ran().empty());
  set(&Config::confirm_energia, false);
  EXPECT_TRUE(run(tEnergia, {{"accion", "apagar"}, {"segundos", 0}}));
  EXPECT_TRUE(asked().size() == 1u);
  EXPECT_EQ(ran(), std::vector<std::string>{"systemctl poweroff"});
}

TEST_F(Energia, CancelStopsAPendingPowerOffAndRunnerErrorsAreErrors) {
  EXPECT_TRUE(run(tEnergia, {{"accion", "apagar"}, {"segundos", 3600}}));
  EXPECT_TRUE(run(tEnergia, {{"accion", "cancelar"}}));
  vtTareasEsperar(kTareaSistema);
  EXPECT_TRUE(ran().empty());
  // A newer order replaces the pending one.
  EXPECT_TRUE(run(tEnergia, {{"accion", "apagar"}, {"segundos", 3600}}));
  EXPECT_TRUE(run(tEnergia, {{"accion", "reiniciar"}, {"segundos", 1}}));
  vtTareasEsperar(kTareaSistema);
  EXPECT_EQ(ran(), std::vector<std::string>{"systemctl reboot"});
  runnerErr_ = "tiempo de espera agotado";
  EXPECT_EQ(errOf(run(tEnergia, {{"accion", "apagar"}, {"segundos", 0}})), "tiempo de espera agotado");
}

TEST(EnergiaWindows, ConsoleLines) {
  EXPECT_EQ(energiaComandoWindows("apagar", 0), "shutdown /s /f /t 0");
  EXPECT_EQ(energiaComandoWindows("reiniciar", 315360000), "shutdown /r /f /t 315360000");
  EXPECT_EQ(energiaComandoWindows("cancelar", 5), "shutdown /a");
  EXPECT_EQ(energiaComandoWindows("cerrar_sesion", 5), "shutdown /l");
  EXPECT_EQ(energiaComandoWindows("hibernar", 5), "shutdown /h");
  EXPECT_EQ(energiaComandoWindows("suspender", 5), "rundll32.exe powrprof.dll,SetSuspendState 0,1,0");
  EXPECT_EQ(energiaComandoWindows("bloquear", 5), "");
}

// ---- despertar_pc -------------------------------------------------------------------------

TEST(WakeOnLan, ParseMacTable) {
  const std::array<uint8_t, 6> want = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  for (std::string ok : {"AA:BB:CC:DD:EE:FF", "aa-bb-cc-dd-ee-ff", "AABB.CCDD.EEFF", "AABBCCDDEEFF", " aa bb cc dd ee ff ",
                         "aA:bB-Cc.dD eE:Ff"}) {
    auto m = parseMAC(ok);
    ASSERT_TRUE(m) << ok;
    EXPECT_EQ(*m, want) << ok;
  }
  for (std::string bad : {"AA:BB:CC:DD:EE", "AA:BB:CC:DD:EE:FF:00", "GG:BB:CC:DD:EE:FF", "", "AABBCCDDEEF", "AA_BB_CC_DD_EE_FF",
                          "+A:BB:CC:DD:EE:FF"}) {
    auto m = parseMAC(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_EQ(m.error().msg, "MAC inválida");
  }
}

TEST(WakeOnLan, PacketAndTargets) {
  std::string pk = magicPacket({1, 2, 3, 4, 5, 6});
  ASSERT_EQ(pk.size(), 102u);
  EXPECT_EQ(pk.substr(0, 6), std::string(6, '\xFF'));
  for (int i = 0; i < 16; i++) EXPECT_EQ(pk.substr(6 + 6 * i, 6), "\x01\x02\x03\x04\x05\x06");
  std::vector<IfV4> ifs = {
      {"lo", 0x7F000001, 0xFF000000, true, true},
      {"eth0", 0xC0A80125, 0xFFFFFF00, true, false},   // 192.168.1.37/24
      {"eth1", 0x0A000005, 0xFFFF0000, false, false},  // down
      {"wlan", 0xC0A80142, 0xFFFFFF00, true, false},   // same network as eth0
      {"tun", 0x0A080001, 0xFFFFFFFC, true, false},    // 10.8.0.1/30
  };
  EXPECT_EQ(wolDestinos("", ifs), (std::vector<std::string>{"255.255.255.255", "192.168.1.255", "10.8.0.3"}));
  EXPECT_EQ(wolDestinos("192.168.1.255", ifs), (std::vector<std::string>{"255.255.255.255", "192.168.1.255", "10.8.0.3"}));
  EXPECT_EQ(wolDestinos("127.0.0.1", {}), (std::vector<std::string>{"255.255.255.255", "127.0.0.1"}));
}

// A UDP listener on loopback catches the three packets byte for byte.
TEST(WakeOnLan, PacketsReachALoopbackListener) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int port = ntohs(a.sin_port);

  auto saved = wolDestinosFn;
  std::vector<std::string> gotExtra;
  // Only loopback: the tool's own broadcast targets never leave this machine in tests.
  wolDestinosFn = [&](const std::string& extra) {
    gotExtra.push_back(extra);
    return std::vector<std::string>{extra};
  };
  auto r = run(tDespertarPc, {{"mac", "aa-bb-cc-dd-ee-ff"}, {"difusion", "127.0.0.1"}, {"puerto", port}});
  EXPECT_EQ(text0(r), "Paquete mágico enviado a 1 direcciones de difusión");
  std::string want = magicPacket({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
  for (int i = 0; i < 3; i++) {
    pollfd pf{s, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 5000), 1) << "packet " << i;
    char buf[256];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), want);
  }
  pollfd pf{s, POLLIN, 0};
  EXPECT_EQ(poll(&pf, 1, 50), 0) << "no fourth packet";

  EXPECT_EQ(errOf(run(tDespertarPc, {{"mac", "AA:BB:CC:DD:EE"}, {"difusion", "127.0.0.1"}})), "MAC inválida");
  EXPECT_EQ(errOf(run(tDespertarPc, {{"mac", "AABBCCDDEEFF"}, {"difusion", "127.0.0.1"}, {"puerto", 70000}})),
            "no se pudo enviar el paquete");
  wolDestinosFn = saved;
  EXPECT_EQ(gotExtra.front(), "127.0.0.1");
  close(s);
}

}  // namespace
