// Loopback ports for a test's servers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

namespace qv::testing {

inline sockaddr_in LoopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Whether a socket of this type can be bound to the port of loopback now.
inline bool Bindable(int type, int port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a = LoopbackAddress(port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Free for TCP and UDP, and below the kernel's range of ephemeral ports: a
// port the system hands out could be taken by a client of a test running
// beside this one between this check and the server's bind.
inline int FreePort() {
  static std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(10000, 31999);
  for (int i = 0; i < 1000; ++i) {
    const int port = pick(rng);
    if (Bindable(SOCK_STREAM, port) && Bindable(SOCK_DGRAM, port)) return port;
  }
  std::abort();
}

}  // namespace qv::testing
