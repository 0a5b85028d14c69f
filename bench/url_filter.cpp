// The URL filter check of one request against a global deny list of
// 100,000 entries in the shapes of public block lists (the list of
// `bench/http --list 100000`: exact hosts, "*.domain", URL prefixes, and
// 5,000 "*/pixelN.gif*"), for a plain URL and for a 7.6 KB URL made of
// "/pix" repeated, which every one of the 5,000 entries nearly matches.
// Also the compile of the list, paid once per change of the list.
#include <benchmark/benchmark.h>

#include <string>

#include "core/url_filter.h"

namespace {

using namespace qv;

constexpr int kEntries = 100000;

std::string BlockList() {
  std::string list = "1; 0; ";
  for (int i = 0; i < kEntries - 1; ++i) {
    const std::string n = std::to_string(i);
    const int kind = i % 20;
    if (kind < 15) list += "1, ads" + n + ".tracker-" + std::to_string(i % 977) + ".example, 0; ";
    else if (kind < 18) list += "1, *.metrics" + n + ".example, 0; ";
    else if (kind == 18) list += "0, http://banners" + n + ".example/*, 0; ";
    else list += "0, */pixel" + n + ".gif*, 0; ";
  }
  return list + "1, 127.0.0.2, 0; ";
}

const CompiledFilters& Lists() {
  static const CompiledFilters lists = [] {
    CompiledFilters l;
    l[5] = CompileFilter(BlockList());
    return l;
  }();
  return lists;
}

void Check(benchmark::State& state, const std::string& url) {
  const CompiledFilters& lists = Lists();
  bool allowed = false;
  for (auto _ : state) {
    allowed = UrlFiltersAllow(url, lists);
    benchmark::DoNotOptimize(allowed);
  }
  if (!allowed) state.SkipWithError("the URL was refused");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * url.size()));
}

void BM_PlainUrl(benchmark::State& state) { Check(state, "http://www.example.org/news/2026/12/today.html?id=17"); }
BENCHMARK(BM_PlainUrl);

void BM_HostileUrl(benchmark::State& state) {
  std::string url = "http://www.example.org";
  while (url.size() < 7600) url += "/pix";
  Check(state, url);
}
BENCHMARK(BM_HostileUrl)->Unit(benchmark::kMicrosecond);

void BM_CompileList(benchmark::State& state) {
  const std::string list = BlockList();
  for (auto _ : state) benchmark::DoNotOptimize(CompileFilter(list));
}
BENCHMARK(BM_CompileList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
