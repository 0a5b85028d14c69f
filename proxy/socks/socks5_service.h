// The SOCKS5 server's row in the service table: method selection, the user
// name and password sub-negotiation, CONNECT, BIND and UDP ASSOCIATE with
// its datagram relay.
#pragma once

#include "proxy/services.h"

namespace qv {

extern const ServiceRow kSocks5Service;

}  // namespace qv
