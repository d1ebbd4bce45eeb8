// The PowerShell runner against the fake interpreter of tests/fakes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/main.h"
#include "core/ps.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

const std::string kHeader =
    "\xEF\xBB\xBF$ProgressPreference='SilentlyContinue'\r\n[Console]::OutputEncoding=[Text.Encoding]::UTF8\r\n";

struct EnvVar {
  std::string name, old;
  bool had = false;
  EnvVar(const char* n, const std::string& v) : name(n) {
    if (const char* o = std::getenv(n)) had = true, old = o;
    setenv(n, v.c_str(), 1);
  }
  ~EnvVar() {
    if (had) setenv(name.c_str(), old.c_str(), 1);
    else unsetenv(name.c_str());
  }
};

// A private home, the fake interpreter first on PATH, and a record file for what it was handed.
struct PSFixture : ::testing::Test {
  TempHome home;
  std::string record = home.dir + "/record.ps1";
  EnvVar path{"PATH", std::string(VANTO_SOURCE_DIR) + "/tests/fakes:" + std::getenv("PATH")};
  EnvVar rec{"FAKE_PWSH_RECORD", record};

  // Detached runs and the start-up sweep are tasks: none outlives the test's folder.
  void TearDown() override { vtTareasParar(); }

  std::vector<std::string> scriptFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(vtPSDir(), ec)) out.push_back(e.path().filename().string());
    return out;
  }
};

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST(PSTexto, FileContentIsMarkPrefixLinesThenScript) {
  EXPECT_EQ(vtPSContenido("Get-Date\nexit 1"), kHeader + "Get-Date\nexit 1");
  EXPECT_EQ(vtPSContenido(""), kHeader);
}

TEST(PSTexto, QuoteDoublesEveryKindOfSingleQuote) {
  struct Case { std::string in, want; };
  for (const auto& c : std::vector<Case>{
           {"", "''"},
           {"abc", "'abc'"},
           {"it's", "'it''s'"},
           {"\xE2\x80\x98x\xE2\x80\x99", "'\xE2\x80\x98\xE2\x80\x98x\xE2\x80\x99\xE2\x80\x99'"},
           {"\xE2\x80\x9A\xE2\x80\x9B", "'\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'"},
           // Double quotes and the dash that follows in the same block stay single.
           {"\xE2\x80\x9C\xE2\x80\x94", "'\xE2\x80\x9C\xE2\x80\x94'"},
           {"ñ'\xE2\x80", "'ñ''\xE2\x80'"},
       }) {
    EXPECT_EQ(psQuote(c.in), c.want) << c.in;
  }
}

TEST_F(PSFixture, ScriptFileIsNamedAndWrittenPrivately) {
  auto a = vtPSArchivo("uno");
  auto b = vtPSArchivo("dos");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(fs::path(*a).parent_path().string(), cfgDir() + "/ps");
  std::string na = fs::path(*a).filename().string(), nb = fs::path(*b).filename().string();
  ASSERT_TRUE(startsWith(na, "vanto-") && endsWith(na, ".ps1")) << na;
  // The counter part grows by one per file.
  auto counter = [](const std::string& n) { return std::stoll(n.substr(n.rfind('-') + 1)); };
  EXPECT_EQ(counter(nb), counter(na) + 1);
  EXPECT_EQ(*readFile(*a), kHeader + "uno");
  struct stat st{};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(vtPSDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PSFixture, ExitCodeAndTrimmedOutputWithoutErrorAndFileGone) {
  EnvVar out{"FAKE_PWSH_OUT", "\r\n  hola ñandú\r\n\r\n"};
  EnvVar code{"FAKE_PWSH_EXIT", "3"};
  RunOut r = runPS("Write-Output 'hola'\r\nexit 3", 10000);
  EXPECT_EQ(r.out, "hola ñandú");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "");
  // What the interpreter was handed: the file as laid out, with the expected arguments.
  EXPECT_EQ(*readFile(record), kHeader + "Write-Output 'hola'\r\nexit 3");
  auto args = split(*readFile(record + ".args"), '\n');
  ASSERT_GE(args.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File"}));
  EXPECT_TRUE(startsWith(args[5], vtPSDir() + "/vanto-")) << args[5];
  EXPECT_TRUE(scriptFiles().empty());
}

TEST_F(PSFixture, StandardErrorIsPartOfTheOutput) {
  EnvVar out{"FAKE_PWSH_OUT", "a"};
  EnvVar err{"FAKE_PWSH_ERR", "b"};
  RunOut r = runPS("x", 10000);
  EXPECT_EQ(r.out, "ab");
  EXPECT_EQ(r.code, 0);
}

TEST_F(PSFixture, TimeOutKillsTheWholeTreeKeepsRawOutputAndRemovesTheFile) {
  std::string childPid = home.dir + "/child.pid";
  EnvVar child{"FAKE_PWSH_CHILD", childPid};
  EnvVar sleep{"FAKE_PWSH_SLEEP", "30"};
  RunOut r = runPS("Start-Sleep 30", 300);
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.err, "tiempo de espera agotado");
  EXPECT_TRUE(scriptFiles().empty());
  // The interpreter's own child went down with it.
  auto pidText = readFile(childPid);
  ASSERT_TRUE(pidText);
  pid_t pid = static_cast<pid_t>(std::stol(*pidText));
  for (int i = 0; i < 100 && alive(pid); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(pid));
}

TEST_F(PSFixture, WithoutAnInterpreterAClearErrorAndNoFileLeft) {
  EnvVar none{"PATH", home.dir};
  RunOut r = runPS("Get-Date", 5000);
  EXPECT_EQ(r.err, "PowerShell no está disponible en esta PC");
  EXPECT_EQ(r.code, -1);
  EXPECT_TRUE(scriptFiles().empty());
  auto d = vtPSDetached("Get-Date");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().msg, "PowerShell no está disponible en esta PC");
  EXPECT_TRUE(scriptFiles().empty());
}

TEST_F(PSFixture, UnwritableFolderIsReturnedAsTheError) {
  ASSERT_TRUE(makeDirs(cfgDir()));
  ASSERT_TRUE(writeFile(vtPSDir(), "no soy una carpeta"));
  RunOut r = runPS("Get-Date", 5000);
  EXPECT_EQ(r.code, -1);
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(r.out, "");
}

TEST_F(PSFixture, DetachedRunGivesThePidAndRemovesTheFileWhenItEnds) {
  EnvVar sleep{"FAKE_PWSH_SLEEP", "0.2"};
  auto pid = vtPSDetached("Start-Sleep 1");
  ASSERT_TRUE(pid) << pid.error().msg;
  EXPECT_GT(*pid, 0);
  for (int i = 0; i < 250 && !scriptFiles().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(scriptFiles().empty());
  auto args = split(*readFile(record + ".args"), '\n');
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
            (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-File"}));
}

TEST_F(PSFixture, SweepTakesOnlyOldScriptFiles) {
  ASSERT_TRUE(makeDirs(vtPSDir()));
  auto put = [&](const std::string& name, std::chrono::hours age) {
    std::string p = vtPSDir() + "/" + name;
    ASSERT_TRUE(writeFile(p, "x"));
    auto t = std::chrono::system_clock::now() - age;
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = std::chrono::system_clock::to_time_t(t);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  };
  put("vanto-1-1.ps1", std::chrono::hours(4));
  put("vanto-2-2.ps1", std::chrono::hours(2));
  put("otro.ps1", std::chrono::hours(5));
  put("vanto-3-3.txt", std::chrono::hours(5));
  psBarrer();
  auto left = scriptFiles();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"otro.ps1", "vanto-2-2.ps1", "vanto-3-3.txt"}));
}

TEST_F(PSFixture, StartUpSweepWaitsTwentySecondsThenRunsOnce) {
  ASSERT_TRUE(makeDirs(vtPSDir()));
  std::string old = vtPSDir() + "/vanto-9-9.ps1";
  ASSERT_TRUE(writeFile(old, "x"));
  timespec ts[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), ts, 0), 0);
  std::vector<clk::Ms> waits;
  std::mutex mu;
  clk::setSleepObserver([&](clk::Ms d) {
    std::lock_guard lk(mu);
    waits.push_back(d);
  });
  clk::setScale(0.001);
  psInicio();
  psInicio();
  for (int i = 0; i < 250 && fs::exists(old); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  clk::setScale(1);
  clk::setSleepObserver(nullptr);
  EXPECT_FALSE(fs::exists(old));
  std::lock_guard lk(mu);
  EXPECT_EQ(waits, std::vector<clk::Ms>{clk::Ms(20000)});
}
