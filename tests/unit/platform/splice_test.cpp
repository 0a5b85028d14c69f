/*
 * Tests the zero-copy path, which moves bytes from one socket into a Pipe with SpliceIn and out to
 * another socket with SpliceOut. The tests cover Pipe::Open refusing a pipe when too few
 * descriptors would remain, a non-blocking loop that moves a large stream byte-exact and reports
 * its end, and the results for an empty source and for a peer that has gone. The TCP pairs come
 * from net_support.
 */
#include "platform/splice.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "net_support.h"

namespace qv::net {
namespace {

using nettest::MakeTcpPair;
using nettest::TcpPair;

// dup(0) returns the lowest free descriptor, so taking it before and after shows that the refused
// Open closed whatever it had made.
TEST(Splice, APipeIsRefusedWhenItWouldLeaveTooFewDescriptors) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  const int before = dup(0);
  close(before);
  // Leaving the whole soft limit free can never be met while any descriptor is open; 16 can.
  EXPECT_FALSE(Pipe::Open(lim.rlim_cur).valid());
  EXPECT_TRUE(Pipe::Open(16).valid());
  const int after = dup(0);
  close(after);
  EXPECT_EQ(after, before);  // the refused one was given back
}

// client A -> [A.server] -> pipe -> [B.client] -> B.server, all non-blocking,
// driven by one loop: every byte arrives once and in order.
TEST(Splice, MovesAStreamByteExactAndReportsTheEnd) {
  TcpPair a = MakeTcpPair(), b = MakeTcpPair();
  ASSERT_TRUE(a.client && a.server && b.client && b.server);
  Pipe pipe = Pipe::Open();
  ASSERT_TRUE(pipe.valid());
  ASSERT_GE(pipe.capacity(), 4096u);

  // 3 << 20 is 3,145,728 bytes of seeded pseudo-random data, so any lost, repeated or reordered
  // byte shows, and every run sends the same bytes.
  std::string data(3 << 20, '\0');
  std::mt19937 rng(7);
  for (char& ch : data) ch = static_cast<char>(rng());
  std::string got;
  size_t sent = 0, inPipe = 0;
  bool ended = false, sawClosed = false;
  char buf[65536];
  // The cap of 1,000,000 spins ends a stalled transfer as a failed sawClosed instead of a hang.
  for (int spins = 0; !sawClosed && spins < 1000000; ++spins) {
    if (sent < data.size()) {
      const IoResult w = a.client.Send(data.data() + sent, std::min<size_t>(data.size() - sent, 100000));
      if (w.ok()) sent += w.bytes;
    } else if (!ended) {
      ::shutdown(a.client.fd(), SHUT_WR);
      ended = true;
    }
    // inPipe counts the bytes held in the pipe, so SpliceIn never asks for more than the pipe has
    // room for.
    if (inPipe < pipe.capacity()) {
      const IoResult in = SpliceIn(a.server, pipe, pipe.capacity() - inPipe);
      ASSERT_NE(in.status, IoResult::kError) << in.error;
      if (in.ok()) inPipe += in.bytes;
      if (in.status == IoResult::kClosed) {
        EXPECT_TRUE(ended);
        // kClosed can arrive while bytes are still in the pipe or in B; the loop only ends once
        // both are drained.
        sawClosed = inPipe == 0 && got.size() == data.size();
      }
    }
    if (inPipe > 0) {
      const IoResult out = SpliceOut(pipe, b.client, inPipe);
      ASSERT_NE(out.status, IoResult::kError) << out.error;
      if (out.ok()) inPipe -= out.bytes;
    }
    const IoResult r = b.server.Recv(buf, sizeof buf);
    if (r.ok()) got.append(buf, r.bytes);
  }
  EXPECT_TRUE(sawClosed);
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
}

TEST(Splice, NothingToMoveWouldBlockAndAGonePeerIsAnErrorNotASignal) {
  TcpPair a = MakeTcpPair(), b = MakeTcpPair();
  ASSERT_TRUE(a.client && a.server && b.client && b.server);
  Pipe pipe = Pipe::Open();
  ASSERT_TRUE(pipe.valid());
  // With nothing to read and nothing in the pipe, both directions report kWouldBlock; a
  // zero-length SpliceIn still counts as ok.
  EXPECT_EQ(SpliceIn(a.server, pipe, 4096).status, IoResult::kWouldBlock);
  EXPECT_EQ(SpliceOut(pipe, b.client, 4096).status, IoResult::kWouldBlock);
  EXPECT_TRUE(SpliceIn(a.server, pipe, 0).ok());

  // The test process keeps SIGPIPE's default action: a raised one ends it.
  ASSERT_TRUE(a.client.Send("hello", 5).ok());
  ASSERT_NE(WaitOne(a.server, kRead, 2000), 0u);
  ASSERT_TRUE(SpliceIn(a.server, pipe, 4096).ok());
  // After B.server closes, the first writes can still succeed until the reset arrives, so the pipe
  // is refilled for up to 100 tries; EPIPE and ECONNRESET are both accepted because which one
  // appears depends on timing.
  b.server.close();
  IoResult out{IoResult::kOk, 0, 0};
  for (int i = 0; i < 100 && out.status != IoResult::kError; ++i) {
    out = SpliceOut(pipe, b.client, 5);
    if (out.status != IoResult::kError) {
      ASSERT_TRUE(a.client.Send("again", 5).ok());
      WaitOne(a.server, kRead, 2000);
      SpliceIn(a.server, pipe, 4096);
    }
  }
  EXPECT_EQ(out.status, IoResult::kError);
  EXPECT_TRUE(out.error == EPIPE || out.error == ECONNRESET) << out.error;
}

}  // namespace
}  // namespace qv::net
