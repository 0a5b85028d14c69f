/*
 * Creates connected Unix-domain datagram socket pairs and sends one datagram at a time on them.
 * MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. EINTR is
 * retried; a full queue returns kWouldBlock with its errno.
 */
#include "platform/dgram_pair.h"

#include <sys/socket.h>

#include <cerrno>

namespace qv::net {

bool DatagramPair(Socket& a, Socket& b) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return false;
  a = Socket(fds[0]);
  b = Socket(fds[1]);
  return true;
}

IoResult SendDatagram(SocketRef s, const void* data, size_t size) {
  for (;;) {
    const ssize_t n = ::send(s.fd(), data, size, MSG_NOSIGNAL);
    if (n >= 0) return {IoResult::kOk, static_cast<size_t>(n), 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::kWouldBlock, 0, errno};
    return {IoResult::kError, 0, errno};
  }
}

}  // namespace qv::net
