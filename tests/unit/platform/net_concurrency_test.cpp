#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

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
