/*
 * Checks how traffic and connected time become counters and money, and how those counters are read
 * back, priced, corrected and turned into text. Each test starts from one group with id 7 in the
 * shared records and a user of that group with one session. It then calls the accounting functions
 * directly. Settings and the shared StatsChanged flag are global state, so the fixture resets both
 * after every test. Money is kept as an integer in which one unit of currency equals 1,048,576,000
 * at the default 1024 KB per MB.
 */
#include "core/accounting.h"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>
#include <memory>

#include "core/settings.h"

namespace qv {
namespace {

// One megabyte of 1024 × 1024 bytes, used for the ticket limits and the MB texts.
constexpr int64_t kMb = 1024 * 1024;

// One group (id 7) and a user of it with a session, in the program's tables.
class AccountingTest : public ::testing::Test {
 protected:
  // The group is pushed into the shared Records() table, because accounting finds a user's group
  // by GroupId there. user_.Group points at the same object, and the session points at the user,
  // so each of the three levels can be reached from the session.
  void SetUp() override {
    auto g = std::make_unique<tagGroupUsers>();
    g->Id = 7;
    group_ = g.get();
    Records().GroupsList.push_back(std::move(g));
    user_.GroupId = 7;
    user_.Group = group_;
    session_.User = &user_;
  }
  // Undoes the global changes in the opposite order to SetUp. The group is retired from Records(),
  // the settings snapshot is cleared, and StatsChanged is reset, so no test sees another test's
  // prices or flag.
  void TearDown() override {
    Records().RetireGroup(group_);
    SetSettings(nullptr);
    StatsChanged.store(false);
  }
  // Installs a fresh settings snapshot with only the megabyte size and the traffic correction
  // percentage set. All other settings stay at their defaults.
  static void UseSettings(int kbPerMb, int correct) {
    auto s = std::make_shared<SysSettings>();
    s->KbPerMb = kbPerMb;
    s->CorrectTraffic = correct;
    SetSettings(s);
  }

  tagGroupUsers* group_ = nullptr;
  t_user user_;
  t_session session_;
};

TEST_F(AccountingTest, BytesReachSessionDayMonthAndOnlyAFlaggedTicket) {
  group_->PriceOutMb = 1000;
  group_->Kurs = 2;
  // The money is bytes × price × 1000 and MoneyNat is that × Kurs. Here 8192 × 1000 × 1000 =
  // 8,192,000,000, and doubling it for Kurs 2 gives 16,384,000,000. The same sum lands in the
  // session, the day and the month, but not in the ticket, because AddRest.Ticket is still 0.
  AccountOut(&session_, 8192);
  // The product does not wrap at 32 bits.
  const t_counters expected{0, 8192, 0, 8'192'000'000, 16'384'000'000};
  EXPECT_EQ(session_.Counters, expected);
  EXPECT_EQ(user_.StatDay, expected);
  EXPECT_EQ(user_.StatMonth, expected);
  EXPECT_EQ(user_.PrepaidTicket.Cur, t_counters{});
  EXPECT_TRUE(StatsChanged.load());

  user_.AddRest.Ticket = 1;  // reached whether or not the ticket is open
  // Once the user's Ticket flag is set, the prepaid ticket's Cur counters take the bytes as well,
  // even though HasTicket is 0.
  AccountIn(&session_, 100);
  EXPECT_EQ(user_.PrepaidTicket.Cur.BytesIn, 100);
  EXPECT_EQ(user_.StatDay.BytesIn, 100);
  AccountIn(nullptr, 100);  // no session: nothing
  EXPECT_EQ(user_.StatDay.BytesIn, 100);
}

TEST_F(AccountingTest, PriceIsTakenInThousandthsTruncated) {
  struct Case {
    double price;
    int64_t bytes;
    int64_t money;
  } const cases[] = {{0.0005, 1'000'000, 0}, {1.2345, 1, 1234}, {1.2345, 1000, 1'234'000}, {0, 5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.price);
    t_session s;
    t_user u;
    u.GroupId = 7;
    s.User = &u;
    group_->PriceInMb = c.price;
    AccountIn(&s, c.bytes);
    EXPECT_EQ(s.Counters.Money, c.money);
    EXPECT_EQ(s.Counters.BytesIn, c.bytes);
  }
}

TEST_F(AccountingTest, WithoutItsGroupBytesAndTimeAreCountedButNotPriced) {
  // No group has id 99. The fixture's group_ still exists, so this shows the lookup goes by
  // GroupId and not by user_.Group.
  user_.GroupId = 99;
  group_->PriceInMb = group_->PriceHour = 5;
  AccountIn(&session_, 500);
  session_.LastTick = 1'000'000;
  // Ticks are counted in thousandths of a millisecond: 3,000,000 − 1,000,000 = 2,000,000 ticks
  // give TimeMs 2000. LastTick moves forward even though nothing is priced.
  AccountTime(session_, 3'000'000);
  EXPECT_EQ(session_.Counters, (t_counters{2000, 0, 500, 0, 0}));
  EXPECT_EQ(session_.LastTick, 3'000'000);
}

TEST_F(AccountingTest, AnHourAtTwoAndAHalfWithRateThirtyAndAHalf) {
  group_->PriceHour = 2.5;
  group_->Kurs = 30.5;
  session_.LastTick = 1'000'000;
  // One hour is 3,600,000,000 ticks, so TimeMs is 3,600,000. Money is 2.5 × 1,048,576,000 =
  // 2,621,440,000, and MoneyNat is that × 30.5 = 79,953,920,000. FormatMoney turns them back into
  // 2.5 and 2.5 × 30.5 = 76.25.
  AccountTime(session_, 1'000'000 + 3'600'000'000LL);
  EXPECT_EQ(user_.StatMonth.TimeMs, 3'600'000);
  EXPECT_EQ(user_.StatMonth.Money, 2'621'440'000);
  EXPECT_EQ(user_.StatMonth.MoneyNat, 79'953'920'000);
  EXPECT_EQ(FormatMoney(user_.StatMonth.Money), "2.5");
  EXPECT_EQ(FormatMoney(user_.StatMonth.MoneyNat), "76.25");
}

TEST_F(AccountingTest, TimeIsChargedOnlyOnceStartedAndOnlyForward) {
  group_->PriceHour = 1;
  // A LastTick of 0 means the session's clock has not started. Nothing is charged, and the tick is
  // not recorded either.
  AccountTime(session_, 5'000'000);
  EXPECT_EQ(session_.LastTick, 0);
  EXPECT_EQ(session_.Counters, t_counters{});
  session_.LastTick = 5'000'000;
  AccountTime(session_, 6'000'000);
  const t_counters once = session_.Counters;
  EXPECT_EQ(once.TimeMs, 1000);
  // A second call with the same tick adds zero. A call with an earlier tick adds nothing and does
  // not move LastTick back, so a clock that steps backwards never produces negative time.
  AccountTime(session_, 6'000'000);
  AccountTime(session_, 5'500'000);
  EXPECT_EQ(session_.Counters, once);
  EXPECT_EQ(session_.LastTick, 6'000'000);
}

TEST_F(AccountingTest, CountersSaturateInsteadOfWrapping) {
  group_->PriceOutMb = 1e30;  // a price beyond any counter
  group_->Kurs = 1e10;
  user_.StatMonth.BytesOut = std::numeric_limits<int64_t>::max() - 10;
  // Adding a million bytes to max − 10 clamps at the int64 maximum. The enormous price × Kurs
  // product clamps the money counters the same way instead of overflowing.
  AccountOut(&session_, 1'000'000);
  EXPECT_EQ(user_.StatMonth.BytesOut, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(user_.StatMonth.Money, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(user_.StatMonth.MoneyNat, std::numeric_limits<int64_t>::max());
}

TEST_F(AccountingTest, SpeedSamplesGoToUserGroupAndTotal) {
  // −1 marks an empty history slot. The next sample treats it as 0 rather than adding to it.
  FillSpeedHistory(user_.SpeedHistory, -1);
  const int32_t total = Records().TotalSpeedHistory[0].load();
  const int32_t groupBefore = group_->SpeedHistory[0].load();
  AddSpeedSample(&user_, 300);
  AddSpeedSample(&user_, 200);
  EXPECT_EQ(user_.SpeedHistory[0].load(), 500);  // -1 counted as 0
  EXPECT_EQ(user_.SpeedHistory[1].load(), -1);
  EXPECT_EQ(group_->SpeedHistory[0].load(), groupBefore + 500);
  // A sample without a user still reaches the total history. That is why the total rises by 300 +
  // 200 + 7. The total may start at −1, so the expected value treats a negative start as 0.
  AddSpeedSample(nullptr, 7);
  EXPECT_EQ(Records().TotalSpeedHistory[0].load(), (total < 0 ? 0 : total) + 507);
}

TEST_F(AccountingTest, CountedTrafficFollowsTheGroupsDirectionsAndCorrection) {
  // A correction of 10 raises the counted traffic by 10 percent.
  UseSettings(1024, 10);
  user_.StatDay = {0, 100, 1000, 0, 0};
  user_.StatMonth = {0, 200, 2000, 0, 0};
  user_.CountReqTraffic = user_.CountAnsTraffic = 1;  // the user's own flags are not asked
  struct Case {
    uint8_t req, ans;
    std::pair<int64_t, int64_t> counted;
  } const cases[] = {{0, 0, {0, 0}}, {1, 0, {110, 220}}, {0, 1, {1100, 2200}}, {1, 1, {1210, 2420}}};
  for (const Case& c : cases) {
    group_->CountReqTraffic = c.req;
    group_->CountAnsTraffic = c.ans;
    EXPECT_EQ(GetCountedTraffic(user_), c.counted) << int(c.req) << int(c.ans);
  }
  // A user whose group cannot be found counts nothing, whatever the user's own flags say.
  user_.GroupId = 99;
  EXPECT_EQ(GetCountedTraffic(user_), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST_F(AccountingTest, CorrectionTruncatesTowardZero) {
  UseSettings(1024, -15);
  // The correction adds value × percent / 100 with integer division. 1000 × −15 / 100 = −150,
  // which leaves 850.
  EXPECT_EQ(ApplyCorrectTraffic(1000), 850);
  EXPECT_EQ(ApplyCorrectTraffic(-7), -6);  // -7 + (-105 / 100 = 1)
  UseSettings(1024, 0);
  EXPECT_EQ(ApplyCorrectTraffic(123), 123);
}

TEST_F(AccountingTest, TicketUsedUpByCorrectedTraffic) {
  UseSettings(1024, 10);
  user_.AddRest.Ticket = 1;
  t_ticket& t = user_.PrepaidTicket;
  t.HasTicket = 1;
  t.Set.BytesIn = 100 * kMb;
  t.Cur.BytesIn = 95 * kMb;
  EXPECT_FALSE(TicketAllows(user_));  // 104.5 MB >= 100 MB
  // The remainder is Set − corrected Cur: 100 MB − 104.5 MB = −4.5 MB, or −(9 × kMb / 2) bytes.
  // Limits that were never bought come back as kCounterNotSet.
  const t_counters r = TicketRemains(user_);
  EXPECT_EQ(r.BytesIn, -(9 * kMb / 2));
  EXPECT_EQ(r.BytesOut, kCounterNotSet);
  EXPECT_EQ(FormatTraffic(kUnitMb, false, r.BytesIn), "-4.5");
  // kCounterNotSet formats as an empty text, so an unset limit shows a blank rather than a number.
  EXPECT_EQ(FormatTraffic(kUnitMb, false, r.BytesOut), "");
}

TEST_F(AccountingTest, TicketRules) {
  t_ticket& t = user_.PrepaidTicket;
  EXPECT_TRUE(TicketAllows(user_));  // without the Ticket flag nothing is asked
  user_.AddRest.Ticket = 1;
  EXPECT_FALSE(TicketAllows(user_));  // no open ticket
  t.HasTicket = 1;
  EXPECT_TRUE(TicketAllows(user_));  // nothing bought limits nothing
  const t_counters none = TicketRemains(user_);
  // When no limit is bought, every one of the five remainders is kCounterNotSet, and TicketAllows
  // still answers true.
  EXPECT_EQ(none, (t_counters{kCounterNotSet, kCounterNotSet, kCounterNotSet, kCounterNotSet, kCounterNotSet}));
  t.Set.TimeMs = 60'000;
  t.Cur.TimeMs = 59'999;
  EXPECT_TRUE(TicketAllows(user_));
  // A limit is used up only when Cur reaches Set: 59,999 of 60,000 ms leaves 1 ms and still allows
  // access.
  EXPECT_EQ(TicketRemains(user_).TimeMs, 1);
  t.Cur.TimeMs = 60'000;
  EXPECT_FALSE(TicketAllows(user_));
  t.Set.TimeMs = 0;
  // Clearing TimeMs makes the time limit unset again, so only the money limit decides here. Its 11
  // of 10 both refuses access and leaves a remainder of −1.
  t.Set.MoneyNat = 10;
  t.Cur.MoneyNat = 11;
  EXPECT_FALSE(TicketAllows(user_));
  EXPECT_EQ(TicketRemains(user_).MoneyNat, -1);
}

TEST_F(AccountingTest, TrafficAndMoneyTexts) {
  UseSettings(1024, 0);
  struct Case {
    int unit;
    int64_t v;
    const char* text;
  } const cases[] = {
      {kUnitKbMb, 1'572'864, "1536 (1.5)"}, {kUnitKbMb, 0, "0 (0)"}, {kUnitBytes, 1536, "1536"},
      {kUnitKb, -1536, "-1"},               {kUnitKb, 1023, "0"},    {kUnitMb, 2 * kMb, "2"},
      {kUnitMb, kMb / 3, "0.33"},           {4, 5, ""},              {kUnitBytes, kCounterNotSet, ""},
  };
  // The units follow from these cases. kUnitKbMb writes whole KB with the MB in brackets:
  // 1,572,864 bytes are 1536 KB, or 1.5 MB. KB values are truncated toward zero, so −1536 gives −1
  // and 1023 gives 0. MB values show up to two decimals, so a third of a megabyte gives 0.33. Unit
  // 4 and kCounterNotSet both give an empty text.
  for (const Case& c : cases) EXPECT_EQ(FormatTraffic(c.unit, false, c.v), c.text) << c.unit << " " << c.v;
  EXPECT_EQ(FormatMoney(1'048'576'000), "1");
  EXPECT_EQ(FormatMoney(1'572'864'000), "1.5");
  EXPECT_EQ(FormatMoney(kCounterNotSet), "");

  UseSettings(1000, 20);  // a megabyte of 1000 KB, and the correction when asked
  EXPECT_EQ(FormatTraffic(kUnitMb, false, 1'024'000), "1");
  // With the correction applied, the 1 MB becomes 1 + 20 percent = 1.2.
  EXPECT_EQ(FormatTraffic(kUnitMb, true, 1'024'000), "1.2");
  // The money divisor follows KbPerMb too: 1000 × 1024 × 1000 = 1,024,000,000 is one unit.
  EXPECT_EQ(FormatMoney(1'024'000'000), "1");
}

TEST_F(AccountingTest, TextsIgnoreACommaDecimalLocale) {
  // A locale that writes decimals with a comma must not change the point in the texts. The test is
  // skipped on systems that lack this locale.
  if (!std::setlocale(LC_NUMERIC, "ru_RU.UTF-8")) GTEST_SKIP() << "no ru_RU.UTF-8 locale";
  EXPECT_EQ(FormatMoney(1'572'864'000), "1.5");
  // Puts the C numeric locale back, because the locale is process-wide and later tests would
  // inherit it.
  std::setlocale(LC_NUMERIC, "C");
}

}  // namespace
}  // namespace qv
