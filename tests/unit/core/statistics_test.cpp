/*
 * Tests the statistics module against day log files written into a temporary program directory.
 * RecalcStatistics rebuilds each user's month, day and range counters from the session logs plus
 * live sessions, and ReadDaysStat, ReadHoursStat and ReadSitesStat build report rows that end in a
 * total row. The fixture fixes today through a TestClock, sets the accounting day through
 * SysSettings and empties the global user and client lists, which every test shares. Logs are
 * placed through statlog's path functions, so readers find them by day, and progress objects let
 * tests watch files open and cancel mid-read.
 */
#include "core/statistics.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/live.h"
#include "core/records.h"
#include "core/settings.h"
#include "core/statlog.h"
#include "platform/clock.h"

namespace qv {
namespace {

using statlog::Date;
using statlog::DayOf;
using statlog::kMaxLine;
using statlog::kMsPerHour;

// Milliseconds since midnight; for example Ms(14) is 50,400,000.
int64_t Ms(int h, int m = 0, int s = 0) { return (h * 3600LL + m * 60LL + s) * 1000; }
// Combines a date and a time of day into the date-time value the readers and the rebuild take.
double At(const Date& d, int64_t ms = 0) { return statlog::DateTimeOf(DayOf(d), ms); }

// A session-log line as the gateway writes it.
std::string SLine(const std::string& login, const std::string& time, int64_t timeMs, int64_t in,
                  int64_t out = 0, int64_t money = 0, int64_t nat = 0) {
  // Fields after the login: address, a date field, start time, duration in ms, bytes in, bytes out
  // and two more counters. The date field is always the same; the file a test writes it into
  // decides the day it counts for.
  return "Name, " + login + ", 10.0.0.7, 03.05.26, " + time + ", " + std::to_string(timeMs) + ", " +
         std::to_string(in) + ", " + std::to_string(out) + ", " + std::to_string(money) + ", " +
         std::to_string(nat);
}

// A request-log line as the gateway writes it.
std::string RLine(const std::string& login, const std::string& time, const std::string& host,
                  int64_t durMs, int64_t in, int64_t out, const std::string& url) {
  return "HTTP, Name, " + login + ", 10.0.0.7, 03.05.26, " + time + ", " + host + ", " +
         std::to_string(durMs) + ", " + std::to_string(in) + ", " + std::to_string(out) + ", " + url;
}

// Every line ends in CRLF, the last one included.
std::string Crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

class StatisticsTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX inside the string's buffer; the directory becomes QUORVANE_HOME
  // with a Logging folder. Today is 5 March 2026 at noon and the month starts on day 1 unless a
  // test sets otherwise.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-stat-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    setenv("QUORVANE_HOME", dir_.c_str(), 1);
    std::filesystem::create_directory(dir_ + "/Logging");
    SetToday({2026, 3, 5});
    SetAccountingDay(1);
    Records().UsersList.clear();
    Live().ClientsList.clear();
  }
  // Test clock and settings are cleared and the global lists emptied so the next test starts
  // clean; the error_code form of remove_all reports a failed removal instead of throwing.
  void TearDown() override {
    SetTestClock(nullptr);
    SetSettings(nullptr);
    Records().UsersList.clear();
    Live().ClientsList.clear();
    unsetenv("QUORVANE_HOME");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void SetToday(const Date& d, int64_t ms = Ms(12)) {
    // Seconds since the Unix epoch: whole days since the epoch times 86400, plus the time of day
    // with milliseconds dropped.
    clock_ = std::make_unique<TestClock>((DayOf(d) - statlog::kUnixEpochDay) * 86400 + ms / 1000);
    SetTestClock(clock_.get());
  }
  static void SetAccountingDay(int day) {
    auto s = std::make_shared<SysSettings>();
    // DayOfMontCalc is the day on which the accounting month begins.
    s->DayOfMontCalc = day;
    SetSettings(s);
  }
  // Appends straight to the global list, bypassing FindOrAddUser, so duplicate logins and case
  // variants are kept exactly as given.
  static t_user* AddUser(const std::string& login, uint32_t group = 0) {
    auto u = std::make_unique<t_user>();
    u->Login = login;
    u->GroupId = group;
    Records().UsersList.push_back(std::move(u));
    return Records().UsersList.back().get();
  }
  static t_user* User(const std::string& login) {
    // Exact, case-sensitive comparison; the first match wins.
    for (auto& u : Records().UsersList)
      if (u->Login == login) return u.get();
    return nullptr;
  }
  void PutSessions(const Date& d, const std::string& bytes) const { Put(statlog::SessionLogPath(DayOf(d)), bytes); }
  void PutRequests(const Date& d, const std::string& bytes) const { Put(statlog::RequestLogPath(DayOf(d)), bytes); }
  // Truncation makes a second call for the same day replace its file.
  static void Put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  std::string dir_;
  std::unique_ptr<TestClock> clock_;
};

// Names and BytesIn of the rows, total row last.
std::vector<std::pair<std::string, int64_t>> Rows(const std::vector<st>& list) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const st& r : list) out.emplace_back(r.Name, r.BytesIn);
  return out;
}

// Name, TimeMs, BytesIn and BytesOut of the rows.
using FullRow = std::tuple<std::string, int64_t, int64_t, int64_t>;
std::vector<FullRow> Full(const std::vector<st>& list) {
  std::vector<FullRow> out;
  for (const st& r : list) out.emplace_back(r.Name, r.TimeMs, r.BytesIn, r.BytesOut);
  return out;
}

const std::string kTotal = "\xC2\xF1\xE5\xE3\xEE";  // Всего

// ---- the rebuild -------------------------------------------------------------

TEST_F(StatisticsTest, RebuildCountsTheLinesOfItsPeriod) {
  // Each line's BytesIn is a power of two, so a sum names the lines taken.
  // Configured users start with 1000 in every counter, to see what is zeroed.
  struct Log {
    Date day;
    std::vector<std::string> lines;
  };
  struct Want {
    std::string login;
    int64_t month, day, range;
    bool deleted;
  };
  struct Case {
    const char* what;
    Date today;
    int accountingDay;
    int mode;
    Date rangeFrom, rangeTo;
    std::vector<Log> logs;
    std::vector<Want> want;
  };
  // Take the first case: with day 10 and today 5 March the month runs from 10 February to today,
  // so the lines of 9 February and 6 March drop out and the month is 2 + 4 + 8 = 14, the day is
  // today's 8, and mode 0 leaves the range at 1000. Mode 1 rebuilds only the day, mode 2 only the
  // range with times of day ignored, a reversed range zeroes and reads nothing, and mode 3 returns
  // false and changes nothing. Unknown logins found in logs are appended as deleted users, dial-up
  // lines are skipped, and bob, with no lines, is zeroed.
  const Case cases[] = {
      {"month from the 10th of the previous month", {2026, 3, 5}, 10, 0, {}, {},
       {{{2026, 2, 9}, {SLine("ann", "10:00:00", 1, 1)}},
        {{2026, 2, 10}, {SLine("ann", "00:00:00", 1, 2)}},
        {{2026, 2, 28}, {SLine("ann", "23:59:59", 1, 4)}},
        {{2026, 3, 5}, {SLine("ann", "08:00:00", 1, 8)}},
        {{2026, 3, 6}, {SLine("ann", "08:00:00", 1, 16)}}},
       {{"ann", 2 + 4 + 8, 8, 1000, false}}},
      {"on the accounting day the month is that day", {2026, 3, 10}, 10, 0, {}, {},
       {{{2026, 3, 9}, {SLine("ann", "10:00:00", 1, 1)}}, {{2026, 3, 10}, {SLine("ann", "10:00:00", 1, 2)}}},
       {{"ann", 2, 2, 1000, false}}},
      {"an accounting day past 20 acts as 1", {2026, 3, 5}, 25, 0, {}, {},
       {{{2026, 2, 28}, {SLine("ann", "10:00:00", 1, 1)}},
        {{2026, 3, 1}, {SLine("ann", "10:00:00", 1, 2)}},
        {{2026, 3, 5}, {SLine("ann", "10:00:00", 1, 4)}}},
       {{"ann", 6, 4, 1000, false}}},
      {"the month crosses the new year", {2026, 1, 5}, 10, 0, {}, {},
       {{{2025, 12, 9}, {SLine("ann", "10:00:00", 1, 1)}},
        {{2025, 12, 10}, {SLine("ann", "10:00:00", 1, 2)}},
        {{2026, 1, 5}, {SLine("ann", "10:00:00", 1, 4)}}},
       {{"ann", 6, 4, 1000, false}}},
      {"today only", {2026, 3, 5}, 1, 1, {}, {},
       {{{2026, 3, 4}, {SLine("ann", "10:00:00", 1, 1)}}, {{2026, 3, 5}, {SLine("ann", "10:00:00", 1, 2)}}},
       {{"ann", 1000, 2, 1000, false}}},
      {"a date range, times of day ignored", {2026, 3, 5}, 1, 2, {2026, 3, 1}, {2026, 3, 3},
       {{{2026, 2, 28}, {SLine("ann", "10:00:00", 1, 1)}},
        {{2026, 3, 1}, {SLine("ann", "00:00:01", 1, 2)}},
        {{2026, 3, 3}, {SLine("ann", "23:00:00", 1, 4)}},
        {{2026, 3, 4}, {SLine("ann", "10:00:00", 1, 8)}}},
       {{"ann", 1000, 1000, 6, false}}},
      {"a range ending before its start zeroes and reads nothing", {2026, 3, 5}, 1, 2, {2026, 3, 3}, {2026, 3, 1},
       {{{2026, 3, 2}, {SLine("ann", "10:00:00", 1, 1)}}},
       {{"ann", 1000, 1000, 0, false}}},
      {"unknown logins, case, dial-up lines and users without lines", {2026, 3, 5}, 1, 0, {}, {},
       {{{2026, 3, 2},
         {SLine("ANN", "10:00:00", 1, 1), SLine("gone", "11:00:00", 1, 2),
          "DIALUP_CONNECT: OK, , , 03.02.26, 11:30:00, , , ", SLine("\xE8\xE2\xE0\xED", "12:00:00", 1, 4)}},
        {{2026, 3, 5}, {SLine("gone", "09:00:00", 1, 8)}}},
       {{"ann", 1, 0, 1000, false},
        {"bob", 0, 0, 1000, false},
        {"gone", 2 + 8, 8, 0, true},
        {"\xE8\xE2\xE0\xED", 4, 0, 0, true}}},
      {"an unknown mode changes nothing", {2026, 3, 5}, 1, 3, {}, {},
       {{{2026, 3, 5}, {SLine("ann", "10:00:00", 1, 1)}}},
       {{"ann", 1000, 1000, 1000, false}}},
  };
  // Each case resets the whole fixture so users and log files of one case cannot leak into the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    SetToday(c.today);
    SetAccountingDay(c.accountingDay);
    for (const char* login : {"ann", "bob"}) {
      t_user* u = AddUser(login);
      // All three counters start at 1000, so a case shows which ones a mode zeroed and rebuilt and
      // which it left alone.
      u->StatMonth.BytesIn = u->StatDay.BytesIn = u->StatRange.BytesIn = 1000;
    }
    for (const Log& l : c.logs) PutSessions(l.day, Crlf(l.lines));
    // A range start of 15:00 and end of 09:00 check that range mode ignores times of day; only
    // modes 0 to 2 return true.
    EXPECT_EQ(RecalcStatistics(c.mode, nullptr, At(c.rangeFrom, Ms(15)), At(c.rangeTo, Ms(9))), c.mode <= 2);
    // Each expected deleted user is a login seen only in the logs and appended by the rebuild.
    size_t users = 2;
    for (const Want& w : c.want) users += w.deleted;
    EXPECT_EQ(Records().UsersList.size(), users);
    for (const Want& w : c.want) {
      SCOPED_TRACE(w.login);
      const t_user* u = User(w.login);
      ASSERT_NE(u, nullptr);
      EXPECT_EQ(u->StatMonth.BytesIn, w.month);
      EXPECT_EQ(u->StatDay.BytesIn, w.day);
      EXPECT_EQ(u->StatRange.BytesIn, w.range);
      EXPECT_EQ(u->Deleted != 0, w.deleted);
    }
  }
}

TEST_F(StatisticsTest, RebuildAddsAllFiveCountersAndTheLiveSessions) {
  t_user* ann = AddUser("ann");
  PutSessions({2026, 3, 2}, Crlf({SLine("ann", "10:00:00", 60000, 100, 10, 7, 3)}));
  PutSessions({2026, 3, 5}, Crlf({SLine("ann", "10:00:00", 1000, 200, 20, 5, 1)}));
  auto client = std::make_unique<t_client>();
  auto session = std::make_unique<t_session>();
  session->User = ann;
  session->Counters = {500, 50, 400, 11, 13};
  client->Sessions.push_back(std::move(session));
  // An emptied slot in Sessions must be skipped without counting anything.
  client->Sessions.push_back(nullptr);  // a place already emptied
  Live().ClientsList.push_back(std::move(client));

  struct Case {
    int mode;
    t_counters month, day, range;
  };
  // Live sessions count into month and day but not the range. Month's first field is 60000 + 1000
  // + 500 = 61500 and its third 100 + 200 + 400 = 700; the day takes today's line plus the live
  // session, 1000 + 500 = 1500; the range of 1 to 5 March has both log lines only, 61000.
  const Case cases[] = {
      {0, {61500, 80, 700, 23, 17}, {1500, 70, 600, 16, 14}, {}},
      {1, {}, {1500, 70, 600, 16, 14}, {}},
      {2, {}, {}, {61000, 30, 300, 12, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Counters are zeroed before each mode so a case shows only what that mode wrote.
    ann->StatMonth = ann->StatDay = ann->StatRange = {};
    ASSERT_TRUE(RecalcStatistics(c.mode, nullptr, At({2026, 3, 1}), At({2026, 3, 5})));
    EXPECT_EQ(ann->StatMonth, c.month);
    EXPECT_EQ(ann->StatDay, c.day);
    EXPECT_EQ(ann->StatRange, c.range);
  }
}

// Looks at the users lock and at a second rebuild while the files are read.
class ProbeProgress : public HeadlessProgress {
 public:
  void File(const std::string&, int64_t) override {
    // The lock is tried on another thread, so the answer reflects whether the rebuild still holds
    // it while reading the files.
    lockFreeWhileReading = std::async(std::launch::async, [] {
                             if (!Records().hMutexUsers.try_lock()) return false;
                             Records().hMutexUsers.unlock();
                             return true;
                           }).get();
    // A rebuild started while another runs must refuse and return false.
    secondRebuild = RecalcStatistics(0);
  }
  bool lockFreeWhileReading = false;
  bool secondRebuild = true;
};

TEST_F(StatisticsTest, RebuildReadsWithoutTheLockAndNeverTwiceAtOnce) {
  AddUser("ann");
  const std::string log = Crlf({SLine("ann", "10:00:00", 1, 5)});
  PutSessions({2026, 3, 5}, log);
  ProbeProgress probe;
  ASSERT_TRUE(RecalcStatistics(0, &probe));
  EXPECT_TRUE(probe.lockFreeWhileReading);
  EXPECT_FALSE(probe.secondRebuild);
  // The nested call refused, so the line of 5 is counted exactly once.
  EXPECT_EQ(User("ann")->StatMonth.BytesIn, 5);  // counted once
  // Total and Done count bytes: the whole log size was announced and all of it read.
  EXPECT_EQ(probe.Total(), static_cast<int64_t>(log.size()));
  EXPECT_EQ(probe.Done(), probe.Total());
  // Once the first rebuild ends, a new one is accepted again.
  EXPECT_TRUE(RecalcStatistics(0));  // free again afterwards
}

TEST_F(StatisticsTest, CancelledRebuildLeavesTheCountersAsTheyWere) {
  t_user* ann = AddUser("ann");
  ann->StatMonth.BytesIn = 42;
  PutSessions({2026, 3, 5}, Crlf({SLine("ann", "10:00:00", 1, 5)}));
  HeadlessProgress progress;
  progress.Cancel();
  // Cancelled before it starts, the rebuild returns false and the counter keeps its 42.
  EXPECT_FALSE(RecalcStatistics(0, &progress));
  EXPECT_EQ(ann->StatMonth.BytesIn, 42);
}

// ---- damaged logs --------------------------------------------------------------

TEST_F(StatisticsTest, DamagedLinesLoseNothingAroundThem) {
  AddUser("ann");
  // The explicit length of 14 keeps the leading zero byte; the line mixes high bytes, commas, a
  // lone CR and an escape sequence.
  std::string binary("\x00\xFF\xFE\x01,\x02\r\x80,,\x1B[31m", 14);
  // The six good lines carry 1, 2, 4, 8, 16 and 32, so 63 means none was lost; the overlong line,
  // the fieldless line and the binary line add nothing, and the 25:99 time counts at midnight,
  // giving the date-only row 1 + 16.
  const std::string sessions = Crlf({
      SLine("ann", "00:10:00", 1000, 1),
      "ann, " + std::string(kMaxLine, 'x'),
      SLine("ann", "10:00:00", 1000, 2),
      "no fields at all",
      SLine("ann", "11:00:00", 1000, 4),
      binary,
      SLine("ann", "12:00:00", 0, 8),  // no duration: whole in its hour
      "Name, ann, 10.0.0.7, 03.05.26, 25:99, 1000, 16, 0, 0, 0",  // unreadable time: midnight
      SLine("ann", "13:00:00", 1000, 32),
  });
  PutSessions({2026, 3, 5}, sessions);
  PutRequests({2026, 3, 5}, Crlf({
      RLine("ann", "09:00:00", "a.example", 10, 1, 0, "http://a.example/"),
      std::string(kMaxLine + 1, ','),
      RLine("ann", "09:01:00", "b.example", 10, 2, 0, "http://b.example/"),
      binary,
      RLine("ann", "09:02:00", "a.example", 0, 4, 0, "http://a.example/x"),
  }));

  ASSERT_TRUE(RecalcStatistics(0));
  EXPECT_EQ(User("ann")->StatMonth.BytesIn, 63);
  EXPECT_EQ(Records().UsersList.size(), 1u) << "damaged text made a user";

  // Kind 1 with a user selects that user's lines.
  const StatWho ann{1, User("ann")};
  std::vector<st> hours;
  ReadHoursStat(ann, hours, At({2026, 3, 5}));
  EXPECT_EQ(Rows(hours), (std::vector<std::pair<std::string, int64_t>>{
                             {"05.03.2026", 1 + 16},
                             {"05.03.2026 10:00:00", 2},
                             {"05.03.2026 11:00:00", 4},
                             {"05.03.2026 12:00:00", 8},
                             {"05.03.2026 13:00:00", 32},
                             {kTotal, 63}}));

  std::vector<st> hosts;
  // Host rows come in the order hosts first appear: a.example gets 1 + 4 and b.example 2.
  ReadSitesStat(false, ann, nullptr, hosts, "", At({2026, 3, 5}), At({2026, 3, 5}));
  EXPECT_EQ(Rows(hosts), (std::vector<std::pair<std::string, int64_t>>{
                             {"a.example", 5}, {"b.example", 2}, {kTotal, 7}}));
}

TEST_F(StatisticsTest, LinesOfAnyLengthCountInEveryView) {
  AddUser("ann");
  // A URL of C1 bytes, each written as "\xC2\x80": 64 KB, and another
  // that differs only in its last byte.
  std::string url = "http://big.example/";
  while (url.size() < 64 * 1024) url += "\\xC2\\x80";
  // The two URLs differ only in their last byte, so they must stay two rows, not merge on a shared
  // prefix.
  const std::string other = url.substr(0, url.size() - 1) + "1";
  PutRequests({2026, 3, 5}, Crlf({
      RLine("ann", "10:00:00", "a.example", 1000, 1, 0, "http://a.example/"),
      RLine("ann", "10:10:00", "big.example", 60000, 20'000'000, 100, url),
      RLine("ann", "10:20:00", "big.example", 1000, 4, 0, other),
      RLine("ann", "10:30:00", "a.example", 1000, 8, 0, "http://a.example/"),
  }));
  // A session line of 64 KB (its name field) between others.
  PutSessions({2026, 3, 4}, Crlf({SLine("ann", "09:00:00", 1000, 1)}));
  PutSessions({2026, 3, 5}, Crlf({
      SLine("ann", "10:00:00", 1000, 2),
      std::string(64 * 1024, 'N') + SLine("ann", "10:10:00", 1000, 20'000'000).substr(4),
      SLine("ann", "10:30:00", 1000, 8),
  }));
  const StatWho ann{1, User("ann")};
  using RowList = std::vector<std::pair<std::string, int64_t>>;

  std::vector<st> hosts;
  ReadSitesStat(false, ann, nullptr, hosts, "", At({2026, 3, 5}), At({2026, 3, 5}));
  // big.example adds 20,000,000 and 4, a.example 1 and 8.
  EXPECT_EQ(Rows(hosts), (RowList{{"a.example", 9}, {"big.example", 20'000'004}, {kTotal, 20'000'013}}));
  std::vector<st> hour;
  // The 10:10 request lasts one minute and the others are shorter, so all lie inside 10:00 to
  // 11:00 and the hour view equals the day view.
  ReadSitesStat(false, ann, nullptr, hour, "", At({2026, 3, 5}, Ms(10)), At({2026, 3, 5}, Ms(10)));
  EXPECT_EQ(Rows(hour), Rows(hosts));
  std::vector<st> urls;
  ReadSitesStat(true, ann, nullptr, urls, "big.example", At({2026, 3, 5}), At({2026, 3, 5}));
  EXPECT_EQ(Rows(urls), (RowList{{url, 20'000'000}, {other, 4}, {kTotal, 20'000'004}}));
  EXPECT_EQ(urls[0].BytesOut, 100);

  std::vector<st> days;
  ReadDaysStat(ann, days, At({2026, 3, 4}), At({2026, 3, 5}));
  // 4 March gives 1, and 5 March gives 2 + 20,000,000 + 8.
  EXPECT_EQ(Rows(days), (RowList{{"04.03.2026", 1}, {"05.03.2026", 20'000'010}, {kTotal, 20'000'011}}));
  std::vector<st> hours;
  ReadHoursStat(ann, hours, At({2026, 3, 5}));
  EXPECT_EQ(Rows(hours), (RowList{{"05.03.2026 10:00:00", 20'000'010}, {kTotal, 20'000'010}}));
  // With the month starting on the 1st, the month sums both days and the day holds 5 March alone.
  ASSERT_TRUE(RecalcStatistics(0));
  EXPECT_EQ(User("ann")->StatMonth.BytesIn, 20'000'011);
  EXPECT_EQ(User("ann")->StatDay.BytesIn, 20'000'010);
}

// ---- the readers ---------------------------------------------------------------

TEST_F(StatisticsTest, DaysOfAWeekWithTrafficOnTwoOfThem) {
  t_user* ann = AddUser("ann", 1);
  AddUser("bob", 2);
  PutSessions({2026, 3, 2}, Crlf({SLine("ann", "10:00:00", 1000, 300, 30), SLine("bob", "10:00:00", 5, 999)}));
  PutSessions({2026, 3, 3}, Crlf({SLine("bob", "10:00:00", 5, 999)}));
  PutSessions({2026, 3, 4}, Crlf({SLine("ann", "10:00:00", 0, 0, 0)}));  // a row of zeros is left out
  // The 11:00 line has zero bytes in but 5 out, so 6 March shows 10 + 5 = 15 out.
  PutSessions({2026, 3, 6}, Crlf({SLine("ann", "09:00:00", 3000, 100, 10), SLine("ann", "11:00:00", 0, 0, 5)}));
  std::vector<st> list;
  ReadDaysStat({1, ann}, list, At({2026, 3, 1}), At({2026, 3, 7}));
  EXPECT_EQ(Full(list), (std::vector<FullRow>{{"02.03.2026", 1000, 300, 30},
                                              {"06.03.2026", 3000, 100, 15},
                                              {kTotal, 4000, 400, 45}}));
  ASSERT_EQ(list.size(), 3u);
  // Share is a row's part of the total bytes in, as a percentage: 300 of 400 is 75.
  EXPECT_DOUBLE_EQ(list[0].Share, 75.0);
  EXPECT_DOUBLE_EQ(list[1].Share, 25.0);
  EXPECT_DOUBLE_EQ(list[2].Share, 100.0);

  // Start and end on one day give that day's hours.
  list.clear();
  // With start and end on one day the rows are that day's hours, the hour written without a
  // leading zero; the 11:00 row stays although its bytes in are 0.
  ReadDaysStat({1, ann}, list, At({2026, 3, 6}), At({2026, 3, 6}, Ms(23)));
  EXPECT_EQ(Rows(list), (std::vector<std::pair<std::string, int64_t>>{
                            {"06.03.2026 9:00:00", 100}, {"06.03.2026 11:00:00", 0}, {kTotal, 100}}));
}

TEST_F(StatisticsTest, HoursSplitASessionOverTheHoursItSpans) {
  t_user* ann = AddUser("ann");
  PutSessions({2026, 3, 5}, Crlf({
                                SLine("ann", "10:30:00", 3600000, 1001, 11),
                                SLine("ann", "23:30:00", 7200000, 400),
                                SLine("ann", "0:00:00", 60000, 9),
                                SLine("ann", "14:00:00", 600000, INT64_MAX / 2),
                            }));
  std::vector<st> list;
  ReadHoursStat({1, ann}, list, At({2026, 3, 5}));
  // The 10:30 session of one hour splits evenly over 10:00 and 11:00, 500 each and 5 out each; the
  // 23:30 session of two hours puts a quarter, 100, in hour 23. The total row adds whole lines, so
  // it shows 1001 and the full 7,200,000 ms.
  EXPECT_EQ(Full(list), (std::vector<FullRow>{
                            {"05.03.2026", 60000, 9, 0},  // the hour 00:00 shows the date alone
                            {"05.03.2026 10:00:00", 1800000, 500, 5},
                            {"05.03.2026 11:00:00", 1800000, 500, 5},
                            {"05.03.2026 14:00:00", 600000, INT64_MAX / 2, 0},  // no overflow in the split
                            {"05.03.2026 23:00:00", 1800000, 100, 0},  // the rest runs past midnight
                            {kTotal, 3600000 + 7200000 + 60000 + 600000, 1001 + 400 + 9 + INT64_MAX / 2, 11}}));

  // No file: the total row alone.
  list.clear();
  // With no log for 4 March the list holds only the total row, with zeros.
  ReadHoursStat({1, ann}, list, At({2026, 3, 4}));
  EXPECT_EQ(Rows(list), (std::vector<std::pair<std::string, int64_t>>{{kTotal, 0}}));
}

TEST_F(StatisticsTest, KindsSelectTheirLines) {
  tagGroupUsers g1, g2;
  g1.Id = 1;
  g2.Id = 2;
  t_user* ann = AddUser("ann", 1);
  AddUser("Bob", 2);
  AddUser("ann", 2);  // a second record of a login: the first decides the group
  t_user* nobody = AddUser("nobody", 1);
  PutSessions({2026, 3, 5}, Crlf({
                                SLine("ann", "10:00:00", 1, 1),
                                SLine("bob", "10:00:00", 1, 2),  // not "Bob": exact match
                                SLine("Bob", "10:00:00", 1, 4),
                                SLine("stranger", "10:00:00", 1, 8),
                                "DIALUP_DISCONNECT, , , 03.05.26, 10:00:00, , , ",
                            }));
  struct Case {
    StatWho who;
    std::vector<std::pair<std::string, int64_t>> rows;  // empty: no rows at all
  };
  // Kind 1 takes one user's exact login; kind 2 takes a group's users, the first record of a login
  // deciding the group, so ann counts for group 1 and Bob for group 2; kind 3 takes every line but
  // the dial-up one, 1 + 2 + 4 + 8 = 15; kind 0 gives no rows at all and kind 7 only a zero total.
  const Case cases[] = {
      {{1, ann}, {{"05.03.2026 10:00:00", 1}, {kTotal, 1}}},
      {{1, nobody}, {{kTotal, 0}}},
      {{2, nullptr, &g1}, {{"05.03.2026 10:00:00", 1}, {kTotal, 1}}},
      {{2, nullptr, &g2}, {{"05.03.2026 10:00:00", 4}, {kTotal, 4}}},
      {{3}, {{"05.03.2026 10:00:00", 15}, {kTotal, 15}}},
      {{0}, {}},
      {{7}, {{kTotal, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who.Kind);
    std::vector<st> list;
    ReadHoursStat(c.who, list, At({2026, 3, 5}));
    EXPECT_EQ(Rows(list), c.rows);
  }
}

TEST_F(StatisticsTest, HostsAndUrlsOfAPeriodAndOfOneHour) {
  t_user* ann = AddUser("ann");
  PutRequests({2026, 3, 4}, Crlf({
                                RLine("ann", "13:00:00", "b.example", 1000, 10, 1, "http://b.example/1"),
                                RLine("bob", "13:00:00", "c.example", 1000, 99, 9, "http://c.example/"),
                            }));
  PutRequests({2026, 3, 5}, Crlf({
                                RLine("ann", "13:50:00", "a.example", 1200000, 600, 60, "http://a.example/0"),
                                RLine("ann", "14:50:00", "a.example", 1200000, 600, 60, "http://a.example/1"),
                                RLine("ann", "15:10:00", "b.example", 600000, 300, 30, "http://b.example/2"),
                                RLine("ann", "14:00:00", "b.example", 0, 7, 0, "http://b.example/1,x=1"),
                                RLine("ann", "14:30:00", "a.example", 0, 5, 0, "http://a.example/1"),
                            }));
  using Rows_ = std::vector<std::pair<std::string, int64_t>>;
  struct Case {
    const char* what;
    bool urls;
    std::string host;
    double start, end;
    Rows_ rows;
  };
  // Over two days bob's line is left out: b.example gets 10 + 300 + 7 = 317 and a.example 600 +
  // 600 + 5 = 1205. The host filter is exact, so "A.EXAMPLE" matches nothing.
  const Case cases[] = {
      {"hosts of two days", false, "", At({2026, 3, 4}), At({2026, 3, 5}),
       {{"b.example", 10 + 300 + 7}, {"a.example", 600 + 600 + 5}, {kTotal, 1522}}},
      // 14:00 to 15:00: the 14:50 request counts half, the one at 13:50
      // started before and the one at 15:10 after; no duration counts whole.
      {"hosts of one hour", false, "", At({2026, 3, 5}, Ms(14)), At({2026, 3, 5}, Ms(14)),
       {{"a.example", 300 + 5}, {"b.example", 7}, {kTotal, 312}}},
      {"urls of one host", true, "a.example", At({2026, 3, 4}), At({2026, 3, 5}),
       {{"http://a.example/0", 600}, {"http://a.example/1", 605}, {kTotal, 1205}}},
      {"urls of every host", true, "", At({2026, 3, 4}), At({2026, 3, 5}),
       {{"http://b.example/1", 17},
        {"http://a.example/0", 600},
        {"http://a.example/1", 605},
        {"http://b.example/2", 300},
        {kTotal, 1522}}},
      {"a host nobody visited", true, "A.EXAMPLE", At({2026, 3, 4}), At({2026, 3, 5}), {{kTotal, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<st> list;
    ReadSitesStat(c.urls, {1, ann}, nullptr, list, c.host, c.start, c.end);
    EXPECT_EQ(Rows(list), c.rows);
  }

  // The window share applies to the time and the bytes out too.
  std::vector<st> list;
  // The 14:50 request of twenty minutes has ten inside the hour, so half its 1,200,000 ms and half
  // its 60 bytes out count: 600,000 and 30.
  ReadSitesStat(false, {1, ann}, nullptr, list, "", At({2026, 3, 5}, Ms(14)), At({2026, 3, 5}, Ms(14)));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].TimeMs, 600000);
  EXPECT_EQ(list[0].BytesOut, 30);
  // a.example holds 305 of the window's 312 bytes in.
  EXPECT_NEAR(list[0].Share, 305.0 / 312 * 100, 1e-9);
}

// Cancels as the second day's file opens.
class CancelOnSecondFile : public HeadlessProgress {
 public:
  void File(const std::string&, int64_t) override {
    // Cancels when the second file opens, so that file's lines must not be counted.
    if (++files == 2) Cancel();
  }
  int files = 0;
};

TEST_F(StatisticsTest, CancelledSiteReadKeepsWhatItRead) {
  PutRequests({2026, 3, 1}, Crlf({RLine("ann", "10:00:00", "a.example", 1, 1, 0, "u")}));
  PutRequests({2026, 3, 2}, Crlf({RLine("ann", "10:00:00", "b.example", 1, 2, 0, "u")}));
  PutRequests({2026, 3, 3}, Crlf({RLine("ann", "10:00:00", "c.example", 1, 4, 0, "u")}));
  CancelOnSecondFile progress;
  std::vector<st> list;
  // Kind 3 reads every login; only the first day's a.example line gets in.
  ReadSitesStat(false, {3}, &progress, list, "", At({2026, 3, 1}), At({2026, 3, 3}));
  EXPECT_EQ(Rows(list), (std::vector<std::pair<std::string, int64_t>>{{"a.example", 1}, {kTotal, 1}}));
  EXPECT_EQ(progress.files, 2);

  HeadlessProgress cancelled;
  cancelled.Cancel();
  list.clear();
  // Cancelled before the first file, the read gives only a zero total row.
  ReadSitesStat(false, {3}, &cancelled, list, "", At({2026, 3, 1}), At({2026, 3, 3}));
  EXPECT_EQ(Rows(list), (std::vector<std::pair<std::string, int64_t>>{{kTotal, 0}}));
}

TEST_F(StatisticsTest, PeriodWithTimesOfDayTakesTheDayOfItsEnd) {
  // A period from 15:00 on one day to 09:00 two days later covers three
  // days; lines before the start time on the first day are left out.
  PutSessions({2026, 3, 1}, Crlf({SLine("ann", "14:59:59", 1, 1), SLine("ann", "15:00:00", 1, 2)}));
  PutSessions({2026, 3, 2}, Crlf({SLine("ann", "00:00:00", 1, 4)}));
  PutSessions({2026, 3, 3}, Crlf({SLine("ann", "08:00:00", 1, 8)}));
  std::vector<st> list;
  // The 14:59:59 line falls before the 15:00 start, so the days hold 2, 4 and 8, a total of 14.
  ReadDaysStat({3}, list, At({2026, 3, 1}, Ms(15)), At({2026, 3, 3}, Ms(9)));
  EXPECT_EQ(Rows(list), (std::vector<std::pair<std::string, int64_t>>{
                            {"01.03.2026", 2}, {"02.03.2026", 4}, {"03.03.2026", 8}, {kTotal, 14}}));
}

}  // namespace
}  // namespace qv
