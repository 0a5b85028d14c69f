// The start-up rebuild over a month of session logs: 500 users, about
// 100,000 lines in 30 daily files, read from the page cache. Also the day
// reader for all users over the same month.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "core/records.h"
#include "core/settings.h"
#include "core/statistics.h"
#include "core/statlog.h"
#include "platform/clock.h"

namespace {

using namespace qv;

constexpr int kUsers = 500;
constexpr int kDays = 30;
constexpr int kLinesPerDay = 3334;  // about 100,000 in the month

// Temporary home directory made by MakeMonth and removed by main after all runs.
std::string g_dir;
// Size of all daily files together, the per-iteration figure for the rebuild's bytes per second.
int64_t g_bytes = 0;

void MakeMonth() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which std::string::data() allows since C++17; without a
  // directory nothing else can run, so the process aborts.
  if (!mkdtemp(tmpl.data())) std::abort();
  g_dir = tmpl;
  // The third argument 1 overwrites any QUORVANE_HOME already in the environment, so the benchmark
  // never touches a real home.
  setenv("QUORVANE_HOME", g_dir.c_str(), 1);
  std::filesystem::create_directory(g_dir + "/Logging");

  for (int i = 0; i < kUsers; ++i) {
    auto u = std::make_unique<t_user>();
    char login[16];
    std::snprintf(login, sizeof login, "user%04d", i);
    u->Login = login;
    Records().UsersList.push_back(std::move(u));
  }

  // A fixed seed makes every run write the same month.
  std::mt19937_64 rnd(12345);
  const int64_t first = statlog::DayOf({2026, 4, 1});
  for (int d = 0; d < kDays; ++d) {
    std::string text;
    for (int i = 0; i < kLinesPerDay; ++i) {
      char line[160];
      // Users are drawn uniformly from 0..499 and seconds from the day's 86400; for example sec
      // 45296 prints as 12:34:56, and user 251 gets address 10.0.1.2.
      const int user = static_cast<int>(rnd() % kUsers);
      const int sec = static_cast<int>(rnd() % 86400);
      std::snprintf(line, sizeof line,
                    "\xCF\xEE\xEB\xFC\xE7\xEE\xE2\xE0\xF2\xE5\xEB\xFC %d, user%04d, 10.0.%d.%d, 04.%02d.26, "
                    "%d:%02d:%02d, %llu, %llu, %llu, %llu, %llu\r\n",
                    user, user, user / 250, user % 250 + 1, d + 1, sec / 3600, sec / 60 % 60, sec % 60,
                    static_cast<unsigned long long>(rnd() % 3600000), static_cast<unsigned long long>(rnd() % 50000000),
                    static_cast<unsigned long long>(rnd() % 2000000), static_cast<unsigned long long>(rnd() % 100000000),
                    static_cast<unsigned long long>(rnd() % 100000000));
      text += line;
    }
    // The temporary stream is flushed and closed at the end of this statement, so each day's file
    // is complete before the next is built.
    std::ofstream(statlog::SessionLogPath(first + d), std::ios::binary) << text;
    g_bytes += static_cast<int64_t>(text.size());
  }
}

void BM_RebuildMonth(benchmark::State& state) {
  for (auto _ : state) {
    // A refused rebuild marks the benchmark as an error instead of reporting a misleading time.
    if (!RecalcStatistics(0)) state.SkipWithError("rebuild refused");
  }
  // Items are log lines: 30 x 3334 = 100,020 per rebuild.
  state.SetItemsProcessed(state.iterations() * kDays * kLinesPerDay);
  state.SetBytesProcessed(state.iterations() * g_bytes);
}
BENCHMARK(BM_RebuildMonth)->Unit(benchmark::kMillisecond);

void BM_DaysOfAllUsers(benchmark::State& state) {
  const double from = statlog::DateTimeOf(statlog::DayOf({2026, 4, 1}));
  const double to = statlog::DateTimeOf(statlog::DayOf({2026, 4, 30}));
  for (auto _ : state) {
    // A fresh vector each iteration, so every read starts from no rows.
    std::vector<st> rows;
    ReadDaysStat({3}, rows, from, to);
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(state.iterations() * kDays * kLinesPerDay);
}
BENCHMARK(BM_DaysOfAllUsers)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // "Today" is the last day of the month; the accounting month starts on the 1st.
  TestClock clock((statlog::DayOf({2026, 4, 30}) - statlog::kUnixEpochDay) * 86400 + 12 * 3600);
  // The test clock is installed before MakeMonth and before any benchmark, so every date computed
  // during the runs sees noon of the 30th.
  SetTestClock(&clock);
  MakeMonth();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after Shutdown, so the files stay in place for every benchmark.
  std::filesystem::remove_all(g_dir);
  return 0;
}
