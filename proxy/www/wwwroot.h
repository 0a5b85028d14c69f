// The gateway's own small web site on the HTTP proxy ports.
#pragma once

namespace qv {

class TProxyThread;

// True when the request is addressed to the gateway itself: the host name
// "quorvane" (any case, any port), or one of this machine's addresses (each
// local address, the whole loopback net, 0.0.0.0/8; numeric hosts reach
// here in their dotted form) on one of the HTTP proxy ports. Such a request must never be forwarded, or
// the gateway would call itself over and over.
bool IsSelfRequest(const TProxyThread& c);

// Answers a request addressed to the gateway itself. For now every page is
// "not found".
void ServeWwwroot(TProxyThread& c);

}  // namespace qv
