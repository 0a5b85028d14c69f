// The configuration tab of the window (offscreen) over 500 users in 25
// groups: showing the tab, deleting a user on its group's page and setting
// the group's limits for all its users. Each figure is the main thread's own
// CPU time (CLOCK_THREAD_CPUTIME_ID) for the action, its question box
// answered, and all it leaves the main thread (layouts, the paint); the
// argument 1 runs the same with accessibility on, as under a screen reader.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <QAccessible>
#include <QApplication>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/config/config_rules.h"
#include "core/records.h"
#include "main/editor/config_page.h"
#include "main/editor/filter_editor.h"
#include "main/editor/group_user_pages.h"
#include "main/editor/settings_pages.h"
#include "main/gateway.h"
#include "main/window/app.h"
#include "main/widgets/dgrid.h"
#include "main/window/mainform.h"
#include "main/window/qt_loop.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "thread_cpu.h"

namespace {

using namespace qv;

constexpr int kUsers = 500;
constexpr int kGroups = 25;

QApplication& App() {
  static QApplication* app = [] {
    SetUpProcess();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "bench-config-tab";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    PrepareApplication();
    return a;
  }();
  return *app;
}

// 25 groups and 500 users, every fifth user with limits of its own (drawn
// in blue); no service listens.
std::string MakeProgramDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  const std::string dir = tmpl;
  std::filesystem::create_directory(dir + "/run");
  std::filesystem::permissions(dir + "/run", std::filesystem::perms::owner_all);
  setenv("QUORVANE_HOME", dir.c_str(), 1);
  setenv("QUORVANE_INI_DIR", dir.c_str(), 1);
  setenv("QUORVANE_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  std::ostringstream ini;
  ini << "[System]\nEnableHTTP=0\nEnableFtp=0\nEnablePost=0\nEnableSocks5=0\nEnableDns=0\nEnableCach=0\n[Groups]\n";
  for (int g = 0; g < kGroups; ++g) {
    char key[16];
    std::snprintf(key, sizeof key, "%.8d", g);
    ini << key << "=Group " << g << "; ; 0; 0; 100; 0; 10; 0; 0; 1-24/1-24/1-24/1-24/1-24/1-24/1-24/; 0; 0; 0; 0; 0; 0; "
        << "60; 1; 1; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0;\n";
  }
  ini << "[Users]\n";
  for (int i = 0; i < kUsers; ++i)
    ini << "user" << i << "=User " << i << "; pw" << i << "; ; 0; 0; " << (i % 5 == 0 ? 200 : 100)
        << "; 0; 10; 0; 0; 1-24/1-24/1-24/1-24/1-24/1-24/1-24/; 0; 0; " << i % kGroups
        << "; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 1; 1; 0; 0; 0; 0; 0; 0; 0;\n";
  std::ofstream(dir + "/Quorvane.ini", std::ios::binary) << ini.str();
  return dir;
}

// Answers the next question box with Yes or OK as soon as it is open.
void AnswerNextBox() {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    timer->stop();
    timer->deleteLater();
    QAbstractButton* yes = box->button(QMessageBox::Yes);
    (yes ? yes : box->button(QMessageBox::Ok))->click();
  });
  timer->start(0);
}

struct Executor {
  explicit Executor(MainLoop& l) { SetMainThreadExecutor(&l); }
  ~Executor() { SetMainThreadExecutor(nullptr); }
};

// The program's window over its gateway, made once for every benchmark.
struct Window {
  Window() : dir(MakeProgramDir()) {
    form.resize(760, 520);
    form.show();
    Settle();
  }
  std::string dir;
  MainLoop loop;
  QtLoopDriver driver{loop};
  Executor executor{loop};
  Gateway gateway{loop};
  TMainFormQV form{(gateway.Start(), gateway)};
  TConfigPage& Conf() { return *form.Config(); }
  QTabWidget* Tabs() { return form.PageControl(); }
  // Everything the last step left for the main thread is done: posted
  // events, the views' delayed layouts, the paint of what changed.
  void Settle() {
    QApplication::processEvents();
    QApplication::processEvents();
  }
  void ShowConfig() {
    Tabs()->setCurrentWidget(form.Config());
    Settle();
  }
  // The tree built again from the records, then the group's page shown.
  void ShowGroup(const QString& name) {
    Conf().Tree()->setCurrentItem(Conf().Root(0));
    Conf().FillConfigTree();
    for (int i = 0; i < Conf().Root(0)->childCount(); ++i)
      if (Conf().Root(0)->child(i)->text(0) == name) Conf().Tree()->setCurrentItem(Conf().Root(0)->child(i));
  }
};

Window& TheWindow() {
  App();
  static Window* w = new Window;  // lives until the process ends, as the program's does
  return *w;
}

// With accessibility on, each event is read as a screen reader's bridge
// reads it: the object's role, name, state and number of children.
void ReadLikeABridge(QAccessibleEvent* event) {
  QAccessibleInterface* iface = event->accessibleInterface();
  if (!iface) return;
  benchmark::DoNotOptimize(iface->role());
  benchmark::DoNotOptimize(iface->text(QAccessible::Name));
  benchmark::DoNotOptimize(iface->state());
  benchmark::DoNotOptimize(iface->childCount());
}

void SetAccessibility(benchmark::State& state) {
  static const auto installed = QAccessible::installUpdateHandler(ReadLikeABridge);
  (void)installed;
  QAccessible::setActive(state.range(0) != 0);
}

void BM_ShowConfigTab(benchmark::State& state) {
  Window& w = TheWindow();
  SetAccessibility(state);
  w.ShowConfig();
  w.Conf().Tree()->setCurrentItem(w.Conf().Root(0));
  bench::MeasureCpu(
      state,
      [&] {
        w.Tabs()->setCurrentIndex(0);
        w.Settle();
      },
      [&] { w.ShowConfig(); });
  QAccessible::setActive(false);
}
BENCHMARK(BM_ShowConfigTab)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A user of "Group 3" is deleted from its group's page (the question
// answered); the setup brings it back.
void BM_DeleteUser(benchmark::State& state) {
  Window& w = TheWindow();
  SetAccessibility(state);
  w.ShowConfig();
  QListWidget* users = w.Conf().GroupPage()->Users();
  bench::MeasureCpu(
      state,
      [&] {
        {
          RecursiveGuard lock(Records().hMutexUsers);
          for (auto& u : Records().UsersList) u->Deleted = 0;
        }
        w.ShowGroup(QStringLiteral("Group 3"));
        users->setCurrentRow(users->count() / 2);
        w.Settle();
      },
      [&] {
        AnswerNextBox();
        w.Conf().GroupPage()->BtDelUserClick();
        w.Settle();
      });
  QAccessible::setActive(false);
}
BENCHMARK(BM_DeleteUser)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// "Group 7" sets its limits for its 20 users (the question answered), four
// of which had limits of their own.
void BM_SetGroupLimitsForAllUsers(benchmark::State& state) {
  Window& w = TheWindow();
  SetAccessibility(state);
  w.ShowConfig();
  bench::MeasureCpu(
      state,
      [&] {
        {
          RecursiveGuard lock(Records().hMutexUsers);
          for (auto& u : Records().UsersList)
            if (u->GroupId == 7) u->MaxMonthMb = u->Login.back() % 5 == 0 ? 200 : 100;
        }
        w.ShowGroup(QStringLiteral("Group 7"));
        w.Settle();
      },
      [&] {
        AnswerNextBox();
        w.Conf().GroupPage()->BtSetUsersGroupClick();
        w.Settle();
      });
  QAccessible::setActive(false);
}
BENCHMARK(BM_SetGroupLimitsForAllUsers)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A filter string of `count` entries of every type, every seventh one
// switched off; variant 1 has its first entry switched on.
std::string FilterListOf(int count, const char* stem, int variant = 0) {
  std::vector<tagFilterCnf> entries;
  entries.reserve(count);
  for (int i = 0; i < count; ++i)
    entries.push_back({stem + std::to_string(i) + ".example.com", static_cast<uint8_t>(i % 4), i % 7 == 0});
  if (variant == 1) entries[0].Off = 0;
  return FormatFilterList(true, entries);
}

constexpr int kFilterPage = 4;
constexpr int kAllowEntries = 30000;

// The global lists hold `deny` entries and 30,000 allowed ones.
void SetGlobalFilters(int deny, int variant = 0) {
  static std::map<std::pair<int, int>, std::pair<std::string, std::string>> made;
  auto& lists = made[{deny, variant}];
  if (lists.first.empty()) lists = {FilterListOf(deny, "ads", variant), FilterListOf(kAllowEntries, "ok")};
  RecursiveGuard lock(Records().hMutexUsers);
  Records().GlobalFilters = lists.first;  // compiled only when it differs
  Records().GlobalFiltersW = lists.second;
}

// The global filter page shown from the groups page, its deny list of
// `range(0)` entries; with `range(1)` 1 the live list changed since the page
// was shown last (a quick add from the monitor), so it is read whole again.
void BM_ShowFilterPage(benchmark::State& state) {
  Window& w = TheWindow();
  w.ShowConfig();
  const int entries = static_cast<int>(state.range(0));
  SetGlobalFilters(entries);
  int variant = 0;
  bench::MeasureCpu(
      state,
      [&] {
        w.Conf().Tree()->setCurrentItem(w.Conf().Root(0));
        if (state.range(1) != 0) SetGlobalFilters(entries, variant ^= 1);
        w.Settle();
      },
      [&] {
        w.Conf().Tree()->setCurrentItem(w.Conf().Root(kFilterPage));
        w.Settle();
      });
  state.counters["rows"] = w.Conf().Page(kFilterPage)->findChild<TDGrid*>()->DataRowCount();
}
BENCHMARK(BM_ShowFilterPage)
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Args({300000, 0})
    ->Args({300000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One deny entry in the middle switched on or off, then the Apply: the
// file written, the lists made live, the page filled again.
void BM_ApplySwitchedFilter(benchmark::State& state) {
  Window& w = TheWindow();
  w.ShowConfig();
  SetGlobalFilters(static_cast<int>(state.range(0)));
  w.Conf().Tree()->setCurrentItem(w.Conf().Root(kFilterPage));
  w.Settle();
  auto* panel = w.Conf().Page(kFilterPage)->findChild<TFilterPanel*>();
  bench::MeasureCpu(
      state,
      [&] {
        panel->Grid()->SetDataRow(panel->Grid()->DataRowCount() / 2);
        panel->Execute(3);
        w.Conf().MarkConfigChanged(1);
        w.Settle();
      },
      [&] {
        if (!w.Conf().ApplyConfigPage()) std::abort();
        w.Settle();
      });
  // The lists as they were, for the benchmarks after.
  w.Conf().Tree()->setCurrentItem(w.Conf().Root(0));
  SetGlobalFilters(static_cast<int>(state.range(0)));
}
BENCHMARK(BM_ApplySwitchedFilter)->Arg(100000)->Arg(300000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
