/*
 * Runs closures and a periodic tick on the thread that built the loop, woken through an eventfd
 * and a signalfd. Other threads queue work with Post, or with CallAndWait, which blocks until the
 * closure has run and rethrows its exception. The loop either polls for itself in RunOnce, or a
 * driver calls OnWake, OnSignal and OnTick from its own loop. Quitting sets a flag and wakes the
 * thread; Close refuses further calls and releases waiting callers.
 */
#include "platform/mainloop.h"

#include <algorithm>

#include "platform/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>

namespace qv {

// Shared between the queue and a waiting caller, so it outlives whichever lets go first. mu, cv
// and done matter only for waited calls.
struct MainLoop::Call {
  std::function<void()> fn;
  bool waited = false;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ran = false;
  std::exception_ptr error;

  void Finish(bool didRun, std::exception_ptr e = nullptr) {
    std::lock_guard<std::mutex> lk(mu);
    done = true;
    ran = didRun;
    error = e;
    cv.notify_all();
  }
};

// When signalfd fails, wakeFd_ is closed here because a throwing constructor means the destructor
// never runs. By default a signal requests quit with code 0.
MainLoop::MainLoop() : mainId_(std::this_thread::get_id()) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  const sigset_t set = StopSignals();
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd_ < 0) {
    close(wakeFd_);
    throw std::system_error(errno, std::generic_category(), "signalfd");
  }
  onSignal_ = [this](int) { RequestQuit(0); };
}

MainLoop::~MainLoop() {
  // Close runs first so waiting callers are released before the descriptors go.
  Close();
  close(signalFd_);
  close(wakeFd_);
}

bool MainLoop::IsMainThread() const { return std::this_thread::get_id() == mainId_; }

// Only the change from empty to non-empty writes to the eventfd.
bool MainLoop::Enqueue(std::shared_ptr<Call> call) {
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return false;
    wasEmpty = queue_.empty();
    queue_.push_back(std::move(call));
  }
  // A queue that already held calls has its wake-up on the way: the main
  // thread drains until the queue is empty.
  if (wasEmpty) {
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
  return true;
}

bool MainLoop::Post(std::function<void()> fn) {
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  return Enqueue(std::move(call));
}

bool MainLoop::CallAndWait(std::function<void()> fn) {
  // On the main thread the closure runs directly; queuing it would leave the thread waiting on
  // itself.
  if (IsMainThread()) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return false;
    }
    fn();
    return true;
  }
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  call->waited = true;
  if (!Enqueue(call)) return false;
  std::unique_lock<std::mutex> lk(call->mu);
  call->cv.wait(lk, [&] { return call->done; });
  if (call->error) std::rethrow_exception(call->error);
  // False when Close dropped the call before it ran.
  return call->ran;
}

void MainLoop::RequestQuit(int code) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The first code wins until Run takes it. Example: RequestQuit(2), then RequestQuit(0), makes
    // Run return 2.
    if (!quit_) quitCode_ = code;
    quit_ = true;
  }
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

void MainLoop::SetTick(std::chrono::milliseconds longest, TickFn fn) {
  tickPeriod_ = longest;
  tick_ = std::move(fn);
  // nextTick_ is set to now, so the first tick runs on the next pass.
  nextTick_ = std::chrono::steady_clock::now();
}

std::chrono::milliseconds MainLoop::RunTick() {
  MainDrain drain;  // the tick's lines (sessions ended) go out together too
  // Example: a tick returning 0 waits 1 ms; returning 10 s with a 1 s period waits 1 s.
  return std::clamp(tick_(), std::chrono::milliseconds(1), tickPeriod_);
}

void MainLoop::SetSignalHandler(std::function<void(int)> fn) { onSignal_ = std::move(fn); }

void MainLoop::DrainQueue() {
  // The lines the closures write are gathered and written at the end.
  MainDrain drain;
  // Each call is popped under the lock and run outside it, so a closure may queue more. Calls
  // added meanwhile run in this same pass.
  for (;;) {
    std::shared_ptr<Call> call;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (queue_.empty()) return;
      call = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!call->waited) {
      call->fn();  // a posted closure's exception is the main thread's own
      continue;
    }
    // The caller goes on when Finish returns: what the closure wrote is
    // written first.
    try {
      call->fn();
      MainDrain::Flush();
      call->Finish(true);
    } catch (...) {
      MainDrain::Flush();
      call->Finish(true, std::current_exception());
    }
  }
}

void MainLoop::HandleSignals() {
  signalfd_siginfo info;
  // Reads until the non-blocking signalfd is empty, handling every pending signal.
  while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (onSignal_) onSignal_(static_cast<int>(info.ssi_signo));
  }
}

void MainLoop::RunOnce(std::chrono::milliseconds maxWait) {
  using namespace std::chrono;
  auto wait = maxWait;
  if (tick_) {
    // Rounded up: a wait cut to 0 ms would spin through the last
    // millisecond before every tick.
    const auto untilTick = ceil<milliseconds>(nextTick_ - steady_clock::now());
    // The wait is the shorter of maxWait and the time left to the tick, never below 0.
    if (untilTick < wait) wait = untilTick < milliseconds(0) ? milliseconds(0) : untilTick;
  }
  pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {signalFd_, POLLIN, 0}};
  const int n = poll(fds, 2, static_cast<int>(wait.count()));
  if (n > 0) {
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!read(wakeFd_, &v, sizeof v);
    }
    if (fds[1].revents & POLLIN) HandleSignals();
  }
  // The queue is drained even when poll timed out or failed.
  DrainQueue();
  if (tick_ && steady_clock::now() >= nextTick_) nextTick_ = steady_clock::now() + RunTick();
}

bool MainLoop::QuitPending() {
  std::lock_guard<std::mutex> lk(mu_);
  return quit_;
}

int MainLoop::Run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (quit_) {
        // The flag is cleared, so Run can be entered again later.
        quit_ = false;
        return quitCode_;
      }
    }
    if (driver_)
      driver_->Exec();
    else
      RunOnce(std::chrono::milliseconds(1000));
  }
}

void MainLoop::QuitDriverIfAsked() {
  if (driver_ && QuitPending()) driver_->Quit();
}

void MainLoop::OnWake() {
  uint64_t v;
  (void)!read(wakeFd_, &v, sizeof v);
  DrainQueue();
  QuitDriverIfAsked();
}

void MainLoop::OnSignal() {
  HandleSignals();
  QuitDriverIfAsked();
}

std::chrono::milliseconds MainLoop::OnTick() {
  const auto next = tick_ ? RunTick() : tickPeriod_;
  QuitDriverIfAsked();
  return next;
}

// RunOnce runs at least once, even with a timeout of 0.
void MainLoop::Pump(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  do {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    RunOnce(left < std::chrono::milliseconds(0) ? std::chrono::milliseconds(0) : left);
  } while (std::chrono::steady_clock::now() < end);
}

void MainLoop::Close() {
  std::deque<std::shared_ptr<Call>> pending;
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    // Posted calls are dropped unrun; waiters are finished outside the lock with ran false.
    pending.swap(queue_);
  }
  for (auto& call : pending)
    if (call->waited) call->Finish(false);
}

}  // namespace qv
