/*
 * Wall and performance clocks. Each reading first checks for an installed TestClock and reads from
 * it instead of the system. The local clocks add a UTC offset that is cached per second in one
 * atomic word, so a reader always gets a second and its offset together. TestClock keeps UTC in
 * microseconds, so Utc truncates to whole seconds while UtcUs keeps the fraction.
 */
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <ctime>

namespace qv {
namespace {

// Atomic so threads other than the one that installs the clock see it; the clock is not owned
// here.
std::atomic<TestClock*> g_test{nullptr};

int64_t UtcOffsetAt(time_t utc) {
  struct tm local {};
  localtime_r(&utc, &local);
  // tm_gmtoff is seconds east of UTC, with any daylight-saving shift included.
  return local.tm_gmtoff;
}

// The offset of the last second asked for, packed with that second: the
// zone is looked up once a second, not on every call (every log line asks),
// and a daylight-saving change is seen from its first second on.
constexpr int kOffsetBits = 20;
// The offset is stored plus 2^19 in the low 20 bits, so offsets from -524287 to 524287 seconds
// fit; for example, +3600 is stored as 527888, below the second shifted left by 20.
constexpr int64_t kOffsetBias = int64_t{1} << (kOffsetBits - 1);
// -1 marks an empty cache; anything stored is non-negative because only seconds of 0 or more are
// cached.
std::atomic<int64_t> g_offsetCache{-1};

int64_t CachedUtcOffset(time_t now) {
  const int64_t packed = g_offsetCache.load(std::memory_order_relaxed);
  if (packed >= 0 && (packed >> kOffsetBits) == static_cast<int64_t>(now))
    return (packed & ((int64_t{1} << kOffsetBits) - 1)) - kOffsetBias;
  const int64_t offset = UtcOffsetAt(now);
  // A negative second or an offset outside the biased field cannot be packed, so it is returned
  // without being cached.
  if (now >= 0 && offset > -kOffsetBias && offset < kOffsetBias)
    g_offsetCache.store((static_cast<int64_t>(now) << kOffsetBits) | (offset + kOffsetBias),
                        std::memory_order_relaxed);
  return offset;
}

}  // namespace

TestClock::TestClock(int64_t utc, int64_t utcOffsetSeconds, int64_t perf)
    : utcUs_(utc * 1'000'000), offset_(utcOffsetSeconds), perf_(perf) {}
void TestClock::SetUtc(int64_t utc) { utcUs_.store(utc * 1'000'000); }
void TestClock::SetUtcOffset(int64_t seconds) { offset_.store(seconds); }
void TestClock::SetPerf(int64_t perf) { perf_.store(perf); }
void TestClock::Advance(int64_t microseconds) {
  utcUs_.fetch_add(microseconds);
  perf_.fetch_add(microseconds);
}
int64_t TestClock::Utc() const { return utcUs_.load() / 1'000'000; }
int64_t TestClock::UtcUs() const { return utcUs_.load(); }
int64_t TestClock::UtcOffset() const { return offset_.load(); }
int64_t TestClock::Perf() const { return perf_.load(); }

void SetTestClock(TestClock* clock) { g_test.store(clock); }

int64_t PerfCounter() {
  // A test reading of 0 is also turned into 1, keeping 0 free to mean no reading.
  if (TestClock* t = g_test.load()) return t->Perf() == 0 ? 1 : t->Perf();
  using namespace std::chrono;
  const int64_t us = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
  return us == 0 ? 1 : us;
}

int64_t UtcNow() {
  if (TestClock* t = g_test.load()) return t->Utc();
  return static_cast<int64_t>(time(nullptr));
}

int64_t LocalNow() {
  if (TestClock* t = g_test.load()) return t->Utc() + t->UtcOffset();
  const time_t now = time(nullptr);
  return static_cast<int64_t>(now) + CachedUtcOffset(now);
}

int64_t LocalNowUs() {
  if (TestClock* t = g_test.load()) return t->UtcUs() + t->UtcOffset() * 1'000'000;
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The sub-second part is tv_nsec divided by 1000, truncated to whole microseconds.
  return (static_cast<int64_t>(ts.tv_sec) + CachedUtcOffset(ts.tv_sec)) * 1'000'000 + ts.tv_nsec / 1000;
}

}  // namespace qv
