// The gateway's life without its window: it loads the configuration into the
// shared tables, starts the worker threads in order, runs the main loop (the
// workers' calls to the main thread, the one-second housekeeping, stop and
// reload requests) and stops everything in order. The window, when it
// exists, wraps this.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc.h"
#include "platform/mainloop.h"

namespace qv {

class TCachThread;
class TSerSockThread;
class TDialUpThread;
class Housekeeping;
class TDnsThread;
class StatMailing;

class Gateway {
 public:
  explicit Gateway(MainLoop& loop);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Loads the tables, makes the folders and starts the threads. An
  // exception here is fatal (reported with the module "Main").
  void Start();
  // Runs the main loop until a stop request; returns its exit code.
  int Run();
  // The orderly stop: every connection ends, then the threads in order, and
  // the tickets and whatever else Quorvane.ini owes are written, waiting a
  // bounded time for another program to finish with the file. False when
  // something could not be written (each thing named on standard error).
  bool Stop();

  // Requests to the main loop, from any thread.
  void RequestTerminate();                        // WM_APPTERMINATE
  void RequestConfigReload(const std::string& path);  // WM_CONFIGRELOAD

  // The housekeeping: the loop calls it every 10 ms; it counts the whole
  // seconds itself.
  // `fn` returns how long until it is wanted again.
  void SetHousekeeping(std::function<std::chrono::milliseconds()> fn) { housekeeping_ = std::move(fn); }

  TSerSockThread* Listener() const { return listener_.get(); }
  TDialUpThread* DialUp() const { return dialUp_.get(); }
  // The housekeeping made by Start (nullptr before); the window hangs its
  // per-second drawing on it.
  Housekeeping* GetHousekeeping() const { return housekeepingObj_.get(); }
  int32_t Step() const { return step_; }
  // The statistics mailing, made by Start (nullptr before and after Stop).
  StatMailing* Mailing() const { return mailing_.get(); }

 private:
  // A worker thread: started in table order, stopped by ascending stopOrder
  // (dial-up, DNS, listener, cache).
  struct Worker {
    const char* name;
    int stopOrder;
    std::function<void()> start;
    std::function<void()> stop;  // returns once the thread has ended
  };
  void LoadTables();
  // The control channel's messages (its own thread): the reload and the stop.
  std::optional<uint64_t> OnControlMessage(const ipc::Message& m);
  void WaitPumping(const std::function<bool()>& done);
  bool SaveAtStop();

  MainLoop& loop_;
  int32_t step_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  std::unique_ptr<TSerSockThread> listener_;
  std::unique_ptr<TDialUpThread> dialUp_;
  std::unique_ptr<TCachThread> cache_;
  std::unique_ptr<TDnsThread> dns_;
  std::vector<Worker> workers_;
  std::function<std::chrono::milliseconds()> housekeeping_;
  std::shared_ptr<Housekeeping> housekeepingObj_;
  std::unique_ptr<ipc::Server> channel_;
  std::unique_ptr<StatMailing> mailing_;
};

}  // namespace qv
