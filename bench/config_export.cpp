// Export of 500 users' and their groups' settings into a file of the
// administrator's and import of that file into the live records; the
// counter "replaces" is the number of file replaces per run (one export is
// one replace, an import none).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/config/config_users.h"
#include "main/editor/config_export.h"
#include "platform/profile.h"

namespace {

using namespace qv;

std::atomic<int> g_replaces{0};
std::string g_dir;

// Setup runs once per process, since a non-empty g_dir marks it done; the ini is written into the
// temporary folder that both environment variables name before LoadGroups and LoadUsers read it,
// so this order must stay.
void MakeConfig() {
  if (!g_dir.empty()) return;
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  g_dir = tmpl;
  setenv("QUORVANE_HOME", g_dir.c_str(), 1);
  setenv("QUORVANE_INI_DIR", g_dir.c_str(), 1);
  std::ostringstream ini;
  // One group with id 00000000, then 500 user lines and 500 e-mail lines, user0 to user499.
  ini << "[Groups]\n00000000=Default; ; ; ; ; ; ; ; ; 1-24/1-24/1-24/1-24/1-24/1-24/1-24; ; ; 0; 0; 0; 0; 60; 1; 1;\n"
      << "[Users]\n";
  for (int i = 0; i < 500; ++i)
    ini << "user" << i << "=User " << i << "; pw" << i
        << "; ; ; ; ; ; 0; ; ; 1-24/1-24/1-24/1-24/1-24/1-24/1-24; ; ; 0; ; ; 0; ; ; ; ; 0; 0; ; ; ; ; ; ; 1; 1;\n";
  ini << "[EMails]\n";
  for (int i = 0; i < 500; ++i) ini << "user" << i << "=user" << i << "@office.lan; \n";
  std::ofstream(g_dir + "/Quorvane.ini", std::ios::binary) << ini.str();
  LoadGroups();
  LoadUsers();
  // Every file replace then adds one to g_replaces, whichever benchmark causes it.
  profile_testing::SetBeforeRenameHook([](const std::string&) { g_replaces.fetch_add(1); });
}

void BM_Export500Users(benchmark::State& state) {
  MakeConfig();
  const std::string file = g_dir + "/export.ini";
  g_replaces = 0;
  for (auto _ : state) {
    // The file is removed before each export so that every iteration writes it fresh rather than
    // over the last one.
    std::filesystem::remove(file);
    benchmark::DoNotOptimize(ExportUsersConfig(file));
  }
  // kAvgIterations divides the total by the iteration count: for example, 20 iterations with 20
  // replaces report 1.
  state.counters["replaces"] = benchmark::Counter(g_replaces.load(), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Export500Users)->Unit(benchmark::kMillisecond);

void BM_Import500Users(benchmark::State& state) {
  MakeConfig();
  const std::string file = g_dir + "/export.ini";
  // The import needs a file to read, and it is written before g_replaces is zeroed, so this
  // export's replace is not counted.
  ExportUsersConfig(file);
  g_replaces = 0;
  for (auto _ : state) ApplyConfigFile(file);
  state.counters["replaces"] = benchmark::Counter(g_replaces.load(), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Import500Users)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
