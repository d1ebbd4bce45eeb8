#include "core/tareas.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/main.h"
#include "tests/core/test_util.h"

namespace {

struct TareasTest : ::testing::Test {
  void SetUp() override { clk::setScale(0.001); }
  void TearDown() override {
    vtTareasParar();
    clk::setScale(1.0);
  }
};

bool esperaHasta(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return cond();
}

TEST_F(TareasTest, CentralStopEndsLoopsAndJoinsThem) {
  std::atomic<int> vueltas{0};
  ASSERT_TRUE(vtTarea("bucle de prueba", [&](std::stop_token st) {
    while (vtEsperar(st, std::chrono::seconds(10))) vueltas++;
  }));
  EXPECT_TRUE(esperaHasta([&] { return vueltas >= 3; }));
  EXPECT_EQ(vtTareasVivas(), std::vector<std::string>{"bucle de prueba"});
  vtTareasParar();
  EXPECT_TRUE(vtTareasVivas().empty());
  int after = vueltas;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(vueltas, after);
  // The facility takes new tasks after a central stop.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(vtTarea("otra", [&](std::stop_token) { ran = true; }));
  EXPECT_TRUE(esperaHasta([&] { return ran.load(); }));
}

TEST_F(TareasTest, FinishedTasksLeaveTheRegistry) {
  std::atomic<int> n{0};
  for (int i = 0; i < 50; i++) ASSERT_TRUE(vtTarea("corta", [&](std::stop_token) { n++; }));
  EXPECT_TRUE(esperaHasta([&] { return n == 50; }));
  EXPECT_TRUE(esperaHasta([] { return vtTareasVivas().empty(); }));
}

TEST_F(TareasTest, DelayedTaskRunsOnceOrNotAtAllWhenStopped) {
  std::atomic<int> n{0};
  vtTareaEn("pronto", std::chrono::seconds(5), [&] { n++; });
  EXPECT_TRUE(esperaHasta([&] { return n == 1; }));
  vtTareaEn("tarde", std::chrono::hours(100), [&] { n++; });
  vtTareasParar();
  EXPECT_EQ(n, 1);
}

TEST_F(TareasTest, RestartWrapperLogsCrashesAndBacksOff) {
  std::vector<std::chrono::milliseconds> waits;
  clk::setSleepObserver([&](clk::Ms d) { waits.push_back(d); });
  int runs = 0;
  std::stop_source stop;
  vtSiempre("lazo", Trabajo([&](std::stop_token) {
              if (++runs == 7) stop.request_stop();
              throw std::runtime_error("roto");
            }),
            stop.get_token());
  clk::setSleepObserver(nullptr);
  using std::chrono::seconds;
  std::vector<clk::Ms> want{seconds(3), seconds(6), seconds(12), seconds(24), seconds(48), seconds(48), seconds(48)};
  EXPECT_EQ(waits, want);
  auto log = logSnapshot();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().accion, "lazo se cayó y lo reinicio");
  EXPECT_EQ(log.back().res, "roto");
}

TEST_F(TareasTest, PoolRunsJobsAndDropsWhenFull) {
  auto pool = vtPoolNuevo("pool", 2, 3);
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> done{0}, started{0};
  auto blocked = [&] {
    started++;
    std::unique_lock l(m);
    cv.wait(l, [&] { return open; });
    done++;
  };
  // Two workers take two jobs, three wait in the queue, the sixth is dropped at once.
  int accepted = 0;
  for (int i = 0; i < 2; i++) accepted += vtEnviar(*pool, blocked);
  ASSERT_TRUE(esperaHasta([&] { return started == 2; }));
  for (int i = 0; i < 4; i++) accepted += vtEnviar(*pool, blocked);
  EXPECT_EQ(accepted, 5);
  {
    std::lock_guard l(m);
    open = true;
  }
  cv.notify_all();
  vtPoolVaciar(*pool);
  EXPECT_EQ(done, 5);
  vtTareasParar();
  EXPECT_FALSE(vtEnviar(*pool, [] {}));  // a stopped pool drops
}

}  // namespace
