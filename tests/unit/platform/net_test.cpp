/*
 * Tests for the socket layer in platform/net.h, run over loopback TCP and UDP and over Unix socket
 * pairs. They cover address parsing and formatting, the flags and ownership of sockets, listen,
 * accept and connect outcomes, waiting on many descriptors, a bulk transfer, UDP datagram handling
 * and MAC lookups in an ARP-style text table. Most sockets are made by the layer itself, and the
 * tests check the status and errno values it reports. Tests that need many descriptors, or a full
 * descriptor table, change the soft limit through FdLimit, which restores it when its scope ends.
 * ARP tests write their table into a temporary directory per process and per test, which TearDown
 * removes.
 */
#include "platform/net.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "net_support.h"

namespace qv::net {
namespace {

using nettest::FdLimit;
using nettest::Ip;
using nettest::kLoopback;
using nettest::MakeTcpPair;
using nettest::TcpPair;

// Makes two connected Unix stream ends with raw socketpair, already nonblocking and close-on-exec
// like the layer's own sockets; on failure both are default Sockets, which callers detect with
// valid().
std::pair<Socket, Socket> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {Socket(fds[0]), Socket(fds[1])};
}

// --- Addresses -------------------------------------------------------------

TEST(InetAddr, FollowsTheWinsockRules) {
  const uint32_t none = kNoAddress;
  struct Case {
    const char* text;
    uint32_t want;
  } cases[] = {
      {"192.168.0.1", Ip(192, 168, 0, 1)},
      {"", 0},
      {"0.0.0.0", 0},
      {"1.2.3.4 ", Ip(1, 2, 3, 4)},
      // Short forms: the last part fills the bytes that are left.
      {"10.1", Ip(10, 0, 0, 1)},
      {"10.1.2", Ip(10, 1, 0, 2)},
      {"10.1.258", Ip(10, 1, 1, 2)},
      {"10.65536", Ip(10, 1, 0, 0)},
      {"167772161", Ip(10, 0, 0, 1)},
      {"4294967294", Ip(255, 255, 255, 254)},
      // Octal and hexadecimal parts.
      {"012.0.0.01", Ip(10, 0, 0, 1)},
      {"0x0A000001", Ip(10, 0, 0, 1)},
      {"0xff.0377.0XfF.0", Ip(255, 255, 255, 0)},
      {"0", 0},
      // The broadcast address cannot be told from an error, as with WinSock.
      {"255.255.255.255", none},
      // Invalid forms.
      {"1.2.3.4.5", none},
      {"256.1.1.1", none},
      {"1.2.3.256", none},
      {"1.2.65536", none},
      {"1.16777216", none},
      {"4294967296", none},
      {"08.1.1.1", none},
      {"1.2.3.09", none},
      {"0x", none},
      {"0x.1.1.1", none},
      {"1..2", none},
      {"1.2.3.", none},
      {".1.2.3", none},
      {" 1.2.3.4", none},
      {"1.2.3.4x", none},
      {"1.2.3.4 x", none},
      {"-1", none},
      {"+1.2.3.4", none},
      {"localhost", none},
      {"1.2.3.4-1.2.3.9", none},
  };
  // The text is printed in quotes on failure so the empty and space-padded cases can be told
  // apart.
  for (const Case& c : cases) EXPECT_EQ(InetAddr(c.text), c.want) << '"' << c.text << '"';
}

TEST(InetAddr, FormattedAddressesReadBack) {
  EXPECT_EQ(FormatAddress(Ip(192, 168, 10, 254)), "192.168.10.254");
  EXPECT_EQ(FormatAddress(0), "0.0.0.0");
  // The failure value formats like any other address.
  EXPECT_EQ(FormatAddress(kNoAddress), "255.255.255.255");
  // Round trips are checked only on addresses other than broadcast, whose parse would be
  // indistinguishable from a failure.
  for (uint32_t ip : {Ip(1, 2, 3, 4), Ip(10, 0, 0, 255), Ip(255, 0, 128, 7)})
    EXPECT_EQ(InetAddr(FormatAddress(ip)), ip);
}

TEST(LocalAddresses, LoopbackOnlyWhenAsked) {
  // Passing true includes loopback; the default leaves it out.
  const auto all = LocalAddresses(true);
  const auto outside = LocalAddresses();
  EXPECT_NE(std::find(all.begin(), all.end(), kLoopback), all.end());
  EXPECT_EQ(std::find(outside.begin(), outside.end(), kLoopback), outside.end());
}

// --- Sockets ---------------------------------------------------------------

TEST(Socket, EverySocketIsNonBlockingAndCloseOnExec) {
  Opened listener = ListenAnyPort(kLoopback, 4);
  Opened udp = OpenUdpAnyPort(kLoopback);
  TcpPair tcp = MakeTcpPair();
  ASSERT_TRUE(listener && udp && tcp.client && tcp.server);
  // One socket of each kind the layer creates: listening, UDP, connected and accepted.
  const std::pair<const char*, const Socket*> sockets[] = {
      {"listener", &listener.socket},
      {"udp", &udp.socket},
      {"connected", &tcp.client},
      {"accepted", &tcp.server},
  };
  for (const auto& [name, s] : sockets) {
    // FD_CLOEXEC is a descriptor flag (F_GETFD) while O_NONBLOCK is a status flag (F_GETFL), hence
    // the two queries.
    EXPECT_TRUE(::fcntl(s->fd(), F_GETFD) & FD_CLOEXEC) << name;
    EXPECT_TRUE(::fcntl(s->fd(), F_GETFL) & O_NONBLOCK) << name;
  }
}

TEST(Socket, MoveHandsOverOwnership) {
  auto [a, b] = SocketPair();
  const int fd = a.fd();
  Socket moved = std::move(a);
  // The moved-from Socket no longer owns the descriptor, so its destructor at test end must not
  // close it again.
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(moved.fd(), fd);
  { Socket gone = std::move(moved); }
  // fcntl on a closed descriptor returns -1 and sets EBADF.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed exactly once, by `gone`
  EXPECT_EQ(errno, EBADF);
}

TEST(Listen, RefusesPortsOutsideTheRange) {
  // Listen takes an explicit port, so 0 is refused together with negative values and values above
  // 65535, each with EINVAL.
  for (int port : {0, -1, 65536, 70000}) {
    Opened l = Listen(kLoopback, port, 4);
    EXPECT_FALSE(l) << port;
    EXPECT_EQ(l.error, EINVAL) << port;
  }
}

TEST(Listen, RebindsAPortInTimeWait) {
  Opened first = ListenAnyPort(kLoopback, 4);
  ASSERT_TRUE(first);
  const uint16_t port = LocalEndpoint(first.socket)->port;
  {
    Connected c = Connect(kLoopback, port, nullptr);
    ASSERT_TRUE(c);
    // A readable listener means the handshake finished and the client sits in the accept queue.
    ASSERT_NE(WaitOne(first.socket, kRead, 2000), 0u);
    Accepted a = Accept(first.socket);
    ASSERT_EQ(a.status, Accepted::kAccepted);
    // Server-side close puts the port in TIME_WAIT; without address reuse the later Listen would
    // fail with EADDRINUSE.
    a.socket.close();  // the server side closes first and keeps TIME_WAIT
  }
  first.socket.close();
  Opened again = Listen(kLoopback, port, 4);
  EXPECT_TRUE(again) << std::strerror(again.error);
}

TEST(Accept, NothingWaitingIsNotAnError) {
  Opened l = ListenAnyPort(kLoopback, 4);
  ASSERT_TRUE(l);
  // An empty queue on a nonblocking listener gives kNothing, not an error status.
  EXPECT_EQ(Accept(l.socket).status, Accepted::kNothing);
}

TEST(Accept, OutOfDescriptorsIsReportedAndTheClientKept) {
  Opened l = ListenAnyPort(kLoopback, 4);
  ASSERT_TRUE(l);
  Connected c = Connect(kLoopback, LocalEndpoint(l.socket)->port, nullptr);
  ASSERT_TRUE(c);
  // The client must be queued before the descriptor table is filled, or Accept would find nothing
  // rather than run out.
  ASSERT_NE(WaitOne(l.socket, kRead, 2000), 0u);

  std::vector<int> filler;
  {
    FdLimit limit;
    // The soft limit goes 16 above the highest descriptor in use, so the dup loop below only needs
    // a few calls to use up every free slot.
    ASSERT_TRUE(limit.Set(std::max(c.socket.fd(), l.socket.fd()) + 16));
    // dup keeps taking the lowest free descriptor until it fails, leaving none for accept.
    for (int fd; (fd = ::dup(l.socket.fd())) >= 0;) filler.push_back(fd);
    const Accepted full = Accept(l.socket);
    EXPECT_EQ(full.status, Accepted::kExhausted);
    EXPECT_EQ(full.error, EMFILE);
  }
  // The fillers are closed after FdLimit restored the limit at the end of the scope.
  for (int fd : filler) ::close(fd);

  const Accepted later = Accept(l.socket);
  ASSERT_EQ(later.status, Accepted::kAccepted);
  // The connection was kept in the queue: its peer is the client's own local endpoint.
  EXPECT_EQ(later.peer, *LocalEndpoint(c.socket));
}

TEST(Connect, ReachesAListenerFromTheChosenLocalAddress) {
  Opened l = ListenAnyPort(kLoopback, 4);
  ASSERT_TRUE(l);
  const uint16_t port = LocalEndpoint(l.socket)->port;
  ConnectOptions from;
  from.localIp = Ip(127, 0, 0, 2);
  Connected c = Connect(kLoopback, port, nullptr, from);
  ASSERT_TRUE(c) << std::strerror(c.error);
  EXPECT_EQ(PeerEndpoint(c.socket), (Endpoint{kLoopback, port}));
  ASSERT_NE(WaitOne(l.socket, kRead, 2000), 0u);
  const Accepted a = Accept(l.socket);
  ASSERT_EQ(a.status, Accepted::kAccepted);
  // The accepted peer's address proves the local bind was applied before connecting.
  EXPECT_EQ(a.peer.ip, Ip(127, 0, 0, 2));
}

TEST(Connect, ReportsWhyItFailed) {
  uint16_t closedPort;
  {
    Opened l = ListenAnyPort(kLoopback, 1);
    ASSERT_TRUE(l);
    // The listener closes at the end of the scope, leaving a port with nothing listening, so a
    // connect there is refused.
    closedPort = LocalEndpoint(l.socket)->port;
  }
  const Connected refused = Connect(kLoopback, closedPort, nullptr);
  EXPECT_EQ(refused.status, Connected::kFailed);
  EXPECT_EQ(refused.error, ECONNREFUSED);
  EXPECT_FALSE(refused.socket.valid());

  for (int port : {0, -5, 65536}) {
    const Connected bad = Connect(kLoopback, port, nullptr);
    EXPECT_EQ(bad.status, Connected::kFailed) << port;
    EXPECT_EQ(bad.error, EINVAL) << port;
  }
  ConnectOptions badLocal;
  badLocal.localPort = 65536;
  // The local port is checked against the same range as the remote one.
  EXPECT_EQ(Connect(kLoopback, closedPort, nullptr, badLocal).error, EINVAL);

  // A stop already asked for means no attempt at all.
  const Connected stopped = Connect(kLoopback, closedPort, [] { return true; });
  EXPECT_EQ(stopped.status, Connected::kStopped);
}

TEST(Connect, GivesUpAfterItsTimeout) {
  // A listener whose queue is full, so the connect neither completes nor is refused and only the
  // timeout can end it.
  nettest::FullListener full = nettest::MakeFullListener();
  ASSERT_TRUE(full.listener.valid());
  ConnectOptions shortWait;
  shortWait.timeout = std::chrono::milliseconds(400);
  const auto start = std::chrono::steady_clock::now();
  const Connected c = Connect(kLoopback, full.port, nullptr, shortWait);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(c.status, Connected::kTimedOut);
  EXPECT_EQ(c.error, ETIMEDOUT);
  // 350 ms rather than 400 leaves room for timer granularity; the 3 s ceiling only catches a
  // timeout that was ignored.
  EXPECT_GE(took, std::chrono::milliseconds(350));
  EXPECT_LT(took, std::chrono::seconds(3));
}

// --- Waiting ---------------------------------------------------------------

TEST(WaitSet, WatchesMoreDescriptorsThanSelectCan) {
  // 1150 pairs make 2300 descriptors, well past the 1024 that select's FD_SETSIZE allows.
  constexpr size_t kPairs = 1150;
  FdLimit limit;
  // Room for both ends of every pair plus 64 for what the process already has open.
  if (limit.Hard() < 2 * kPairs + 64) GTEST_SKIP() << "descriptor limit too low";
  ASSERT_TRUE(limit.Set(limit.Hard()));

  std::vector<std::pair<Socket, Socket>> pairs;
  for (size_t i = 0; i < kPairs; ++i) {
    pairs.push_back(SocketPair());
    ASSERT_TRUE(pairs.back().first.valid()) << i;
  }
  // Proves the set really holds descriptor numbers beyond what select can address.
  ASSERT_GT(pairs.back().first.fd(), 2048);

  // One end of every pair watched for reading: only the written ones report.
  WaitSet set;
  // Add returns positions in order, so Ready(i) refers to pair i.
  for (auto& p : pairs) set.Add(p.first, kRead | kException);
  ASSERT_GT(set.size(), 1100u);
  // Wait(0) polls without blocking; with nothing written no descriptor is ready.
  EXPECT_EQ(set.Wait(0), 0);

  const size_t written[] = {5, 600, 1024, kPairs - 1};
  for (size_t i : written) ASSERT_TRUE(pairs[i].second.Send("x", 1).ok());
  // Wait returns the number of ready descriptors: exactly the four written pairs.
  ASSERT_EQ(set.Wait(1000), 4);
  for (size_t i = 0; i < kPairs; ++i) {
    const bool expected = std::find(std::begin(written), std::end(written), i) != std::end(written);
    // kException was asked for but only kRead is reported, since plain data is not an exception.
    EXPECT_EQ(set.Ready(i), expected ? unsigned(kRead) : 0u) << i;
  }

  // The other ends watched for writing: every one has room.
  set.Clear();
  for (auto& p : pairs) set.Add(p.second, kWrite);
  EXPECT_EQ(set.Wait(1000), static_cast<int>(kPairs));
  EXPECT_EQ(set.Ready(kPairs - 1), unsigned(kWrite));
}

TEST(WaitSet, HangUpShowsAsReadableAndQueuedBytesComeFirst) {
  auto [a, b] = SocketPair();
  ASSERT_TRUE(b.Send("tail", 4).ok());
  b.close();

  WaitSet set;
  set.Add(a, kRead | kException);
  ASSERT_EQ(set.Wait(1000), 1);
  // The peer's close comes as readability only, not as an exception, when kRead was asked for.
  EXPECT_EQ(set.Ready(0), unsigned(kRead));

  char buf[16];
  const IoResult data = a.Recv(buf, sizeof buf);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(std::string(buf, data.bytes), "tail");
  // Queued bytes are delivered first; only the read after them reports kClosed.
  EXPECT_EQ(a.Recv(buf, sizeof buf).status, IoResult::kClosed);
}

TEST(WaitSet, BrokenPeerShowsAsWritableAndSendReportsIt) {
  TcpPair tcp = MakeTcpPair();
  ASSERT_TRUE(tcp.client && tcp.server);
  // Closing with unread data sends a reset.
  ASSERT_TRUE(tcp.client.Send("unread", 6).ok());
  // Waiting until the server has the data makes sure the close below discards unread bytes.
  ASSERT_NE(WaitOne(tcp.server, kRead, 2000), 0u);
  tcp.server.close();

  ASSERT_NE(WaitOne(tcp.client, kRead, 2000) & kRead, 0u);
  // A reset peer also reads as writable, so a waiting writer wakes up and sees the error.
  EXPECT_EQ(WaitOne(tcp.client, kWrite, 1000), unsigned(kWrite));
  // The first send reports the reset, the later ones EPIPE, which would end
  // the test program with SIGPIPE without MSG_NOSIGNAL.
  IoResult r;
  // Only the result of the third send is kept.
  for (int i = 0; i < 3; ++i) r = tcp.client.Send("more", 4);
  EXPECT_EQ(r.status, IoResult::kError);
  EXPECT_EQ(r.error, EPIPE);
}

TEST(WaitSet, HangUpWithoutReadOrWriteInterestIsAnException) {
  auto [a, b] = SocketPair();
  b.close();
  // With neither read nor write interest, the hang-up can only appear as kException.
  EXPECT_EQ(WaitOne(a, 0, 1000), unsigned(kException));
}

TEST(WaitSet, UrgentDataIsAnException) {
  TcpPair tcp = MakeTcpPair();
  ASSERT_TRUE(tcp.client && tcp.server);
  // One byte of out-of-band data sent with raw send; MSG_NOSIGNAL keeps a failed send from raising
  // SIGPIPE.
  ASSERT_EQ(::send(tcp.client.fd(), "!", 1, MSG_OOB | MSG_NOSIGNAL), 1);
  EXPECT_NE(WaitOne(tcp.server, kException, 2000) & kException, 0u);
}

TEST(Transfer, TenMegabytesReachASlowReaderByteForByte) {
  TcpPair tcp = MakeTcpPair();
  ASSERT_TRUE(tcp.client && tcp.server);

  std::vector<char> sent(10 * 1024 * 1024);
  // A fixed seed makes the payload the same on every run.
  std::mt19937 random(42);
  for (char& c : sent) c = static_cast<char>(random());
  std::vector<char> received;
  received.reserve(sent.size());

  size_t offset = 0;
  int writerHeldBack = 0;  // turns with the writer's buffer full
  bool closed = false;
  char buf[4096];  // the reader takes at most this much per turn
  // The turn cap keeps a broken loop finite; the Wait assertion below catches a stall sooner.
  for (int turn = 0; !closed && turn < 1'000'000; ++turn) {
    // The set is rebuilt each turn because the writer leaves it once closed; writer then stays 0
    // and is only read under the tcp.client guard.
    WaitSet set;
    const size_t reader = set.Add(tcp.server, kRead);
    const size_t writer = tcp.client ? set.Add(tcp.client, kWrite) : 0;
    ASSERT_GT(set.Wait(2000), 0) << "stalled at " << received.size();
    if (tcp.client && !(set.Ready(writer) & kWrite)) ++writerHeldBack;
    if (tcp.client && (set.Ready(writer) & kWrite)) {
      // Up to 256 KiB per send; the last chunk is whatever remains of the 10 MiB.
      const size_t chunk = std::min<size_t>(256 * 1024, sent.size() - offset);
      const IoResult w = tcp.client.Send(sent.data() + offset, chunk);
      if (w.status == IoResult::kWouldBlock) ++writerHeldBack;
      ASSERT_TRUE(w.ok() || w.status == IoResult::kWouldBlock) << w.error;
      // A send may take fewer bytes than the chunk, so the offset advances by what was accepted.
      offset += w.bytes;
      // Close with bytes still queued: none of them may be lost.
      if (offset == sent.size()) tcp.client.close();
    }
    // Slow: reads only now and then, so the writer keeps hitting a full buffer.
    if ((set.Ready(reader) & kRead) && (turn % 4 == 0 || !tcp.client)) {
      const IoResult r = tcp.server.Recv(buf, sizeof buf);
      if (r.status == IoResult::kClosed) closed = true;
      ASSERT_TRUE(r.ok() || r.status == IoResult::kClosed || r.status == IoResult::kWouldBlock);
      // Results other than data are expected to carry zero bytes, so nothing extra is appended.
      received.insert(received.end(), buf, buf + r.bytes);
    }
  }
  ASSERT_TRUE(closed);
  EXPECT_GT(writerHeldBack, 0) << "the reader was never slow enough to fill the buffer";
  // Size and content together show no byte was lost, duplicated or reordered, including the ones
  // still queued at close.
  ASSERT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

// --- UDP -------------------------------------------------------------------

TEST(Udp, PeekTellsTheSenderAndLeavesTheDatagramQueued) {
  Opened a = OpenUdpAnyPort(kLoopback), b = OpenUdpAnyPort(kLoopback);
  ASSERT_TRUE(a && b);
  const Endpoint aAt = *LocalEndpoint(a.socket), bAt = *LocalEndpoint(b.socket);
  // With nothing queued, peeking finds no sender and does not block.
  EXPECT_EQ(PeekSender(b.socket), std::nullopt);

  ASSERT_TRUE(SendTo(a.socket, "query", 5, bAt).ok());
  ASSERT_EQ(WaitOne(b.socket, kRead, 2000), unsigned(kRead));
  EXPECT_EQ(PeekSender(b.socket), aAt);
  // A second peek gives the same sender, so peeking did not consume the datagram.
  EXPECT_EQ(PeekSender(b.socket), aAt);

  char buf[64];
  const Datagram d = RecvFrom(b.socket, buf, sizeof buf);
  ASSERT_TRUE(d.io.ok());
  EXPECT_EQ(std::string(buf, d.io.bytes), "query");
  EXPECT_EQ(d.from, aAt);
  EXPECT_EQ(PeekSender(b.socket), std::nullopt);
  EXPECT_EQ(RecvFrom(b.socket, buf, sizeof buf).io.status, IoResult::kWouldBlock);
}

TEST(Udp, DatagramsKeepTheirBoundaries) {
  Opened a = OpenUdpAnyPort(kLoopback), b = OpenUdpAnyPort(kLoopback);
  ASSERT_TRUE(a && b);
  const Endpoint to = *LocalEndpoint(b.socket);
  const std::string big(100, 'b');
  // An empty datagram, one longer than the 10-byte buffer, and a short one after them.
  const std::string sentTexts[] = {"", big, "after"};
  for (const std::string& s : sentTexts) ASSERT_TRUE(SendTo(a.socket, s.data(), s.size(), to).ok());

  struct Want {
    size_t bytes;
    bool truncated;
  } wants[] = {{0, false}, {10, true}, {5, false}};
  char buf[10];
  for (const Want& w : wants) {
    ASSERT_NE(WaitOne(b.socket, kRead, 2000), 0u);
    const Datagram d = RecvFrom(b.socket, buf, sizeof buf);
    ASSERT_TRUE(d.io.ok());  // an empty datagram is not an end
    EXPECT_EQ(d.io.bytes, w.bytes);
    EXPECT_EQ(d.truncated, w.truncated);
  }
  // The buffer's first 5 bytes hold the last datagram, showing the truncated one did not spill
  // into it.
  EXPECT_EQ(std::string(buf, 5), "after");
}

TEST(Udp, RefusesPortsOutsideTheRange) {
  // OpenUdp needs an explicit port, so 0 is refused like 65536.
  for (int port : {0, 65536}) EXPECT_EQ(OpenUdp(kLoopback, port).error, EINVAL) << port;
  Opened a = OpenUdpAnyPort(kLoopback);
  ASSERT_TRUE(a);
  // Port 0 is invalid as a destination too.
  const IoResult r = SendTo(a.socket, "x", 1, Endpoint{kLoopback, 0});
  EXPECT_EQ(r.status, IoResult::kError);
  EXPECT_EQ(r.error, EINVAL);
}

TEST(Udp, AReleasedPortReceivesNothingAndTheNextSendTakesANewOne) {
  // A raw unbound socket: its first send binds it to a port the system picks.
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  Opened peer = OpenUdpAnyPort(kLoopback);
  ASSERT_TRUE(s.valid() && peer);
  const Endpoint peerAt = *LocalEndpoint(peer.socket);
  std::set<uint16_t> ports;
  char buf[16];
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(SendTo(s, "q", 1, peerAt).ok());
    ASSERT_NE(WaitOne(peer.socket, kRead, 2000), 0u);
    // The sender's port is learned from what the peer receives.
    const Endpoint from = RecvFrom(peer.socket, buf, sizeof buf).from;
    ports.insert(from.port);
    ASSERT_TRUE(SendTo(peer.socket, "before", 6, from).ok());
    ASSERT_TRUE(ReleaseUdpPort(s));
    // After release the socket reads as unbound, port 0.
    EXPECT_EQ(LocalEndpoint(s)->port, 0);
    // Sent to the released port, where nothing is bound any more.
    ASSERT_TRUE(SendTo(peer.socket, "after", 5, from).ok());
    // Loopback delivers within the send: what came before is still there,
    // nothing after it.
    const Datagram d = RecvFrom(s, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, d.io.bytes), "before");
    EXPECT_EQ(RecvFrom(s, buf, sizeof buf).io.status, IoResult::kWouldBlock);
  }
  // Four sends, at least three distinct ports, which tolerates one repeat by chance.
  EXPECT_GE(ports.size(), 3u) << "a random port at each send";

  // What is queued is thrown away in one go.
  ASSERT_TRUE(SendTo(s, "q", 1, peerAt).ok());
  ASSERT_NE(WaitOne(peer.socket, kRead, 2000), 0u);
  const Endpoint from = RecvFrom(peer.socket, buf, sizeof buf).from;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(SendTo(peer.socket, "x", 1, from).ok());
  // The three queued datagrams are discarded by one call.
  DropQueued(s);
  EXPECT_EQ(RecvFrom(s, buf, sizeof buf).io.status, IoResult::kWouldBlock);
}

TEST(Udp, BatchesKeepEachDatagramsAddresses) {
  // A port free on every address, for a socket that tells which one was asked.
  uint16_t port;
  {
    // The probe closes at the end of the scope, and its port is reused for the server on the
    // wildcard address.
    Opened probe = OpenUdpAnyPort(kAnyAddress);
    ASSERT_TRUE(probe);
    port = LocalEndpoint(probe.socket)->port;
  }
  // Bound to all addresses, and each received datagram also reports the local address it was sent
  // to.
  Opened server = OpenUdpWithLocal(kAnyAddress, port);
  Opened one = OpenUdpAnyPort(kLoopback), two = OpenUdpAnyPort(kLoopback);
  ASSERT_TRUE(server && one && two);
  const uint32_t other = Ip(127, 0, 0, 3);
  ASSERT_TRUE(SendTo(one.socket, "a", 1, Endpoint{kLoopback, port}).ok());
  ASSERT_TRUE(SendTo(two.socket, "bb", 2, Endpoint{other, port}).ok());

  // Four slots of 8 bytes: datagram i lands at data + i*8, as the checks on "bb" show.
  uint8_t data[4 * 8];
  LocalDatagram got[4];
  IoResult io;
  ASSERT_EQ(RecvManyFromLocal(server.socket, data, 8, got, 4, io), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), got[0].datagram.io.bytes), "a");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data + 8), got[1].datagram.io.bytes), "bb");
  EXPECT_EQ(got[0].datagram.from, *LocalEndpoint(one.socket));
  EXPECT_EQ(got[1].datagram.from, *LocalEndpoint(two.socket));
  EXPECT_EQ(got[0].localIp, kLoopback);
  EXPECT_EQ(got[1].localIp, other);
  // With nothing left the call returns 0 and reports kWouldBlock through io.
  EXPECT_EQ(RecvManyFromLocal(server.socket, data, 8, got, 4, io), 0u);
  EXPECT_EQ(io.status, IoResult::kWouldBlock);

  // Each reply leaves from the address its query was sent to; an invalid
  // destination stops the batch there.
  const OutDatagram replies[] = {{"A", 1, got[0].datagram.from, got[0].localIp},
                                 {"BB", 2, got[1].datagram.from, got[1].localIp},
                                 {"C", 1, Endpoint{kLoopback, 0}, 0},
                                 {"D", 1, got[0].datagram.from, 0}};
  // Sending stops at the third reply, whose destination port 0 is invalid, so "D" is never sent.
  const IoResult sent = SendManyFrom(server.socket, replies, 4);
  EXPECT_EQ(sent.status, IoResult::kError);
  EXPECT_EQ(sent.error, EINVAL);
  // bytes counts datagrams here: two went out, though they held 3 bytes together.
  EXPECT_EQ(sent.bytes, 2u);
  char buf[8];
  struct Want {
    const Opened& client;
    std::string text;
    uint32_t from;
  } wants[] = {{one, "A", kLoopback}, {two, "BB", other}};
  for (const Want& w : wants) {
    ASSERT_NE(WaitOne(w.client.socket, kRead, 2000), 0u);
    const Datagram d = RecvFrom(w.client.socket, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, d.io.bytes), w.text);
    // Each reply comes from the address its query targeted, on the shared port.
    EXPECT_EQ(d.from, (Endpoint{w.from, port}));
  }
  // Nothing more arrives at the first client, confirming "D" was not sent after the failure.
  EXPECT_EQ(RecvFrom(one.socket, buf, sizeof buf).io.status, IoResult::kWouldBlock);
}

// --- ARP -------------------------------------------------------------------

class ArpTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and separate tests from sharing a table.
    dir_ = std::filesystem::temp_directory_path() /
           ("qv-arp-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "arp").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Each Write replaces the whole table file.
  void Write(const std::string& text) { std::ofstream(path_) << text; }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(ArpTable, FindsCompleteEntriesOnly) {
  // Rows cover a duplicate address after an incomplete row, incomplete, permanent and non-Ethernet
  // entries, uppercase hex, a garbage line and a last line without a newline.
  Write(
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.1.10     0x1         0x0         00:00:00:00:00:00     *        eth0\n"
      "192.168.1.10     0x1         0x2         00:1a:2b:3c:4d:5e     *        eth1\n"
      "192.168.1.20     0x1         0x0         aa:bb:cc:dd:ee:ff     *        eth0\n"
      "192.168.1.30     0x1         0x6         AA:BB:CC:DD:EE:0F     *        eth0\n"
      "192.168.1.3      0x1         0x2         01:02:03:04:05:06     *        eth0\n"
      "192.168.1.40     0x20        0x2         00:80:00:48:fe:80:00:00:00:00  *   ib0\n"
      "garbage\n"
      "192.168.1.50     0x1         0x2         0a:0b:0c:0d:0e:0f     *        eth0");
  using Mac = std::array<uint8_t, 6>;
  struct Case {
    uint32_t ip;
    std::optional<Mac> want;
  } cases[] = {
      {Ip(192, 168, 1, 10), Mac{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},  // after an incomplete row
      {Ip(192, 168, 1, 20), std::nullopt},                             // incomplete
      {Ip(192, 168, 1, 30), Mac{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f}},  // permanent
      {Ip(192, 168, 1, 3), Mac{1, 2, 3, 4, 5, 6}},
      {Ip(192, 168, 1, 40), std::nullopt},  // not an Ethernet address
      {Ip(192, 168, 1, 50), Mac{10, 11, 12, 13, 14, 15}},  // last line without LF
      {Ip(192, 168, 1, 99), std::nullopt},                 // missing
  };
  // false means a plain table lookup with no probe sent.
  for (const Case& c : cases)
    EXPECT_EQ(LookupMac(c.ip, path_, false), c.want) << FormatAddress(c.ip);
}

TEST_F(ArpTable, UnreadableTableFindsNothing) {
  // A missing file and an empty one both find nothing rather than failing.
  EXPECT_EQ(LookupMac(Ip(192, 168, 1, 10), path_ + ".missing", false), std::nullopt);
  Write("");
  EXPECT_EQ(LookupMac(Ip(192, 168, 1, 10), path_, false), std::nullopt);
}

TEST_F(ArpTable, ProbeGoesToPort43OfTheClient) {
  Opened port43 = OpenUdp(kLoopback, 43);
  // Port 43 is below 1024, so binding it usually needs privileges; without them the test is
  // skipped.
  if (!port43) GTEST_SKIP() << "cannot bind port 43 here: " << std::strerror(port43.error);
  Write("IP address       HW type     Flags       HW address            Mask     Device\n"
        "127.0.0.1        0x1         0x2         02:00:00:00:00:01     *        lo\n");
  // true sends a probe to port 43 of the address before the table is read.
  const auto mac = LookupMac(kLoopback, path_, true);
  EXPECT_EQ(mac, (std::array<uint8_t, 6>{2, 0, 0, 0, 0, 1}));

  ASSERT_EQ(WaitOne(port43.socket, kRead, 2000), unsigned(kRead));
  char buf[16];
  const Datagram d = RecvFrom(port43.socket, buf, sizeof buf);
  ASSERT_TRUE(d.io.ok());
  EXPECT_EQ(std::string(buf, d.io.bytes), "sent");

  // Without the probe nothing is sent.
  LookupMac(kLoopback, path_, false);
  // 200 ms of silence shows the lookup without a probe sent nothing.
  EXPECT_EQ(WaitOne(port43.socket, kRead, 200), 0u);
}

}  // namespace
}  // namespace qv::net
