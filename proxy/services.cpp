#include "proxy/services.h"

#include "proxy/answer_head.h"
#include "proxy/connection.h"

namespace qv {

bool FtpOverHttpOffered() { return false; }

bool ServiceGreeting(TProxyThread& c) {
  // Only the HTTP proxy is offered so far.
  return c.ConnType == kConnHttp;
}

void ServiceClientStep(TProxyThread& c) { c.ClientInCount = 0; }
void ServiceServerStep(TProxyThread& c) { c.ServerInCount = 0; }

void AcceptServerStep(TProxyThread& c) { AcceptDataConn(c, c.ServerSocket, true); }

void AcceptDataConn(TProxyThread& c, net::Socket& s, bool serverSide) {
  net::Accepted a = net::Accept(s);
  if (a.status == net::Accepted::kAccepted) {
    s = std::move(a.socket);
    return;
  }
  s.close();
  if (serverSide) c.ServerDone.store(1);
}

bool PortMapAccept(TProxyThread& c, int listenSocket) {
  const net::SocketRef listener(listenSocket);
  if (c.ConnType == kConnPortMapUdp) {
    // The datagram is taken off the rule's socket, or the listener would
    // see it again and again.
    char drop[1];
    net::RecvFrom(listener, drop, sizeof drop);
  } else {
    net::Accept(listener);  // closed at once with nothing sent
  }
  return false;
}

void PortMapDatagramFromTarget(TProxyThread& c) { c.ServerDone.store(1); }
void Socks5UdpStep(TProxyThread& c) { c.UdpSocket.close(); }
void ServerEndOfAnswer(TProxyThread&) {}
void SendFileChunk(TProxyThread&) {}
bool CacheStoreStep(TProxyThread& c, char* buffer, int32_t& count) { return AnswerHeadStep(c, buffer, count); }

}  // namespace qv
