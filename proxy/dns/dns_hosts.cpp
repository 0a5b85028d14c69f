#include "proxy/dns/dns_hosts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net.h"
#include "proxy/dns/dns_message.h"

namespace qv::dns {
namespace {

constexpr size_t kChunk = 8192;
// Longer lines are skipped: no name of such a line could be asked for.
constexpr size_t kMaxLine = 2048;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// One line without its LF; true when it answers.
bool MatchLine(std::string_view line, std::string_view suffix, std::string_view name, uint16_t type,
               HostsAnswer& out) {
  size_t pos = 0;
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  if (pos == line.size() || line[pos] == '#' || line[pos] == '\r') return false;
  size_t end = pos;
  while (end < line.size() && !IsBlank(line[end]) && line[end] != '\r') ++end;
  const uint32_t ip = net::InetAddr(line.substr(pos, end - pos));
  if (ip == 0 || ip == net::kNoAddress) return false;
  pos = end;
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  end = pos;
  while (end < line.size() && !IsBlank(line[end]) && line[end] != '\r') ++end;
  const std::string_view host = line.substr(pos, end - pos);
  if (host.empty()) return false;

  if (type == kTypeA) {
    const bool plain = host == name;
    const bool suffixed = !suffix.empty() && name.size() == host.size() + 1 + suffix.size() &&
                          name.substr(0, host.size()) == host && name[host.size()] == '.' &&
                          name.substr(host.size() + 1) == suffix;
    if (!plain && !suffixed) return false;
    out.ip = ip;
    out.name.assign(host);
    return true;
  }
  if (type == kTypePTR) {
    char ptr[32];
    if (std::string_view(ptr, FormatPtrName(ip, ptr)) != name) return false;
    out.ip = ip;
    out.name.assign(host);
    if (!suffix.empty()) {
      out.name += '.';
      out.name.append(suffix);
    }
    return true;
  }
  return false;
}

}  // namespace

bool LookupHosts(const std::string& path, std::string_view suffix, std::string_view name, uint16_t type,
                 HostsAnswer& out) {
  if (path.empty()) return false;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[kChunk];
  char line[kMaxLine];
  size_t lineLength = 0;
  bool overlong = false;
  bool found = false;
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    const bool atEnd = n <= 0;
    if (atEnd) n = 0;
    for (ssize_t i = 0; i <= n && !found; ++i) {
      const bool lineEnds = i < n ? chunk[i] == '\n' : atEnd;
      if (!lineEnds) {
        if (i == n) break;
        if (lineLength < kMaxLine) line[lineLength++] = chunk[i];
        else overlong = true;
        continue;
      }
      if (!overlong) found = MatchLine({line, lineLength}, suffix, name, type, out);
      lineLength = 0;
      overlong = false;
    }
    if (found || atEnd) break;
  }
  close(fd);
  return found;
}

}  // namespace qv::dns
