// Connections write and enter objects while the cache thread scans the
// folder over and over: no object a record names ever loses its file, and
// look-ups always find whole records.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "proxy/cache/cach_list.h"
#include "proxy/cache/cach_thread.h"

namespace qv {
namespace {

TEST(CachListConcurrency, TheScanNeverDeletesAnObjectBeingWrittenOrEntered) {
  char tmpl[] = "/tmp/qv-cachconc-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  ASSERT_EQ(mkdir((home + "/cache").c_str(), 0755), 0);
  setenv("QUORVANE_HOME", home.c_str(), 1);
  auto s = std::make_shared<SysSettings>();
  s->CachLengthMax = 1;
  s->CachSizeMax = 100;
  SetSettings(s);

  TCachThread t;
  t.BatchFiles = 4;
  t.BatchPause = std::chrono::milliseconds(0);
  std::atomic<bool> done{false};
  std::thread scanner([&] {
    while (!done.load()) {
      t.ScanCachDir();
      t.CleanCach(1000);
    }
  });
  constexpr int kWriters = 4, kEach = 60;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < kEach; ++i) {
        const int32_t id = w * 1000 + i;
        const int fd = CreateCachFile(id);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "object", 6), 6);
        std::this_thread::yield();  // the scan may look now
        t_cach e;
        e.FileId = id;
        e.LastUse = 1000;
        e.FileSize = 6;
        const std::string url = "http://c.test/" + std::to_string(id);
        {
          Guard lock(hMutexCache);
          ASSERT_NE(CachList().Append(e, url, ""), nullptr);
        }
        close(fd);  // let go only once a record names it
        Guard lock(hMutexCache);
        const uint8_t* rec = CachList().Find(url);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(RecUrl(rec), url);
      }
    });
  }
  for (auto& w : writers) w.join();
  done.store(true);
  scanner.join();
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(access(CachFileName(w * 1000 + i).c_str(), F_OK), 0) << w << " " << i;
  }
  {
    Guard lock(hMutexCache);
    EXPECT_EQ(CachList().Count(), static_cast<size_t>(kWriters * kEach));
    CachList().Clear(false);
  }
  SetSettings(nullptr);
  unsetenv("QUORVANE_HOME");
  std::string rm = "rm -rf '" + home + "'";
  EXPECT_EQ(system(rm.c_str()), 0);
}

}  // namespace
}  // namespace qv
