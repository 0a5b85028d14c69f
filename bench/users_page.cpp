// The users page and its windows offscreen, over 500 users in 10 groups and
// a month of request logs (about 100,000 lines): the page's rebuild, the
// once-a-second re-sort while counters change, one repaint of the page;
// the hosts of the month for the total (read whole, and cancelled at once);
// one second's redraw of 20 open speed windows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QPixmap>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "core/accounting.h"
#include "core/records.h"
#include "core/statistics.h"
#include "core/statlog.h"
#include "main/pages/users/speed_form.h"
#include "main/pages/users/users_page.h"
#include "main/widgets/dgrid.h"
#include "platform/clock.h"

namespace {

using namespace qv;

constexpr int kUsers = 500;
constexpr int kGroups = 10;
constexpr int kDays = 30;
constexpr int kLinesPerDay = 3334;

// Temporary home directory made by MakeFixture and removed by main after the runs.
std::string g_dir;

QApplication& App() {
  // Built once on first call and never deleted. argc and argv are static because QApplication
  // keeps references to them for its whole life, and the platform variable is set before
  // construction so the offscreen platform is used.
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "bench-users-page";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

void MakeFixture() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  g_dir = tmpl;
  setenv("QUORVANE_HOME", g_dir.c_str(), 1);
  std::filesystem::create_directory(g_dir + "/Logging");
  std::mt19937_64 rnd(12345);
  for (int g = 0; g < kGroups; ++g) {
    // Ten groups from the default group, with ids 0..9 matching the GroupId given to users below.
    auto group = std::make_unique<tagGroupUsers>(MakeDefaultGroup());
    group->Id = static_cast<uint32_t>(g);
    group->Name = "Group " + std::to_string(g);
    Records().GroupsList.push_back(std::move(group));
  }
  for (int i = 0; i < kUsers; ++i) {
    auto u = std::make_unique<t_user>();
    char login[16];
    std::snprintf(login, sizeof login, "user%04d", i);
    u->Login = login;
    u->Name = "User " + std::to_string(i);
    // User i goes to group i % 10, so each group holds 50 users.
    u->GroupId = static_cast<uint32_t>(i % kGroups);
    u->StatMonth = {static_cast<int64_t>(rnd() % 36000000), static_cast<int64_t>(rnd() % 100000000),
                    static_cast<int64_t>(rnd() % 1000000000), static_cast<int64_t>(rnd() % 100000000), 0};
    // Fills the history with -1, then gives random values to every slot but slot 0, the cell
    // AddSample accumulates into, which counts a negative value as 0.
    FillSpeedHistory(u->SpeedHistory, -1);
    for (size_t s = 1; s < u->SpeedHistory.size(); ++s) u->SpeedHistory[s].store(static_cast<int32_t>(rnd() % 200000));
    Records().UsersList.push_back(std::move(u));
  }
  const int64_t first = statlog::DayOf({2026, 4, 1});
  for (int d = 0; d < kDays; ++d) {
    std::string text;
    for (int i = 0; i < kLinesPerDay; ++i) {
      char line[220];
      const int user = static_cast<int>(rnd() % kUsers);
      const int sec = static_cast<int>(rnd() % 86400);
      // One of 2000 hosts per line; the URL uses the same host, so the month has at most 2000
      // distinct hosts.
      const int host = static_cast<int>(rnd() % 2000);
      std::snprintf(line, sizeof line,
                    "HTTP, User %d, user%04d, 10.0.0.1, 04.%02d.26, %d:%02d:%02d, host%d.example.org, %llu, %llu, "
                    "%llu, http://host%d.example.org/page%llu.html\r\n",
                    user, user, d + 1, sec / 3600, sec / 60 % 60, sec % 60, host,
                    static_cast<unsigned long long>(rnd() % 60000), static_cast<unsigned long long>(rnd() % 5000000),
                    static_cast<unsigned long long>(rnd() % 20000), host, static_cast<unsigned long long>(rnd() % 50));
      text += line;
    }
    std::ofstream(statlog::RequestLogPath(first + d), std::ios::binary) << text;
  }
}

// The users page, built without a parent, sized and shown before any timing so the measured work
// runs on a visible widget.
struct Page {
  Page() : page(nullptr) {
    page.resize(760, 460);
    page.show();
    page.SbShowGroupsClick();
  }
  TUsersPage page;
};

void BM_PageRebuild(benchmark::State& state) {
  Page p;
  for (auto _ : state) p.page.RefreshUserGrid();
  // Items are users: 500 per rebuild.
  state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_PageRebuild)->Unit(benchmark::kMillisecond);

// What the housekeeping's second costs while traffic flows: counters change
// under the lock, then the re-sort by received bytes.
void BM_SecondResortWhileCounting(benchmark::State& state) {
  Page p;
  SortColumn = 4;
  std::mt19937_64 rnd(7);
  for (auto _ : state) {
    {
      // The lock is held only while the counters change and is released before OnSecond.
      RecursiveGuard lock(Records().hMutexUsers);
      // 50 random users gain 1500 bytes each per simulated second.
      for (int i = 0; i < 50; ++i) Records().UsersList[rnd() % kUsers]->StatMonth.BytesIn += 1500;
    }
    // Set the same way AccountBytes sets it after each charge.
    StatsChanged.store(true);
    p.page.OnSecond();
  }
  // Restores the sort column for the benchmarks that follow.
  SortColumn = 0;
}
BENCHMARK(BM_SecondResortWhileCounting)->Unit(benchmark::kMillisecond);

void BM_PageRepaint(benchmark::State& state) {
  Page p;
  for (auto _ : state) {
    // grab renders the grid into a pixmap, a full repaint without a screen; using cacheKey keeps
    // the result from being discarded.
    QPixmap shot = p.page.UserGrid->grab();
    benchmark::DoNotOptimize(shot.cacheKey());
  }
}
BENCHMARK(BM_PageRepaint)->Unit(benchmark::kMillisecond);

// A progress object whose Cancelled answer is fixed when it is built.
class Cancelling : public StatProgress {
 public:
  explicit Cancelling(bool at) : at_(at) {}
  bool Cancelled() override { return at_; }

 private:
  bool at_;
};

// The hosts of the whole month for the total row; state 1: cancelled at the
// first check, as closing the window during the read does.
void BM_HostsOfTheMonth(benchmark::State& state) {
  const double from = statlog::DateTimeOf(statlog::DayOf({2026, 4, 1}));
  const double to = statlog::DateTimeOf(statlog::DayOf({2026, 4, 30}));
  // Argument 0 never cancels and argument 1 cancels at every check.
  Cancelling progress(state.range(0) == 1);
  for (auto _ : state) {
    std::vector<st> rows;
    ReadSitesStat(false, {3}, &progress, rows, {}, from, to);
    benchmark::DoNotOptimize(rows.data());
  }
}
// Registers two runs, one per cancellation mode.
BENCHMARK(BM_HostsOfTheMonth)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One second of 20 open speed windows: the main thread's work per second.
void BM_TwentySpeedWindowsOneSecond(benchmark::State& state) {
  Page p;
  std::vector<TForm4*> forms;
  for (int i = 0; i < 20; ++i) {
    UserGridRow row;
    row.Kind = UserGridRow::kUser;
    row.Record = Records().UsersList[static_cast<size_t>(i)].get();
    // The first 20 users, each in its own parentless speed window.
    forms.push_back(new TForm4(nullptr, row));
    forms.back()->show();
  }
  for (auto _ : state) {
    p.page.DrawSpeedGraphs();
    // Delivers the repaint events queued by DrawSpeedGraphs, so their painting is part of the
    // measured second.
    QApplication::processEvents();  // the repaints they asked for
  }
  for (TForm4* f : forms) f->close();
  // No event loop runs between benchmarks, so pending deferred deletes are delivered here before
  // the next benchmark starts.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
BENCHMARK(BM_TwentySpeedWindowsOneSecond)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Noon of April 30, in seconds since the Unix epoch, installed before any fixture date is
  // computed.
  TestClock clock((statlog::DayOf({2026, 4, 30}) - statlog::kUnixEpochDay) * 86400 + 12 * 3600);
  SetTestClock(&clock);
  // The application must exist before MakeFixture and any widget the benchmarks build.
  App();
  MakeFixture();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(g_dir);
  return 0;
}
