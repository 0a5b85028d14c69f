// The buffer a connection thread receives datagrams into: one per thread,
// made on first use, so threads that never relay a datagram do not carry it.
#pragma once

#include <array>
#include <memory>

namespace qv {

inline std::array<char, 65536>& DatagramBuffer() {
  thread_local std::unique_ptr<std::array<char, 65536>> buffer;
  if (!buffer) buffer = std::make_unique<std::array<char, 65536>>();
  return *buffer;
}

}  // namespace qv
