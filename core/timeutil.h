// Elapsed time, duration texts and HTTP dates. The clocks themselves are
// platform/clock.h (PerfCounter, UtcNow, LocalNow).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace qv {

// Milliseconds between two PerfCounter readings; 0 when either is 0 (no
// reading).
int64_t ElapsedMs(int64_t later, int64_t earlier);
// The wait till a millisecond past the next whole second counted from the
// reading `base`, so that a wake-up then finds that second passed.
std::chrono::milliseconds UntilPastNextSecond(int64_t base);

// "h:mm:ss" with hours unbounded (90000 -> "25:00:00"); a negative count is
// written as a plain signed number.
std::string SecondsToHms(int64_t seconds);
// SecondsToHms of ms / 1000 (towards zero); empty for kCounterNotSet.
std::string MsToHms(int64_t ms);

// The RFC 1123 form "Sun, 06 Nov 1994 08:49:37 GMT" as UTC seconds since
// 1970. -1 when the text is not in that form (RFC 850 and asctime dates
// included) or the year is before 1900; 0 when the date does not exist or
// lies outside 1970..9999.
int64_t ParseHttpDate(std::string_view text);
// UTC seconds as "Sun, 06 Nov 1994 08:49:37 GMT", English names whatever
// the locale.
std::string FormatHttpDate(int64_t utc);

// Local seconds as the short date "dd.mm.yyyy" and the time "hh:mm:ss".
std::string FormatLocalDate(int64_t local);
std::string FormatLocalTime(int64_t local);

// Days since 1 January 1970 of a proleptic Gregorian date (month 1..12),
// negative before it.
int64_t DaysFromCivil(int64_t year, int month, int day);

// Seconds since 1970 broken down as gmtime_r does (tm_year from 1900,
// tm_mon 0..11), by arithmetic alone: no lock, no time-zone look-up.
struct tm BreakDownSeconds(int64_t t);

}  // namespace qv
