#include "proxy/socks/socks5_service.h"

#include <array>
#include <cstring>
#include <string_view>

#include "platform/net.h"
#include "proxy/connection.h"
#include "proxy/datagram_buffer.h"
#include "proxy/destination.h"
#include "proxy/identify.h"
#include "proxy/limits.h"
#include "proxy/socks/socks5_messages.h"

namespace qv {
namespace {

using socks5::Parsed;

enum : int32_t {
  kWaitGreeting = 600,
  kWaitCredentials = 601,
  kWaitRequest = 602,  // also the state of a UDP association
  kWaitBindPeer = 603,
  kRelay = 604,
};

// Datagrams handled per readiness report; the wait reports the rest.
constexpr int kDatagramsPerTurn = 64;

std::string_view Input(const TProxyThread& c) {
  return {c.ClientIn.data(), static_cast<size_t>(c.ClientInCount)};
}

void Consume(TProxyThread& c, size_t n) {
  const size_t left = static_cast<size_t>(c.ClientInCount) - n;
  std::memmove(c.ClientIn.data(), c.ClientIn.data() + n, left);
  c.ClientInCount = static_cast<int32_t>(left);
}

// Every failure ends the connection without a reply.
void Fail(TProxyThread& c) {
  c.ClientInCount = 0;
  c.ServerDone.store(1);
}

// A parse result that is not kOk: wait for more bytes, or fail.
bool NotYet(TProxyThread& c, Parsed p) {
  if (p == Parsed::kBad) Fail(c);
  return false;
}

bool Greeting(TProxyThread& c) {
  socks5::Greeting g;
  const Parsed p = socks5::ParseGreeting(Input(c), g);
  if (p != Parsed::kOk) return NotYet(c, p);
  Consume(c, g.size);
  c.QueueTextToClient(g.wantsPassword ? socks5::kPasswordReply : socks5::kNoAuthReply);
  c.ProtoState = g.wantsPassword ? kWaitCredentials : kWaitRequest;
  return true;
}

// The pair is not checked here: a wrong one identifies nobody at the request.
bool Credentials(TProxyThread& c) {
  socks5::Credentials cr;
  const Parsed p = socks5::ParseCredentials(Input(c), cr);
  if (p != Parsed::kOk) return NotYet(c, p);
  Consume(c, cr.size);
  c.ProxyLogin = std::move(cr.login);
  c.ProxyPassword = std::move(cr.password);
  c.QueueTextToClient(socks5::kCredentialsAccepted);
  c.ProtoState = kWaitRequest;
  return true;
}

void Connect(TProxyThread& c) {
  if (ConnectTarget(c) != kConnectOk) return Fail(c);
  c.QueueTextToClient(socks5::SuccessReply(c.ServerIp, static_cast<uint16_t>(c.ServerPort)));
  c.ProtoState = kRelay;
}

// Listens on the gateway's own address towards the client, on a port the
// system picks; only the peer named in the request may connect.
void Bind(TProxyThread& c) {
  if (c.ServerIp == net::kNoAddress || c.ServerIp == net::kAnyAddress) return Fail(c);
  net::Opened o = net::ListenAnyPort(c.LocalIp, 1);
  const auto local = o ? net::LocalEndpoint(o.socket) : std::nullopt;
  if (!local) return Fail(c);
  c.ServerSocket = std::move(o.socket);
  c.QueueTextToClient(socks5::SuccessReply(local->ip, local->port));
  c.AcceptServer = 1;
  c.ProtoState = kWaitBindPeer;
}

void UdpAssociate(TProxyThread& c) {
  net::Opened toClient = net::OpenUdpAnyPort(c.LocalIp);
  net::Opened toTargets = net::OpenUdpAnyPort();
  const auto local = toClient ? net::LocalEndpoint(toClient.socket) : std::nullopt;
  if (!local || !toTargets) return Fail(c);
  c.UdpSocket = std::move(toClient.socket);
  c.ServerSocket = std::move(toTargets.socket);
  // No answer is taken before the client's first datagram names a target.
  c.ServerIp = net::kNoAddress;
  c.QueueTextToClient(socks5::SuccessReply(local->ip, local->port));
}

bool Request(TProxyThread& c) {
  // The TCP connection of an association carries nothing more.
  if (c.UdpSocket.valid()) {
    c.ClientInCount = 0;
    return true;
  }
  socks5::Request r;
  const Parsed p = socks5::ParseRequest(Input(c), r);
  if (p != Parsed::kOk) return NotYet(c, p);
  Consume(c, r.size);
  if (CheckDestination(c, {.host = r.dest.host, .port = r.dest.port}) != DestinationCheck::kAdmitted) {
    Fail(c);
    return true;
  }
  switch (r.command) {
    case socks5::kCmdConnect: Connect(c); break;
    case socks5::kCmdBind: Bind(c); break;
    default: UdpAssociate(c); break;
  }
  return true;
}

bool StepOnce(TProxyThread& c) {
  switch (c.ProtoState) {
    case kWaitGreeting: return Greeting(c);
    case kWaitCredentials: return Credentials(c);
    case kWaitRequest: return Request(c);
    case kRelay: c.QueueToServer(c.ClientIn.data(), c.ClientInCount); return true;
    default: c.ClientInCount = 0; return true;  // a BIND still waiting
  }
}

// A client that sends its next message before our reply is served at once.
bool Socks5Step(TProxyThread& c) {
  for (;;) {
    const int32_t state = c.ProtoState;
    const bool more = StepOnce(c);
    if (!more || c.ProtoState == state || c.ClientInCount == 0 || c.ServerDone.load()) return more;
  }
}

void Socks5AcceptServer(TProxyThread& c) {
  net::Accepted a = net::Accept(c.ServerSocket);
  if (a.status == net::Accepted::kNothing || (a.status == net::Accepted::kAccepted && a.peer.ip != c.ServerIp)) {
    c.AcceptServer = 1;  // someone else: turned away, the wait goes on
    return;
  }
  if (a.status != net::Accepted::kAccepted) return Fail(c);
  c.ServerSocket = std::move(a.socket);
  c.ServerIp = a.peer.ip;
  c.ServerPort = a.peer.port;
  c.QueueTextToClient(socks5::SuccessReply(a.peer.ip, a.peer.port));
  c.ProtoState = kRelay;
}

// Each datagram is checked on its own, as a request is: its target must be
// a user's admitted destination or a local server.
bool AdmitDatagram(TProxyThread& c, const socks5::Destination& dest) {
  return CheckDestination(c, {.host = dest.host, .port = dest.port, .datagram = true}) ==
             DestinationCheck::kAdmitted &&
         c.ServerIp != net::kNoAddress;
}

void Socks5UdpFromClient(TProxyThread& c) {
  auto& buf = DatagramBuffer();
  for (int i = 0; i < kDatagramsPerTurn; ++i) {
    const net::Datagram d = net::RecvFrom(c.UdpSocket, buf.data(), buf.size());
    if (!d.io.ok()) return;
    if (d.from.ip != c.ClientIp || d.truncated) continue;
    c.UdpPeerPort = d.from.port;
    const std::string_view datagram(buf.data(), d.io.bytes);
    socks5::UdpDatagram h;
    if (!socks5::ParseUdpHeader(datagram, h) || !AdmitDatagram(c, h.dest)) continue;
    const std::string_view data = datagram.substr(h.headerSize);
    const net::IoResult sent = net::SendTo(c.ServerSocket, data.data(), data.size(), {c.ServerIp, h.dest.port});
    if (sent.ok() && sent.bytes == data.size()) CountServerBytes(c, Direction::kToServer, static_cast<int64_t>(data.size()));
  }
}

// Answers only from the target of the client's last datagram.
void Socks5UdpToClient(TProxyThread& c) {
  auto& buf = DatagramBuffer();
  constexpr size_t kHead = socks5::kUdpIpv4HeaderSize;
  for (int i = 0; i < kDatagramsPerTurn; ++i) {
    const net::Datagram d = net::RecvFrom(c.ServerSocket, buf.data() + kHead, buf.size() - kHead);
    if (!d.io.ok()) return;
    if (c.ServerIp == net::kNoAddress || d.from.ip != c.ServerIp || d.truncated || c.UdpPeerPort == 0) continue;
    CountServerBytes(c, Direction::kFromServer, static_cast<int64_t>(d.io.bytes));
    const std::string head = socks5::UdpHeader(d.from.ip, d.from.port);
    std::memcpy(buf.data(), head.data(), kHead);
    net::SendTo(c.UdpSocket, buf.data(), kHead + d.io.bytes,
                {c.ClientIp, static_cast<uint16_t>(c.UdpPeerPort)});
  }
}

}  // namespace

const ServiceRow kSocks5Service = {
    .ConnType = kConnSocks5,
    .ClientInput = Socks5Step,
    .AcceptServer = Socks5AcceptServer,
    .UdpInput = Socks5UdpFromClient,
    .DatagramFromTarget = Socks5UdpToClient,
};

}  // namespace qv
