/*
 * Runs the cache's housekeeping on its own thread, about once a second. Each pass scans the cache
 * folder to set each record's file size and total the bytes, then evicts records by oldest use
 * while the total exceeds the configured size. It then removes records that are invalid, have no
 * file or have expired, saves the list when it changed, and shrinks its buffer. Each step takes
 * hMutexCache only briefly, so connections are not held up for a whole pass. Terminate wakes a
 * sleeping Pause at once, and Step records which stage was running if an exception ends the
 * thread.
 */
#include "proxy/cache/cach_thread.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "core/fatal.h"
#include "core/scan.h"
#include "core/settings.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "proxy/cache/cach_list.h"
#include "proxy/cache/cache_rules.h"

namespace qv {
namespace {

// The byte offset in a record where the scan writes a found file's size; -1 there means no file
// was found.
constexpr size_t kOffFileSize = 38;
constexpr auto kPassEvery = std::chrono::seconds(1);
constexpr auto kSaveEvery = std::chrono::seconds(1);
// A list changed only by uses is saved less often: a lost LastUse only
// shifts the eviction order a little.
constexpr auto kSaveUsesEvery = std::chrono::seconds(60);
// Even a pass that overran its second pauses this long before the next one.
constexpr auto kLeastPause = std::chrono::milliseconds(10);

// Local time as days since 30 December 1899.
double LocalDateTime() { return static_cast<double>(LocalNow()) / 86400.0 + 25569.0; }

}  // namespace

TCachThread::TCachThread() {
  // The list is loaded before the thread starts, under the same lock that connections use.
  Guard lock(hMutexCache);
  LoadCachList(CachList(), CachDir());
}

void TCachThread::Start() {
  StartThread([this] { Execute(); });
}

void TCachThread::Terminate() {
  {
    // The flag is set under waitMutex_, so a Pause that has just checked it cannot miss the
    // notification.
    std::lock_guard<std::mutex> lk(waitMutex_);
    terminate_.store(true);
  }
  wake_.notify_all();
}

void TCachThread::Pause(std::chrono::milliseconds ms) {
  std::unique_lock<std::mutex> lk(waitMutex_);
  wake_.wait_for(lk, ms, [this] { return terminate_.load(); });
}

void TCachThread::Execute() {
  try {
    while (!Terminated()) {
      const auto start = std::chrono::steady_clock::now();
      Step = 1;
      ScanCachDir();
      Step = 2;
      if (!Terminated()) CleanCach(UtcNow());
      Step = 3;
      SaveCachList();
      Step = 4;
      ShrinkCachList();
      Step = 5;
      const auto spent = std::chrono::steady_clock::now() - start;
      // A pass of 300 ms sleeps for 700 ms; one of 1.5 s gives a negative remainder and sleeps for
      // 10 ms.
      Pause(std::max<std::chrono::milliseconds>(
          kLeastPause, std::chrono::duration_cast<std::chrono::milliseconds>(kPassEvery - spent)));
    }
    Step = 6;
    // The final save is forced, so pending LastUse changes are also written on exit.
    SaveCachList(true);
  } catch (...) {
    // ended_ is set below whether the loop ended normally or through an exception.
    terminate_.store(true);
    ReportException(std::current_exception(), "CachThread", Step);
  }
  ended_.store(true);
}

void TCachThread::ScanCachDir() {
  {
    Guard lock(hMutexCache);
    // Every record first loses its file size; records whose file the scan does not find keep -1,
    // and CleanCach then removes them.
    CachList().ForEach([](uint8_t* rec) { PutLe32(rec + kOffFileSize, -1); });
  }
  TotalSize = 0;
  const std::string folder = CachDir();
  const int64_t maxLength = MaxObjectBytes(*Settings());
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  struct Found {
    std::string name;
    int32_t id;
    int64_t size;
  };
  std::vector<Found> batch;
  std::vector<std::pair<const Found*, bool>> doomed;  // the file, and whether a record may still claim it
  bool more = true;
  while (more && !Terminated()) {
    batch.clear();
    // Reading the directory in batches takes hMutexCache once per batch rather than once per file,
    // and lets Terminate stop a long scan between batches.
    while (batch.size() < BatchFiles) {
      const dirent* de = readdir(dir);
      if (!de) {
        more = false;
        break;
      }
      int32_t id = 0;
      struct stat st {};
      if (!ObjectFileId(de->d_name, id) || fstatat(dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode))
        continue;
      batch.push_back({de->d_name, id, static_cast<int64_t>(st.st_size)});
    }
    doomed.clear();
    {
      Guard lock(hMutexCache);
      TCachList& list = CachList();
      for (const Found& f : batch) {
        if (f.size > maxLength) {
          // Files larger than the biggest allowed object are deleted even when a record names
          // them.
          doomed.emplace_back(&f, false);
        } else if (uint8_t* rec = list.FindId(f.id)) {
          PutLe32(rec + kOffFileSize, ClampI32(f.size));
          TotalSize += f.size;
        } else {
          doomed.emplace_back(&f, true);
        }
      }
    }
    // Files are deleted outside hMutexCache, since DeleteIdleCachFile takes that lock itself; the
    // pointers in doomed stay valid because batch is not changed until the next round.
    for (const auto& [f, named] : doomed) DeleteIdleCachFile(folder + "/" + f->name, f->id, named);
    SaveCachList();
    if (more) Pause(BatchPause);
  }
  closedir(dir);
}

void TCachThread::CleanCach(int64_t now) {
  const auto settings = Settings();
  const double bytes = 1024.0 * static_cast<double>(settings->KbPerMbValue()) * settings->CachSizeMax;
  // The test !(bytes > 0) also maps NaN to 0, and values too large for int64_t are clamped before
  // conversion.
  const int64_t limit = !(bytes > 0) ? 0 : bytes >= 9e18 ? INT64_MAX : static_cast<int64_t>(bytes);
  const int64_t keepSeconds = int64_t{settings->CachTimeStored} * 3600;
  Guard lock(hMutexCache);
  TCachList& list = CachList();
  if (TotalSize > limit) {
    std::vector<std::pair<int32_t, uint8_t*>> byUse;
    byUse.reserve(list.Count());
    list.ForEach([&](uint8_t* rec) { byUse.emplace_back(DecodeCachFixed(rec).LastUse, rec); });
    // Records are sorted oldest LastUse first; the stable sort keeps list order among equal uses.
    std::stable_sort(byUse.begin(), byUse.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [lastUse, rec] : byUse) {
      // Eviction goes down to 95 % of the limit rather than just under it: with a limit of
      // 1000000, it stops at 950000 or less.
      if (TotalSize <= limit - limit / 20) break;
      list.Invalidate(rec);
      // A record whose file was not found subtracts nothing, its -1 counted as 0.
      TotalSize -= std::max<int32_t>(DecodeCachFixed(rec).FileSize, 0);
    }
  }
  list.RemoveIf([&](const uint8_t* rec) {
    const t_cach e = DecodeCachFixed(rec);
    // keepSeconds is CachTimeStored converted from hours, so a setting of 24 keeps records used
    // within the last 86400 seconds.
    return RecUrl(rec).empty() || e.FileSize == -1 || now - e.LastUse > keepSeconds;
  });
}

bool TCachThread::SaveCachList(bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - lastSave_ < kSaveEvery) return true;
  std::string image;
  {
    Guard lock(hMutexCache);
    TCachList& list = CachList();
    // When only uses changed, the list is saved only on a forced save or a minute after the last
    // one.
    if (!list.Dirty && !(list.UsesDirty && (force || now - lastSave_ >= kSaveUsesEvery))) return true;
    image = list.FileImage(LocalDateTime());
    // The flags are cleared before the write, which happens outside the lock, so any change made
    // during the write sets Dirty again for the next save.
    list.Dirty = list.UsesDirty = false;
  }
  // lastSave_ is updated even when the write fails, so the retry waits for the next interval.
  lastSave_ = now;
  if (WriteCachListFile(CachDir(), image)) return true;
  Guard lock(hMutexCache);
  CachList().Dirty = true;  // tried again at the next save
  return false;
}

void TCachThread::ShrinkCachList() {
  Guard lock(hMutexCache);
  CachList().Shrink();
}

}  // namespace qv
