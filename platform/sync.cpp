#include "platform/sync.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "platform/paths.h"
#include "platform/process.h"

namespace qv {

RecursiveMutex::RecursiveMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

RecursiveMutex::~RecursiveMutex() { pthread_mutex_destroy(&mutex_); }

// Only the owner can find its own id in owner_, so a relaxed look suffices.
void RecursiveMutex::lock() {
  const pthread_t self = pthread_self();
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return;
  }
  pthread_mutex_lock(&mutex_);
  owner_.store(self, std::memory_order_relaxed);
  depth_ = 1;
}

bool RecursiveMutex::try_lock() {
  const pthread_t self = pthread_self();
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return true;
  }
  if (pthread_mutex_trylock(&mutex_) != 0) return false;
  owner_.store(self, std::memory_order_relaxed);
  depth_ = 1;
  return true;
}

void RecursiveMutex::unlock() {
  if (--depth_ > 0) return;
  owner_.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&mutex_);
}

namespace {

std::atomic<MainThreadExecutor*> g_executor{nullptr};

thread_local int g_drainDepth = 0;
constexpr int kMaxDrainFlushes = 8;
std::atomic<void (*)()> g_drainFlushes[kMaxDrainFlushes] = {};

void* ThreadEntry(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

void StartThread(std::function<void()> body, size_t stackBytes) {
  constexpr size_t kMinStack = 256 * 1024;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, stackBytes < kMinStack ? kMinStack : stackBytes);

  // The new thread inherits this mask: the stop signals are the main loop's.
  sigset_t old;
  const sigset_t stopSignals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSignals, &old);

  auto* arg = new std::function<void()>(std::move(body));
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, ThreadEntry, arg);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    throw std::system_error(rc, std::generic_category(), "cannot start a thread");
  }
}

void ScheduleAsBatch() {
  const sched_param none{};
  sched_setscheduler(0, SCHED_BATCH, &none);  // 0: the calling thread
}

void SetMainThreadExecutor(MainThreadExecutor* executor) { g_executor.store(executor); }

MainDrain::MainDrain() { ++g_drainDepth; }

MainDrain::~MainDrain() {
  --g_drainDepth;
  Flush();
}

bool MainDrain::Active() { return g_drainDepth > 0; }

void MainDrain::Flush() {
  for (auto& slot : g_drainFlushes)
    if (void (*fn)() = slot.load()) fn();
}

void MainDrain::AddFlush(void (*fn)()) {
  for (auto& slot : g_drainFlushes) {
    void (*expected)() = nullptr;
    if (slot.compare_exchange_strong(expected, fn) || expected == fn) return;
  }
  std::abort();  // more kinds of gathered work than slots: a programming error
}

bool RunOnMainThread(std::function<void()> fn) {
  MainThreadExecutor* ex = g_executor.load();
  if (!ex) return false;
  if (ex->IsMainThread()) {
    fn();
    return true;
  }
  return ex->CallAndWait(std::move(fn));
}

bool PostToMainThread(std::function<void()> fn) {
  MainThreadExecutor* ex = g_executor.load();
  return ex && ex->Post(std::move(fn));
}

namespace {

// The descriptor holding the lock; -1 when another process holds it.
int LockFile(const std::string& path, int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  const int err = errno;
  close(fd);
  if (err == EWOULDBLOCK) return -1;
  throw std::system_error(err, std::generic_category(), "cannot lock " + path);
}

int OpenLockFile(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

InstanceLock::InstanceLock(const std::string& name) {
  const std::string path = paths::RuntimeDir() + "/" + name + ".lock";
  const int fd = OpenLockFile(path);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open the lock file " + path);
  fd_ = LockFile(path, fd);
}

InstanceLock::InstanceLock(const std::string& name, const std::string& folder) {
  const std::string path = folder + "/" + name + ".lock";
  const int fd = OpenLockFile(path);
  if (fd < 0) {
    fd_ = kUnlocked;
    return;
  }
  fd_ = LockFile(path, fd);
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace qv
