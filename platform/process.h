// Process set-up of the program, and child programs started with pipes.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The signals that ask for the orderly stop: SIGTERM, SIGINT and SIGHUP (the
// terminal was closed).
sigset_t StopSignals();

// True for the errors of a call that found no descriptor to give: the
// process's own table (EMFILE) or the system's (ENFILE) is full.
bool IsDescriptorShortage(int error);
// False when no file could be opened right now for lack of descriptors.
bool DescriptorToSpare();
// The soft limit of open files of the process.
uint64_t OpenFilesLimit();

// Once, first thing in main: SIGPIPE ignored (sends report EPIPE instead),
// SIGXFSZ ignored (a write past the file-size limit reports EFBIG instead),
// the stop signals blocked (the main loop reads them; every thread started
// later inherits the block), the soft limit of open files raised to the hard one.
void SetUpProcess();
// Whether SetUpProcess has set SIGPIPE to be ignored.
bool SigpipeIgnored();

// Hands the heap's free pages back to the system, after a large passing
// use of memory (a configuration file read once).
void ReleaseFreeMemory();

// `text` on standard output as it is (no line end added).
void WriteOut(std::string_view text);

// `line` and a LF on standard error in one write, so the lines of several
// threads never mix. Once the gateway started its queues (console::Start),
// the caller never waits for a reader: see platform/console.h.
void WriteErrorLine(std::string_view line);
// The same on standard output.
void WriteOutputLine(std::string_view line);

struct SpawnOptions {
  std::vector<std::string> argv;               // argv[0] is the program path; never a shell
  std::optional<std::vector<std::string>> env;  // "NAME=value"; nullopt keeps ours
  std::string cwd;                              // empty: ours
};

// Starts a program that lives on its own (nobody reads its output): standard
// input from /dev/null, our standard output (or our standard error, when
// `outputToStderr`) and error, default signals, our process group; every
// other descriptor is close-on-exec. `searchPath`: argv[0] is looked up on
// PATH. Returns its process id, for the caller to reap; throws
// std::system_error when it cannot be started.
pid_t SpawnDetached(const SpawnOptions& options, bool searchPath = false, bool outputToStderr = false);

// A started child: its stdin and stdout are pipes held here, stderr is ours,
// every other descriptor is closed, and it leads its own process group.
// Destroying a child that still runs kills its group and reaps it.
class ChildProcess {
 public:
  // Throws std::system_error when the program cannot be started.
  static ChildProcess Spawn(const SpawnOptions& options);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t Pid() const { return pid_; }
  int StdinFd() const { return in_; }    // write end, non-blocking; -1 once closed
  int StdoutFd() const { return out_; }  // read end, non-blocking; -1 once closed
  void CloseStdin();
  void CloseStdout();

  // Waits up to `timeout` for the child to end; its wait status, or nullopt
  // while it still runs. Once reaped, the status is kept.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Kills the child's whole process group and reaps the child.
  void Kill();

 private:
  ChildProcess() = default;
  void Release();
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::optional<int> status_;
};

}  // namespace qv
