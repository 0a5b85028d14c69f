#include "proxy/socks/socks5_messages.h"

#include <cstring>

#include "platform/net.h"

namespace qv::socks5 {
namespace {

uint8_t Byte(std::string_view in, size_t i) { return static_cast<uint8_t>(in[i]); }

void PutPort(std::string& out, uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
}

void PutAddress(std::string& out, uint32_t ip) {
  // Network order: the first byte in memory is the first on the wire.
  const auto* b = reinterpret_cast<const unsigned char*>(&ip);
  out.append(reinterpret_cast<const char*>(b), 4);
}

// ATYP, DST.ADDR and DST.PORT from `at`; `end` gets the offset past them.
Parsed ParseDestination(std::string_view in, size_t at, Destination& dest, size_t& end) {
  if (in.size() <= at) return Parsed::kIncomplete;
  const uint8_t atyp = Byte(in, at);
  size_t addrEnd;
  if (atyp == kAtypIpv4) {
    addrEnd = at + 1 + 4;
    if (in.size() < addrEnd + 2) return Parsed::kIncomplete;
    uint32_t ip;
    std::memcpy(&ip, in.data() + at + 1, 4);
    dest.host = net::FormatAddress(ip);
  } else if (atyp == kAtypName) {
    if (in.size() <= at + 1) return Parsed::kIncomplete;
    const size_t len = Byte(in, at + 1);
    if (len == 0) return Parsed::kBad;
    addrEnd = at + 2 + len;
    if (in.size() < addrEnd + 2) return Parsed::kIncomplete;
    dest.host.assign(in.substr(at + 2, len));
    // A name with a NUL or a colon would read as another host or port.
    if (dest.host.find_first_of(std::string_view("\0:", 2)) != std::string::npos) return Parsed::kBad;
  } else {
    return Parsed::kBad;  // IPv6 and anything unknown
  }
  dest.port = static_cast<uint16_t>(Byte(in, addrEnd) << 8 | Byte(in, addrEnd + 1));
  end = addrEnd + 2;
  return Parsed::kOk;
}

}  // namespace

Parsed ParseGreeting(std::string_view in, Greeting& out) {
  if (in.empty()) return Parsed::kIncomplete;
  if (Byte(in, 0) != 5) return Parsed::kBad;
  if (in.size() < 2) return Parsed::kIncomplete;
  const size_t n = Byte(in, 1);
  if (in.size() < 2 + n) return Parsed::kIncomplete;
  out.wantsPassword = in.substr(2, n).find('\x02') != std::string_view::npos;
  out.size = 2 + n;
  return Parsed::kOk;
}

Parsed ParseCredentials(std::string_view in, Credentials& out) {
  if (in.empty()) return Parsed::kIncomplete;
  if (Byte(in, 0) != 1 && Byte(in, 0) != 5) return Parsed::kBad;
  if (in.size() < 2) return Parsed::kIncomplete;
  const size_t ulen = Byte(in, 1);
  if (in.size() < 2 + ulen + 1) return Parsed::kIncomplete;
  const size_t plen = Byte(in, 2 + ulen);
  if (in.size() < 3 + ulen + plen) return Parsed::kIncomplete;
  out.login.assign(in.substr(2, ulen));
  out.password.assign(in.substr(3 + ulen, plen));
  out.size = 3 + ulen + plen;
  return Parsed::kOk;
}

Parsed ParseRequest(std::string_view in, Request& out) {
  if (in.empty()) return Parsed::kIncomplete;
  if (Byte(in, 0) != 5) return Parsed::kBad;
  if (in.size() < 2) return Parsed::kIncomplete;
  const uint8_t cmd = Byte(in, 1);
  if (cmd != kCmdConnect && cmd != kCmdBind && cmd != kCmdUdpAssociate) return Parsed::kBad;
  size_t end = 0;
  const Parsed p = ParseDestination(in, 3, out.dest, end);
  if (p != Parsed::kOk) return p;
  out.command = cmd;
  out.size = end;
  return Parsed::kOk;
}

std::string SuccessReply(uint32_t ip, uint16_t port) {
  std::string out("\x05\x00\x00\x01", 4);
  PutAddress(out, ip);
  PutPort(out, port);
  return out;
}

bool ParseUdpHeader(std::string_view datagram, UdpDatagram& out) {
  if (datagram.size() < 4 || Byte(datagram, 0) != 0 || Byte(datagram, 1) != 0 || Byte(datagram, 2) != 0) return false;
  size_t end = 0;
  if (ParseDestination(datagram, 3, out.dest, end) != Parsed::kOk) return false;
  out.headerSize = end;
  return true;
}

std::string UdpHeader(uint32_t ip, uint16_t port) {
  std::string out("\x00\x00\x00\x01", 4);
  PutAddress(out, ip);
  PutPort(out, port);
  return out;
}

}  // namespace qv::socks5
