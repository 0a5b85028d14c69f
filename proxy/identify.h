// Who a connection's user is and where it goes.
#pragma once

#include <cstdint>

namespace qv {

class TProxyThread;

// True when the client reached the gateway on an intranet interface: the
// interface list is empty, or one of its items is that local address.
bool IsInInterface(const TProxyThread& c, uint32_t localIp);

}  // namespace qv
