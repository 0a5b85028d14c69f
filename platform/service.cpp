/*
 * Installs and removes the systemd unit that runs this program, and talks to systemd and syslog
 * while it runs. InstallService takes its settings from the environment and, for a root service,
 * refuses when OpenToOthers finds files root would run open to other users. It then renders the
 * unit with UnitText, creates the file exclusively and runs systemctl daemon-reload and enable
 * through RunProgram, removing the file again when enable fails. UninstallService stops, disables
 * and unlinks the unit. logOpen is the only shared state, linking LogServiceEvent to
 * CloseServiceLog.
 */
#include "platform/service.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/process.h"

namespace qv::service {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one both give an empty string.
  return v ? std::string(v) : std::string();
}

std::string UnitFile() { return std::string(kServiceName) + ".service"; }

// A value in double quotes as systemd reads it: C escapes for "\" and the
// quote, "%%" for its specifiers, "$$" where it would expand variables.
// Empty when the value cannot be written (a control character).
bool Quote(std::string_view value, bool dollars, std::string& out) {
  // On false, out already holds a partial value, so the caller drops its whole text; UnitText does
  // so by returning {}. With dollars, 50%$x becomes "50%%$$x".
  out += '"';
  for (const char ch : value) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) return false;
    if (ch == '\\' || ch == '"') out += '\\';
    if (ch == '%') out += '%';
    if (ch == '$' && dollars) out += '$';
    out += ch;
  }
  out += '"';
  return true;
}

bool UnitDirUsable(const std::string& dir) {
  struct stat st {};
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(dir.c_str(), W_OK | X_OK) == 0;
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat, so a dangling symlink still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

bool logOpen = false;

// An absolute path: a relative one is taken from the current folder, as
// the installer meant it (systemd would start the service in "/").
std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  // A relative path with no readable current folder gives an empty result.
  if (!getcwd(cwd, sizeof cwd)) return {};
  // When the current folder is "/", cwd[1] is NUL and no second slash is added: "x" becomes "/x".
  return std::string(cwd) + (cwd[1] ? "/" : "") + path;
}

std::string StripSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "/a" gives "/", "/a/b" gives "/a", and a name with no slash also gives "/".
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string FirstLine(const char* file) {
  std::string line;
  // Reads at most 255 characters of the first line; an unreadable file gives an empty string.
  if (FILE* f = std::fopen(file, "re")) {
    char buf[256];
    if (std::fgets(buf, sizeof buf, f)) line = buf;
    std::fclose(f);
  }
  return line;
}

// Inside a user namespace (an unprivileged test run) the system's root
// shows as the overflow id.
bool RootOwner(uid_t uid) {
  if (uid == 0) return true;
  // Computed once per process: a uid_map other than the identity map over all ids means a user
  // namespace; an unreadable or odd map means none.
  static const bool nested = [] {
    unsigned long inside = 1, outside = 1, count = 0;
    return std::sscanf(FirstLine("/proc/self/uid_map").c_str(), "%lu %lu %lu", &inside, &outside, &count) == 3 &&
           !(inside == 0 && outside == 0 && count == 4294967295UL);
  }();
  if (!nested) return false;
  const std::string overflow = FirstLine("/proc/sys/kernel/overflowuid");
  // Falls back to 65534 when the overflow file cannot be read.
  return uid == static_cast<uid_t>(std::strtoul(overflow.empty() ? "65534" : overflow.c_str(), nullptr, 10));
}

// An empty user means no User= line, so the service runs as root.
bool RootService(const UnitSettings& s) { return s.user.empty() || s.user == "root"; }

}  // namespace

std::string UnitDir() {
  std::string dir = Env("QUORVANE_UNIT_DIR");
  // QUORVANE_UNIT_DIR overrides the folder when set and non-empty.
  return dir.empty() ? "/etc/systemd/system" : dir;
}

std::string UnitPath() { return UnitDir() + "/" + UnitFile(); }

std::string SelfPath() {
  char buf[4096];
  // readlink adds no terminator, so the returned length bounds the string.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string UnitText(const UnitSettings& s) {
  std::string text =
      "[Unit]\n"
      "Description=" + std::string(kDisplayName) + "\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart=";
  // The program must be absolute; dollars are doubled since ExecStart would expand them.
  if (s.program.empty() || s.program[0] != '/' || !Quote(s.program, true, text)) return {};
  text += "\n";
  for (const auto& [name, value] : s.environment) {
    // Any non-absolute environment value refuses the whole unit.
    if (value.empty() || value[0] != '/') return {};
    text += "Environment=";
    // Quoted without doubling dollars.
    if (!Quote(name + "=" + value, false, text)) return {};
    text += "\n";
  }
  if (!s.workingDirectory.empty()) {
    // Taken as it stands (no quotes), with systemd's specifiers doubled;
    // blanks at either end would be lost.
    const std::string& w = s.workingDirectory;
    // Starting with "/" rules out a leading blank, so only a trailing one needs refusing.
    if (w[0] != '/' || w.back() == ' ' || w.back() == '\t') return {};
    text += "WorkingDirectory=";
    for (const char ch : w) {
      const auto u = static_cast<unsigned char>(ch);
      if (u < 0x20 || u == 0x7f) return {};
      text += ch;
      if (ch == '%') text += '%';
    }
    text += "\n";
  }
  if (!s.user.empty()) {
    // A user name is letters, digits, "_", "-" and "." (and a final "$").
    for (const char ch : s.user)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && !std::strchr("_-.$", ch)) return {};
    text += "User=" + s.user + "\n";
  }
  text +=
      // The gateway's default ports (21, 25, 53, 110) are below 1024.
      "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
      "Restart=no\n"
      "SyslogIdentifier=" + std::string(kServiceName) + "\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return text;
}

UnitSettings SettingsFromEnvironment(const std::string& program) {
  UnitSettings s;
  s.program = program;
  for (const char* name : {"QUORVANE_HOME", "QUORVANE_INI_DIR", "QUORVANE_RUNTIME_DIR"}) {
    const std::string v = Env(name);
    // Values are made absolute and stripped of trailing slashes: with the current folder /opt,
    // "data/" becomes "/opt/data".
    if (!v.empty()) s.environment.emplace_back(name, StripSlash(Absolute(v)));
  }
  const std::string home = StripSlash(Absolute(Env("QUORVANE_HOME")));
  // Without QUORVANE_HOME the service runs in the program's own folder.
  s.workingDirectory = home.empty() ? Parent(program) : home;
  s.user = Env("QUORVANE_SERVICE_USER");
  return s;
}

// Returns an empty string when the path and every folder above it are owned by root and writable
// by nobody else, or the reason otherwise. A path that does not exist yet is judged by its nearest
// existing ancestor.
std::string OpenToOthers(const std::string& path) {
  std::string p = StripSlash(Absolute(path));
  if (p.empty()) return "cannot tell where " + path + " lies";
  struct stat st {};
  while (lstat(p.c_str(), &st) != 0) {
    // Only a missing part lets the walk climb; any other error is reported.
    if (errno != ENOENT && errno != ENOTDIR) return "cannot check " + p + ": " + std::strerror(errno);
    if (p == "/") break;
    p = Parent(p);
  }
  char buf[PATH_MAX];
  // Symlinks are resolved before the walk, so the real folders are the ones checked.
  if (!realpath(p.c_str(), buf)) return "cannot check " + p + ": " + std::strerror(errno);
  for (std::string q = buf;; q = Parent(q)) {
    if (stat(q.c_str(), &st) != 0) return "cannot check " + q + ": " + std::strerror(errno);
    if (!RootOwner(st.st_uid)) return q + " belongs to another user than root (uid " + std::to_string(st.st_uid) + ")";
    // Sticky folders are exempt from the write check.
    const bool sharedTmp = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sharedTmp) {
      char mode[8];
      // Four octal digits, e.g. "0775".
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return q + " can be written by other users than root (mode " + mode + ")";
    }
    if (q == "/") return {};
  }
}

// Gives the exit code, or -1 when the spawn fails, waiting fails or the program dies by a signal.
int RunProgram(const std::vector<std::string>& argv) {
  pid_t pid = -1;
  try {
    pid = SpawnDetached({argv, std::nullopt, {}}, true, true);
  } catch (const std::system_error&) {
    return -1;
  }
  int st = 0;
  // Retries waitpid after a signal interruption.
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int InstallService(std::string* why) {
  const std::string dir = UnitDir();
  // -1 when the unit folder is missing or not writable.
  if (!UnitDirUsable(dir)) return -1;
  const std::string program = SelfPath();
  if (program.empty()) return ENOENT;
  const UnitSettings settings = SettingsFromEnvironment(program);
  if (RootService(settings)) {
    // Root runs this program, the gateway beside it and what lies in the
    // program directory (CGI programs, the configuration).
    std::vector<std::string> runs = {program, Parent(program) + "/Quorvane"};
    for (const auto& [name, value] : settings.environment)
      if (name != "QUORVANE_RUNTIME_DIR") runs.push_back(value);
    for (const std::string& path : runs) {
      std::string reason = OpenToOthers(path);
      if (reason.empty()) continue;
      if (why) *why = std::move(reason);
      return kErrorAccessDenied;
    }
  }
  const std::string text = UnitText(settings);
  if (text.empty()) return EINVAL;
  const std::string path = UnitPath();
  // O_EXCL never overwrites an existing unit, which is reported as kErrorServiceExists.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EEXIST ? kErrorServiceExists : errno;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved before close can change errno.
  const int writeErr = errno;
  const bool closed = close(fd) == 0;
  if (!written || !closed) {
    unlink(path.c_str());
    // A full write with a failed close is reported as EIO.
    return written ? EIO : writeErr;
  }
  // The reload's result is not checked.
  RunProgram({kSystemctl, "daemon-reload"});
  const int enabled = RunProgram({kSystemctl, "enable", UnitFile()});
  if (enabled != 0) {
    // Half an install would later read as "exists": take it back.
    unlink(path.c_str());
    RunProgram({kSystemctl, "daemon-reload"});
    // A failed spawn of systemctl becomes ENOENT, otherwise systemctl's own exit code is returned.
    return enabled < 0 ? ENOENT : enabled;
  }
  return 0;
}

int UninstallService() {
  const std::string dir = UnitDir();
  if (!UnitDirUsable(dir)) return -1;
  const std::string path = UnitPath();
  // A missing unit is reported before systemctl is run.
  if (!Exists(path)) return kErrorServiceDoesNotExist;
  // Stopping ends the main program through the runner; results do not matter.
  RunProgram({kSystemctl, "stop", UnitFile()});
  RunProgram({kSystemctl, "disable", UnitFile()});
  // ENOENT is tolerated when the file is already gone.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
  RunProgram({kSystemctl, "daemon-reload"});
  return 0;
}

bool UnderServiceManager() {
  // Every process of a unit has INVOCATION_ID, also a shell started from
  // one; our unit's main process alone is handed the notify socket.
  return !Env("INVOCATION_ID").empty() && !Env("NOTIFY_SOCKET").empty();
}

void Notify(std::string_view state) {
  const std::string where = Env("NOTIFY_SOCKET");
  // Only a path ("/") or an abstract name ("@") is used; anything else, or a missing variable,
  // sends nothing.
  if (where.empty() || (where[0] != '/' && where[0] != '@')) return;
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // A name too long for sun_path is dropped silently.
  if (where.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, where.data(), where.size());
  if (where[0] == '@') addr.sun_path[0] = '\0';  // an abstract name
  // The length covers only the name's bytes, with no terminator, which an abstract name needs
  // since it is not NUL-ended.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)!sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  close(fd);
}

void LogServiceEvent(const std::string& text, int priority) {
  if (!logOpen) {
    // Opened on first use only; "%s" below keeps percent signs in text from being read as a
    // format.
    openlog(kServiceName, LOG_PID, LOG_DAEMON);
    logOpen = true;
  }
  syslog(priority, "%s", text.c_str());
}

void CloseServiceLog() {
  // closelog runs only after an open, and the flag is reset so a later event opens the log again.
  if (logOpen) closelog();
  logOpen = false;
}

pid_t StartProgram(const std::string& path) {
  try {
    return SpawnDetached({{path}, std::nullopt, {}});
  } catch (const std::system_error& e) {
    // The error code is put in errno so a caller seeing -1 can read why.
    errno = e.code().value();
    return -1;
  }
}

}  // namespace qv::service
