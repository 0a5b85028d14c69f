// The mail relays' text handling, apart from any connection: command and
// reply lines, the sender's address, the POP3 login with its limiter, and
// the choice of the mail server by the address's domain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace qv::mail {

// Longest mailbox name of a POP3 login, and longest server host name.
inline constexpr size_t kMaxMailbox = 255;
inline constexpr size_t kMaxMailHost = 511;
inline constexpr int32_t kSmtpDefaultPort = 25;
inline constexpr int32_t kPop3DefaultPort = 110;

// Length of the first line of `in` with its LF (CR LF or a bare LF); 0 while
// no LF has arrived.
size_t LineLength(std::string_view in);

// `line` begins with `keyword`, compared case-blind over the keyword's length.
bool HasCommand(std::string_view line, std::string_view keyword);

// The number at the start of a reply line, read as atol does (leading
// blanks, a sign, digits); 0 when there is none.
int64_t ReplyCode(std::string_view line);

// Length of the whole SMTP reply at the start of `in`, through the LF of its
// final line (a line whose three-digit code is not followed by "-"); 0 while
// that line has not arrived.
size_t CompleteReply(std::string_view in);

// The command word of a client line, upper-cased: after leading blanks, up
// to a blank, ":", CR or LF ("MAIL" of "mail from:<a@b>").
std::string CommandWord(std::string_view line);

// Follows a DATA body as it streams by, `state` carried from piece to piece
// (kBodyStart when the body begins): the length of `in` through the LF of
// the line "." that ends the body, after CR LF or a bare LF (servers take
// either); npos while the body goes on.
inline constexpr int kBodyStart = 1;
size_t EndOfBody(std::string_view in, int& state);

// Follows a server's replies as they stream by, `lineHead` (the start of an
// unfinished line) carried from piece to piece: how many replies ended in
// `in` (a line other than "NNN-" ends one), and the code of the first of
// them in `firstCode` (0 when it has none).
int EndedReplies(std::string_view in, std::string& lineHead, int& firstCode);

// The address of a "MAIL FROM:" line: after the keyword, blanks and one "<"
// skipped, up to ">", CR, LF or the end.
std::string MailFromAddress(std::string_view line);

// A POP3 "USER mailbox<limiter>address" line.
struct Pop3Login {
  enum Result { kOk, kNoLimiter, kEmptyAddress, kMailboxTooLong };
  Result Status = kNoLimiter;
  std::string Mailbox;
  std::string Address;
};
// The limiter is found case-blind; an empty limiter is never found.
Pop3Login ParsePop3User(std::string_view line, std::string_view limiter);

// The text after the address's first "@"; the whole address without one.
std::string_view MailDomain(std::string_view address);

// Where a relay connects: Host "" when there is nowhere to go.
struct MailServer {
  std::string Host;
  int32_t Port = 0;
};
// The first enabled rule whose domain equals the address's domain exactly
// (case-sensitive) gives its SMTP or POP3 host and port; without one, the
// domain itself on port 25 or 110. A domain that names a port (":") or is
// empty, and a host longer than kMaxMailHost, give nowhere.
MailServer ChooseMailServer(const std::vector<tagPostRelayCnf>& rules, std::string_view address, bool pop3);

}  // namespace qv::mail
