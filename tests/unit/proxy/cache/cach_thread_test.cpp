/*
 * Drives the cache thread's folder scan and clean-up against a real cache folder, under a
 * temporary program home set through QUORVANE_HOME. The fixture writes object files by id, may
 * list them in the shared cache list under hMutexCache, and runs one pass of ScanCachDir followed
 * by CleanCach at a given time. The tests cover deleting files that no record names and files that
 * are too large, sparing a file still open from CreateCachFile, least-recently-used eviction,
 * expiry by hours, a damaged list, and saving when the thread ends.
 */
#include "proxy/cache/cach_thread.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/settings.h"
#include "proxy/cache/cach_list.h"

namespace qv {
namespace {

// A program directory of the test's own with an empty cache folder.
class CachThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-cachthread-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ASSERT_EQ(mkdir((home_ + "/cache").c_str(), 0755), 0);
    setenv("QUORVANE_HOME", home_.c_str(), 1);
    // The cache list is process-wide, so each test starts and ends with it empty.
    Guard lock(hMutexCache);
    CachList().Clear(false);
  }
  void TearDown() override {
    SetSettings(nullptr);
    unsetenv("QUORVANE_HOME");
    system(("rm -rf '" + home_ + "'").c_str());
    Guard lock(hMutexCache);
    CachList().Clear(false);
  }
  static void Configure(double sizeMax, double lengthMax, int hours) {
    auto s = std::make_shared<SysSettings>();
    s->CachSizeMax = sizeMax;
    s->CachLengthMax = lengthMax;
    s->CachTimeStored = hours;
    SetSettings(s);
  }
  // With listed false the file exists but no record names it, so the scan deletes it.
  void Object(int32_t id, size_t size, int32_t lastUse, bool listed = true) {
    std::ofstream(CachFileName(id), std::ios::binary) << std::string(size, 'o');
    if (!listed) return;
    t_cach e;
    e.FileId = id;
    e.LastUse = lastUse;
    Guard lock(hMutexCache);
    CachList().Append(e, "http://o.test/" + std::to_string(id), "");
  }
  bool Exists(const std::string& name) { return access((home_ + "/cache/" + name).c_str(), F_OK) == 0; }
  bool Listed(int32_t id) {
    Guard lock(hMutexCache);
    return CachList().Find("http://o.test/" + std::to_string(id)) != nullptr;
  }
  void Pass(TCachThread& t, int64_t now) {
    t.BatchFiles = 3;  // several batches
    t.BatchPause = std::chrono::milliseconds(1);
    t.ScanCachDir();
    t.CleanCach(now);
  }
  std::string home_;
};

TEST_F(CachThreadTest, ScanDeletesUnnamedAndTooLargeFilesButNotOnesBeingWritten) {
  Configure(10, 0.01, 24);  // objects up to 10485 bytes
  TCachThread t;  // loads the (missing) list first
  Object(1, 100, 1000);
  Object(2, 20000, 1000);          // too large, though listed
  Object(3, 100, 1000, false);     // named by nobody
  Object(0xABCDEF, 50, 1000, false);
  // notes.ch lacks the eight-hex-digit object name, so the scan leaves it alone.
  std::ofstream(home_ + "/cache/notes.ch") << "x";  // not an object name
  const int writing = CreateCachFile(4);
  ASSERT_GE(writing, 0);
  // The open descriptor keeps file 4 through this pass; once it is closed, the next pass deletes
  // it as unnamed.
  Pass(t, 1000);
  EXPECT_TRUE(Exists("00000001.ch"));
  EXPECT_FALSE(Exists("00000002.ch"));
  EXPECT_FALSE(Exists("00000003.ch"));
  EXPECT_FALSE(Exists("00ABCDEF.ch"));
  EXPECT_TRUE(Exists("notes.ch"));
  EXPECT_TRUE(Exists("00000004.ch"));  // its writer still has it
  // Only object 1 is still counted, at 100 bytes.
  EXPECT_EQ(t.TotalSize, 100);
  EXPECT_TRUE(Listed(1));
  EXPECT_FALSE(Listed(2));  // unseen: dropped
  close(writing);
  Pass(t, 1000);
  EXPECT_FALSE(Exists("00000004.ch"));
}

TEST_F(CachThreadTest, EvictionLeastRecentlyUsedFirstDownTo95PerCent) {
  Configure(0.01, 0.01, 24);  // 10485 bytes; stops at or below 9961
  TCachThread t;
  for (int i = 1; i <= 6; ++i) Object(i, 2000, 1000 + (i * 7) % 6);  // uses in a shuffled order
  // 12000 bytes exceed 10485; dropping the oldest, id 6, leaves 10000, still above 9961, so id 1
  // goes too, leaving 8000.
  Pass(t, 1100);
  EXPECT_EQ(t.TotalSize, 8000);
  // LastUse: 1 -> 1001, 2 -> 1002, 3 -> 1003, 4 -> 1004, 5 -> 1005, 6 -> 1000.
  EXPECT_FALSE(Listed(6));
  EXPECT_FALSE(Listed(1));
  for (int i = 2; i <= 6 - 1; ++i) EXPECT_TRUE(Listed(i)) << i;
  // Records leave in the first pass, and their files go in the next one, when the scan finds them
  // unnamed.
  Pass(t, 1100);
  EXPECT_FALSE(Exists("00000006.ch"));
  EXPECT_FALSE(Exists("00000001.ch"));
  EXPECT_LE(t.TotalSize, 10485 - 10485 / 20);
}

TEST_F(CachThreadTest, ObjectsUnusedLongerThanTheHoursLeave) {
  Configure(10, 1, 2);
  TCachThread t;
  // Two hours is 7200 s: unused for exactly that long stays, one second more leaves.
  Object(1, 10, 100000 - 7200);      // exactly two hours
  Object(2, 10, 100000 - 7201);
  Pass(t, 100000);
  EXPECT_TRUE(Listed(1));
  EXPECT_FALSE(Listed(2));
  Pass(t, 100000);
  EXPECT_FALSE(Exists("00000002.ch"));
}

TEST_F(CachThreadTest, ADamagedListStartsEmptyAndItsFilesGo) {
  Configure(10, 1, 24);
  {
    TCachThread first;
    Object(1, 10, 1000);
    Object(2, 10, 1000);
    ASSERT_TRUE(first.SaveCachList(true));
  }
  {
    std::fstream f(home_ + "/cache/cache.lst", std::ios::binary | std::ios::in | std::ios::out);
    // Changing the last byte breaks the saved list's sum, so the next thread starts empty and both
    // files are unnamed.
    f.seekp(-1, std::ios::end);
    f.put('!');
  }
  TCachThread t;  // loads the damaged list
  EXPECT_FALSE(Listed(1));
  Pass(t, 1000);
  EXPECT_FALSE(Exists("00000001.ch"));
  EXPECT_FALSE(Exists("00000002.ch"));
  ASSERT_TRUE(t.SaveCachList(true));  // an empty list is written over it
  TCachList back;
  LoadCachList(back, home_ + "/cache");
  EXPECT_FALSE(back.Dirty);
  EXPECT_EQ(back.Used(), 0u);
}

TEST_F(CachThreadTest, TheThreadRunsAndSavesWhenItEnds) {
  Configure(10, 1, 24);
  TCachThread t;
  Object(1, 10, static_cast<int32_t>(time(nullptr)));
  t.Start();
  t.Terminate();
  // Waits up to ten seconds, in 10 ms steps, for the thread to end.
  for (int i = 0; i < 1000 && !t.Ended(); ++i) usleep(10000);
  ASSERT_TRUE(t.Ended());
  TCachList back;
  LoadCachList(back, home_ + "/cache");
  EXPECT_NE(back.Find("http://o.test/1"), nullptr);
}

}  // namespace
}  // namespace qv
