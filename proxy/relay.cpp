#include "proxy/relay.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "proxy/connection.h"
#include "proxy/limits.h"

namespace qv {
namespace {

// Pipes pay off for long transfers only: a small exchange is over before
// they would have saved their own cost.
constexpr int64_t kRelayAfterBytes = 64 * 1024;

// A tunnel (HTTP CONNECT, SOCKS5, a TCP port mapping), an FTP data channel,
// or an HTTP answer whose head has passed and that nothing stores, relays its
// bytes unchanged.
bool Relays(const TProxyThread& c) {
  const int32_t s = c.ProtoState;
  const TProxyThread& counted = c.ServerCounters();
  return (s == 1001 || s == 300 || s == 604 || s == 700 ||
          (s == 1000 && (c.CacheState == 1 || c.CacheState == -1))) &&
         counted.RecvBytes.load(std::memory_order_relaxed) + counted.SentBytes.load(std::memory_order_relaxed) >=
             kRelayAfterBytes;
}

// At most this much crosses the server side in one call: the limits are
// looked at between calls, so a larger pipe must not let a transfer run far
// past the point where a user's speed changes.
constexpr size_t kServerStep = 64 * 1024;

void FromClient(TProxyThread& c, RelayLane& lane) {
  if (!lane.Took(net::SpliceIn(c.ClientSocket, lane.pipe(), lane.room()))) c.ClientDone = 1;
}

void ToServer(TProxyThread& c, RelayLane& lane) {
  if (lane.held() == 0 || !c.ServerSocket.valid()) return;
  const net::IoResult io = ServerTransfer(c, Direction::kToServer, std::min(lane.held(), kServerStep), [&](size_t n) {
    return net::SpliceOut(lane.pipe(), c.ServerSocket, n);
  });
  if (lane.Gave(io)) return;
  lane.Drop();  // nobody will take them
  c.ServerDone.store(1);
}

void FromServer(TProxyThread& c, RelayLane& lane) {
  const net::IoResult io = ServerTransfer(c, Direction::kFromServer, std::min(lane.room(), kServerStep),
                                          [&](size_t n) { return net::SpliceIn(c.ServerSocket, lane.pipe(), n); });
  if (lane.Took(io)) return;
  if (io.status == net::IoResult::kClosed) c.ServerEof = 1;
  c.ServerDone.store(1);
}

void ToClient(TProxyThread& c, RelayLane& lane) {
  if (lane.held() == 0 || !c.ClientSocket.valid()) return;
  if (lane.Gave(net::SpliceOut(lane.pipe(), c.ClientSocket, lane.held()))) return;
  lane.Drop();
  c.ClientDone = 1;
}

}  // namespace

bool RelayLane::Open() {
  // Every connection the listener may still take needs its two sockets more
  // than this one needs its pipes: the buffers do the work otherwise.
  constexpr uint64_t kKeepFree = 2 * kMaxConnections + 64;
  pipe_ = net::Pipe::Open(kKeepFree);
  return pipe_.valid();
}

bool RelayLane::Took(const net::IoResult& io) {
  if (io.ok()) {
    held_ += io.bytes;
  } else if (io.status == net::IoResult::kWouldBlock) {
    stuck_ = held_ > 0;
  }
  return io.ok() || io.status == net::IoResult::kWouldBlock;
}

bool RelayLane::Gave(const net::IoResult& io) {
  if (io.ok()) {
    held_ -= io.bytes;
    stuck_ = false;
  }
  return io.ok() || io.status == net::IoResult::kWouldBlock;
}

void RelayLane::Drop() {
  pipe_.Discard();
  held_ = 0;
  stuck_ = false;
}

bool StartSpliceRelay(TProxyThread& c) {
  if (c.Relay || c.RelayUnavailable || !Relays(c) || c.ClientInCount != 0 || c.ServerInCount != 0 ||
      c.ServerOutCount != 0 || !c.ClientOut.empty() || c.CacheFile >= 0 || c.SendFile >= 0 || c.UdpSocket.valid() ||
      !c.ClientSocket.valid() || !c.ServerSocket.valid() || c.AcceptClient || c.AcceptServer || c.ClientDone ||
      c.ServerDone.load())
    return false;
  auto r = std::make_unique<SpliceRelay>();
  if (!r->toServer.Open() || !r->toClient.Open()) {
    c.RelayUnavailable = true;
    return false;
  }
  c.Relay = std::move(r);
  c.ClientSaidAll = false;  // its bytes pass by the buffers unseen
  return true;
}

bool SpliceRelayTurn(TProxyThread& c) {
  SpliceRelay& r = *c.Relay;
  unsigned wantClient = net::kException, wantServer = net::kException;
  if (r.toServer.WantsInput()) wantClient |= net::kRead;
  if (r.toClient.held() > 0) wantClient |= net::kWrite;
  if (r.toClient.WantsInput()) wantServer |= net::kRead;
  if (r.toServer.held() > 0) wantServer |= net::kWrite;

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
  c.NoteActivity();
  const unsigned rc = iClient != SIZE_MAX ? wait.Ready(iClient) : 0;
  const unsigned rs = iServer != SIZE_MAX ? wait.Ready(iServer) : 0;
  if ((rc | rs) & net::kException) return false;
  // What was just read is passed on at once: the other side can usually
  // take it, which saves a wait.
  if (rc & net::kRead) FromClient(c, r.toServer);
  if (rs & net::kRead) FromServer(c, r.toClient);
  if ((rc & net::kRead) || (rs & net::kWrite)) ToServer(c, r.toServer);
  if ((rs & net::kRead) || (rc & net::kWrite)) ToClient(c, r.toClient);
  return true;
}

}  // namespace qv
