#include "core/monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace qv
