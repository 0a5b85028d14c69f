#include "main/gateway.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "core/config/config_rules.h"
#include "core/config/config_settings.h"
#include "core/config/config_users.h"
#include "core/config/config_values.h"
#include "core/fatal.h"
#include "core/settings.h"
#include "core/live.h"
#include "core/logs.h"
#include "core/statistics.h"
#include "main/housekeeping.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "proxy/connection.h"
#include "proxy/dns/dns_thread.h"
#include "proxy/listener.h"

namespace qv {
namespace {

void MakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot create the folder " + path);
  // A file, a dangling link or a closed folder in its place would swallow
  // every log line without a word: the gateway still serves, but says so.
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(path.c_str(), W_OK | X_OK) == 0) return;
  WriteErrorLine("Quorvane: " + text::ForTerminal(path) +
                 " is not a folder the program can write to; nothing will be written there");
}

}  // namespace

Gateway::Gateway(MainLoop& loop) : loop_(loop) {}

Gateway::~Gateway() {
  if (started_ && !stopped_ && !FatalExit.load()) Stop();
}

void Gateway::LoadTables() {
  // Start-up only: no worker runs yet, so nothing else reads the tables.
  step_ = 7;
  LoadGroups();
  LoadUsers();  // with their tickets
  step_ = 10;
  LoadPortMaps();
  LoadPostRelays();
  step_ = 11;
  LoadSettings();  // with the interface and local-server lists
  step_ = 12;
  LoadGlobalFilters();
  step_ = 13;
  CurIdCach().store(ReadSysInt("CurIdCach", 0));
  CurIdTicket().store(ReadSysInt("CurIdTicket", 0));
}

void Gateway::Start() {
  try {
    step_ = 1;
    LoadTables();
    step_ = 15;
    const std::string home = paths::ExeDir();
    MakeFolder(home + "/Logging");
    MakeFolder(home + "/cache");
    step_ = 17;
    RecalcStatistics(0);  // the accounting month's counters, before any connection
    PurgeOldLogs();
    step_ = 26;
    auto housekeeping = std::make_shared<Housekeeping>();
    SetHousekeeping([housekeeping] { housekeeping->Timer(); });

    step_ = 27;
    // The listener first, then the other workers as they exist.
    listener_ = std::make_unique<TSerSockThread>();
    workers_.push_back({"listener", 3, [this] { listener_->Start(); },
                        [this] {
                          listener_->StopListener();
                          WaitPumping([this] { return listener_->IsStopped(); });
                          listener_.reset();
                        }});
    // It serves while EnableDns is on and looks at the setting again each turn.
    dns_ = std::make_unique<TDnsThread>();
    workers_.push_back({"dns", 2, [this] { dns_->Start(); },
                        [this] {
                          dns_->Terminate();
                          WaitPumping([this] { return dns_->IsStopped(); });
                          dns_.reset();
                        }});
    for (auto& w : workers_) w.start();
    started_ = true;
  } catch (...) {
    ReportException(std::current_exception(), "Main", step_);
  }
}

int Gateway::Run() {
  using namespace std::chrono;
  loop_.SetTick(milliseconds(10), [this] {
    if (housekeeping_) housekeeping_();
  });
  return loop_.Run();
}

void Gateway::WaitPumping(const std::function<bool()>& done) {
  // Workers may be waiting for the main thread: keep serving them.
  while (!done()) loop_.Pump(std::chrono::milliseconds(10));
}

bool Gateway::Stop() {
  if (stopped_) return true;
  stopped_ = true;
  StopAll.store(true);
  WaitPumping([] {
    RecursiveGuard lock(Records().hMutexUsers);
    return Live().ConnList.empty() && Live().ConnThreads.load() == 0;
  });
  std::stable_sort(workers_.begin(), workers_.end(),
                   [](const Worker& a, const Worker& b) { return a.stopOrder < b.stopOrder; });
  for (auto& w : workers_) w.stop();
  workers_.clear();
  // Every other thread has ended: the open sessions get their lines.
  CloseAllSessions();
  return SaveAllTickets();
}

void Gateway::RequestTerminate() { loop_.RequestQuit(0); }

void Gateway::RequestConfigReload(const std::string& path) {
  loop_.Post([path] { ApplyConfigFile(path); });
}

}  // namespace qv
