// FTP data channels: each data connection is a connection of its own (type
// of its control connection + 1), filed under the same client and session,
// counted, charged and held to the speeds like any other, relaying its bytes
// unchanged once both sides are there. Used by the FTP proxy and by FTP over
// HTTP.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/net.h"
#include "proxy/services.h"

namespace qv {

class TProxyThread;

// What a data channel is made for.
struct DataChannelOffer {
  // The server offered the port (a passive transfer): the channel's server
  // side connects to it, always at the control connection's server address.
  // Otherwise the client offered it (an active transfer): the client side
  // connects to the control connection's client address.
  bool fromServer = false;
  uint16_t port = 0;  // 0: nothing to connect
  // The other side listens for its one connection, which is taken only from
  // the control connection's client (client side) or server (server side).
  bool listen = true;
};

// Makes the data channel of control connection `c`, which becomes its
// newest Child, and starts its thread. Returns the address and port its
// listening side waits on ({0, 0} when it has none), or nothing when the
// channel could not be made; a channel that failed ends by itself.
std::optional<net::Endpoint> OpenDataChannel(TProxyThread& c, const DataChannelOffer& offer);

// The data connection of FTP over HTTP, which c's own thread reads through
// c's server side: a record only (c.DataRecord), filed and linked like a
// data channel, with no thread or socket of its own; c's thread ends it
// (EndDataRecord). An older one of c is ended first.
TProxyThread& OpenDataRecord(TProxyThread& c);

// Once per turn of a data channel: one still waiting for its connection
// ends when its control connection is gone, ending or replaced it, or after
// a while.
void DataChannelTurn(TProxyThread& d);

// How long a data channel waits for its one connection.
inline constexpr int64_t kDataAcceptWaitMs = 60'000;

extern const ServiceRow kFtpDataService;

}  // namespace qv
