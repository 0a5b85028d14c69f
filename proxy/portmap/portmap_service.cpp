#include "proxy/portmap/portmap_service.h"

#include <fcntl.h>
#include <netinet/in.h>

#include <array>
#include <string>

#include "core/iprange.h"
#include "core/live.h"
#include "core/settings.h"
#include "platform/clock.h"
#include "platform/dgram_pair.h"
#include "platform/sync.h"
#include "proxy/access.h"
#include "proxy/clients.h"
#include "proxy/connection.h"
#include "proxy/datagram_buffer.h"
#include "proxy/identify.h"
#include "proxy/limits.h"

namespace qv {
namespace {

// Datagrams handled per readiness report; the wait reports the rest.
constexpr int kDatagramsPerTurn = 64;

// The client's datagram is read here, on the listener's thread, and handed
// to the connection through a pipe of its own; a refused one is dropped.
bool TakeUdpClient(TProxyThread& c, int listenSocket) {
  auto& buf = DatagramBuffer();
  const net::Datagram d = net::RecvFrom(net::SocketRef(listenSocket), buf.data(), buf.size());
  if (!d.io.ok() || d.truncated) return false;
  c.ClientIp = d.from.ip;
  c.UdpPeerPort = d.from.port;
  if (!PortMapAdmits(*c.Rule, c.ClientIp, Settings()->UsersAddrs)) return false;
  const int copy = fcntl(listenSocket, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  c.RuleSocket = net::Socket(copy);
  if (!net::DatagramPair(c.UdpSocket, c.UdpFeed)) return false;
  return net::SendDatagram(c.UdpFeed, buf.data(), d.io.bytes).ok();
}

bool TakeTcpClient(TProxyThread& c, int listenSocket) {
  net::Accepted a = net::Accept(net::SocketRef(listenSocket));
  if (a.status != net::Accepted::kAccepted) {
    c.OutOfDescriptors = a.status == net::Accepted::kExhausted;
    return false;
  }
  c.ClientSocket = std::move(a.socket);
  c.ClientIp = a.peer.ip;
  return PortMapAdmits(*c.Rule, c.ClientIp, Settings()->UsersAddrs);
}

// Called with hMutexUsers held, by the connection's constructor.
bool PortMapAccept(TProxyThread& c, int listenSocket) {
  if (!c.Rule) {
    RecursiveGuard lock(Records().hMutexUsers);
    for (const auto& rule : Records().PortMapList)
      if (rule->ListenSocket == listenSocket) {
        c.Rule = rule;
        break;
      }
  }
  if (!c.Rule) {
    // Still taken off the socket, or the listener would see it again.
    char drop[1];
    if (c.ConnType == kConnPortMapUdp) net::RecvFrom(net::SocketRef(listenSocket), drop, sizeof drop);
    else net::Accept(net::SocketRef(listenSocket));
    return false;
  }
  const bool taken = c.ConnType == kConnPortMapUdp ? TakeUdpClient(c, listenSocket) : TakeTcpClient(c, listenSocket);
  if (!taken) return false;
  RecursiveGuard lock(Records().hMutexUsers);
  AttachClient(c);
  if (c.Client->IdleSeconds < 0) return false;
  c.Client->IdleSeconds = 0;
  return true;
}

bool PortMapConnect(TProxyThread& c) {
  std::string name, dest, login;
  uint16_t port = 0;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    name = c.Rule->Name;
    dest = c.Rule->DestHost;
    login = c.Rule->UserLogin;
    port = c.Rule->DestPort;
  }
  c.SetProtocol(name);
  c.SetHost(dest);
  c.SetUrl(c.GetHost());
  c.ProxyLogin = login;
  c.ServerPort = port;
  IdentifyUser(c);
  ResolveTarget(c, c.GetHost());
  if (!c.LocalDest && !c.Session) return false;
  CheckAccess(c, 0);
  if (c.ServerDone.load()) return false;
  if (c.ConnType == kConnPortMapTcp) return ConnectTarget(c) == kConnectOk;
  if (c.ServerIp == net::kNoAddress) return false;
  net::Opened o = net::OpenUdpAnyPort();
  if (!o) return false;
  c.ServerSocket = std::move(o.socket);
  c.UdpStamp.store(PerfCounter());
  return true;
}

// Datagrams of the client, as the listener handed them over.
void PortMapUdpFromClient(TProxyThread& c) {
  auto& buf = DatagramBuffer();
  for (int i = 0; i < kDatagramsPerTurn; ++i) {
    const net::Datagram d = net::RecvFrom(c.UdpSocket, buf.data(), buf.size());
    if (!d.io.ok()) return;
    c.UdpStamp.store(PerfCounter());
    const net::IoResult sent = net::SendTo(c.ServerSocket, buf.data(), d.io.bytes,
                                           {c.ServerIp, static_cast<uint16_t>(c.ServerPort)});
    if (sent.ok()) CountServerBytes(c, Direction::kToServer, static_cast<int64_t>(d.io.bytes));
  }
}

// Answers of the rule's destination only; they leave from the mapped port.
void PortMapUdpToClient(TProxyThread& c) {
  auto& buf = DatagramBuffer();
  const net::Endpoint target{c.ServerIp, static_cast<uint16_t>(c.ServerPort)};
  for (int i = 0; i < kDatagramsPerTurn; ++i) {
    const net::Datagram d = net::RecvFrom(c.ServerSocket, buf.data(), buf.size());
    if (!d.io.ok()) return;
    if (d.from != target || d.truncated) continue;
    c.UdpStamp.store(PerfCounter());
    CountServerBytes(c, Direction::kFromServer, static_cast<int64_t>(d.io.bytes));
    net::SendTo(c.RuleSocket, buf.data(), d.io.bytes, {c.ClientIp, static_cast<uint16_t>(c.UdpPeerPort)});
  }
}

}  // namespace

bool PortMapAdmits(const tagPortMapCnf& rule, uint32_t clientIp, std::string_view usersAddrs) {
  switch (rule.SourceType) {
    case 0: return true;
    case 1: return IpInRanges(clientIp, usersAddrs);
    case 2: {
      const uint32_t ip = ntohl(clientIp);
      return ip >= ntohl(rule.SourceFrom) && ip <= ntohl(rule.SourceTo);
    }
    default: return false;
  }
}

bool HandDatagramToFlow(const tagPortMapCnf& rule) {
  const net::SocketRef s(rule.ListenSocket.load());
  const std::optional<net::Endpoint> sender = net::PeekSender(s);
  if (!sender) return false;
  RecursiveGuard lock(Records().hMutexUsers);
  for (TProxyThread* conn : Live().ConnList) {
    // The feed is closed only by the destructor, which runs under this lock.
    // A flow started before the rules were replaced belongs to the rule that
    // took over its socket (a socket no rule keeps is -1 in the old record).
    if (conn->ConnType != kConnPortMapUdp || !conn->Rule || conn->Rule->ListenSocket != rule.ListenSocket ||
        conn->ClientIp != sender->ip ||
        conn->UdpPeerPort != sender->port || !conn->UdpFeed.valid() || conn->ServerDone.load() ||
        StopAsked(*conn))
      continue;
    auto& buf = DatagramBuffer();
    const net::Datagram d = net::RecvFrom(s, buf.data(), buf.size());
    // A full pipe loses the datagram, as a full socket would.
    if (d.io.ok() && !d.truncated) net::SendDatagram(conn->UdpFeed, buf.data(), d.io.bytes);
    return true;
  }
  return false;
}

const ServiceRow kPortMapTcpService = {
    .ConnType = kConnPortMapTcp,
    .Accept = PortMapAccept,
    .Greeting = PortMapConnect,
};

const ServiceRow kPortMapUdpService = {
    .ConnType = kConnPortMapUdp,
    .Accept = PortMapAccept,
    .Greeting = PortMapConnect,
    .UdpInput = PortMapUdpFromClient,
    .DatagramFromTarget = PortMapUdpToClient,
};

}  // namespace qv
