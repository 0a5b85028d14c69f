// Daemonize: installs or removes the gateway's systemd service, and is that
// service when systemd runs it: it starts Quorvane from its own folder
// (or adopts the one running), watches every second that it still answers,
// and asks it to stop in order when the service stops.
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/ipc.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/text.h"

namespace {

using namespace qv;

enum class State { kStartPending, kRunning, kStopPending, kStopped };

void ReportServiceStatus(State state, int code) {
  switch (state) {
    case State::kStartPending:
      service::Notify("STATUS=Starting");
      break;
    case State::kRunning:
      service::Notify("READY=1\nSTATUS=Running");
      break;
    case State::kStopPending:
      service::Notify("STOPPING=1\nSTATUS=Stopping");
      break;
    case State::kStopped:
      service::Notify(code == 0 ? std::string("STATUS=Stopped")
                                : "STATUS=Stopped\nEXIT_STATUS=" + std::to_string(code & 0xff));
      break;
  }
}

class Runner {
 public:
  void ServiceMain() {
    // The control handler: the stop request (SIGTERM) is read by the watch.
    sigemptyset(&stopSignals_);
    sigaddset(&stopSignals_, SIGTERM);
    sigaddset(&stopSignals_, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals_, nullptr) != 0) {
      ReportServiceStatus(State::kStopped, -1);
      service::LogServiceEvent("Unable to register control handler.", LOG_ERR);
      return;
    }
    ReportServiceStatus(State::kStartPending, 0);
    stop_ = false;
    StartMainProgram();
    ReportServiceStatus(State::kRunning, 0);
    WatchMainProgram();
    ReportServiceStatus(State::kStopPending, 0);
    StopMainProgram();
    ReportServiceStatus(State::kStopped, 0);
  }

 private:
  void StartMainProgram() {
    if (auto running = ipc::Client::FindMainWindow()) {
      service::LogServiceEvent("Quorvane is running already (process " +
                                   std::to_string(running->ProcessId().value_or(0)) + "): adopted",
                               LOG_INFO);
      return;
    }
    const std::string self = service::SelfPath();
    const size_t slash = self.rfind('/');
    const std::string path = (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + "Quorvane";
    child_ = service::StartProgram(path);
    if (child_ < 0) {
      service::LogServiceEvent("Cannot start " + path + ": " + std::strerror(errno), LOG_ERR);
    } else {
      service::LogServiceEvent("Quorvane started (process " + std::to_string(child_) + ")", LOG_INFO);
    }
  }

  // Our own child counts while it runs, also before its channel is open.
  bool ChildRuns() {
    if (child_ <= 0) return false;
    int st = 0;
    const pid_t r = waitpid(child_, &st, WNOHANG);
    if (r == 0) return true;
    child_ = -1;  // ended and reaped (or not ours any more)
    return false;
  }

  void WatchMainProgram() {
    const timespec second{1, 0};
    while (!stop_) {
      siginfo_t info;
      if (sigtimedwait(&stopSignals_, &info, &second) > 0) {
        stop_ = true;  // the stop request
        break;
      }
      if (ChildRuns() || ipc::Client::FindMainWindow()) continue;
      // Gone (a failed start, or closed by the administrator): the service
      // stops with it.
      service::LogServiceEvent("Quorvane is not running: the service stops", LOG_INFO);
      break;
    }
  }

  void StopMainProgram() {
    if (auto running = ipc::Client::FindMainWindow()) running->Post(ipc::WM_APPTERMINATE, 0, 0);
    ChildRuns();  // reap it if it has ended already
  }

  sigset_t stopSignals_{};
  bool stop_ = false;
  pid_t child_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  qv::SetUpProcess();
  qv::WriteOut("- Quorvane service installer. -\r\n");
  const std::string_view arg = argc > 1 ? argv[1] : "";
  int exitCode = 0;
  if (text::SameText(arg, "/install")) {
    std::string why;
    const int r = service::InstallService(&why);
    qv::WriteOut(r == 0 ? "Install successful."
               : r == service::kErrorServiceExists ? "ERROR_SERVICE_EXISTS!" : "Install error!!");
    if (r == service::kErrorAccessDenied) {
      // Whoever could change it would run their own code as root.
      qv::WriteErrorLine("Daemonize: a root service must not run what other users can change: " + why);
      exitCode = 1;
    }
  } else if (text::SameText(arg, "/uninstall")) {
    const int r = service::UninstallService();
    qv::WriteOut(r == 0 ? "Uninstall successful."
               : r == service::kErrorServiceDoesNotExist ? "ERROR_SERVICE_DOES_NOT_EXIST!" : "Uninstall error!");
  } else {
    qv::WriteOut("\r\nDaemonize /install\r\nDaemonize /uninstall");
    // From a console there is no service to be.
    if (service::UnderServiceManager()) Runner().ServiceMain();
  }
  service::CloseServiceLog();
  return exitCode;
}
