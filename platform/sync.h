// Locks, threads and the hand-over of work to the main thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace qv {

// The users lock: re-entrant, taken by scoped guards only, so every take is
// released on every path. Every worker takes it many times per connection
// for a few hundred nanoseconds: a waiter spins a little before it sleeps,
// so a short hold costs no system call on either side.
class RecursiveMutex {
 public:
  RecursiveMutex();
  ~RecursiveMutex();
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;
  void lock();
  bool try_lock();
  void unlock();

 private:
  pthread_mutex_t mutex_;
  std::atomic<pthread_t> owner_{0};
  int depth_ = 0;  // only the owner reads or writes it
};
using Mutex = std::mutex;
using RecursiveGuard = std::lock_guard<RecursiveMutex>;
using Guard = std::lock_guard<std::mutex>;

// Starts a detached thread with the given stack size (at least 256 KiB is
// used whatever is asked). The stop signals stay blocked in it. Throws
// std::system_error when the thread cannot be created.
void StartThread(std::function<void()> body, size_t stackBytes = 256 * 1024);

// Marks the calling thread as throughput work: when it wakes it no longer
// preempts the thread running on its processor, it waits for that one's turn
// to end. A busy gateway then switches far less. Best effort: where the system
// refuses, the thread stays as it was.
void ScheduleAsBatch();

// Runs `fn` on the main thread and waits for it. From the main thread itself
// it runs at once. Returns false, without running it, when no main loop takes
// calls (never started or already ended); it never hangs.
bool RunOnMainThread(std::function<void()> fn);
// Queues `fn` for the main thread without waiting (even from the main thread
// itself). False, with fn not queued, when no main loop takes calls. A
// closure still queued when the loop closes is dropped.
bool PostToMainThread(std::function<void()> fn);

// Work that the main thread gathers while it drains the queued closures (the
// log and monitor lines of connection ends) and completes in one go: at the
// end of the drain, and before a caller waiting for a closure is released.
// A scope marks the drain; scopes nest and every one flushes at its end.
class MainDrain {
 public:
  MainDrain();
  ~MainDrain();
  MainDrain(const MainDrain&) = delete;
  MainDrain& operator=(const MainDrain&) = delete;
  // Whether this thread is inside a drain.
  static bool Active();
  // Runs every flush now (they must not throw).
  static void Flush();
  // Registers a flush once; any thread, any time.
  static void AddFlush(void (*fn)());
};

// What carries RunOnMainThread: the program's own loop, later the window's.
class MainThreadExecutor {
 public:
  virtual ~MainThreadExecutor() = default;
  // Runs fn on the main thread and waits; false when refused.
  virtual bool CallAndWait(std::function<void()> fn) = 0;
  // Queues fn for the main thread; false when refused.
  virtual bool Post(std::function<void()> fn) = 0;
  virtual bool IsMainThread() const = 0;
};
// Installs the executor that RunOnMainThread uses (nullptr: none).
void SetMainThreadExecutor(MainThreadExecutor* executor);

// The single-instance lock: an flock()ed file in the runtime folder, held
// until the object is destroyed or the process ends.
class InstanceLock {
 public:
  // Throws std::runtime_error when the runtime folder cannot be used.
  explicit InstanceLock(const std::string& name);
  // The same on a file in `folder` (copies run by different users have
  // different runtime folders but may share their data). A lock file that
  // cannot be made there counts as acquired: no copy can write there either.
  InstanceLock(const std::string& name, const std::string& folder);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // False when another process holds it.
  bool Acquired() const { return fd_ >= 0 || fd_ == kUnlocked; }

 private:
  static constexpr int kUnlocked = -2;  // nothing to lock
  int fd_ = -1;
};

}  // namespace qv
