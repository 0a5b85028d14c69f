// A connection that relays bytes unchanged (a CONNECT tunnel, an FTP data
// channel, an HTTP answer past its head that nothing stores) moves them
// from socket to socket through kernel pipes once it has moved 64 KB, never
// through its buffers: a large transfer costs a few system calls per 64 KB
// instead of per 8 KB. Pipes are taken only while descriptors are to spare.
// Bytes still count, charge and obey the speeds as they cross the server
// side. A connection that stores what it relays keeps a file open
// (CacheFile) and so stays on its buffers.
#pragma once

#include <cstddef>

#include "platform/splice.h"

namespace qv {

class TProxyThread;

// One direction of a relay: a pipe and what it holds.
class RelayLane {
 public:
  // False when no pipe can be had, or not without leaving too few
  // descriptors for the other connections.
  bool Open();
  const net::Pipe& pipe() const { return pipe_; }
  size_t held() const { return held_; }
  size_t room() const { return pipe_.capacity() - held_; }
  // Worth reading into: room left, and the last splice in found some.
  bool WantsInput() const { return held_ < pipe_.capacity() && !stuck_; }
  // The outcome of a splice into / out of the pipe; false when the side
  // read from ended or failed (in) or the side written to failed (out).
  bool Took(const net::IoResult& io);
  bool Gave(const net::IoResult& io);
  // The reader is gone: what the pipe holds is thrown away, so the count
  // always says what the pipe holds and the writer can go on being read.
  void Drop();

 private:
  net::Pipe pipe_;
  size_t held_ = 0;
  // A splice in found no room although the count said there was some (a
  // pipe also runs out of slots): not read into until it drains.
  bool stuck_ = false;
};

struct SpliceRelay {
  RelayLane toServer, toClient;
};

// Switches a relaying connection to the pipes once its own buffers are
// empty; false when it does not qualify or no pipes can be had (the
// buffers then go on as before).
bool StartSpliceRelay(TProxyThread& c);

// The wait and the moves of one turn of a connection with a relay. False
// when a side reported an exception: the connection ends.
bool SpliceRelayTurn(TProxyThread& c);

}  // namespace qv
