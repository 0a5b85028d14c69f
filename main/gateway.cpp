#include "main/gateway.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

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
#include "main/mailing/stat_mailing.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "proxy/cache/cach_thread.h"
#include "proxy/cache/cache.h"
#include "proxy/connection.h"
#include "proxy/dialup/dialup_thread.h"
#include "proxy/dns/dns_thread.h"
#include "proxy/listener.h"

namespace qv {
namespace {

// How long a stop waits for another program to finish with Quorvane.ini.
constexpr std::chrono::seconds kStopWriteWait{10};

void MakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "cannot create the folder " + path);
  // A file, a dangling link or a closed folder in its place would swallow
  // every log line without a word: the gateway still serves, but says so.
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(path.c_str(), W_OK | X_OK) == 0) return;
  WriteErrorLine("Quorvane: " + text::ForTerminal(text::FromSystem(path)) +
                 " is not a folder the program can write to; nothing will be written there");
}

// Each connection holds its two sockets, and two pipes more while it relays
// through them; the logs, the listeners and the rest need a few.
void CheckOpenFilesLimit() {
  const uint64_t limit = OpenFilesLimit();
  const uint64_t least = 2 * kMaxConnections + 64, full = 6 * kMaxConnections + 64;
  if (limit >= full) return;
  WriteErrorLine("Quorvane: open files are limited to " + std::to_string(limit) + ", too few for " +
                 std::to_string(kMaxConnections) + " connections (" + std::to_string(least) + " at least, " +
                 std::to_string(full) + " to relay them all through pipes); raise it with ulimit -n");
}

// A file the program would read as empty, and then write its defaults
// into, is named before that happens.
void ReportConfigFileProblem() {
  const std::string path = ProfilePath(kIniFile);
  std::ifstream f(path, std::ios::binary);
  if (!f) return;
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::string problem = ConfigFileProblem(bytes);
  if (!problem.empty()) WriteErrorLine("Quorvane: " + text::ForTerminal(text::FromSystem(path)) + " " + problem);
}

}  // namespace

Gateway::Gateway(MainLoop& loop) : loop_(loop) {}

Gateway::~Gateway() {
  if (started_ && !stopped_ && !FatalExit.load()) Stop();
}

void Gateway::LoadTables() {
  // Start-up only: no worker runs yet, so nothing else reads the tables.
  step_ = 6;
  // A write cut short (a crash, a killed process) leaves its temporary file,
  // a copy with the scrambled passwords, beside the file.
  if (const size_t left = RemoveProfileLeftovers(kIniFile))
    WriteErrorLine("Quorvane: removed " + std::to_string(left) + " temporary file(s) of an interrupted write beside " +
                   text::ForTerminal(ProfilePath(kIniFile)));
  ReportConfigFileProblem();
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
  CurIdCach().store(ReadCurIdCach());
  CurIdTicket().store(ReadSysInt("CurIdTicket", 0));
}

void Gateway::Start() {
  try {
    step_ = 1;
    // The flag of an earlier gateway's stop in this process is not ours.
    StopAll.store(false);
    // The channel opens first: the service runner looks for it a second
    // after the start, however long loading takes. Messages wait for Run.
    try {
      channel_ = std::make_unique<ipc::Server>(
          ipc::ChannelPath(), [this](const ipc::Message& m) { return OnControlMessage(m); });
    } catch (const std::exception& e) {
      WriteErrorLine("Quorvane: the control channel cannot be opened: " + text::ForTerminal(text::ErrorText(e)));
    }
    LoadTables();
    step_ = 15;
    const std::string home = paths::ExeDir();
    MakeFolder(home + "/Logging");
    MakeFolder(home + "/cache");
    CheckOpenFilesLimit();
    step_ = 17;
    RecalcStatistics(0);  // the accounting month's counters, before any connection
    PurgeOldLogs();
    step_ = 26;
    auto housekeeping = std::make_shared<Housekeeping>();
    housekeepingObj_ = housekeeping;
    SetHousekeeping([housekeeping] { return housekeeping->Timer(); });
    mailing_ = std::make_unique<StatMailing>();

    step_ = 27;
    // The listener first, then the other workers as they exist.
    listener_ = std::make_unique<TSerSockThread>();
    workers_.push_back({"listener", 3, [this] { listener_->Start(); },
                        [this] {
                          listener_->StopListener();
                          WaitPumping([this] { return listener_->IsStopped(); });
                          listener_.reset();
                        }});
    dialUp_ = std::make_unique<TDialUpThread>();
    workers_.push_back({"dial-up", 0, [this] { dialUp_->Start(); },
                        [this] {
                          // Its last log line waits for the main thread: keep serving it.
                          dialUp_->RequestStop();
                          WaitPumping([this] { return !dialUp_->Running(); });
                          dialUp_.reset();
                        }});
    // The cache list is loaded before the first connection can look in it;
    // its thread starts after the listener and stops last.
    cache_ = std::make_unique<TCachThread>();
    workers_.push_back({"cache", 4, [this] { cache_->Start(); },
                        [this] {
                          cache_->Terminate();
                          WaitPumping([this] { return cache_->Ended(); });
                          cache_.reset();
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
  // Each part says when it is next due (whole seconds, the tree's repaint
  // while connections change), so an idle gateway wakes about twice a second.
  loop_.SetTick(seconds(1), [this] {
    milliseconds next(1000);
    if (housekeeping_) next = HousekeepingHeld.load() ? milliseconds(10) : housekeeping_();
    if (mailing_) next = std::min(next, mailing_->Timer());
    return next;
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
  mailing_.reset();  // a letter still being sent is given up
  const bool saved = SaveAtStop();
  // The program counts as running until here. A reload may be waiting for
  // this thread: keep serving until the channel's thread has ended.
  if (channel_) {
    channel_->RequestStop();
    WaitPumping([this] { return channel_->Finished(); });
    channel_.reset();
  }
  return saved;
}

bool Gateway::SaveAtStop() {
  // A write put off now would be lost with the program: wait for the other
  // writer, within a bound, and say what could not be written.
  ProfileWritesAtStop();
  const auto until = std::chrono::steady_clock::now() + kStopWriteWait;
  bool tickets = false;  // written once: nothing changes them any more
  for (;;) {
    if (!tickets) tickets = SaveAllTickets();
    const bool owed = WriteOwedProfile(kIniFile);
    if (tickets && owed) return true;
    if (!ProfileWritePutOff(kIniFile) || std::chrono::steady_clock::now() >= until) {
      if (!tickets) SayUnsavedTickets();
      for (const auto& change : KeptProfileChanges(kIniFile))
        WriteErrorLine("Quorvane: a change of " + text::ForTerminal(change) + " is not written to " +
                       text::ForTerminal(text::FromSystem(ProfilePath(kIniFile))));
      return false;
    }
    loop_.Pump(std::chrono::milliseconds(200));
  }
}

void Gateway::RequestTerminate() { loop_.RequestQuit(0); }

void Gateway::RequestConfigReload(const std::string& path) {
  loop_.Post([path] { ApplyConfigFile(path); });
}

std::optional<uint64_t> Gateway::OnControlMessage(const ipc::Message& m) {
  switch (m.msg) {
    case ipc::WM_CONFIGRELOAD: {
      // lParam names one of the sender's blocks; its text must end in NUL.
      const auto path = m.blockString(m.lParam);
      if (!path || path->empty()) return std::nullopt;
      if (m.posted) {
        RequestConfigReload(*path);
        return 0;
      }
      try {
        if (!loop_.CallAndWait([&] { ApplyConfigFile(*path); })) return std::nullopt;
      } catch (const std::exception& e) {
        WriteErrorLine("Quorvane: reload of " + text::ForTerminal(text::FromSystem(*path)) +
                       " failed: " + text::ForTerminal(text::ErrorText(e)));
        return std::nullopt;
      }
      return 0;
    }
    case ipc::WM_APPTERMINATE:
      RequestTerminate();
      return 0;
    default:
      return std::nullopt;  // nothing else is taken from outside
  }
}

}  // namespace qv
