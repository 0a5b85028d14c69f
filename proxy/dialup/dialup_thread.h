// Dial-on-demand: one thread dials the configured entry when a connection
// waits for the line, hangs up after a quiet period, and logs each connect
// and disconnect as a line of the day's session log.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ras.h"

namespace qv {

class TDialUpThread {
 public:
  using Loader = std::function<std::unique_ptr<ras::RasApi>()>;
  // `loader` makes the remote-access layer; nullptr from it means the layer
  // is missing.
  explicit TDialUpThread(Loader loader = [] { return ras::LoadRasApi(); });
  ~TDialUpThread();
  TDialUpThread(const TDialUpThread&) = delete;
  TDialUpThread& operator=(const TDialUpThread&) = delete;

  void Start();
  // Asks the thread to end; a line still up is then hung up and logged,
  // which waits for the main thread.
  void RequestStop();
  bool Running() const { return running_.load(); }
  // Asks and waits (joins).
  void Stop();

  // The entries that can be dialled, for the configuration page. False (and
  // no names) when the layer cannot be loaded: the page shows text 990.
  bool GetRasEntries(std::vector<std::string>& names);

  // One turn of the body; returns the milliseconds to sleep before the next.
  // Public so the state machine can be driven step by step.
  int Turn();
  // The end of the body: a line still up is hung up and logged.
  void Finish();
  bool LineUp() const { return conn_ != 0; }

  std::atomic<int32_t> Step{0};

 private:
  void Execute();
  void LoadRasApi();
  std::shared_ptr<ras::RasApi> Api();
  void LogDialUp(bool connect, uint32_t code);
  void SetConn(ras::RasHandle conn);

  Loader loader_;
  std::mutex apiMutex_;  // the configuration page may load the layer too
  std::shared_ptr<ras::RasApi> api_;
  std::atomic<bool> loadFailed_{false};
  std::atomic<bool> terminated_{false};
  // The pause between turns ends at once on a stop: no polling for it.
  std::mutex waitMutex_;
  std::condition_variable wake_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  ras::RasHandle conn_ = 0;
  int64_t failedDial_ = 0;  // performance counter of the last failed dial, 0 = none
  int64_t lastBusy_ = 0;    // the last time ConnList held a connection
};

// The session-log line of a dial-up event at local time `t`.
std::string DialUpLogLine(bool connect, const std::string& result, int64_t t);

}  // namespace qv
