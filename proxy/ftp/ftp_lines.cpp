#include "proxy/ftp/ftp_lines.h"

#include <vector>

#include "core/scan.h"

namespace qv::ftp {
namespace {

constexpr size_t kMaxCommandWord = 8;

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

char Upper(char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch; }

}  // namespace

size_t LineLength(std::string_view in) {
  const size_t lf = in.find('\n');
  return lf == std::string_view::npos ? 0 : lf + 1;
}

std::string_view LineText(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::string CommandWord(std::string_view line) {
  line = SkipBlanks(LineText(line));
  std::string word;
  for (const char ch : line) {
    if (IsBlank(ch)) break;
    if (word.size() == kMaxCommandWord) return {};
    word += Upper(ch);
  }
  return word;
}

std::string_view Argument(std::string_view line) {
  line = SkipBlanks(LineText(line));
  size_t i = 0;
  while (i < line.size() && !IsBlank(line[i])) ++i;
  return SkipBlanks(line.substr(i));
}

ReplyCode ParseReplyCode(std::string_view line) {
  ReplyCode r;
  if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) return r;
  const char after = line.size() > 3 ? line[3] : '\n';
  if (after != ' ' && after != '-' && after != '\r' && after != '\n') return r;
  r.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  r.sep = after;
  return r;
}

std::optional<net::Endpoint> ParseHostPort(std::string_view text) {
  int v[6];
  size_t i = 0;
  for (int k = 0; k < 6; ++k) {
    if (k > 0) {
      if (i >= text.size() || text[i] != ',') return std::nullopt;
      ++i;
    }
    const size_t start = i;
    int n = 0;
    while (i < text.size() && IsDigit(text[i]) && i - start < 3) n = n * 10 + (text[i++] - '0');
    if (i == start || n > 255 || (i < text.size() && IsDigit(text[i]))) return std::nullopt;
    v[k] = n;
  }
  net::Endpoint e;
  const uint8_t bytes[4] = {static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]), static_cast<uint8_t>(v[2]),
                            static_cast<uint8_t>(v[3])};
  // Network order: the first number is the first byte in memory.
  e.ip = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  e.port = static_cast<uint16_t>(v[4] * 256 + v[5]);
  if (e.port == 0) return std::nullopt;
  return e;
}

std::string FormatHostPort(const net::Endpoint& e) {
  std::string s;
  for (int k = 0; k < 4; ++k) s += std::to_string(e.ip >> (8 * k) & 0xFF) + ",";
  return s + std::to_string(e.port / 256) + "," + std::to_string(e.port % 256);
}

std::optional<net::Endpoint> ParsePortCommand(std::string_view line) {
  if (CommandWord(line) != "PORT") return std::nullopt;
  return ParseHostPort(Argument(line));
}

std::optional<net::Endpoint> ParsePassiveReply(std::string_view line) {
  line = LineText(line);
  if (ParseReplyCode(line).code != 227) return std::nullopt;
  const size_t open = line.find('(');
  if (open != std::string_view::npos) return ParseHostPort(line.substr(open + 1));
  size_t i = 4;
  while (i < line.size() && !IsDigit(line[i])) ++i;
  return ParseHostPort(line.substr(std::min(i, line.size())));
}

std::string PortCommand(const net::Endpoint& e) { return "PORT " + FormatHostPort(e) + "\r\n"; }
std::string PassiveReply(const net::Endpoint& e) { return "227 (" + FormatHostPort(e) + ")\r\n"; }

std::optional<std::string> ParsePwdReply(std::string_view line) {
  line = LineText(line);
  if (ParseReplyCode(line).code != 257) return std::nullopt;
  std::string_view rest = line.substr(3);
  while (!rest.empty() && (IsBlank(rest.front()) || rest.front() == '"')) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string dir = "/" + std::string(rest.substr(0, rest.find('"')));
  if (dir.back() != '/') dir += '/';
  return dir;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::vector<std::string_view> parts;
  const auto add = [&parts](std::string_view text) {
    while (!text.empty()) {
      const size_t slash = text.find('/');
      const std::string_view part = text.substr(0, slash);
      text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else {
        parts.push_back(part);
      }
    }
  };
  if (name.empty() || name.front() != '/') add(dir);
  add(name);
  std::string out;
  for (const std::string_view part : parts) out.append("/").append(part);
  return out.empty() ? "/" : out;
}

std::string JoinDirectory(std::string_view dir, std::string_view name) {
  std::string out = JoinPath(dir, name);
  if (out.back() != '/') out += '/';
  return out;
}

std::optional<UserAtHost> SplitUserAtHost(std::string_view argument) {
  const size_t at = argument.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return UserAtHost{std::string(argument.substr(0, at)), std::string(argument.substr(at + 1))};
}

std::string FtpUrl(std::string_view host, std::string_view path) {
  return "ftp://" + std::string(host) + std::string(path);
}

}  // namespace qv::ftp
