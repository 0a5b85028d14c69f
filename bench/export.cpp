// The users page of 500 users in 10 groups (group rows, totals and the grand
// total) written as a workbook: the copy under the users lock, the sheet's
// layout, and the whole write with libxlsxwriter to a temporary folder.
// Peak memory: the process's maximum resident size, and how much it grew
// past the fixture's (counters peak_rss_kb, write_growth_kb; run the write
// alone, --benchmark_filter=Write, for the write's own growth).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/records.h"
#include "core/settings.h"
#include "main/export/excel_export.h"
#include "platform/clock.h"

namespace {

using namespace qv;

constexpr int kUsers = 500;
constexpr int kGroups = 10;

std::vector<UserRowRef> g_rows;
t_counters g_grand;
std::string g_dir;
long g_baseRssKb = 0;  // after the fixture is made

long MaxRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void Fill() {
  if (!g_rows.empty()) return;
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-export-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  g_dir = tmpl;
  for (int g = 0; g < kGroups; ++g) {
    auto group = std::make_unique<tagGroupUsers>(MakeDefaultGroup());
    group->Id = static_cast<uint32_t>(g);
    group->Name = "\xce\xf2\xe4\xe5\xeb " + std::to_string(g);  // "Отдел N"
    Records().GroupsList.push_back(std::move(group));
  }
  for (int i = 0; i < kUsers; ++i) {
    auto u = std::make_unique<t_user>();
    u->Login = "user" + std::to_string(i);
    u->Name = "\xcf\xee\xeb\xfc\xe7\xee\xe2\xe0\xf2\xe5\xeb\xfc " + std::to_string(i);  // "Пользователь N"
    u->GroupId = static_cast<uint32_t>(i % kGroups);
    u->StatMonth = {i * 61'000LL, i * 1'234'567LL, i * 9'876'543LL, i * 1'000'000'000LL, i * 30'000'000'000LL};
    Records().UsersList.push_back(std::move(u));
  }
  for (int g = 0; g < kGroups; ++g) {
    tagGroupUsers* group = Records().GroupsList[static_cast<size_t>(g)].get();
    g_rows.push_back({kRowGroup, nullptr, group, nullptr});
    for (int i = g; i < kUsers; i += kGroups) {
      const t_user* u = Records().UsersList[static_cast<size_t>(i)].get();
      g_rows.push_back({kRowUser, u, nullptr, nullptr});
      group->Totals.TimeMs += u->StatMonth.TimeMs;
      group->Totals.BytesOut += u->StatMonth.BytesOut;
      group->Totals.BytesIn += u->StatMonth.BytesIn;
      group->Totals.Money += u->StatMonth.Money;
      group->Totals.MoneyNat += u->StatMonth.MoneyNat;
    }
    g_rows.push_back({kRowGroupTotal, nullptr, group, nullptr});
    g_grand.Money += group->Totals.Money;
  }
  g_rows.push_back({kRowGrandTotal, nullptr, nullptr, &g_grand});
  g_baseRssKb = MaxRssKb();
}

UsersExport Copy() { return CopyUsersExport(g_rows, 0, 0, "01.04.2026", "30.04.2026"); }

void BM_CopyRows(benchmark::State& state) {
  Fill();
  for (auto _ : state) benchmark::DoNotOptimize(Copy());
}
BENCHMARK(BM_CopyRows)->Unit(benchmark::kMicrosecond);

void BM_BuildSheet(benchmark::State& state) {
  Fill();
  const UsersExport e = Copy();
  for (auto _ : state) benchmark::DoNotOptimize(BuildUsersSheet(e, LocalNow()));
}
BENCHMARK(BM_BuildSheet)->Unit(benchmark::kMillisecond);

void BM_WriteWorkbook(benchmark::State& state) {
  Fill();
  for (auto _ : state) {
    std::string error;
    const std::string path =
        WriteWorkbook(BuildUsersSheet(Copy(), LocalNow()), g_dir, "users", LocalNow(), &error);
    if (path.empty()) state.SkipWithError(error.c_str());
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.counters["write_growth_kb"] = static_cast<double>(MaxRssKb() - g_baseRssKb);
  state.counters["peak_rss_kb"] = static_cast<double>(MaxRssKb());
}
BENCHMARK(BM_WriteWorkbook)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
