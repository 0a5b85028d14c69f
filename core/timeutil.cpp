/*
 * Does date and time arithmetic without the C library's time-zone handling. DaysFromCivil and
 * BreakDownSeconds convert between proleptic Gregorian dates and day or second counts since 1970.
 * ParseHttpDate and FormatHttpDate read and write RFC 1123 dates, with parsing built on
 * DaysFromCivil and DaysInMonth. ElapsedMs turns PerfCounter readings into milliseconds, and the
 * formatters write durations and local dates and times.
 */
#include "core/timeutil.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "core/records.h"
#include "core/scan.h"
#include "platform/text.h"

namespace qv {
namespace {

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void SkipBlanks(std::string_view s, size_t& i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
}

// Decimal digits at i; false when there are none. Huge values saturate, so
// they fail the range checks instead of wrapping.
bool ReadNumber(std::string_view s, size_t& i, int64_t& out) {
  if (i >= s.size() || !IsDigit(s[i])) return false;
  out = 0;
  while (i < s.size() && IsDigit(s[i])) {
    // Growth stops at 1,000,000,000, so a long run of digits cannot overflow and instead fails the
    // caller's range checks.
    if (out < 1'000'000'000) out = out * 10 + (s[i] - '0');
    ++i;
  }
  return true;
}

// For example, 1900 is not a leap year, while 2000 is.
bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; ParseHttpDate passes only a month it has found.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counting years from March makes each leap day the last day of its year. For example, (1970, 1,
  // 1) gives y 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Floor division for negative years, so yoe stays within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct tm BreakDownSeconds(int64_t t) {
  int64_t days = t / 86400, rest = t % 86400;
  // Moves a negative remainder into the day before; t = -1 gives 31 December 1969 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // The inverse of DaysFromCivil: eras of 400 years from 1 March 0000.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  struct tm parts {};
  parts.tm_year = static_cast<int>(yoe + era * 400 + (month <= 2) - 1900);
  parts.tm_mon = month - 1;
  parts.tm_mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  parts.tm_hour = static_cast<int>(rest / 3600);
  parts.tm_min = static_cast<int>(rest / 60 % 60);
  parts.tm_sec = static_cast<int>(rest % 60);
  // Day 0 was a Thursday, so (0 + 4) % 7 = 4. The second modulo keeps days before 1970 in 0..6.
  parts.tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);
  parts.tm_yday = static_cast<int>(days - DaysFromCivil(parts.tm_year + 1900, 1, 1));
  return parts;
}

int64_t ElapsedMs(int64_t later, int64_t earlier) {
  if (later == 0 || earlier == 0) return 0;
  const int64_t frequency = static_cast<uint32_t>(PerfFrequency);
  // Multiplying before dividing keeps the fraction of a second.
  return (later - earlier) * 1000 / frequency;
}

std::chrono::milliseconds UntilPastNextSecond(int64_t base) {
  // For example, 2300 ms elapsed gives 1001 - 300 = 701, a wake-up 3001 ms after base.
  return std::chrono::milliseconds(1001 - ElapsedMs(PerfCounter(), base) % 1000);
}

std::string SecondsToHms(int64_t seconds) {
  char buf[48];
  if (seconds < 0)
    std::snprintf(buf, sizeof buf, "%" PRId64, seconds);
  else
    std::snprintf(buf, sizeof buf, "%" PRId64 ":%.2d:%.2d", seconds / 3600,
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  return buf;
}

std::string MsToHms(int64_t ms) {
  if (ms == kCounterNotSet) return {};
  return SecondsToHms(ms / 1000);
}

int64_t ParseHttpDate(std::string_view s) {
  size_t i = 0;
  // Skips the weekday name and comma but never crosses a line end.
  while (i < s.size() && !IsDigit(s[i])) {
    if (s[i] == '\n') return -1;
    ++i;
  }
  int64_t day, year, hour, minute, second;
  // The RFC 850 and asctime forms fail below: "06-Nov-94" has '-' where the month should be, and
  // "Sun Nov  6 08:49:37 1994" has "08:" there.
  if (!ReadNumber(s, i, day)) return -1;
  SkipBlanks(s, i);
  int month = 0;
  if (s.size() - i >= 3) {
    for (int m = 0; m < 12 && month == 0; ++m)
      if (text::SameText(s.substr(i, 3), kMonths[m])) month = m + 1;
  }
  if (month == 0) return -1;
  // The month loop above has proven that three characters remain.
  i += 3;
  SkipBlanks(s, i);
  // A year before 1900 gives -1; 1900..1969 passes this test and gives 0 below.
  if (!ReadNumber(s, i, year) || year < 1900) return -1;
  SkipBlanks(s, i);
  if (!ReadNumber(s, i, hour) || i >= s.size() || s[i++] != ':') return -1;
  if (!ReadNumber(s, i, minute) || i >= s.size() || s[i++] != ':') return -1;
  if (!ReadNumber(s, i, second)) return -1;

  // Dates that do not exist, and years the clocks never show, cannot be
  // converted.
  if (year < 1970 || year > 9999 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 60)
    return 0;
  return DaysFromCivil(year, month, static_cast<int>(day)) * 86400 + hour * 3600 + minute * 60 +
         second;
}

std::string FormatHttpDate(int64_t utc) {
  const time_t t = static_cast<time_t>(utc);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  // The modulo keeps the name-table indices in range.
  std::snprintf(buf, sizeof buf, "%s, %.2d %s %.4d %.2d:%.2d:%.2d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string FormatLocalDate(int64_t local) {
  // Local seconds are broken down as if they were UTC, so no zone is applied a second time.
  const struct tm tm = BreakDownSeconds(local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  return buf;
}

std::string FormatLocalTime(int64_t local) {
  // The double modulo folds negative values into the day; -1 gives "23:59:59".
  const int64_t s = ((local % 86400) + 86400) % 86400;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                static_cast<int>(s % 60));
  return buf;
}

}  // namespace qv
