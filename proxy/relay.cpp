#include "proxy/relay.h"

#include <cstdint>
#include <memory>

#include "proxy/connection.h"
#include "proxy/limits.h"

namespace qv {
namespace {

// Pipes pay off for long transfers only: a small exchange is over before
// they would have saved their own cost.
constexpr int64_t kRelayAfterBytes = 64 * 1024;

// A tunnel, or an HTTP answer whose head has passed and that nothing
// stores, relays its bytes unchanged.
bool Relays(const TProxyThread& c) {
  return (c.ProtoState == 1001 || (c.ProtoState == 1000 && (c.CacheState == 1 || c.CacheState == -1))) &&
         c.RecvBytes.load(std::memory_order_relaxed) + c.SentBytes.load(std::memory_order_relaxed) >= kRelayAfterBytes;
}

// The counts always say what the pipes hold: a splice into a pipe that
// reports no room while its count says otherwise would have the side polled
// and read again at once, for ever.
void DropRelayedToServer(SpliceRelay& r) {
  r.toServer.Discard();
  r.forServer = 0;
  r.toServerStuck = false;
}

void FromClient(TProxyThread& c, SpliceRelay& r) {
  const net::IoResult io = net::SpliceIn(c.ClientSocket, r.toServer, r.toServer.capacity() - r.forServer);
  if (io.ok()) {
    r.forServer += io.bytes;
  } else if (io.status == net::IoResult::kWouldBlock) {
    r.toServerStuck = r.forServer > 0;
  } else {
    c.ClientDone = 1;
  }
}

void ToServer(TProxyThread& c, SpliceRelay& r) {
  if (r.forServer == 0 || !c.ServerSocket.valid()) return;
  const net::IoResult io = ServerTransfer(c, Direction::kToServer, r.forServer, [&](size_t n) {
    return net::SpliceOut(r.toServer, c.ServerSocket, n);
  });
  if (io.ok()) {
    r.forServer -= io.bytes;
    r.toServerStuck = false;
  } else if (io.status != net::IoResult::kWouldBlock) {
    DropRelayedToServer(r);  // nobody will take them
    c.ServerDone.store(1);
  }
}

void FromServer(TProxyThread& c, SpliceRelay& r) {
  const net::IoResult io = ServerTransfer(c, Direction::kFromServer, r.toClient.capacity() - r.forClient,
                                          [&](size_t n) { return net::SpliceIn(c.ServerSocket, r.toClient, n); });
  if (io.ok()) {
    r.forClient += io.bytes;
  } else if (io.status == net::IoResult::kWouldBlock) {
    r.toClientStuck = r.forClient > 0;
  } else {
    if (io.status == net::IoResult::kClosed) c.ServerEof = 1;
    c.ServerDone.store(1);
  }
}

void ToClient(TProxyThread& c, SpliceRelay& r) {
  if (r.forClient == 0 || !c.ClientSocket.valid()) return;
  const net::IoResult io = net::SpliceOut(r.toClient, c.ClientSocket, r.forClient);
  if (io.ok()) {
    r.forClient -= io.bytes;
    r.toClientStuck = false;
  } else if (io.status != net::IoResult::kWouldBlock) {
    DropRelayedToClient(r);
    c.ClientDone = 1;
  }
}

}  // namespace

void DropRelayedToClient(SpliceRelay& r) {
  r.toClient.Discard();
  r.forClient = 0;
  r.toClientStuck = false;
}

bool StartSpliceRelay(TProxyThread& c) {
  if (c.Relay || c.RelayUnavailable || !Relays(c) || c.ClientInCount != 0 || c.ServerInCount != 0 || c.ServerOutCount != 0 ||
      !c.ClientOut.empty() || c.CacheFile >= 0 || c.SendFile >= 0 || c.UdpSocket.valid() ||
      !c.ClientSocket.valid() || !c.ServerSocket.valid() || c.ClientDone || c.ServerDone.load())
    return false;
  auto r = std::make_unique<SpliceRelay>();
  r->toServer = net::Pipe::Open();
  r->toClient = net::Pipe::Open();
  if (!r->toServer.valid() || !r->toClient.valid()) {
    c.RelayUnavailable = true;
    return false;
  }
  c.Relay = std::move(r);
  return true;
}

bool SpliceRelayTurn(TProxyThread& c) {
  SpliceRelay& r = *c.Relay;
  unsigned wantClient = net::kException, wantServer = net::kException;
  if (r.forServer < r.toServer.capacity() && !r.toServerStuck) wantClient |= net::kRead;
  if (r.forClient > 0) wantClient |= net::kWrite;
  if (r.forClient < r.toClient.capacity() && !r.toClientStuck) wantServer |= net::kRead;
  if (r.forServer > 0) wantServer |= net::kWrite;

  net::WaitSet wait;
  size_t iClient = SIZE_MAX, iServer = SIZE_MAX;
  if (c.ClientSocket.valid()) iClient = wait.Add(c.ClientSocket, wantClient);
  if (c.ServerSocket.valid()) iServer = wait.Add(c.ServerSocket, wantServer);
  const int n = wait.size() ? wait.Wait(100) : 0;
  if (n < 0) {
    c.ServerDone.store(1);
    c.ClientDone = 1;
    return true;
  }
  if (n == 0) return true;
  const unsigned rc = iClient != SIZE_MAX ? wait.Ready(iClient) : 0;
  const unsigned rs = iServer != SIZE_MAX ? wait.Ready(iServer) : 0;
  if ((rc | rs) & net::kException) return false;
  // What was just read is passed on at once: the other side can usually
  // take it, which saves a wait.
  if (rc & net::kRead) FromClient(c, r);
  if (rs & net::kRead) FromServer(c, r);
  if ((rc & net::kRead) || (rs & net::kWrite)) ToServer(c, r);
  if ((rs & net::kRead) || (rc & net::kWrite)) ToClient(c, r);
  return true;
}

}  // namespace qv
