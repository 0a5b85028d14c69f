/*
 * Drives the SOCKS5 service through a test connection: Send appends raw client bytes and calls the
 * service's ClientInput once, and each test then checks the bytes queued back to the client,
 * ProtoState and whether ServerDone was set. A table test covers greetings, login, messages that
 * are split or merged, and rejected requests, restarting the fixture for every case. Further tests
 * use real loopback sockets to check CONNECT relaying, BIND's peer filtering and UDP ASSOCIATE.
 */
#include "proxy/socks/socks5_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/services.h"
#include "proxy/socks/socks5_messages.h"
#include "unit/proxy/proxy_support.h"

namespace qv {
namespace {

// Each value is cast to char, so only 0 to 255 are meaningful; for example, {5, 2} gives the two
// bytes 0x05 0x02.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Version 5, the command, a reserved zero and address type 1, then the four address bytes and the
// port big-endian; port 8080 becomes the bytes 31 and 144.
std::string Ipv4Request(int cmd, int port, std::initializer_list<int> ip = {127, 0, 0, 1}) {
  std::string s = Bytes({5, cmd, 0, 1});
  s += Bytes(ip);
  return s + Bytes({port >> 8, port & 0xFF});
}

std::string Login(const std::string& login, const std::string& password) {
  // Sub-negotiation version 1, then each field after a one-byte length: Login("ivan", "secret") is
  // 1,4,ivan,6,secret, 13 bytes, so substr(0, 9) in the table stops inside the password.
  return Bytes({1, static_cast<int>(login.size())}) + login + Bytes({static_cast<int>(password.size())}) + password;
}

// Offers two methods, no authentication (0) and username/password (2); the expected answer 5,2
// shows that the service picks the login.
const std::string kPasswordGreeting = Bytes({5, 2, 0, 2});

class Socks5Test : public testing::ConnectionTest {
 protected:
  Socks5Test() { type_ = kConnSocks5; }
  void SetUp() override {
    ConnectionTest::SetUp();
    AddUser("ivan", "secret");
    // MessageSequences builds its connect requests from targetPort_ before its loop calls SetUp
    // again, so making a new listener here would leave those requests aimed at an old port.
    if (target_.valid()) return;  // kept when a case starts afresh
    net::Opened t = net::ListenAnyPort(testing::Loopback(), 4);
    ASSERT_TRUE(t);
    target_ = std::move(t.socket);
    targetPort_ = net::LocalEndpoint(target_)->port;
  }
  // Feeds the bytes and runs the step as the connection's loop would.
  void Send(std::string_view bytes) {
    Feed(bytes);
    FindService(kConnSocks5)->ClientInput(*conn_);
  }
  // The reply the service must queue on success, built with the service's own message helper for
  // the loopback address and the given port.
  std::string Reply(uint16_t port) { return socks5::SuccessReply(testing::Loopback(), port); }

  net::Socket target_;
  uint16_t targetPort_ = 0;
};

TEST_F(Socks5Test, MessageSequences) {
  struct Step {
    std::string in;
    std::string out;  // everything queued to the client so far
    int32_t state;
    bool ended;
  };
  const std::string connect = Ipv4Request(1, targetPort_);
  const std::string connected = Reply(targetPort_);
  const std::string noAuth = Bytes({5, 0}), password = Bytes({5, 2}), accepted = Bytes({1, 0});
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } const cases[] = {
      {"no authentication, greeting in two pieces",
       {{Bytes({5}), "", 600, false}, {Bytes({1, 0}), noAuth, 602, false}}},
      {"login, each message split",
       {{Bytes({5, 2}), "", 600, false},
        {Bytes({0, 2}), password, 601, false},
        {Login("ivan", "secret").substr(0, 9), password, 601, false},
        {Login("ivan", "secret").substr(9), password + accepted, 602, false},
        {connect.substr(0, 5), password + accepted, 602, false},
        {connect.substr(5), password + accepted + connected, 604, false}}},
      {"everything in one write",
       {{kPasswordGreeting + Login("ivan", "secret") + connect, password + accepted + connected, 604, false}}},
      {"a wrong password identifies nobody",
       {{kPasswordGreeting + Login("ivan", "wrong"), password + accepted, 602, false},
        {connect, password + accepted, 602, true}}},
      {"no login at all identifies nobody", {{Bytes({5, 1, 0}) + connect, noAuth, 602, true}}},
      {"IPv6", {{kPasswordGreeting + Login("ivan", "secret"), password + accepted, 602, false},
                {Bytes({5, 1, 0, 4}) + std::string(16, '\0') + Bytes({0, 80}), password + accepted, 602, true}}},
      {"an empty name",
       {{kPasswordGreeting + Login("ivan", "secret") + Bytes({5, 1, 0, 3, 0, 0, 80}), password + accepted, 602, true}}},
      {"unknown command",
       {{kPasswordGreeting + Login("ivan", "secret") + Ipv4Request(9, 80), password + accepted, 602, true}}},
      {"version 4 greeting", {{Bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), "", 600, true}}},
      {"bad sub-negotiation version", {{kPasswordGreeting + Bytes({2, 0, 0}), password, 601, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts on a fresh connection, so output and state left by the previous case
    // cannot leak into it.
    TearDown();
    SetUp();
    for (const auto& step : c.steps) {
      Send(step.in);
      // ClientOut only grows, so a step that gets no answer repeats the previous expected output;
      // the split connect keeps it at password + accepted until its last bytes arrive.
      EXPECT_EQ(conn_->ClientOut, step.out);
      EXPECT_EQ(conn_->ProtoState, step.state);
      EXPECT_EQ(conn_->ServerDone.load() != 0, step.ended);
      if (step.ended) {
        // Once the server side is ended, no unread client input may remain, so bytes after a
        // refused step, such as the connect after a wrong password, are never parsed.
        EXPECT_EQ(conn_->ClientInCount, 0);
      }
    }
  }
}

TEST_F(Socks5Test, ConnectRelaysWhatFollowsTheRequest) {
  // "GET /" arrives in the same write as the request and must be forwarded to the target, not read
  // as SOCKS.
  Send(kPasswordGreeting + Login("ivan", "secret") + Ipv4Request(1, targetPort_) + "GET /");
  ASSERT_EQ(conn_->ProtoState, 604);
  EXPECT_TRUE(conn_->ServerSocket.valid());
  EXPECT_EQ(ServerOut(), "GET /");
  EXPECT_EQ(conn_->GetUrl(), "127.0.0.1");
}

TEST_F(Socks5Test, BindListensOnTheGatewaysAddressAndTakesOnlyTheNamedPeer) {
  Send(kPasswordGreeting + Login("ivan", "secret") + Ipv4Request(2, 0));
  ASSERT_EQ(conn_->ProtoState, 603);
  ASSERT_EQ(conn_->AcceptServer, 1);
  const auto bound = net::LocalEndpoint(conn_->ServerSocket);
  ASSERT_TRUE(bound);
  // The first 4 bytes are the method choice 5,2 and the login accept 1,0; the rest is BIND's first
  // reply, naming the port the service bound.
  const std::string firstReply = conn_->ClientOut.substr(4);
  EXPECT_EQ(firstReply, Reply(bound->port));

  // Another address on the loopback network is turned away.
  net::ConnectOptions other;
  other.localIp = net::InetAddr("127.0.0.2");
  net::Connected stranger = net::Connect(testing::Loopback(), bound->port, {}, other);
  ASSERT_TRUE(stranger);
  ASSERT_NE(net::WaitOne(conn_->ServerSocket, net::kRead, 5000), 0u);
  // Cleared before each call so that the check afterwards shows the service set it again to wait
  // for another connection.
  conn_->AcceptServer = 0;
  FindService(kConnSocks5)->AcceptServer(*conn_);
  EXPECT_EQ(conn_->ProtoState, 603);
  EXPECT_EQ(conn_->AcceptServer, 1);
  EXPECT_NE(net::WaitOne(stranger.socket, net::kRead, 5000), 0u);  // closed

  net::Connected peer = net::Connect(testing::Loopback(), bound->port, {});
  ASSERT_TRUE(peer);
  ASSERT_NE(net::WaitOne(conn_->ServerSocket, net::kRead, 5000), 0u);
  conn_->AcceptServer = 0;
  FindService(kConnSocks5)->AcceptServer(*conn_);
  EXPECT_EQ(conn_->ProtoState, 604);
  const auto peerEnd = net::LocalEndpoint(peer.socket);
  // Skips the 4 login bytes and the 10-byte first reply (4 header, 4 address and 2 port bytes) to
  // reach the second reply, which names the peer's port.
  EXPECT_EQ(conn_->ClientOut.substr(4 + 10), Reply(peerEnd->port));
}

TEST_F(Socks5Test, BindWithoutAPeerAddressFails) {
  Send(kPasswordGreeting + Login("ivan", "secret") + Ipv4Request(2, 0, {0, 0, 0, 0}));
  EXPECT_TRUE(conn_->ServerDone.load());
  EXPECT_FALSE(conn_->ServerSocket.valid());
}

TEST_F(Socks5Test, UdpAssociateNamesTheGatewaysAddressAndAPortOfItsOwn) {
  Send(kPasswordGreeting + Login("ivan", "secret") + Ipv4Request(3, 0, {0, 0, 0, 0}));
  ASSERT_EQ(conn_->ProtoState, 602);
  ASSERT_TRUE(conn_->UdpSocket.valid());
  ASSERT_TRUE(conn_->ServerSocket.valid());
  const auto udp = net::LocalEndpoint(conn_->UdpSocket);
  EXPECT_EQ(conn_->ClientOut.substr(4), Reply(udp->port));
  EXPECT_NE(udp->port, 0);
  // A further request on the association's connection is not served.
  Send(Ipv4Request(1, targetPort_));
  // The further request is consumed but is neither answered nor allowed to end the association.
  EXPECT_EQ(conn_->ClientInCount, 0);
  EXPECT_EQ(conn_->ProtoState, 602);
  EXPECT_FALSE(conn_->ServerDone.load());
}

}  // namespace
}  // namespace qv
