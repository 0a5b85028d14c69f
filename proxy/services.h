// The one table that routes each connection type to its service's steps.
// The connection's main loop moves bytes; whatever a service does with them
// it does through its row. A type with no row is a service not offered yet:
// its connections are closed at once.
#pragma once

#include <cstdint>

#include "platform/net.h"

namespace qv {

class TProxyThread;

// A service's steps. A step left empty does nothing (or, for the accept
// steps, takes the one waiting connection in the socket's place).
struct ServiceRow {
  uint8_t ConnType;
  // Types 7 and 8: takes the client (or its datagram) off the rule's socket;
  // false stops the connection.
  bool (*Accept)(TProxyThread& c, int listenSocket) = nullptr;
  // Before the first turn; false stops the connection.
  bool (*Greeting)(TProxyThread& c) = nullptr;
  // Client input in a state that is not a plain relay; false ends the turn
  // (a request head not complete yet). Unknown states discard the input.
  bool (*ClientInput)(TProxyThread& c) = nullptr;
  // Server input in a state that is not a plain relay.
  void (*ServerInput)(TProxyThread& c) = nullptr;
  // The listening server socket has its one connection waiting.
  void (*AcceptServer)(TProxyThread& c) = nullptr;
  // A datagram on the connection's own UDP socket (UdpSocket), and one on
  // a datagram server side (a mapping's target, a UDP association's).
  void (*UdpInput)(TProxyThread& c) = nullptr;
  void (*DatagramFromTarget)(TProxyThread& c) = nullptr;
  // Once per turn before the wait (files streamed to the client).
  void (*EachTurn)(TProxyThread& c) = nullptr;
  // Sees each piece of an answer relayed in state 1000 before the client;
  // false holds it back.
  bool (*AnswerFilter)(TProxyThread& c, char* buffer, int32_t& count) = nullptr;
  // The server has closed and everything it sent was consumed.
  void (*EndOfAnswer)(TProxyThread& c) = nullptr;
};

// The row of a connection type, or nullptr when that service is not offered.
const ServiceRow* FindService(uint8_t connType);

// Accepts the one connection waiting on `s` in its place; true when the
// side is done waiting. Only the side's own peer is taken (ClientIp, or
// ServerIp on the server side, when known): anyone else is closed and the
// side waits on. A failed accept closes `s` and, on the server side, ends
// that side.
bool AcceptDataConn(TProxyThread& c, net::Socket& s, bool serverSide);

}  // namespace qv
