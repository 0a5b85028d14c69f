// Port-mapping connections: a TCP rule relays each accepted client's byte
// stream to the rule's destination; a UDP rule has one connection per client
// address and port, which forwards its datagrams and the destination's
// answers. The rule gives the destination and may give the user.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "proxy/services.h"

namespace qv {

extern const ServiceRow kPortMapTcpService;
extern const ServiceRow kPortMapUdpService;

// Whether a client address may use the rule (its source restriction).
// `usersAddrs` is the global client range list.
bool PortMapAdmits(const tagPortMapCnf& rule, uint32_t clientIp, std::string_view usersAddrs);

// Listener thread: when the datagram waiting on a UDP rule's socket belongs
// to a live connection of that rule, takes it off and hands it over; false
// when it starts a new connection.
bool HandDatagramToFlow(const tagPortMapCnf& rule);

}  // namespace qv
