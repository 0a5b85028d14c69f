#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/mainloop.h"
#include "platform/process.h"
#include "platform/sync.h"

namespace qv {
namespace {

class MainLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpProcess();
    SetMainThreadExecutor(&loop);
  }
  void TearDown() override { SetMainThreadExecutor(nullptr); }
  MainLoop loop;
};

TEST_F(MainLoopTest, CallsFromManyThreadsRunOnTheMainThreadOneAtATime) {
  constexpr int kThreads = 16, kCalls = 200;
  const auto mainId = std::this_thread::get_id();
  int counter = 0;  // touched only on the main thread: TSan catches a stray call
  std::atomic<int> wrongThread{0}, refused{0}, finished{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        const bool ok = RunOnMainThread([&] {
          if (std::this_thread::get_id() != mainId) ++wrongThread;
          ++counter;
        });
        if (!ok) ++refused;
      }
      if (++finished == kThreads) loop.RequestQuit(7);
    });
  }
  EXPECT_EQ(loop.Run(), 7);
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter, kThreads * kCalls);
  EXPECT_EQ(wrongThread.load(), 0);
  EXPECT_EQ(refused.load(), 0);
}

TEST_F(MainLoopTest, PostedCallsFromManyThreadsAllRunInTheOrderEachThreadPostedThem) {
  // Posts into a queue that already holds calls send no wake-up of their own.
  constexpr int kThreads = 16, kCalls = 500;
  std::vector<std::vector<int>> seen(kThreads);  // main thread only
  std::atomic<int> refused{0};
  int left = kThreads * kCalls;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const bool ok = PostToMainThread([&, t, i] {
          seen[t].push_back(i);
          if (--left == 0) loop.RequestQuit(3);
        });
        if (!ok) ++refused;
      }
    });
  }
  EXPECT_EQ(loop.Run(), 3);
  for (auto& w : workers) w.join();
  EXPECT_EQ(refused.load(), 0);
  for (const auto& calls : seen) {
    ASSERT_EQ(calls.size(), static_cast<size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(calls[i], i);
  }
}

// What the closures of one drain gather (log lines) is completed at the
// drain's end, and before a caller waiting for its closure goes on.
std::vector<int>* g_gathered = nullptr;  // main thread only
std::vector<int>* g_flushed = nullptr;
void FlushGathered() {
  if (!g_gathered) return;
  g_flushed->insert(g_flushed->end(), g_gathered->begin(), g_gathered->end());
  g_gathered->clear();
}

TEST_F(MainLoopTest, WorkGatheredInADrainIsDoneAtItsEndAndBeforeAWaitingCallerGoesOn) {
  std::vector<int> gathered, flushed;
  g_gathered = &gathered;
  g_flushed = &flushed;
  MainDrain::AddFlush(FlushGathered);
  MainDrain::AddFlush(FlushGathered);  // once only
  EXPECT_FALSE(MainDrain::Active());
  std::vector<bool> active;
  const auto gather = [&](int v) {
    return [&, v] {
      active.push_back(MainDrain::Active());
      gathered.push_back(v);
    };
  };
  for (int v : {1, 2, 3}) ASSERT_TRUE(PostToMainThread(gather(v)));
  std::thread worker([&] {
    ASSERT_TRUE(RunOnMainThread(gather(4)));
    // Main thread's data, read after the wait: the call's end ordered it.
    EXPECT_EQ(flushed, (std::vector<int>{1, 2, 3, 4}));
    loop.RequestQuit(0);
  });
  EXPECT_EQ(loop.Run(), 0);
  worker.join();
  EXPECT_EQ(flushed, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(active, (std::vector<bool>{true, true, true, true}));
  g_gathered = nullptr;
}

TEST_F(MainLoopTest, CallFromTheMainThreadRunsAtOnce) {
  bool ran = false;
  EXPECT_TRUE(RunOnMainThread([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST_F(MainLoopTest, ExceptionReachesTheCaller) {
  std::thread worker([&] {
    EXPECT_THROW(RunOnMainThread([] { throw std::runtime_error("boom"); }), std::runtime_error);
    loop.RequestQuit();
  });
  loop.Run();
  worker.join();
}

TEST_F(MainLoopTest, CallsAfterTheLoopEndedAreRefusedWithoutHanging) {
  std::atomic<bool> waiting{false};
  std::atomic<int> result{-1};
  // One call queued while nobody runs the loop, then the loop closes.
  std::thread early([&] {
    waiting = true;
    result = RunOnMainThread([] {}) ? 1 : 0;
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  loop.Close();
  early.join();
  EXPECT_EQ(result.load(), 0);

  bool ran = false;
  std::thread late([&] { EXPECT_FALSE(RunOnMainThread([&] { ran = true; })); });
  late.join();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(loop.Post([&] { ran = true; }));
}

TEST_F(MainLoopTest, PumpServesWorkersWhileTheMainThreadWaits) {
  // The orderly stop waits for workers in short steps; a worker that needs the
  // main thread meanwhile must be served, or the stop would deadlock.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    RunOnMainThread([] {});
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < deadline) loop.Pump(std::chrono::milliseconds(10));
  worker.join();
  EXPECT_TRUE(done);
}

TEST_F(MainLoopTest, EachStopSignalEndsTheLoop) {
  // SIGHUP too: a closed terminal must stop the program in order, not kill it.
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    std::thread killer([sig] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kill(getpid(), sig);
    });
    EXPECT_EQ(loop.Run(), 0) << sig;
    killer.join();
  }
}

TEST_F(MainLoopTest, TickRunsPeriodically) {
  int ticks = 0;
  loop.SetTick(std::chrono::milliseconds(10), [&] {
    if (++ticks == 5) loop.RequestQuit();
    return std::chrono::milliseconds(10);
  });
  loop.Run();
  EXPECT_EQ(ticks, 5);
}

// The loop sleeps as long as the tick asks (no longer than its longest),
// and a wake-up in between does not run the tick early.
TEST_F(MainLoopTest, TheTickSaysWhenItIsWantedNext) {
  using namespace std::chrono;
  std::vector<steady_clock::time_point> at;
  loop.SetTick(milliseconds(300), [&] {
    at.push_back(steady_clock::now());
    if (at.size() == 3) loop.RequestQuit();
    return at.size() == 1 ? milliseconds(150) : milliseconds(5000);
  });
  loop.Post([] {});
  loop.Run();
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[1] - at[0], milliseconds(150));
  EXPECT_GE(at[2] - at[1], milliseconds(300));  // held to the longest
}

TEST(StartThread, RunsWithTheStopSignalsBlocked) {
  std::atomic<int> blocked{-1};
  StartThread([&] {
    sigset_t cur;
    pthread_sigmask(SIG_BLOCK, nullptr, &cur);
    blocked = sigismember(&cur, SIGTERM) && sigismember(&cur, SIGINT) && sigismember(&cur, SIGHUP);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (blocked < 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(blocked.load(), 1);
}

// Only the thread that asks becomes batch work: the main thread, which runs
// the window, keeps preempting on wake-up.
TEST(StartThread, ScheduleAsBatchTouchesOnlyTheCallingThread) {
  const int mainPolicy = sched_getscheduler(0);
  std::atomic<int> policy{-1};
  StartThread([&] {
    ScheduleAsBatch();
    policy = sched_getscheduler(0);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (policy < 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(policy.load(), SCHED_BATCH);
  EXPECT_EQ(sched_getscheduler(0), mainPolicy);
}

}  // namespace
}  // namespace qv
