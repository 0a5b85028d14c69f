// Whether the identified user may reach its destination.
#pragma once

#include <cstdint>

namespace qv {

class TProxyThread;

// Stage 0 for a new request or connection, 1 for the head of an HTTP
// answer. An admission starts the session's time; a refusal answers the
// client in the service's way and sets ServerDone and LocalDest. Local
// destinations, connections without a session and finished ones are not
// checked.
void CheckAccess(TProxyThread& c, uint8_t stage);

}  // namespace qv
