#include "proxy/admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/live.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "proxy/connection.h"

namespace qv {
namespace {

constexpr uint32_t kA = 1, kB = 2, kC = 3, kD = 4;
constexpr uint32_t kForged = 1000;  // first of many addresses, one flow each
constexpr size_t kHalf = kMaxConnections / 2;
// Holders of the table that moved data at or after this moved it lately.
constexpr int64_t kLately = 1000;

// n connections of ip (or of ip, ip + 1, ... with oneEach), idle since
// `since` + their index: the first the idlest.
struct Group {
  uint32_t ip;
  size_t n;
  int64_t since;
  bool flow = false;
  bool oneEach = false;
  bool silent = false;  // moved nothing since they were made
};

std::vector<SlotHolder> Table(const std::vector<Group>& groups) {
  std::vector<SlotHolder> holders;
  for (const Group& g : groups)
    for (size_t i = 0; i < g.n; ++i)
      holders.push_back({g.ip + (g.oneEach ? static_cast<uint32_t>(i) : 0), g.since + static_cast<int64_t>(i), true,
                         g.flow, !g.silent});
  return holders;
}

TEST(SlotToFree, WhoseSlotANewcomerTakesWhileEveryOneIsHeld) {
  constexpr uint32_t kRefused = 0, kNobody = 99;  // what `takes` may hold besides an address
  struct Case {
    const char* what;
    std::vector<Group> held;
    uint32_t newcomer;
    bool flow;
    uint32_t takes;  // the address whose idlest connection goes
    bool takesFlow = false;
  } const cases[] = {
      {"slots left: nobody is cut", {{kA, kMaxConnections - 1, 0}}, kB, false, kNobody},
      {"over half of them, another address comes", {{kA, kHalf + 1, 100}, {kB, kHalf - 1, 0}}, kC, false, kA},
      {"one address holds all, its own newcomer", {{kA, kMaxConnections, 0}}, kA, false, kRefused},
      // Two addresses of one machine, silent ones first.
      {"250 + 250, a third address", {{kB, kHalf, 5000}, {kA, kHalf, 100}}, kC, false, kA},
      {"250 + 250, one of them", {{kA, kHalf, 100}, {kB, kHalf, 5000}}, kB, false, kRefused},
      {"250 + 250, a UDP flow of a third address", {{kA, kHalf, 100}, {kB, kHalf, 5000}}, kC, true, kA},
      {"249 + 251, the one holding less", {{kA, kHalf - 1, 0}, {kB, kHalf + 1, 5000}}, kA, false, kB},
      {"three at 167, a fourth address", {{kA, 167, 300}, {kB, 167, 100}, {kC, 166, 0}}, kD, false, kB},
      // One short of the most: taking one would only change who holds the
      // most, and the one cut would take it back.
      {"three at 167, the one holding 166", {{kA, 167, 300}, {kB, 167, 100}, {kC, 166, 0}}, kC, false, kRefused},
      {"three at 167, one holding 167", {{kA, 167, 300}, {kB, 167, 100}, {kC, 166, 0}}, kA, false, kRefused},
      // A NAT address downloading, silent newcomers of another: they take
      // downloads only while they hold less.
      {"NAT 300, the other's 201st", {{kA, 200, 0}, {kB, 300, 5000}}, kA, false, kB},
      {"NAT 250, the other's 251st", {{kA, kHalf, 0}, {kB, kHalf, 5000}}, kA, false, kRefused},
      {"one each from as many addresses, another address", {{kForged, kMaxConnections, 0, false, true}}, kD, false,
       kForged},
      {"NAT 250, the other's 250th after a user took one", {{kA, kHalf - 1, 0}, {kB, kHalf, 5000}, {kC, 1, 0}}, kA,
       false, kRefused},
      // Flows from forged sources: any TCP newcomer takes the idlest flow,
      // even from the address with the most TCP connections.
      {"flows, TCP of an address holding none", {{kForged, 497, 5000, true, true}, {kA, 3, 0}}, kB, false, kForged, true},
      {"flows, TCP of the address holding the most", {{kForged, 497, 5000, true, true}, {kA, 3, 0}}, kA, false, kForged,
       true},
      // A new flow takes a flow, never a TCP connection while a flow holds one.
      {"flows and TCP, a new flow", {{kA, 300, 0}, {kForged, 200, 5000, true, true}}, kD, true, kForged, true},
      // A source holding the most flows, but fewer connections than the
      // address holding the most, gives its own idlest flow to its new one
      // (a resolver asks from a new port each time).
      {"flows, a second flow of a source", {{kForged, 497, 5000, true, true}, {kA, 3, 0}}, kForged, true, kForged, true},
      {"one address's TCP, another's one flow, its second",
       {{kA, kMaxConnections - 2, 0}, {kD, 1, 9000, true}, {kB, 1, 5000, true}}, kD, true, kD, true},
      // The flows of others hold fewer than the address holding the most:
      // its newcomers are refused, TCP or flow, and the flows kept.
      {"one address's TCP beside a flow, its own newcomer", {{kA, kMaxConnections - 1, 0}, {kD, 1, 5000, true}}, kA,
       false, kRefused},
      {"flows and TCP, a flow of the address holding the most", {{kA, 300, 0}, {kForged, 200, 5000, true, true}}, kA,
       true, kRefused},
      // Holding the most through its own flows (a resolver): its TCP takes
      // one of them, no other address's slot.
      {"its own flows the most, its TCP", {{kA, 300, 5000, true}, {kB, 200, 0}}, kA, false, kA, true},
      // A datagram, from a source that may be forged, cuts no TCP connection
      // that moved data lately: two addresses level at 250 downloads.
      {"250 + 250 downloads, a new flow", {{kA, kHalf, 5000}, {kB, kHalf, 6000}}, kC, true, kRefused},
      {"250 + 250 downloads, one quiet for long, a new flow", {{kA, kHalf - 1, 5000}, {kA, 1, 500}, {kB, kHalf, 6000}},
       kC, true, kA},
      {"250 + 250 downloads, a TCP newcomer", {{kA, kHalf, 5000}, {kB, kHalf, 6000}}, kC, false, kA},
      {"250 + 250 just made and silent, a new flow", {{kA, kHalf, 5000, false, false, true}, {kB, kHalf, 6000}}, kC,
       true, kA},
  };
  for (const Case& c : cases) {
    const auto holders = Table(c.held);
    const auto got = SlotToFree(holders, c.newcomer, c.flow, kLately);
    if (c.takes == kRefused) {
      EXPECT_FALSE(got) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what;
    if (c.takes == kNobody) {
      EXPECT_EQ(*got, -1) << c.what;
      continue;
    }
    ASSERT_GE(*got, 0) << c.what;
    const SlotHolder& victim = holders[static_cast<size_t>(*got)];
    EXPECT_EQ(victim.flow, c.takesFlow) << c.what;
    if (c.takesFlow && c.takes == kForged) {
      EXPECT_GE(victim.ip, kForged) << c.what;
      EXPECT_EQ(victim.lastActive, 5000) << c.what;  // the idlest flow
      continue;
    }
    EXPECT_EQ(victim.ip, c.takes) << c.what;
    for (const SlotHolder& h : holders) {
      if (h.ip == victim.ip) {
        EXPECT_LE(victim.lastActive, h.lastActive) << c.what;
      }
    }
  }
}

TEST(SlotToFree, AnAddresssIdlestConnectionThatCanBeStopped) {
  std::vector<SlotHolder> holders = Table({{kA, kMaxConnections - 4, 1000}});
  holders.push_back({kB, 1, true});   // idler, but another address holding less
  holders.push_back({kA, 9, true});   // busy
  holders.push_back({kA, 2, false});  // idler, but has no thread to stop
  holders.push_back({kA, 5, true});   // the one
  EXPECT_EQ(SlotToFree(holders, kC, false, kLately), static_cast<ptrdiff_t>(holders.size() - 1));
}

TEST(SlotToFree, ADatagramTakesTheIdlestConnectionThatIsQuiet) {
  std::vector<SlotHolder> holders = Table({{kA, kHalf - 2, 2000}, {kB, kHalf, 3000}});
  holders.push_back({kA, 1500, true, false, true});  // idlest, but moved lately
  holders.push_back({kA, 2500, true, false, false});  // made lately, never moved
  EXPECT_EQ(SlotToFree(holders, kC, true, kLately), static_cast<ptrdiff_t>(holders.size() - 1));
  // A TCP newcomer takes the idlest, busy or not.
  EXPECT_EQ(SlotToFree(holders, kC, false, kLately), static_cast<ptrdiff_t>(holders.size() - 2));
}

// Attacks played second by second: each side opens again what it lost, an
// attacker as much as it is let, and meanwhile an office user's request of
// each second must be taken in and never cut.
class SlotsUnderAttack {
 public:
  struct Side {
    uint32_t ip;
    size_t want;       // re-opened up to this many (an attacker: all it can)
    bool moves;        // moved data in the last second
    bool flow = false;
    bool oneEach = false;  // each connection from its own address
  };
  explicit SlotsUnderAttack(std::vector<Side> sides) : sides_(std::move(sides)) {}

  // Seconds of the attack; what each side holds after each is passed to
  // check. With retake the sides take the user's slot back before its next
  // request, as clients that reconnect at once do.
  template <typename Check>
  void Run(int seconds, bool retake, Check check) {
    for (int t = 1; t <= seconds; ++t) {
      now_ = t * kSecond;
      for (size_t i = 0; i < holders_.size(); ++i)
        if (of_[i] != kUser && sides_[of_[i]].moves) holders_[i].lastActive = now_ - static_cast<int64_t>(i % 900);
      ASSERT_TRUE(Open(kUser, kUserIp, false)) << "second " << t << ": the user's request refused";
      for (size_t s = 0; s < sides_.size(); ++s) Refill(s);
      ASSERT_FALSE(userCut_) << "second " << t << ": the user's request cut";
      check(*this, t);
      Close(kUser);  // answered
      if (retake)
        for (size_t s = 0; s < sides_.size(); ++s) Refill(s);
    }
  }
  size_t Held(size_t side) const { return static_cast<size_t>(std::count(of_.begin(), of_.end(), side)); }
  // Connections of the side cut for others so far (or for other sides only).
  size_t Cut(size_t side, bool forTheUser = true) const {
    size_t n = 0;
    for (const auto& [victim, by] : cuts_) n += victim == side && (forTheUser || by != kUser);
    return n;
  }
  size_t Addresses() const {
    std::vector<uint32_t> ips;
    for (const auto& h : holders_) ips.push_back(h.ip);
    std::sort(ips.begin(), ips.end());
    return static_cast<size_t>(std::unique(ips.begin(), ips.end()) - ips.begin());
  }
  size_t Total() const { return holders_.size(); }

 private:
  static constexpr size_t kUser = SIZE_MAX;
  static constexpr int64_t kSecond = 1000;
  static constexpr uint32_t kUserIp = 7;

  bool Open(size_t side, uint32_t ip, bool flow) {
    const auto victim = SlotToFree(holders_, ip, flow, now_ - 10 * kSecond);
    if (!victim) return false;
    if (*victim >= 0) {
      const auto v = static_cast<size_t>(*victim);
      userCut_ = userCut_ || of_[v] == kUser;
      cuts_.push_back({of_[v], side});
      holders_.erase(holders_.begin() + *victim);
      of_.erase(of_.begin() + *victim);
    }
    holders_.push_back({ip, now_, true, flow, side == kUser || sides_[side].moves});
    of_.push_back(side);
    return true;
  }
  void Close(size_t side) {
    for (size_t i = holders_.size(); i-- > 0;) {
      if (of_[i] != side) continue;
      holders_.erase(holders_.begin() + static_cast<ptrdiff_t>(i));
      of_.erase(of_.begin() + static_cast<ptrdiff_t>(i));
    }
  }
  void Refill(size_t s) {
    const Side& side = sides_[s];
    if (!side.oneEach) {
      while (Held(s) < side.want && Open(s, side.ip, side.flow)) {
      }
      return;
    }
    std::vector<bool> holding(side.want);
    for (size_t i = 0; i < holders_.size(); ++i)
      if (of_[i] == s) holding[holders_[i].ip - side.ip] = true;
    for (size_t k = 0; k < side.want; ++k)
      if (!holding[k]) Open(s, side.ip + static_cast<uint32_t>(k), side.flow);
  }

  std::vector<Side> sides_;
  std::vector<SlotHolder> holders_;
  std::vector<size_t> of_;  // the side of each holder
  std::vector<std::pair<size_t, size_t>> cuts_;  // the side cut, the side it was cut for
  int64_t now_ = 0;
  bool userCut_ = false;
};

TEST(SlotToFree, AnotherAddressIsTakenInEverySecondOfEachAttack) {
  using Side = SlotsUnderAttack::Side;
  constexpr size_t kAll = kMaxConnections;
  struct Attack {
    const char* what;
    std::vector<Side> sides;
    size_t downloads = SIZE_MAX;  // a side that must keep its share
    // The sides take the user's slot back at once, and the user's own
    // requests may then cut a download: only the sides' cuts count.
    bool retake = false;
  } const attacks[] = {
      {"silent from two addresses", {{kA, kAll, false}, {kB, kAll, false}}},
      {"downloads from two addresses", {{kA, kAll, true}, {kB, kAll, true}}},
      {"250 silent beside 250 downloads", {{kB, kHalf, true}, {kA, kHalf, false}}, 0},
      {"three addresses", {{kA, kAll, false}, {kB, kAll, false}, {kC, kAll, false}}},
      {"silent newcomers beside a NAT address's 300 downloads", {{kB, 300, true}, {kA, kAll, false}}, 0},
      {"flows from 520 sources", {{kForged, 520, true, true, true}}},
      {"flows from 520 sources beside two addresses level at 250 downloads",
       {{kA, kHalf, true}, {kB, kHalf, true}, {kForged, 520, true, true, true}}, 0, true},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.what);
    SlotsUnderAttack office(a.sides);
    size_t settled = 0;
    office.Run(60, a.retake, [&](const SlotsUnderAttack& o, int t) {
      EXPECT_LE(o.Total(), kMaxConnections);
      if (a.downloads == SIZE_MAX) return;
      // Once the slots are shared, an attacker that loses one to the user
      // and opens it again never takes a download's slot for it.
      if (t == 2) settled = o.Cut(a.downloads, !a.retake);
      // Its share among the addresses holding slots, and never less than
      // an attacker's (but the one it just lost).
      const size_t held = o.Held(a.downloads);
      EXPECT_GE(held, std::min(a.sides[a.downloads].want, kMaxConnections / o.Addresses()));
      for (size_t s = 0; s < a.sides.size(); ++s) {
        if (s != a.downloads) {
          EXPECT_GE(held + 1, o.Held(s));
        }
      }
    });
    if (a.downloads != SIZE_MAX) {
      EXPECT_EQ(office.Cut(a.downloads, !a.retake), settled) << "downloads cut after the slots were shared";
    }
  }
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

TEST_F(FreeSlotTest, TheLongestIdleOfTheAddressHoldingTheMostGoesForANewcomer) {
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

TEST_F(FreeSlotTest, NobodyIsCutOnceTheSlotsAreNoLongerAllHeld) {
  RecursiveGuard lock(Records().hMutexUsers);
  Fill(kA, kHalf, 0);
  Fill(kB, kHalf - 1, 0);
  Add(kB, 0)->StopRequest.store(true);  // ending: its slot is given back
  TProxyThread* newcomer = Add(kC, 5000);
  EXPECT_TRUE(AnySlotToFree());
  EXPECT_TRUE(FreeSlotFor(*newcomer));
  EXPECT_EQ(Stopped(), 1u);
}

TEST_F(FreeSlotTest, TheNewcomerOfTheAddressHoldingAllIsRefusedAndCutsNobody) {
  RecursiveGuard lock(Records().hMutexUsers);
  Fill(kA, 2 * kHalf, 0);
  TProxyThread* newcomer = Add(kA, 5000);
  EXPECT_FALSE(FreeSlotFor(*newcomer));
  EXPECT_EQ(Stopped(), 0u);
}

TEST_F(FreeSlotTest, NoSlotIsFreeWhileNoHolderCanBeStopped) {
  RecursiveGuard lock(Records().hMutexUsers);
  // Records of ftp:// downloads only: their HTTP connections are elsewhere.
  for (size_t i = 0; i < 2 * kHalf; ++i) Add(kA, 0, kConnHttpFtpData);
  EXPECT_FALSE(AnySlotToFree());
  FreeSlotFor(*Add(kB, 5000));
  EXPECT_EQ(Stopped(), 0u);
}

TEST_F(FreeSlotTest, ADatagramCutsNoConnectionThatMovedDataLately) {
  RecursiveGuard lock(Records().hMutexUsers);
  const int64_t now = PerfCounter();
  Fill(kA, kHalf, now);
  Fill(kB, kHalf, now);
  for (auto& c : conns) c->RecvBytes.store(1);  // downloads
  // Made with no rule to take it from, the record stops itself: only the
  // holders before it count.
  TProxyThread* datagram = Add(kC, now, kConnPortMapUdp);
  const auto holdersStopped = [&] {
    return std::count_if(conns.begin(), conns.begin() + 2 * kHalf, [](auto& c) { return c->StopRequest.load(); });
  };
  EXPECT_FALSE(FreeSlotFor(*datagram));
  EXPECT_EQ(holdersStopped(), 0);
  // Made just now and silent since: it goes.
  TProxyThread* silent = conns[kHalf].get();
  silent->RecvBytes.store(0);
  EXPECT_TRUE(FreeSlotFor(*datagram));
  EXPECT_TRUE(silent->StopRequest.load());
  EXPECT_EQ(holdersStopped(), 1);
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
