// Where a client asked to go, checked before anything is answered: the one
// form of its host, the user, the gateway's own services and the access
// check, in the order every service needs them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

class TProxyThread;

// One of this machine's addresses: each local address, the whole loopback
// net and 0.0.0.0/8 (a connect takes both to this machine).
bool IsOwnAddress(uint32_t ip);

// A port the gateway itself serves on ip (one of its own addresses): an HTTP
// port, the FTP, SMTP, POP3 and SOCKS5 ports and the TCP port mappings, or,
// for `udp`, the DNS forwarder and the UDP port mappings. A client sent there
// through a proxy would come back as the gateway's own address, and be taken
// for the user known by it.
bool IsGatewayServicePort(uint32_t ip, int port, bool udp);

enum class DestinationCheck {
  kAdmitted,    // a user's admitted destination, or a local server
  kBadHost,     // a numeric name that is no address, or a name that cannot be one
  kOwnService,  // one of the gateway's own service ports
  kNoUser,      // nobody identified, and not a local server
  kRefused,     // the access check refused
};

struct DestinationAsk {
  std::string_view host;  // as the client named it: "name" or "name:port"
  int port = -1;          // a port named apart from the host (SOCKS5); -1 for none
  // One datagram of a UDP association: its user stays, and a refusal only
  // drops the datagram (nothing is answered, nothing ends).
  bool datagram = false;
  // The Url the filters and the log read, made from the host in its one
  // form; without it, the host itself.
  std::string (*url)(std::string_view host) = nullptr;
};

// Host, Url, the user (unless a datagram), ServerIp, ServerPort and
// LocalDest of c from what the client asked; then the checks. A numeric
// name is taken in its dotted form before anything reads it, as the HTTP
// proxy takes a URL's host. kRefused has the access check's reply queued and
// the connection ended (a datagram's neither).
DestinationCheck CheckDestination(TProxyThread& c, const DestinationAsk& ask);

}  // namespace qv
