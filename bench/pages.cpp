// The live pages offscreen: the cache page filled from 100,000 objects, the
// cache statistics line (its hold of hMutexCache), and the connections tree
// over 500 sessions: the copy made under hMutexUsers and the whole paint.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <stdlib.h>

#include <QApplication>
#include <QPixmap>

#include <string>

#include "core/live.h"
#include "core/records.h"
#include "main/pages/cache/cache_page.h"
#include "main/pages/monitor/monitor_page.h"
#include "main/pages/tree/tree_page.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "proxy/cache/cach_list.h"

namespace {

using namespace qv;

QApplication& App() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "bench-pages";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

void FillCacheList(int n) {
  Guard lock(hMutexCache);
  CachList().Clear(false);
  for (int i = 0; i < n; ++i) {
    t_cach e;
    e.FileId = i + 1;
    e.BodyLength = 1000 + i % 5000;
    e.Stored = e.LastUse = 1797336000 + i;
    CachList().Append(e, "http://host" + std::to_string(i % 97) + ".example.com/path/object-" + std::to_string(i), "");
  }
}

void BM_CachePageFill100k(benchmark::State& state) {
  App();
  FillCacheList(100000);
  CachePage page;
  page.resize(900, 600);
  for (auto _ : state) page.FillCacheGrid();
}
BENCHMARK(BM_CachePageFill100k)->Unit(benchmark::kMillisecond);

// The whole statistics line's lock section: two counters read.
void BM_CacheStatHold(benchmark::State& state) {
  FillCacheList(100000);
  int64_t sum = 0;
  for (auto _ : state) {
    Guard lock(hMutexCache);
    sum += CachList().ValidCount() + CachList().ValidBytes();
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_CacheStatHold)->Unit(benchmark::kNanosecond);

// For comparison: the same figures by walking the records under the lock.
void BM_CacheStatWalk(benchmark::State& state) {
  FillCacheList(100000);
  for (auto _ : state) {
    Guard lock(hMutexCache);
    int64_t count = 0, bytes = 0;
    CachList().ForEach([&](uint8_t* rec) {
      if (RecUrl(rec).empty()) return;
      ++count;
      bytes += DecodeCachFixed(rec).BodyLength;
    });
    benchmark::DoNotOptimize(count + bytes);
  }
}
BENCHMARK(BM_CacheStatWalk)->Unit(benchmark::kMicrosecond);

// One request line to the monitor page (the main thread's cost per finished
// request), with the page hidden and shown (measured and painted).
void BM_MonitorLine(benchmark::State& state) {
  App();
  QWidget window;
  auto* page = new MonitorPage(nullptr, &window);
  window.resize(900, 600);
  page->resize(900, 600);
  if (state.range(0)) window.show();
  const std::string line =
      "HTTP, User name, login, 10.0.0.2, 15.12.26, 10:00:00, www.example.com, 12, 1024, 311, http://www.example.com/a/b";
  int i = 0;
  for (auto _ : state) {
    page->AddMonitorLine(line);
    if (state.range(0) && ++i % 64 == 0) QApplication::processEvents();  // the repaints come
  }
}
BENCHMARK(BM_MonitorLine)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void FillTree(int sessions) {
  static t_user users[10];
  RecursiveGuard lock(Records().hMutexUsers);
  Live().ClientsList.clear();
  for (int i = 0; i < sessions / 10; ++i) {
    auto c = std::make_unique<t_client>();
    c->Ip = htonl(0x0A000000 + i);
    for (t_user& u : users) {
      u.Name = "User name";
      u.Login = "login";
      auto s = std::make_unique<t_session>();
      s->User = &u;
      s->Counters.BytesIn = 123456789;
      c->Sessions.push_back(std::move(s));
    }
    Live().ClientsList.push_back(std::move(c));
  }
}

// The copy under hMutexUsers of the rows in view (the lock's whole hold).
void BM_TreeCopy500(benchmark::State& state) {
  FillTree(500);
  for (auto _ : state) benchmark::DoNotOptimize(CopyTree(state.range(0), 60, PerfCounter(), false));
}
BENCHMARK(BM_TreeCopy500)->Arg(0)->Arg(480)->Unit(benchmark::kMicrosecond);

void BM_TreePaint500(benchmark::State& state) {
  App();
  FillTree(500);
  TreePage page;
  page.resize(900, 1000);
  QPixmap picture;
  for (auto _ : state) page.PaintConnectionTree(picture, false);
}
BENCHMARK(BM_TreePaint500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
