// A connection that relays bytes unchanged (a CONNECT tunnel, an HTTP answer
// past its head that nothing stores) moves them from socket to socket
// through kernel pipes once it has moved 64 KB, never through its buffers:
// a large transfer costs a few system calls per 64 KB instead of per 8 KB.
// Bytes still count, charge and obey the speeds as they cross the server
// side. A connection that stores what it relays keeps a file open
// (CacheFile) and so stays on its buffers.
#pragma once

#include <cstddef>

#include "platform/splice.h"

namespace qv {

class TProxyThread;

struct SpliceRelay {
  net::Pipe toServer, toClient;
  size_t forServer = 0, forClient = 0;  // bytes each pipe holds
  // A splice into the pipe found it without room although it held fewer
  // bytes than its capacity: it is not read into until it drains.
  bool toServerStuck = false, toClientStuck = false;
};

// Switches a relaying connection to the pipes once its own buffers are
// empty; false when it does not qualify or no pipes can be had (the
// buffers then go on as before).
bool StartSpliceRelay(TProxyThread& c);

// The client is gone: what the pipe held for it is thrown away, as the
// buffers drop what they held for it, so the server side can go on being
// read (and counted) until it ends.
void DropRelayedToClient(SpliceRelay& r);

// The wait and the moves of one turn of a connection with a relay. False
// when a side reported an exception: the connection ends.
bool SpliceRelayTurn(TProxyThread& c);

}  // namespace qv
