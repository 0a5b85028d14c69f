#include "proxy/mail/mail_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qv::mail {
namespace {

TEST(MailLines, LinesAndCommands) {
  EXPECT_EQ(LineLength(""), 0u);
  EXPECT_EQ(LineLength("EHLO x"), 0u);
  EXPECT_EQ(LineLength("EHLO x\r\nMAIL"), 8u);
  EXPECT_EQ(LineLength("EHLO x\nMAIL"), 7u);  // a bare LF ends a line too
  EXPECT_TRUE(HasCommand("eHlO there\r\n", "ehlo"));
  EXPECT_TRUE(HasCommand("MAIL FROM:<a@b>", "mail from:"));
  EXPECT_FALSE(HasCommand("MAIL  FROM:<a@b>", "mail from:"));
  EXPECT_FALSE(HasCommand("HEL", "helo"));
  EXPECT_TRUE(HasCommand("USER\xC0\r\n", "user"));
}

TEST(MailLines, RepliesAreWholeAtTheirFinalLine) {
  struct Case {
    std::string in;
    size_t length;
    int64_t code;
  } const cases[] = {
      {"220 ready\r\n", 11, 220},
      {"220 ready", 0, 220},
      {"250-one\r\n250-two\r\n", 0, 250},
      {"250-one\r\n250-two\r\n250 three\r\nextra", 29, 250},
      {"250-one\n250 two\n", 16, 250},
      {"554\r\n", 5, 554},
      {"  220 x\r\n", 9, 220},
      {"-220 x\r\n", 8, -220},
      {"hello\r\n", 7, 0},
      {"\r\n", 2, 0},
      {"99999999999999999999 x\r\n", 24, 9999999999},  // stays finite
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompleteReply(c.in), c.length) << c.in;
    EXPECT_EQ(ReplyCode(c.in), c.code) << c.in;
  }
}

TEST(MailLines, MailFromAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"MAIL FROM:<ivan@mail.test>\r\n", "ivan@mail.test"},
      {"mail from:   <ivan@mail.test> SIZE=100\r\n", "ivan@mail.test"},
      {"MAIL FROM:ivan@mail.test\r\n", "ivan@mail.test"},
      {"MAIL FROM:ivan@mail.test\n", "ivan@mail.test"},
      {"MAIL FROM:<>\r\n", ""},
      {"MAIL FROM:", ""},
      {"MAIL FROM:<<a@b>\r\n", "<a@b"},
  };
  for (const auto& [line, address] : cases) EXPECT_EQ(MailFromAddress(line), address) << line;
}

TEST(MailLines, CommandWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"mail from:<a@b>\r\n", "MAIL"}, {"  Mail  FROM :<a@b>\r\n", "MAIL"}, {"data\r\n", "DATA"},
      {"DATA", "DATA"}, {"StartTLS\n", "STARTTLS"}, {"\r\n", ""}, {"bdat 10 last\r\n", "BDAT"},
  };
  for (const auto& [line, word] : cases) EXPECT_EQ(CommandWord(line), word) << line;
}

// A body ends at a line "." however its pieces arrive; a dot-stuffed line
// or a dot inside a line does not end it.
TEST(MailLines, TheEndOfADataBody) {
  struct Case {
    std::vector<std::string> pieces;
    size_t piece;  // the piece where the body ends; pieces.size() for none
    size_t end;    // the length of that piece through the end
  } const cases[] = {
      {{".\r\n"}, 0, 3},
      {{"Subject: x\r\n\r\nbody\r\n.\r\nMAIL FROM:<a@b>\r\n"}, 0, 23},
      {{"line\r\n..stuffed\r\n.\r\n"}, 0, 20},
      {{"a.\r\n", "x.\r\n"}, 2, 0},
      {{"body\r\n", "."}, 2, 0},
      {{"body\r\n", ".", "\r", "\n", "QUIT\r\n"}, 3, 1},
      {{"body\n.\nMAIL"}, 0, 7},  // bare line feeds, which servers take too
      {{"body\r\n.x\r\n"}, 1, 0},
  };
  for (const Case& c : cases) {
    int state = kBodyStart;
    size_t piece = 0, end = 0;
    for (; piece < c.pieces.size(); ++piece) {
      end = EndOfBody(c.pieces[piece], state);
      if (end != std::string_view::npos) break;
    }
    EXPECT_EQ(piece, std::min(c.piece, c.pieces.size())) << c.pieces[0];
    if (piece < c.pieces.size()) EXPECT_EQ(end, c.end) << c.pieces[0];
  }
}

TEST(MailLines, RepliesEndingAsTheyStreamBy) {
  std::string head;
  int code = -1;
  EXPECT_EQ(EndedReplies("250-SIZE 100\r\n25", head, code), 0);
  EXPECT_EQ(EndedReplies("0-8BITMIME\r\n250 ", head, code), 0);
  EXPECT_EQ(EndedReplies("OK\r\n354 go on\r\n", head, code), 2);
  EXPECT_EQ(code, 250);
  EXPECT_EQ(EndedReplies("35", head, code), 0);
  EXPECT_EQ(EndedReplies("4 end data with <CR><LF>.<CR><LF>\n", head, code), 1);
  EXPECT_EQ(code, 354);
  EXPECT_EQ(EndedReplies("garbage\r\n", head, code), 1);
  EXPECT_EQ(code, 0);
}

TEST(MailLines, Pop3Logins) {
  using R = Pop3Login;
  struct Case {
    std::string line, limiter;
    R::Result status;
    std::string mailbox, address;
  } const cases[] = {
      {"USER box#ivan@mail.test\r\n", "#", R::kOk, "box", "ivan@mail.test"},
      {"user   box#ivan@mail.test extra\r\n", "#", R::kOk, "box", "ivan@mail.test"},
      {"USER a.b#c#d\n", "#", R::kOk, "a.b", "c#d"},
      {"USER boxATivan@mail.test\r\n", "at", R::kOk, "box", "ivan@mail.test"},  // case-blind
      {"USER #ivan@mail.test\r\n", "#", R::kOk, "", "ivan@mail.test"},
      {"USER box\r\n", "#", R::kNoLimiter, "box", ""},
      {"USER box ivan#x\r\n", "#", R::kNoLimiter, "box", ""},
      {"USER box#\r\n", "#", R::kEmptyAddress, "box", ""},
      {"USER box#ivan@mail.test\r\n", "", R::kNoLimiter, "box#ivan@mail.test", ""},
      {"USER " + std::string(255, 'b') + "#a@b\r\n", "#", R::kOk, std::string(255, 'b'), "a@b"},
      {"USER " + std::string(256, 'b') + "#a@b\r\n", "#", R::kMailboxTooLong, std::string(256, 'b'), "a@b"},
  };
  for (const Case& c : cases) {
    const Pop3Login l = ParsePop3User(c.line, c.limiter);
    EXPECT_EQ(l.Status, c.status) << c.line;
    EXPECT_EQ(l.Mailbox, c.mailbox) << c.line;
    EXPECT_EQ(l.Address, c.address) << c.line;
  }
}

TEST(MailLines, TheServerOfAnAddress) {
  std::vector<tagPostRelayCnf> rules(3);
  rules[0] = {"mail.test", "10.0.0.1", 2525, "", 0, 1};  // disabled
  rules[1] = {"mail.test", "smtp.mail.test", 26, "pop.mail.test:1110", 111, 0};
  rules[2] = {"other.test", "", 25, "", 110, 0};
  struct Case {
    std::string address;
    bool pop3;
    std::string host;
    int32_t port;
  } const cases[] = {
      {"ivan@mail.test", false, "smtp.mail.test", 26},
      {"ivan@mail.test", true, "pop.mail.test:1110", 111},
      {"ivan@MAIL.TEST", false, "MAIL.TEST", 25},  // rules match case-sensitively
      {"ivan@elsewhere.test", true, "elsewhere.test", 110},
      {"mail.test", false, "smtp.mail.test", 26},  // no "@": the whole address
      {"a@b@mail.test", false, "b@mail.test", 25},
      {"ivan@other.test", false, "", 0},           // a rule without a host
      {"ivan@", false, "", 0},
      {"ivan@host.test:22", false, "", 0},         // a domain does not choose the port
      {"ivan@" + std::string(512, 'h'), false, "", 0},
      {"ivan@" + std::string(511, 'h'), false, std::string(511, 'h'), 25},
  };
  for (const Case& c : cases) {
    const MailServer s = ChooseMailServer(rules, c.address, c.pop3);
    EXPECT_EQ(s.Host, c.host) << c.address;
    if (!c.host.empty()) {
      EXPECT_EQ(s.Port, c.port) << c.address;
    }
  }
}

}  // namespace
}  // namespace qv::mail
