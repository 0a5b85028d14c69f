/*
 * Tests the time helpers: elapsed milliseconds from two counter readings, h:mm:ss texts, reading
 * and writing RFC 1123 dates, and the day count and break-down of seconds, the last two checked
 * against the C library's timegm and gmtime_r over several centuries.
 */
#include "core/timeutil.h"

#include <gtest/gtest.h>

#include <clocale>
#include <ctime>
#include <cstdint>
#include <string>
#include <tuple>

#include "core/records.h"

namespace qv {
namespace {

TEST(ElapsedMs, FromPerformanceCounterReadings) {
  // The result is the difference of the two readings divided by 1000: 3,000,000 − 1,000,000 gives
  // 2000, 999 gives 0, and a reading earlier than the start gives 0.
  EXPECT_EQ(ElapsedMs(0, 5), 0);
  EXPECT_EQ(ElapsedMs(5, 0), 0);
  EXPECT_EQ(ElapsedMs(3'000'000, 1'000'000), 2000);
  EXPECT_EQ(ElapsedMs(1'000'999, 1'000'000), 0);
  // A week of microseconds does not overflow on the way.
  EXPECT_EQ(ElapsedMs(1 + 604'800'000'000LL, 1), 604'800'000LL);
}

TEST(Hms, Texts) {
  // Hours do not wrap at 24, so 90000 s is "25:00:00", and a negative count comes out as the plain
  // number.
  EXPECT_EQ(SecondsToHms(3725), "1:02:05");
  EXPECT_EQ(SecondsToHms(0), "0:00:00");
  EXPECT_EQ(SecondsToHms(90000), "25:00:00");
  EXPECT_EQ(SecondsToHms(-5), "-5");
  // Milliseconds are cut to whole seconds toward zero: 3,725,999 gives 3725 s, "1:02:05", and
  // −5,999 gives "-5"; kCounterNotSet gives an empty text.
  EXPECT_EQ(MsToHms(kCounterNotSet), "");
  EXPECT_EQ(MsToHms(999), "0:00:00");
  EXPECT_EQ(MsToHms(3'725'999), "1:02:05");
  EXPECT_EQ(MsToHms(-5'999), "-5");
}

// -1 means the text is not in the form; 0 means it is, but the date does not exist or lies outside
// 1970 to 9999.
TEST(ParseHttpDate, Table) {
  struct Case {
    const char* text;
    int64_t seconds;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sun, 06 Nov 1994 08:49:00 GMT", 784111740},  // seconds 00 stay 00
      {"sun, 06 NOV 1994 08:49:37 gmt", 784111777},
      {"06 Nov 1994 08:49:37", 784111777},
      {"Sat, 29 Feb 2020 12:00:00 GMT", 1582977600},
      {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648LL},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799LL},
      // Not the RFC 1123 form.
      {"Sunday, 06-Nov-94 08:49:37 GMT", -1},
      {"Sun Nov  6 08:49:37 1994", -1},
      {"", -1},
      {"Sun, GMT", -1},
      {"Sun,\r\n 06 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 Foo 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994", -1},
      {"Sun, 06 Nov 1994 08:49 GMT", -1},
      {"Sun, 06 Nov 1994 08-49-37 GMT", -1},
      {"Sun, 06 Nov 1994 08:49:", -1},
      {"Sun, 06 Nov 1899 08:49:37 GMT", -1},
      // The right form, but no moment the clocks can show.
      {"Mon, 01 Jan 1900 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", 0},
      {"Sat, 01 Jan 10000 00:00:00 GMT", 0},
      {"Sun, 06 Nov 99999999999999999999 08:49:37 GMT", 0},
      {"Sun, 30 Feb 2021 08:49:37 GMT", 0},
      {"Sun, 29 Feb 2100 08:49:37 GMT", 0},
      {"Sun, 00 Nov 1994 08:49:37 GMT", 0},
      {"Sun, 06 Nov 1994 24:00:00 GMT", 0},
      {"Sun, 06 Nov 1994 08:60:00 GMT", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHttpDate(c.text), c.seconds);
  }
}

TEST(FormatHttpDate, EnglishNamesWhateverTheLocale) {
  // Under a Russian locale strftime would give Cyrillic names.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "ru_RU.UTF-8");
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(1582977600), "Sat, 29 Feb 2020 12:00:00 GMT");
  // The locale is put back so that later tests do not run under the Russian one.
  std::setlocale(LC_ALL, saved.c_str());
  // Round trips include 2^31, past the 32-bit range, and the last second of 9999.
  for (int64_t t : {1LL, 784111740LL, 951782400LL, 2147483648LL, 253402300799LL})
    EXPECT_EQ(ParseHttpDate(FormatHttpDate(t)), t) << t;
}

// Against the C library's calendar, across century and leap-year rules
// and before 1970.
TEST(DaysFromCivil, MatchesTheSystemCalendar) {
  // Each fourth year and the one after it, over the 1700, 1800 and 2100 century rules; the 29th of
  // February in a common year is turned by timegm into March 1, and DaysFromCivil must match that.
  for (int year = 1600; year <= 2404; year += 4)
    for (int y : {year, year + 1})
      for (int month = 1; month <= 12; ++month)
        for (int day : {1, 28, 29}) {
          struct tm tm {};
          tm.tm_year = y - 1900;
          tm.tm_mon = month - 1;
          tm.tm_mday = day;
          // At midnight timegm gives an exact multiple of 86400, so the division has no remainder
          // even before 1970.
          const int64_t expected = static_cast<int64_t>(timegm(&tm)) / 86400;
          ASSERT_EQ(DaysFromCivil(y, month, day), expected) << y << "-" << month << "-" << day;
        }
}

// The arithmetic break-down against gmtime_r, before 1970, on leap days and
// century years, and at the ends of days.
TEST(BreakDownSeconds, MatchesGmtime) {
  // A step of 13 days moves through every weekday and month; the seconds take the first and last
  // of each day and points between.
  for (int64_t day = DaysFromCivil(1899, 12, 25); day <= DaysFromCivil(2401, 3, 2); day += 13)
    for (int64_t second : {0, 1, 3599, 43200, 86399}) {
      const int64_t t = day * 86400 + second;
      const time_t tt = static_cast<time_t>(t);
      struct tm want {};
      gmtime_r(&tt, &want);
      const struct tm got = BreakDownSeconds(t);
      ASSERT_EQ(std::make_tuple(got.tm_year, got.tm_mon, got.tm_mday, got.tm_hour, got.tm_min, got.tm_sec,
                                got.tm_wday, got.tm_yday),
                std::make_tuple(want.tm_year, want.tm_mon, want.tm_mday, want.tm_hour, want.tm_min,
                                want.tm_sec, want.tm_wday, want.tm_yday))
          << t;
    }
}

}  // namespace
}  // namespace qv
