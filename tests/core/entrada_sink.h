// A recording input sink for the input tools' tests: every keyboard and mouse record that the
// platform layer would send goes into one list, in order. Waits run scaled down and are recorded.
// Pointer moves still reach the desktop, so suites that move it end in X11 (one at a time).
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/util.h"
#include "core/win32.h"

struct Evento {
  char kind;  // 'k' key, 'm' mouse
  uint16_t vk = 0;
  uint32_t flags = 0;
  int32_t data = 0;
  uint16_t scan = 0;
  bool operator==(const Evento&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const Evento& e) {
  return o << e.kind << "{vk=" << e.vk << " flags=0x" << std::hex << e.flags << std::dec << " data=" << e.data << "}";
}
inline Evento keyDown(uint16_t vk) { return {'k', vk, 0}; }
inline Evento keyUp(uint16_t vk) { return {'k', vk, 2}; }
inline Evento mouse(uint32_t flags, int32_t data = 0) { return {'m', 0, flags, data}; }

class SinkTest : public ::testing::Test {
 protected:
  std::mutex mu;
  std::vector<Evento> ev;
  std::vector<int64_t> sleeps;  // every wait asked for, in ms (unscaled)
  InputSink sink;

  void SetUp() override {
    sink.key = [this](const keybdInput& k) {
      std::lock_guard l(mu);
      // Extended-key flag left out: it depends on the key, not on the tool.
      ev.push_back({'k', k.vk, k.flags & ~1u, 0, k.scan});
    };
    sink.mouse = [this](const mouseInput& m) {
      std::lock_guard l(mu);
      ev.push_back({'m', 0, m.flags, static_cast<int32_t>(m.mouseData)});
    };
    setInputSink(&sink);
    mouseInput probe;
    probe.flags = 0;
    sendInput(probe);
    if (events().empty()) {
      setInputSink(nullptr);
      GTEST_SKIP() << "el sistema de entrada de esta plataforma no admite un receptor de prueba";
    }
    clear();
    // Scaled down, yet far enough from the 2-minute watchdog that a slow machine never meets it.
    clk::setScale(0.01);
    // Only the test's own waits: background loops sleep too.
    auto self = std::this_thread::get_id();
    clk::setSleepObserver([this, self](clk::Ms d) {
      if (std::this_thread::get_id() != self) return;
      std::lock_guard l(mu);
      sleeps.push_back(d.count());
    });
  }
  void TearDown() override {
    clk::setSleepObserver(nullptr);
    clk::setScale(1);
    setInputSink(nullptr);
  }
  std::vector<Evento> events() {
    std::lock_guard l(mu);
    return ev;
  }
  std::vector<int64_t> waits() {
    std::lock_guard l(mu);
    return sleeps;
  }
  void clear() {
    std::lock_guard l(mu);
    ev.clear();
    sleeps.clear();
  }
  static uint16_t vk(const char* name) {
    auto r = vkFromName(name);
    return r ? *r : 0;
  }
};
