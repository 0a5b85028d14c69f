/*
 * Checks FTP data channels opened by OpenDataChannel under concurrency, with a loopback listener
 * whose port is offered as the server's passive data port. Each channel relays on its own thread,
 * counted in Live().ConnThreads. The tests check three things: channels that follow one another
 * each deliver their whole payload, a waiting channel ends once its control connection is
 * forgotten, and a client that connected before the server finished still gets every byte.
 * TearDown forgets the connection under hMutexUsers, then waits up to 30 seconds for all channel
 * threads to end.
 */
#include "proxy/ftp/data_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/live.h"
#include "unit/proxy/proxy_support.h"

namespace qv {
namespace {

class DataChannels : public testing::ConnectionTest {
 protected:
  // The base fixture's SetUp builds the connection with this type, so it must be set before SetUp
  // runs.
  DataChannels() { type_ = kConnFtp; }

  void SetUp() override {
    ConnectionTest::SetUp();
    net::Opened l = net::ListenAnyPort(testing::Loopback(), 16);
    ASSERT_TRUE(l);
    serverData_ = std::move(l.socket);
    // The channel connects to the control connection's server address, so this points it at the
    // loopback listener.
    conn_->ServerIp = testing::Loopback();
  }

  void TearDown() override {
    {
      // The connection is forgotten and destroyed under the same lock that the second test holds
      // to keep a channel thread from looking at it.
      RecursiveGuard lock(Records().hMutexUsers);
      if (conn_) ForgetConnection(*conn_);
      conn_.reset();
    }
    // Channel threads end only after their control connection is gone, so the wait must come after
    // forgetting it.
    WaitForChannels();
    ConnectionTest::TearDown();
  }

  static void WaitForChannels() {
    // Polls every 5 ms for up to 30 seconds, then expects no channel threads left.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Live().ConnThreads.load() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Live().ConnThreads.load(), 0);
  }

  // A passive channel: the "server" offers serverData_'s port; returns the
  // client's and the server's ends once both are connected.
  std::pair<net::Socket, net::Socket> Open() {
    // fromServer with the listener's port makes the channel connect to it; the returned endpoint
    // is where the client must connect.
    const auto own = OpenDataChannel(*conn_, {.fromServer = true, .port = net::LocalEndpoint(serverData_)->port});
    EXPECT_TRUE(own);
    if (!own) return {};
    // Waits up to 10 seconds for the channel's own connection to reach the listener before
    // accepting it.
    EXPECT_NE(net::WaitOne(serverData_, net::kRead, 10000), 0u);
    net::Accepted server = net::Accept(serverData_);
    net::Connected client = net::Connect(own->ip, own->port, {});
    EXPECT_TRUE(client);
    return {std::move(client.socket), std::move(server.socket)};
  }

  static std::string ReadAll(const net::Socket& s) {
    std::string got;
    char buf[65536];
    // Reads until the peer closes, an error occurs or 10 seconds pass without data; a would-block
    // result just waits again.
    while (net::WaitOne(s, net::kRead, 10000) != 0) {
      const net::IoResult r = s.Recv(buf, sizeof buf);
      if (r.status == net::IoResult::kWouldBlock) continue;
      if (!r.ok() || r.bytes == 0) break;
      got.append(buf, r.bytes);
    }
    return got;
  }

  static void SendAll(const net::Socket& s, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      const net::IoResult r = s.Send(data.data() + sent, data.size() - sent);
      // A partial send advances the offset, a would-block waits up to a second for room, and any
      // other error stops.
      if (r.ok()) sent += r.bytes;
      else if (r.status == net::IoResult::kWouldBlock) net::WaitOne(s, net::kWrite, 1000);
      else break;
    }
  }

  net::Socket serverData_;
};

TEST_F(DataChannels, EachRelaysWhileNewerOnesReplaceItAndItsControlEnds) {
  const std::string payload(300 * 1024, 'd');
  // Eight channels in turn on the same control connection, each of which must deliver the whole
  // 300 KB.
  for (int i = 0; i < 8; ++i) {
    auto [client, server] = Open();
    ASSERT_TRUE(client.valid() && server.valid());
    // The next channel replaces this one while its bytes are on the way.
    std::thread feed([&server, &payload] {
      SendAll(server, payload);
      // Closing the server end is what lets ReadAll see the end of the data.
      server.close();
    });
    EXPECT_EQ(ReadAll(client), payload) << i;
    feed.join();
  }
  // The control connection goes while a channel still waits for its client:
  // that channel ends by itself.
  const auto own = OpenDataChannel(*conn_, {.fromServer = true, .port = net::LocalEndpoint(serverData_)->port});
  ASSERT_TRUE(own);
  {
    RecursiveGuard lock(Records().hMutexUsers);
    // Forgetting the control connection must end that waiting channel's thread by itself, which
    // WaitForChannels checks.
    ForgetConnection(*conn_);
    conn_.reset();
  }
  WaitForChannels();
}

TEST_F(DataChannels, AClientThatConnectedBeforeTheControlsServerEndedGetsTheWholeFile) {
  const std::string payload(32 * 1024, 'x');
  net::Socket client, server;
  {
    // Held, the lock keeps the channel's thread from its first look until
    // the server has sent everything and closed, control and data.
    RecursiveGuard lock(Records().hMutexUsers);
    const auto own = OpenDataChannel(*conn_, {.fromServer = true, .port = net::LocalEndpoint(serverData_)->port});
    ASSERT_TRUE(own);
    ASSERT_NE(net::WaitOne(serverData_, net::kRead, 10000), 0u);
    server = std::move(net::Accept(serverData_).socket);
    net::Connected c = net::Connect(own->ip, own->port, {});
    ASSERT_TRUE(c);
    client = std::move(c.socket);
    SendAll(server, payload);
    server.close();
    // ServerDone marks the control connection's server as ended before the channel thread can
    // first look at it.
    conn_->ServerDone.store(1);
  }
  // The lock is released here, so the channel must still relay every byte already sent before it
  // ends.
  const std::string got = ReadAll(client);
  EXPECT_EQ(got.size(), payload.size());
  EXPECT_TRUE(got == payload);
}

}  // namespace
}  // namespace qv
