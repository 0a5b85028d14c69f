// The SOCKS5 wire messages (method selection, user name and password
// sub-negotiation, requests, replies, the UDP datagram header), read and
// built without any socket. A message is taken only when it is whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::socks5 {

enum class Parsed {
  kIncomplete,  // a prefix of a valid message: wait for more bytes
  kBad,         // not a message we serve: the connection ends silently
  kOk,
};

enum : uint8_t { kCmdConnect = 1, kCmdBind = 2, kCmdUdpAssociate = 3 };
enum : uint8_t { kAtypIpv4 = 1, kAtypName = 3 };

struct Greeting {
  bool wantsPassword = false;  // method 2 is among the offered ones
  size_t size = 0;             // bytes the message took
};
Parsed ParseGreeting(std::string_view in, Greeting& out);

struct Credentials {
  std::string login, password;
  size_t size = 0;
};
// Version 1, and 5 as some clients send.
Parsed ParseCredentials(std::string_view in, Credentials& out);

// The address part shared by requests and UDP headers: ATYP, DST.ADDR,
// DST.PORT. Host is a dotted IPv4 address or a name of 1 to 255 bytes.
struct Destination {
  std::string host;
  uint16_t port = 0;
};

struct Request {
  uint8_t command = 0;
  Destination dest;
  size_t size = 0;
};
Parsed ParseRequest(std::string_view in, Request& out);

// Reply 05 00 00 01 with the address (network order) and port.
std::string SuccessReply(uint32_t ip, uint16_t port);
inline constexpr std::string_view kNoAuthReply{"\x05\x00", 2};
inline constexpr std::string_view kPasswordReply{"\x05\x02", 2};
inline constexpr std::string_view kCredentialsAccepted{"\x01\x00", 2};

// A UDP datagram: RSV 0 0, FRAG 0, destination, then the data. False for
// anything else (fragments, IPv6, short or malformed headers).
struct UdpDatagram {
  Destination dest;
  size_t headerSize = 0;  // the data starts here
};
bool ParseUdpHeader(std::string_view datagram, UdpDatagram& out);
// The 10-byte header naming the IPv4 sender of an answer.
std::string UdpHeader(uint32_t ip, uint16_t port);
inline constexpr size_t kUdpIpv4HeaderSize = 10;

}  // namespace qv::socks5
