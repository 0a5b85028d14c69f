#include "core/logs.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>

#include "platform/sync.h"
#include "unit/core/logs_support.h"
#include "unit/platform/descriptors_support.h"

namespace qv {
namespace {

using testing::At;
using testing::Cp;

uint32_t Ip(const char* dotted) { return inet_addr(dotted); }

class LogsTest : public testing::LogDirTest {};

TEST(LogFormat, RequestLinesFieldByField) {
  struct Case {
    RequestLogEntry entry;
    std::string line;
  } cases[] = {
      {{"HTTP", Cp("Иван"), "ivan", Ip("192.168.0.5"), At(2026, 12, 31, 23, 59, 59), "example.com", 2500, 1234, 56,
        "http://example.com/a,b?c=d"},
       Cp("HTTP, Иван, ivan, 192.168.0.5, 12.31.26, 23:59:59, example.com, 2500, 1234, 56, "
          "http://example.com/a,b?c=d")},
      // No name, big counters (no 32-bit wrap), a kind from a rule's name.
      {{"Mail", "", "petr", Ip("10.0.0.1"), At(2027, 1, 2, 3, 4, 5), "mx.example.net", 0, 5'000'000'000, 7, ""},
       "Mail, -, petr, 10.0.0.1, 01.02.27, 03:04:05, mx.example.net, 0, 5000000000, 7, "},
      // Commas, CR and LF can neither split nor shift a line; the URL keeps
      // its commas, loses its line breaks and its password.
      {{"FTP_COMM", "a,b", "x\r\ny,z", Ip("10.0.0.2"), At(2026, 6, 1), "h,o\rst", 10, 1, 2,
        "ftp://user:secret@host/a,b\r\nc"},
       "FTP_COMM, a_b, x__y_z, 10.0.0.2, 06.01.26, 00:00:00, h_o_st, 10, 1, 2, ftp://user:***@host/a,b__c"},
      // A peer's other control bytes, and a UTF-8 C1 control, are shown in
      // its host and URL; printable text stays as it was.
      {{"Socks5", "", "ivan", Ip("10.0.0.3"), At(2026, 6, 1), "evil\x1b]2;owned\x07\x1b[2J", 0, 0, 0,
        "evil\x1b]2;owned\x07\x1b[2J"},
       "Socks5, -, ivan, 10.0.0.3, 06.01.26, 00:00:00, evil\\x1B]2;owned\\x07\\x1B[2J, 0, 0, 0, "
       "evil\\x1B]2;owned\\x07\\x1B[2J"},
      {{"SMTP", "", "ivan", Ip("10.0.0.3"), At(2026, 6, 1), "mx\x7f\x98.example", 0, 0, 0,
        "ftp://h/\x1b\xC2\x9B" "2J/" + Cp("папка") + "\xC2\xA0"},
       "SMTP, -, ivan, 10.0.0.3, 06.01.26, 00:00:00, mx\\x7F\\x98.example, 0, 0, 0, "
       "ftp://h/\\x1B\\xC2\\x9B2J/" + Cp("папка") + "\xC2\xA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRequestLine(c.entry), c.line);
}

TEST(LogFormat, UrlPasswordsAreMasked) {
  struct Case {
    const char* url;
    const char* logged;
  } cases[] = {
      {"ftp://user:secret@host/", "ftp://user:***@host/"},
      {"ftp://user:p@ss@host/dir", "ftp://user:***@host/dir"},
      {"http://a:b:c@host", "http://a:***@host"},
      {"user:pw@host:21", "user:***@host:21"},
      {"http://user@host/", "http://user@host/"},
      {"http://host/x?to=a:b@c", "http://host/x?to=a:b@c"},
      {"http://host:8080/path", "http://host:8080/path"},
      // The password ends where the proxy ends it: at the last "@" before the path.
      {"http://bob:se?cret@host/a", "http://bob:***@host/a"},
      {"http://bob:se#cr?et@host", "http://bob:***@host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskUrlPassword(c.url), c.logged) << c.url;
}

TEST(LogFormat, FileNamesAreDayFirstAndStampsMonthFirst) {
  EXPECT_EQ(RequestLogName(At(2026, 3, 5, 23, 59, 59)), "05-03-26-Quorvane.log");
  EXPECT_EQ(SessionLogName(At(2030, 12, 31)), "31-12-30-Quorvane.lgs");
  EXPECT_EQ(FormatLogStamp(At(2026, 3, 5, 7, 8, 9)), "03.05.26, 07:08:09");
}

TEST_F(LogsTest, SessionLineIsStampedNowLessTheTimeChargedAndEmptiesTheCounters) {
  RecursiveGuard lock(Records().hMutexUsers);
  t_user& user = AddUser("petr", Cp("Пётр, старший"));
  t_client& client = AddClient(Ip("10.0.0.7"));
  t_session& s = AddSession(client, user);
  s.LastTick = 5'000'000;
  s.Counters = {7'200'500, 300, 4096, 123, 456};
  LogSessionClose(client, 0);
  EXPECT_EQ(LogLines("05-03-26-Quorvane.lgs"),
            std::vector<std::string>{Cp("Пётр_ старший, petr, 10.0.0.7, 03.05.26, 12:00:00, 7200500, 4096, 300, 123, 456")});
  EXPECT_EQ(monitor_, std::vector<std::string>{Cp("CLOSE_SESSION, Пётр_ старший, petr, 10.0.0.7, 03.05.26, 12:00:00, "
                                                  "7200500, 4096, 300")});
  EXPECT_EQ(s.Counters, t_counters{});
  EXPECT_EQ(client.Sessions.size(), 1u) << "the session stays";

  // No time charged: now, in the file of the local day (UTC+3 is past midnight).
  clock_.SetUtc(At(2026, 3, 5, 22, 30, 0));
  clock_.SetUtcOffset(3 * 3600);
  LogSessionClose(client, 0);
  EXPECT_EQ(LogLines("06-03-26-Quorvane.lgs"),
            std::vector<std::string>{Cp("Пётр_ старший, petr, 10.0.0.7, 03.06.26, 01:30:00, 0, 0, 0, 0, 0")});
}

TEST_F(LogsTest, SessionLineNeedsAChargedSessionAtTheIndex) {
  RecursiveGuard lock(Records().hMutexUsers);
  t_user& user = AddUser("petr");
  t_client& client = AddClient(Ip("10.0.0.7"));
  t_session& s = AddSession(client, user);
  s.Counters.BytesIn = 5;
  for (int index : {-1, 1, 0}) LogSessionClose(client, index);  // 0: LastTick is 0
  client.Sessions.push_back(nullptr);
  s.LastTick = 1;
  LogSessionClose(client, 1);
  EXPECT_FALSE(std::filesystem::exists(PathOf("Logging/05-03-26-Quorvane.lgs")));
  EXPECT_TRUE(monitor_.empty());
  EXPECT_EQ(s.Counters.BytesIn, 5);
}

TEST_F(LogsTest, AnUnwritableLogLosesTheLineButTheMonitorStillShowsIt) {
  std::filesystem::remove(PathOf("Logging"));
  RecursiveGuard lock(Records().hMutexUsers);
  t_client& client = AddClient(Ip("10.0.0.7"));
  t_session& s = AddSession(client, AddUser("petr"));
  s.LastTick = 1;
  s.Counters.BytesOut = 9;
  LogSessionClose(client, 0);
  EXPECT_EQ(monitor_.size(), 1u);
  EXPECT_EQ(s.Counters, t_counters{});
  EXPECT_FALSE(AppendLogLine(PathOf("Logging/x.log"), "line"));
}

std::string Contents(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A file size limit makes the disk "full" part-way through a line.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    const rlimit small{bytes, old_.rlim_max};
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

TEST_F(LogsTest, ALineIsWrittenWholeOrNotAtAllAndNeverGluedToACutOne) {
  const std::string path = PathOf("Logging/13-12-26-Quorvane.lgs");
  Put("Logging/13-12-26-Quorvane.lgs", "first, ivan\r\n");
  {
    FileSizeLimit full(20);  // room for 7 bytes of the next line
    EXPECT_FALSE(AppendLogLine(path, "Ivan Petrov, ivan, 127.0.0.1"));
  }
  EXPECT_EQ(Contents(path), "first, ivan\r\n");
  EXPECT_TRUE(AppendLogLine(path, "Ivan Petrov, ivan, 127.0.0.1"));
  EXPECT_EQ(Contents(path), "first, ivan\r\nIvan Petrov, ivan, 127.0.0.1\r\n");

  // A file cut by someone else gets its line ended before the next one.
  for (const std::string cut : {"Ivan Petrov, iv", "x\r", "y"}) {
    Put("Logging/cut.lgs", cut);
    EXPECT_TRUE(AppendLogLine(PathOf("Logging/cut.lgs"), "next"));
    EXPECT_EQ(Contents(PathOf("Logging/cut.lgs")), cut + "\r\nnext\r\n") << cut;
  }
}

TEST_F(LogsTest, LinesOfABatchAreWrittenTogetherWholeOrOneByOneWhenTheDiskFills) {
  const std::string path = PathOf("Logging/14-12-26-Quorvane.log");
  // Opened on a cut line: it is ended once, before the batch.
  Put("Logging/14-12-26-Quorvane.log", "cut");
  EXPECT_EQ(AppendLogLines(path, {"one", "t\rw\no", "three"}), 3u);
  EXPECT_EQ(Contents(path), "cut\r\none\r\nt_w_o\r\nthree\r\n");
  {
    // Room for 11 more bytes: the batch's one write fails and is cut back,
    // then "four" fits alone, "fifth line" no longer does, "six" does.
    FileSizeLimit full(static_cast<rlim_t>(Contents(path).size()) + 11);
    EXPECT_EQ(AppendLogLines(path, {"four", "fifth line", "six"}), 2u);
  }
  EXPECT_EQ(Contents(path), "cut\r\none\r\nt_w_o\r\nthree\r\nfour\r\nsix\r\n");
  // Cut by someone else between two batches: seen by the size, ended first.
  ASSERT_EQ(truncate(path.c_str(), 7), 0);
  EXPECT_EQ(AppendLogLines(path, {"seven"}), 1u);
  EXPECT_EQ(Contents(path), "cut\r\non\r\nseven\r\n");
  EXPECT_EQ(AppendLogLines(path, {}), 0u);
}

TEST_F(LogsTest, InADrainOfTheMainThreadLinesWaitForItsEndAndKeepTheirOrder) {
  const int64_t t = At(2026, 12, 14, 10);
  {
    MainDrain drain;
    AppendRequestLog("a", t);
    AppendSessionLog("s", t);
    AddMonitorLine("m1");
    AppendRequestLog("b", t);
    AppendRequestLog("next day", t + 86400);
    AddMonitorLine("m2");
    EXPECT_FALSE(std::filesystem::exists(PathOf("Logging/14-12-26-Quorvane.log")));
    EXPECT_TRUE(monitor_.empty());
  }
  EXPECT_EQ(LogLines("14-12-26-Quorvane.log"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(LogLines("14-12-26-Quorvane.lgs"), (std::vector<std::string>{"s"}));
  EXPECT_EQ(LogLines("15-12-26-Quorvane.log"), (std::vector<std::string>{"next day"}));
  EXPECT_EQ(monitor_, (std::vector<std::string>{"m1", "m2"}));
  // Outside a drain a line is written at once.
  AppendRequestLog("c", t);
  AddMonitorLine("m3");
  EXPECT_EQ(LogLines("14-12-26-Quorvane.log"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(monitor_.back(), "m3");
}

TEST_F(LogsTest, TheDaysLogStaysOpenSoALineNeedsNoSpareDescriptor) {
  const std::string path = PathOf("Logging/13-12-26-Quorvane.log");
  ASSERT_TRUE(AppendLogLine(path, "one"));
  {
    testing::NoSpareDescriptors none;
    EXPECT_TRUE(AppendLogLine(path, "two"));
    EXPECT_FALSE(AppendLogLine(PathOf("Logging/other.log"), "x"));  // none is to spare indeed
  }
  EXPECT_EQ(Contents(path), "one\r\ntwo\r\n");
  // Removed or replaced meanwhile: the file is opened again, not written unseen.
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_TRUE(AppendLogLine(path, "three"));
  EXPECT_EQ(Contents(path), "three\r\n");
}

TEST_F(LogsTest, PurgeDeletesOnlyDailyLogsOlderThanTheKeptDays) {
  const std::string keep[] = {
      "06-12-26-Quorvane.lgs",  // 7 days old
      "13-12-26-Quorvane.log",  // today
      "abc-12-26-Quorvane.log", "31-02-26-Quorvane.log", "01-01-20-Quorvane.txt", "01-01-20-Quorvane.lst",
      "Quorvane.lgt",           ".01-01-20-Quorvane.log",
  };
  const std::string old[] = {"05-12-26-Quorvane.log", "01-01-20-Quorvane.lgs", "1-1-20-Quorvane.log"};
  for (const auto& n : keep) Put("Logging/" + n, "x\r\n");
  for (const auto& n : old) Put("Logging/" + n, "x\r\n");
  ASSERT_EQ(mkdir(PathOf("Logging/02-01-20-Quorvane.log").c_str(), 0755), 0);
  Put("outside.log", "keep");
  ASSERT_EQ(symlink(PathOf("outside.log").c_str(), PathOf("Logging/03-01-20-Quorvane.log").c_str()), 0);

  PurgeOldLogs(LogDir(), 0, At(2026, 12, 13, 12));
  for (const auto& n : old) EXPECT_TRUE(std::filesystem::exists(PathOf("Logging/" + n))) << "StoreLogs 0: " << n;

  PurgeOldLogs(LogDir(), 7, At(2026, 12, 13, 12));
  for (const auto& n : keep) EXPECT_TRUE(std::filesystem::exists(PathOf("Logging/" + n))) << n;
  for (const auto& n : old) EXPECT_FALSE(std::filesystem::exists(PathOf("Logging/" + n))) << n;
  EXPECT_TRUE(std::filesystem::is_directory(PathOf("Logging/02-01-20-Quorvane.log")));
  EXPECT_TRUE(std::filesystem::is_symlink(PathOf("Logging/03-01-20-Quorvane.log")));
  EXPECT_EQ(Get("outside.log"), "keep");
}

}  // namespace
}  // namespace qv
