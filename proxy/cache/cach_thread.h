// The cache maintenance thread: it keeps the cache list and the cache
// folder consistent. Each pass records the size of every object file,
// deletes files that no record names (never one a connection is still
// writing) or that are too large, evicts the least recently used objects
// when the cache is over its size limit, drops invalidated, missing and
// expired records, saves a changed list (at most about once a second) and
// gives back unused list space. Passes start at most once a second, and
// the scan pauses between batches of files rather than after each one, so
// a pass over 100,000 files takes seconds and little of a core.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace qv {

class TCachThread {
 public:
  // Loads "cache.lst" of the cache folder into the shared list.
  TCachThread();
  TCachThread(const TCachThread&) = delete;
  TCachThread& operator=(const TCachThread&) = delete;

  // Runs Execute on a thread of its own.
  void Start();
  // Asks the thread to end; Ended() turns true once it has saved the list.
  void Terminate();
  bool Ended() const { return ended_.load(); }

  // The pieces of a pass (the tests and the benchmark call them directly).
  void ScanCachDir();
  void CleanCach(int64_t now);
  // Writes a dirty list; unless forced, at most once a second. False when
  // the file could not be written (the list stays dirty).
  bool SaveCachList(bool force = false);
  void ShrinkCachList();

  int32_t Step = 0;
  // Bytes of the object files that records name, as the last scan found.
  int64_t TotalSize = 0;
  // Files per batch of the scan, and the pause between batches.
  size_t BatchFiles = 256;
  std::chrono::milliseconds BatchPause{40};

 private:
  void Execute();
  bool Terminated() const { return terminate_.load(); }
  void Pause(std::chrono::milliseconds ms);

  std::atomic<bool> terminate_{false};
  std::atomic<bool> ended_{false};
  std::mutex waitMutex_;
  std::condition_variable wake_;
  std::chrono::steady_clock::time_point lastSave_{};
};

}  // namespace qv
