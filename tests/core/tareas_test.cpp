#include "core/tareas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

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

namespace {

TEST_F(TareasTest, ANamedLoopRunsOnceUntilItIsStopped) {
  std::atomic<int> starts{0};
  auto loop = [&](std::stop_token st) {
    starts++;
    while (vtEsperar(st, std::chrono::seconds(1))) {
    }
  };
  ASSERT_TRUE(vtBucle("vigía", loop));
  ASSERT_TRUE(vtBucle("vigía", loop));  // already running: nothing more starts
  ASSERT_TRUE(vtBucle("otro vigía", loop));
  EXPECT_TRUE(esperaHasta([&] { return starts == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(starts, 2);
  auto vivas = vtTareasVivas();
  std::sort(vivas.begin(), vivas.end());
  EXPECT_EQ(vivas, (std::vector<std::string>{"otro vigía", "vigía"}));
  vtTareasParar();
  ASSERT_TRUE(vtBucle("vigía", loop));  // after a stop the loop may start again
  EXPECT_TRUE(esperaHasta([&] { return starts == 3; }));
}

TEST_F(TareasTest, WaitingForANameWaitsForThoseTasksOnly) {
  std::atomic<bool> open{false};
  std::atomic<int> done{0};
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(vtTarea("lenta", [&](std::stop_token) {
      while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      done++;
    }));
  ASSERT_TRUE(vtTarea("ajena", [](std::stop_token st) {
    while (vtEsperar(st, std::chrono::seconds(1))) {
    }
  }));
  vtTareasEsperar("ninguna");  // no task of that name: returns at once
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    open = true;
  });
  vtTareasEsperar("lenta");
  EXPECT_EQ(done, 3);
  EXPECT_EQ(vtTareasVivas(), std::vector<std::string>{"ajena"});
  opener.join();
}

TEST_F(TareasTest, AWaitEndsOnEitherStop) {
  std::stop_source own, cancel;
  EXPECT_TRUE(vtEsperar(own.get_token(), std::chrono::seconds(1), cancel.get_token()));
  cancel.request_stop();
  EXPECT_FALSE(vtEsperar(own.get_token(), std::chrono::hours(100), cancel.get_token()));
  std::stop_source own2, cancel2;
  own2.request_stop();
  EXPECT_FALSE(vtEsperar(own2.get_token(), std::chrono::hours(100), cancel2.get_token()));
}

TEST_F(TareasTest, AnIdlePoolHoldsNoThreadAndNeverRunsMoreThanItsWorkers) {
  auto pool = vtPoolNuevo("trabajo", 3, 100);
  EXPECT_TRUE(vtTareasVivas().empty());
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 40; i++)
    ASSERT_TRUE(vtEnviar(*pool, [&] {
      int now = ++running;
      for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      running--;
      done++;
    }));
  // (The registry may still list a worker that decided to end and has not returned yet; what
  // counts is how many jobs ran at once.)
  vtTareasEsperar("trabajo");
  EXPECT_EQ(done, 40);
  EXPECT_LE(most, 3);
  EXPECT_TRUE(vtTareasVivas().empty());
  // A pool is reused after it went idle.
  ASSERT_TRUE(vtEnviar(*pool, [&] { done++; }));
  vtPoolVaciar(*pool);
  EXPECT_EQ(done, 41);
}

TEST_F(TareasTest, AWaitingProducerSlowsDownAndStopsOnEitherStop) {
  auto pool = vtPoolNuevo("cola", 1, 2);
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> started{0}, done{0};
  auto blocked = [&] {
    started++;
    std::unique_lock l(m);
    cv.wait(l, [&] { return open; });
    done++;
  };
  auto setOpen = [&](bool v) {
    {
      std::lock_guard l(m);
      open = v;
    }
    cv.notify_all();
  };
  auto fill = [&] {  // one job runs, two wait: the queue is full
    int before = started;
    ASSERT_TRUE(vtEnviar(*pool, blocked));
    ASSERT_TRUE(esperaHasta([&] { return started == before + 1; }));
    ASSERT_TRUE(vtEnviar(*pool, blocked));
    ASSERT_TRUE(vtEnviar(*pool, blocked));
    ASSERT_FALSE(vtEnviar(*pool, blocked));
  };

  // The fourth job waits for room, then goes in once a job ends.
  fill();
  std::atomic<bool> fourth{false};
  std::thread producer([&] { fourth = vtEnviarEsperando(*pool, blocked, {}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fourth);
  setOpen(true);
  producer.join();
  EXPECT_TRUE(fourth);
  vtPoolVaciar(*pool);
  EXPECT_EQ(done, 4);

  // Full again, the producer's own stop: it gives up and its job is dropped.
  setOpen(false);
  fill();
  std::stop_source mine;
  std::thread quitter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mine.request_stop();
  });
  EXPECT_FALSE(vtEnviarEsperando(*pool, blocked, mine.get_token()));
  quitter.join();

  // The central stop ends such a wait too; the running job is let go afterwards so the join ends.
  std::thread central([] { vtTareasParar(); });
  EXPECT_FALSE(vtEnviarEsperando(*pool, blocked, {}));
  setOpen(true);
  central.join();
  EXPECT_EQ(done, 5);  // the running one finished; the two queued were dropped
  EXPECT_FALSE(vtEnviar(*pool, [] {}));
}

// The process end runs in a child process of its own.
TEST(TareasFin, TheProcessEndsWithItsCodeEvenWhenATaskIgnoresItsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        vtTareaEn("pide el fin", std::chrono::milliseconds(30), vtPedirFin);
        vtTarea("terca", [](std::stop_token) { std::this_thread::sleep_for(std::chrono::seconds(60)); });
        vtEsperarFin();
        vtTerminarProceso(7, std::chrono::milliseconds(200));
      },
      ::testing::ExitedWithCode(7), "");
  // A task that obeys its stop is joined first: what it does on the way out still happens.
  EXPECT_EXIT(
      {
        vtTarea("obediente", [](std::stop_token st) {
          while (vtEsperar(st, std::chrono::seconds(1))) {
          }
          std::fprintf(stderr, "tarea detenida\n");
        });
        vtPedirFin();
        vtEsperarFin();
        vtTerminarProceso(0);
      },
      ::testing::ExitedWithCode(0), "tarea detenida");
}

}  // namespace
