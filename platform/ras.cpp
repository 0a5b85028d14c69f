/*
 * Implements RasApi by running pppd: entries are regular files in the peers folder, and a dial
 * spawns "pppd call ENTRY updetach" with a linkname. The connection handle is the daemon pid read
 * from the pid file that PidPath expects under runDir. Status, hang-up and the connection list all
 * go back to those pid files, /proc and the kernel's interface flags. No state is kept between
 * calls beyond the paths. FindLink ties a handle to a live pid file of this layer before anything
 * is signalled, and CodeOfExit maps pppd's exit statuses to the header's result codes.
 */
#include "platform/ras.h"

#include <dirent.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/process.h"

namespace qv::ras {
namespace {

constexpr const char* kLinkPrefix = "quorvane-";
constexpr auto kDialLimit = std::chrono::seconds(180);

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // An unset or empty variable leaves the fallback.
  return v && *v ? std::string(v) : fallback;
}

// A peer file's name as pppd takes it after "call": no path, no option-like
// or hidden name, nothing a shell or a log line would read differently.
bool ValidEntry(const std::string& name) {
  // A leading "." also rejects the "." and ".." entries readdir returns; a leading "-" would be
  // taken by pppd as an option.
  if (name.empty() || name.size() > 255 || name[0] == '.' || name[0] == '-') return false;
  for (const unsigned char ch : name)
    if (ch <= ' ' || ch == '/' || ch == 0x7f) return false;
  return true;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  // At most 100 attempts, sleeping 10 ms after EAGAIN, EINTR or a zero-byte write; any other error
  // ends the write early and silently.
  for (int tries = 0; done < data.size() && tries < 100; ++tries) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// A daemon that has ended but is not reaped yet (its parent is whoever
// adopted it) counts as gone.
bool Alive(pid_t pid) {
  // EPERM means the pid exists but belongs to another user, so it still counts as present.
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t paren = stat.rfind(')');
  // The state letter follows ") ", and rfind is used because the command name may itself hold ")":
  // "12 (pppd) S ..." gives 'S'. An unreadable stat file leaves the line empty, which counts as
  // alive.
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

struct PidFile {
  pid_t pid = 0;
  std::string ifname;
};

// pppd writes the daemon's pid and, once the link is up, its interface.
bool ReadPidFile(const std::string& path, PidFile& out) {
  std::ifstream in(path);
  if (!in) return false;
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return false;
  out.pid = static_cast<pid_t>(pid);
  in >> out.ifname;
  return true;
}

// Asked of the kernel, not of sysfs, which may belong to another network
// namespace.
bool InterfaceUp(const std::string& ifname) {
  // IFNAMSIZ includes the terminator, so the name must be shorter; the zeroed request supplies the
  // NUL after memcpy.
  if (ifname.empty() || ifname.size() >= IFNAMSIZ) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req {};
  std::memcpy(req.ifr_name, ifname.data(), ifname.size());
  const bool up = ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP) != 0;
  close(fd);
  return up;
}

uint32_t CodeOfExit(int status) {
  // A pppd ended by a signal reads as a user disconnection.
  if (!WIFEXITED(status)) return kUserDisconnection;
  switch (WEXITSTATUS(status)) {
    case 2: return kCannotFindEntry;  // options of the entry refused
    case 3: return kAccessDenied;     // not allowed to run pppd
    case 6:
    case 7: return kPortNotAvailable;  // the device is locked or cannot be opened
    case 8: return kLineBusy;          // the connect script failed
    case 5: return kUserDisconnection;
    case 10:
    case 17: return kPppTerminated;
    case 11:
    case 19:
    case 21: return kAuthenticationFailure;
    case 15:
    case 16: return kRemoteDisconnection;
    default: return kCannotConnect;
  }
}

class PppRas final : public RasApi {
 public:
  explicit PppRas(PppPaths paths) : paths_(std::move(paths)) {}

  uint32_t RasEnumEntries(std::vector<std::string>& names) override {
    names.clear();
    DIR* dir = opendir(paths_.peers.c_str());
    // A missing or unreadable folder gives success with no entries.
    if (!dir) return kSuccess;  // no peers folder: no entries
    while (const dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (ValidEntry(name) && IsRegularFile(paths_.peers + "/" + name)) names.push_back(name);
    }
    closedir(dir);
    // readdir's order is unspecified, so names are sorted.
    std::sort(names.begin(), names.end());
    return kSuccess;
  }

  uint32_t RasDial(const std::string& entry, const std::string& user, const std::string& password,
                   RasHandle& conn, const std::function<bool()>& stop) override {
    // Cleared first so every failure path leaves no handle.
    conn = 0;
    if (!ValidEntry(entry) || !IsRegularFile(paths_.peers + "/" + entry)) return kCannotFindEntry;
    PidFile live;
    // A live daemon already named by this entry's pid file blocks a second dial on it.
    if (ReadPidFile(PidPath(entry), live) && Alive(live.pid)) return kPortNotAvailable;

    SpawnOptions o;
    o.argv = {paths_.pppd, "call", entry, "updetach", "linkname", kLinkPrefix + entry};
    // A user name that fails ValidUser is dropped and the dial goes on without it.
    if (!user.empty() && ValidUser(user)) {
      o.argv.push_back("user");
      o.argv.push_back(user);
    }
    // The password goes through a pipe, never the command line or the
    // environment, where other users could read it.
    if (!password.empty()) {
      // passwordfd with 0 reads the password from standard input, which is the pipe written and
      // then closed below, so the read ends at EOF.
      for (const char* a : {"plugin", "passwordfd.so", "passwordfd", "0"}) o.argv.push_back(a);
    }
    std::optional<ChildProcess> child;
    try {
      child.emplace(ChildProcess::Spawn(o));
    } catch (const std::exception&) {
      return kCannotConnect;
    }
    if (!password.empty()) WriteAll(child->StdinFd(), password);
    child->CloseStdin();
    child->CloseStdout();

    const auto deadline = std::chrono::steady_clock::now() + kDialLimit;
    std::optional<int> status;
    // Polls every 100 ms so `stop` and the 180-second limit are checked while pppd runs.
    while (!(status = child->Wait(std::chrono::milliseconds(100)))) {
      if ((stop && stop()) || std::chrono::steady_clock::now() > deadline) {
        child->Kill();
        PidFile pf;
        // The daemon may already have written its pid file; its pid goes to conn so the caller can
        // hang it up.
        if (ReadPidFile(PidPath(entry), pf) && Alive(pf.pid)) {
          conn = pf.pid;  // the caller hangs it up
        }
        return kUserDisconnection;
      }
    }
    // Death by signal or a nonzero exit is mapped by CodeOfExit.
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return CodeOfExit(*status);
    PidFile pf;
    // A clean exit with no live daemon behind its pid file still counts as a failed connection.
    if (!ReadPidFile(PidPath(entry), pf) || !Alive(pf.pid)) return kCannotConnect;
    conn = pf.pid;
    return kSuccess;
  }

  uint32_t RasGetConnectStatus(RasHandle conn, uint32_t& state) override {
    // An unknown or dead handle still returns success, with the state left disconnected.
    state = kDisconnected;
    std::string entry;
    PidFile pf;
    if (!FindLink(conn, entry, pf)) return kSuccess;
    // Connected needs both the daemon alive and its interface up.
    if (Alive(pf.pid) && InterfaceUp(pf.ifname)) state = kConnected;
    return kSuccess;
  }

  uint32_t RasHangUp(RasHandle conn) override {
    std::string entry;
    PidFile pf;
    // Only a daemon of one of our links is ever signalled.
    if (!FindLink(conn, entry, pf)) return kSuccess;
    // SIGTERM first, then up to 100 checks 50 ms apart (5 seconds), then SIGKILL.
    kill(pf.pid, SIGTERM);
    for (int i = 0; i < 100 && Alive(pf.pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (Alive(pf.pid)) kill(pf.pid, SIGKILL);
    return kSuccess;
  }

  uint32_t RasEnumConnections(std::vector<RasConnection>& list) override {
    list.clear();
    DIR* dir = opendir(paths_.runDir.c_str());
    if (!dir) return kSuccess;
    const std::string prefix = std::string("ppp-") + kLinkPrefix;
    while (const dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      // The name must be "ppp-", the prefix, at least one character, then ".pid"; the middle part
      // is the entry, as PidPath builds it.
      if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
          name.compare(name.size() - 4, 4, ".pid") != 0)
        continue;
      PidFile pf;
      if (ReadPidFile(paths_.runDir + "/" + name, pf) && Alive(pf.pid))
        list.push_back({pf.pid, name.substr(prefix.size(), name.size() - prefix.size() - 4)});
    }
    closedir(dir);
    return kSuccess;
  }

  std::string RasGetErrorString(uint32_t code) override {
    switch (code) {
      case kSuccess: return "OK";
      case kAccessDenied: return "Access is denied.";
      case kCannotFindEntry: return "The system could not find the phone book entry for this connection.";
      case kRemoteDisconnection: return "The connection was closed by the remote computer.";
      case kUserDisconnection: return "The connection was closed.";
      case kPortNotAvailable: return "The line is already in use or is not configured for dialling out.";
      case kLineBusy: return "The line is busy.";
      case kAuthenticationFailure: return "Access was denied because the user name or password is not valid.";
      case kPppTerminated: return "The PPP link control protocol was terminated.";
      case kCannotConnect: return "A connection to the remote computer could not be established.";
      // Codes without a text are reported with their number.
      default: return "Remote access error " + std::to_string(code) + ".";
    }
  }

 private:
  static bool ValidUser(const std::string& user) {
    for (const unsigned char ch : user)
      if (ch < ' ' || ch == 0x7f) return false;
    // Called only when user is non-empty, so user[0] exists.
    return user[0] != '-';
  }
  std::string PidPath(const std::string& entry) const {
    return paths_.runDir + "/ppp-" + kLinkPrefix + entry + ".pid";
  }
  bool FindLink(RasHandle conn, std::string& entry, PidFile& pf) {
    // Rejecting 0 and negatives keeps kill from ever reaching a process group.
    if (conn <= 0) return false;
    std::vector<RasConnection> list;
    RasEnumConnections(list);
    for (const auto& c : list) {
      if (c.handle != conn) continue;
      entry = c.entry;
      // The pid file is read again, so a handle is only accepted while that file still names the
      // same pid.
      return ReadPidFile(PidPath(entry), pf) && pf.pid == conn;
    }
    return false;
  }

  PppPaths paths_;
};

}  // namespace

PppPaths PppPaths::FromEnvironment() {
  PppPaths p;
  p.pppd = EnvOr("QUORVANE_PPPD", p.pppd);
  p.peers = EnvOr("QUORVANE_PPP_PEERS", p.peers);
  // Each field is replaced only by a set, non-empty variable.
  p.runDir = EnvOr("QUORVANE_PPP_RUNDIR", p.runDir);
  return p;
}

std::unique_ptr<RasApi> LoadRasApi() { return LoadRasApi(PppPaths::FromEnvironment()); }

std::unique_ptr<RasApi> LoadRasApi(const PppPaths& paths) {
  // Gives nullptr when the pppd path is not an executable regular file.
  if (access(paths.pppd.c_str(), X_OK) != 0 || !IsRegularFile(paths.pppd)) return nullptr;
  return std::make_unique<PppRas>(paths);
}

}  // namespace qv::ras
