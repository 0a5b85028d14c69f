#include "proxy/limits.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/clock.h"
#include "proxy/access.h"
#include "proxy/clients.h"
#include "unit/proxy/proxy_support.h"

namespace qv {
namespace {

using testing::ConnectionTest;

TEST(Buckets, BytesPerSlot) {
  struct Case {
    double speed;
    int32_t bytes;
  } const cases[] = {
      {8, 819}, {64, 6553}, {10, 1024}, {1, 102}, {0.005, 1}, {0, 1}, {1e12, INT32_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(BytesPerSlot(c.speed), c.bytes) << c.speed;
}

class LimitsTest : public ConnectionTest {
 protected:
  static constexpr int64_t kMonday1030 = 1797244200;  // 14 Dec 2026 10:30 UTC
  static constexpr int64_t kMb = 1024 * 1024;
  static constexpr int64_t kStart = 1'000'000;

  void TearDown() override {
    SetTestClock(nullptr);
    ConnectionTest::TearDown();
  }
  t_user& Attach(double speedNorm = 0) {
    t_user& u = AddUser("ivan", "pw");
    u.SpeedNorm = speedNorm;
    AttachSession(*conn_, &u);
    return u;
  }
  // A server socket for the connection with `bytes` waiting on it.
  void ServerSends(size_t bytes) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    conn_->ServerSocket = net::Socket(fds[0]);
    peer_ = net::Socket(fds[1]);
    const std::string data(bytes, 'x');
    ASSERT_EQ(peer_.Send(data.data(), data.size()).bytes, bytes);
  }
  // Reads once from the server and empties ServerIn; the bytes read.
  int32_t Recv() {
    RecvFromServer(*conn_);
    const int32_t n = conn_->ServerInCount;
    conn_->ServerInCount = 0;
    return n;
  }
  net::Socket peer_;
};

TEST_F(LimitsTest, TheBucketRefillsWhenDryAndItsSlotAdvancesByWholeSlots) {
  TestClock clock(kMonday1030, 0, kStart);
  SetTestClock(&clock);
  Attach(8);
  t_session& s = *conn_->Session;
  // The first transfer finds the bucket empty: refilled, and the slot clock starts.
  ThrottleSession(*conn_, 1);
  EXPECT_EQ(s.Tokens, 819);
  EXPECT_EQ(s.SlotStart, kStart);
  ThrottleSession(*conn_, -1);  // a failed transfer
  ThrottleSession(*conn_, 300);
  EXPECT_EQ(s.Tokens, 519);
  EXPECT_EQ(s.SlotStart, kStart);
  // Dry after 250 ms: no wait, and the slot moves on by two whole slots.
  clock.Advance(250'000);
  ThrottleSession(*conn_, 600);
  EXPECT_EQ(s.Tokens, 819);
  EXPECT_EQ(s.SlotStart, kStart + 2 * kSlotTicks);

  // Dry 50 ms into a slot: it waits for the slot's end.
  std::atomic<bool> done{false};
  std::thread t([&] {
    ThrottleSession(*conn_, 819);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  clock.Advance(49'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  clock.Advance(1'000);
  t.join();
  EXPECT_EQ(s.SlotStart, kStart + 3 * kSlotTicks);
  EXPECT_EQ(s.Tokens, 819);

  // The connection's own bucket runs the same way on its own speed.
  conn_->ConnSpeed = 0.005;
  ThrottleConnection(*conn_, 5);
  EXPECT_EQ(conn_->ConnTokens, 1);
  EXPECT_EQ(conn_->ConnSlotStart, clock.Perf());
}

TEST_F(LimitsTest, ALimitedSessionReadsWhatItsBucketHolds) {
  Attach(8);
  WatchLimits(*conn_);
  ServerSends(4000);
  EXPECT_EQ(Recv(), 1);  // the bucket starts empty
  EXPECT_EQ(Recv(), 819);
  EXPECT_EQ(Recv(), 819);
  EXPECT_EQ(conn_->RecvBytes.load(), 1 + 819 + 819);
  // Free of the session's limit, it reads what there is.
  conn_->Session->Speed.store(0);
  EXPECT_EQ(Recv(), 4000 - 1 - 819 - 819);
}

TEST_F(LimitsTest, TheConnectionBucketAppliesPastTheThreshold) {
  t_user& u = Attach();
  u.AddRest.SpeedTraff = 8;
  u.AddRest.SpeedTraffLim = 3000.0 / kMb;
  WatchLimits(*conn_);
  ServerSends(5000);
  conn_->RecvBytes.store(2000);
  EXPECT_EQ(Recv(), 5000);  // 2000 moved: under the threshold
  peer_.Send(std::string(2000, 'y').data(), 2000);
  EXPECT_EQ(Recv(), 1);  // past it: the connection's bucket, empty at first
  EXPECT_EQ(Recv(), 819);
}

TEST_F(LimitsTest, WhatTheWatchDoesWithAUserOverItsLimits) {
  TestClock clock(kMonday1030, 0, kStart);
  SetTestClock(&clock);
  enum Outcome { kGoesOn, kEnds };
  struct Case {
    const char* what;
    std::function<void(t_user&)> set;
    Outcome outcome;
    double speed;  // the session's speed afterwards (it starts at 16)
  } const cases[] = {
      {"within its limits", [](t_user&) {}, kGoesOn, 16},
      {"disabled", [](t_user& u) { u.Disabled = 1; u.AddRest.EnEnding = 1; }, kEnds, 16},
      {"ticket used up",
       [](t_user& u) {
         u.AddRest.Ticket = 1;
         u.AddRest.RestrictProto[kProtoHttp] = 1;
       },
       kEnds, 16},
      {"RestrictProto", [](t_user& u) { u.AddRest.RestrictProto[kProtoHttp] = 1; u.MaxDayMb = 1; u.Schedule[0][10] = 0; },
       kGoesOn, 16},
      {"schedule", [](t_user& u) { u.Schedule[0][10] = 0; }, kEnds, 16},
      {"schedule with EnEnding", [](t_user& u) { u.Schedule[0][10] = 0; u.AddRest.EnEnding = 1; }, kGoesOn, 16},
      {"document size", [](t_user& u) { u.AddRest.MaxDoc = 1; }, kEnds, 16},
      {"day limit", [](t_user& u) { u.MaxDayMb = 1; }, kEnds, 16},
      {"day limit with EnEnding: the speed stays", [](t_user& u) { u.MaxDayMb = 1; u.AddRest.EnEnding = 1; },
       kGoesOn, 16},
      {"month limit with SpeedEx", [](t_user& u) { u.MaxMonthMb = 1; u.SpeedEx = 2; }, kGoesOn, 2},
      {"time limit with SpeedEx and EnEnding",
       [](t_user& u) {
         u.MaxMonthMin = 1;
         u.SpeedEx = 2;
         u.AddRest.EnEnding = 1;
       },
       kGoesOn, 2},
  };
  t_user& u = Attach(16);
  u.StatDay.BytesIn = u.StatMonth.BytesIn = 2 * kMb;
  u.StatMonth.TimeMs = 120'000;
  conn_->RecvBytes.store(2 * kMb);
  const t_user fresh = u;
  for (const Case& c : cases) {
    static_cast<conf_user&>(u) = fresh;
    c.set(u);
    conn_->ServerDone.store(0);
    conn_->Session->Speed.store(16);
    conn_->LimitsTick = 0;
    WatchLimits(*conn_);
    EXPECT_EQ(conn_->ServerDone.load(), c.outcome == kEnds ? 1 : 0) << c.what;
    EXPECT_EQ(conn_->Session->Speed.load(), c.speed) << c.what;
  }

  // Read again after 100 ms, or sooner once 64 KB have moved.
  u.Disabled = 1;
  conn_->ServerDone.store(0);
  clock.Advance(50'000);
  WatchLimits(*conn_);
  EXPECT_EQ(conn_->ServerDone.load(), 0);
  conn_->RecvBytes.fetch_add(64 * 1024);
  WatchLimits(*conn_);
  EXPECT_EQ(conn_->ServerDone.load(), 1);
  conn_->ServerDone.store(0);
  clock.Advance(100'000);
  WatchLimits(*conn_);
  EXPECT_EQ(conn_->ServerDone.load(), 1);

  // A local destination goes on.
  conn_->ServerDone.store(0);
  conn_->LocalDest = 1;
  clock.Advance(100'000);
  WatchLimits(*conn_);
  EXPECT_EQ(conn_->ServerDone.load(), 0);
}

TEST_F(LimitsTest, AUdpPortMappingEndsAfterEightIdleSeconds) {
  TestClock clock(kMonday1030, 0, kStart);
  SetTestClock(&clock);
  RecursiveGuard lock(Records().hMutexUsers);
  auto udp = std::make_unique<TProxyThread>(kConnPortMapUdp, -1);
  WatchLimits(*udp);  // no datagram yet
  EXPECT_EQ(udp->ServerDone.load(), 0);
  udp->UdpStamp.store(kStart);
  clock.Advance(8'000'000);
  WatchLimits(*udp);
  EXPECT_EQ(udp->ServerDone.load(), 0);
  clock.Advance(1'000);
  WatchLimits(*udp);
  EXPECT_EQ(udp->ServerDone.load(), 1);
}

}  // namespace
}  // namespace qv
