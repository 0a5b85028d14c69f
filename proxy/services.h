// The protocol steps that the connection's main loop hands its input to,
// routed by connection type and protocol state. A service not offered yet
// closes its connections at once.
#pragma once

#include <cstdint>

#include "platform/net.h"

namespace qv {

class TProxyThread;

// True once ftp:// URLs asked of the HTTP proxy are fetched from their
// server; until then they are answered as if the setting were off.
bool FtpOverHttpOffered();
// Before the first turn: the service's greeting. False stops the connection.
bool ServiceGreeting(TProxyThread& c);
// The dialogue states of FTP, SMTP, POP3 and SOCKS5: client and server input.
void ServiceClientStep(TProxyThread& c);
void ServiceServerStep(TProxyThread& c);
// The server socket is a listener waiting for its one connection (FTP data
// channel, SOCKS5 BIND).
void AcceptServerStep(TProxyThread& c);
// Accepts the one connection waiting on `s` in its place (data channels).
void AcceptDataConn(TProxyThread& c, net::Socket& s, bool serverSide);
// Port mappings: the accept step of a new client, and one datagram from the target.
bool PortMapAccept(TProxyThread& c, int listenSocket);
void PortMapDatagramFromTarget(TProxyThread& c);
// SOCKS5 UDP association: a datagram on the connection's UDP socket.
void Socks5UdpStep(TProxyThread& c);
// The server has closed and everything it sent was consumed.
void ServerEndOfAnswer(TProxyThread& c);
// Streams the next piece of an open file to the client.
void SendFileChunk(TProxyThread& c);
// In state 1000 the cache sees the answer's bytes before the client; false
// holds them back.
bool CacheStoreStep(TProxyThread& c, char* buffer, int32_t& count);

}  // namespace qv
