// The program's one main-thread executor: it runs the closures that workers
// hand to the main thread, a periodic tick, and turns the stop signals
// (SIGTERM, SIGINT, SIGHUP) into a quit request. Windowless, it waits on its
// own descriptors; with a window, the window's event loop (a LoopDriver)
// watches the same descriptors and calls in here, so there is never a second
// loop beside it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/sync.h"

namespace qv {

// An event loop that carries the main loop (the window's): it watches
// WakeFd() and SignalFd() and calls OnWake, OnSignal, and OnTick every
// TickPeriod().
class LoopDriver {
 public:
  virtual ~LoopDriver() = default;
  // Runs the event loop until Quit.
  virtual void Exec() = 0;
  // Main thread: makes Exec return.
  virtual void Quit() = 0;
};

class MainLoop final : public MainThreadExecutor {
 public:
  // The constructing thread is the main thread. The stop signals must
  // already be blocked in every thread (SetUpProcess does it).
  MainLoop();
  ~MainLoop() override;
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Any thread. Runs fn on the main thread and waits; an exception thrown by
  // fn is rethrown here. False, with fn not run, once the loop is closed.
  bool CallAndWait(std::function<void()> fn) override;
  bool IsMainThread() const override;
  // Any thread: queues fn without waiting; false once closed.
  bool Post(std::function<void()> fn) override;
  // Any thread: makes Run return with this code.
  void RequestQuit(int code = 0);

  // Main thread. `fn` runs while Run or Pump runs and says how long until it
  // is wanted again; the loop waits that long, at most `longest`, so an idle
  // program sleeps instead of polling.
  using TickFn = std::function<std::chrono::milliseconds()>;
  void SetTick(std::chrono::milliseconds longest, TickFn fn);
  // Main thread. What a stop signal does; the default is RequestQuit(0).
  void SetSignalHandler(std::function<void(int)> fn);

  // Main thread: runs until a quit request, then returns its code.
  int Run();
  // Main thread: handles queued closures, the tick and signals for up to
  // `timeout` (the waits of the orderly stop call it in 10 ms steps).
  void Pump(std::chrono::milliseconds timeout);
  // Main thread: refuses every later call and fails the queued ones; a
  // worker waiting in CallAndWait returns false.
  void Close();

  // Main thread: Run hands the waiting to `driver` (nullptr: our own poll).
  // Pump keeps polling itself: the orderly stop runs outside the driver.
  void SetDriver(LoopDriver* driver) { driver_ = driver; }
  int WakeFd() const { return wakeFd_; }
  int SignalFd() const { return signalFd_; }
  bool HasTick() const { return static_cast<bool>(tick_); }
  // Main thread, called by the driver when its descriptor is readable or
  // its timer fires.
  void OnWake();
  void OnSignal();
  // Returns the wait until the next call.
  std::chrono::milliseconds OnTick();

 private:
  struct Call;
  bool Enqueue(std::shared_ptr<Call> call);
  bool QuitPending();
  std::chrono::milliseconds RunTick();
  void QuitDriverIfAsked();
  void RunOnce(std::chrono::milliseconds maxWait);
  void DrainQueue();
  void HandleSignals();

  std::thread::id mainId_;
  int wakeFd_ = -1;
  int signalFd_ = -1;
  std::mutex mu_;
  std::deque<std::shared_ptr<Call>> queue_;
  bool closed_ = false;
  bool quit_ = false;
  int quitCode_ = 0;
  std::chrono::milliseconds tickPeriod_{0};
  std::chrono::steady_clock::time_point nextTick_{};
  TickFn tick_;
  std::function<void(int)> onSignal_;
  LoopDriver* driver_ = nullptr;
};

}  // namespace qv
