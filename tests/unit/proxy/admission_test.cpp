#include "proxy/admission.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/live.h"
#include "platform/sync.h"
#include "proxy/connection.h"

namespace qv {
namespace {

constexpr uint32_t kA = 1, kB = 2, kC = 3;
constexpr size_t kHalf = kMaxConnections / 2;

// n connections of ip, idle since 100 + their index.
void Hold(std::vector<SlotHolder>& holders, uint32_t ip, size_t n) {
  for (size_t i = 0; i < n; ++i) holders.push_back({ip, static_cast<int64_t>(100 + holders.size()), true});
}

TEST(SlotHog, OnlyAnAddressHoldingMoreThanHalfOfTheSlots) {
  struct Case {
    const char* what;
    size_t a, b, c;
    std::optional<uint32_t> hog;
  } const cases[] = {
      {"one over half", kHalf + 1, kHalf - 1, 0, kA},
      {"half each: nobody", kHalf, kHalf, 0, std::nullopt},
      {"one address holding every slot", 2 * kHalf, 0, 0, kA},
      {"three addresses, the most holding half", kHalf, kHalf / 2, kHalf / 2, std::nullopt},
      // Slots, not the connections counted: a table not yet full may hold one.
      {"over half of the slots among fewer connections", 10, kHalf + 1, 10, kB},
      {"most of a table not full, under half of the slots", kHalf, 10, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<SlotHolder> holders;
    // Interleaved, so no order of the list gives the answer away.
    for (size_t i = 0; i < std::max({c.a, c.b, c.c}); ++i) {
      if (i < c.c) Hold(holders, kC, 1);
      if (i < c.b) Hold(holders, kB, 1);
      if (i < c.a) Hold(holders, kA, 1);
    }
    EXPECT_EQ(SlotHog(holders), c.hog) << c.what;
  }
}

TEST(LongestIdleOf, TheEarliestLastTransferOfThatAddressThatCanBeStopped) {
  const std::vector<SlotHolder> holders = {
      {kB, 1, true},   // idler, but another address
      {kA, 9, true},   // oldest start, busy since
      {kA, 2, false},  // idler, but has no thread to stop
      {kA, 5, true},   // the one
      {kA, 7, true},
  };
  EXPECT_EQ(LongestIdleOf(holders, kA), 3);
  EXPECT_EQ(LongestIdleOf(holders, kB), 0);
  EXPECT_EQ(LongestIdleOf(holders, kC), -1);
}

// Connections in ConnList as the admission sees them: plain records of a
// type whose creator fills them, with the address and the idle time given.
class FreeSlotTest : public ::testing::Test {
 protected:
  void TearDown() override {
    RecursiveGuard lock(Records().hMutexUsers);
    Live().ConnList.clear();
    for (auto& c : conns) c->Child.store(nullptr);
    conns.clear();
  }
  TProxyThread* Add(uint32_t ip, int64_t lastActive, uint8_t type = kConnFtpData) {
    conns.push_back(std::make_unique<TProxyThread>(type, -1));
    TProxyThread* c = conns.back().get();
    c->ClientIp = ip;
    c->LastActive.store(lastActive);
    Live().ConnList.push_back(c);
    return c;
  }
  // n connections of ip, busy from `from` on.
  void Fill(uint32_t ip, size_t n, int64_t from) {
    for (size_t i = 0; i < n; ++i) Add(ip, from + static_cast<int64_t>(i));
  }
  size_t Stopped() const {
    size_t n = 0;
    for (auto& c : conns) n += c->StopRequest.load();
    return n;
  }
  std::vector<std::unique_ptr<TProxyThread>> conns;
};

TEST_F(FreeSlotTest, TheHogsLongestIdleGoesForANewcomerOfAnotherAddress) {
  RecursiveGuard lock(Records().hMutexUsers);
  Fill(kA, kHalf + 1, 1000);
  TProxyThread* idlest = Add(kA, 10);
  Fill(kB, kHalf - 2, 0);  // idler still, but under half
  TProxyThread* newcomer = Add(kC, 5000);
  ASSERT_TRUE(AnySlotToFree());
  EXPECT_TRUE(FreeSlotFor(*newcomer));
  EXPECT_TRUE(idlest->StopRequest.load());
  EXPECT_EQ(Stopped(), 1u);
  // Stopping, it no longer counts: the next newcomer takes the next idlest.
  TProxyThread* second = Add(kC, 5001);
  EXPECT_TRUE(FreeSlotFor(*second));
  EXPECT_TRUE(conns[0]->StopRequest.load());
  EXPECT_EQ(Stopped(), 2u);
}

TEST_F(FreeSlotTest, NobodyIsCutWhileNoAddressHoldsMoreThanHalf) {
  RecursiveGuard lock(Records().hMutexUsers);
  Fill(kA, kHalf, 0);
  Fill(kB, kHalf, 0);
  TProxyThread* newcomer = Add(kC, 5000);
  EXPECT_FALSE(AnySlotToFree());
  // Over half a moment ago, not now: the newcomer stays, nobody is cut.
  EXPECT_TRUE(FreeSlotFor(*newcomer));
  EXPECT_EQ(Stopped(), 0u);
}

TEST_F(FreeSlotTest, TheHogsOwnNewcomerIsRefusedAndCutsNobody) {
  RecursiveGuard lock(Records().hMutexUsers);
  Fill(kA, 2 * kHalf, 0);
  TProxyThread* newcomer = Add(kA, 5000);
  EXPECT_FALSE(FreeSlotFor(*newcomer));
  EXPECT_EQ(Stopped(), 0u);
}

TEST_F(FreeSlotTest, AControlConnectionIsBusyWhileItsDataChannelMovesBytes) {
  RecursiveGuard lock(Records().hMutexUsers);
  Fill(kA, 2 * kHalf - 2, 1000);
  TProxyThread* control = Add(kA, 1);
  TProxyThread* channel = Add(kA, 2000);
  control->Child.store(channel);
  // The record of an ftp:// download has no thread: its HTTP connection goes.
  TProxyThread* record = Add(kA, 2, kConnHttpFtpData);
  TProxyThread* newcomer = Add(kB, 5000);
  EXPECT_TRUE(FreeSlotFor(*newcomer));
  EXPECT_FALSE(control->StopRequest.load());
  EXPECT_FALSE(record->StopRequest.load());
  EXPECT_TRUE(conns[0]->StopRequest.load());
}

}  // namespace
}  // namespace qv
