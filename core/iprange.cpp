#include "core/iprange.h"

#include "core/scan.h"
#include "platform/net.h"

namespace qv {

void SplitIpRange(std::string_view item, uint32_t& from, uint32_t& to) {
  const size_t dash = item.find('-');
  if (dash == std::string_view::npos) {
    from = to = net::kNoAddress;
    return;
  }
  from = net::InetAddr(item.substr(0, dash));
  to = net::InetAddr(item.substr(dash + 1));
}

bool IpInRanges(uint32_t address, std::string_view list) {
  if (list.empty()) return true;
  const uint32_t host = SwapBytes32(address);
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find(';', pos);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view item = list.substr(pos, end - pos);
    if (!item.empty()) {
      uint32_t from, to;
      SplitIpRange(item, from, to);
      if (to != net::kNoAddress && SwapBytes32(from) <= host && host <= SwapBytes32(to))
        return true;
    }
    pos = end;
    if (pos < list.size()) {
      ++pos;
      while (pos < list.size() && IsBlank(list[pos])) ++pos;
    }
  }
  return false;
}

bool GetMacAddress(std::array<uint8_t, 6>& out, uint32_t address, bool probe,
                   const std::string& arpPath) {
  const auto mac = net::LookupMac(address, arpPath, probe);
  if (!mac) return false;
  for (size_t i = 0; i < 6; ++i) out[i] = (*mac)[5 - i];
  return true;
}

}  // namespace qv
