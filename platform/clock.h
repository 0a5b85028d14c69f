// Clocks: the microsecond performance counter for durations and speeds, and
// the wall clocks. Tests replace all three through SetTestClock.
#pragma once

#include <atomic>
#include <cstdint>

namespace qv {

// Ticks of PerfCounter per second.
inline constexpr int64_t PerfFrequency = 1'000'000;

// Monotonic microseconds; never 0, so 0 can mean "no reading".
int64_t PerfCounter();
// Seconds since 1970 on the UTC clock.
int64_t UtcNow();
// Seconds since 1970 on the local clock: UtcNow plus the UTC offset in force
// now (daylight saving included). Break it down with gmtime_r.
int64_t LocalNow();
// LocalNow in microseconds, for splitting a running interval at a given
// second without losing the part of a second the check came late.
int64_t LocalNowUs();

// A clock that tests drive by hand. While installed, the three readings come
// from it; the values are read atomically, so worker threads may read while
// the test moves it.
class TestClock {
 public:
  TestClock(int64_t utc, int64_t utcOffsetSeconds = 0, int64_t perf = 1'000'000);
  void SetUtc(int64_t utc);
  void SetUtcOffset(int64_t seconds);
  void SetPerf(int64_t perf);
  // Moves both the wall clock and the performance counter forward.
  void Advance(int64_t microseconds);
  int64_t Utc() const;
  int64_t UtcUs() const;
  int64_t UtcOffset() const;
  int64_t Perf() const;

 private:
  std::atomic<int64_t> utcUs_;  // microseconds, so Advance keeps fractions
  std::atomic<int64_t> offset_;
  std::atomic<int64_t> perf_;
};

// Installs (or, with nullptr, removes) the test clock. Not owned.
void SetTestClock(TestClock* clock);

}  // namespace qv
