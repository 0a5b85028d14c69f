#include "core/monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace qv {
namespace {

// Whatever a client put into a line, it stays one line, and its control
// bytes are shown on the monitor page and the terminal, never obeyed.
TEST(MonitorLines, ControlBytesAreShownOnThePageAndOnStandardOutputAndALineStaysOne) {
  std::vector<std::string> page;
  SetMonitorSink([&](const std::string& line) { page.push_back(line); });
  ::testing::internal::CaptureStdout();
  AddMonitorLine("DNS_QUEST, from 10.0.0.5, 'A'-a\n12.16.26, 00:00:00, FORGED LINE");
  AddMonitorLine("Socks5, -, ivan, 10.0.0.5, evil\x1b]2;owned\x07\x1b[2J\x7f\x98");
  // Windows-1251 letters of 0x80..0x9F (here "Ђ" and "В›") are letters.
  AddMonitorLine(text::Utf8ToCp1251("Ђ ok ") + "\xC2\x9B");
  const std::string out = ::testing::internal::GetCapturedStdout();
  SetMonitorSink({});
  EXPECT_EQ(page, (std::vector<std::string>{
                      "DNS_QUEST, from 10.0.0.5, 'A'-a\\x0A12.16.26, 00:00:00, FORGED LINE",
                      "Socks5, -, ivan, 10.0.0.5, evil\\x1B]2;owned\\x07\\x1B[2J\\x7F\\x98",
                      text::Utf8ToCp1251("Ђ ok ") + "\xC2\x9B",
                  }));
  EXPECT_EQ(out,
            "DNS_QUEST, from 10.0.0.5, 'A'-a\\x0A12.16.26, 00:00:00, FORGED LINE\n"
            "Socks5, -, ivan, 10.0.0.5, evil\\x1B]2;owned\\x07\\x1B[2J\\x7F\\x98\n"
            "Ђ ok В›\n");
}

// While the main thread is held (a Hotswap of a large file, a statistics
// window over a month), the lines of the connections that end meanwhile wait
// for it and reach standard output in one piece: a regular file, which is
// always writable, gets them all, however far past the queue's bound.
// (Last here: from the start of the queues on, standard output is theirs.)
TEST(MonitorLines, TheLinesGatheredWhileTheMainThreadWasHeldAllReachAFile) {
  char path[] = "/tmp/qv-monitor-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(dup2(fd, STDOUT_FILENO), 0);
  console::Start("dropped: ", "dropped: ");
  std::string want;
  {
    MainDrain drain;
    for (int i = 0; i < 3000; ++i) {
      const std::string line = "HTTP, -, ivan, 10.0.0.5, 12.16.26, 10:00:00, h.example, 1, 2, 3, http://h.example/" +
                               std::string(150, 'x') + "?n=" + std::to_string(i);
      AddMonitorLine(line);
      want += line + "\n";
    }
  }
  const bool drained = console::Drain(std::chrono::seconds(60), std::chrono::seconds(30));
  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_TRUE(drained);
  ASSERT_GT(want.size(), console::kQueueLimit);
  std::string got(want.size() + 100, '\0');
  got.resize(static_cast<size_t>(std::max<ssize_t>(pread(fd, got.data(), got.size(), 0), 0)));
  close(fd);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qv
