// The gateway's clock: called every 10 ms on the main thread, it works once
// per whole second of the performance counter. It rolls the statistics over
// at midnight, shifts the speed histories, charges the time of sessions with
// connections, ends idle or closed sessions, removes idle clients, saves the
// tickets every 10 seconds and keeps the status text up to date. It reads
// the clocks through platform/clock.h, so a TestClock drives it in tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace qv {

// Set while a window's log read processes messages: the one-second work
// waits, so no session line is written into the middle of a rebuild.
inline std::atomic<bool> HousekeepingHeld{false};

class Housekeeping {
 public:
  // The timer event. A call made while one is running (from inside it)
  // returns at once.
  // Returns how long until it is wanted again: the next whole second, or
  // sooner when the timer hook asks.
  std::chrono::milliseconds Timer();

  // The status line: users' sessions, connections and, when the last 299
  // seconds have data, the average speed in KB/s.
  const std::string& StatusText() const { return status_; }

  // Called in every handled second right after the status text is made
  // (the window shows it and keeps its tray icon there).
  void SetSecondHook(std::function<void()> hook) { secondHook_ = std::move(hook); }
  // Called on every timer event, after the second's work (the window
  // repaints the connections tree there when it is dirty); returns how soon
  // it wants the next event.
  void SetTimerHook(std::function<std::chrono::milliseconds()> hook) { timerHook_ = std::move(hook); }
  // Called after the speed histories shifted, with whether the day rolled
  // over in this second (the window redraws its speed graphs and, on a new
  // day, its users page).
  void SetShiftHook(std::function<void(bool newDay)> hook) { shiftHook_ = std::move(hook); }

  // The steps of a handled second, in their order; public for the window,
  // which adds its drawing between them, and for tests.
  // True when a new day was rolled over.
  bool CheckDayChange();
  void ShiftSpeedHistory();
  // `now`: the counter reading of this pass; `seconds`: whole seconds it
  // handles; time is charged up to TickBase.
  void ClientPass(int64_t now, int64_t seconds);
  std::string BuildStatusText() const;

  int64_t TickBase() const { return tickBase_; }

 private:
  void Second(int64_t now, int64_t seconds);

  int64_t tickBase_ = 0;               // counter reading handled up to; 0 = not started
  std::optional<int64_t> lastDate_;    // local day of the last day check
  int64_t ticketSaveSeconds_ = 0;
  bool running_ = false;
  std::string status_;
  std::function<void()> secondHook_;
  std::function<std::chrono::milliseconds()> timerHook_;
  std::function<void(bool)> shiftHook_;
};

// The orderly stop, once every other thread has ended: the session line of
// every session of every client, then the tree is emptied.
void CloseAllSessions();

}  // namespace qv
