// One pass of the cache maintenance thread over N object files (default
// 100,000) that the list names, in a temporary program directory: the wall
// time and the CPU time of the scan and of the cleaning, then the cost of a
// look-up in that list. A measurement, run by bench/cache.
//
// Usage: bench_cache_scan [N]
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/settings.h"
#include "platform/clock.h"
#include "proxy/cache/cach_list.h"
#include "proxy/cache/cach_thread.h"
#include "thread_cpu.h"

namespace {

std::string Url(int i) { return "http://bench.test/objects/" + std::to_string(i) + ".bin"; }

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  char tmpl[] = "/tmp/qv-bench-scan-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string home = tmpl;
  setenv("QUORVANE_HOME", home.c_str(), 1);
  mkdir((home + "/cache").c_str(), 0755);
  const std::string object = "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'x');
  TCachList list;
  const int32_t now = static_cast<int32_t>(UtcNow());
  for (int i = 0; i < n; ++i) {
    FILE* f = std::fopen(CachFileName(i).c_str(), "wb");
    if (!f) return 1;
    std::fwrite(object.data(), 1, object.size(), f);
    std::fclose(f);
    t_cach e;
    e.FileId = i;
    e.LastUse = e.Stored = now;
    e.HeaderLength = static_cast<uint16_t>(object.size() - 1024);
    e.BodyLength = 1024;
    list.Append(e, Url(i), "");
  }
  WriteCachListFile(home + "/cache", list.FileImage(0));
  auto s = std::make_shared<SysSettings>();
  s->CachSizeMax = 100000;
  s->CachLengthMax = 1;
  SetSettings(s);

  TCachThread t;  // loads the list
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = qv::bench::ThreadCpuSeconds();
  t.ScanCachDir();
  const auto wall1 = std::chrono::steady_clock::now();
  const double cpu1 = qv::bench::ThreadCpuSeconds();
  t.CleanCach(UtcNow());
  const auto wall2 = std::chrono::steady_clock::now();
  const double cpu2 = qv::bench::ThreadCpuSeconds();
  const auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
  std::printf("objects %d, listed bytes %lld\n", n, static_cast<long long>(t.TotalSize));
  std::printf("scan: wall %.2f s, cpu %.3f s (%.1f %% of one core)\n", secs(wall1 - wall0), cpu1 - cpu0,
              100.0 * (cpu1 - cpu0) / secs(wall1 - wall0));
  std::printf("clean: wall %.3f s, cpu %.3f s\n", secs(wall2 - wall1), cpu2 - cpu1);

  constexpr int kLookups = 1000000;
  const auto l0 = std::chrono::steady_clock::now();
  size_t found = 0;
  for (int i = 0; i < kLookups; ++i) {
    Guard lock(hMutexCache);
    found += CachList().Find(Url(i % n)) != nullptr;
  }
  const auto l1 = std::chrono::steady_clock::now();
  std::printf("look-up: %.0f ns each (%zu of %d found)\n", secs(l1 - l0) * 1e9 / kLookups, found, kLookups);
  std::string rm = "rm -rf '" + home + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
