// Loopback helpers shared by the network tests.
#pragma once

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/net.h"

namespace qv::nettest {

using namespace qv::net;

// An address from its four bytes as written, in network order.
inline uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t out;
  std::memcpy(&out, bytes, sizeof out);
  return out;
}

inline const uint32_t kLoopback = Ip(127, 0, 0, 1);

// Sets the soft descriptor limit for one test and puts it back afterwards.
class FdLimit {
 public:
  FdLimit() { getrlimit(RLIMIT_NOFILE, &saved_); }
  ~FdLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool Set(rlim_t soft) {
    rlimit r = saved_;
    r.rlim_cur = soft;
    return setrlimit(RLIMIT_NOFILE, &r) == 0;
  }
  rlim_t Hard() const { return saved_.rlim_max; }

 private:
  rlimit saved_{};
};

// A connected loopback TCP pair made through the layer itself; both invalid
// when loopback does not work.
struct TcpPair {
  Socket client, server;
};
inline TcpPair MakeTcpPair() {
  TcpPair out;
  Opened l = ListenAnyPort(kLoopback, 8);
  if (!l) return out;
  Connected c = Connect(kLoopback, LocalEndpoint(l.socket)->port, nullptr);
  if (!c) return out;
  if (WaitOne(l.socket, kRead, 2000) == 0) return out;
  Accepted a = Accept(l.socket);
  out.client = std::move(c.socket);
  out.server = std::move(a.socket);
  return out;
}

// A loopback listener that takes no more connections: its accept queue is
// full, so the kernel drops further SYNs and a new connect stays pending.
struct FullListener {
  Socket listener;
  uint16_t port = 0;
  std::vector<Socket> queued;  // the connections that filled the queue
};

// Fills the queue of a backlog-0 listener (Linux still queues one) until a
// connect no longer completes. Fails the test when loopback does not work.
inline FullListener MakeFullListener() {
  FullListener out;
  Opened l = ListenAnyPort(kLoopback, 0);
  EXPECT_TRUE(l) << "loopback listen: " << std::strerror(l.error);
  if (!l) return out;
  out.listener = std::move(l.socket);
  out.port = LocalEndpoint(out.listener)->port;
  ConnectOptions quick;
  quick.timeout = std::chrono::milliseconds(300);
  for (int i = 0; i < 16; ++i) {
    Connected c = Connect(kLoopback, out.port, nullptr, quick);
    if (c.status == Connected::kTimedOut) return out;
    EXPECT_TRUE(c) << "filling the accept queue: " << std::strerror(c.error);
    if (!c) return out;
    out.queued.push_back(std::move(c.socket));
  }
  ADD_FAILURE() << "the accept queue never filled up";
  return out;
}

}  // namespace qv::nettest
