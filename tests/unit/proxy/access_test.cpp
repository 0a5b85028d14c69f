/*
 * Tests the proxy's access rules: URL matching against six ordered filter lists, the parts a URL
 * is split into for matching, traffic and time limits, and the order of checks that picks a
 * refusal reason at the request and answer stages. The AccessTest fixture attaches a user to the
 * connection's session and fixes the clock, so schedules and limits give the same result on every
 * run. Refusals are then followed through CheckAccess and SendRefusal: the charge is undone, the
 * connection is ended, and each service gets its own reply.
 */
#include "proxy/access.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/accounting.h"
#include "core/settings.h"
#include "core/strings.h"
#include "platform/clock.h"
#include "proxy/clients.h"
#include "unit/proxy/proxy_support.h"

namespace qv {
namespace {

using testing::ConnectionTest;

constexpr std::string_view kNone = "";
// The cases read a list as an on flag ("0;" turns the whole list off), then entries of "kind,
// pattern, off;", with kinds 0 to 3 for URL, host, resource and extension. This one is a single
// kind-0 entry that matches any whole URL.
constexpr std::string_view kDenyAll = "1; 0; 0, *, 0; ";

// The lists are searched in the order given in the Case comment, and the first matching entry
// decides: an allow list admits and a deny list refuses. A URL that no entry matches is allowed.
// For example, the user's allowed host site.test is found before the global deny-all, while
// other.test falls through to the deny.
TEST(UrlFilters, TheFirstMatchingEntryOfTheSixListsDecides) {
  struct Case {
    const char* what;
    std::string_view url;
    FilterStrings lists;  // user allow, user deny, group allow, group deny, global allow, global deny
    bool allowed;
  } const cases[] = {
      {"no lists", "http://site.test/a", {}, true},
      {"global deny of everything", "http://site.test/a", {kNone, kNone, kNone, kNone, kNone, kDenyAll}, false},
      {"the user's allowed host beats a global deny", "http://site.test/a",
       {"1; 0; 1, site.test, 0; ", kNone, kNone, kNone, kNone, kDenyAll}, true},
      {"another host stays denied", "http://other.test/a",
       {"1; 0; 1, site.test, 0; ", kNone, kNone, kNone, kNone, kDenyAll}, false},
      {"the user's deny beats the group's allow", "http://site.test/a",
       {kNone, "1; 0; 1, site.test, 0; ", "1; 0; 1, site.test, 0; ", kNone, kNone, kNone}, false},
      {"the group's deny beats the global allow", "http://site.test/song.mp3",
       {kNone, kNone, kNone, "1; 0; 3, .mp3, 0; ", "1; 0; 0, *, 0; ", kNone}, false},
      {"nothing matches: allowed", "http://site.test/a",
       {kNone, "1; 0; 1, other.test, 0; 2, /b*, 0; ", kNone, kNone, kNone, kNone}, true},
      {"an entry switched off", "http://site.test/a",
       {kNone, "1; 0; 1, site.test, 1; ", kNone, kNone, kNone, kNone}, true},
      {"a later entry after one switched off", "http://site.test/a",
       {kNone, "1; 0; 1, site.test, 1; 2, /a, 0; ", kNone, kNone, kNone, kNone}, false},
      {"a list switched off as a whole", "http://site.test/a", {kNone, "0; 0; 0, *, 0; ", kNone, kNone, kNone, kNone},
       true},
      {"a list without its number", "http://site.test/a", {kNone, "x; 0, *, 0; ", kNone, kNone, kNone, kNone}, true},
      {"resource", "http://site.test/private/x.html",
       {kNone, "1; 0; 2, /private/*, 0; ", kNone, kNone, kNone, kNone}, false},
      {"case-blind", "HTTP://Site.Test/A", {kNone, "1; 0; 1, SITE.test, 0; ", kNone, kNone, kNone, kNone}, false},
      {"the query is not matched", "http://site.test/get?file=x.exe",
       {kNone, "1; 0; 3, .exe, 0; 0, *file=*, 0; ", kNone, kNone, kNone, kNone}, true},
      {"a file with a query", "http://site.test/setup.exe?lang=ru",
       {kNone, "1; 0; 3, .exe, 0; ", kNone, kNone, kNone, kNone}, false},
      {"the extension starts at a dotted directory", "http://site.test/dir.d/file",
       {kNone, "1; 0; 3, .d/file, 0; ", kNone, kNone, kNone, kNone}, false},
      {"host without credentials and port", "http://user:pw@site.test:8080/a",
       {kNone, "1; 0; 1, site.test, 0; ", kNone, kNone, kNone, kNone}, false},
      {"a tunnel's host and port", "site.test:443", {kNone, "1; 0; 1, *.test, 0; ", kNone, kNone, kNone, kNone},
       false},
      // A "*" that has to give back what it took.
      {"backtracking over an earlier dot", "http://mirror.exe-files.org/setup.exe",
       {kNone, "1; 0; 0, *.exe, 0; ", kNone, kNone, kNone, kNone}, false},
      {"backtracking in the host", "http://ads.ads.example.org/", {kNone, "1; 0; 1, ads.*.org, 0; ", kNone, kNone,
       kNone, kNone}, false},
      {"backtracking with ?", "http://site.test/aab/c", {kNone, "1; 0; 2, *a?b/?, 0; ", kNone, kNone, kNone, kNone},
       false},
      {"a pattern that only nearly matches", "http://site.test/setup.ex",
       {kNone, "1; 0; 0, *.exe, 0; ", kNone, kNone, kNone, kNone}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlFiltersAllow(c.url, c.lists), c.allowed) << c.what;
}

// MakeFilterSubjects lower-cases the URL and drops the credentials and the query. The port is
// dropped from Host but kept in Url. The extension runs from the last dot of the resource to its
// end, so "/dir.d/file" gives ".d/file".
TEST(UrlFilters, Subjects) {
  struct Case {
    std::string_view url;
    FilterSubjects want;
  } const cases[] = {
      {"http://Site.Test/Dir.D/File?Q=1", {"http://site.test/dir.d/file", "site.test", "/dir.d/file", ".d/file"}},
      // The URL as the proxy connects to it: no credentials, no query,
      // wherever a "?" or an "@" stands before the host.
      {"http://a:b@site.test:81", {"http://site.test:81", "site.test", "", ""}},
      {"http://a?@Site.Test:81/x/Deny-Me.gif?q", {"http://site.test:81/x/deny-me.gif", "site.test", "/x/deny-me.gif", ".gif"}},
      {"http://x@site.test/p?a@b/c", {"http://site.test/p", "site.test", "/p", ""}},
      {"http://a?b:c@d@site.test/p", {"http://site.test/p", "site.test", "/p", ""}},
      {"ftp://u:p@site.test/pub/f.txt", {"ftp://site.test/pub/f.txt", "site.test", "/pub/f.txt", ".txt"}},
      {"site.test:443", {"site.test:443", "site.test", "", ""}},
      {"ftp://site.test/pub/", {"ftp://site.test/pub/", "site.test", "/pub/", ""}},
  };
  for (const Case& c : cases) {
    const FilterSubjects s = MakeFilterSubjects(c.url);
    EXPECT_EQ(s.Url, c.want.Url) << c.url;
    EXPECT_EQ(s.Host, c.want.Host) << c.url;
    EXPECT_EQ(s.Resource, c.want.Resource) << c.url;
    EXPECT_EQ(s.Extension, c.want.Extension) << c.url;
  }
  // A 9009-character URL comes back cut to 8191 characters.
  EXPECT_EQ(MakeFilterSubjects("http://h/" + std::string(9000, 'a')).Url.size(), 8191u);
}

class AccessTest : public ConnectionTest {
 protected:
  static constexpr int64_t kMonday1030 = 1797244200;  // 14 Dec 2026 10:30 UTC
  static constexpr int64_t kMb = 1024 * 1024;

  // The test clock is installed after the base setup, so every time read during a test sees
  // kMonday1030.
  void SetUp() override {
    ConnectionTest::SetUp();
    SetTestClock(&clock_);
    conn_->SetUrl("http://site.test/page.html");
  }
  // The clock and the global filter lists are cleared before the base teardown, so neither carries
  // over into the next test.
  void TearDown() override {
    SetTestClock(nullptr);
    Records().GlobalFilters.clear();
    Records().GlobalFiltersW.clear();
    ConnectionTest::TearDown();
  }
  // A user of the default group with the connection in its session.
  t_user& Attach() {
    t_user& u = AddUser("ivan", "pw");
    AttachSession(*conn_, &u);
    return u;
  }
  // FindGroup(0) is dereferenced directly, so the default group must exist.
  tagGroupUsers& Group() { return *Records().FindGroup(0); }

  TestClock clock_{kMonday1030};
};

// LimitReason checks month MB, month minutes, day MB and day minutes in that order. It returns the
// reason of the last one exceeded, or 0 if none is, and a limit of 0 is no limit. With all four
// set to (2, 10, 1, 1), every limit is over, so day time wins.
TEST_F(AccessTest, LimitsAllCountedTheLastExceededGivingTheReason) {
  t_user& u = AddUser("ivan", "pw");
  struct Case {
    const char* what;
    double maxMonthMb, maxMonthMin, maxDayMb, maxDayMin;
    int reason;
  } const cases[] = {
      {"no limits", 0, 0, 0, 0, 0},
      {"under every limit", 100, 100, 100, 100, 0},
      {"month traffic", 2, 0, 0, 0, kDeniedMonthMb},
      {"month time", 0, 10, 0, 0, kDeniedMonthMin},
      {"month traffic and time: time is later", 2, 10, 0, 0, kDeniedMonthMin},
      {"month and day traffic: the day's", 2, 0, 1, 0, kDeniedDayMb},
      {"day traffic, month time", 0, 10, 1, 0, kDeniedDayMb},
      {"all four: day time", 2, 10, 1, 1, kDeniedDayMin},
      {"exactly at the limit is not over", 3, 0, 2, 0, 0},
  };
  // Today 2 MB and 2 minutes, this month 3 MB and 20 minutes.
  u.StatDay.BytesIn = 2 * kMb - 1000;
  // In plus out is exactly 2 MB, which the day limit of 2 does not exceed. 120000 ms is 2 minutes
  // and 1200000 ms is 20.
  u.StatDay.BytesOut = 1000;
  u.StatDay.TimeMs = 120'000;
  u.StatMonth.BytesIn = 3 * kMb;
  u.StatMonth.TimeMs = 1'200'000;
  for (const Case& c : cases) {
    u.MaxMonthMb = c.maxMonthMb;
    u.MaxMonthMin = c.maxMonthMin;
    u.MaxDayMb = c.maxDayMb;
    u.MaxDayMin = c.maxDayMin;
    EXPECT_EQ(LimitReason(u), c.reason) << c.what;
  }
  // Only the directions the group counts, and KbPerMb sets the MB.
  u.MaxDayMb = 1.5;
  u.MaxMonthMb = u.MaxMonthMin = u.MaxDayMin = 0;
  // With answer traffic uncounted, only the 1000 bytes sent remain, which is under 1.5 MB. With it
  // counted but 2048 KB to the MB, the day's 2 MiB is 1 MB, still under the limit.
  Group().CountAnsTraffic = 0;
  EXPECT_EQ(LimitReason(u), 0);
  Group().CountAnsTraffic = 1;
  Configure([](SysSettings& s) { s.KbPerMb = 2048; });
  EXPECT_EQ(LimitReason(u), 0);
}

// At stage 0, AccessRefusal returns the first failing check in this order: ticket, disabled or
// deleted user, the service's DisableProto flag, address ranges, schedules, URL filters, then
// limits. Most rows also break a later check to show the earlier one wins. A nonzero SpeedEx skips
// limits, and RestrictProto for the service skips schedules and limits.
TEST_F(AccessTest, TheFirstFailingCheckGivesTheReason) {
  struct Case {
    const char* what;
    std::function<void(t_user&, tagGroupUsers&)> set;
    int reason;
  } const cases[] = {
      {"admitted", [](t_user&, tagGroupUsers&) {}, 0},
      {"ticket before all", [](t_user& u, tagGroupUsers&) { u.AddRest.Ticket = 1; u.Disabled = 1; }, kDeniedTicket},
      {"disabled", [](t_user& u, tagGroupUsers&) { u.Disabled = 1; u.AddRest.DisableProto[kProtoHttp] = 1; },
       kDeniedUser},
      {"deleted", [](t_user& u, tagGroupUsers&) { u.Deleted = 1; }, kDeniedUser},
      {"service", [](t_user& u, tagGroupUsers&) { u.AddRest.DisableProto[kProtoHttp] = 1; u.UsersAddr = "10.0.0.1-10.0.0.9; "; },
       kDeniedService},
      {"another service's flag", [](t_user& u, tagGroupUsers&) { u.AddRest.DisableProto[kProtoFtp] = 1; }, 0},
      {"user's ranges", [](t_user& u, tagGroupUsers&) { u.UsersAddr = "10.0.0.1-10.0.0.9; "; u.Schedule[0][10] = 0; },
       kDeniedAddress},
      {"inside the user's ranges", [](t_user& u, tagGroupUsers&) { u.UsersAddr = "10.0.0.1-10.0.0.9; 127.0.0.1-127.0.0.1; "; },
       0},
      {"group's ranges", [](t_user&, tagGroupUsers& g) { g.UsersAddr = "10.0.0.1-10.0.0.9; "; }, kDeniedAddress},
      {"user's schedule", [](t_user& u, tagGroupUsers&) { u.Schedule[0][10] = 0; u.Filters = std::string(kDenyAll); },
       kDeniedHours},
      {"another hour off", [](t_user& u, tagGroupUsers&) { u.Schedule[0][11] = 0; u.Schedule[1][10] = 0; }, 0},
      {"group's schedule", [](t_user&, tagGroupUsers& g) { g.Schedule[0][10] = 0; }, kDeniedHours},
      {"filters", [](t_user& u, tagGroupUsers&) { u.Filters = std::string(kDenyAll); u.MaxDayMb = 1; }, kDeniedUrl},
      {"limits", [](t_user& u, tagGroupUsers&) { u.MaxDayMb = 1; }, kDeniedDayMb},
      {"limits with a SpeedEx", [](t_user& u, tagGroupUsers&) { u.MaxDayMb = 1; u.SpeedEx = 2; }, 0},
      {"RestrictProto skips schedules and limits",
       [](t_user& u, tagGroupUsers& g) {
         u.AddRest.RestrictProto[kProtoHttp] = 1;
         u.Schedule[0][10] = 0;
         g.Schedule[0][10] = 0;
         u.MaxDayMb = 1;
       },
       0},
      {"but not filters",
       [](t_user& u, tagGroupUsers&) { u.AddRest.RestrictProto[kProtoHttp] = 1; u.Filters = std::string(kDenyAll); },
       kDeniedUrl},
      {"a group that does not exist is left out",
       [](t_user& u, tagGroupUsers& g) {
         // A GroupId that names no group gets no group checks, so group 0's ranges and schedule do
         // not apply to this user.
         u.GroupId = 77;
         g.UsersAddr = "10.0.0.1-10.0.0.9; ";
         g.Schedule[0][10] = 0;
       },
       0},
  };
  t_user& u = Attach();
  // 2 MB today makes the 1 MB day limit fail in the limit rows.
  u.StatDay.BytesIn = 2 * kMb;
  const t_user fresh = u;
  const tagGroupUsers freshGroup = Group();
  for (const Case& c : cases) {
    // The user's configured fields and the group's ranges and schedule are reset before each row,
    // so each row starts from the same state.
    static_cast<conf_user&>(u) = fresh;
    Group().UsersAddr = freshGroup.UsersAddr;
    Group().Schedule = freshGroup.Schedule;
    c.set(u, Group());
    EXPECT_EQ(AccessRefusal(*conn_, 0), c.reason) << c.what;
  }
}

// At stage 1, only the ticket and the document size count. With MaxDoc 1, 1 MB + 1 byte is
// refused, while exactly 1 MB and an unknown length (-1) are admitted. RestrictProto lifts the
// size check but not the ticket.
TEST_F(AccessTest, TheAnswerStageChecksTheTicketAndTheDocumentSizeOnly) {
  t_user& u = Attach();
  u.AddRest.MaxDoc = 1;
  struct Case {
    const char* what;
    int64_t contentLength;
    std::function<void(t_user&)> set;
    int reason;
  } const cases[] = {
      {"larger", kMb + 1, [](t_user&) {}, kDeniedDocSize},
      {"exactly the size", kMb, [](t_user&) {}, 0},
      {"length unknown", -1, [](t_user&) {}, 0},
      {"no size limit", 5 * kMb, [](t_user& u) { u.AddRest.MaxDoc = 0; }, 0},
      {"RestrictProto", 5 * kMb, [](t_user& u) { u.AddRest.RestrictProto[kProtoHttp] = 1; }, 0},
      {"nothing else", 0, [](t_user& u) { u.Disabled = 1; u.MaxDayMb = 0.001; u.StatDay.BytesIn = kMb; }, 0},
      {"the ticket", 0, [](t_user& u) { u.AddRest.Ticket = 1; u.AddRest.RestrictProto[kProtoHttp] = 1; },
       kDeniedTicket},
  };
  const t_user fresh = u;
  for (const Case& c : cases) {
    static_cast<conf_user&>(u) = fresh;
    // StatDay is copied back on its own because the "nothing else" row changes it.
    u.StatDay = fresh.StatDay;
    conn_->ContentLength = c.contentLength;
    c.set(u);
    EXPECT_EQ(AccessRefusal(*conn_, 1), c.reason) << c.what;
  }
}

// The answer's head has already been charged at the group's prices when the size refusal comes.
// The refusal must clear the session counters and byte counts and leave the user's day and month
// stats as they were.
TEST_F(AccessTest, AnAnswerRefusedForItsSizeIsNeitherChargedNorLogged) {
  t_user& u = Attach();
  u.AddRest.MaxDoc = 1;
  Group().PriceInMb = 1000;
  Group().PriceOutMb = 500;
  Group().Kurs = 30;
  const t_counters statDay = u.StatDay, statMonth = u.StatMonth;
  // The request went out and the answer's head came in before the size was known.
  AccountOut(conn_->Session, 100);
  conn_->SentBytes = 100;
  AccountIn(conn_->Session, 8192);
  conn_->RecvBytes = 8192;
  // This confirms the prices produced a charge, so the zeroed counters below show that it was
  // undone.
  ASSERT_NE(conn_->Session->Counters.Money, 0);
  conn_->ContentLength = 2 * kMb;
  CheckAccess(*conn_, 1);
  EXPECT_EQ(conn_->ServerDone.load(), 1);
  EXPECT_EQ(conn_->LocalDest, 1);  // so no request line
  EXPECT_EQ(conn_->Session->Counters, t_counters{});
  EXPECT_EQ(u.StatDay, statDay);
  EXPECT_EQ(u.StatMonth, statMonth);
  EXPECT_EQ(conn_->RecvBytes.load() + conn_->SentBytes.load(), 0);
}

// An admitted connection sets the session's LastTick to its StartTick only while LastTick is 0. A
// refused connection leaves LastTick at 0, is marked done and local, and gets a reply that starts
// with LoadStr(400) and contains the refusal text.
TEST_F(AccessTest, AdmissionStartsTheSessionTimeARefusalEndsTheConnectionUncharged) {
  t_user& u = Attach();
  const int64_t start = conn_->StartTick.load();
  conn_->Session->LastTick = 0;
  CheckAccess(*conn_, 0);
  EXPECT_EQ(conn_->Session->LastTick, start);
  EXPECT_EQ(conn_->ServerDone.load(), 0);
  conn_->Session->LastTick = start + 5;  // started already: kept
  CheckAccess(*conn_, 0);
  EXPECT_EQ(conn_->Session->LastTick, start + 5);

  // A local destination is never refused, nor is a finished connection checked.
  u.Disabled = 1;
  // A local destination or a finished client skips the check, so the disabled user is not refused
  // here.
  conn_->LocalDest = 1;
  CheckAccess(*conn_, 0);
  EXPECT_EQ(conn_->ServerDone.load(), 0);
  conn_->LocalDest = 0;
  conn_->ClientDone = 1;
  CheckAccess(*conn_, 0);
  EXPECT_EQ(conn_->ServerDone.load(), 0);
  conn_->ClientDone = 0;

  conn_->Session->LastTick = 0;
  CheckAccess(*conn_, 0);
  EXPECT_EQ(conn_->Session->LastTick, 0);
  EXPECT_EQ(conn_->ServerDone.load(), 1);
  EXPECT_EQ(conn_->LocalDest, 1);
  EXPECT_NE(conn_->ClientOut.find(GetMessageText(kDeniedUser)), std::string::npos) << conn_->ClientOut;
  EXPECT_EQ(conn_->ClientOut.rfind(LoadStr(400), 0), 0u) << conn_->ClientOut;
}

// FTP, SMTP and POP3 get their protocol's error line in place of the queued output. Data channels,
// SOCKS5 and port maps keep "queued" untouched. Every connection ends done and local.
TEST_F(AccessTest, EachServiceIsRefusedInItsOwnWay) {
  struct Case {
    uint8_t type;
    std::string reply;
  } const cases[] = {
      {kConnFtp, "500 Traffic is limited\r\n"},
      {kConnSmtp, "550 Quorvane: Traffic is limited\r\n"},
      {kConnPop3, "-ERR Quorvane: Traffic is limited\r\n"},
      {kConnHttpFtpData, "queued"},
      {kConnFtpData, "queued"},
      {kConnSocks5, "queued"},
      {kConnPortMapTcp, "queued"},
      {kConnPortMapUdp, "queued"},
  };
  for (const Case& c : cases) {
    RecursiveGuard lock(Records().hMutexUsers);
    auto conn = std::make_unique<TProxyThread>(c.type, -1);
    conn->ClientOut = "queued";
    SendRefusal(*conn, kDeniedHours);
    EXPECT_EQ(conn->ClientOut, c.reply) << int(c.type);
    EXPECT_EQ(conn->ServerDone.load(), 1) << int(c.type);
    EXPECT_EQ(conn->LocalDest, 1) << int(c.type);
  }
  // The fixture's HTTP connection, with its user attached, gets the refusal's message text.
  Attach();
  SendRefusal(*conn_, kDeniedHours);
  EXPECT_NE(conn_->ClientOut.find(GetMessageText(kDeniedHours)), std::string::npos) << conn_->ClientOut;
}

}  // namespace
}  // namespace qv
