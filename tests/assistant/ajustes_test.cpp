// The settings file vanto.json and the chat history.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/puente.h"
#include "tests/assistant/vanto_fixture.h"

namespace {

class Ajustes : public VantoBase {
 protected:
  std::string leer(const std::string& p) {
    auto r = readFile(p);
    return r ? *r : std::string("<no existe>");
  }
  void escribir(const std::string& text) {
    ASSERT_TRUE(makeDirs(cfgDir()));
    ASSERT_TRUE(writeFile(vtPath(), text));
  }
};

TEST_F(Ajustes, FirstLoadWithoutFile) {
  ASSERT_TRUE(makeDirs(cfgDir()));
  vantoCfg s = vtSettings();
  EXPECT_TRUE(s.rules_enabled);
  EXPECT_TRUE(s.muted);
  EXPECT_FALSE(s.listen_enabled);
  EXPECT_TRUE(s.ai_enabled);
  EXPECT_EQ(s.wake_extra, std::vector<std::string>{"jarvis"});
  EXPECT_TRUE(s.seguimiento);
  EXPECT_EQ(s.ai_mode, "auto");
  EXPECT_EQ(s.ai_base_url, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(s.cloud_base_url, vtNubeBaseDefecto);
  EXPECT_EQ(s.programs.size(), 17u);
  EXPECT_EQ(s.programs["calculadora"].open, "calc");
  EXPECT_EQ(s.programs["calculadora"].close, "CalculatorApp");
  EXPECT_EQ(s.wake_word, "vanto");

  // The migration wrote the file at once, before the blanks were filled in.
  struct stat st{};
  ASSERT_EQ(::stat(vtPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto j = parseJSON(leer(vtPath()));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["jarvis_local_v3"], true);
  EXPECT_EQ((*j)["muted"], true);
  EXPECT_EQ((*j)["ai_mode"], "");
  EXPECT_EQ((*j)["ai_base_url"], "");
  EXPECT_EQ((*j)["cloud_base_url"], "");
  EXPECT_TRUE((*j)["learned"].is_null());
  EXPECT_FALSE(std::filesystem::exists(vtPath() + ".tmp"));
}

TEST_F(Ajustes, FileFormFieldOrderAndIndent) {
  vtUpdate([](vantoCfg& c) {
    c.learned = {{"hola", "abre chrome", "panel"}};
    c.programs = {{"zeta", {"z", "Z"}}, {"Alfa", {"a", "A"}}, {"beta", {"b", "B"}}};
  });
  std::string f = leer(vtPath());
  const char* orden[] = {"rules_enabled", "muted",       "voice_rate",     "listen_enabled", "wake_word",   "programs",
                         "learned",       "ai_enabled",  "ai_base_url",    "ai_model",       "ai_key",      "ai_mode",
                         "cloud_base_url", "cloud_model", "cloud_key",     "trato",          "wake_extra",  "seguimiento",
                         "recordatorios", "local_on",    "jarvis_local_v3"};
  size_t pos = 0;
  for (const char* k : orden) {
    size_t p = f.find(std::string("\n  \"") + k + "\":");
    ASSERT_NE(p, std::string::npos) << k;
    EXPECT_GT(p, pos) << k;
    pos = p;
  }
  // Program names in ascending byte order, capitals first.
  EXPECT_LT(f.find("\"Alfa\""), f.find("\"beta\""));
  EXPECT_LT(f.find("\"beta\""), f.find("\"zeta\""));
  EXPECT_NE(f.find("\"programs\": {\n    \"Alfa\": {\n      \"open\": \"a\",\n      \"close\": \"A\"\n    },"), std::string::npos) << f;
  EXPECT_NE(f.find("\"cuando\": \"hola\",\n      \"orden\": \"abre chrome\",\n      \"origen\": \"panel\""), std::string::npos);
}

TEST_F(Ajustes, FileVariants) {
  struct {
    const char* nombre;
    std::string texto;
    std::function<void(const vantoCfg&)> mira;
  } t[] = {
      {"ai_enabled false kept", R"({"ai_enabled": false, "jarvis_local_v3": true})",
       [](const vantoCfg& s) { EXPECT_FALSE(s.ai_enabled); EXPECT_FALSE(s.muted); }},
      {"ai_enabled missing", R"({"jarvis_local_v3": true})", [](const vantoCfg& s) { EXPECT_TRUE(s.ai_enabled); }},
      {"wake_extra [] kept", R"({"wake_extra": [], "jarvis_local_v3": true})",
       [](const vantoCfg& s) { EXPECT_TRUE(s.wake_extra.empty()); EXPECT_TRUE(s.seguimiento); }},
      {"seguimiento false kept", R"({"seguimiento": false, "jarvis_local_v3": true})",
       [](const vantoCfg& s) { EXPECT_FALSE(s.seguimiento); EXPECT_EQ(s.wake_extra.size(), 1u); }},
      {"programs {} stays empty", R"({"programs": {}, "jarvis_local_v3": true})",
       [](const vantoCfg& s) { EXPECT_TRUE(s.programs.empty()); }},
      {"programs null gives the built-in table", R"({"programs": null, "jarvis_local_v3": true})",
       [](const vantoCfg& s) { EXPECT_EQ(s.programs.size(), 17u); }},
      {"programs of the file replace the table", R"({"programs": {"gimp": {"open": "gimp", "close": "gimp"}}, "jarvis_local_v3": true})",
       [](const vantoCfg& s) { ASSERT_EQ(s.programs.size(), 1u); EXPECT_EQ(s.programs.at("gimp").open, "gimp"); }},
      {"wrong types leave the default per key", R"({"voice_rate": "rapido", "muted": 3, "wake_word": "oye", "jarvis_local_v3": true, "rules_enabled": false})",
       [](const vantoCfg& s) { EXPECT_EQ(s.voice_rate, 0); EXPECT_FALSE(s.muted); EXPECT_EQ(s.wake_word, "oye"); EXPECT_FALSE(s.rules_enabled); }},
      {"old rules without a teacher", R"({"learned": [{"cuando": "hola", "orden": "abre chrome"}], "jarvis_local_v3": true})",
       [](const vantoCfg& s) { ASSERT_EQ(s.learned.size(), 1u); EXPECT_EQ(s.learned[0].origen, ""); }},
      {"stored mode kept as it is", R"({"ai_mode": "raro", "trato": "jefa", "jarvis_local_v3": true})",
       [](const vantoCfg& s) { EXPECT_EQ(s.ai_mode, "raro"); EXPECT_EQ(s.trato, "jefa"); }},
      {"migration flag missing mutes once", R"({"muted": false, "listen_enabled": true})",
       [](const vantoCfg& s) { EXPECT_TRUE(s.muted); EXPECT_FALSE(s.listen_enabled); EXPECT_TRUE(s.jarvis_local_v3); }},
  };
  for (auto& c : t) {
    SCOPED_TRACE(c.nombre);
    vtAjustesReiniciarParaPruebas();
    escribir(c.texto);
    c.mira(vtSettings());
    EXPECT_FALSE(std::filesystem::exists(vtPath() + ".danado"));
  }
}

TEST_F(Ajustes, DamagedFileIsKeptAside) {
  std::string malo = R"({"learned": [{"cuando": "hola", "orden": "abre chrome"}], "jarvis_local_v3": tru)";
  escribir(malo);
  vantoCfg s = vtSettings();
  EXPECT_TRUE(s.learned.empty());
  EXPECT_TRUE(s.muted);  // the flag could not be read: the migration ran
  EXPECT_EQ(leer(vtPath() + ".danado"), malo);
  auto j = parseJSON(leer(vtPath()));
  ASSERT_TRUE(j);  // rewritten whole
  EXPECT_EQ((*j)["jarvis_local_v3"], true);
}

TEST_F(Ajustes, RoundTripAcrossARestart) {
  auto cuando = clk::WallTime(std::chrono::duration_cast<clk::WallTime::duration>(std::chrono::nanoseconds(1798675200123456700LL)));
  vtUpdate([&](vantoCfg& c) {
    c.rules_enabled = false;
    c.muted = false;
    c.voice_rate = -4;
    c.listen_enabled = true;
    c.wake_word = "computadora";
    c.learned = {{"a", "b", "panel"}, {"c", "d", ""}};
    c.ai_enabled = false;
    c.ai_base_url = "http://127.0.0.1:9/v1";
    c.ai_model = "m1";
    c.ai_key = "clave-local";
    c.ai_mode = "internet";
    c.cloud_base_url = "https://nube.example/v1";
    c.cloud_model = "m2";
    c.cloud_key = "sk-secreta";
    c.trato = "jefa";
    c.wake_extra = {"jarvis", "hey"};
    c.seguimiento = false;
    c.recordatorios = {{1798675200123456700LL, cuando, "tomar agua", true}};
    c.local_on = true;
  });
  std::string f = leer(vtPath());
  EXPECT_EQ(f.find("clave-local"), std::string::npos);
  EXPECT_EQ(f.find("sk-secreta"), std::string::npos);
  EXPECT_NE(f.find("\"cuando\": \"2026-12-31T00:00:00.1234567Z\""), std::string::npos) << f;
  vtAjustesReiniciarParaPruebas();
  vantoCfg s = vtSettings();
  EXPECT_FALSE(s.rules_enabled);
  EXPECT_FALSE(s.muted);
  EXPECT_EQ(s.voice_rate, -4);
  EXPECT_TRUE(s.listen_enabled);
  EXPECT_EQ(s.wake_word, "computadora");
  ASSERT_EQ(s.learned.size(), 2u);
  EXPECT_EQ(s.learned[0].origen, "panel");
  EXPECT_EQ(s.learned[1].orden, "d");
  EXPECT_FALSE(s.ai_enabled);
  EXPECT_EQ(s.ai_key, "clave-local");
  EXPECT_EQ(s.cloud_key, "sk-secreta");
  EXPECT_EQ(s.ai_mode, "internet");
  EXPECT_EQ(s.trato, "jefa");
  EXPECT_EQ(s.wake_extra, (std::vector<std::string>{"jarvis", "hey"}));
  EXPECT_FALSE(s.seguimiento);
  ASSERT_EQ(s.recordatorios.size(), 1u);
  EXPECT_EQ(s.recordatorios[0].cuando, cuando);
  EXPECT_EQ(s.recordatorios[0].texto, "tomar agua");
  EXPECT_TRUE(s.local_on);
  // Saving again without a change writes the same text.
  vtUpdate([](vantoCfg&) {});
  EXPECT_EQ(leer(vtPath()), f);
}

TEST_F(Ajustes, PlainKeyOfAnOlderFileIsProtectedOnTheNextSave) {
  escribir(R"({"cloud_key": "sk-vieja", "jarvis_local_v3": true})");
  EXPECT_EQ(vtSettings().cloud_key, "sk-vieja");
  vtUpdate([](vantoCfg& c) { c.trato = "jefe"; });
  std::string f = leer(vtPath());
  EXPECT_EQ(f.find("sk-vieja"), std::string::npos);
  auto j = parseJSON(f);
  ASSERT_TRUE(j);
  auto plain = vtDescifrarClave((*j)["cloud_key"].get<std::string>());
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "sk-vieja");
}

TEST_F(Ajustes, AKeyThatCannotBeProtectedIsNeverWrittenEmpty) {
  vtUpdate([](vantoCfg& c) { c.cloud_key = "sk-buena"; });
  std::string antes = leer(vtPath());
  // The protection key can no longer be made: its folder lies under a plain file.
  ASSERT_TRUE(writeFile(home_->dir + "/archivo", "x"));
  setenv("XDG_DATA_HOME", (home_->dir + "/archivo/sub").c_str(), 1);
  vtUpdate([](vantoCfg& c) { c.cloud_key = "sk-nueva"; });
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(leer(vtPath()), antes);
  EXPECT_EQ(vtSettings().cloud_key, "sk-nueva");  // kept in memory
  EXPECT_EQ(ultimoLog().accion, "no pude proteger la clave de la IA: los ajustes no se guardaron");
}

TEST_F(Ajustes, HistoryKeepsTheLastFifty) {
  for (int i = 1; i <= 51; ++i) vtAddHist("10:00:00", "panel", "orden " + std::to_string(i), "r", "");
  auto h = vtGetHist();
  ASSERT_EQ(h.size(), 50u);
  EXPECT_EQ(h.front().usuario, "orden 2");
  EXPECT_EQ(h.back().usuario, "orden 51");
}

TEST_F(Ajustes, CopiesAreTheCallersOwn) {
  vantoCfg a = vtSettings();
  vtUpdate([](vantoCfg& c) {
    c.learned.push_back({"x", "y", "panel"});
    c.programs.erase("chrome");
  });
  EXPECT_TRUE(a.learned.empty());
  EXPECT_TRUE(a.programs.count("chrome"));
  a.learned.push_back({"z", "w", ""});
  EXPECT_EQ(vtSettings().learned.size(), 1u);
}

TEST_F(Ajustes, ConcurrentUpdatesKeepEveryChange) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([i] {
      for (int k = 0; k < 25; ++k)
        vtUpdate([&](vantoCfg& c) { c.learned.push_back({std::to_string(i) + "-" + std::to_string(k), "o", "panel"}); });
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(vtSettings().learned.size(), 100u);
  vtAjustesReiniciarParaPruebas();
  EXPECT_EQ(vtSettings().learned.size(), 100u);
}

TEST_F(Ajustes, Rfc3339) {
  struct {
    const char* texto;
    int64_t ns;
    bool ok;
  } t[] = {
      {"2026-12-31T00:00:00Z", 1798675200000000000LL, true},
      {"2026-12-31T01:00:00+01:00", 1798675200000000000LL, true},
      {"2026-12-30T19:00:00.5-05:00", 1798675200500000000LL, true},
      {"2026-12-31T00:00:00.000000001Z", 1798675200000000001LL, true},
      {"2026-12-31 00:00:00Z", 0, false},
      {"2026-13-01T00:00:00Z", 0, false},
      {"2026-12-31T00:00:00", 0, false},
      {"", 0, false},
  };
  for (auto& c : t) {
    SCOPED_TRACE(c.texto);
    clk::WallTime tp;
    EXPECT_EQ(vtLeerRfc3339(c.texto, tp), c.ok);
    if (c.ok) EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count(), c.ns);
  }
  setenv("TZ", "XST6", 1);  // a POSIX rule: no zone files needed
  tzset();
  clk::WallTime tp;
  ASSERT_TRUE(vtLeerRfc3339("2026-12-31T00:00:00.25Z", tp));
  EXPECT_EQ(vtRfc3339(tp), "2026-12-30T18:00:00.25-06:00");
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace
