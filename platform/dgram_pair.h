// A connected pair of local datagram sockets: one thread hands whole
// datagrams (empty ones too) to another, which waits on its end like on
// any socket.
#pragma once

#include <cstddef>

#include "platform/net.h"

namespace qv::net {

// Both ends non-blocking and close-on-exec; false when none could be had.
bool DatagramPair(Socket& a, Socket& b);
// One datagram to the other end; kWouldBlock when its queue is full.
IoResult SendDatagram(SocketRef s, const void* data, size_t size);

}  // namespace qv::net
