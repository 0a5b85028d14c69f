// The request log: one line per finished request of a user to an outside
// destination.
#pragma once

namespace qv {

class TProxyThread;

// Writes the connection's request-log line; takes hMutexUsers itself.
// Connections without a session and local destinations get none.
void LogRequest(TProxyThread& c);

}  // namespace qv
