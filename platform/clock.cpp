#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <ctime>

namespace qv {
namespace {

std::atomic<TestClock*> g_test{nullptr};

int64_t UtcOffsetAt(time_t utc) {
  struct tm local {};
  localtime_r(&utc, &local);
  return local.tm_gmtoff;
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
int64_t TestClock::UtcOffset() const { return offset_.load(); }
int64_t TestClock::Perf() const { return perf_.load(); }

void SetTestClock(TestClock* clock) { g_test.store(clock); }

int64_t PerfCounter() {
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
  return static_cast<int64_t>(now) + UtcOffsetAt(now);
}

}  // namespace qv
