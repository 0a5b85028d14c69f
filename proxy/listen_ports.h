// The ports the gateway listens on for a set of settings and rules, as the
// listener and the DNS forwarder open them, so that the configuration
// editor can refuse a port that another service already holds (the second
// socket would only fail to open).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/records.h"
#include "core/settings.h"

namespace qv {

struct ListenedPort {
  std::string Owner;  // "HTTP", "FTP", "SMTP", "POP3", "SOCKS5", "DNS" or a rule's name
  bool Rule = false;  // a port-mapping rule
  bool Udp = false;
  uint32_t Ip = 0;  // network order; 0 = every address
  int Port = 0;
};

// The services that are on, each HTTP port the listener reads, and every
// rule that is not switched off.
std::vector<ListenedPort> ListenedPorts(const SysSettings& s, const std::vector<const tagPortMapCnf*>& rules);

// Every pair (i < j) of the list that cannot both listen: one protocol, one
// port, and the same address or "every address" on either side.
std::vector<std::pair<size_t, size_t>> PortClashes(const std::vector<ListenedPort>& ports);

}  // namespace qv
