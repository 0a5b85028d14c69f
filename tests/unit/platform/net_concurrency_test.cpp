#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net_support.h"
#include "platform/net.h"

namespace qv::net {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nettest::Ip;
using nettest::kLoopback;

// Something a worker blocks on until the test lets it go.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  bool left = false;  // the worker has gone past the gate

  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
    left = true;
    cv.notify_all();
  }
  bool WaitLeft(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return left; });
  }
};

// Runs `call` on a thread, sets the stop flag after `delay` and returns how
// long the call took to notice it.
template <class Call>
Clock::duration StopAfter(std::chrono::milliseconds delay, std::atomic<bool>& flag, Call call) {
  std::atomic<bool> returned{false};
  Clock::time_point end;
  std::thread worker([&] {
    call();
    end = Clock::now();
    returned = true;
  });
  std::this_thread::sleep_for(delay);
  EXPECT_FALSE(returned.load()) << "the call did not wait";
  const Clock::time_point stopAt = Clock::now();
  flag = true;
  worker.join();
  return end - stopAt;
}

TEST(ConnectStop, PendingConnectEndsSoonAfterTheStopFlag) {
  nettest::FullListener full = nettest::MakeFullListener();
  ASSERT_TRUE(full.listener.valid());

  std::atomic<bool> stopRequest{false}, stopAll{false};
  Connected result;
  const auto lag = StopAfter(400ms, stopAll, [&] {
    result = Connect(kLoopback, full.port, [&] { return stopRequest.load() || stopAll.load(); });
  });
  EXPECT_EQ(result.status, Connected::kStopped);
  EXPECT_FALSE(result.socket.valid());
  EXPECT_LT(lag, 200ms);
}

TEST(ResolveStop, SlowResolverIsAbandonedOnStop) {
  auto gate = std::make_shared<Gate>();
  Resolver slow = [gate](const std::string&) -> std::optional<uint32_t> {
    gate->Pass();
    return Ip(10, 0, 0, 1);
  };
  std::atomic<bool> stop{false};
  Resolved result;
  const auto lag = StopAfter(400ms, stop, [&] {
    result = Resolve("slow.example", [&] { return stop.load(); }, slow);
  });
  EXPECT_EQ(result.status, Resolved::kStopped);
  EXPECT_LT(lag, 200ms);

  // The abandoned worker still finishes cleanly once its resolver returns.
  gate->Open();
  EXPECT_TRUE(gate->WaitLeft(5s));
}

TEST(Resolve, AnswersComeBackFromTheWorker) {
  const Resolver table = [](const std::string& name) -> std::optional<uint32_t> {
    if (name == "known.example") return Ip(192, 0, 2, 7);
    if (name == "throws.example") throw std::runtime_error("resolver failure");
    return std::nullopt;
  };
  const Resolved found = Resolve("known.example", nullptr, table);
  EXPECT_EQ(found.status, Resolved::kFound);
  EXPECT_EQ(found.ip, Ip(192, 0, 2, 7));
  EXPECT_EQ(Resolve("unknown.example", nullptr, table).status, Resolved::kNotFound);
  EXPECT_EQ(Resolve("throws.example", nullptr, table).status, Resolved::kNotFound);
  EXPECT_EQ(Resolve("known.example", [] { return true; }, table).status, Resolved::kStopped);

  // The system resolver, on a numeric name only: no query leaves the host.
  const Resolved system = Resolve("127.0.0.1", nullptr);
  EXPECT_EQ(system.status, Resolved::kFound);
  EXPECT_EQ(system.ip, kLoopback);
  EXPECT_EQ(SystemResolve(""), std::nullopt);
}

}  // namespace
}  // namespace qv::net

namespace qv::net {
namespace {

// Four threads wait on one listening socket: each pending client is reported
// to one of them, and the next only once that one rearmed the socket.
TEST(SharedWait, AReadySocketGoesToOneWaiterUntilItIsRearmed) {
  Opened l = ListenAnyPort(kLoopback, 16);
  ASSERT_TRUE(l);
  const int port = LocalEndpoint(l.socket)->port;
  SharedWait wait;
  ASSERT_TRUE(wait.Add(l.socket.fd(), 7));
  std::atomic<int> reports{0}, wakes{0};
  std::atomic<int> rearms{0};  // how many rearms the test allows
  std::atomic<bool> stop{false};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      while (!stop.load()) {
        const std::optional<uint64_t> tag = wait.Wait(50);
        if (!tag) continue;
        if (*tag == SharedWait::kWoken) {
          ++wakes;
          continue;  // not rearmed: reported once
        }
        EXPECT_EQ(*tag, 7u);
        ++reports;
        for (;;) {
          int allowed = rearms.load();
          if (stop.load()) return;
          if (allowed > 0 && rearms.compare_exchange_weak(allowed, allowed - 1)) break;
          std::this_thread::sleep_for(1ms);
        }
        wait.Rearm(l.socket.fd(), 7);
      }
    });
  }
  Connected a = Connect(kLoopback, port, {});
  Connected b = Connect(kLoopback, port, {});
  ASSERT_TRUE(a && b);
  // A report that must come is waited for generously; then one more that
  // must not is given a while to show up.
  const auto settle = [] { std::this_thread::sleep_for(300ms); };
  const auto reach = [](std::atomic<int>& n, int want) {
    const auto end = Clock::now() + 10s;
    while (n.load() < want && Clock::now() < end) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(300ms);
    return n.load();
  };
  EXPECT_EQ(reach(reports, 1), 1);  // both clients pending, one report
  rearms = 1;  // still ready: reported at once to a waiter, once
  EXPECT_EQ(reach(reports, 2), 2);
  wait.Wake();
  EXPECT_EQ(reach(wakes, 1), 1);
  wait.Wake();  // while not rearmed: counted, not reported
  settle();
  EXPECT_EQ(wakes.load(), 1);
  wait.RearmWake();
  EXPECT_EQ(reach(wakes, 2), 2);
  wait.RearmWake();  // its count was taken with that report
  settle();
  EXPECT_EQ(wakes.load(), 2);
  stop = true;
  for (auto& t : waiters) t.join();
}

// A client that speaks first is reported once its bytes arrived; a silent
// one still, a little later.
TEST(SharedWait, AListenerForClientsThatSpeakFirstReportsThemWithTheirBytes) {
  Opened l = ListenAnyPort(kLoopback, 16);
  ASSERT_TRUE(l);
  ReportOnFirstData(l.socket);
  const int port = LocalEndpoint(l.socket)->port;
  Connected silent = Connect(kLoopback, port, {});
  ASSERT_TRUE(silent);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(WaitOne(l.socket, kRead, 0), 0u);
  Connected talker = Connect(kLoopback, port, {});
  ASSERT_TRUE(talker);
  ASSERT_EQ(talker.socket.Send("GET", 3).bytes, 3u);
  ASSERT_NE(WaitOne(l.socket, kRead, 10000) & kRead, 0u);
  Accepted first = Accept(l.socket);
  ASSERT_EQ(first.status, Accepted::kAccepted);
  char buf[8];
  EXPECT_EQ(first.socket.Recv(buf, sizeof buf).bytes, 3u);  // its bytes are there at once
  // The silent client is not lost: it comes after the pause.
  ASSERT_NE(WaitOne(l.socket, kRead, 10000) & kRead, 0u);
  EXPECT_EQ(Accept(l.socket).status, Accepted::kAccepted);
}

}  // namespace
}  // namespace qv::net
