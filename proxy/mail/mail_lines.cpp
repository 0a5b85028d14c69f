/*
 * Parses mail dialogue text held in string_views without touching any connection: line and reply
 * boundaries, command words and codes, sender addresses, POP3 logins and the server choice.
 * EndOfBody and EndedReplies keep their progress in state the caller holds. A body or reply split
 * across reads is followed piece by piece as long as the same state object is passed with each
 * piece.
 */
#include "proxy/mail/mail_lines.h"

#include <algorithm>

#include "platform/text.h"

namespace qv::mail {
namespace {

bool IsBlank(char ch) { return ch == ' ' || ch == '\t'; }
bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// A line that another line of the same reply follows: "NNN-".
bool ContinuesReply(std::string_view line) {
  return line.size() >= 4 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]) && line[3] == '-';
}

}  // namespace

size_t LineLength(std::string_view in) {
  // The LF counts in the length, so a caller consuming n bytes removes the whole line with its
  // terminator; a CR before the LF stays inside the line.
  const size_t lf = in.find('\n');
  return lf == std::string_view::npos ? 0 : lf + 1;
}

bool HasCommand(std::string_view line, std::string_view keyword) {
  // Only the line's first keyword.size() bytes are compared, so "USERNAME x" also has the command
  // "user".
  return line.size() >= keyword.size() && text::SameText(line.substr(0, keyword.size()), keyword);
}

int64_t ReplyCode(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (IsBlank(line[i]) || line[i] == '\v' || line[i] == '\f' || line[i] == '\r' ||
                             line[i] == '\n'))
    ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  int64_t v = 0;
  // Anything past a few digits is no reply code; capping keeps it finite.
  for (; i < line.size() && IsDigit(line[i]); ++i) {
    // Once v reaches 1,000,000,000, further digits are read but ignored: at most 999,999,999 × 10
    // + 9 = 9,999,999,999, well inside int64_t.
    if (v < 1'000'000'000) v = v * 10 + (line[i] - '0');
  }
  return negative ? -v : v;
}

size_t CompleteReply(std::string_view in) {
  size_t pos = 0;
  // Example: "250-a\r\n250 b\r\n" takes 7 bytes, then 7 more, and returns 14 because "250 " ends
  // the reply; a missing LF on any line returns 0, never a partial length.
  for (;;) {
    const size_t n = LineLength(in.substr(pos));
    if (n == 0) return 0;
    const std::string_view line = in.substr(pos, n);
    pos += n;
    if (!ContinuesReply(line)) return pos;
  }
}

std::string CommandWord(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  std::string word;
  for (; i < line.size() && !IsBlank(line[i]) && line[i] != ':' && line[i] != '\r' && line[i] != '\n'; ++i)
    word += line[i] >= 'a' && line[i] <= 'z' ? static_cast<char>(line[i] - 'a' + 'A') : line[i];
  return word;
}

size_t EndOfBody(std::string_view in, int& state) {
  // 0: inside a line; kBodyStart: at a line's start; 2: "." there; 3: ".\r".
  for (size_t i = 0; i < in.size(); ++i) {
    const char ch = in[i];
    if (ch == '\n') {
      if (state == 2 || state == 3) {
        state = kBodyStart;
        return i + 1;
      }
      state = kBodyStart;
    } else if (state == kBodyStart && ch == '.') {
      state = 2;
    } else if (state == 2 && ch == '\r') {
      state = 3;
    } else {
      state = 0;
    }
  }
  return std::string_view::npos;
}

int EndedReplies(std::string_view in, std::string& lineHead, int& firstCode) {
  int ended = 0;
  for (const char ch : in) {
    if (ch != '\n') {
      // Four bytes are all ContinuesReply needs; a shorter line such as "OK\r\n" also ends a
      // reply.
      if (lineHead.size() < 4) lineHead += ch;
      continue;
    }
    if (!ContinuesReply(lineHead)) {
      // firstCode is written only when a reply ends; with none ended it keeps its old value.
      // Example: "250-x\n250 y\n" keeps "250-", then "250 ", returning 1 with firstCode 250.
      if (ended++ == 0) {
        const bool coded = lineHead.size() >= 3 && IsDigit(lineHead[0]) && IsDigit(lineHead[1]) && IsDigit(lineHead[2]);
        firstCode = coded ? (lineHead[0] - '0') * 100 + (lineHead[1] - '0') * 10 + (lineHead[2] - '0') : 0;
      }
    }
    lineHead.clear();
  }
  return ended;
}

std::string MailFromAddress(std::string_view line) {
  constexpr std::string_view kKeyword = "mail from:";
  // The keyword's length is skipped unchecked, so callers confirm it with HasCommand first; "MAIL
  // FROM: <a@b>\r\n" gives "a@b".
  size_t i = std::min(line.size(), kKeyword.size());
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i < line.size() && line[i] == '<') ++i;
  const size_t end = line.find_first_of(">\r\n", i);
  return std::string(line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
}

Pop3Login ParsePop3User(std::string_view line, std::string_view limiter) {
  constexpr std::string_view kKeyword = "user";
  const auto ends = [](char ch) { return IsBlank(ch) || ch == '\r' || ch == '\n'; };
  Pop3Login out;
  size_t i = std::min(line.size(), kKeyword.size());
  while (i < line.size() && IsBlank(line[i])) ++i;
  bool found = false;
  while (i < line.size() && !ends(line[i])) {
    if (!limiter.empty() && HasCommand(line.substr(i), limiter)) {
      found = true;
      i += limiter.size();
      break;
    }
    out.Mailbox += line[i++];
  }
  if (!found) {
    out.Status = Pop3Login::kNoLimiter;
    return out;
  }
  const size_t start = i;
  while (i < line.size() && !ends(line[i])) ++i;
  out.Address.assign(line.substr(start, i - start));
  // An empty address is reported ahead of an over-long mailbox.
  if (out.Address.empty()) {
    out.Status = Pop3Login::kEmptyAddress;
  } else if (out.Mailbox.size() > kMaxMailbox) {
    out.Status = Pop3Login::kMailboxTooLong;
  } else {
    out.Status = Pop3Login::kOk;
  }
  return out;
}

std::string_view MailDomain(std::string_view address) {
  const size_t at = address.find('@');
  // "u@h@x" gives "h@x": only the first "@" splits.
  return at == std::string_view::npos ? address : address.substr(at + 1);
}

MailServer ChooseMailServer(const std::vector<tagPostRelayCnf>& rules, std::string_view address, bool pop3) {
  const std::string_view domain = MailDomain(address);
  MailServer s;
  bool ruled = false;
  for (const tagPostRelayCnf& r : rules) {
    if (r.Disabled || r.Domain != domain) continue;
    s.Host = pop3 ? r.PopHost : r.SmtpHost;
    s.Port = pop3 ? r.PopPort : r.SmtpPort;
    // The first enabled exact match wins even when its host is empty, which then gives nowhere
    // instead of falling back to the domain.
    ruled = true;
    break;
  }
  if (!ruled) {
    // A mail domain is a host name: one that names a port would let a
    // sender's address reach any port of any host.
    if (domain.find(':') != std::string_view::npos) return {};
    s.Host.assign(domain);
    s.Port = pop3 ? kPop3DefaultPort : kSmtpDefaultPort;
  }
  if (s.Host.empty() || s.Host.size() > kMaxMailHost) return {};
  return s;
}

}  // namespace qv::mail
