#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <thread>

#include "core/json.h"
#include "core/main.h"
#include "core/tools.h"
#include "core/win32.h"
#include "test_util.h"

namespace {
Json fileJson(const std::string& p) {
  auto b = readFile(p);
  EXPECT_TRUE(b.has_value()) << p;
  std::string_view v = *b;
  if (startsWith(v, "\xEF\xBB\xBF")) v.remove_prefix(3);
  auto j = parseJSON(v);
  EXPECT_TRUE(j.has_value()) << *b;
  return j ? *j : Json();
}
void put(const std::string& p, const std::string& bytes) {
  ASSERT_TRUE(makeDirs(cfgDir()));
  ASSERT_TRUE(writeFile(p, bytes));
}
std::string protectedHex(const std::string& key) { return hexEncode(*vtDPAPI(key, true)); }
}  // namespace

TEST(Config, FirstStartWritesCompleteFileWithProtectedKey) {
  TempHome home;
  Config c = loadCfg();
  EXPECT_EQ(c.device_id.size(), 24u);
  EXPECT_EQ(c.local_key.size(), 40u);
  EXPECT_EQ(c.port, 8765);
  EXPECT_EQ(c.server_url, defaultRelayURL());
  auto raw = readFile(cfgPath());
  ASSERT_TRUE(raw);
  // Every key in the file's order, two-space indent.
  std::vector<std::string> keys;
  auto ordered = parseJSONOrdered(*raw);
  ASSERT_TRUE(ordered);
  for (auto it = ordered->begin(); it != ordered->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "device_name", "port", "local_key", "allow_lan", "remote_enabled",
                                             "server_url", "server_key", "disabled", "confirm_energia", "confirm_borrar",
                                             "confirm_comandos", "confirm_memorias", "confirm_v23", "confirm_v24",
                                             "local_key_protected", "server_key_protected"}));
  EXPECT_TRUE(startsWith(*raw, "{\n  \"device_id\": "));
  Json j = fileJson(cfgPath());
  EXPECT_EQ(j["local_key"], "");
  EXPECT_EQ(j["disabled"], Json::object());
  EXPECT_EQ(j["server_key_protected"], "");
  EXPECT_EQ(*vtDescifrarClave(j["local_key_protected"]), c.local_key);
  EXPECT_EQ(raw->find(c.local_key), std::string::npos);
  struct stat st{};
  ASSERT_EQ(stat(cfgPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(cfgDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second load reads the same identity and keys back.
  Config again = loadCfg();
  EXPECT_EQ(again.device_id, c.device_id);
  EXPECT_EQ(again.local_key, c.local_key);
}

TEST(Config, AFileThatIsThereButCannotBeReadIsNeverWrittenOver) {
  TempHome home;
  ASSERT_TRUE(makeDirs(cfgDir()));
  // A link to itself: it exists, but every open fails (and not with "no such file").
  ASSERT_EQ(::symlink("config.json", cfgPath().c_str()), 0);
  auto r = readFile(cfgPath());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().kind, ErrorKind::noExiste);
  Config c = loadCfg();
  EXPECT_EQ(c.device_id.size(), 24u);  // the run goes on with an identity in memory
  struct stat st{};
  ASSERT_EQ(::lstat(cfgPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // A missing file is the first start, which writes one.
  EXPECT_EQ(readFile(cfgPath() + ".nada").error().kind, ErrorKind::noExiste);
}

TEST(Config, ByteOrderMarkAndPortFixes) {
  struct Case { std::string port; int want; };
  for (const auto& k : std::vector<Case>{{"0", 8765}, {"-5", 8765}, {"70000", 8765}, {"9001", 9001}}) {
    TempHome home;
    std::string body = "\xEF\xBB\xBF{\"device_id\":\"abc\",\"device_name\":\"pc\",\"port\":" + k.port +
                       ",\"local_key_protected\":\"" + protectedHex("k1") + "\"}";
    put(cfgPath(), body);
    Config c = loadCfg();
    EXPECT_EQ(c.port, k.want) << k.port;
    EXPECT_EQ(c.local_key, "k1");
    EXPECT_EQ(c.device_id, "abc");
    // Nothing asked for a save: the file stays byte for byte.
    EXPECT_EQ(*readFile(cfgPath()), body) << k.port;
  }
}

TEST(Config, BackupKeepsByteOrderMarkAndIgnoresDamagedFiles) {
  TempHome home;
  std::string good = "\xEF\xBB\xBF{\"device_id\":\"id1\",\"device_name\":\"pc\",\"port\":8765,\"local_key_protected\":\"" +
                     protectedHex("k1") + "\"}";
  put(cfgPath(), good);
  Config c = loadCfg();
  ASSERT_TRUE(saveCfgFile(c));
  EXPECT_EQ(*readFile(cfgPath() + ".bak"), good);  // a byte copy, mark included
  // A damaged file: its bytes kept aside, the backup's values used, nothing saved.
  ASSERT_TRUE(saveCfgFile(c));
  std::string backup = *readFile(cfgPath() + ".bak");
  put(cfgPath(), "{not json");
  Config d = loadCfg();
  EXPECT_EQ(d.device_id, "id1");
  EXPECT_EQ(d.local_key, "k1");
  EXPECT_EQ(*readFile(cfgPath() + ".danado"), "{not json");
  EXPECT_EQ(*readFile(cfgPath()), "{not json");  // left until the next save
  // The next save never copies the damaged file over the backup.
  ASSERT_TRUE(saveCfgFile(d));
  EXPECT_EQ(*readFile(cfgPath() + ".bak"), backup);
  EXPECT_EQ(fileJson(cfgPath())["device_id"], "id1");
}

// A damaged file with no good backup stays as found: the confirmation migration of the start
// changes the record in memory only. With a readable file it saves as before.
TEST(Config, MigrationNeverWritesOverADamagedFile) {
  for (bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "dañado" : "legible");
    TempHome home;
    std::string bytes = damaged ? "{\"device_id\":\"mio\",\"local_key_protected\":\"a" : "{\"device_id\":\"mio\",\"device_name\":\"pc\"}";
    put(cfgPath(), bytes);
    Config c = loadCfg();
    EXPECT_EQ(cfgCargaGuardable(), !damaged);
    {
      std::unique_lock l(cfgMu);
      cfg = c;
    }
    vtMigrarConfirmaciones();
    EXPECT_TRUE(getCfg().confirm_v24);
    if (damaged) {
      EXPECT_EQ(*readFile(cfgPath()), bytes);
      EXPECT_FALSE(readFile(cfgPath() + ".bak").has_value());
    } else {
      EXPECT_EQ(fileJson(cfgPath())["confirm_v24"], true);
      EXPECT_EQ(fileJson(cfgPath())["device_id"], "mio");
    }
    std::unique_lock l(cfgMu);
    cfg = Config{};
  }
}

// Saves killed at any moment: the backup is always a whole good file (it is written through a
// temporary file and a rename like the file itself), and so is config.json.
TEST(Config, BackupSurvivesKillsDuringSaves) {
  TempHome home;
  Config c;
  c.device_id = "id1";
  c.port = 8765;
  c.local_key = "k1";
  c.device_name = std::string(256 * 1024, 'n');  // large, so that each write takes a while
  ASSERT_TRUE(saveCfgFile(c));
  ASSERT_TRUE(saveCfgFile(c));
  ASSERT_TRUE(readFile(cfgPath() + ".bak").has_value());
  auto whole = [](const std::string& path) {
    auto b = readFile(path);
    if (!b) return std::string("ausente");
    auto j = parseJSON(*b);
    if (!j || !j->is_object()) return "dañado (" + std::to_string(b->size()) + " bytes)";
    return j->value("device_id", std::string("sin device_id"));
  };
  unsigned seed = 7;
  for (int round = 0; round < 60; round++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; i++) {
        c.device_name[0] = static_cast<char>('a' + i % 26);
        (void)saveCfgFile(c);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + rand_r(&seed) % 20000));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    SCOPED_TRACE("ronda " + std::to_string(round));
    ASSERT_EQ(whole(cfgPath() + ".bak"), "id1");
    ASSERT_EQ(whole(cfgPath()), "id1");
  }
  Config back = loadCfg();
  EXPECT_EQ(back.device_id, "id1");
  EXPECT_EQ(back.local_key, "k1");
}

TEST(Config, DamagedFilesOfManyShapes) {
  for (std::string bad : {"[1,2]", "{\"port\":\"8765\"}", "{\"disabled\":[]}", "{\"allow_lan\":1}", "", "\xEF\xBB\xBF"}) {
    TempHome home;
    put(cfgPath(), bad);
    Config c = loadCfg();  // no backup: defaults, nothing saved
    EXPECT_EQ(c.port, 8765) << bad;
    EXPECT_EQ(c.device_id.size(), 24u);
    EXPECT_EQ(*readFile(cfgPath()), bad);
    EXPECT_TRUE(readFile(cfgPath() + ".danado").has_value()) << bad;
  }
}

TEST(Config, PlainKeyOfAnOlderFileIsRewrittenProtectedEverywhere) {
  TempHome home;
  put(cfgPath(), R"({"device_id":"id9","device_name":"pc","port":8765,"local_key":"viejaclave","server_key":"relevo"})");
  Config c = loadCfg();
  EXPECT_EQ(c.local_key, "viejaclave");
  EXPECT_EQ(c.server_key, "relevo");
  for (std::string p : {cfgPath(), cfgPath() + ".bak"}) {
    Json j = fileJson(p);
    EXPECT_EQ(j["local_key"], "") << p;
    EXPECT_EQ(j["server_key"], "") << p;
    EXPECT_EQ(*vtDescifrarClave(j["local_key_protected"]), "viejaclave") << p;
    EXPECT_EQ(*vtDescifrarClave(j["server_key_protected"]), "relevo") << p;
  }
}

TEST(Config, ForeignProtectedKeyGivesANewLocalKey) {
  TempHome home;
  put(cfgPath(), R"({"device_id":"id2","device_name":"pc","port":8765,"local_key_protected":"00ff00ff","server_key_protected":"zz"})");
  Config c = loadCfg();
  EXPECT_EQ(c.local_key.size(), 40u);
  EXPECT_EQ(c.server_key, "");
  EXPECT_EQ(*vtDescifrarClave(fileJson(cfgPath())["local_key_protected"]), c.local_key);
}

TEST(Config, EarlierRelayHostIsMigrated) {
  TempHome home;
  std::string old = " HTTPS://" + upper(earlierRelayHost()) + "/api/v1?x=1";
  put(cfgPath(), R"({"device_id":"id3","device_name":"pc","port":8765,"local_key_protected":")" + protectedHex("k") +
                     R"(","server_url":")" + old + "\"}");
  Config c = loadCfg();
  EXPECT_EQ(c.server_url, defaultRelayURL());
  EXPECT_EQ(fileJson(cfgPath())["server_url"], defaultRelayURL());
  Config other;
  other.server_url = "https://example.invalid/";
  EXPECT_FALSE(vtMigrarURL(other));
}

TEST(Flag, ValidOnlyUntilTheNextBoot) {
  TempHome home;
  EXPECT_FALSE(vtDetenidoVigente());
  vtMarcarDetenido();
  EXPECT_TRUE(vtDetenidoVigente());
  // A stop from before the last boot no longer holds, and the file goes.
  auto boot = std::chrono::system_clock::now() - std::chrono::milliseconds(tickCount64());
  auto before = std::chrono::system_clock::to_time_t(boot) - 3600;
  timeval tv[2] = {{before, 0}, {before, 0}};
  ASSERT_EQ(utimes(vtFlagDetenido().c_str(), tv), 0);
  EXPECT_FALSE(vtDetenidoVigente());
  EXPECT_FALSE(readFile(vtFlagDetenido()).has_value());
  vtMarcarDetenido();
  vtQuitarDetenido();
  EXPECT_FALSE(vtDetenidoVigente());
}

TEST(Log, KeepsTheNewest300) {
  auto before = logSnapshot().size();
  for (int i = 0; i < 301; i++) addLog("sistema", "línea " + std::to_string(i), true, "");
  auto log = logSnapshot();
  ASSERT_EQ(log.size(), 300u);
  EXPECT_EQ(log.front().accion, "línea 1");
  EXPECT_EQ(log.back().accion, "línea 300");
  EXPECT_EQ(log.back().t.size(), 19u);
  EXPECT_EQ(encodeJSON(logEntryJson({"2025-11-30 18:07:42", "panel", "a", true, ""})),
            R"({"t":"2025-11-30 18:07:42","origen":"panel","accion":"a","ok":true,"res":""})");
  (void)before;
}

TEST(Siempre, WaitsGrowThenStayAt48AndCrashesAreLogged) {
  std::vector<int64_t> waits;
  std::mutex m;
  clk::setScale(0.0001);
  clk::setSleepObserver([&](clk::Ms d) {
    std::lock_guard l(m);
    waits.push_back(d.count());
  });
  std::stop_source stop;
  int runs = 0;
  std::jthread t([&] {
    vtSiempre("prueba", [&] {
      if (++runs == 7) stop.request_stop();
      if (runs % 2) throw std::runtime_error("boom");
    }, stop.get_token());
  });
  t.join();
  clk::setSleepObserver(nullptr);
  clk::setScale(1);
  std::vector<int64_t> want = {3000, 6000, 12000, 24000, 48000, 48000};
  ASSERT_GE(waits.size(), want.size());
  EXPECT_EQ(std::vector<int64_t>(waits.begin(), waits.begin() + 6), want);
  int crashes = 0;
  for (const auto& e : logSnapshot())
    if (e.accion == "prueba se cayó y lo reinicio") {
      crashes++;
      EXPECT_EQ(e.res, "boom");
      EXPECT_EQ(e.origen, "sistema");
    }
  EXPECT_EQ(crashes, 4);
}

TEST(Vigilante, SchedulerAnswers) {
  EXPECT_EQ(vtVigilanteResultado(true, "").first, "no hay tarea de inicio");
  EXPECT_FALSE(vtVigilanteResultado(true, "").second);
  static const char kWide[] = "<\0R\0e\0p\0e\0t\0i\0t\0i\0o\0n\0>\0";
  std::string utf16ish(kWide, sizeof kWide - 1);
  EXPECT_EQ(vtVigilanteResultado(false, utf16ish), std::make_pair(std::string("vigilante presente"), true));
  EXPECT_EQ(vtVigilanteResultado(false, "<Task/>").first,
            "la tarea de inicio no tiene vigilante (desde 2.4 VANTO ya no la cambia solo)");
}
