#include "platform/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qv::console {
namespace {

using namespace std::chrono_literals;

// A pipe as small as the system allows: its reader is the test.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
    fcntl(w, F_SETPIPE_SZ, 4096);
    fcntl(r, F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  // Waits until the pipe takes nothing more: from then on, with nobody
  // reading, the writer cannot have the reader take a byte.
  bool WaitFull() {
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      pollfd p{w, POLLOUT, 0};
      if (poll(&p, 1, 0) == 0) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  // What the pipe got once the writer has written everything out.
  std::string ReadAll(QueuedWriter& writer) {
    std::string got;
    char buf[4096];
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      ssize_t n;
      while ((n = read(r, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      if (writer.Drain(0ms)) {  // its last write is in the pipe now
        while ((n = read(r, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        return got;
      }
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "the writer never wrote its queue out";
        return got;
      }
      pollfd p{r, POLLIN, 0};
      poll(&p, 1, 50);
    }
  }
};

// A reader that keeps reading, in pieces with a pause between each.
class SlowReader {
 public:
  SlowReader(int fd, size_t piece, std::chrono::milliseconds pause)
      : thread_([this, fd, piece, pause] {
          std::vector<char> buf(piece);
          while (!done_.load()) {
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n > 0) read_.append(buf.data(), static_cast<size_t>(n));
            std::this_thread::sleep_for(pause);
          }
        }) {}
  ~SlowReader() { Stop(); }
  // What it read until now, when it stops.
  std::string Stop() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
    return read_;
  }

 private:
  std::atomic<bool> done_{false};
  std::string read_;
  std::thread thread_;
};

std::vector<std::string> Lines(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t end; (end = bytes.find('\n', from)) != std::string::npos; from = end + 1)
    lines.push_back(bytes.substr(from, end - from));
  EXPECT_EQ(from, bytes.size()) << "a line was cut";
  return lines;
}

// Lines "line N"; notices "dropped: K" stand where K lines are missing.
// Checks that every line written is either there, in order, or counted
// by the notice at its place; returns the count of lines that came.
int CheckAccounted(const std::vector<std::string>& lines, int written) {
  int next = 0, came = 0;
  for (const std::string& l : lines) {
    if (l.rfind("dropped: ", 0) == 0) {
      const int k = std::stoi(l.substr(9));
      EXPECT_GT(k, 0);
      next += k;
    } else {
      EXPECT_EQ(l, "line " + std::to_string(next)) << "out of order or lost without a count";
      ++next;
      ++came;
    }
  }
  EXPECT_EQ(next, written);
  return came;
}

// How long a reader may take nothing in these tests before it counts as
// away: long enough that a loaded machine writes the first half within it.
constexpr auto kStall = 3s;

TEST(QueuedWriter, AnAbsentReaderNeverHoldsTheWriterItsLinesAreCountedAndTheCountSaidWhenItReads) {
  // The first lines come one by one, or at once: then the writer's thread
  // holds them all, and they count against the bound as much as queued ones.
  for (const bool atOnce : {false, true}) {
    SCOPED_TRACE(atOnce ? "the first half at once" : "the first half line by line");
    Pipe pipe;
    QueuedWriter writer(pipe.w, 2048, "dropped: ", kStall);
    constexpr int kWritten = 3000;
    // Nobody reads: a blocking write would hang here for good. The lines of
    // the first moments wait, however many; once the reader has been away
    // for a while, those past the bound go.
    auto writing = std::async(std::launch::async, [&] {
      std::string first;
      for (int i = 0; i < kWritten / 2; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        if (atOnce) first += line;
        else writer.Write(line);
      }
      if (atOnce) writer.Write(first);
      // Timed from the reader's last take, not from the writes: a loaded
      // machine may start the writer's thread seconds late.
      EXPECT_TRUE(pipe.WaitFull());
      std::this_thread::sleep_for(2 * kStall);
      for (int i = kWritten / 2; i < kWritten; ++i) writer.Write("line " + std::to_string(i) + "\n");
    });
    ASSERT_EQ(writing.wait_for(30s), std::future_status::ready) << "a write waited for the reader";
    EXPECT_FALSE(writer.Drain(300ms));
    // The last words of a program that ends go in even now, after the rest.
    EXPECT_TRUE(writer.Write("last words\n", true));
    std::vector<std::string> lines = Lines(pipe.ReadAll(writer));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "last words");
    lines.pop_back();
    // Once the reader took the queue, the count of what it missed followed.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "dropped: " + std::to_string(kWritten / 2));
    const int came = CheckAccounted(lines, kWritten);
    EXPECT_EQ(came, kWritten / 2);
    EXPECT_EQ(writer.DroppedTotal(), static_cast<uint64_t>(kWritten - came));

    // A reader that stays gets every line, and no notice.
    for (int i = 0; i < 5; ++i) writer.Write("more " + std::to_string(i) + "\n");
    EXPECT_EQ(Lines(pipe.ReadAll(writer)), (std::vector<std::string>{"more 0", "more 1", "more 2", "more 3", "more 4"}));
  }
}

TEST(QueuedWriter, AReaderThatTakesLinesGetsThemAllHoweverMuchComesAtOnce) {
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "line " + std::to_string(i) + "\n";
  const std::vector<std::string> all = Lines(many);

  // A regular file is always writable: a piece far past the bound (the
  // lines of a main thread held for a while) is written whole.
  char path[] = "/tmp/qv-console-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  {
    QueuedWriter writer(fd, 2048, "dropped: ", kStall);
    EXPECT_TRUE(writer.Write(many));
    EXPECT_TRUE(writer.Write("after\n"));
    EXPECT_TRUE(writer.Drain(30s));
    EXPECT_EQ(writer.DroppedTotal(), 0u);
  }
  std::string got(many.size() + 100, '\0');
  got.resize(static_cast<size_t>(std::max<ssize_t>(pread(fd, got.data(), got.size(), 0), 0)));
  EXPECT_EQ(got, many + "after\n");
  close(fd);

  // A slow reader that keeps reading loses nothing either, though the
  // queue holds many times its bound meanwhile.
  Pipe pipe;
  QueuedWriter writer(pipe.w, 2048, "dropped: ", 3s);
  SlowReader reader(pipe.r, 512, 2ms);
  for (const std::string& l : all) writer.Write(l + "\n");
  const bool drained = writer.Drain(60s, 3s);
  std::string read = reader.Stop();
  EXPECT_TRUE(drained);
  EXPECT_EQ(writer.DroppedTotal(), 0u);
  read += pipe.ReadAll(writer);
  EXPECT_EQ(Lines(read), all);

  // Nothing written for longer than the stall, then a burst while the
  // reader is busy elsewhere (its pipe full): the wait for it starts with
  // the burst, so nothing goes.
  Pipe idle;
  QueuedWriter quiet(idle.w, 2048, "dropped: ", 1s);
  std::this_thread::sleep_for(2s);
  fcntl(idle.w, F_SETFL, O_NONBLOCK);
  const std::string filler(63, 'x');
  while (::write(idle.w, (filler + "\n").data(), filler.size() + 1) > 0) {
  }
  fcntl(idle.w, F_SETFL, 0);
  for (const std::string& l : all) quiet.Write(l + "\n");
  EXPECT_EQ(quiet.DroppedTotal(), 0u);
  std::vector<std::string> came = Lines(idle.ReadAll(quiet));
  came.erase(std::remove(came.begin(), came.end(), filler), came.end());
  EXPECT_EQ(came, all);
}

TEST(QueuedWriter, AReaderSlowerThanTheWritesHoldsTheQueueWithinItsCapTheRestIsCountedAndSaid) {
  // A terminal over a slow link: it reads all the time, never away, but at
  // a tenth of what comes. Lines come one by one, or in pieces of many
  // (a main thread's drain).
  constexpr size_t kCap = 16 * 1024;
  for (const int perWrite : {1, 200}) {
    SCOPED_TRACE("lines per write: " + std::to_string(perWrite));
    Pipe pipe;
    QueuedWriter writer(pipe.w, 2048, "dropped: ", kStall, kCap);
    SlowReader reader(pipe.r, 256, 10ms);  // some 25 KB/s
    // Some 250 KB/s for two seconds.
    constexpr int kWritten = 40000;
    size_t held = 0;
    std::string piece;
    for (int i = 0; i < kWritten; ++i) {
      piece += "line " + std::to_string(i) + "\n";
      if ((i + 1) % perWrite != 0 && i + 1 != kWritten) continue;
      writer.Write(piece);
      piece.clear();
      held = std::max(held, writer.HeldBytes());
      if (i % 20 == 19) std::this_thread::sleep_for(1ms);
    }
    std::string read = reader.Stop();
    // The queue's buffer and the one being written, each within the cap.
    EXPECT_LE(held, 2 * kCap);
    read += pipe.ReadAll(writer);
    const std::vector<std::string> lines = Lines(read);
    const int came = CheckAccounted(lines, kWritten);
    EXPECT_GT(came, 0);
    EXPECT_EQ(writer.DroppedTotal(), static_cast<uint64_t>(kWritten - came));
    EXPECT_GT(writer.DroppedTotal(), uint64_t{kWritten / 2});
    // The reader heard of the lines dropped as it went, not only at the end.
    const auto notices = std::count_if(lines.begin(), lines.end(),
                                       [](const std::string& l) { return l.rfind("dropped: ", 0) == 0; });
    EXPECT_GT(notices, 1);
    EXPECT_LE(writer.HeldBytes(), 2 * kCap);
  }
}

TEST(QueuedWriter, EndsWhileItsReaderIsAwayAndSurvivesAReaderThatLeft) {
  signal(SIGPIPE, SIG_IGN);  // as the program does
  {
    Pipe pipe;
    auto writer = std::make_unique<QueuedWriter>(pipe.w, 1 << 16, "dropped: ");
    for (int i = 0; i < 2000; ++i) writer->Write("line " + std::to_string(i) + "\n");
    auto ending = std::async(std::launch::async, [&] { writer.reset(); });
    EXPECT_EQ(ending.wait_for(30s), std::future_status::ready) << "the writer's end waited for the reader";
  }
  Pipe pipe;
  close(pipe.r);
  pipe.r = -1;
  QueuedWriter writer(pipe.w, 1 << 16, "dropped: ");
  writer.Write("nobody\n");
  EXPECT_TRUE(writer.Drain(30s)) << "a reader that is gone holds nothing";
  EXPECT_TRUE(writer.Write("still nobody\n"));
}

}  // namespace
}  // namespace qv::console
