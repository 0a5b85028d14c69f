/*
 * Tests for the platform layer's child processes, runtime folders, single-instance lock and clock.
 * The ChildProcess tests spawn real programs from /bin, feed them through the pipe descriptors the
 * object hands out, drain them with ReadAll and check the status from Wait. The path tests build
 * real folders, links and modes under a TempDir, which is removed when it goes out of scope. The
 * lock test forks so that a second process tries the same lock. The clock test installs a
 * TestClock and has to remove it with SetTestClock(nullptr) before it reads real time.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sync.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Collects what fd yields until end of file or until limit passes. Each round waits at most 100
// ms, so a quiet pipe cannot hold the loop past the limit. A failed read, such as EAGAIN on a
// non-blocking descriptor, is simply tried again on the next round.
std::string ReadAll(int fd, std::chrono::seconds limit) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 100);
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Creates a fresh folder from the template when built and removes it and everything inside when
// destroyed. mkdtemp overwrites the X's in place, which is why the template is a writable array.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/qvtest-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(ChildProcess, EchoesItsStdinThroughPipes) {
  auto child = ChildProcess::Spawn({{"/bin/cat"}, std::nullopt, {}});
  // The Cyrillic second line checks that multi-byte UTF-8 passes through both pipes unchanged.
  const std::string text = "line one\nстрока два\n";
  ASSERT_EQ(write(child.StdinFd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // Closing stdin gives cat end of file, so it flushes and exits. Without it, ReadAll would wait
  // out its whole limit.
  child.CloseStdin();
  EXPECT_EQ(ReadAll(child.StdoutFd(), std::chrono::seconds(10)), text);
  auto st = child.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st));
  EXPECT_EQ(WEXITSTATUS(*st), 0);
}

TEST(ChildProcess, GetsOnlyTheEnvironmentGivenAndNoStrayDescriptors) {
  int leaked[2];
  ASSERT_EQ(pipe(leaked), 0);  // not close-on-exec on purpose
  // The child is given only ONLY=1 as its environment, so HOME prints empty. The leaked pipe must
  // not raise its count of open descriptors.
  auto child = ChildProcess::Spawn(
      {{"/bin/sh", "-c", "echo \"$ONLY|$HOME\"; ls /proc/self/fd | wc -l"}, std::vector<std::string>{"ONLY=1"}, {}});
  const std::string out = ReadAll(child.StdoutFd(), std::chrono::seconds(10));
  close(leaked[0]);
  close(leaked[1]);
  // 0, 1, 2 and the descriptor ls opens for the listing.
  EXPECT_EQ(out, "1|\n4\n");
}

// A program that never reads its input takes what the pipe holds; the rest
// is refused at once instead of holding the writer until the program ends.
TEST(ChildProcess, WritesToAProgramThatDoesNotReadNeverBlock) {
  // Short-lived, so that a writer that does block is let go soon.
  auto child = ChildProcess::Spawn({{"/bin/sleep", "20"}, std::nullopt, {}});
  // 4 MiB is more than the pipe buffer takes, so a single write can only be accepted in part.
  const std::string big(4 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  // A partial count followed by -1 with EAGAIN shows the stdin descriptor is non-blocking. A
  // blocking one would stall here until sleep ends.
  const ssize_t taken = write(child.StdinFd(), big.data(), big.size());
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, static_cast<ssize_t>(big.size()));
  errno = 0;
  EXPECT_EQ(write(child.StdinFd(), big.data(), big.size()), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ChildProcess, KillEndsAProgramThatIgnoresItsInput) {
  // The background sleep outlives the shell's foreground one, and Kill must still end the child
  // within five seconds.
  auto child = ChildProcess::Spawn({{"/bin/sh", "-c", "sleep 1000 & sleep 1000"}, std::nullopt, {}});
  EXPECT_FALSE(child.Wait(std::chrono::milliseconds(100)).has_value());
  const auto start = std::chrono::steady_clock::now();
  child.Kill();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A zero timeout only polls, so the status has to be there already once Kill has returned.
  auto st = child.Wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFSIGNALED(*st));
}

TEST(ChildProcess, MissingProgramIsAnError) {
  EXPECT_THROW(ChildProcess::Spawn({{"/nonexistent/program"}, std::nullopt, {}}), std::system_error);
}

TEST(RuntimeDir, DefaultsOthersCannotMakeFirst) {
  // Without a given folder, root gets a fixed system path and other users get a name that carries
  // their uid. A given folder gets quorvane appended, and a trailing slash is not doubled.
  EXPECT_EQ(paths::DefaultRuntimeDir(0, ""), "/run/quorvane");  // never /tmp for root
  EXPECT_EQ(paths::DefaultRuntimeDir(1000, ""), "/tmp/quorvane-1000");
  EXPECT_EQ(paths::DefaultRuntimeDir(0, "/run/user/0/"), "/run/user/0/quorvane");
  EXPECT_EQ(paths::DefaultRuntimeDir(1000, "/run/user/1000"), "/run/user/1000/quorvane");
}

TEST(RuntimeDir, RefusesALinkAForeignOrOpenFolder) {
  TempDir tmp;
  const std::string real = (tmp.path / "real").string();
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  EXPECT_NO_THROW(paths::EnsurePrivateDir(real));

  const std::string link = (tmp.path / "link").string();
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  EXPECT_THROW(paths::EnsurePrivateDir(link), std::runtime_error);

  const std::string open = (tmp.path / "open").string();
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  // chmod runs after mkdir because the umask may already have removed the group and other bits.
  // The open mode, not the owner, is what gets this folder refused.
  chmod(open.c_str(), 0755);
  EXPECT_THROW(paths::EnsurePrivateDir(open), std::runtime_error);

  // Only root can give a folder away; elsewhere this case cannot be built.
  const std::string foreign = (tmp.path / "foreign").string();
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  if (chown(foreign.c_str(), 65534, 65534) == 0) {
    EXPECT_THROW(paths::EnsurePrivateDir(foreign), std::runtime_error);
  }

  const std::string fresh = (tmp.path / "fresh").string();
  // A missing path is created with exactly 0700 instead of being refused.
  EXPECT_NO_THROW(paths::EnsurePrivateDir(fresh));
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(InstanceLock, SecondProcessIsRefusedUntilTheFirstEnds) {
  TempDir tmp;
  const std::string dir = (tmp.path / "run").string();
  // Points the lock's runtime folder into the temporary folder, so the test never touches the real
  // one.
  setenv("QUORVANE_RUNTIME_DIR", dir.c_str(), 1);
  auto otherProcessGets = [] {
    const pid_t pid = fork();
    if (pid == 0) {
      InstanceLock lock("Quor Vane");
      // _exit reports the result as the exit code without running gtest's or the parent's exit
      // handlers in the child.
      _exit(lock.Acquired() ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  };
  {
    InstanceLock first("Quor Vane");
    ASSERT_TRUE(first.Acquired());
    EXPECT_FALSE(otherProcessGets());
  }
  // first has left its scope, so its lock is released and a new process can take it.
  EXPECT_TRUE(otherProcessGets());
  unsetenv("QUORVANE_RUNTIME_DIR");
}

TEST(Clock, TestClockDrivesEveryReading) {
  // Arguments are UTC seconds, a three-hour local offset, and a performance counter starting at
  // 5,000,000.
  TestClock fake(1'700'000'000, 3 * 3600, 5'000'000);
  SetTestClock(&fake);
  EXPECT_EQ(UtcNow(), 1'700'000'000);
  EXPECT_EQ(LocalNow(), 1'700'000'000 + 3 * 3600);
  EXPECT_EQ(PerfCounter(), 5'000'000);
  // Advance is in counter units, a million to a second. After 1,500,000 the counter reads
  // 6,500,000 and UTC has moved one whole second. Another 500,000 completes a second second.
  fake.Advance(1'500'000);
  EXPECT_EQ(PerfCounter(), 6'500'000);
  EXPECT_EQ(UtcNow(), 1'700'000'001);
  fake.Advance(500'000);
  EXPECT_EQ(UtcNow(), 1'700'000'002);
  fake.SetPerf(0);
  EXPECT_NE(PerfCounter(), 0);  // 0 means "no reading"
  SetTestClock(nullptr);
  // With the fake removed, UTC follows the system clock and the counter never runs backwards.
  EXPECT_NEAR(static_cast<double>(UtcNow()), static_cast<double>(time(nullptr)), 2.0);
  const int64_t a = PerfCounter();
  EXPECT_GE(PerfCounter(), a);
}

}  // namespace
}  // namespace qv
