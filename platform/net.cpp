/*
 * Wraps the Linux socket calls behind the qv::net interface: every socket is IPv4, non-blocking
 * and close-on-exec from birth, every transfer retries EINTR itself, and errno is turned into
 * IoResult, Opened, Accepted or Connected values instead of being left for the caller to read. TCP
 * and UDP openers share ListenOn, UdpOn and the sockaddr helpers. Datagram sockets opened with
 * IP_PKTINFO go through PktInfoMessage, which points a msghdr at the caller's buffer and a control
 * area. Waiting is done either per call with poll (WaitSet, WaitOne) or across threads with
 * one-shot epoll (SharedWait).
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace qv::net {
namespace {

// ip is stored as given because it is already in network order; only the host-order port is
// converted. Port 0 asks the system for a free port.
sockaddr_in ToSockaddr(uint32_t ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ip;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

Endpoint FromSockaddr(const sockaddr_in& sa) {
  return Endpoint{sa.sin_addr.s_addr, ntohs(sa.sin_port)};
}

// The flags are set in the socket call itself, so no descriptor exists for even a moment without
// close-on-exec.
Socket NewSocket(int type) {
  return Socket(::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

Opened Failure(int error) {
  Opened out;
  out.error = error;
  return out;
}

bool SetReuseAddress(const Socket& s) {
  const int on = 1;
  return ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

bool Bind(const Socket& s, uint32_t ip, int port) {
  const sockaddr_in sa = ToSockaddr(ip, port);
  return ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

Opened ListenOn(uint32_t ip, int port, int backlog) {
  // On any failure, errno is read by Failure before s is destroyed and closes the descriptor, so
  // the close cannot overwrite the error reported.
  Socket s = NewSocket(SOCK_STREAM);
  if (!s || !SetReuseAddress(s) || !Bind(s, ip, port) || ::listen(s.fd(), backlog) != 0)
    return Failure(errno);
  return Opened{std::move(s), 0};
}

Opened UdpOn(uint32_t ip, int port) {
  Socket s = NewSocket(SOCK_DGRAM);
  if (!s || !Bind(s, ip, port)) return Failure(errno);
  return Opened{std::move(s), 0};
}

// errno is copied first so that nothing called later can change the error reported.
IoResult FromErrno() {
  const int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK) return {IoResult::kWouldBlock, 0, 0};
  return {IoResult::kError, 0, e};
}

int SocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  // If getsockopt itself fails, its own errno is returned as the socket's error.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

std::optional<Endpoint> NameOf(int fd, bool peer) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // A non-IPv4 or unconnected socket gives nothing rather than a zero address.
  if (rc != 0 || sa.sin_family != AF_INET) return std::nullopt;
  return FromSockaddr(sa);
}

}  // namespace

// --- Socket ------------------------------------------------------------------

Socket::~Socket() { close(); }

Socket& Socket::operator=(Socket&& other) noexcept {
  // The self-check keeps x = std::move(x) from closing the descriptor it is about to keep.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int Socket::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Socket::close() {
  // No retry on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoResult Socket::Send(const void* data, size_t size, bool more) const {
  // A 0-byte call returns before send, mirroring Recv, where a 0 result would otherwise be read as
  // the peer closing.
  if (size == 0) return {IoResult::kOk, 0, 0};
  for (;;) {
    // The count may be short of size; the caller sends the rest. MSG_NOSIGNAL turns a broken pipe
    // into EPIPE instead of SIGPIPE.
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n >= 0) return {IoResult::kOk, static_cast<size_t>(n), 0};
    if (errno != EINTR) return FromErrno();
  }
}

IoResult Socket::Recv(void* data, size_t size) const {
  if (size == 0) return {IoResult::kOk, 0, 0};
  for (;;) {
    const ssize_t n = ::recv(fd_, data, size, 0);
    if (n > 0) return {IoResult::kOk, static_cast<size_t>(n), 0};
    // recv returning 0 on a nonzero size means the peer's FIN arrived after all data.
    if (n == 0) return {IoResult::kClosed, 0, 0};
    if (errno != EINTR) return FromErrno();
  }
}

// --- TCP ---------------------------------------------------------------------

Opened Listen(uint32_t ip, int port, int backlog) {
  // Port 0 is refused here; only ListenAnyPort asks for a system-chosen port.
  if (!ValidPort(port)) return Failure(EINVAL);
  return ListenOn(ip, port, backlog);
}

Opened ListenAnyPort(uint32_t ip, int backlog) { return ListenOn(ip, 0, backlog); }

Accepted Accept(SocketRef listener) {
  Accepted out;
  for (;;) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&sa), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      out.status = Accepted::kAccepted;
      out.socket = Socket(fd);
      out.peer = FromSockaddr(sa);
      return out;
    }
    // The errno is kept in every non-accepted result, so a caller can log the exact cause even for
    // kNothing.
    out.error = errno;
    switch (out.error) {
      case EINTR:
        continue;
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
      // The waiting connection died before we took it, or (Linux passes
      // these on from the new socket) its network went away.
      case ECONNABORTED:
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
      case EPERM:
        // These cases leave the listener working, so the caller simply waits for readability
        // again.
        out.status = Accepted::kNothing;
        return out;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // Running out of descriptors or memory leaves the connection waiting in the backlog;
        // retrying at once would spin.
        out.status = Accepted::kExhausted;
        return out;
      default:
        out.status = Accepted::kError;
        return out;
    }
  }
}

Connected Connect(uint32_t ip, int port, const StopPredicate& stop,
                  const ConnectOptions& options) {
  using Clock = std::chrono::steady_clock;
  Connected out;
  // Every failure path goes through fail, which closes the socket, so only a kConnected result
  // ever carries a descriptor.
  auto fail = [&out](int error, Connected::Status status = Connected::kFailed) {
    out.status = status;
    out.error = error;
    out.socket.close();
    return std::move(out);
  };
  const auto stopped = [&stop] { return stop && stop(); };

  if (!ValidPort(port) || options.localPort < 0 || options.localPort > 65535)
    return fail(EINVAL);
  // Checked before any socket is made, so a stop already requested costs no system call.
  if (stopped()) return fail(ECANCELED, Connected::kStopped);

  out.socket = NewSocket(SOCK_STREAM);
  if (!out.socket) return fail(errno);
  if (options.reuseAddress && !SetReuseAddress(out.socket)) return fail(errno);
  // Binding an unset local side early would tie up an ephemeral port.
  if ((options.localIp != kAnyAddress || options.localPort != 0) &&
      !Bind(out.socket, options.localIp, options.localPort))
    return fail(errno);

  const sockaddr_in sa = ToSockaddr(ip, port);
  // A non-blocking connect may still finish at once, for example on loopback.
  if (::connect(out.socket.fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
    out.status = Connected::kConnected;
    return out;
  }
  // EINTR leaves a non-blocking connect going on, like EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return fail(errno);
  // A near server (loopback, the local network's own) has often answered
  // within the call: a peer name shows the connection made, with no wait.
  if (PeerEndpoint(out.socket)) {
    out.status = Connected::kConnected;
    return out;
  }

  // The wait is sliced: with the default 20000 ms timeout and 100 ms steps, stop is asked about
  // 200 times, and the last slice is shortened to what is left of the deadline.
  const auto deadline = Clock::now() + options.timeout;
  for (;;) {
    if (stopped()) return fail(ECANCELED, Connected::kStopped);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(ETIMEDOUT, Connected::kTimedOut);
    const int waitMs = static_cast<int>(std::min(left, kStopStep).count());
    // A time-out of one slice only loops back to the stop and deadline checks.
    if (WaitOne(out.socket, kWrite, waitMs) == 0) continue;
    // Once writable, SO_ERROR holds the connect's outcome, e.g. ECONNREFUSED; 0 alone is then
    // confirmed by the peer name.
    if (const int err = SocketError(out.socket.fd()); err != 0) return fail(err);
    if (!PeerEndpoint(out.socket)) return fail(ENOTCONN);
    out.status = Connected::kConnected;
    return out;
  }
}

std::optional<Endpoint> LocalEndpoint(SocketRef s) { return NameOf(s.fd(), false); }
std::optional<Endpoint> PeerEndpoint(SocketRef s) { return NameOf(s.fd(), true); }

// --- UDP ---------------------------------------------------------------------

Opened OpenUdp(uint32_t ip, int port) {
  if (!ValidPort(port)) return Failure(EINVAL);
  return UdpOn(ip, port);
}

Opened OpenUdpAnyPort(uint32_t ip) { return UdpOn(ip, 0); }

IoResult SendTo(SocketRef s, const void* data, size_t size, Endpoint to) {
  // Checked before the socket is used, so port 0 never reaches sendto.
  if (!ValidPort(to.port)) return {IoResult::kError, 0, EINVAL};
  const sockaddr_in sa = ToSockaddr(to.ip, to.port);
  for (;;) {
    const ssize_t n = ::sendto(s.fd(), data, size, MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return {IoResult::kOk, static_cast<size_t>(n), 0};
    if (errno != EINTR) return FromErrno();
  }
}

Datagram RecvFrom(SocketRef s, void* data, size_t size) {
  Datagram out;
  for (;;) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // MSG_TRUNC makes the call return the datagram's full length.
    const ssize_t n = ::recvfrom(s.fd(), data, size, MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&sa), &len);
    if (n >= 0) {
      const size_t full = static_cast<size_t>(n);
      // Only size bytes are copied; e.g. a 1500-byte datagram into a 512-byte buffer gives bytes
      // 512 and truncated true.
      out.io = {IoResult::kOk, std::min(full, size), 0};
      out.truncated = full > size;
      out.from = FromSockaddr(sa);
      return out;
    }
    if (errno != EINTR) {
      out.io = FromErrno();
      return out;
    }
  }
}

// Datagram sockets that know which local address a datagram was sent to
// (IP_PKTINFO), for services bound to every address.

Opened OpenUdpWithLocal(uint32_t ip, int port) {
  if (!ValidPort(port)) return Failure(EINVAL);
  Socket s = NewSocket(SOCK_DGRAM);
  const int on = 1;
  // IP_PKTINFO is enabled before the bind, so every datagram that can arrive carries its
  // destination address.
  if (!s || !SetReuseAddress(s) || ::setsockopt(s.fd(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
      !Bind(s, ip, port))
    return Failure(errno);
  return Opened{std::move(s), 0};
}

namespace {

// One datagram's message header with room for one IP_PKTINFO item.
struct PktInfoMessage {
  sockaddr_in peer{};
  iovec iov{};
  // Sized for exactly one in_pktinfo item and aligned as cmsghdr needs, so CMSG_FIRSTHDR may point
  // into it.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  PktInfoMessage() = default;
  PktInfoMessage(const void* data, size_t size) { Point(data, size); }
  // Copying is deleted because msg holds pointers to peer, iov and control of this very object; a
  // copy would point into the original.
  PktInfoMessage(const PktInfoMessage&) = delete;  // msg points into the object
  PktInfoMessage& operator=(const PktInfoMessage&) = delete;

  // The control length is set to the whole buffer so that a receive has room for the kernel's
  // item.
  void Point(const void* data, size_t size) {
    iov = iovec{const_cast<void*>(data), size};
    msg.msg_name = &peer;
    msg.msg_namelen = sizeof peer;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    msg.msg_flags = 0;
  }
  // For a send: the destination, and the source address unless 0.
  void Address(Endpoint to, uint32_t fromIp) {
    peer = ToSockaddr(to.ip, to.port);
    // With no source address the control area is dropped entirely, so the system picks the source
    // as for a plain sendto.
    if (fromIp == 0) {
      msg.msg_control = nullptr;
      msg.msg_controllen = 0;
      return;
    }
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = fromIp;
    memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  // After a receive of full bytes into size (done is the header the system
  // filled in, msg itself or a copy in an mmsghdr).
  Datagram Received(msghdr& done, size_t full, size_t size, uint32_t& localIp) const {
    Datagram out;
    out.io = {IoResult::kOk, std::min(full, size), 0};
    // Either the full length exceeding the buffer or the kernel's MSG_TRUNC flag marks the loss.
    out.truncated = full > size || (done.msg_flags & MSG_TRUNC) != 0;
    out.from = FromSockaddr(peer);
    localIp = 0;
    // Every control item is scanned; if several IP_PKTINFO items appeared, the last one's address
    // would be kept.
    for (cmsghdr* c = CMSG_FIRSTHDR(&done); c != nullptr; c = CMSG_NXTHDR(&done, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        memcpy(&info, CMSG_DATA(c), sizeof info);
        localIp = info.ipi_addr.s_addr;
      }
    }
    return out;
  }
};

// Datagrams per batch call; a larger batch takes more calls.
constexpr size_t kBatch = 64;

}  // namespace

Datagram RecvFromLocal(SocketRef s, void* data, size_t size, uint32_t& localIp) {
  localIp = 0;
  for (;;) {
    // The header is rebuilt on each attempt, so a retry after EINTR starts from a fresh control
    // length.
    PktInfoMessage m(data, size);
    // MSG_TRUNC makes the call return the datagram's full length.
    const ssize_t n = ::recvmsg(s.fd(), &m.msg, MSG_TRUNC);
    if (n >= 0) return m.Received(m.msg, static_cast<size_t>(n), size, localIp);
    if (errno != EINTR) {
      Datagram out;
      out.io = FromErrno();
      return out;
    }
  }
}

IoResult SendToFrom(SocketRef s, const void* data, size_t size, Endpoint to, uint32_t fromIp) {
  if (!ValidPort(to.port)) return {IoResult::kError, 0, EINVAL};
  // Without a source address the plain sendto path is used and no control data is built.
  if (fromIp == 0) return SendTo(s, data, size, to);
  PktInfoMessage m(data, size);
  m.Address(to, fromIp);
  for (;;) {
    const ssize_t n = ::sendmsg(s.fd(), &m.msg, MSG_NOSIGNAL);
    if (n >= 0) return {IoResult::kOk, static_cast<size_t>(n), 0};
    if (errno != EINTR) return FromErrno();
  }
}

size_t RecvManyFromLocal(SocketRef s, uint8_t* data, size_t size, LocalDatagram* out, size_t count, IoResult& io) {
  // Requests beyond kBatch are cut to it; the caller learns this from the returned count and calls
  // again.
  count = std::min(count, kBatch);
  PktInfoMessage m[kBatch];
  mmsghdr h[kBatch];
  for (size_t i = 0; i < count; ++i) {
    m[i].Point(data + i * size, size);
    // mmsghdr takes a copy of msg whose pointers still lead into m[i]; the kernel fills that copy,
    // which is why Received is given h[i].msg_hdr.
    h[i] = mmsghdr{m[i].msg, 0};
  }
  for (;;) {
    // MSG_TRUNC: each msg_len is the datagram's full length.
    const int n = ::recvmmsg(s.fd(), h, static_cast<unsigned>(count), MSG_TRUNC, nullptr);
    if (n > 0) {
      for (int i = 0; i < n; ++i)
        out[i].datagram = m[i].Received(h[i].msg_hdr, h[i].msg_len, size, out[i].localIp);
      io = {IoResult::kOk, static_cast<size_t>(n), 0};
      return static_cast<size_t>(n);
    }
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 is reported as kWouldBlock, the same as an empty non-blocking queue.
    io = n == 0 ? IoResult{IoResult::kWouldBlock, 0, 0} : FromErrno();
    return 0;
  }
}

IoResult SendManyFrom(SocketRef s, const OutDatagram* out, size_t count) {
  PktInfoMessage m[kBatch];
  mmsghdr h[kBatch];
  size_t sent = 0;
  while (sent < count) {
    const size_t n = std::min(count - sent, kBatch);
    size_t valid = 0;  // an invalid port fails as SendToFrom's does
    while (valid < n && ValidPort(out[sent + valid].to.port)) ++valid;
    if (valid == 0) return {IoResult::kError, sent, EINVAL};
    for (size_t i = 0; i < valid; ++i) {
      const OutDatagram& d = out[sent + i];
      m[i].Point(d.data, d.size);
      m[i].Address(d.to, d.fromIp);
      h[i] = mmsghdr{m[i].msg, 0};
    }
    const int r = ::sendmmsg(s.fd(), h, static_cast<unsigned>(valid), MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    // The system reports a failure only for the first datagram of a call.
    if (r < 0 && errno == EINTR) continue;
    const IoResult e = FromErrno();
    if (e.status == IoResult::kError) return {IoResult::kError, sent, e.error};
    // A would-block result skips only the first datagram of the call; the rest are retried on the
    // next round.
    ++sent;  // lost, as a full queue on a network would lose it
  }
  return {IoResult::kOk, sent, 0};
}

bool ReleaseUdpPort(SocketRef s) {
  // Dissolving the association of a socket whose port was bound implicitly
  // unbinds the port as well.
  sockaddr none{};
  none.sa_family = AF_UNSPEC;
  return ::connect(s.fd(), &none, sizeof none) == 0;
}

// A 1-byte receive still removes a whole datagram, and MSG_DONTWAIT keeps the loop from sleeping
// on an empty queue.
void DropQueued(SocketRef s) {
  char drop;
  // Only non-EINTR errors are counted, so at most four such errors end the loop; EAGAIN ends it at
  // once as the queue is empty.
  for (int errors = 0; errors < 4;) {
    if (::recv(s.fd(), &drop, sizeof drop, MSG_DONTWAIT | MSG_TRUNC) >= 0) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (errno != EINTR) ++errors;  // a pending error is reported once, before the rest
  }
}

std::optional<Endpoint> PeekSender(SocketRef s) {
  char none;
  for (;;) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // A 0-byte peek fills in the sender without removing or copying the datagram.
    const ssize_t n = ::recvfrom(s.fd(), &none, 0, MSG_PEEK,
                                 reinterpret_cast<sockaddr*>(&sa), &len);
    if (n >= 0) return FromSockaddr(sa);
    if (errno != EINTR) return std::nullopt;
  }
}

// --- Waiting -----------------------------------------------------------------

void WaitSet::Clear() { fds_.clear(); }

size_t WaitSet::Add(SocketRef s, unsigned interest) {
  short events = 0;
  if (interest & kRead) events |= POLLIN;
  if (interest & kWrite) events |= POLLOUT;
  if (interest & kException) events |= POLLPRI;
  fds_.push_back(pollfd{s.fd(), events, 0});
  return fds_.size() - 1;
}

int WaitSet::Wait(int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  for (pollfd& p : fds_) p.revents = 0;
  // Negative timeouts are clamped to 0 only for the deadline; they still reach poll unchanged as
  // an unlimited wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  int waitMs = timeoutMs;
  for (;;) {
    const int n = ::poll(fds_.data(), fds_.size(), waitMs);
    if (n >= 0 || errno != EINTR) return n;
    // After EINTR the wait is shortened to what is left, so signals never stretch the total: with
    // 100 ms asked and an interrupt at 30 ms, poll then waits 70 ms.
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      waitMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
  }
}

unsigned WaitSet::Ready(size_t index) const {
  const pollfd& p = fds_.at(index);
  unsigned out = 0;
  if (p.revents & POLLIN) out |= kRead;
  if (p.revents & POLLOUT) out |= kWrite;
  if (p.revents & POLLPRI) out |= kException;
  // Hang-up and error bits are folded into what was asked, so a reader sees kRead and learns the
  // cause from its next Recv.
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
    const bool read = p.events & POLLIN, write = p.events & POLLOUT;
    if (read) out |= kRead;
    if (write) out |= kWrite;
    if (!read && !write) out |= kException;
  }
  return out;
}

void ReportOnFirstData(SocketRef listener) {
  // The accept is deferred until data arrives or about this many seconds pass; the setsockopt
  // result is ignored, leaving a plain listener on failure.
  const int seconds = 1;
  ::setsockopt(listener.fd(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
}

SharedWait::SharedWait() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0 || !Add(wake_, kWoken)) {
    // errno is kept before the closes, which may change it, so the exception carries the original
    // failure.
    const int err = errno;
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
    throw std::system_error(err, std::generic_category(), "shared wait");
  }
}

SharedWait::~SharedWait() {
  ::close(wake_);
  ::close(epoll_);
}

bool SharedWait::Control(int op, int fd, uint64_t tag) {
  epoll_event ev{};
  // EPOLLONESHOT disarms fd after one report, which gives each readiness to a single waiter until
  // Rearm.
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = tag;
  return ::epoll_ctl(epoll_, op, fd, &ev) == 0;
}

bool SharedWait::Add(int fd, uint64_t tag) { return Control(EPOLL_CTL_ADD, fd, tag); }

void SharedWait::Remove(int fd) { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

void SharedWait::Rearm(int fd, uint64_t tag) { Control(EPOLL_CTL_MOD, fd, tag); }

void SharedWait::Wake() {
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void SharedWait::RearmWake() { Rearm(wake_, kWoken); }

std::optional<uint64_t> SharedWait::Wait(int timeoutMs) {
  epoll_event ev{};
  // Only one event is taken per call, so each waiter gets exactly one report.
  const int n = ::epoll_wait(epoll_, &ev, 1, timeoutMs);
  if (n != 1) return std::nullopt;
  const uint64_t tag = ev.data.u64;  // a packed field: copied out
  if (tag == kWoken) {
    uint64_t count = 0;
    (void)!::read(wake_, &count, sizeof count);
  }
  return tag;
}

void ShutdownSend(SocketRef s) { ::shutdown(s.fd(), SHUT_WR); }

size_t UnreadBytes(SocketRef s) {
  int n = 0;
  // A failed ioctl or a negative count both give 0.
  return ::ioctl(s.fd(), FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

unsigned WaitOne(SocketRef s, unsigned interest, int timeoutMs) {
  WaitSet set;
  set.Add(s, interest);
  // One entry at index 0: Ready(0) is read only when poll reported something, so time-out and
  // error both give 0.
  return set.Wait(timeoutMs) > 0 ? set.Ready(0) : 0;
}

}  // namespace qv::net
