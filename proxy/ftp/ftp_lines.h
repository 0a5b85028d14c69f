// The FTP dialogue's lines as the proxy reads and rewrites them: command
// words, reply codes, the host-port of PORT and 227, the directory of 257,
// and the paths the request log shows. Text only, no connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net.h"

namespace qv::ftp {

// Length of the first line of `in` through its LF; 0 while no LF has come.
size_t LineLength(std::string_view in);

// The line without its CR LF.
std::string_view LineText(std::string_view line);

// The command word of a line, upper case (at most 8 characters: longer words
// are no command the proxy knows).
std::string CommandWord(std::string_view line);

// What follows the command word and its blanks, without CR LF.
std::string_view Argument(std::string_view line);

// A reply line: three digits at its start and the character after them.
struct ReplyCode {
  int code = -1;   // -1: the line does not start with a code
  char sep = 0;    // '-' opens a multi-line reply, ' ' (or the line's end) ends one
  bool Final() const { return code >= 0 && sep != '-'; }
};
ReplyCode ParseReplyCode(std::string_view line);

// Six comma-separated decimal numbers h1,h2,h3,h4,p1,p2 at the start of
// `text`; nothing when one is missing or above 255, or the port is 0.
std::optional<net::Endpoint> ParseHostPort(std::string_view text);
// "h1,h2,h3,h4,p1,p2".
std::string FormatHostPort(const net::Endpoint& e);

// The address and port of "PORT h1,...,p2".
std::optional<net::Endpoint> ParsePortCommand(std::string_view line);
// Those of a 227 reply: after the first "(" of the line, or, when it has
// none, at the first digit after the code.
std::optional<net::Endpoint> ParsePassiveReply(std::string_view line);
std::string PortCommand(const net::Endpoint& e);   // "PORT ...\r\n"
std::string PassiveReply(const net::Endpoint& e);  // "227 (...)\r\n"

// The directory a 257 reply quotes, always starting and ending with "/";
// nothing when the line is not a 257 reply.
std::optional<std::string> ParsePwdReply(std::string_view line);

// `name` taken from directory `dir` (which ends with "/"): an absolute name
// replaces it. "." and ".." are resolved; the root has no parent.
std::string JoinPath(std::string_view dir, std::string_view name);
// The same for a directory: the result ends with "/".
std::string JoinDirectory(std::string_view dir, std::string_view name);

// The argument of "USER name@server[:port]": the name before the last "@"
// and the server after it; nothing without an "@".
struct UserAtHost {
  std::string login;
  std::string host;
};
std::optional<UserAtHost> SplitUserAtHost(std::string_view argument);

// "ftp://" host path.
std::string FtpUrl(std::string_view host, std::string_view path);

}  // namespace qv::ftp
