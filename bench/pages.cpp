// The live pages offscreen: the cache page with 100,000 objects (the grid's
// fill alone, then what the administrator waits for: the click on its tab
// to the first paint, and a re-sort with its paint, as the main thread's own
// CPU time), the cache statistics line (its hold of hMutexCache), the
// monitor (a line, a repaint with long hostile lines, and a stream of 3,000
// lines at 750 a second), the connections tree over 500 sessions: the copy
// made under hMutexUsers and the whole paint, and the statistics window of a
// user and of the total over a month of a 500-user office's logs, from its
// opening to its figures painted.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <QApplication>
#include <QEvent>
#include <QPixmap>
#include <QTabWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "core/live.h"
#include "core/records.h"
#include "main/pages/cache/cache_page.h"
#include "main/pages/monitor/monitor_page.h"
#include "main/pages/tree/tree_page.h"
#include "main/pages/users/stat_form.h"
#include "main/pages/users/users_rows.h"
#include "core/statlog.h"
#include "main/widgets/dgrid.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "proxy/cache/cach_list.h"
#include "thread_cpu.h"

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

// Objects as a large office's cache holds them: URLs of about 120
// characters, most sharing a host and a long path with many others (so the
// order by URL compares long common starts), an ETag each, and times,
// lengths and expiries spread so every column sorts for real.
void FillCacheList(int n) {
  Guard lock(hMutexCache);
  CachList().Clear(false);
  for (int i = 0; i < n; ++i) {
    const int64_t k = i;
    t_cach e;
    e.FileId = i + 1;
    e.BodyLength = static_cast<int32_t>(1000 + k * 7919 % 500000);
    e.Date = static_cast<int32_t>(1797336000 - k * 104729 % 2592000);
    e.Stored = e.Date + 5;
    e.LastUse = static_cast<int32_t>(e.Stored + k * 31 % 86400);
    e.Expires = i % 3 == 0 ? -1 : static_cast<int32_t>(e.Stored + k * 613 % 604800);
    const std::string url = "http://static" + std::to_string(i % 37) + ".cdn.example-news-portal.com/assets/images/2026/12/" +
                            std::to_string(i % 251) + "/article-gallery-photo-" + std::to_string(k * 2654435761 % 1000003) +
                            "-large.jpg?v=" + std::to_string(i % 7) + "&utm_source=office";
    CachList().Append(e, url, "\"" + std::to_string(k * 40503) + "-5f3a9c2e7b1d4\"");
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

// Counts the paints of a widget.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* w) { w->installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// The cache page in a tab beside an empty one, as in the main window.
struct CacheTabs {
  QTabWidget tabs;
  QWidget* other = new QWidget;
  CachePage* page = new CachePage;
  PaintCounter painted{page->SGCach()->viewport()};
  CacheTabs() {
    tabs.addTab(other, "other");
    tabs.addTab(page, "cache");
    tabs.resize(900, 600);
    tabs.show();
    QApplication::processEvents();
  }
  // Events until the grid has painted once more.
  void UntilPainted(benchmark::State& state) {
    const int before = painted.paints;
    for (int i = 0; i < 100 && painted.paints == before; ++i) QApplication::processEvents();
    if (painted.paints == before) state.SkipWithError("the grid never painted");
  }
};

// From the click on the tab to the grid's first paint: the list read, the
// rows made and sorted, the view laid out and painted.
void BM_CachePageOpen100k(benchmark::State& state) {
  App();
  FillCacheList(100000);
  CacheTabs w;
  bench::MeasureCpu(
      state,
      [&] {
        w.tabs.setCurrentIndex(0);  // the page hidden: its copy freed
        QApplication::processEvents();
      },
      [&] {
        w.tabs.setCurrentIndex(1);
        w.UntilPainted(state);
      });
  state.counters["rows"] = w.page->SGCach()->DataRowCount();
}
BENCHMARK(BM_CachePageOpen100k)->UseManualTime()->Unit(benchmark::kMillisecond);

// A click on another column's header: the re-sort and its paint.
void BM_CachePageResort100k(benchmark::State& state) {
  App();
  FillCacheList(100000);
  CacheTabs w;
  w.tabs.setCurrentIndex(1);
  w.UntilPainted(state);
  int col = 0;
  bench::MeasureCpu(
      state, [] {},
      [&] {
        col = col == 4 ? 0 : 4;  // by URL, then by last use
        w.page->SGCach()->SetSelectCol(col);
        w.UntilPainted(state);
      });
}
BENCHMARK(BM_CachePageResort100k)->UseManualTime()->Unit(benchmark::kMillisecond);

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

// The monitor page in a window of the default size.
struct MonitorWindow {
  QWidget window;
  MonitorPage* page = new MonitorPage(nullptr, &window);
  explicit MonitorWindow(bool shown) {
    window.resize(900, 600);
    page->resize(900, 600);
    if (shown) window.show();
  }
};

// One request line to the monitor page (the main thread's cost per finished
// request), with the page hidden and shown (measured and painted).
void BM_MonitorLine(benchmark::State& state) {
  App();
  MonitorWindow w(state.range(0) != 0);
  MonitorPage* page = w.page;
  const std::string line =
      "HTTP, User name, login, 10.0.0.2, 15.12.26, 10:00:00, www.example.com, 12, 1024, 311, http://www.example.com/a/b";
  int i = 0;
  for (auto _ : state) {
    page->AddMonitorLine(line);
    if (state.range(0) && ++i % 64 == 0) QApplication::processEvents();  // the repaints come
  }
}
BENCHMARK(BM_MonitorLine)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One repaint of the monitor holding its most lines (111): request lines of
// a usual length (argument 0), or of 7,600 characters each (1), as a
// hostile client's URLs make them.
void BM_MonitorRepaint111(benchmark::State& state) {
  App();
  MonitorWindow w(true);
  MonitorPage* page = w.page;
  const std::string head = "HTTP, User name, login, 10.0.0.2, 15.12.26, 10:00:00, www.example.com, 12, 1024, 311, ";
  for (int i = 0; i < 111; ++i) {
    std::string url = "http://www.example.com/a/" + std::to_string(i) + "?";
    if (state.range(0)) url.append(7600 - head.size() - url.size(), static_cast<char>('a' + i % 26));
    page->AddMonitorLine(head + url);
  }
  page->FlushLines();
  QApplication::processEvents();
  QWidget* view = page->DGMonitor()->viewport();
  bench::MeasureCpu(state, [] {}, [&] { view->repaint(); });
}
BENCHMARK(BM_MonitorRepaint111)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// 3,000 request lines at 750 a second, the event loop turning after each
// line as in the program (argument 0: the page hidden, 1: shown): the main
// thread's CPU time for them all, and the grid's paints.
void BM_MonitorLines3000(benchmark::State& state) {
  App();
  MonitorWindow w(state.range(0) != 0);
  MonitorPage* page = w.page;
  PaintCounter painted{page->DGMonitor()->viewport()};
  QApplication::processEvents();
  const std::string head = "HTTP, User name, login, 10.0.0.2, 15.12.26, 10:00:00, www.example.com, 12, 1024, 311, ";
  constexpr int kLines = 3000, kPerSecond = 750;
  int paints = 0, n = 0;
  bench::MeasureCpu(
      state, [] {},
      [&] {
        const int before = painted.paints;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kLines; ++i) {
          std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t{i} * 1000000 / kPerSecond));
          page->AddMonitorLine(head + "http://www.example.com/a/" + std::to_string(n++));
          QApplication::processEvents();
        }
        paints = painted.paints - before;
      });
  state.counters["paints"] = paints;
}
BENCHMARK(BM_MonitorLines3000)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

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

// A month of a 500-user office: about 100,000 sessions in 30 daily session
// logs and 1,000,000 requests in the request logs, "today" the month's last
// day.
struct StatOffice {
  static constexpr int kUsers = 500;
  static constexpr int kDays = 30;
  std::string dir;
  int64_t first = statlog::DayOf({2026, 4, 1});
  TestClock clock{(statlog::DayOf({2026, 4, 30}) - statlog::kUnixEpochDay) * 86400 + 12 * 3600};

  StatOffice() {
    SetTestClock(&clock);
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-stat-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    setenv("QUORVANE_HOME", dir.c_str(), 1);
    std::filesystem::create_directory(dir + "/Logging");
    {
      RecursiveGuard lock(Records().hMutexUsers);
      Records().UsersList.clear();
      for (int i = 0; i < kUsers; ++i) {
        auto u = std::make_unique<t_user>();
        char login[16];
        std::snprintf(login, sizeof login, "user%04d", i);
        u->Login = login;
        u->Name = login;
        Records().UsersList.push_back(std::move(u));
      }
    }
    std::mt19937_64 rnd(12345);
    for (int d = 0; d < kDays; ++d) {
      std::string sessions, requests;
      for (int i = 0; i < 3334; ++i) {
        char line[200];
        const int user = static_cast<int>(rnd() % kUsers);
        const int sec = static_cast<int>(rnd() % 86400);
        std::snprintf(line, sizeof line, "user%04d, user%04d, 10.0.%d.%d, %02d.04.26, %d:%02d:%02d, %llu, %llu, %llu, 0, 0\r\n",
                      user, user, user / 250, user % 250 + 1, d + 1, sec / 3600, sec / 60 % 60, sec % 60,
                      static_cast<unsigned long long>(rnd() % 3600000),
                      static_cast<unsigned long long>(rnd() % 50000000),
                      static_cast<unsigned long long>(rnd() % 2000000));
        sessions += line;
      }
      for (int i = 0; i < 33334; ++i) {
        char line[300];
        const int user = static_cast<int>(rnd() % kUsers);
        const int sec = static_cast<int>(rnd() % 86400);
        const int host = static_cast<int>(rnd() % 2000);
        std::snprintf(line, sizeof line,
                      "HTTP, user%04d, user%04d, 10.0.%d.%d, %02d.04.26, %d:%02d:%02d, site%d.example.com, %llu, %llu, 1, "
                      "http://site%d.example.com/news/2026/04/article-%llu.html\r\n",
                      user, user, user / 250, user % 250 + 1, d + 1, sec / 3600, sec / 60 % 60, sec % 60, host,
                      static_cast<unsigned long long>(rnd() % 60000), static_cast<unsigned long long>(rnd() % 500000),
                      host, static_cast<unsigned long long>(rnd() % 100000));
        requests += line;
      }
      std::ofstream(statlog::SessionLogPath(first + d), std::ios::binary) << sessions;
      std::ofstream(statlog::RequestLogPath(first + d), std::ios::binary) << requests;
    }
  }
  ~StatOffice() {
    SetTestClock(nullptr);
    std::filesystem::remove_all(dir);
  }
};

// Counts the paints of a statistics window's grid that show its rows.
// The CPU of every thread of the program, the reader's included.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Counts the paints of a statistics window's grid that show its rows, and
// notes when the grid first painted at all (the window appeared).
class FilledPaints : public QObject {
 public:
  explicit FilledPaints(TForm3* form) : form_(form) { form->Grid->viewport()->installEventFilter(this); }
  int paints = 0;
  std::chrono::steady_clock::time_point appeared{};

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::Paint) return false;
    if (appeared == std::chrono::steady_clock::time_point{}) appeared = std::chrono::steady_clock::now();
    if (form_->Grid->DataRowCount() > 0 && !form_->Reading) ++paints;
    return false;
  }

 private:
  TForm3* form_;
};

// From the double click on the users page (the window made for the row) to
// the window painted with its figures: wall time; as counters the main
// thread's own CPU, the CPU of all threads (the read's included), the time
// until the window first painted, and the worst run. Arg 0: a user's window; 1: the total's.
void BM_StatWindowOpenMonth(benchmark::State& state) {
  App();
  static StatOffice office;
  StatPeriod = 2;  // the month
  UserGridRow row;
  if (state.range(0) == 0) {
    row.Kind = UserGridRow::kUser;
    row.Record = Records().UsersList[7].get();
  } else {
    row.Kind = UserGridRow::kGrandTotal;
    row.Record = &GrandTotals;
  }
  const double from = static_cast<double>(office.first), to = static_cast<double>(office.first + 29);
  double cpu = 0, worst = 0, appear = 0, all = 0;
  int rows = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = bench::ThreadCpuSeconds(), p0 = ProcessCpuSeconds();
    auto* form = new TForm3(nullptr, row, QString(), QString(), from, to);
    FilledPaints painted{form};
    form->show();
    // Until the grid has painted with the month's days in it.
    // Waiting sleeps: a read on another thread wakes the loop with its rows.
    while (painted.paints == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30))
      QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    appear += std::chrono::duration<double>(painted.appeared - t0).count();
    cpu += bench::ThreadCpuSeconds() - c0;
    all += ProcessCpuSeconds() - p0;
    worst = std::max(worst, spent);
    rows = form->Grid->DataRowCount();
    state.SetIterationTime(spent);
    form->close();
    QApplication::processEvents();
  }
  state.counters["main_cpu_ms"] = cpu * 1000 / static_cast<double>(state.iterations());
  state.counters["appear_ms"] = appear * 1000 / static_cast<double>(state.iterations());
  state.counters["all_cpu_ms"] = all * 1000 / static_cast<double>(state.iterations());
  state.counters["max_ms"] = worst * 1000;
  state.counters["rows"] = rows;
}
BENCHMARK(BM_StatWindowOpenMonth)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
