// Stream bytes moved from one socket to another through a kernel pipe, so
// they are never copied into user space: for tunnels that relay bytes
// unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/net.h"

namespace qv::net {

// A non-blocking, close-on-exec pipe that holds bytes between a SpliceIn and
// a SpliceOut. Move-only.
class Pipe {
 public:
  // An invalid pipe when the system has none to give (out of descriptors),
  // or when taking it would leave fewer than `keepFree` descriptors below
  // the process's limit (descriptors are handed out lowest first, so its
  // own numbers tell how full the table is).
  static Pipe Open(uint64_t keepFree = 0);

  bool valid() const { return read_.valid(); }
  // Bytes the pipe holds at most.
  size_t capacity() const { return capacity_; }
  // Throws away what the pipe holds (its reader is gone); returns how many
  // bytes that was.
  size_t Discard() const;

 private:
  friend IoResult SpliceIn(SocketRef from, const Pipe& to, size_t size);
  friend IoResult SpliceOut(const Pipe& from, SocketRef to, size_t size);
  Socket read_, write_;  // plain descriptors; Socket only owns and closes them
  size_t capacity_ = 0;
};

// Moves at most `size` bytes from a stream socket into the pipe: kClosed
// when the peer ended its side; kWouldBlock when the socket has nothing or
// the pipe no room.
IoResult SpliceIn(SocketRef from, const Pipe& to, size_t size);
// Moves at most `size` bytes from the pipe to a stream socket; never raises
// SIGPIPE.
IoResult SpliceOut(const Pipe& from, SocketRef to, size_t size);

}  // namespace qv::net
