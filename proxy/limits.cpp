#include "proxy/limits.h"

#include <cstring>

#include "core/accounting.h"
#include "core/cache_traffic.h"
#include "core/timeutil.h"
#include "proxy/connection.h"
#include "proxy/services.h"

namespace qv {

void WatchLimits(TProxyThread& c) {
  // A UDP port mapping ends after 8 s without a datagram.
  if (c.ConnType == kConnPortMapUdp) {
    const int64_t stamp = c.UdpStamp.load();
    if (stamp != 0 && ElapsedMs(PerfCounter(), stamp) > 8000) c.ServerDone.store(1);
  }
}

void RecvFromServer(TProxyThread& c) {
  if (c.UdpSocket.valid()) {
    Socks5UdpStep(c);
    return;
  }
  const size_t room = kIoBufferSize - static_cast<size_t>(c.ServerInCount);
  if (room == 0) return;
  const net::IoResult r = c.ServerSocket.Recv(c.ServerIn.data() + c.ServerInCount, room);
  if (r.status == net::IoResult::kWouldBlock) return;
  if (r.status == net::IoResult::kClosed) {
    c.ServerEof = 1;
    c.ServerDone.store(1);
    return;
  }
  if (!r.ok()) {
    c.ServerDone.store(1);
    return;
  }
  const int64_t n = static_cast<int64_t>(r.bytes);
  c.ServerInCount += static_cast<int32_t>(n);
  c.RecvBytes.fetch_add(n);
  // The session pointer is set by this thread only, so it is read unlocked.
  if (c.Session) {
    AddSpeedSample(c.Session->User, n);
    if (!c.LocalDest) AccountIn(c.Session, n);
  }
  if (c.ConnType == kConnHttp && !c.LocalDest) CacheTraffic.Internet.fetch_add(n);
}

void SendToServer(TProxyThread& c) {
  if (c.ServerOutCount == 0) return;
  const net::IoResult r = c.ServerSocket.Send(c.ServerOut.data(), static_cast<size_t>(c.ServerOutCount));
  if (r.status == net::IoResult::kWouldBlock) return;
  if (!r.ok()) {
    c.ServerOutCount = 0;
    c.ServerDone.store(1);
    return;
  }
  const size_t left = static_cast<size_t>(c.ServerOutCount) - r.bytes;
  std::memmove(c.ServerOut.data(), c.ServerOut.data() + r.bytes, left);
  c.ServerOutCount = static_cast<int32_t>(left);
  const int64_t n = static_cast<int64_t>(r.bytes);
  c.SentBytes.fetch_add(n);
  if (c.Session) {
    AddSpeedSample(c.Session->User, n);
    if (!c.LocalDest) AccountOut(c.Session, n);
  }
}

}  // namespace qv
