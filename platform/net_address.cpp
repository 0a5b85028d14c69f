#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>

#include "platform/net.h"

namespace qv::net {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads one part at `pos`: decimal, octal after a leading 0, hexadecimal
// after 0x. Nothing when there is no valid number or it passes 32 bits.
std::optional<uint32_t> ReadPart(std::string_view text, size_t& pos) {
  if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return std::nullopt;
  int base = 10;
  if (text[pos] == '0') {
    base = 8;
    if (pos + 1 < text.size() && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
      base = 16;
      pos += 2;
      if (pos >= text.size() || DigitValue(text[pos]) >= 16) return std::nullopt;
    }
  }
  uint64_t value = 0;
  while (pos < text.size()) {
    const int d = DigitValue(text[pos]);
    if (d >= base) {
      // "08" is a bad octal number, not the number 0 followed by junk.
      if (base == 8 && d <= 9) return std::nullopt;
      break;
    }
    value = value * base + d;
    if (value > 0xFFFFFFFFu) return std::nullopt;
    ++pos;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

uint32_t InetAddr(std::string_view text) {
  if (text.empty()) return 0;
  std::array<uint32_t, 4> parts{};
  size_t count = 0, pos = 0;
  for (;;) {
    const auto part = ReadPart(text, pos);
    if (!part) return kNoAddress;
    parts[count++] = *part;
    if (pos < text.size() && text[pos] == '.') {
      if (count == parts.size()) return kNoAddress;
      ++pos;
      continue;
    }
    break;
  }
  if (!std::all_of(text.begin() + pos, text.end(), IsBlank)) return kNoAddress;

  // Every part but the last is one byte; the last fills what is left.
  uint32_t host = 0;
  for (size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 0xFF) return kNoAddress;
    host |= parts[i] << (24 - 8 * i);
  }
  const unsigned lastBits = 32 - 8 * (count - 1);
  const uint32_t last = parts[count - 1];
  if (lastBits < 32 && last >> lastBits != 0) return kNoAddress;
  return htonl(host | last);
}

std::string FormatAddress(uint32_t ip) {
  // By hand: every log line has one.
  const uint32_t h = ntohl(ip);
  std::string out;
  out.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned b = (h >> shift) & 0xFF;
    if (b >= 100) out += static_cast<char>('0' + b / 100);
    if (b >= 10) out += static_cast<char>('0' + b / 10 % 10);
    out += static_cast<char>('0' + b % 10);
    if (shift > 0) out += '.';
  }
  return out;
}

std::vector<uint32_t> LocalAddresses(bool includeLoopback) {
  std::vector<uint32_t> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP)) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) && !includeLoopback) continue;
    const uint32_t ip = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace qv::net
