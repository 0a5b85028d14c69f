// What a connection's user may still do while it runs, and the server-side
// transfers, which count and charge every byte.
#pragma once

namespace qv {

class TProxyThread;

// Once per turn, before the wait.
void WatchLimits(TProxyThread& c);
// The server socket is readable / writable.
void RecvFromServer(TProxyThread& c);
void SendToServer(TProxyThread& c);

}  // namespace qv
