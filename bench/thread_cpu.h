// The main thread's own CPU time, the figure of the window's benchmarks:
// what the administrator waits for, whatever else the machine runs.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>

namespace qv::bench {

inline double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Times `action` (after `setup`, untimed) on the calling thread's CPU clock,
// for benchmarks registered with UseManualTime; `max_ms` is the worst run.
template <class Setup, class Action>
void MeasureCpu(benchmark::State& state, Setup setup, Action action) {
  double worst = 0;
  for (auto _ : state) {
    setup();
    const double start = ThreadCpuSeconds();
    action();
    const double spent = ThreadCpuSeconds() - start;
    worst = std::max(worst, spent);
    state.SetIterationTime(spent);
  }
  state.counters["max_ms"] = worst * 1000;
}

}  // namespace qv::bench
