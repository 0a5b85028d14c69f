/*
 * Tests the prepaid-ticket operations on one user record. It covers the text of the log and
 * monitor lines and how typed amounts become record units. It also drives ApplyTicket, CloseTicket
 * and SaveAllTickets against Quorvane.ini and the ticket log. The fixture adds the user under the
 * users mutex and sets the ticket counter to 41, so the first ticket a test opens gets number 42;
 * TearDown puts the counter back to 0. Each fixture test moves the fake clock, applies or closes a
 * ticket, and then checks the user's ticket, the ini entries, the monitor lines and Quorvane.lgt.
 * The failure tests make a file unwritable and show that nothing changes, or that a closing is
 * kept until a later save succeeds.
 */
#include "main/tickets/ticket_ops.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "core/accounting.h"
#include "core/config/config_rules.h"
#include "core/settings.h"
#include "platform/profile.h"
#include "unit/core/logs_support.h"

namespace qv {
namespace {

using testing::At;

class TicketOpsTest : public testing::LogDirTest {
 protected:
  void SetUp() override {
    LogDirTest::SetUp();
    // The group, the user and its ticket flag are all set while the shared user records' mutex is
    // held.
    RecursiveGuard lock(Records().hMutexUsers);
    AddGroup(0, 60);
    user_ = &AddUser("user1", "Иван");
    user_->AddRest.Ticket = 1;
    // The next number handed out is one past this value, so it is 42.
    CurIdTicket().store(41);
  }
  void TearDown() override {
    CurIdTicket().store(0);
    LogDirTest::TearDown();
  }
  // An empty string means the user has no ticket entry in the ini file.
  std::string IniTicket() { return GetPrivateProfileString("Tickets", "user1", "", "Quorvane.ini"); }

  t_user* user_ = nullptr;
};

TEST(TicketLine, TheExampleLineByteForByte) {
  t_ticket t;
  t.HasTicket = 1;
  t.DateOpen = TicketDateTime(At(2026, 12, 1, 10, 0, 0));
  t.DateModified = TicketDateTime(At(2026, 12, 13, 22, 15, 30));
  t.Set.BytesOut = 104857600;
  t.Set.TimeMs = 3600000;
  t.Cur.BytesOut = 52428800;
  // The kind and login come first, then three date/time pairs: the time passed in, DateOpen and
  // DateModified. The set amounts follow, then the current ones. 104857600 is 100 MiB of bytes out
  // and 3600000 ms is one hour.
  EXPECT_EQ(FormatTicketLogLine(kAddTicket, "user1", t.DateModified, t),
            "ADD_TICKET, user1, 13.12.26, 22:15:30, 01.12.26, 10:00:00, 13.12.26, 22:15:30, "
            "104857600, 0, 3600000, 0,0,52428800, 0, 0, 0, 0, ");
  EXPECT_EQ(FormatTicketMonitorLine(kOpenTicket, "user1", t.DateOpen), "OPEN_TICKET, user1, 01.12.26, 10:00:00, ");
  EXPECT_EQ(LocalSecondsOfDateTime(t.DateModified), At(2026, 12, 13, 22, 15, 30));
}

TEST(TicketAmounts, TypedAmountsBecomeTheRecordsUnits) {
  SetSettings(std::make_shared<SysSettings>());
  // One MiB is 1,048,576 bytes, and one money unit is 1,048,576,000 record units, so "2.5" becomes
  // 2,621,440,000.
  const int64_t mb = 1024 * 1024, money = mb * 1000;
  // A nullopt result means the text is refused. Bytes are typed in MiB ("1.5" gives 1,572,864).
  // Plain time numbers are minutes ("0.25" gives 15,000 ms). Colon forms are h:mm or h:mm:ss, and
  // hours may pass 24. "9000000000" money would be about 9.4e18 units, which is past the int64
  // maximum of about 9.22e18.
  struct Case {
    int item;
    const char* text;
    std::optional<int64_t> units;
  } cases[] = {
      {kItemBytesIn, "1.5", 1'572'864},
      {kItemBytesOut, "", 0},
      {kItemBytesOut, "100", 100 * mb},
      {kItemTime, "0.25", 15'000},
      {kItemTime, "0.29", 17'400},  // hundredths: no 17,399 from binary fractions
      {kItemTime, "1:30:15", 5'415'000},
      {kItemTime, "1:30", 5'400'000},
      {kItemTime, "90", 5'400'000},
      {kItemTime, "25:00:00", 90'000'000},
      {kItemTime, "1:60", std::nullopt},
      {kItemTime, "1:30:", std::nullopt},
      {kItemTime, ":30", std::nullopt},
      {kItemMoney, "2.5", 2 * money + money / 2},
      {kItemMoneyNat, "-1", -money},
      {kItemMoney, "abc", std::nullopt},
      {kItemMoney, "1,5", std::nullopt},
      {kItemBytesIn, "1e16", std::nullopt},  // past 64 bits in bytes
      {kItemMoney, "9000000000", std::nullopt},
      {kItemBytesIn, "inf", std::nullopt},
      {kItemBytesIn, "nan", std::nullopt},
  };
  // The item and the text are streamed so that a failure names its case.
  for (const Case& c : cases) EXPECT_EQ(ParseTicketAmount(c.item, c.text), c.units) << c.item << " " << c.text;
  // The bought column's texts read back as what they show.
  for (int64_t ms : {0LL, 59'000LL, 5'415'000LL, 90'000'000LL})
    EXPECT_EQ(ParseTicketAmount(kItemTime, FormatTicketItem(kItemTime, ms)), ms);
  EXPECT_EQ(FormatTicketItem(kItemBytesIn, 1'572'864), "1.5");
  EXPECT_EQ(FormatTicketItem(kItemMoney, money * 3), "3");
}

TEST_F(TicketOpsTest, EmptyEditsOpenATicketWithoutLimitsAfterItsNumberIsOnDisk) {
  clock_.SetUtc(At(2026, 12, 13, 22, 15, 30));
  EXPECT_FALSE(TicketAllows(*user_));
  // Empty amounts with replace set open a ticket whose items are all zero, which means no limit.
  const TicketApplyOutcome r = ApplyTicket(*user_, {}, true, LocalNow());
  EXPECT_EQ(r.Result, TicketApplyResult::kDone);
  EXPECT_EQ(r.Kind, kOpenTicket);
  EXPECT_EQ(user_->PrepaidTicket.TicketId, 42);
  EXPECT_EQ(GetPrivateProfileString("System", "CurIdTicket", "", "Quorvane.ini"), "42");
  EXPECT_TRUE(TicketAllows(*user_));
  EXPECT_EQ(user_->PrepaidTicket.Set, t_counters{});
  t_ticket back;
  ParseTicket(IniTicket(), back);
  EXPECT_EQ(back.TicketId, 42);
  // Dividing by 60 makes the check need only the opening minute to come back from the ini file.
  EXPECT_EQ(LocalSecondsOfDateTime(back.DateOpen) / 60, At(2026, 12, 13, 22, 15, 30) / 60);
  ASSERT_EQ(monitor_.size(), 1u);
  EXPECT_EQ(monitor_[0], "OPEN_TICKET, user1, 13.12.26, 22:15:30, ");
  const auto lines = LogLines("Quorvane.lgt");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "OPEN_TICKET, user1, 13.12.26, 22:15:30, 13.12.26, 22:15:30, 13.12.26, 22:15:30, "
                      "0, 0, 0, 0,0,0, 0, 0, 0, 0, ");
}

TEST_F(TicketOpsTest, AddReplaceCloseAndTheNextNumber) {
  const int64_t mb = 1024 * 1024;
  ASSERT_EQ(ApplyTicket(*user_, {100 * mb, 0, 3'600'000, 0, 0}, true, LocalNow()).Result, TicketApplyResult::kDone);
  {
    RecursiveGuard lock(Records().hMutexUsers);
    user_->PrepaidTicket.Cur.BytesOut = 50 * mb;
  }
  // Advance counts microseconds, so this is 90 s and DateModified moves past DateOpen.
  clock_.Advance(90 * 1'000'000LL);
  // Without replace the amounts are added: 100 MiB plus 1 MiB gives 101 MiB, and the hour stays.
  const TicketApplyOutcome add = ApplyTicket(*user_, {mb, 0, 0, 0, 0}, false, LocalNow());
  EXPECT_EQ(add.Kind, kAddTicket);
  EXPECT_EQ(user_->PrepaidTicket.Set.BytesOut, 101 * mb);
  EXPECT_EQ(user_->PrepaidTicket.Set.TimeMs, 3'600'000);
  EXPECT_GT(user_->PrepaidTicket.DateModified, user_->PrepaidTicket.DateOpen);
  // Direct editing replaces every item: a cleared one is no limit.
  ApplyTicket(*user_, {0, 2 * mb, 0, 0, 0}, true, LocalNow());
  EXPECT_EQ(user_->PrepaidTicket.Set, (t_counters{0, 0, 2 * mb, 0, 0}));
  EXPECT_EQ(user_->PrepaidTicket.TicketId, 42);

  clock_.Advance(60 * 1'000'000LL);
  EXPECT_TRUE(CloseTicket(*user_, LocalNow()));
  EXPECT_EQ(user_->PrepaidTicket.HasTicket, 0);
  EXPECT_EQ(user_->PrepaidTicket.Cur, t_counters{});
  EXPECT_EQ(IniTicket(), "");
  auto lines = LogLines("Quorvane.lgt");
  // The open, the add, the replace and the close each wrote one line.
  ASSERT_EQ(lines.size(), 4u);
  // The closing line carries the ticket as it was.
  EXPECT_EQ(lines[3].substr(0, 26), "CLOSE_TICKET, user1, 05.03");
  // The replaced set amounts and the 50 MiB (52428800) current bytes out are logged before Cur is
  // reset.
  EXPECT_NE(lines[3].find(", 0, 2097152, 0, 0,0,52428800, 0, 0, 0, 0, "), std::string::npos) << lines[3];

  ApplyTicket(*user_, {}, true, LocalNow());
  // Closing does not reuse the number; the next open takes 43.
  EXPECT_EQ(user_->PrepaidTicket.TicketId, 43);
  EXPECT_EQ(LogLines("Quorvane.lgt")[4].substr(0, 11), "OPEN_TICKET");
}

TEST_F(TicketOpsTest, SumsPastSixtyFourBitsOrBelowZeroAreRefusedAndChangeNothing) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  // Bytes out starts 5 below the int64 maximum and bytes in at 10, so +6 overflows and -11 goes
  // below zero.
  ApplyTicket(*user_, {max - 5, 10, 0, 0, 0}, true, LocalNow());
  const t_ticket before = user_->PrepaidTicket;
  struct Case {
    TicketAmounts amounts;
    bool replace;
    int item;
  } cases[] = {
      {{6, 0, 0, 0, 0}, false, kItemBytesOut},
      {{0, -11, 0, 0, 0}, false, kItemBytesIn},
      {{0, 0, 0, 0, -1}, true, kItemMoneyNat},
  };
  for (const Case& c : cases) {
    const TicketApplyOutcome r = ApplyTicket(*user_, c.amounts, c.replace, LocalNow());
    EXPECT_EQ(r.Result, TicketApplyResult::kTooLarge);
    EXPECT_EQ(r.Item, c.item);
  }
  EXPECT_EQ(user_->PrepaidTicket.Set, before.Set);
  EXPECT_EQ(user_->PrepaidTicket.DateModified, before.DateModified);
  // The log still holds only the opening line: a refused apply writes nothing.
  EXPECT_EQ(LogLines("Quorvane.lgt").size(), 1u);
  // Reaching the end exactly, or lowering to a smaller amount, is fine.
  EXPECT_EQ(ApplyTicket(*user_, {5, -10, 0, 0, 0}, false, LocalNow()).Result, TicketApplyResult::kDone);
  EXPECT_EQ(user_->PrepaidTicket.Set.BytesOut, max);
  EXPECT_EQ(user_->PrepaidTicket.Set.BytesIn, 0);
}

TEST_F(TicketOpsTest, ANumberThatCannotBeWrittenOpensNoTicket) {
  // The missing directory makes the counter's write fail; the path is passed to ApplyTicket in
  // place of the default ini.
  const std::string unwritable = PathOf("missing/Quorvane.ini");
  ::testing::internal::CaptureStderr();
  const TicketApplyOutcome r = ApplyTicket(*user_, {1, 0, 0, 0, 0}, true, LocalNow(), unwritable);
  EXPECT_EQ(r.Result, TicketApplyResult::kNumberFailed);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("CurIdTicket=42 not written"), std::string::npos);
  EXPECT_EQ(user_->PrepaidTicket.HasTicket, 0);
  // The counter is not advanced when its write fails, so the number 42 is still free.
  EXPECT_EQ(CurIdTicket().load(), 41);
  EXPECT_TRUE(monitor_.empty());
  EXPECT_TRUE(LogLines("Quorvane.lgt").empty());
  // Once the file can be written, the number that was refused is given.
  EXPECT_EQ(ApplyTicket(*user_, {1, 0, 0, 0, 0}, true, LocalNow()).Result, TicketApplyResult::kDone);
  EXPECT_EQ(user_->PrepaidTicket.TicketId, 42);
}

TEST_F(TicketOpsTest, TheLastNumberEndsTheNumberingWithoutAWrite) {
  // This is the largest int32 value; no number follows it, and the ini key is never written.
  CurIdTicket().store(2147483647);
  const TicketApplyOutcome r = ApplyTicket(*user_, {1, 0, 0, 0, 0}, true, LocalNow());
  EXPECT_EQ(r.Result, TicketApplyResult::kNoNumberLeft);
  EXPECT_EQ(user_->PrepaidTicket.HasTicket, 0);
  EXPECT_EQ(CurIdTicket().load(), 2147483647);
  EXPECT_EQ(GetPrivateProfileString("System", "CurIdTicket", "", "Quorvane.ini"), "");
  EXPECT_TRUE(monitor_.empty());
}

TEST_F(TicketOpsTest, AClosingThatCannotBeWrittenIsRetriedAtEachSaveAndItsLineIsSaidNotLost) {
  ASSERT_EQ(ApplyTicket(*user_, {1, 0, 0, 0, 0}, true, LocalNow()).Result, TicketApplyResult::kDone);
  ASSERT_NE(IniTicket(), "");
  // Neither Quorvane.ini nor the ticket log can be written (a full disk fails alike).
  const std::string ini = PathOf("Quorvane.ini"), log = PathOf("Logging/Quorvane.lgt");
  // Putting a directory where each file was makes every write to it fail.
  ASSERT_EQ(rename(ini.c_str(), (ini + ".saved").c_str()), 0);
  ASSERT_EQ(mkdir(ini.c_str(), 0700), 0);
  ASSERT_EQ(rename(log.c_str(), (log + ".saved").c_str()), 0);
  ASSERT_EQ(mkdir(log.c_str(), 0700), 0);
  ::testing::internal::CaptureStderr();
  // The close fails to be written, yet the ticket is cleared in memory and its log line goes to
  // stderr.
  EXPECT_FALSE(CloseTicket(*user_, LocalNow()));
  EXPECT_FALSE(SaveAllTickets());  // the next save fails too: the closing stays owed
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("CLOSE_TICKET, user1, "), std::string::npos) << said;
  EXPECT_EQ(user_->PrepaidTicket.HasTicket, 0);

  ASSERT_EQ(rmdir(ini.c_str()), 0);
  ASSERT_EQ(rename((ini + ".saved").c_str(), ini.c_str()), 0);
  // Only the ini file is restored, so the stale ticket entry is still there until the next save
  // removes it.
  EXPECT_NE(IniTicket(), "");
  EXPECT_TRUE(SaveAllTickets());
  EXPECT_EQ(IniTicket(), "");
  // A fresh record loaded from the ini file shows what a restart would see.
  t_user restarted;  // as the next start reads it
  restarted.Login = "user1";
  LoadTicket(restarted);
  EXPECT_EQ(restarted.PrepaidTicket.HasTicket, 0);
  // Owed no more: a ticket opened later is saved, not removed.
  ASSERT_EQ(ApplyTicket(*user_, {}, true, LocalNow()).Result, TicketApplyResult::kDone);
  EXPECT_TRUE(SaveAllTickets());
  EXPECT_NE(IniTicket(), "");
}

}  // namespace
}  // namespace qv
