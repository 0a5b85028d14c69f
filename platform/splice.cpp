#include "platform/splice.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <csignal>

#include "platform/process.h"

namespace qv::net {
namespace {

IoResult Splice(int in, int out, size_t size, bool fromSocket) {
  if (size == 0) return {IoResult::kOk, 0, 0};
  for (;;) {
    const ssize_t n = ::splice(in, nullptr, out, nullptr, size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) return {IoResult::kOk, static_cast<size_t>(n), 0};
    if (n == 0) return fromSocket ? IoResult{IoResult::kClosed, 0, 0} : IoResult{IoResult::kWouldBlock, 0, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::kWouldBlock, 0, 0};
    return {IoResult::kError, 0, errno};
  }
}

}  // namespace

constexpr int kWantedPipeSize = 256 * 1024;

Pipe Pipe::Open(uint64_t keepFree) {
  Pipe p;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return p;
  Socket in(fds[0]), out(fds[1]);
  const uint64_t highest = static_cast<uint64_t>(std::max(fds[0], fds[1]));
  const uint64_t limit = OpenFilesLimit();
  if (limit != UINT64_MAX && highest + 1 + keepFree > limit) return p;
  p.read_ = std::move(in);
  p.write_ = std::move(out);
  // A larger pipe moves a long transfer in fewer turns; refused, the
  // default size stays.
  ::fcntl(fds[1], F_SETPIPE_SZ, kWantedPipeSize);
  const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
  p.capacity_ = size > 0 ? static_cast<size_t>(size) : 4096;
  return p;
}

size_t Pipe::Discard() const {
  size_t dropped = 0;
  char scratch[4096];
  for (;;) {
    const ssize_t n = ::read(read_.fd(), scratch, sizeof scratch);
    if (n > 0) {
      dropped += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return dropped;
    }
  }
}

IoResult SpliceIn(SocketRef from, const Pipe& to, size_t size) {
  return Splice(from.fd(), to.write_.fd(), size, true);
}

IoResult SpliceOut(const Pipe& from, SocketRef to, size_t size) {
  // splice() to a socket whose peer is gone raises SIGPIPE; there is no
  // MSG_NOSIGNAL for it. Ignored by the process, it does nothing; else it is
  // kept pending-and-dropped here, at two more system calls per call.
  if (SigpipeIgnored()) return Splice(from.read_.fd(), to.fd(), size, false);
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  const IoResult r = Splice(from.read_.fd(), to.fd(), size, false);
  if (r.status == IoResult::kError && r.error == EPIPE) {
    const timespec zero{0, 0};
    sigtimedwait(&pipe, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return r;
}

}  // namespace qv::net
