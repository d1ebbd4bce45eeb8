// Texts of every script typed and pasted into real programs (a terminal and a GTK entry) and
// read back from what the program itself received.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/tareas.h"
#include "core/teclas.h"
#include "core/tools.h"
#include "core/win32.h"
#include "core/zz28.h"
#include "test_util.h"
#include "xventana.h"

extern char** environ;

namespace {

// A program of the desktop, killed when the test ends.
struct Programa {
  pid_t pid = -1;
  bool start(const std::vector<std::string>& argv) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    return posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), environ) == 0;
  }
  ~Programa() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

uint64_t windowTitled(const std::string& title) {
  for (const auto& w : listWindows())
    if (w.title == title) return w.handle;
  return 0;
}

std::string fileText(const std::string& path) {
  auto r = readFile(path);
  return r ? *r : std::string();
}

struct Escritura {
  const char* name;
  std::string text;
};

// Scripts with many characters outside any keymap: every one binds a spare key.
const Escritura kTextos[] = {
    {"cirilico", "Съешь же ещё этих мягких французских булок, да выпей чаю. ЁЖИК в тумане"},
    {"griego", "Ξεσκεπάζω την ψυχοφθόρα βδελυγμία. ΑΒΓΔ ω"},
    {"cjk", "東京都の天気は晴れです。我爱你，中文输入。한국어 입력"},
    {"emoji", "😀 🎉 👍🏽 🚀 ❤️ 🐧"},
    {"mezcla", "Añade ¿qué? €5 — Документы 😀 Ελλάδα 日本 ½ → ✓"},
    // More distinct characters than spare slots: bindings are reused while typing.
    {"muchos", "一二三四五六七八九十百千万亿兆京垓秭穰沟涧正载极恒河沙阿僧祇那由他不可思议无量大数甲乙丙丁戊己庚辛壬癸子丑寅卯辰巳午未申酉戌亥"},
};

// Every rebinding of a spare key makes the window manager grab its own keys again: after a table
// of scripts it is busy for seconds, and the next suite's windows would wait for it, unmapped or
// without focus. The test ends once the manager has taken a new window in.
void esperarAlGestor() {
  Programa probe;
  const std::string title = "Gestor al día " + std::to_string(::getpid());
  if (!probe.start({VANTO_XECO, title})) return;
  EXPECT_TRUE(XVentana::waitFor([&] { return windowTitled(title) != 0; }, 30000));
  // Listed is not yet managed: the manager gives the new window the focus once it has caught up.
  EXPECT_TRUE(XVentana::waitFor([&] { return foregroundWindow() == windowTitled(title); }, 30000));
}

class EscrituraX11 : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    NEED_DISPLAY();
    clk::setScale(0.05);
    const char* base = std::getenv("VANTO_TEST_TMP");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/escritura-XXXXXX";
    dir = mkdtemp(tmpl.data());
  }
  void TearDown() override {
    clk::setScale(1);
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    // The spare keys' bindings are undone when the tasks end; the manager then catches up.
    vtTareasParar();
    if (std::getenv("DISPLAY")) esperarAlGestor();
  }
  bool focus(const std::string& title) {
    uint64_t h = 0;
    if (!XVentana::waitFor([&] { return (h = windowTitled(title)) != 0; }, 15000)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the program is ready for keys
    (void)windowAction(h, "enfocar");
    return XVentana::waitFor([&] { return foregroundWindow() == h; }, 5000);
  }
};

}  // namespace

// What a terminal program reads from its input is exactly what was typed or pasted.
TEST_F(EscrituraX11, EveryScriptArrivesInATerminal) {
  if (findProgram("xterm").empty()) GTEST_SKIP() << "falta xterm";
  std::string out = dir + "/terminal.txt";
  Programa xt;
  // Ctrl+V pastes the clipboard here, as it does in most programs; the input is read unbuffered.
  ASSERT_TRUE(xt.start({"xterm", "-u8", "-T", "Terminal de prueba", "-geometry", "100x10+40+40", "-xrm",
                        "XTerm*VT100.translations: #override Ctrl <Key>V: insert-selection(CLIPBOARD)", "-e", "sh",
                        "-c", "stty -icanon -echo; cat > '" + out + "'"}));
  ASSERT_TRUE(focus("Terminal de prueba"));
  std::string all;
  for (const char* modo : {"teclear", "pegar"}) {
    for (const auto& e : kTextos) {
      SCOPED_TRACE(std::string(modo) + " " + e.name);
      all += e.text + "\n";
      std::string r = vtEscribirTexto(e.text + "\n", {{"modo", modo}, {"verificar", false}});
      EXPECT_TRUE(XVentana::waitFor([&] { return fileText(out) == all; }, 10000)) << r << "\nllegó: " << fileText(out);
      all = fileText(out);  // one miss does not fail every later row
    }
  }
}

// A GTK entry gets every character, typed and pasted; a paste leaves the clipboard as it was.
TEST_F(EscrituraX11, EveryScriptArrivesInAGtkEntry) {
  std::string out = dir + "/gtk.txt";
  Programa gtk;
  ASSERT_TRUE(gtk.start({"/usr/bin/python3", VANTO_SOURCE_DIR "/tests/fakes/entrada_gtk.py", "Entrada GTK", out}));
  ASSERT_TRUE(focus("Entrada GTK"));
  ASSERT_TRUE(XVentana::waitFor([&] { return true; }, 300));
  for (const char* modo : {"teclear", "pegar"}) {
    for (const auto& e : kTextos) {
      SCOPED_TRACE(std::string(modo) + " " + e.name);
      // Select all and delete: the entry starts empty.
      ASSERT_TRUE(pressCombo("ctrl+a"));
      sendKey(0x2E, false);
      sendKey(0x2E, true);
      ASSERT_TRUE(XVentana::waitFor([&] { return fileText(out).empty(); }, 3000)) << fileText(out);
      ASSERT_TRUE(clipboardSet("lo de antes"));
      std::string r = vtEscribirTexto(e.text, {{"modo", modo}, {"verificar", false}});
      EXPECT_TRUE(XVentana::waitFor([&] { return fileText(out) == e.text; }, 10000))
          << r << "\nllegó: " << fileText(out);
      auto back = clipboardGet();
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, "lo de antes");
    }
  }
}
