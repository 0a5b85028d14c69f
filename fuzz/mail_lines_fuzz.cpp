// The mail relays' line handling on arbitrary bytes: lengths stay inside
// their input, a whole reply ends at a line end, a body's end and the ends
// of replies do not depend on how the bytes were cut, the parts of a POP3 login
// come from the line in order, and no server is chosen that names a port or
// runs past its bound.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/mail/mail_lines.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::mail;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const size_t line = LineLength(in);
  Check(line <= in.size() && (line == 0 || in[line - 1] == '\n'));
  Check(line != 0 || in.find('\n') == std::string_view::npos);
  const size_t reply = CompleteReply(in);
  Check(reply <= in.size() && (reply == 0 || in[reply - 1] == '\n') && (reply == 0 || reply >= line));
  const int64_t code = ReplyCode(in);
  Check(code > -10'000'000'000 && code < 10'000'000'000);

  // A body's end and the replies' ends are found the same wherever the
  // input is cut, and a reply ends where CompleteReply says one does.
  const size_t split = size == 0 ? 0 : data[0] % (size + 1);
  int whole = kBodyStart;
  const size_t end = EndOfBody(in, whole);
  Check(end == std::string_view::npos || (end <= in.size() && in[end - 1] == '\n'));
  int parts = kBodyStart;
  size_t cutEnd = EndOfBody(in.substr(0, split), parts);
  if (cutEnd == std::string_view::npos) {
    const size_t rest = EndOfBody(in.substr(split), parts);
    cutEnd = rest == std::string_view::npos ? rest : split + rest;
  }
  Check(cutEnd == end);
  std::string head, cutHead;
  int first = -1, cutFirst = -1, ignored = -1;
  const int ended = EndedReplies(in, head, first);
  Check(head.size() <= 4 && (ended > 0) == (reply > 0));
  const int before = EndedReplies(in.substr(0, split), cutHead, cutFirst);
  const int after = EndedReplies(in.substr(split), cutHead, before > 0 ? ignored : cutFirst);
  Check(before + after == ended && (ended == 0 || cutFirst == first) && cutHead == head);

  const std::string address = MailFromAddress(in);
  Check(address.size() <= in.size() && address.find_first_of(">\r\n") == std::string::npos);

  // The first byte picks the limiter's length, the rest is the line.
  const size_t cut = size == 0 ? 0 : std::min<size_t>(data[0] % 4, size - 1);
  const std::string_view limiter = in.substr(size == 0 ? 0 : 1, cut);
  const std::string_view userLine = in.substr(std::min(size, cut + 1));
  const Pop3Login login = ParsePop3User(userLine, limiter);
  Check(login.Mailbox.size() + login.Address.size() <= userLine.size());
  if (login.Status == Pop3Login::kOk) {
    Check(!login.Address.empty() && login.Mailbox.size() <= kMaxMailbox);
    Check(login.Address.find_first_of(" \t\r\n") == std::string::npos);
  }

  std::vector<qv::tagPostRelayCnf> rules(1);
  rules[0].Domain = "mail.test";
  rules[0].SmtpHost = "smtp.mail.test:2525";
  rules[0].SmtpPort = 25;
  for (const bool pop3 : {false, true}) {
    const MailServer s = ChooseMailServer(rules, address, pop3);
    Check(s.Host.size() <= kMaxMailHost);
    if (!s.Host.empty() && MailDomain(address) != "mail.test") {
      Check(s.Host == MailDomain(address) && s.Host.find(':') == std::string::npos);
      Check(s.Port == (pop3 ? kPop3DefaultPort : kSmtpDefaultPort));
    }
  }
  return 0;
}
