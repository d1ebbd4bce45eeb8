// The platform layer without a desktop: key tables and the records they send, downscale and
// encoders, child processes, data protection, the single instance and known folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <spng.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "core/main.h"
#include "core/plataforma/interno.h"
#include "core/tools_sistema.h"
#include "core/win32.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// One line per record: "k <vk> <scan> <flags>" or "m <dx> <dy> <data> <flags>".
struct Recorder {
  std::mutex mu;
  std::vector<std::string> recs;
  InputSink sink;
  Recorder() {
    sink.key = [this](const keybdInput& k) {
      EXPECT_EQ(k.typ, 1u);
      EXPECT_EQ(k.time, 0u);
      EXPECT_EQ(k.extra, 0u);
      char b[64];
      snprintf(b, sizeof b, "k %02X %04X %u", k.vk, k.scan, k.flags);
      std::lock_guard lk(mu);
      recs.push_back(b);
    };
    sink.mouse = [this](const mouseInput& m) {
      char b[80];
      snprintf(b, sizeof b, "m %d %d %u %X", m.dx, m.dy, m.mouseData, m.flags);
      std::lock_guard lk(mu);
      recs.push_back(b);
    };
    setInputSink(&sink);
  }
  ~Recorder() { setInputSink(nullptr); }
};

// Every wait a module asks for, in order.
struct SleepLog {
  std::mutex mu;
  std::vector<int64_t> ms;
  SleepLog() {
    clk::setSleepObserver([this](clk::Ms d) {
      std::lock_guard lk(mu);
      ms.push_back(d.count());
    });
    clk::setScale(0.001);
  }
  ~SleepLog() {
    clk::setScale(1);
    clk::setSleepObserver(nullptr);
  }
};

struct EnvVar {
  std::string name, old;
  bool had = false;
  EnvVar(const char* n, const char* v) : name(n) {
    if (const char* o = std::getenv(n)) had = true, old = o;
    if (v) setenv(n, v, 1);
    else unsetenv(n);
  }
  ~EnvVar() {
    if (had) setenv(name.c_str(), old.c_str(), 1);
    else unsetenv(name.c_str());
  }
};

Image solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  Image im;
  im.w = w, im.h = h;
  for (int i = 0; i < w * h; i++) im.px.insert(im.px.end(), {r, g, b, 255});
  return im;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

// ---- key names ----------------------------------------------------------------------------

TEST(Teclas, NamesComeInTwoGroupsAndEveryNameGivesItsKey) {
  // The first group alone, unless an earlier test of this process already added the second.
  if (keyNameList().size() != 88) {
    EXPECT_EQ(keyNameList().size(), 56u);
    EXPECT_FALSE(vkFromName("altgr"));
  }
  addMoreKeyNames();
  addMoreKeyNames();
  ASSERT_EQ(keyNameList().size(), 88u);
  const std::vector<std::pair<std::vector<std::string>, uint16_t>> groups = {
      {{"ctrl", "control"}, 0x11}, {{"lctrl"}, 0xA2}, {{"rctrl"}, 0xA3}, {{"alt"}, 0x12}, {{"lalt"}, 0xA4},
      {{"ralt", "altgr"}, 0xA5}, {{"shift", "mayus"}, 0x10}, {{"lshift"}, 0xA0}, {{"rshift"}, 0xA1},
      {{"win", "windows", "super"}, 0x5B}, {{"menu", "apps"}, 0x5D}, {{"enter", "intro", "return"}, 0x0D},
      {{"tab"}, 0x09}, {{"esc", "escape"}, 0x1B}, {{"backspace", "retroceso"}, 0x08},
      {{"delete", "supr", "del"}, 0x2E}, {{"insert"}, 0x2D}, {{"space", "espacio"}, 0x20},
      {{"up", "arriba"}, 0x26}, {{"down", "abajo"}, 0x28}, {{"left", "izquierda"}, 0x25},
      {{"right", "derecha"}, 0x27}, {{"home", "inicio"}, 0x24}, {{"end", "fin"}, 0x23},
      {{"pageup", "repag", "pgup"}, 0x21}, {{"pagedown", "avpag", "pgdn"}, 0x22}, {{"capslock"}, 0x14},
      {{"numlock"}, 0x90}, {{"scrolllock"}, 0x91}, {{"pausa", "pause"}, 0x13}, {{"printscreen", "impr"}, 0x2C},
      {{"volumeup", "volup"}, 0xAF}, {{"volumedown", "voldown"}, 0xAE}, {{"mute", "silencio"}, 0xAD},
      {{"playpause", "play"}, 0xB3}, {{"next", "siguiente"}, 0xB0}, {{"prev", "anterior"}, 0xB1},
      {{"stop"}, 0xB2}, {{"plus", "mas"}, 0xBB}, {{"minus", "menos"}, 0xBD}, {{"num*"}, 0x6A},
      {{"num+"}, 0x6B}, {{"num-"}, 0x6D}, {{"num."}, 0x6E}, {{"num/"}, 0x6F},
  };
  size_t named = 10;  // num0..num9 below
  for (auto& [names, vk] : groups) {
    for (auto& n : names) {
      auto r = vkFromName(n);
      ASSERT_TRUE(r) << n;
      EXPECT_EQ(*r, vk) << n;
      named++;
    }
  }
  for (int i = 0; i <= 9; i++) EXPECT_EQ(*vkFromName("num" + std::to_string(i)), 0x60 + i);
  EXPECT_EQ(named, 88u);
  std::set<std::string> unique;
  for (auto& [n, vk] : keyNameList()) unique.insert(n);
  EXPECT_EQ(unique.size(), 88u);
}

TEST(Teclas, NameRules) {
  addMoreKeyNames();
  struct Case { std::string in; int vk; };  // -1: unknown
  for (const auto& c : std::vector<Case>{
           {"F12", 0x7B}, {"f24", 0x87}, {"f01", 0x70}, {"f1", 0x70}, {"f0001", 0x70}, {" F5 ", 0x74},
           {"f0", -1}, {"f25", -1}, {"f1x", -1}, {"f", 0x46}, {"f99999999999999999999", -1},
           {" Ctrl ", 0x11}, {"\tENTER\n", 0x0D}, {"A", 0x41}, {"z", 0x5A}, {"0", 0x30}, {"9", 0x39},
           {";", 0xBA}, {"=", 0xBB}, {",", 0xBC}, {"-", 0xBD}, {".", 0xBE}, {"/", 0xBF}, {"`", 0xC0},
           {"[", 0xDB}, {"\\", 0xDC}, {"]", 0xDD}, {"'", 0xDE}, {"+", 0xBB}, {"next", 0xB0},
           {"ñ", -1}, {"", -1}, {"foo", -1}, {"rwin", -1},
       }) {
    auto r = vkFromName(c.in);
    if (c.vk < 0) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().msg, "tecla desconocida: " + lower(trim(c.in)));
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.vk) << c.in;
    }
  }
}

TEST(Teclas, ExtendedKeysAreExactlyTheEighteen) {
  std::set<int> want = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x2D,
                        0x2E, 0x5B, 0x5C, 0x5D, 0x6F, 0x90, 0x2C, 0xA3, 0xA5};
  std::set<int> got;
  for (int vk = 0; vk < 0x10000; vk++)
    if (isExtendedKey(static_cast<uint16_t>(vk))) got.insert(vk);
  EXPECT_EQ(got, want);
}

TEST(Teclas, CombinationsSendTheseRecords) {
  addMoreKeyNames();
  struct Case { std::string combo; std::vector<std::string> recs; std::string err; };
  for (const auto& c : std::vector<Case>{
           {"ctrl++", {"k 11 0000 0", "k BB 0000 0", "k BB 0000 2", "k 11 0000 2"}, ""},
           {"++", {"k BB 0000 0", "k BB 0000 2"}, ""},
           {"+", {}, "combinación vacía"},
           {"", {}, "combinación vacía"},
           {"ctrl+foo", {}, "tecla desconocida: foo"},
           {"foo+ctrl+bar", {}, "tecla desconocida: foo"},
           {" Ctrl + C ", {"k 11 0000 0", "k 43 0000 0", "k 43 0000 2", "k 11 0000 2"}, ""},
           {"ctrl+shift+end",
            {"k 11 0000 0", "k 10 0000 0", "k 23 0000 1", "k 23 0000 3", "k 10 0000 2", "k 11 0000 2"}, ""},
           {"altgr", {"k A5 0000 1", "k A5 0000 3"}, ""},
           {"next", {"k B0 0000 0", "k B0 0000 2"}, ""},
           {"alt+f4", {"k 12 0000 0", "k 73 0000 0", "k 73 0000 2", "k 12 0000 2"}, ""},
           {"win+f01", {"k 5B 0000 1", "k 70 0000 0", "k 70 0000 2", "k 5B 0000 3"}, ""},
           {"ctrl+f0", {}, "tecla desconocida: f0"},
           {"shift+f25", {}, "tecla desconocida: f25"},
           {"ctrl++a", {"k 11 0000 0", "k 41 0000 0", "k 41 0000 2", "k 11 0000 2"}, ""},
       }) {
    Recorder rec;
    SleepLog sl;
    auto st = pressCombo(c.combo);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.combo << ": " << st.error().msg;
    } else {
      ASSERT_FALSE(st) << c.combo;
      EXPECT_EQ(st.error().msg, c.err) << c.combo;
    }
    EXPECT_EQ(rec.recs, c.recs) << c.combo;
    // 15 ms after each press, 10 ms after each release.
    std::vector<int64_t> waits;
    for (size_t i = 0; i < c.recs.size() / 2; i++) waits.push_back(15);
    for (size_t i = 0; i < c.recs.size() / 2; i++) waits.push_back(10);
    EXPECT_EQ(sl.ms, waits) << c.combo;
  }
}

TEST(Teclas, TypingSendsUnicodeUnitsAndRealKeysForTabAndNewLine) {
  struct Case { std::string text; std::vector<std::string> recs; };
  for (const auto& c : std::vector<Case>{
           {"a\r\nb", {"k 00 0061 4", "k 00 0061 6", "k 0D 0000 0", "k 0D 0000 2", "k 00 0062 4", "k 00 0062 6"}},
           {"\t", {"k 09 0000 0", "k 09 0000 2"}},
           {"\n", {"k 0D 0000 0", "k 0D 0000 2"}},
           {"\r", {"k 00 000D 4", "k 00 000D 6"}},
           {"ñ€", {"k 00 00F1 4", "k 00 00F1 6", "k 00 20AC 4", "k 00 20AC 6"}},
           {"\xF0\x9F\x98\x80", {"k 00 D83D 4", "k 00 D83D 6", "k 00 DE00 4", "k 00 DE00 6"}},
           {"\xFF", {"k 00 FFFD 4", "k 00 FFFD 6"}},
           {"", {}},
       }) {
    Recorder rec;
    typeText(c.text, 0);
    EXPECT_EQ(rec.recs, c.recs) << c.text;
  }
}

TEST(Teclas, TypingPausesAfterEachCharacterNotEachUnit) {
  Recorder rec;
  SleepLog sl;
  typeText("a\xF0\x9F\x98\x80\r\n", 7);
  EXPECT_EQ(rec.recs.size(), 8u);
  EXPECT_EQ(sl.ms, (std::vector<int64_t>{7, 7, 7}));
  sl.ms.clear();
  typeText("abc", 0);
  EXPECT_TRUE(sl.ms.empty());
}

TEST(Teclas, OneRecordPerSend) {
  Recorder rec;
  sendKey(0x41, false);
  sendKey(0x2E, true);
  sendUnicode(0x00BF);
  mouseInput m;
  m.dx = 5, m.dy = -3, m.mouseData = static_cast<uint32_t>(-120), m.flags = MEV_MOVE | MEV_WHEEL;
  EXPECT_EQ(sendInput(m), 1u);
  EXPECT_EQ(rec.recs, (std::vector<std::string>{"k 41 0000 0", "k 2E 0000 3", "k 00 00BF 4", "k 00 00BF 6",
                                                "m 5 -3 4294967176 801"}));
}

// ---- downscale and encoders ---------------------------------------------------------------

TEST(Imagen, DownscaleAveragesBoxes) {
  // 10x10: each pixel's red is its column, green its row, blue 7.
  Image src;
  src.w = src.h = 10;
  for (int y = 0; y < 10; y++)
    for (int x = 0; x < 10; x++) src.px.insert(src.px.end(), {uint8_t(x * 10), uint8_t(y * 20), 7, 0});
  Image r = resizeNearest(src, 5);
  ASSERT_EQ(r.w, 5);
  ASSERT_EQ(r.h, 5);
  for (int i = 0; i < 5; i++)
    for (int j = 0; j < 5; j++) {
      const uint8_t* p = &r.px[(i * 5 + j) * 4];
      EXPECT_EQ(p[0], (2 * j * 10 + (2 * j + 1) * 10) / 2);
      EXPECT_EQ(p[1], (2 * i * 20 + (2 * i + 1) * 20) / 2);
      EXPECT_EQ(p[2], 7);
      EXPECT_EQ(p[3], 255);
    }
  // Truncated mean: 0 and 255 side by side give 127.
  Image two;
  two.w = 2, two.h = 1;
  two.px = {0, 0, 0, 255, 255, 255, 255, 255};
  Image t = resizeNearest(two, 1);
  EXPECT_EQ(t.px, (Pixeles{127, 127, 127, 255}));
}

TEST(Imagen, DownscaleSizes) {
  struct Case { int w, h, target, ww, wh; };
  for (const auto& c : std::vector<Case>{
           {3000, 1, 100, 100, 1}, {1920, 1080, 1280, 1280, 720}, {100, 3000, 10, 10, 300},
           {10, 10, 10, 10, 10}, {10, 10, 11, 10, 10}, {10, 10, 0, 10, 10}, {10, 10, -4, 10, 10},
           {7, 3, 2, 2, 1},
       }) {
    Image src = solid(c.w, c.h, 9, 8, 7);
    Image r = resizeNearest(src, c.target);
    EXPECT_EQ(r.w, c.ww) << c.w << "x" << c.h << "->" << c.target;
    EXPECT_EQ(r.h, c.wh) << c.w << "x" << c.h << "->" << c.target;
    ASSERT_EQ(r.px.size(), size_t(r.w) * r.h * 4);
    EXPECT_EQ(r.px[0], 9);
  }
  Image src = solid(4, 4, 1, 2, 3);
  src.px[3] = 17;  // the very image comes back, alpha untouched
  EXPECT_EQ(resizeNearest(src, 4).px, src.px);
}

TEST(Imagen, PngAndJpegDecodeToThePicture) {
  Image im = solid(64, 32, 200, 30, 90);
  for (int y = 0; y < 32; y++)
    for (int x = 32; x < 64; x++) {
      uint8_t* p = &im.px[(y * 64 + x) * 4];
      p[0] = 10, p[1] = 220, p[2] = 40;
    }
  auto png = encodePNG(im);
  ASSERT_TRUE(png);
  ASSERT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png->data(), png->size());
  size_t n = 0;
  ASSERT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &n), 0);
  Pixeles back(n);
  ASSERT_EQ(spng_decode_image(ctx, back.data(), n, SPNG_FMT_RGBA8, 0), 0);
  spng_ctx_free(ctx);
  EXPECT_EQ(back, im.px);

  auto jpg = encodeJPEG(im, 90);
  ASSERT_TRUE(jpg);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, ss = 0, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpg->data()), jpg->size(), &w, &h, &ss, &cs), 0);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 32);
  std::vector<uint8_t> px(size_t(w) * h * 4);
  ASSERT_EQ(tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpg->data()), jpg->size(), px.data(), w, 0, h,
                          TJPF_RGBA, 0), 0);
  tjDestroy(tj);
  auto near = [](int a, int b) { return std::abs(a - b) <= 12; };
  EXPECT_TRUE(near(px[(16 * 64 + 8) * 4], 200) && near(px[(16 * 64 + 8) * 4 + 1], 30));
  EXPECT_TRUE(near(px[(16 * 64 + 56) * 4], 10) && near(px[(16 * 64 + 56) * 4 + 1], 220));
  EXPECT_FALSE(encodeJPEG(Image{}, 80));
  EXPECT_FALSE(encodePNG(Image{}));
}

// ---- processes ----------------------------------------------------------------------------

TEST(Procesos, RunHiddenGivesRawOutputAndExitCode) {
  RunOut r = runHidden(10000, "printf ' uno\\n'; printf 'dos' >&2; exit 4");
  EXPECT_EQ(r.out, " uno\ndos");
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "");
  // Nothing to read on stdin: a reader ends at once.
  r = runHidden(10000, "cat; echo fin");
  EXPECT_EQ(r.out, "fin\n");
  // Binary output arrives as it is.
  r = runHidden(10000, "printf '\\377\\000\\376'");
  EXPECT_EQ(r.out, std::string("\xFF\0\xFE", 3));
}

TEST(Procesos, TimeOutKillsTheWholeGroupAndKeepsTheOutputSoFar) {
  TempHome home;
  std::string pidFile = home.dir + "/nieto.pid";
  RunOut r = runHidden(400, "sleep 30 & echo $! > " + pidFile + "; echo antes; wait");
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.err, "tiempo de espera agotado");
  EXPECT_EQ(r.out, "antes\n");
  auto pid = readFile(pidFile);
  ASSERT_TRUE(pid);
  pid_t p = static_cast<pid_t>(std::stol(*pid));
  for (int i = 0; i < 100 && alive(p); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(p));
}

TEST(Procesos, ABackgroundChildHoldingTheOutputDoesNotHoldTheAnswer) {
  auto t0 = std::chrono::steady_clock::now();
  RunOut r = runHidden(20000, "sleep 3 & echo listo");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "listo\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST(Procesos, StartDetachedReturnsThePid) {
  TempHome home;
  std::string f = home.dir + "/hecho";
  auto pid = startDetached("echo $$ > " + f);
  ASSERT_TRUE(pid);
  for (int i = 0; i < 250 && !fs::exists(f); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto text = readFile(f);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::stoi(*text), *pid);
}

TEST(Procesos, HiddenProgramRun) {
  auto r = vtCorrerOculto(10000, "sh", {"-c", "printf '%s|%s' \"$1\" \"$2\"", "x", "a b", "c'd\""});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, "a b|c'd\"");
  // A non-zero exit is an error here; the fuller form keeps the output.
  auto bad = vtCorrerOculto(10000, "sh", {"-c", "echo lista; exit 1"});
  ASSERT_FALSE(bad);
  RunOut full = vtCorrerOcultoSalida(10000, "sh", {"-c", "echo lista; exit 1"});
  EXPECT_EQ(full.out, "lista\n");
  EXPECT_EQ(full.code, 1);
  EXPECT_FALSE(full.err.empty());
  auto slow = vtCorrerOculto(300, "sleep", {"30"});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().msg, "tardó demasiado");
  auto none = vtCorrerOculto(1000, "no-existe-este-programa-vt", {});
  ASSERT_FALSE(none);
  EXPECT_FALSE(findProgram("sh").empty());
  EXPECT_EQ(findProgram("no-existe-este-programa-vt"), "");
}

TEST(Procesos, ListAndKill) {
  auto pid = startDetached("exec sleep 30");
  ASSERT_TRUE(pid);
  bool seenSelf = false, seenChild = false;
  for (int i = 0; i < 100 && !seenChild; i++) {
    for (const ProcInfo& p : listProcesses()) {
      if (p.pid == selfPid()) {
        seenSelf = true;
        EXPECT_EQ(p.name, "core_tests");
        EXPECT_GT(p.memMB, 0);
      }
      if (p.pid == *pid && p.name == "sleep") {
        seenChild = true;
        EXPECT_EQ(p.parent, selfPid());
      }
    }
    if (!seenChild) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(seenSelf);
  EXPECT_TRUE(seenChild);
  EXPECT_TRUE(killProcess(*pid));
  for (int i = 0; i < 100 && alive(*pid); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(*pid));
  EXPECT_FALSE(killProcess(0));
  EXPECT_FALSE(killProcess(-1));
}

// Asked to end, a process gets the polite signal; a process that is gone, or one of another
// user, answers as taskkill does.
TEST(Procesos, AskingToEnd) {
  auto pid = startDetached("trap 'exit 7' TERM; while :; do sleep 0.05; done");
  ASSERT_TRUE(pid);
  EXPECT_TRUE(processExists(*pid));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the trap is set
  EXPECT_TRUE(askProcessToEnd(*pid));
  for (int i = 0; i < 100 && alive(*pid); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(*pid));
  EXPECT_FALSE(processExists(*pid));
  EXPECT_EQ(askProcessToEnd(*pid).error().msg, "no existe");
  EXPECT_FALSE(processExists(0));
  EXPECT_FALSE(processExists(-5));
  if (::getuid() != 0) {
    // A process of another user: the signal is refused, nothing is sent.
    EXPECT_EQ(askProcessToEnd(1).error().msg, "acceso denegado");
  }
  EXPECT_TRUE(processExists(1));
}

// The one walk of the adapters gives what its readers need: the loopback adapter with its
// address and mask, also as Wake-on-LAN reads it.
TEST(PlataformaRed, TheAddressListHasTheLoopbackAdapter) {
  auto list = systemIfAddrs();
  bool lo = false;
  for (const IfAddr& a : list)
    if (a.family == IfFamily::v4 && a.addr == std::vector<uint8_t>{127, 0, 0, 1}) {
      lo = true;
      EXPECT_TRUE(a.loopback);
      EXPECT_TRUE(a.up);
      EXPECT_EQ(a.mask, (std::vector<uint8_t>{255, 0, 0, 0}));
    }
  EXPECT_TRUE(lo);
  bool inV4 = false;
  for (const IfV4& i : interfacesV4()) inV4 = inV4 || (i.addr == 0x7F000001 && i.mask == 0xFF000000 && i.loopback);
  EXPECT_TRUE(inV4);
  EXPECT_FALSE(adapterFacts("lo").physical);
  EXPECT_FALSE(adapterFacts("../../etc").physical);
}

// Detached children are reaped by one task that ends when none is left; a central stop leaves the
// ones still running to the next task, which a later start brings back.
TEST(Procesos, DetachedChildrenAreReapedAndTheReaperEndsWhenNoneIsLeft) {
  auto reaperAlive = [] {
    auto v = vtTareasVivas();
    return std::find(v.begin(), v.end(), "recolector de procesos") != v.end();
  };
  std::vector<int> pids;
  for (int i = 0; i < 20; i++) {
    auto pid = startDetached("exit 3");
    ASSERT_TRUE(pid);
    pids.push_back(*pid);
  }
  auto waitGone = [](int pid) {
    for (int i = 0; i < 250 && alive(pid); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !alive(pid);
  };
  for (int pid : pids) EXPECT_TRUE(waitGone(pid)) << pid;  // no zombie left behind
  for (int i = 0; i < 250 && reaperAlive(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(reaperAlive());

  auto slow = startDetached("exec sleep 0.3");
  ASSERT_TRUE(slow);
  EXPECT_TRUE(reaperAlive());
  vtTareasParar();
  EXPECT_FALSE(reaperAlive());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(alive(*slow));  // ended, but nobody waited for it yet
  auto quick = startDetached("exit 0");
  ASSERT_TRUE(quick);
  EXPECT_TRUE(waitGone(*slow));
  EXPECT_TRUE(waitGone(*quick));
  vtTareasParar();
}

// ---- data protection ----------------------------------------------------------------------

// The mixer behind the volume tool: pactl first, amixer where pactl cannot.
TEST(Volumen, MixerCommands) {
  using V = std::vector<std::vector<std::string>>;
  EXPECT_EQ(volumenPactl("fijar", 36, -1), (V{{"pactl", "set-sink-volume", "@DEFAULT_SINK@", "36%"}}));
  EXPECT_EQ(volumenPactl("subir", 10, 95), (V{{"pactl", "set-sink-volume", "@DEFAULT_SINK@", "100%"}}));
  EXPECT_EQ(volumenPactl("subir", 10, -1), (V{{"pactl", "set-sink-volume", "@DEFAULT_SINK@", "+10%"}}));
  EXPECT_EQ(volumenPactl("bajar", 4, 50), (V{{"pactl", "set-sink-volume", "@DEFAULT_SINK@", "-4%"}}));
  EXPECT_EQ(volumenPactl("silenciar", 0, -1), (V{{"pactl", "set-sink-mute", "@DEFAULT_SINK@", "toggle"}}));
  EXPECT_TRUE(volumenPactl("play_pausa", 0, -1).empty());
  EXPECT_EQ(volumenAmixer("subir", 10), (V{{"amixer", "-q", "sset", "Master", "10%+"}}));
  EXPECT_EQ(volumenAmixer("fijar", 0), (V{{"amixer", "-q", "sset", "Master", "0%"}}));
}

TEST(DPAPI, RoundTripEmptyAndForeignBlobs) {
  TempHome home;
  for (const std::string& plain : {std::string("k"), std::string("clave-ñ-€"), std::string("\0\1\2\xFF", 4),
                                   std::string(100000, 'x')}) {
    auto p = vtDPAPI(plain, true);
    ASSERT_TRUE(p) << p.error().msg;
    if (plain.size() >= 8) {
      EXPECT_EQ(p->find(plain), std::string::npos);
    }
    auto u = vtDPAPI(*p, false);
    ASSERT_TRUE(u) << u.error().msg;
    EXPECT_EQ(*u, plain);
  }
  // Two protections of the same bytes differ.
  EXPECT_NE(*vtDPAPI("igual", true), *vtDPAPI("igual", true));
  for (bool dir : {true, false}) {
    auto e = vtDPAPI("", dir);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().msg, "vacío");
  }
  std::string blob = *vtDPAPI("secreto", true);
  std::string flipped = blob;
  flipped[flipped.size() / 2] ^= 1;
  for (const std::string& bad : {std::string("no soy un blob protegido"), std::string("\x01", 1), flipped,
                                 blob.substr(0, blob.size() - 1)}) {
    auto e = vtDPAPI(bad, false);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().msg, "DPAPI falló");
  }
  // The key: 32 bytes, owner only, outside the configuration folder.
  std::string key = home.dir + "/.local/share/vanto-control-windows/dpapi.key";
  struct stat st{};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(startsWith(key, cfgDir()));
  // Another user's (another home's) key cannot open it.
  TempHome other;
  auto e = vtDPAPI(blob, false);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().msg, "DPAPI falló");
}

// ---- single instance ----------------------------------------------------------------------

TEST(Instancia, SecondHolderIsRefusedWhileTheFirstRuns) {
  TempHome home;
  EnvVar rt("XDG_RUNTIME_DIR", home.dir.c_str());
  // Each instance is a process of its own: it reports its answer and then waits for a word.
  struct Inst {
    pid_t pid;
    int answer, hold;
  };
  auto start = [] {
    int a[2], h[2];
    EXPECT_EQ(pipe(a), 0);
    EXPECT_EQ(pipe(h), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(a[0]);
      close(h[1]);
      char c = singleInstanceMutex() ? '1' : '0';
      (void)!write(a[1], &c, 1);
      (void)!read(h[0], &c, 1);
      _exit(0);
    }
    close(a[1]);
    close(h[0]);
    return Inst{pid, a[0], h[1]};
  };
  auto answer = [](Inst& i) {
    char c = '?';
    EXPECT_EQ(read(i.answer, &c, 1), 1);
    return c;
  };
  auto stop = [](Inst& i) {
    close(i.hold);
    close(i.answer);
    waitpid(i.pid, nullptr, 0);
  };
  Inst first = start();
  EXPECT_EQ(answer(first), '1');
  Inst second = start();
  EXPECT_EQ(answer(second), '0');
  stop(second);
  EXPECT_EQ(waitpid(first.pid, nullptr, WNOHANG), 0);  // the first keeps running
  stop(first);
  Inst third = start();
  EXPECT_EQ(answer(third), '1');
  stop(third);
}

// ---- small facts --------------------------------------------------------------------------

TEST(PlataformaSistema, KnownFoldersFromTheUserDirs) {
  TempHome home;
  EXPECT_EQ(userFolder("Downloads"), home.dir + "/Downloads");
  EXPECT_EQ(userFolder("Desktop"), home.dir + "/Desktop");
  EXPECT_EQ(userFolder("Nada"), "");
  ASSERT_TRUE(makeDirs(home.dir + "/.config"));
  ASSERT_TRUE(writeFile(home.dir + "/.config/user-dirs.dirs",
                        "# comentario\nXDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\nXDG_MUSIC_DIR=\"/srv/música/\"\n"
                        "XDG_DESKTOP_DIR=\"$HOME/\"\n"));
  EXPECT_EQ(userFolder("Downloads"), home.dir + "/Descargas");
  EXPECT_EQ(userFolder("MyMusic"), "/srv/música");
  EXPECT_EQ(userFolder("Desktop"), home.dir + "/Desktop");
  EXPECT_EQ(userFolder("MyPictures"), home.dir + "/Pictures");
}

TEST(PlataformaSistema, BootClockHostAndUser) {
  auto up = readFile("/proc/uptime");
  ASSERT_TRUE(up);
  double sec = std::stod(*up);
  uint64_t t = tickCount64();
  // CLOCK_BOOTTIME and the uptime agree to well within a minute.
  EXPECT_LT(std::abs(static_cast<double>(t) / 1000.0 - sec), 60.0);
  EXPECT_FALSE(hostName().empty());
  EXPECT_FALSE(userName().empty());
}

TEST(PlataformaSistema, WithoutADesktopClearErrors) {
  EnvVar none("DISPLAY", nullptr);
  auto c = captureScreenRaw(false);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().msg, "no se pudo obtener el tamaño de pantalla (¿sesión bloqueada o sin escritorio?)");
  EXPECT_FALSE(captureScreenRaw(true));
  EXPECT_EQ(gsm(0), 0);
  EXPECT_TRUE(monitors().empty());
  EXPECT_FALSE(cursorPos());
  EXPECT_EQ(messageBoxTimeout("hola", "título", 0x51034, 100), 0);
  EXPECT_FALSE(clipboardGet());
  // Unknown window actions fail before anything is touched.
  auto w = windowAction(1, "Cerrar");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().msg, "acción de ventana desconocida: Cerrar");
}

TEST(PlataformaSistema, ShellOpenOfAMissingFile) {
  auto r = shellOpen("/no/existe/este/archivo.txt", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "no se pudo abrir (código 2)");
}

TEST(PlataformaSistema, ShellOpenStartsAProgramWithItsParametersUnshelled) {
  TempHome home;
  std::string out = home.dir + "/args";
  std::string prog = home.dir + "/prog.sh";
  ASSERT_TRUE(writeFile(prog, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + out + "\n"));
  ::chmod(prog.c_str(), 0700);
  ASSERT_TRUE(shellOpen(prog, "uno \"dos tres\" $(id) ;x", home.dir));
  for (int i = 0; i < 250 && !fs::exists(out); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(*readFile(out), "uno\ndos tres\n$(id)\n;x\n");
}

TEST(PlataformaSistema, LockWithoutASessionManagerFails) {
  TempHome home;
  EnvVar path("PATH", home.dir.c_str());
  auto r = lockWorkstation();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "no se pudo bloquear");
}
