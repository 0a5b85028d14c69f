/*
 * Finds where a URL's authority lies, cuts credentials and query out of the URL, and rewrites
 * numeric hosts to a single dotted-quad form. FindUrlAuthority gives the offsets that
 * UrlWithoutCredentialsAndQuery cuts by. NormalizeHostText splits off the port, passes the name
 * through NormalizeHostName, and rebuilds "name:port".
 */
#include "core/url.h"

#include <algorithm>

#include "platform/net.h"

namespace qv {
namespace {

bool IsDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (const char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

bool IsHexNumber(std::string_view s) {
  // "0x" with no digits still counts as hexadecimal, so net::InetAddr gives the verdict.
  if (s.size() < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
  for (const char ch : s.substr(2)) {
    const bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

UrlAuthority FindUrlAuthority(std::string_view url) {
  UrlAuthority a;
  const size_t slash = url.find('/');
  if (slash != std::string_view::npos && url.substr(slash, 2) == "//") a.begin = slash + 2;
  a.end = std::min(url.find('/', a.begin), url.size());
  // The last "@" ends the credentials, so a password holding "@" stays out of the host.
  const size_t at = url.substr(a.begin, a.end - a.begin).rfind('@');
  a.host = at == std::string_view::npos ? a.begin : a.begin + at + 1;
  return a;
}

std::string UrlWithoutCredentialsAndQuery(std::string_view url) {
  const UrlAuthority a = FindUrlAuthority(url);
  // The "?" is searched only from the authority's end, so one inside the credentials cannot cut
  // the URL short.
  const size_t query = std::min(url.find('?', a.end), url.size());
  std::string out;
  out.reserve(url.size());
  out.append(url.substr(0, a.begin));
  out.append(url.substr(a.host, query - a.host));
  return out;
}

HostKind NormalizeHostName(std::string& name) {
  std::string_view s = name;
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);  // the root label
  const size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  // Only a numeric last label makes the name an address: "a.1" is parsed, "1.a" is left as a name.
  if (!IsDecimal(last) && !IsHexNumber(last)) return HostKind::kName;
  // InetAddr also takes trailing blanks, which a host never holds.
  if (s.find_first_of(" \t\r\n") != std::string_view::npos) return HostKind::kInvalid;
  const uint32_t ip = net::InetAddr(s);
  if (ip == net::kNoAddress && s != "255.255.255.255") return HostKind::kInvalid;
  name = net::FormatAddress(ip);
  return HostKind::kAddress;
}

bool NormalizeHostText(std::string& hostText) {
  const size_t nameLength = std::min(hostText.find(':'), hostText.size());
  std::string name = hostText.substr(0, nameLength);
  // No host holds "@": what stands before one would pass for credentials.
  if (name.empty() || name.find('@') != std::string::npos) return false;
  const HostKind kind = NormalizeHostName(name);
  if (kind == HostKind::kInvalid) return false;
  // The port as the connect reads it, or none: the filters see the same
  // text whatever the client wrote after the digits or before them.
  std::string port;
  if (nameLength < hostText.size()) {
    const std::string_view digits = std::string_view(hostText).substr(nameLength + 1);
    if (!digits.empty()) {
      if (!IsDecimal(digits) || digits.size() > 5) return false;
      // At most five digits, so stoi cannot overflow; "00080" becomes ":80".
      const int value = std::stoi(std::string(digits));
      if (value < 1 || value > 65535) return false;
      port = ":" + std::to_string(value);
    }
  }
  hostText = name + port;
  return true;
}

}  // namespace qv
