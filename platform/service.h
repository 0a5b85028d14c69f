// The system service of the gateway: a systemd unit that runs the service
// runner, the service manager's state reports, the system log and the start
// of the main program beside the runner.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::service {

inline constexpr const char* kServiceName = "QuorvaneService";
inline constexpr const char* kDisplayName = "Quorvane Service";
// What the install and removal report besides 0 and -1.
inline constexpr int kErrorServiceDoesNotExist = 1060;
inline constexpr int kErrorServiceExists = 1073;
// A root service would run what other users can change.
inline constexpr int kErrorAccessDenied = 5;

// The folder of unit files: $QUORVANE_UNIT_DIR, else /etc/systemd/system.
std::string UnitDir();
// UnitDir() + "/QuorvaneService.service".
std::string UnitPath();
// `systemctl` is looked up on PATH.
inline constexpr const char* kSystemctl = "systemctl";

// The full path of the running program.
std::string SelfPath();

struct UnitSettings {
  std::string program;                                      // absolute path, run without arguments
  std::vector<std::pair<std::string, std::string>> environment;  // NAME, absolute folder
  std::string user;                                         // empty: root
  std::string workingDirectory;                             // absolute; empty: none
};
// The unit file's text; empty when a value cannot be written into a unit
// (a control character in it, a path that is not absolute).
std::string UnitText(const UnitSettings& settings);
// What the unit carries over from the installer's environment: the
// program's folders (QUORVANE_HOME, QUORVANE_INI_DIR, QUORVANE_RUNTIME_DIR),
// a relative one taken from the current folder, and the account of
// $QUORVANE_SERVICE_USER. The service works in the program directory
// (QUORVANE_HOME, else the program's folder).
UnitSettings SettingsFromEnvironment(const std::string& program);

// Why a root service could not trust `path`: the first of it and the
// folders above it up to "/" that a user other than root could change
// (owned by another user, or writable by its group or by others, save a
// sticky folder of root's such as /tmp). A name not there yet is judged by
// the folders that would hold it. Empty when root alone can change it.
std::string OpenToOthers(const std::string& path);

// Writes the unit (never over an existing one), reloads systemd and enables
// it. 0; -1 when the unit folder cannot be used; kErrorServiceExists;
// kErrorAccessDenied (with the reason in `why`) when the service would run
// as root a program, or from a folder, that other users can change; else
// an errno or the failed systemctl's exit code (nothing is left behind).
int InstallService(std::string* why = nullptr);
// Stops, disables and removes the unit and reloads systemd. 0; -1 when the
// unit folder cannot be used; kErrorServiceDoesNotExist; else the errno of
// the removal.
int UninstallService();

// Runs a program found on PATH with standard input from /dev/null and its
// standard output sent to our standard error (ours stays the caller's);
// its exit code, or -1 when it could not be run or was killed.
int RunProgram(const std::vector<std::string>& argv);

// True when systemd started this process as the service of a notify unit.
bool UnderServiceManager();
// Reports the service's state to systemd ("READY=1", "STOPPING=1",
// "STATUS=..."); nothing when systemd does not listen.
void Notify(std::string_view state);
// One line in the system log under the service's name.
void LogServiceEvent(const std::string& text, int priority);
void CloseServiceLog();

// Starts `path` without arguments: our environment and folder, standard
// input from /dev/null, our standard output and error, default signals.
// The process id, or -1 (errno set).
pid_t StartProgram(const std::string& path);

}  // namespace qv::service
