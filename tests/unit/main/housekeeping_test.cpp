/*
 * Drives Housekeeping's timer on the fixture's hand-driven clock and checks what each pass does to
 * the tree of clients, sessions and connections. It covers charging session time, ending idle or
 * closing sessions with their log and monitor lines, and dropping idle or cut-off clients. It also
 * covers splitting live connections and clearing day and month counters when the date moves,
 * shifting speed histories, saving tickets and building the status text. Pass and PassAt move the
 * clock and then call Timer. Connect and Disconnect change the tree under the users mutex the way
 * a connection's start and end do. TearDown empties the tree and resets the settings for the next
 * test.
 */
#include "main/housekeeping.h"

#include <arpa/inet.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "core/accounting.h"
#include "core/logs.h"
#include "core/settings.h"
#include "proxy/connection.h"
#include "proxy/request_log.h"
#include "unit/core/logs_support.h"

namespace qv {
namespace {

using testing::At;

// Microseconds per second on the fixture clock: Advance and SetPerf take microseconds, so Pass(3)
// moves the counter by 3'000'000.
constexpr int64_t kSecond = 1'000'000;

class HousekeepingTest : public testing::LogDirTest {
 protected:
  void SetUp() override {
    LogDirTest::SetUp();
    RecursiveGuard lock(Records().hMutexUsers);
    // Group 0 gets an idle time of 3 seconds, so the first test's session ends on its third pass
    // without connections.
    AddGroup(0, 3);
    // Later comparisons with TickBase() count from this call, not from the clock's origin.
    hk_.Timer();  // takes the counter's base only
  }
  void TearDown() override {
    {
      RecursiveGuard lock(Records().hMutexUsers);
      // Clients, and the sessions they hold, go before the connections that point into them, both
      // under the same mutex.
      Live().ClientsList.clear();
      conns_.clear();
    }
    // Resets the settings so that a test's change, such as DayOfMontCalc, does not carry into the
    // next test.
    SetSettings(std::make_shared<SysSettings>());
    LogDirTest::TearDown();
  }

  // One handled second (or more) on the hand-driven clock.
  void Pass(int64_t seconds = 1) {
    // Pass(4) is a single Timer call that has to cover four seconds at once.
    clock_.Advance(seconds * kSecond);
    hk_.Timer();
  }
  // The same with the wall clock set to `utc`.
  void PassAt(int64_t utc) {
    clock_.SetUtc(utc);
    // The counter moves exactly one second however far the wall clock jumps, so each PassAt is one
    // charged second, even when the clock is set back across midnight.
    clock_.SetPerf(clock_.Perf() + kSecond);
    hk_.Timer();
  }
  // A connection of the session (a data channel: built without a socket).
  TProxyThread& Connect(t_client& client, t_session& s) {
    RecursiveGuard lock(Records().hMutexUsers);
    conns_.push_back(std::make_unique<TProxyThread>(kConnFtpData, -1));
    TProxyThread& c = *conns_.back();
    c.ClientIp = client.Ip;
    c.Client = &client;
    c.Session = &s;
    // Host and URL are the fields the request log lines in the midnight tests are checked against.
    c.SetHost("files.example.com");
    c.SetUrl("ftp://files.example.com/big.iso");
    s.Conns.push_back(&c);
    ++client.ConnCount;
    // Only a session not yet charged takes the connection's start as its LastTick, so charging
    // counts from its first connection.
    if (s.LastTick == 0) s.LastTick = c.StartTick.load();
    return c;
  }
  // What the end of a connection does to the tree.
  void Disconnect(t_client& client, t_session& s, TProxyThread& c) {
    RecursiveGuard lock(Records().hMutexUsers);
    s.Conns.erase(std::find(s.Conns.begin(), s.Conns.end(), &c));
    --client.ConnCount;
    // Charging up to now when the last connection goes matches a real disconnect; while
    // connections remain, the timer charges each second instead.
    if (s.Conns.empty()) AccountTime(s, PerfCounter());
  }
  size_t Sessions(const t_client& client) const { return client.Sessions.size(); }
  bool Present(const t_client* client) const {
    for (const auto& c : Live().ClientsList)
      if (c.get() == client) return true;
    return false;
  }
  // Reads the session log of the day that holds `day`.
  std::vector<std::string> SessionLines(int64_t day) const { return LogLines(SessionLogName(day)); }

  // Held by value so a test can replace it with a fresh Housekeeping and restart date tracking.
  Housekeeping hk_;
  std::vector<std::unique_ptr<TProxyThread>> conns_;
};

TEST_F(HousekeepingTest, AnIdleSessionEndsExactlyAtItsGroupsIdleTimeThenItsClientGoes) {
  t_user& user = AddUser("ivan");
  t_client& client = AddClient(inet_addr("10.0.0.5"));
  t_session& s = AddSession(client, user);
  TProxyThread& c = Connect(client, s);
  Pass();
  EXPECT_EQ(s.Counters.TimeMs, 1000) << "a session with connections is charged every second";
  // After a charged pass the session's LastTick is the timer's tick base, so Disconnect at the
  // same moment adds no time and the line below still shows 1000.
  EXPECT_EQ(s.LastTick, hk_.TickBase());
  Disconnect(client, s, c);
  Pass();
  Pass();
  EXPECT_EQ(Sessions(client), 1u) << "2 of 3 idle seconds";
  EXPECT_EQ(client.IdleSeconds, 2);
  EXPECT_TRUE(SessionLines(LocalNow()).empty());
  Pass();
  EXPECT_EQ(Sessions(client), 0u);
  EXPECT_TRUE(user.SessionIps.empty());
  // "-" stands where the user's name would be, since AddUser got only a login; 1000 is the
  // milliseconds charged.
  EXPECT_EQ(SessionLines(LocalNow()), std::vector<std::string>{"-, ivan, 10.0.0.5, 03.05.26, 14:00:03, 1000, 0, 0, 0, 0"});
  EXPECT_EQ(monitor_.back(), "CLOSE_SESSION, -, ivan, 10.0.0.5, 03.05.26, 14:00:03, 1000, 0, 0");
  // The client goes once it has been idle 5 seconds.
  Pass();
  EXPECT_TRUE(Present(&client));
  Pass();
  EXPECT_TRUE(Present(&client));
  // IdleSeconds reached 5 on the previous pass, and this pass removes the client, as with `other`
  // in the cut-off test.
  Pass();
  EXPECT_FALSE(Present(&client));
}

TEST_F(HousekeepingTest, SessionEndingsTable) {
  struct Case {
    const char* name;
    int32_t idleClient;
    bool closeRequest;
    bool charged;    // LastTick set
    bool connected;  // a live connection at the first pass
    int endsAtPass;  // 0 = still there after 3 passes
  } cases[] = {
      {"close request, no connections", 100, true, true, false, 1},
      {"close request waits for its connections", 100, true, true, true, 0},
      {"never charged counts as idle at once", 100, false, false, false, 1},
      {"idle time 0 ends at the next pass", 0, false, true, false, 1},
      {"idle time 2", 2, false, true, false, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    {
      RecursiveGuard lock(Records().hMutexUsers);
      // Clears the groups so AddGroup below replaces the fixture's idle time of 3 for this case.
      Records().GroupsList.clear();
      AddGroup(0, k.idleClient);
    }
    t_user& user = AddUser("user");
    t_client& client = AddClient(inet_addr("10.0.0.9"));
    t_session& s = AddSession(client, user);
    s.CloseRequest = k.closeRequest;
    // LastTick 0 marks a session never charged, which the table expects to end on the first pass.
    s.LastTick = k.charged ? clock_.Perf() : 0;
    if (k.connected) Connect(client, s);
    int endedAt = 0;
    // Stops at the first pass that leaves no sessions; endedAt stays 0 if the session survives all
    // three.
    for (int pass = 1; pass <= 3 && !endedAt; ++pass) {
      Pass();
      if (Sessions(client) == 0) endedAt = pass;
    }
    EXPECT_EQ(endedAt, k.endsAtPass);
    RecursiveGuard lock(Records().hMutexUsers);
    Live().ClientsList.clear();
    conns_.clear();
    // Users go too, so the next case's AddUser("user") starts from an empty list.
    Records().UsersList.clear();
  }
}

TEST_F(HousekeepingTest, ACutOffClientKeepsItsMarkUntilItsLastSessionAndConnectionAreGone) {
  // Two clients that go in the same pass, with one between them that stays.
  t_client& other = AddClient(inet_addr("10.0.0.2"));
  t_client& between = AddClient(inet_addr("10.0.0.3"));
  t_client& emptyCut = AddClient(inet_addr("10.0.0.4"));
  t_client& cut = AddClient(inet_addr("10.0.0.6"));
  t_session& s = AddSession(between, AddUser("stays"));
  Connect(between, s);
  t_session& closing = AddSession(cut, AddUser("cut"));
  TProxyThread& last = Connect(cut, closing);
  // A client with IdleSeconds at 5 before a pass is removed by it; -1 marks a client as cut off.
  other.IdleSeconds = 5;
  emptyCut.IdleSeconds = -1;
  cut.IdleSeconds = -1;
  closing.CloseRequest = 1;
  Pass();
  EXPECT_FALSE(Present(&other));
  EXPECT_FALSE(Present(&emptyCut));
  // The cut client stays with its mark because its closing session still waits for its connection.
  EXPECT_EQ(cut.IdleSeconds, -1);
  EXPECT_EQ(Sessions(cut), 1u);
  Disconnect(cut, closing, last);
  Pass();
  // With no connections left the close request ends the session, but the client stays one more
  // pass.
  EXPECT_EQ(Sessions(cut), 0u);
  EXPECT_EQ(cut.IdleSeconds, -1);
  Pass();
  EXPECT_FALSE(Present(&cut));
  ASSERT_TRUE(Present(&between));
  EXPECT_EQ(Sessions(between), 1u);
  EXPECT_EQ(between.IdleSeconds, 0);
  // Three charged seconds at 1000 ms each, because its connection stayed open all along.
  EXPECT_EQ(s.Counters.TimeMs, 3000);
}

TEST_F(HousekeepingTest, OneHandledPassCoversEverySecondMissedAndNeverRunsInsideItself) {
  t_client& client = AddClient(inet_addr("10.0.0.5"));
  t_session& s = AddSession(client, AddUser("ivan"));
  s.LastTick = clock_.Perf();
  // A monitor line shown during the pass comes back into the timer.
  SetMonitorSink([this](const std::string& line) {
    monitor_.push_back(line);
    // Moves the clock a second further and calls Timer while the outer call is still running.
    Pass();
  });
  // Within these four seconds the charged session without connections reaches its idle time of 3,
  // closes and sends one monitor line.
  Pass(4);
  EXPECT_EQ(monitor_.size(), 1u);
  EXPECT_EQ(SessionLines(LocalNow()).size(), 1u);
  // The tick base covers the four outer seconds only, so it trails the clock by the nested second.
  EXPECT_EQ(hk_.TickBase(), clock_.Perf() - 1 * kSecond) << "the nested call did nothing";
}

TEST_F(HousekeepingTest, MidnightSplitsALiveDownloadAndClearsTheDayCounters) {
  t_user& user = AddUser("ivan", "Ivan");
  t_client& client = AddClient(inet_addr("10.0.0.5"));
  t_session& s = AddSession(client, user);
  TProxyThread& c = Connect(client, s);
  PassAt(At(2026, 3, 5, 23, 59, 58));  // the first day check only notes the date
  // Set only after the first check, which just notes the date, so the clearing at midnight is
  // observable.
  user.StatDay = user.StatMonth = {1, 2, 3, 4, 5};
  // Bytes received before midnight, which belong to the 5th.
  c.RecvBytes.store(700);
  PassAt(At(2026, 3, 5, 23, 59, 59));
  PassAt(At(2026, 3, 6, 0, 0, 0));
  // The part before midnight is three seconds from the connect and carries the 700 bytes.
  EXPECT_EQ(LogLines("05-03-26-Quorvane.log"),
            std::vector<std::string>{"FTP_DATA, Ivan, ivan, 10.0.0.5, 03.05.26, 23:59:57, files.example.com, 3000, "
                                     "700, 0, ftp://files.example.com/big.iso"});
  // The session's line holds the time charged up to the last second before.
  EXPECT_EQ(SessionLines(At(2026, 3, 5)),
            std::vector<std::string>{"Ivan, ivan, 10.0.0.5, 03.05.26, 23:59:58, 2000, 0, 0, 0, 0"});
  EXPECT_EQ(s.Counters.TimeMs, 1000) << "the pass after the roll-over charged its second";
  EXPECT_EQ(user.StatDay.BytesIn, 0);
  EXPECT_EQ(user.StatMonth.BytesIn, 3) << "the 6th is no accounting day";
  // The split moves the connection's start to the split moment, so the part logged later counts
  // from there.
  EXPECT_EQ(c.StartTick.load(), c.EndTick.load());
  EXPECT_NE(c.StartTick.load(), 0);
  // The rest of the download is today's.
  c.RecvBytes.store(300);
  PassAt(At(2026, 3, 6, 0, 0, 1));
  c.EndTick.store(PerfCounter());
  c.EndTime.store(LocalNow());
  Disconnect(client, s, c);
  LogRequest(c);
  EXPECT_EQ(LogLines("06-03-26-Quorvane.log"),
            std::vector<std::string>{"FTP_DATA, Ivan, ivan, 10.0.0.5, 03.06.26, 00:00:00, files.example.com, 1000, "
                                     "300, 0, ftp://files.example.com/big.iso"});
}

TEST_F(HousekeepingTest, ADayCheckThatComesLateStillSplitsAtMidnight) {
  t_user& user = AddUser("ivan", "Ivan");
  t_client& client = AddClient(inet_addr("10.0.0.5"));
  t_session& s = AddSession(client, user);
  TProxyThread& c = Connect(client, s);
  PassAt(At(2026, 3, 5, 23, 59, 58));
  c.RecvBytes.store(700);
  // A busy machine: the first check of the new day comes 2.7 seconds late.
  clock_.SetUtc(At(2026, 3, 6, 0, 0, 2));
  clock_.SetPerf(clock_.Perf() + 4 * kSecond);
  clock_.Advance(700'000);
  // Midnight falls two seconds after the last check of the old day. That check ran at 23:59:58,
  // one second after the connect, so the old day's part is 3000 ms even though the counter ran 5.7
  // s.
  hk_.Timer();
  EXPECT_EQ(LogLines("05-03-26-Quorvane.log"),
            std::vector<std::string>{"FTP_DATA, Ivan, ivan, 10.0.0.5, 03.05.26, 23:59:57, files.example.com, 3000, "
                                     "700, 0, ftp://files.example.com/big.iso"});
  c.RecvBytes.store(300);
  // It ends at 00:00:09.3: the part after midnight took 9.3 seconds and
  // started at 00:00:00, not at the second the check came.
  clock_.Advance(6'600'000);
  c.EndTick.store(PerfCounter());
  c.EndTime.store(LocalNow());
  Disconnect(client, s, c);
  LogRequest(c);
  EXPECT_EQ(LogLines("06-03-26-Quorvane.log"),
            std::vector<std::string>{"FTP_DATA, Ivan, ivan, 10.0.0.5, 03.06.26, 00:00:00, files.example.com, 9300, "
                                     "300, 0, ftp://files.example.com/big.iso"});
}

TEST_F(HousekeepingTest, ASessionIdleAtMidnightIsWrittenToTheDayThatEnded) {
  t_user& user = AddUser("ivan", "Ivan");
  t_client& client = AddClient(inet_addr("10.0.0.5"));
  t_session& s = AddSession(client, user);
  // A short download just before midnight: no whole second charged.
  Disconnect(client, s, Connect(client, s));
  // No whole second was charged, so the line below holds 0 ms and just these 5000 bytes.
  s.Counters.BytesIn = 5000;
  PassAt(At(2026, 3, 5, 23, 59, 58));
  PassAt(At(2026, 3, 6, 0, 0, 0));
  // The session still has idle time left, yet its line goes to the 5th, stamped that day's last
  // second.
  ASSERT_EQ(Sessions(client), 1u) << "still within its idle time";
  // Stamped today it would count towards today's limits after a restart.
  EXPECT_EQ(SessionLines(At(2026, 3, 5)),
            std::vector<std::string>{"Ivan, ivan, 10.0.0.5, 03.05.26, 23:59:59, 0, 5000, 0, 0, 0"});
  EXPECT_TRUE(SessionLines(At(2026, 3, 6)).empty());
}

TEST_F(HousekeepingTest, DayCountersRollOverOnlyWhenTheDateMovesOn) {
  t_user& user = AddUser("ivan");
  auto rolled = [&] {
    // Reports whether the day counters were cleared since the last call, then marks them again
    // with 1.
    const bool r = user.StatDay.TimeMs == 0;
    user.StatDay.TimeMs = 1;
    return r;
  };
  // The window hears of each shift and of the new day with it.
  std::vector<bool> hooked;
  hk_.SetShiftHook([&](bool newDay) { hooked.push_back(newDay); });
  PassAt(At(2026, 3, 5, 23, 59, 59));
  rolled();
  PassAt(At(2026, 3, 6, 0, 0, 0));
  EXPECT_TRUE(rolled());
  // Going back to the 5th changes the date but is no new day: counters kept, hook told false.
  PassAt(At(2026, 3, 5, 23, 0, 0));  // set back across midnight
  EXPECT_FALSE(rolled());
  PassAt(At(2026, 3, 5, 23, 59, 59));
  EXPECT_FALSE(rolled());
  PassAt(At(2026, 3, 6, 0, 0, 0));  // the next date change counts again
  EXPECT_TRUE(rolled());
  PassAt(At(2026, 3, 6, 0, 0, 1));
  EXPECT_FALSE(rolled());
  // One entry per PassAt; the first is false because the first check only notes the date.
  EXPECT_EQ(hooked, (std::vector<bool>{false, true, false, false, true, false}));
}

TEST_F(HousekeepingTest, MonthCountersRestartWhenAnAccountingDayIsReached) {
  struct Case {
    int32_t dayOfMonth;  // as stored
    int64_t from, to;
    bool reset;
  } cases[] = {
      {5, At(2026, 3, 4, 23, 59, 59), At(2026, 3, 5), true},
      {5, At(2026, 3, 5, 23, 59, 59), At(2026, 3, 6), false},
      {25, At(2026, 3, 31, 23, 59, 59), At(2026, 4, 1), true},  // outside 1..20: the 1st
      {25, At(2026, 4, 24, 23, 59, 59), At(2026, 4, 25), false},
      {0, At(2026, 2, 28, 23, 59, 59), At(2026, 3, 1), true},
      {10, At(2026, 3, 8, 12), At(2026, 3, 12, 12), true},  // a jump over the day
      {10, At(2026, 3, 11, 12), At(2026, 4, 9, 12), false},
      {10, At(2026, 3, 11, 12), At(2026, 5, 9, 12), true},
      {20, At(2025, 1, 1), At(2027, 1, 1), true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.dayOfMonth << " " << FormatLogStamp(k.from) << " -> "
                                    << FormatLogStamp(k.to));
    auto settings = std::make_shared<SysSettings>();
    settings->DayOfMontCalc = k.dayOfMonth;
    SetSettings(settings);
    // A fresh Housekeeping forgets the previous case's date; Timer then sets the new one's tick
    // base.
    hk_ = Housekeeping{};
    hk_.Timer();
    t_user& user = AddUser("ivan");
    // The first check only notes the date, so only the move to `to` can clear the counters.
    PassAt(k.from);
    user.StatMonth = user.StatDay = {1, 1, 1, 1, 1};
    PassAt(k.to);
    // Every case moves the date, so the day counters are always cleared.
    EXPECT_EQ(user.StatDay, t_counters{});
    EXPECT_EQ(user.StatMonth == t_counters{}, k.reset);
    Records().UsersList.clear();
  }
}

TEST_F(HousekeepingTest, SpeedHistoriesShiftOncePerPassAndDeletedUsersStay) {
  t_user& user = AddUser("ivan");
  t_user& gone = AddUser("gone");
  gone.Deleted = 1;
  user.SpeedHistory[0] = 500;
  gone.SpeedHistory[0] = 7;
  Records().TotalSpeedHistory[0] = 900;
  // One Timer call covering three seconds shifts the histories once: 500 moves to [1], and -1
  // starts the new slot.
  Pass(3);
  EXPECT_EQ(user.SpeedHistory[0], -1);
  EXPECT_EQ(user.SpeedHistory[1], 500);
  EXPECT_EQ(user.SpeedHistory[2], 0);
  // A deleted user's history is not shifted.
  EXPECT_EQ(gone.SpeedHistory[0], 7);
  EXPECT_EQ(Records().TotalSpeedHistory[1], 900);
  EXPECT_EQ(Records().TotalSpeedHistory[2], -1);
  // Puts the shared total history back to all -1, as the unused slot [2] shows it stood.
  FillSpeedHistory(Records().TotalSpeedHistory, -1);
}

// The loop wakes when the timer asks, on time, late on a loaded machine, or
// a millisecond early as a timer may: every second is handled once, and the
// tree the second marks dirty is repainted every second by a hook like the
// window's, while the loop sleeps in between.
TEST_F(HousekeepingTest, WakingWhenAskedHandlesEverySecondAndRepaintsTheTreeWithIt) {
  struct Case {
    const char* what;
    int64_t offset;  // microseconds added to each wait
  } cases[] = {{"on time", 0}, {"late", 37'000}, {"early", -1'000}};
  for (const Case& c : cases) {
    int seconds = 0, wakes = 0;
    std::vector<int64_t> paints;
    hk_.SetSecondHook([&] { ++seconds; });
    hk_.SetTimerHook([&] {
      // Asks for a 1 s wait while nothing changed; a dirty tree is painted and the next wake comes
      // in 100 ms.
      if (!Live().TreeDirty.exchange(false)) return std::chrono::milliseconds(1000);
      paints.push_back(clock_.Perf());
      return std::chrono::milliseconds(100);
    });
    const int64_t start = clock_.Perf(), base = hk_.TickBase();
    // Each wake moves the clock by the asked wait plus the case's offset, until 20 s have gone.
    for (int64_t wait = hk_.Timer().count(); clock_.Perf() - start < 20 * kSecond; wait = hk_.Timer().count()) {
      clock_.Advance(wait * 1000 + c.offset);
      ++wakes;
    }
    // TickBase moves in whole seconds, so its distance from the start counts the handled seconds.
    EXPECT_EQ(seconds, (hk_.TickBase() - base) / kSecond) << c.what << ": one call per second";
    EXPECT_GE(seconds, 19) << c.what;
    // At most three wakes per simulated second.
    EXPECT_LE(wakes, 3 * 20) << c.what;
    ASSERT_GE(paints.size(), 2u) << c.what;
    for (size_t i = 1; i < paints.size(); ++i)
      EXPECT_LT(paints[i] - paints[i - 1], kSecond + kSecond / 5) << c.what << ": repaint " << i;
  }
  hk_.SetSecondHook({});
  hk_.SetTimerHook({});
  Live().TreeDirty.store(false);
}

TEST_F(HousekeepingTest, StatusTextCountsSessionsAndConnectionsAndAveragesTheSpeed) {
  t_client& a = AddClient(inet_addr("10.0.0.1"));
  AddSession(a, AddUser("one"));
  AddSession(a, AddUser("two"));
  Live().ConnList.assign(3, nullptr);
  EXPECT_EQ(text::Cp1251ToUtf8(hk_.BuildStatusText()), "2 Пользователей, 3 соединений.");
  auto& total = Records().TotalSpeedHistory;
  total[0] = 1'000'000;  // the second in progress does not count
  total[1] = 2048;
  total[299] = 1024;
  // Slot 0 and slots holding -1 are left out: (2048 + 1024) / 2 = 1536 bytes, shown as 1.5.
  EXPECT_EQ(text::Cp1251ToUtf8(hk_.BuildStatusText()),
            "2 Пользователей, 3 соединений. Ср. скорость: 1.5Кб/сек");
  Live().ConnList.clear();
  FillSpeedHistory(total, -1);
}

TEST_F(HousekeepingTest, OpenTicketsAreSavedEveryTenSeconds) {
  t_user& user = AddUser("ivan");
  user.AddRest.Ticket = 1;
  user.PrepaidTicket.HasTicket = 1;
  user.PrepaidTicket.TicketId = 7;
  // Nine seconds are not enough to save; the tenth pass writes the user's ticket line.
  Pass(9);
  EXPECT_EQ(Get("Quorvane.ini").find("[Tickets]"), std::string::npos);
  Pass();
  EXPECT_NE(Get("Quorvane.ini").find("ivan="), std::string::npos);
}

TEST_F(HousekeepingTest, TheStopWritesEverySessionsLineAndEmptiesTheTree) {
  t_client& a = AddClient(inet_addr("10.0.0.1"));
  t_client& b = AddClient(inet_addr("10.0.0.2"));
  AddSession(a, AddUser("one")).LastTick = 1;
  AddSession(a, AddUser("two"));  // never charged: no line
  AddSession(b, AddUser("three")).LastTick = 1;
  // Lines come in the clients' order and only for sessions with LastTick set.
  CloseAllSessions();
  const auto lines = SessionLines(LocalNow());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 15), "-, one, 10.0.0.");
  EXPECT_EQ(lines[1].substr(0, 17), "-, three, 10.0.0.");
  EXPECT_TRUE(Live().ClientsList.empty());
}

}  // namespace
}  // namespace qv
