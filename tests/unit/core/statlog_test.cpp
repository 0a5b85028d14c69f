/*
 * Tests the helpers that read the logs: a line reader fed through a read callback, the splitting
 * of a log line into comma fields, time-of-day and number parsing, day numbers with the log file
 * names, and the share of a record's duration that falls in a span of time. LinesOf feeds the
 * reader at most `chunk` bytes per call, so each line case is run with reads of 1, 7, 4096 and
 * kReadBlock bytes and must give the same lines for all of them.
 */
#include "core/statlog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace qv::statlog {
namespace {

// The lines a reader gives for `data` delivered in reads of at most `chunk`.
std::vector<std::string> LinesOf(const std::string& data, size_t chunk, size_t maxLine = kMaxLine) {
  // Taken by reference and moved on by the read lambda, so the reader sees `data` as one stream;
  // once pos reaches data.size() the lambda returns 0.
  size_t pos = 0;
  LineReader reader(
      [&](char* buf, size_t room) {
        // The smallest of the reader's free room, the chunk limit and what is left: with room
        // 4096, chunk 7 and 3 bytes left, n is 3.
        const size_t n = std::min({room, chunk, data.size() - pos});
        std::memcpy(buf, data.data() + pos, n);
        pos += n;
        return n;
      },
      {}, maxLine);
  std::vector<std::string> lines;
  // Each view is copied into an owned string before Next is called again, so the result does not
  // rest on the reader's buffer.
  std::string_view line;
  while (reader.Next(line)) lines.emplace_back(line);
  return lines;
}

TEST(LineReader, TakesLinesOfAnyLengthAndPassesOverOnlyADamagedOne) {
  const std::string big(64 * 1024, 'b');
  // Three read blocks and 5 bytes, so the line spans several reads and does not end on a block
  // boundary.
  const std::string huge(3 * kReadBlock + 5, 'h');
  constexpr size_t kMax = 100;  // a small longest line, to show what is past it
  // fits plus its LF is kMax bytes and is kept; tooLong plus its LF is kMax + 1 bytes and is
  // dropped, with nothing else lost.
  const std::string fits(kMax - 1, 'f');  // with its LF, exactly the longest
  const std::string tooLong(kMax, 'x');
  struct Case {
    const char* what;
    std::string data;
    std::vector<std::string> lines;
    size_t maxLine = kMaxLine;
  };
  const Case cases[] = {
      {"plain lines keep their CR", "a\r\nb\r\n", {"a\r", "b\r"}},
      {"a last line without LF is not taken", "a\nb", {"a"}},
      {"empty lines", "\n\n", {"", ""}},
      {"NUL bytes inside a line", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
      {"a line of 64 KB between others", "a\n" + big + "\r\nb\n", {"a", big + "\r", "b"}},
      {"long lines in a row, the last without LF", huge + "\n" + big + "\n" + huge, {huge, big}},
      {"a line of the longest length", "a\n" + fits + "\nb\n", {"a", fits, "b"}, kMax},
      {"a line one byte too long", "a\n" + tooLong + "\nb\n", {"a", "b"}, kMax},
      {"two over-long lines in a row", tooLong + "\n" + tooLong + tooLong + "\nz\n", {"z"}, kMax},
      {"an over-long last line without LF", "a\n" + tooLong, {"a"}, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reads of one byte cut every LF off its line, 7 puts the cuts at shifting places, and
    // kReadBlock gives the reader whole blocks.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, kReadBlock}) {
      SCOPED_TRACE(chunk);
      EXPECT_EQ(LinesOf(c.data, chunk, c.maxLine), c.lines);
    }
  }
}

TEST(LogFields, SplitAsTheLogsAreWritten) {
  std::string_view f[4];
  // Blanks before a field are dropped but those after it are kept ("b "), two commas give an empty
  // field, and nothing after the CR is read, so "d, e" never appears.
  SplitLogFields("  a, b ,,c\rd, e", f, 4);
  EXPECT_EQ(f[0], "a");
  EXPECT_EQ(f[1], "b ");
  EXPECT_EQ(f[2], "");
  EXPECT_EQ(f[3], "c");  // a CR ends the line
  // Fields the line does not have are set to empty rather than left as they were.
  SplitLogFields("only", f, 4);
  EXPECT_EQ(f[0], "only");
  EXPECT_EQ(f[3], "");
  const std::string longField(70000, 'u');
  const std::string longLine = longField + ", 5";
  // The first field is 70000 bytes long and must come back whole.
  SplitLogFields(longLine, f, 2);
  EXPECT_EQ(f[0], longField);
  EXPECT_EQ(f[1], "5");

  struct TimeCase {
    const char* text;
    int64_t ms;
  };
  // "9:05" is read as hours and minutes: 9 × 3,600,000 + 5 × 60,000 = 32,700,000; any text out of
  // range or not in the form gives 0.
  for (const TimeCase& c : {TimeCase{"10:30:00", 37800000}, {"0:00:01", 1000}, {"23:59:59", 86399000},
                            {"9:05", 32700000}, {"24:00:00", 0}, {"10:60:00", 0}, {"10:30:00:00", 0},
                            {"10.30.00", 0}, {"", 0}, {"123:00:00", 0}, {"10:30:00x", 0}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LogTimeOfDay(c.text), c.ms);
  }
  // Digits are read up to the first other character, and a value past the int64 range is held at
  // INT64_MAX.
  EXPECT_EQ(LogNumber("-12abc"), -12);
  EXPECT_EQ(LogNumber("x"), 0);
  EXPECT_EQ(LogNumber("99999999999999999999"), INT64_MAX);
}

TEST(LogDays, NamesAndDates) {
  // The paths are built under QUORVANE_HOME as day-month-two-digit year, with .lgs for sessions
  // and .log for requests.
  setenv("QUORVANE_HOME", "/q", 1);
  EXPECT_EQ(SessionLogPath(DayOf({2026, 3, 5})), "/q/Logging/05-03-26-Quorvane.lgs");
  EXPECT_EQ(RequestLogPath(DayOf({2000, 12, 31})), "/q/Logging/31-12-00-Quorvane.log");
  unsetenv("QUORVANE_HOME");
  EXPECT_EQ(DayOf({1970, 1, 1}), kUnixEpochDay);
  // Day 0 is 1899-12-30.
  EXPECT_EQ(DayOf({1899, 12, 30}), 0);
  // Round trips at both ends of the range 1900 to 9999, on a leap day and on the last day of
  // February 2026.
  for (int64_t day : {DayOf({1900, 1, 1}), DayOf({2024, 2, 29}), DayOf({2026, 3, 1}) - 1, DayOf({9999, 12, 31})}) {
    const Date d = DateOf(day);
    EXPECT_EQ(DayOf(d), day);
  }
  // 2026 is not a leap year, so the day before March 1 is February 28.
  EXPECT_EQ(DateOf(DayOf({2026, 3, 1}) - 1).Day, 28);

  const Moment m = MomentOf(DateTimeOf(DayOf({2026, 3, 5}), 14 * kMsPerHour));
  EXPECT_EQ(m.Day, DayOf({2026, 3, 5}));
  EXPECT_EQ(m.Ms, 14 * kMsPerHour);  // not 13:59:59.999
  // Values outside the range are held at its first and last days.
  EXPECT_EQ(MomentOf(-5).Day, DayOf({1900, 1, 1}));
  EXPECT_EQ(MomentOf(1e300).Day, DayOf({9999, 12, 31}));
}

TEST(Overlap, PartsOfARecordInASpan) {
  struct Case {
    int64_t start, duration;
    bool in;
    int64_t ms;
  };
  const int64_t h = kMsPerHour;
  // The span is [0, h): a record counts only for the part inside it, one that starts at h is out,
  // and one of no duration is in if it starts inside.
  for (const Case& c : {Case{h / 2, h, true, h / 2},      // runs into the next span
                        Case{-h / 2, h, true, h / 2},     // began in the span before
                        Case{h, 10, false, 0},            // starts at the span's end
                        Case{0, 0, true, 0},              // no duration, on the first millisecond
                        Case{h - 1, 0, true, 0},          // no duration, last millisecond
                        Case{h / 2, -5, true, -5},        // damaged: whole in its span
                        Case{h / 2, INT64_MAX, true, h / 2}}) {
    SCOPED_TRACE(c.start);
    const Overlap o = OverlapOf(c.start, c.duration, 0, h);
    EXPECT_EQ(o.In, c.in);
    EXPECT_EQ(o.Ms, c.ms);
  }
  // 1001 × 1,800,000 / 3,600,000 = 500.5, cut to 500.
  EXPECT_EQ(ShareOf(1001, 1800000, 3600000), 500);
  EXPECT_EQ(ShareOf(-1001, 1800000, 3600000), -500);  // toward zero
  // The value is split by the whole before it is multiplied, so INT64_MAX × 3 never overflows.
  EXPECT_EQ(ShareOf(INT64_MAX, 3, 4), INT64_MAX / 4 * 3 + (INT64_MAX % 4) * 3 / 4);
  // A whole of zero gives the value unchanged.
  EXPECT_EQ(ShareOf(77, 0, 0), 77);
  int64_t sum = INT64_MAX - 1;
  // The sum is held at INT64_MAX instead of wrapping.
  AddTo(sum, 5);
  EXPECT_EQ(sum, INT64_MAX);
}

}  // namespace
}  // namespace qv::statlog
