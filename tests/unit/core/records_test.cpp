/*
 * Tests SharedRecords, the user and group tables: FindOrAddUser looks logins up case-blind,
 * Windows-1251 letters included, and appends a deleted, groupless record when nothing matches;
 * FindGroup matches ids exactly and in list order; RetireGroup moves a group from GroupsList to
 * RetiredGroups so pointers users hold still read valid memory. The free functions FindOrAddUser,
 * FindGroup and Records work on one program-wide instance shared by all tests.
 */
#include "core/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// Windows-1251 bytes.
const std::string kIvan = "\xC8\xE2\xE0\xED";        // Иван
const std::string kIVAN = "\xC8\xC2\xC0\xCD";        // ИВАН
// Upper and lower forms of these letters differ in bytes above 0x7F, so ASCII-only case folding
// would not match them.
const std::string kPyotr = "\xCF\xB8\xF2\xF0";       // Пётр
const std::string kPYOTR = "\xCF\xA8\xD2\xD0";       // ПЁТР
const std::string kPetr = "\xCF\xE5\xF2\xF0";        // Петр: е is not ё

TEST(FindOrAddUser, EmptyLoginGivesNoneAndAddsNothing) {
  SharedRecords r;
  // An empty login returns null and leaves UsersList untouched.
  EXPECT_EQ(r.FindOrAddUser(""), nullptr);
  EXPECT_TRUE(r.UsersList.empty());
}

TEST(FindOrAddUser, NewRecordIsDeletedWithoutGroupAndEmptyHistory) {
  SharedRecords r;
  // A record created by lookup starts marked deleted, with no group, zeroed counters and no
  // prepaid ticket.
  t_user* u = r.FindOrAddUser(kIvan);
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(r.UsersList.size(), 1u);
  EXPECT_EQ(r.UsersList[0].get(), u);
  EXPECT_EQ(u->Login, kIvan);
  EXPECT_EQ(u->Deleted, 1);
  EXPECT_EQ(u->Group, nullptr);
  EXPECT_EQ(u->GroupId, 0u);
  EXPECT_TRUE(u->SessionIps.empty());
  EXPECT_EQ(u->StatMonth, t_counters{});
  EXPECT_EQ(u->PrepaidTicket.HasTicket, 0);
  // Every slot of a user's history starts at -1, unlike a loaded group's, which start at 0.
  for (const auto& v : u->SpeedHistory) ASSERT_EQ(v.load(), -1);
}

TEST(FindOrAddUser, MatchesCaseBlindFirstInListOrderDeletedIncluded) {
  struct Case {
    std::vector<std::string> stored;  // the last one stays live, the others deleted
    std::string login;
    int expected;  // index of the record returned; -1 = a new one appended
  };
  const Case cases[] = {
      {{kIvan}, kIVAN, 0},
      {{kIVAN}, kIvan, 0},
      {{kPyotr}, kPYOTR, 0},
      {{kPyotr}, kPetr, -1},
      {{"Admin", "bob"}, "ADMIN", 0},  // the deleted record is found
      {{"Bob", "bob"}, "BOB", 0},      // first of two that differ in case
      {{"10.0.0.5"}, "10.0.0.50", -1},
      {{"ann"}, "ann ", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    SharedRecords r;
    std::vector<t_user*> users;
    for (const auto& login : c.stored) {
      r.UsersList.push_back(std::make_unique<t_user>());
      users.push_back(r.UsersList.back().get());
      users.back()->Login = login;
      users.back()->Deleted = 1;
    }
    // Only the last stored record is live, so the cases show deleted records are matched as well.
    users.back()->Deleted = 0;

    t_user* found = r.FindOrAddUser(c.login);
    if (c.expected >= 0) {
      EXPECT_EQ(found, users[c.expected]);
      EXPECT_EQ(r.UsersList.size(), c.stored.size());
      // A case-blind hit returns the record as stored; the lookup does not rewrite its Login.
      EXPECT_EQ(found->Login, c.stored[c.expected]);  // the stored spelling stays
    } else {
      ASSERT_EQ(r.UsersList.size(), c.stored.size() + 1);
      EXPECT_EQ(found, r.UsersList.back().get());
      EXPECT_EQ(found->Login, c.login);
    }
  }
}

TEST(FindOrAddUser, RecordsStayPutWhileTheListGrows) {
  SharedRecords r;
  t_user* first = r.FindOrAddUser("first");
  first->StatDay.BytesIn = 5;
  // Growing UsersList by a thousand entries must leave the first record at the same address with
  // its counters intact, since callers keep raw pointers to records.
  for (int i = 0; i < 1000; ++i) r.FindOrAddUser("u" + std::to_string(i));
  EXPECT_EQ(r.FindOrAddUser("FIRST"), first);
  EXPECT_EQ(first->StatDay.BytesIn, 5);
}

TEST(FindGroup, FirstInListOrderAndNoFallbackToDefault) {
  SharedRecords r;
  // Two groups carry id 3 and FindGroup returns the first; id 0 is absent here and nothing default
  // is substituted, and kNoGroupId gives null too.
  for (uint32_t id : {3u, 7u, 3u}) {
    r.GroupsList.push_back(std::make_unique<tagGroupUsers>());
    r.GroupsList.back()->Id = id;
  }
  EXPECT_EQ(r.FindGroup(3), r.GroupsList[0].get());
  EXPECT_EQ(r.FindGroup(7), r.GroupsList[1].get());
  EXPECT_EQ(r.FindGroup(0), nullptr);
  EXPECT_EQ(r.FindGroup(kNoGroupId), nullptr);
}

TEST(RetireGroup, UsersKeepAValidGroupThatIsNoLongerFound) {
  SharedRecords r;
  r.GroupsList.push_back(std::make_unique<tagGroupUsers>(MakeDefaultGroup()));
  r.GroupsList.push_back(std::make_unique<tagGroupUsers>());
  tagGroupUsers* g = r.GroupsList[1].get();
  g->Id = 4;
  g->Name = "Office";
  t_user* u = r.FindOrAddUser("ann");
  u->Group = g;
  u->GroupId = 4;

  // The retired group leaves GroupsList and is marked deleted but stays allocated, so a user's
  // Group pointer still reads its fields.
  r.RetireGroup(g);
  EXPECT_EQ(r.FindGroup(4), nullptr);
  ASSERT_EQ(r.GroupsList.size(), 1u);
  // Still readable through the user (ASan would report a freed record).
  EXPECT_EQ(u->Group->Name, "Office");
  EXPECT_EQ(u->Group->Deleted, 1);

  // Retiring all groups also moves the default group, so two records end up retired and none can
  // be found.
  r.RetireAllGroups();
  EXPECT_TRUE(r.GroupsList.empty());
  EXPECT_EQ(r.RetiredGroups.size(), 2u);
  EXPECT_EQ(r.FindGroup(0), nullptr);
}

TEST(SharedRecordsTest, FreshValues) {
  // The default group counts traffic both ways, allows every hour of every day and has a rate of
  // zero.
  const tagGroupUsers def = MakeDefaultGroup();
  EXPECT_EQ(def.Id, 0u);
  EXPECT_EQ(def.Name, "Default");
  EXPECT_EQ(def.CountReqTraffic, 1);
  EXPECT_EQ(def.CountAnsTraffic, 1);
  for (const auto& day : def.Schedule)
    for (uint8_t hour : day) ASSERT_EQ(hour, 1);
  EXPECT_EQ(def.PostDaily, 0);
  EXPECT_EQ(def.AddRest, t_add_rest{});
  EXPECT_EQ(def.Kurs, 0.0);

  // A loaded group starts all zero, its history at 0 (users' start at -1).
  const tagGroupUsers g{};
  for (const auto& v : g.SpeedHistory) ASSERT_EQ(v.load(), 0);

  SharedRecords r;
  for (const auto& v : r.TotalSpeedHistory) ASSERT_EQ(v.load(), -1);

  tagPortMapCnf rule;
  // A new port-map rule starts with ListenSocket at -1.
  EXPECT_EQ(rule.ListenSocket.load(), -1);
}

TEST(SharedRecordsTest, CopiesTakeTheRacedFieldsValues) {
  // The editor and the rule grids work on copies of live records.
  tagGroupUsers g{};
  g.Name = "Office";
  g.SpeedHistory[0] = 1234;
  g.SpeedHistory[299].fetch_add(7);
  // The copies must carry the history values and the socket number as loaded from the source,
  // including one written through fetch_add.
  const tagGroupUsers copy = g;
  EXPECT_EQ(copy.Name, "Office");
  EXPECT_EQ(copy.SpeedHistory[0].load(), 1234);
  EXPECT_EQ(copy.SpeedHistory[299].load(), 7);

  tagPortMapCnf rule;
  rule.Name = "PortMap1";
  rule.ListenSocket = 42;
  tagPortMapCnf row;
  row = rule;
  EXPECT_EQ(row.ListenSocket.load(), 42);
  EXPECT_EQ(row.Name, "PortMap1");
}

TEST(SharedRecordsTest, ProgramTablesAreOneInstance) {
  // This works on the shared program table, so the login is one no other test uses; a lookup in
  // other case returns the same record, the one appended last.
  t_user* u = FindOrAddUser("records-test-user");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(&Records(), &Records());
  EXPECT_EQ(FindOrAddUser("RECORDS-TEST-USER"), u);
  EXPECT_EQ(Records().UsersList.back().get(), u);
  EXPECT_EQ(FindGroup(123456), nullptr);
}

}  // namespace
}  // namespace qv
