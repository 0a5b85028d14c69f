#include "platform/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/console.h"

extern char** environ;

namespace qv {
namespace {

// Free memory above this at the top of a heap goes back to the system.
constexpr int kHeapTrimThreshold = 16 * 1024 * 1024;

std::atomic<bool> g_sigpipeIgnored{false};

}  // namespace

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

bool IsDescriptorShortage(int error) { return error == EMFILE || error == ENFILE; }

bool DescriptorToSpare() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  return !IsDescriptorShortage(errno);
}

uint64_t OpenFilesLimit() {
  rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return lim.rlim_cur;
}

bool SigpipeIgnored() { return g_sigpipeIgnored.load(std::memory_order_relaxed); }

void SetUpProcess() {
  // Every connection takes and frees about 30 KB; with glibc's default of
  // 128 KB, the top of a heap was handed back to the system and faulted in
  // again over and over under a stream of short connections.
  mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
  signal(SIGPIPE, SIG_IGN);
  g_sigpipeIgnored.store(true);
  // A write past the file-size limit fails with EFBIG, as any failed write,
  // instead of ending the program.
  signal(SIGXFSZ, SIG_IGN);
  const sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void ReleaseFreeMemory() { malloc_trim(0); }

void WriteOut(std::string_view text) { console::Write(console::Stream::kOut, text); }

namespace {

void WriteLine(console::Stream stream, std::string_view line) {
  std::string whole(line);
  whole += '\n';
  console::Write(stream, whole);
}

}  // namespace

void WriteErrorLine(std::string_view line) { WriteLine(console::Stream::kErr, line); }

void WriteOutputLine(std::string_view line) { WriteLine(console::Stream::kOut, line); }

namespace {

struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// No signal blocked, the stop signals, SIGPIPE and SIGXFSZ at their defaults.
void CleanSignals(posix_spawnattr_t& attr, short moreFlags) {
  sigset_t none, defaults = StopSignals();
  sigemptyset(&none);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | moreFlags);
}

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess ChildProcess::Spawn(const SpawnOptions& options) {
  if (options.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "spawn: no program");
  int inPipe[2], outPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    const int err = errno;
    close(inPipe[0]);
    close(inPipe[1]);
    throw std::system_error(err, std::generic_category(), "pipe");
  }

  SpawnAttrs sa;
  posix_spawn_file_actions_adddup2(&sa.actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&sa.actions, outPipe[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions, options.cwd.c_str());
  // The child starts with a clean signal state of its own, in its own group.
  CleanSignals(sa.attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&sa.attr, 0);

  auto argv = CStrings(options.argv);
  std::vector<char*> envp;
  if (options.env) envp = CStrings(*options.env);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &sa.actions, &sa.attr, argv.data(),
                             options.env ? envp.data() : environ);
  close(inPipe[0]);
  close(outPipe[1]);
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    throw std::system_error(rc, std::generic_category(), "cannot start " + options.argv[0]);
  }
  // Our ends never block: a child that stops reading or writing must not pin
  // the thread that serves it past its time limit.
  fcntl(inPipe[1], F_SETFL, fcntl(inPipe[1], F_GETFL) | O_NONBLOCK);
  fcntl(outPipe[0], F_SETFL, fcntl(outPipe[0], F_GETFL) | O_NONBLOCK);
  ChildProcess child;
  child.pid_ = pid;
  child.in_ = inPipe[1];
  child.out_ = outPipe[0];
  return child;
}

pid_t SpawnDetached(const SpawnOptions& options, bool searchPath, bool outputToStderr) {
  if (options.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "spawn: no program");
  SpawnAttrs sa;
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  if (outputToStderr) posix_spawn_file_actions_adddup2(&sa.actions, 2, 1);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions, options.cwd.c_str());
  CleanSignals(sa.attr, 0);
  auto argv = CStrings(options.argv);
  std::vector<char*> envp;
  if (options.env) envp = CStrings(*options.env);
  pid_t pid = -1;
  const int rc = (searchPath ? posix_spawnp : posix_spawn)(&pid, argv[0], &sa.actions, &sa.attr, argv.data(),
                                                            options.env ? envp.data() : environ);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + options.argv[0]);
  return pid;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), in_(o.in_), out_(o.out_), status_(o.status_) {
  o.pid_ = -1;
  o.in_ = o.out_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    Release();
    pid_ = o.pid_;
    in_ = o.in_;
    out_ = o.out_;
    status_ = o.status_;
    o.pid_ = -1;
    o.in_ = o.out_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { Release(); }

void ChildProcess::Release() {
  CloseStdin();
  CloseStdout();
  if (pid_ > 0 && !status_) Kill();
  pid_ = -1;
}

void ChildProcess::CloseStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void ChildProcess::CloseStdout() {
  if (out_ >= 0) close(out_);
  out_ = -1;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      return status_;
    }
    if (r < 0 && errno != EINTR) {  // not ours any more: treat as ended
      status_ = 0;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::Kill() {
  if (pid_ <= 0 || status_) return;
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = st;
}

}  // namespace qv
