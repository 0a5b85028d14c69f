// IPv4 address ranges of the client lists ("first-last; first-last; ") and
// the MAC address of a client. Addresses are in network order, as
// net::InetAddr gives them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// Network order <-> host order.
constexpr uint32_t SwapBytes32(uint32_t x) { return __builtin_bswap32(x); }

// "first-last": InetAddr of the text before the first "-" and after it.
// Both are net::kNoAddress when the item has no "-".
void SplitIpRange(std::string_view item, uint32_t& from, uint32_t& to);

// True when the list is empty, or one of its ";"-separated ranges holds the
// address (bounds included). Blanks after a ";" are skipped. Items without
// "-" or with an invalid end are ignored, so a list of nothing valid admits
// nobody.
bool IpInRanges(uint32_t address, std::string_view list);

// The MAC address of a client from the ARP table, asking the system to
// resolve it first when probe is set. out holds the address bytes in
// reverse order (out[0] is the last byte), so read as a little-endian
// 48-bit number it prints as the usual 12 hex digits.
bool GetMacAddress(std::array<uint8_t, 6>& out, uint32_t address, bool probe,
                   const std::string& arpPath = "/proc/net/arp");

}  // namespace qv
