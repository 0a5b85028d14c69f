// The network layer: IPv4 TCP and UDP sockets, the wait on a set of sockets,
// connects and name look-ups that watch a stop request, and the address
// helpers. Addresses are uint32_t in network byte order (as inet_addr gives
// them); ports are plain numbers in host order.
//
// Every socket made here is close-on-exec and non-blocking, every send uses
// MSG_NOSIGNAL, and no call ever blocks longer than its stated wait.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>

namespace qv::net {

inline constexpr uint32_t kAnyAddress = 0;
// What InetAddr gives for a text that is not an address. It is also the
// value of "255.255.255.255", as with inet_addr.
inline constexpr uint32_t kNoAddress = 0xFFFFFFFFu;

// Connects and look-ups look at the stop request this often.
inline constexpr std::chrono::milliseconds kStopStep{100};
// A connect not completed by then is given up.
inline constexpr std::chrono::milliseconds kConnectTimeout{20000};

// True when the caller has been asked to stop. Polled from the calling
// thread only; an empty predicate never stops.
using StopPredicate = std::function<bool()>;

struct Endpoint {
  uint32_t ip = 0;    // network order
  uint16_t port = 0;  // host order
  bool operator==(const Endpoint&) const = default;
};

// True for 1..65535. Ports from settings or the wire arrive as int, so a
// value like 70000 is refused instead of wrapping to another port.
constexpr bool ValidPort(int port) { return port >= 1 && port <= 65535; }

// Outcome of one send or receive.
struct IoResult {
  enum Status {
    kOk,          // `bytes` moved (a datagram may have 0 bytes)
    kWouldBlock,  // nothing can move now; wait and retry
    kClosed,      // stream receive: the peer closed its side (orderly end)
    kError,       // `error` holds errno (EPIPE, ECONNRESET, ...)
  };
  Status status = kError;
  size_t bytes = 0;
  int error = 0;
  bool ok() const { return status == kOk; }
};

// Owns one descriptor; closes it on destruction. Move-only.
class Socket {
 public:
  Socket() = default;
  // Adopts fd (which should already be non-blocking and close-on-exec).
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it.
  int release();
  void close();

  // Stream transfer. Send never raises SIGPIPE; a size of 0 moves nothing
  // and reports kOk (never kClosed). `more`: the bytes may wait (at most
  // about 0.2 s) for more, or for the end of sending, to share its segment.
  IoResult Send(const void* data, size_t size, bool more = false) const;
  IoResult Recv(void* data, size_t size) const;

 private:
  int fd_ = -1;
};

// A descriptor used without owning it, e.g. a listening socket that another
// object owns. Every Socket converts to one.
class SocketRef {
 public:
  SocketRef(const Socket& s) : fd_(s.fd()) {}  // NOLINT: implicit on purpose
  explicit SocketRef(int fd) : fd_(fd) {}
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A socket or the errno of the step that failed.
struct Opened {
  Socket socket;
  int error = 0;
  explicit operator bool() const { return socket.valid(); }
};

// --- TCP -------------------------------------------------------------------

// A listening socket on ip:port with SO_REUSEADDR. A port outside 1..65535
// is refused with EINVAL. The kernel caps the backlog at its own maximum.
Opened Listen(uint32_t ip, int port, int backlog);
// The same on a port the system picks (read it with LocalEndpoint); for
// SOCKS BIND and tests.
Opened ListenAnyPort(uint32_t ip, int backlog);

struct Accepted {
  enum Status {
    kAccepted,
    kNothing,    // no connection waiting, or it vanished before we took it
    kExhausted,  // out of descriptors or memory: back off a little, retry
    kError,      // the listener itself is broken (`error`)
  };
  Status status = kError;
  Socket socket;
  Endpoint peer;
  int error = 0;
};
Accepted Accept(SocketRef listener);

struct ConnectOptions {
  uint32_t localIp = kAnyAddress;  // bound first when ip or port is set
  int localPort = 0;               // 0: chosen by the system
  bool reuseAddress = false;       // SO_REUSEADDR before the bind
  std::chrono::milliseconds timeout = kConnectTimeout;
};

struct Connected {
  enum Status {
    kConnected,
    kFailed,    // refused, unreachable, bad port (EINVAL)...: `error`
    kTimedOut,  // not completed within the timeout
    kStopped,   // the stop predicate turned true first
  };
  Status status = kFailed;
  Socket socket;  // valid only when kConnected
  int error = 0;
  explicit operator bool() const { return status == kConnected; }
};
// Connects without blocking the stop: waits in kStopStep steps, asking
// `stop` before each, and gives up after options.timeout. A port outside
// 1..65535 is refused with EINVAL before any socket is made.
Connected Connect(uint32_t ip, int port, const StopPredicate& stop,
                  const ConnectOptions& options = {});

// Addresses of a connected or bound socket.
std::optional<Endpoint> LocalEndpoint(SocketRef s);
std::optional<Endpoint> PeerEndpoint(SocketRef s);

// --- UDP -------------------------------------------------------------------

// A datagram socket bound to ip:port; a port outside 1..65535 is refused
// with EINVAL.
Opened OpenUdp(uint32_t ip, int port);
// A datagram socket bound to ip and a port the system picks.
Opened OpenUdpAnyPort(uint32_t ip = kAnyAddress);

// A destination port outside 1..65535 gives kError with EINVAL.
IoResult SendTo(SocketRef s, const void* data, size_t size, Endpoint to);

struct Datagram {
  IoResult io;
  Endpoint from;
  bool truncated = false;  // longer than the buffer; the rest is lost
};
// A datagram socket on ip:port that reports, with each datagram, the local
// address it was sent to (and may reply from it), so a socket bound to
// every address still knows which one a client asked. SO_REUSEADDR lets it
// share the port with sockets bound to single addresses.
Opened OpenUdpWithLocal(uint32_t ip, int port);
// Takes one datagram off such a socket; localIp is the address it was sent
// to (0 when the system did not say).
Datagram RecvFromLocal(SocketRef s, void* data, size_t size, uint32_t& localIp);
// Sends from the local address fromIp (0: the system chooses).
IoResult SendToFrom(SocketRef s, const void* data, size_t size, Endpoint to, uint32_t fromIp);

// Batches over such a socket: one system call for many datagrams.
struct LocalDatagram {
  Datagram datagram;
  uint32_t localIp = 0;  // as RecvFromLocal's
};
// Takes up to count datagrams, datagram i into data + i * size. Returns how
// many; with 0, io says why (kWouldBlock when none is waiting).
size_t RecvManyFromLocal(SocketRef s, uint8_t* data, size_t size, LocalDatagram* out, size_t count, IoResult& io);
struct OutDatagram {
  const void* data = nullptr;
  size_t size = 0;
  Endpoint to;
  uint32_t fromIp = 0;  // as SendToFrom's
};
// Sends them all, in order. One the system cannot take now is lost, as on a
// network; the first other failure stops the rest and is returned. bytes
// counts the datagrams sent or lost before it.
IoResult SendManyFrom(SocketRef s, const OutDatagram* out, size_t count);

// Gives the port of a datagram socket that was bound by its first send back
// to the system: nothing reaches the socket afterwards, and its next send
// binds it to a new port. What was queued before stays queued. False on
// failure (errno).
bool ReleaseUdpPort(SocketRef s);
// Throws away every datagram queued on a socket.
void DropQueued(SocketRef s);

// Takes one datagram off the queue.
Datagram RecvFrom(SocketRef s, void* data, size_t size);
// Tells who sent the next queued datagram and leaves it queued; nothing
// when none is waiting (or a pending error was reported instead).
std::optional<Endpoint> PeekSender(SocketRef s);

// --- Waiting ---------------------------------------------------------------

enum Interest : unsigned {
  kRead = 1,
  kWrite = 2,
  kException = 4,  // urgent (out-of-band) data
};

// The wait on a set of descriptors ("select"), over poll: any number of
// them, any descriptor value. A hang-up or socket error is reported as
// readable and/or writable (whichever was asked), so the next Recv or Send
// reports it after every queued byte has been read; it shows as an
// exception only when neither was asked, so a wait never returns with
// nothing to show.
class WaitSet {
 public:
  void Clear();
  // Returns the entry's index for Ready. Invalid descriptors are kept but
  // never reported.
  size_t Add(SocketRef s, unsigned interest);
  size_t Add(int fd, unsigned interest) { return Add(SocketRef(fd), interest); }
  size_t size() const { return fds_.size(); }

  // Waits up to timeoutMs (negative: no limit). Returns the number of
  // entries with something to report, 0 on time-out, -1 on error (errno).
  int Wait(int timeoutMs);
  // What entry `index` reported in the last Wait (Interest bits).
  unsigned Ready(size_t index) const;

 private:
  std::vector<pollfd> fds_;
};

// A listening socket for clients that speak first: a client is reported
// once its first bytes have arrived, or after about a second of silence.
void ReportOnFirstData(SocketRef listener);

// A wait that several threads share (epoll): each readable descriptor is
// reported to one waiter only and is not reported again until that waiter
// rearms it, so a thread woken for a listening socket takes its client
// without waking the others. Wake() reports kWoken the same way.
class SharedWait {
 public:
  static constexpr uint64_t kWoken = UINT64_MAX;
  // Throws std::system_error when the system has no room for it.
  SharedWait();
  ~SharedWait();
  SharedWait(const SharedWait&) = delete;
  SharedWait& operator=(const SharedWait&) = delete;

  // Watches fd for reading; its reports carry `tag` (not kWoken).
  bool Add(int fd, uint64_t tag);
  void Remove(int fd);
  // After a report of fd: watches it again (reported at once if still ready).
  void Rearm(int fd, uint64_t tag);
  // Reports kWoken to one waiter (counted while nobody takes it).
  void Wake();
  // After a kWoken report: its count is taken already; watches it again.
  void RearmWake();
  // The tag of one report; nothing on time-out (negative: none) or error.
  std::optional<uint64_t> Wait(int timeoutMs);

 private:
  bool Control(int op, int fd, uint64_t tag);
  int epoll_ = -1;
  int wake_ = -1;
};

// Ends the sending side of a stream socket: its FIN follows the bytes
// already queued, and receiving goes on.
void ShutdownSend(SocketRef s);

// Bytes received and not read yet (0 on error).
size_t UnreadBytes(SocketRef s);

// Waits for one descriptor; returns the Interest bits reported (0 on
// time-out or error).
unsigned WaitOne(SocketRef s, unsigned interest, int timeoutMs);

// --- Names and addresses ---------------------------------------------------

// Blocking look-up of one name; the first IPv4 address or nothing.
using Resolver = std::function<std::optional<uint32_t>(const std::string& name)>;
// getaddrinfo with AF_INET.
std::optional<uint32_t> SystemResolve(const std::string& name);

struct Resolved {
  enum Status { kFound, kNotFound, kStopped };
  Status status = kNotFound;
  uint32_t ip = kNoAddress;
  explicit operator bool() const { return status == kFound; }
};
// Runs `resolver` on a worker thread of its own and waits for it in
// kStopStep steps, asking `stop` before each. When stopped, the worker is
// left to finish alone: it owns its copies of the name and the resolver,
// so anything the resolver captures must outlive it (capture by value).
Resolved Resolve(const std::string& name, const StopPredicate& stop,
                 const Resolver& resolver = SystemResolve);

// inet_addr with the WinSock rules: one to four parts separated by dots,
// each decimal, octal (leading 0) or hexadecimal (0x); with fewer than four
// parts the last one fills the remaining bytes ("10.1" is 10.0.0.1). An
// empty text gives 0. Trailing blanks are allowed; anything else gives
// kNoAddress.
uint32_t InetAddr(std::string_view text);
// "a.b.c.d".
std::string FormatAddress(uint32_t ip);
// The IPv4 addresses of this host's interfaces that are up, in interface
// order, each once; loopback ones only when asked.
std::vector<uint32_t> LocalAddresses(bool includeLoopback = false);

// The MAC address (bytes in the usual written order) that the kernel's ARP
// table holds for ipNetworkOrder. With sendProbe, a small UDP datagram goes
// to port 43 of the address first, so that the kernel asks for it (there is
// no wait: a neighbour not yet known is found on a later call). Only
// complete entries count. Nothing when the table cannot be read or has no
// such entry.
std::optional<std::array<uint8_t, 6>> LookupMac(uint32_t ipNetworkOrder,
                                                const std::string& arpPath = "/proc/net/arp",
                                                bool sendProbe = true);

}  // namespace qv::net
