// The shared pool of image buffers: large buffers leave nothing behind once freed, whatever
// thread made them, and only a few stay kept for reuse; capture turns are bounded.
#include "core/buferes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/win32.h"

namespace {

TEST(Buferes, SmallFromTheHeapLargeFromThePool) {
  BuferesUso antes = buferesUso();
  {
    Pixeles small(kBuferGrande - 1);
    EXPECT_EQ(buferesUso().enUso, antes.enUso);
    Pixeles big(kBuferGrande);
    EXPECT_EQ(buferesUso().enUso, antes.enUso + kBuferGrande);
    big[kBuferGrande - 1] = 7;  // the whole buffer is usable
    EXPECT_EQ(big[kBuferGrande - 1], 7);
  }
  EXPECT_EQ(buferesUso().enUso, antes.enUso);
}

// Many threads, one screen each, all at once: afterwards nothing is in use and what is kept for
// reuse stays within its bounds; the next screen of the same size reuses a kept buffer.
TEST(Buferes, ABurstOfThreadsLeavesOnlyTheBoundedReserve) {
  const size_t screen = 1920 * 1080 * 4;
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 64; i++)
    ts.emplace_back([&, i] {
      Image im;
      im.w = 1920;
      im.h = 1080;
      im.px.assign(screen, static_cast<uint8_t>(i));
      ready++;
      while (ready < 64) std::this_thread::yield();
      EXPECT_EQ(im.px[screen / 2], static_cast<uint8_t>(i));
    });
  for (auto& t : ts) t.join();
  BuferesUso u = buferesUso();
  EXPECT_EQ(u.enUso, 0u);
  EXPECT_LE(u.libres, kBuferesLibres * ((screen + 4095) / 4096 * 4096));
  EXPECT_LE(u.libres, kBuferesLibresBytes);
  EXPECT_GT(u.libres, 0u);
  {
    Pixeles again(screen);
    EXPECT_LT(buferesUso().libres, u.libres);  // taken from the reserve, not mapped anew
  }
  EXPECT_EQ(buferesUso().libres, u.libres);
}

TEST(Buferes, AtMostAFewCaptureTurnsAtOnce) {
  std::atomic<int> now{0}, most{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 32; i++)
    ts.emplace_back([&] {
      TurnoCaptura turno;
      int n = ++now;
      int m = most.load();
      while (n > m && !most.compare_exchange_weak(m, n)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --now;
    });
  for (auto& t : ts) t.join();
  EXPECT_LE(most.load(), kTurnosCaptura);
  EXPECT_GE(most.load(), 2);
}

}  // namespace
