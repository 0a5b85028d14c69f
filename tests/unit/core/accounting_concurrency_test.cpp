#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/accounting.h"
#include "core/settings.h"
#include "platform/sync.h"

namespace qv {
namespace {

// Connection threads charge one session and sample one user while the
// housekeeping takes the current second and reads the counters: no byte is
// lost or counted twice.
TEST(AccountingConcurrency, ParallelChargesAndSamplesAreNeitherLostNorTorn) {
  SetSettings(nullptr);
  auto g = std::make_unique<tagGroupUsers>(MakeDefaultGroup());
  g->Id = 41;
  g->PriceInMb = 0.002;
  g->PriceOutMb = 0.001;
  tagGroupUsers* group = g.get();
  {
    RecursiveGuard lock(Records().hMutexUsers);
    Records().GroupsList.push_back(std::move(g));
  }
  t_user user;
  user.GroupId = 41;
  user.Group = group;
  FillSpeedHistory(user.SpeedHistory, -1);
  t_session session;
  session.User = &user;

  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::atomic<bool> done{false};
  int64_t taken = 0;  // what the shifts took out of the current second
  std::thread shifter([&] {
    while (!done.load()) {
      const int32_t v = user.SpeedHistory[0].exchange(-1);
      if (v > 0) taken += v;
      RecursiveGuard lock(Records().hMutexUsers);
      EXPECT_GE(user.StatDay.BytesIn, 0);
    }
  });
  std::vector<std::thread> movers;
  for (int t = 0; t < kThreads; ++t) {
    movers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        AccountIn(&session, 3);
        AccountOut(&session, 1);
        AddSpeedSample(&user, 4);
      }
    });
  }
  for (auto& m : movers) m.join();
  done.store(true);
  shifter.join();
  const int32_t rest = user.SpeedHistory[0].load();
  taken += rest > 0 ? rest : 0;

  constexpr int64_t kCount = int64_t{kThreads} * kRounds;
  EXPECT_EQ(taken, 4 * kCount);
  RecursiveGuard lock(Records().hMutexUsers);
  EXPECT_EQ(session.Counters.BytesIn, 3 * kCount);
  EXPECT_EQ(user.StatMonth.BytesOut, kCount);
  EXPECT_EQ(user.StatDay.Money, (2 * 3 + 1) * kCount);
  Records().RetireGroup(group);
}

}  // namespace
}  // namespace qv
