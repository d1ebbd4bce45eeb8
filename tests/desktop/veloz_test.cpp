// The manual-control pause guard on a fake event source (explicit moments of the clock seam), the
// pause gate, the two tools with the owner's and an AI's origins, the panel route, the file and
// the owner's notices.
#include "desktop/veloz.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "core/gestos.h"
#include "core/main.h"
#include "core/tareas.h"
#include "core/tools.h"
#include "core/win32.h"
#include "desktop_util.h"
#include "tests/core/http_test_util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An origin the gate treats as an AI: during a stop its "clic" is refused while the same call from
// "panel" goes through.
const std::string kAI = "local MCP [claude]";

// The pause state, the two launchers and the hooks are globals shared by the whole process, so
// every test starts by resetting them and ends by putting the launchers back.
struct Veloz : ServerFixtureBase, ::testing::Test {
  std::vector<std::string> altos, avisos;
  std::mutex mu;
  // Member initialisers run before the constructor's body, so these two copies hold the launchers
  // as they were before the body replaces them.
  std::function<void(const std::string&)> altoAntes = vzAltoLanzar, avisoAntes = vtAvisoMostrar;
  Veloz() {
    // Mind the polarity: this switch is true when the pause is on, while the three vzSin… flags
    // are true when their feature is off.
    vzPausaMouse = true;
    vzSinLetrero = vzSinDibujos = vzSinAvisos = false;
    // Zero means "none yet" for these moments: no mouse movement, no pause or stop running, no
    // first Esc waiting for a second.
    vzUltimoMouse = vzFinPausaMouse = vzFinAlto = vzUltimoEsc = 0;
    // Both replacement launchers only record their text. They capture this, so they must not
    // outlive the fixture, and they append under mu so a call from another thread does not race
    // with another append.
    vzAltoLanzar = [this](const std::string& m) {
      std::lock_guard l(mu);
      altos.push_back(m);
    };
    vtAvisoMostrar = [this](const std::string& t) {
      std::lock_guard l(mu);
      avisos.push_back(t);
    };
    // vtAvisar holds back a key that was shown recently. Without forgetting those keys, a test
    // that counts notices could lose one to an earlier test.
    vtAvisarOlvidar();
    // The hooks must be empty before velozInicio, which leaves a gate that somebody else filled as
    // it is.
    ganchos.pausaIA = nullptr;
    ganchos.motivoPausa = nullptr;
    velozInicio();
    vtTareasParar();  // the watcher is not what these tests look at
  }
  ~Veloz() override {
    vzAltoLanzar = altoAntes;
    vtAvisoMostrar = avisoAntes;
    ganchos.pausaIA = nullptr;
    ganchos.motivoPausa = nullptr;
    vtTareasParar();
  }
  // Without "accion" the tool only reports, so this reads the state without changing it.
  std::string estado(const std::string& origin = "panel") {
    return textOf(callTool("control_manual", Json::object(), origin));
  }
};

// Compares the whole text, not a part of it: "cuatro" alone would not match the entry that carries
// the "(aviso en pantalla apagado)" suffix.
bool logHas(const std::string& accion) {
  for (const auto& e : logSnapshot())
    if (e.accion == accion) return true;
  return false;
}

// The second field says the key is Esc and the third that the event was injected, so this is a
// real press of Esc.
vzEvento escDown() { return {vzEvento::teclaAbajo, true, false}; }

}  // namespace

// Two real Esc key-downs close enough together make a stop: 400 and 500 ms apart do, 700 ms does
// not. A press that stops is used up. In the second row the one at 700 ms comes 300 ms after the
// stop and only starts a new pair, which the one at 1200 ms completes.
TEST_F(Veloz, EscTimingTable) {
  struct Paso {
    int ms;        // moment of the event
    vzEvento ev;
    bool stops;
  };
  struct Caso {
    const char* name;
    std::vector<Paso> pasos;
  } casos[] = {
      {"two presses 400 ms apart", {{0, escDown(), false}, {400, escDown(), true}}},
      {"third press 300 ms later, fourth within 650 ms of it",
       {{0, escDown(), false}, {400, escDown(), true}, {700, escDown(), false}, {1200, escDown(), true}}},
      {"presses 700 ms apart never stop", {{0, escDown(), false}, {700, escDown(), false}, {1400, escDown(), false}}},
      // Holding Esc: the keyboard's repeat sends key-downs 30 ms apart after a first delay.
      {"auto-repeat of a held Esc", {{0, escDown(), false}, {500, escDown(), true}}},
      // Raw events carry the key alone: Esc with Alt held is the same key-down.
      {"Alt then Esc",
       {{0, {vzEvento::teclaAbajo, false, false}, false}, {10, escDown(), false}, {300, escDown(), true}}},
      {"key-ups neither count nor clear",
       {{0, escDown(), false}, {100, {vzEvento::teclaArriba, true, false}, false}, {400, escDown(), true}}},
      {"another key between does not clear",
       {{0, escDown(), false}, {200, {vzEvento::teclaAbajo, false, false}, false}, {400, escDown(), true}}},
      {"injected Esc never counts",
       {{0, {vzEvento::teclaAbajo, true, true}, false}, {100, {vzEvento::teclaAbajo, true, true}, false}}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.name);
    // Rows run within moments of each other on the real clock, so the last Esc of one row would
    // otherwise pair with the first of the next.
    vzUltimoEsc = 0;
    altos.clear();
    // One real reading plus offsets gives every moment of the row, so nothing has to sleep.
    auto t0 = clk::mono();
    size_t stops = 0;
    for (const auto& p : c.pasos) {
      EXPECT_EQ(vzProcesar(p.ev, t0 + std::chrono::milliseconds(p.ms)), p.stops) << "at " << p.ms << " ms";
      if (p.stops) ++stops;
    }
    // Ties the return value to the launcher: each event that answered true launched exactly one
    // stop, and the others launched none.
    EXPECT_EQ(altos.size(), stops);
    for (const auto& a : altos) EXPECT_EQ(a, "doble Esc");
  }
}

TEST_F(Veloz, PauseSwitchedOffDisarmsMouseAndEsc) {
  vzPausaMouse = false;
  auto t0 = clk::mono();
  vzProcesar({vzEvento::mouse, false, false}, t0);
  // These two presses are 100 ms apart and would stop the AI with the switch on.
  EXPECT_FALSE(vzProcesar(escDown(), t0));
  EXPECT_FALSE(vzProcesar(escDown(), t0 + 100ms));
  EXPECT_TRUE(altos.empty());
  // The movement is not even recorded, so it cannot start a pause if the switch comes back on.
  EXPECT_EQ(vzUltimoMouse.load(), 0);
  EXPECT_EQ(vzMotivoPausaEn(t0 + 1s), "");
}

TEST_F(Veloz, MousePauseRunsThreeSecondsFromTheLastRealEvent) {
  auto t0 = clk::mono();
  vzProcesar({vzEvento::mouse, false, true}, t0);  // the agent's own pointer
  EXPECT_EQ(vzMotivoPausaEn(t0 + 1ms), "");
  vzProcesar({vzEvento::mouse, false, false}, t0);
  const std::string mouse =
      "Velmiro está usando el mouse en este momento: pausa automática. Espera 3-5 segundos, mira la pantalla con "
      "vision_en_vivo y reintenta.";
  EXPECT_EQ(vzMotivoPausaEn(t0 + 2900ms), mouse);
  // The pause now ends at 2 s + 3 s = 5 s. It still refuses at 4.9 s and is over at exactly 5 s,
  // so the end itself is outside the pause.
  vzProcesar({vzEvento::mouse, false, false}, t0 + 2s);  // moving on extends it
  EXPECT_EQ(vzMotivoPausaEn(t0 + 4900ms), mouse);
  EXPECT_EQ(vzMotivoPausaEn(t0 + 5s), "");
  // Switched off, the pause already running no longer refuses.
  vzProcesar({vzEvento::mouse, false, false}, t0 + 6s);
  // The movement at 6 s would refuse until 9 s; the switch is looked at when the reason is asked
  // for, not only when the event arrives.
  vzPausaMouse = false;
  EXPECT_EQ(vzMotivoPausaEn(t0 + 7s), "");
}

TEST_F(Veloz, StopReasonsThroughTheClock) {
  auto before = clk::mono();
  vzAlto("doble Esc");
  auto after = clk::mono();
  // vzAlto reads the clock itself, so the stop began somewhere between before and after. The
  // checks below hold only if that gap is small.
  ASSERT_LT(after - before, 100ms);
  auto stop = [](int s) {
    return "Velmiro te detuvo con doble Esc (faltan " + std::to_string(s) +
           " s). No sigas con lo que hacías: mira la pantalla con vision_en_vivo y pregúntale antes de continuar.";
  };
  EXPECT_EQ(vzMotivoPausaEn(after + 200ms), stop(30));
  EXPECT_EQ(vzMotivoPausaEn(before + 29500ms), stop(1));
  EXPECT_EQ(vzMotivoPausaEn(after + 30s), "");
  // From 30 s on, the mouse text when the mouse moved within the last 3 s.
  vzProcesar({vzEvento::mouse, false, false}, after + 29s);
  EXPECT_NE(vzMotivoPausaEn(after + 30s).find("usando el mouse"), std::string::npos);
  // The stop holds whatever the mouse-pause switch says.
  vzPausaMouse = false;
  EXPECT_EQ(vzMotivoPausaEn(after + 200ms), stop(30));
  EXPECT_EQ(vzGeneracionAlto.load() > 0, true);
  EXPECT_TRUE(logHas("IA detenida 30 s con doble Esc"));
  ASSERT_EQ(avisos.size(), 1u);
  EXPECT_EQ(avisos[0], "Detuviste a la IA (30 s). Vuelve sola después.");
}

TEST_F(Veloz, StopReleasesHeldKeysWithInputSwitchedOff) {
  std::vector<std::pair<uint16_t, bool>> keys;
  std::mutex km;
  InputSink sink{[&](const keybdInput& k) {
                   std::lock_guard l(km);
                   // The value 2 in flags is the Win32 key-up flag, so the pair's second half is
                   // true for a release.
                   keys.emplace_back(k.vk, (k.flags & 2) != 0);
                 },
                 [](const mouseInput&) {}};
  // The sink is a local object behind a global pointer, so it has to be taken out again before
  // this test returns.
  setInputSink(&sink);
  gestosInicio1();
  ASSERT_FALSE(callTool("mantener_teclas", {{"teclas", "shift"}, {"accion", "bajar"}}, "panel").isError);
  Config c = base;
  // Input is switched off only after the key is down, so the release below has to get through
  // although the tools may no longer send input.
  c.disabled["entrada"] = true;
  setCfg(c);
  int64_t gen = vzGeneracionAlto.load();
  vzAlto("doble Esc");
  setInputSink(nullptr);
  EXPECT_EQ(vzGeneracionAlto.load(), gen + 1);
  std::lock_guard l(km);
  ASSERT_FALSE(keys.empty());
  EXPECT_TRUE(keys.back().second) << "the held key came up";
  // Zero because the stop already released what was held.
  EXPECT_EQ(vtSoltarTodo(), 0);
}

TEST_F(Veloz, GateExemptionsAndRefusals) {
  // The gate is set by hand so that callTool asks this module's own function. The stop lasts 30 s,
  // which leaves time for the whole table.
  ganchos.pausaIA = vzPausaIA;
  vzAlto("doble Esc");
  struct Caso {
    std::string origin, tool;
    bool refused;
  } casos[] = {
      {kAI, "clic", true},
      {"remoto", "clic", true},
      {"vanto remoto web", "clic", true},   // an AI's order through the assistant
      {"vanto ia claude", "clic", true},
      {"vanto voz", "clic", false},
      {"vanto panel", "clic", false},
      {"panel", "clic", false},
      {"Panel visor", "clic", false},
      {kAI, "captura_pantalla", false},     // looking stays allowed
      {kAI, "control_manual", false},
      {kAI, "ver_video", false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.origin + " " + c.tool);
    ToolResult r = callTool(c.tool, Json::object(), c.origin);
    if (c.refused) {
      EXPECT_TRUE(r.isError);
      EXPECT_NE(textOf(r).find("te detuvo con doble Esc"), std::string::npos);
    } else {
      // Only the start of the answer is checked: control_manual quotes the stop's text further on
      // in a normal reply, so searching all of it would take that for a refusal.
      EXPECT_NE(textOf(r).rfind("Velmiro te detuvo", 0), 0u) << textOf(r);
    }
  }
  EXPECT_TRUE(logHas("clic"));
}

TEST_F(Veloz, ControlManualTexts) {
  EXPECT_EQ(estado(kAI),
            "Control manual activado. Último movimiento del mouse de Velmiro: nunca desde que arrancó. La IA puede "
            "actuar.");
  vzProcesar({vzEvento::mouse, false, false}, clk::mono());
  std::string s = estado(kAI);
  // Compares just the beginning, because the pause's full reason follows the state.
  EXPECT_EQ(s.rfind("Control manual activado. Último movimiento del mouse de Velmiro: hace 0 s. Velmiro está usando",
                    0),
            0u)
      << s;
  EXPECT_FALSE(fs::exists(vzCfgPath())) << "the file waits for the first change";
}

TEST_F(Veloz, AIMayOnlyAskTheState) {
  ganchos.pausaIA = vzPausaIA;
  vzAlto("doble Esc");
  for (const char* a : {"activar", "desactivar", "reanudar"}) {
    SCOPED_TRACE(a);
    ToolResult r = callTool("control_manual", {{"accion", a}}, kAI);
    EXPECT_TRUE(r.isError);
    EXPECT_NE(textOf(r).find("Solo Velmiro"), std::string::npos);
  }
  // The texts above show the refusal; these checks show that it came before anything was changed,
  // with the switch still on and the stop still running.
  EXPECT_TRUE(vzPausaMouse.load());
  EXPECT_NE(vzFinAlto.load(), 0);
  // Nor can it switch the mouse pause off by the other tool.
  ToolResult r = callTool("pantalla_avisos", {{"pausa_mouse", false}}, kAI);
  EXPECT_TRUE(r.isError);
  EXPECT_TRUE(vzPausaMouse.load());
  EXPECT_FALSE(fs::exists(vzCfgPath()));
  // Switching it on is harmless.
  EXPECT_FALSE(callTool("pantalla_avisos", {{"pausa_mouse", true}, {"modo", "estado"}}, "panel").isError);
}

TEST_F(Veloz, ReanudarAgainstDesactivarDuringAStop) {
  ganchos.pausaIA = vzPausaIA;
  vzAlto("doble Esc");
  EXPECT_NE(estado("panel").find("te detuvo con doble Esc"), std::string::npos);
  // desactivar leaves the stop running.
  std::string s = textOf(callTool("control_manual", {{"accion", "desactivar"}}, "panel"));
  // The answer carries both facts: the mouse switch is now off, and the stop goes on refusing.
  EXPECT_EQ(s.rfind("Control manual desactivado.", 0), 0u);
  EXPECT_NE(s.find("te detuvo con doble Esc"), std::string::npos);
  EXPECT_TRUE(callTool("captura_pantalla", Json::object(), kAI).isError == false);
  EXPECT_TRUE(callTool("clic", Json::object(), kAI).isError);
  // The file stores the opposite of vzPausaMouse, so "desactivado" is true when the pause is off.
  EXPECT_EQ(readFile(vzCfgPath()).value_or(""),
            R"({"desactivado":true,"sin_avisos":false,"sin_dibujos":false,"sin_letrero":false})");
  // reanudar ends it at once and saves nothing.
  fs::remove(vzCfgPath());
  s = textOf(callTool("control_manual", {{"accion", "reanudar"}}, "panel"));
  EXPECT_NE(s.find("La IA puede actuar."), std::string::npos);
  EXPECT_FALSE(callTool("clic", Json::object(), kAI).isError);
  // The file was removed just before reanudar, so finding none proves that ending a stop writes
  // nothing.
  EXPECT_FALSE(fs::exists(vzCfgPath()));
  callTool("control_manual", {{"accion", "activar"}}, "panel");
  EXPECT_TRUE(vzPausaMouse.load());
}

TEST_F(Veloz, PantallaAvisosModesAndSwitches) {
  // A switch given by name wins over the mode: "normal" turns everything on, yet "dibujos" false
  // stays off. The text "no" counts as false, while an empty text is ignored and so saves nothing.
  struct Caso {
    const char* name;
    Json args;
    Json want;  // letrero, dibujos, avisos, pausa_mouse
    bool saved;
  } casos[] = {
      {"silencio", {{"modo", "silencio"}}, {false, false, false, true}, true},
      {"normal with dibujos false", {{"modo", "normal"}, {"dibujos", false}}, {true, false, true, true}, true},
      {"letrero no", {{"letrero", "no"}}, {false, true, true, true}, true},
      {"letrero empty", {{"letrero", ""}}, {true, true, true, true}, false},
      {"estado", Json::object(), {true, true, true, true}, false},
      {"owner switches the pause off", {{"pausa_mouse", false}, {"modo", "silencio"}}, {false, false, false, false}, true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.name);
    vzPausaMouse = true;
    vzSinLetrero = vzSinDibujos = vzSinAvisos = false;
    // A file left by the previous row would make the check on saving pass or fail for the wrong
    // reason.
    fs::remove(vzCfgPath());
    ToolResult r = callTool("pantalla_avisos", c.args, "panel");
    ASSERT_FALSE(r.isError) << textOf(r);
    auto j = parseJSON(textOf(r));
    ASSERT_TRUE(j);
    Json p = (*j)["pantalla"];
    EXPECT_EQ(Json::array({p["letrero"], p["dibujos"], p["avisos"], p["pausa_mouse"]}), c.want);
    EXPECT_EQ(fs::exists(vzCfgPath()), c.saved);
    EXPECT_EQ((*j)["nota"].get<std::string>().rfind("letrero = «VANTO CONTROL · IA trabajando»", 0), 0u);
  }
  // Drawings off writes the drawing stop file.
  EXPECT_TRUE(fs::exists(vzStopFlag()));
}

TEST_F(Veloz, PanelRoute) {
  HttpReply w = panel("/panel/pantalla", "", "GET");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(replyJson(w), (Json{{"ok", true}, {"estado", {{"letrero", true}, {"dibujos", true}, {"avisos", true}, {"pausa_mouse", true}}}}));
  EXPECT_FALSE(fs::exists(vzCfgPath()));
  // avisos as a text is ignored; the rest applies, saves and logs.
  w = panel("/panel/pantalla", R"({"letrero":false,"avisos":"no","pausa_mouse":false})");
  EXPECT_EQ(w.status, 200);
  // The route takes real booleans only, unlike the tool, which accepts the text "no" for letrero.
  EXPECT_EQ(replyJson(w)["estado"], (Json{{"letrero", false}, {"dibujos", true}, {"avisos", true}, {"pausa_mouse", false}}));
  EXPECT_EQ(readFile(vzCfgPath()).value_or(""),
            R"({"desactivado":true,"sin_avisos":false,"sin_dibujos":false,"sin_letrero":true})");
  struct stat st{};
  ASSERT_EQ(::stat(vzCfgPath().c_str(), &st), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A body that is not an object changes nothing but still saves and logs.
  fs::remove(vzCfgPath());
  w = panel("/panel/pantalla", "[1,2]");
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(fs::exists(vzCfgPath()));
  EXPECT_TRUE(logHas("pantalla: letrero/dibujos/avisos/pausa cambiados"));
  // Without the panel token the guard refuses.
  w = serve({"POST", "/panel/pantalla", {{"Host", "127.0.0.1:8765"}}, R"({"letrero":true})"});
  EXPECT_NE(w.status, 200);
  // Still true from the second request: had this body been applied, "letrero" true would have
  // cleared it.
  EXPECT_TRUE(vzSinLetrero.load());
}

// Only a real true or false counts. In the second row "si" and 1 leave their settings alone while
// the valid "sin_avisos" still applies; a body that is no object, or does not parse, changes
// nothing.
TEST_F(Veloz, FileReadAtStart) {
  struct Caso {
    const char* body;
    bool pausa, sinAvisos, sinDibujos, sinLetrero;
  } casos[] = {
      {R"({"desactivado":true})", false, false, false, false},
      {R"({"desactivado":"si","sin_avisos":true,"sin_letrero":1})", true, true, false, false},
      {"[true]", true, false, false, false},
      {"{roto", true, false, false, false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.body);
    // Keys that are absent or ignored keep the value already in memory, so each row needs the
    // defaults back first.
    vzPausaMouse = true;
    vzSinLetrero = vzSinDibujos = vzSinAvisos = false;
    ASSERT_TRUE(writeFileAtomic(vzCfgPath(), c.body));
    vzCargarCfg();
    EXPECT_EQ(vzPausaMouse.load(), c.pausa);
    EXPECT_EQ(vzSinAvisos.load(), c.sinAvisos);
    EXPECT_EQ(vzSinDibujos.load(), c.sinDibujos);
    EXPECT_EQ(vzSinLetrero.load(), c.sinLetrero);
  }
  // With the pause off from the file, real input does nothing.
  ASSERT_TRUE(writeFileAtomic(vzCfgPath(), R"({"desactivado":true})"));
  vzCargarCfg();
  auto t0 = clk::mono();
  vzProcesar({vzEvento::mouse, false, false}, t0);
  vzProcesar(escDown(), t0);
  vzProcesar(escDown(), t0 + 100ms);
  EXPECT_EQ(vzMotivoPausaEn(t0 + 1s), "");
  EXPECT_TRUE(altos.empty());
}

TEST_F(Veloz, NoticesSpacedAndSwitchedOff) {
  // Shrinks the waits below, so that 181 s of notice spacing pass in a fraction of that time.
  clk::setScale(0.01);
  vtAvisar("alto", "uno");
  vtAvisar("alto", "dos");
  vtAvisar("vision", "tres");
  // Spacing is kept per key: "dos" is held back behind "uno", but "tres" has a key of its own.
  EXPECT_EQ(avisos, (std::vector<std::string>{"uno", "tres"}));
  EXPECT_TRUE(logHas("uno"));
  // A notice held back by spacing leaves no log entry, whereas one silenced by the switch is
  // logged with a suffix.
  EXPECT_FALSE(logHas("dos"));
  vzSinAvisos = true;
  vtAvisar("otra", "cuatro");
  EXPECT_EQ(avisos.size(), 2u);
  EXPECT_TRUE(logHas("cuatro (aviso en pantalla apagado)"));
  // 180 s later (scaled) the same key shows again.
  vzSinAvisos = false;
  clk::sleep(100s);
  vtAvisar("alto", "cinco");
  // "cinco" comes about 100 s after "uno" and is held back. It does not restart the count, or
  // "seis", 81 s later, would be held back too instead of showing at about 181 s.
  EXPECT_EQ(avisos.back(), "tres");
  clk::sleep(81s);
  vtAvisar("alto", "seis");
  // The scale is global, so it goes back to 1 before the test ends.
  clk::setScale(1);
  EXPECT_EQ(avisos.back(), "seis");
}

TEST_F(Veloz, LeftToTheLiveViewerWhenItFilledTheGate) {
  // Stands in for a viewer that took the gate first; its fixed answer shows below whose function
  // is still there after a second velozInicio.
  ganchos.pausaIA = [](const std::string&, const std::string&) { return std::string("visor"); };
  velozInicio();
  vtTareasParar();
  EXPECT_EQ(ganchos.pausaIA("x", "clic"), "visor");
  ASSERT_TRUE(ganchos.motivoPausa);
  vzAlto("doble Esc");
  // Even with the gate in other hands, the reason hook still reports this module's stop.
  EXPECT_NE(ganchos.motivoPausa().find("doble Esc"), std::string::npos);
}

TEST(VelozTexto, BalloonScriptQuotesTheText) {
  std::string s = vtAvisarScript("Velmiro's «aviso» ‘uno’");
  // PowerShell also takes the curly ‘ and ’ as single quotes, so they are doubled like the plain
  // one; left single, they would end the string early. The « » pass through unchanged.
  EXPECT_NE(s.find("$n.ShowBalloonTip(6000, 'VANTO', 'Velmiro''s «aviso» ‘‘uno’’', [System.Windows.Forms.ToolTipIcon]::Info)"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("[System.Drawing.SystemIcons]::Information"), std::string::npos);
  // The script waits 7 s, longer than the balloon's 6000 ms, so the icon is not disposed of while
  // the balloon may still be showing.
  EXPECT_NE(s.find("Start-Sleep -Seconds 7\n$n.Dispose()"), std::string::npos);
}
