#include "proxy/dialup/dialup_thread.h"

#include <algorithm>
#include <chrono>

#include "core/fatal.h"
#include "core/live.h"
#include "core/logs.h"
#include "core/records.h"
#include "core/settings.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "proxy/connection.h"
#include "proxy/identify.h"

namespace qv {
namespace {

constexpr int kTurnMs = 100;
constexpr int kNoLibraryMs = 500;
constexpr int kTextLayerMissing = 990;

bool AnyConnections() {
  RecursiveGuard lock(Records().hMutexUsers);
  return !Live().ConnList.empty();
}

bool AnyoneWaits() {
  RecursiveGuard lock(Records().hMutexUsers);
  for (const TProxyThread* c : Live().ConnList)
    if (c->WaitDialUp.load()) return true;
  return false;
}

// Every waiting connection is released after an attempt, whatever came of it.
void ReleaseWaiters() {
  RecursiveGuard lock(Records().hMutexUsers);
  for (TProxyThread* c : Live().ConnList) c->WaitDialUp.store(0);
}

int64_t WholeSecondsSince(int64_t then) { return ElapsedMs(PerfCounter(), then) / 1000; }

}  // namespace

std::string DialUpLogLine(bool connect, const std::string& result, int64_t t) {
  std::string event = connect ? "DIALUP_CONNECT: " + result : std::string("DIALUP_DISCONNECT");
  return LogField(event) + ", , , " + FormatLogStamp(t) + ", , , ";
}

TDialUpThread::TDialUpThread(Loader loader) : loader_(std::move(loader)) {}

TDialUpThread::~TDialUpThread() { Stop(); }

void TDialUpThread::Start() {
  if (thread_.joinable()) return;
  terminated_.store(false);
  running_.store(true);
  thread_ = std::thread([this] {
    Execute();
    running_.store(false);
  });
}

void TDialUpThread::RequestStop() {
  {
    std::lock_guard<std::mutex> lk(waitMutex_);
    terminated_.store(true);
  }
  wake_.notify_all();
}

void TDialUpThread::Stop() {
  RequestStop();
  if (thread_.joinable()) thread_.join();
}

void TDialUpThread::LoadRasApi() {
  std::lock_guard<std::mutex> lk(apiMutex_);
  if (api_ || loadFailed_.load()) return;
  api_ = std::shared_ptr<ras::RasApi>(loader_());
  if (!api_) {
    loadFailed_.store(true);
    // Said once; the gateway goes on serving what needs no line.
    std::string text = LoadStr(kTextLayerMissing);
    std::replace(text.begin(), text.end(), '\n', ' ');
    WriteErrorLine("Quorvane: " + text::ForTerminal(text));
  }
}

std::shared_ptr<ras::RasApi> TDialUpThread::Api() {
  std::lock_guard<std::mutex> lk(apiMutex_);
  return api_;
}

bool TDialUpThread::GetRasEntries(std::vector<std::string>& names) {
  names.clear();
  if (loadFailed_.load()) return false;
  LoadRasApi();
  const auto api = Api();
  if (!api) return false;
  api->RasEnumEntries(names);
  return true;
}

void TDialUpThread::SetConn(ras::RasHandle conn) {
  conn_ = conn;
  DialUpLineUp.store(conn != 0);
}

void TDialUpThread::LogDialUp(bool connect, uint32_t code) {
  std::string result;
  if (connect) {
    const auto api = Api();
    result = code == 0 ? std::string("OK") : api ? api->RasGetErrorString(code) : std::to_string(code);
    if (result.size() > 511) result.resize(511);
  }
  const int64_t t = LocalNow();
  const std::string line = DialUpLogLine(connect, result, t);
  const auto append = [line, t] { AppendSessionLog(line, t); };
  if (!RunOnMainThread(append)) append();
}

int TDialUpThread::Turn() {
  Step.store(1);
  const auto settings = Settings();
  // Loaded once dialling is on, at the start or after a reload turned it on.
  if (settings->EnableDialUp) LoadRasApi();
  const auto api = Api();
  if (!api) return kNoLibraryMs;
  DialerRunning.store(true);

  Step.store(2);
  const bool busy = AnyConnections();
  if (busy) {
    lastBusy_ = PerfCounter();
  } else {
    failedDial_ = 0;  // nobody is left waiting for a retry
  }

  Step.store(3);
  if (settings->EnableDialUp && conn_ == 0) {
    if (failedDial_ == 0) {
      if (AnyoneWaits()) {
        Step.store(4);
        ras::RasHandle conn = 0;
        uint32_t result = api->RasDial(settings->DialUpConnection, settings->DialUpUser,
                                       settings->DialUpPassword, conn, [this] { return terminated_.load(); });
        ReleaseWaiters();
        if (result == 0) {
          SetConn(conn);
        } else {
          if (conn != 0) api->RasHangUp(conn);
          SetConn(0);
          if (result == ras::kPortNotAvailable) {
            // Another program may have the entry up already: take it over.
            std::vector<ras::RasConnection> live;
            result = api->RasEnumConnections(live);
            for (const auto& l : live) {
              if (l.entry == settings->DialUpConnection) {
                SetConn(l.handle);
                break;
              }
            }
            if (conn_ == 0 && result == 0) result = ras::kPortNotAvailable;
          }
          if (result != 0 || conn_ == 0) failedDial_ = PerfCounter();
        }
        LogDialUp(true, result);
      }
    } else if (WholeSecondsSince(failedDial_) > settings->DialUpWaitRepet) {
      failedDial_ = 0;
    }
  }

  Step.store(5);
  if (conn_ != 0) {
    uint32_t state = 0;
    api->RasGetConnectStatus(conn_, state);
    if (state != ras::kConnected) {
      // The line dropped by itself: released without a line in the log.
      api->RasHangUp(conn_);
      SetConn(0);
    }
  }

  Step.store(6);
  if ((!settings->EnableDialUp || !busy) && conn_ != 0) {
    if (settings->EnableDialUp && WholeSecondsSince(lastBusy_) <= settings->DialUpIdleTime) return kTurnMs;
    api->RasHangUp(conn_);
    SetConn(0);
    LogDialUp(false, 0);
  }
  return kTurnMs;
}

void TDialUpThread::Finish() {
  const auto api = Api();
  if (api && conn_ != 0) {
    api->RasHangUp(conn_);
    SetConn(0);
    LogDialUp(false, 0);
  }
  DialerRunning.store(false);
}

void TDialUpThread::Execute() {
  try {
    lastBusy_ = PerfCounter();
    while (!terminated_.load()) {
      const int ms = Turn();
      std::unique_lock<std::mutex> lk(waitMutex_);
      wake_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return terminated_.load(); });
    }
    Finish();
  } catch (...) {
    terminated_.store(true);
    DialerRunning.store(false);
    ReportException(std::current_exception(), "DialUp", Step.load());
  }
}

}  // namespace qv
