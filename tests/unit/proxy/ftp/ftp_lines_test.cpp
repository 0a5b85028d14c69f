/*
 * Table tests for the FTP line helpers. They parse PORT commands and 227 passive replies into
 * endpoints and write endpoints back as those lines. They read three-digit reply codes and whether
 * a reply is final. They follow PWD replies and join directories and paths into URLs. They split a
 * command line into its word and argument, a login into user and host, and a buffer into CR LF
 * terminated lines.
 */
#include "proxy/ftp/ftp_lines.h"

#include <gtest/gtest.h>

namespace qv::ftp {
namespace {

// An endpoint from dotted text and a port number, for the expected values.
net::Endpoint At(const char* ip, uint16_t port) { return {net::InetAddr(ip), port}; }

// The port is the fifth number times 256 plus the sixth, so 4,1 is 1025 and 19,137 is 19 * 256 +
// 137 = 5001.
TEST(FtpLines, HostPortOfPortAndPassiveReplies) {
  struct Case {
    const char* line;
    bool port;  // a PORT command, else a 227 reply
    std::optional<net::Endpoint> want;
  } const cases[] = {
      {"PORT 192,168,1,20,4,1\r\n", true, At("192.168.1.20", 1025)},
      {"port   10,0,0,1,0,21\r\n", true, At("10.0.0.1", 21)},
      {"PORT 127,0,0,1,255,255\r\n", true, At("127.0.0.1", 65535)},
      {"PORT 127,0,0,1,0,0\r\n", true, std::nullopt},      // port 0
      {"PORT 127,0,0,256,4,1\r\n", true, std::nullopt},    // not an address
      {"PORT 127,0,0,1,4\r\n", true, std::nullopt},        // five numbers
      {"PORT 127,0,0,1,4,1000\r\n", true, std::nullopt},   // a number above 255
      {"PORT 127.0.0.1,4,1\r\n", true, std::nullopt},
      {"PORT\r\n", true, std::nullopt},
      {"PORTX 127,0,0,1,4,1\r\n", true, std::nullopt},
      {"227 Entering Passive Mode (127,0,0,1,19,137).\r\n", false, At("127.0.0.1", 5001)},
      {"227 Entering Passive Mode 10,1,2,3,0,80\r\n", false, At("10.1.2.3", 80)},
      {"227 =10,1,2,3,0,80\r\n", false, At("10.1.2.3", 80)},
      {"227 Entering Passive Mode (10,1,2,3,0,0)\r\n", false, std::nullopt},
      {"227 Entering Passive Mode ()\r\n", false, std::nullopt},
      {"227 Entering Passive Mode (1,2,3\r\n", false, std::nullopt},
      {"200 (10,1,2,3,0,80)\r\n", false, std::nullopt},
  };
  // The PORT word matches in any case and may be followed by several blanks, while a 227 reply's
  // six numbers are found with or without parentheses.
  for (const Case& c : cases) {
    const auto got = c.port ? ParsePortCommand(c.line) : ParsePassiveReply(c.line);
    EXPECT_EQ(got, c.want) << c.line;
  }
}

TEST(FtpLines, RewrittenLinesReadBack) {
  const net::Endpoint e = At("192.168.1.1", 40001);
  // 40001 = 156 * 256 + 65, and the 227 reply is written without the usual descriptive text.
  EXPECT_EQ(PortCommand(e), "PORT 192,168,1,1,156,65\r\n");
  EXPECT_EQ(PassiveReply(e), "227 (192,168,1,1,156,65)\r\n");
  EXPECT_EQ(ParsePortCommand(PortCommand(e)), e);
  EXPECT_EQ(ParsePassiveReply(PassiveReply(e)), e);
}

// A code is exactly three digits at the very start; a hyphen after it marks a line that does not
// end the reply.
TEST(FtpLines, ReplyCodes) {
  struct Case {
    const char* line;
    int code;
    bool final;
  } const cases[] = {
      {"220 Ready\r\n", 220, true},  {"220-Welcome\r\n", 220, false}, {"220\r\n", 220, true},
      {" 220 indented\r\n", -1, false}, {"22 short\r\n", -1, false},    {"2200 long\r\n", -1, false},
      {"Hello\r\n", -1, false},      {"", -1, false},
  };
  for (const Case& c : cases) {
    const ReplyCode r = ParseReplyCode(c.line);
    EXPECT_EQ(r.code, c.code) << c.line;
    EXPECT_EQ(r.Final(), c.final) << c.line;
  }
}

TEST(FtpLines, DirectoriesAndPaths) {
  // The directory always gets a trailing slash, and a relative one gets a leading slash; only a
  // 257 reply is read.
  EXPECT_EQ(ParsePwdReply("257 \"/pub\" is the current directory\r\n"), "/pub/");
  EXPECT_EQ(ParsePwdReply("257 \"/pub/incoming/\"\r\n"), "/pub/incoming/");
  EXPECT_EQ(ParsePwdReply("257 \"/\" is cwd\r\n"), "/");
  EXPECT_EQ(ParsePwdReply("257 \"pub\"\r\n"), "/pub/");
  EXPECT_EQ(ParsePwdReply("250 \"/pub\"\r\n"), std::nullopt);

  EXPECT_EQ(JoinPath("/pub/", "file.txt"), "/pub/file.txt");
  // An absolute argument replaces the directory, "." and ".." are resolved, and ".." at the root
  // stays at the root.
  EXPECT_EQ(JoinPath("/pub/", "/etc/motd"), "/etc/motd");
  EXPECT_EQ(JoinPath("/pub/", "../a/./b"), "/a/b");
  EXPECT_EQ(JoinPath("/", "../../x"), "/x");
  EXPECT_EQ(JoinDirectory("/pub/", "incoming"), "/pub/incoming/");
  EXPECT_EQ(JoinDirectory("/pub/", ".."), "/");
  EXPECT_EQ(FtpUrl("host:2121", "/pub/file.txt"), "ftp://host:2121/pub/file.txt");
}

TEST(FtpLines, CommandsAndArguments) {
  // The command word is upper-cased; a word too long for an FTP command, such as RETRIEVEALL,
  // yields an empty word.
  EXPECT_EQ(CommandWord("user anonymous@ftp.test\r\n"), "USER");
  // Blanks after the word are skipped, and CR LF is dropped, but a trailing blank and spaces
  // inside the argument are kept.
  EXPECT_EQ(Argument("USER   anonymous@ftp.test:21 \r\n"), "anonymous@ftp.test:21 ");
  EXPECT_EQ(CommandWord("NOOP\r\n"), "NOOP");
  EXPECT_EQ(Argument("NOOP\r\n"), "");
  EXPECT_EQ(CommandWord("RETRIEVEALL x\r\n"), "");
  EXPECT_EQ(Argument("RETR my file.txt\r\n"), "my file.txt");

  // The split is at the last '@', so the login may contain '@' itself.
  const auto named = SplitUserAtHost("joe@example.org@ftp.test:2121");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->login, "joe@example.org");
  EXPECT_EQ(named->host, "ftp.test:2121");
  EXPECT_FALSE(SplitUserAtHost("joe"));

  // Counts through the first LF, CR LF included; without a LF there is no whole line yet and the
  // count is 0.
  EXPECT_EQ(LineLength("USER x\r\nPASS y\r\n"), 8u);
  EXPECT_EQ(LineLength("USER x"), 0u);
}

}  // namespace
}  // namespace qv::ftp
