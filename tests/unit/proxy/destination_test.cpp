/*
 * Tests CheckDestination for the SOCKS5 connection of the logged-in user ivan. Numeric hosts are
 * brought to one dotted form before the global filter is applied, so every spelling of a refused
 * address is refused, and malformed hosts come back as kBadHost. The gateway's own listening ports
 * count as kOwnService on any of its addresses, and for UDP this includes DNS and UDP port maps.
 * Ask resets the session, ServerDone and login before each check, and TearDown empties the shared
 * filters and port maps under hMutexUsers so later tests start without them.
 */
#include "proxy/destination.h"

#include <gtest/gtest.h>

#include "platform/sync.h"
#include "unit/proxy/proxy_support.h"

namespace qv {
namespace {

using testing::ConnectionTest;

class DestinationTest : public ConnectionTest {
 protected:
  // The connection under test is a SOCKS5 one; it is set in the constructor so it is in place
  // before SetUp runs.
  DestinationTest() { type_ = kConnSocks5; }
  void TearDown() override {
    {
      // Filters and port maps live in the shared records, so they are cleared under the same lock
      // that guards them when they are set.
      RecursiveGuard lock(Records().hMutexUsers);
      Records().GlobalFilters.clear();
      Records().PortMapList.clear();
    }
    ConnectionTest::TearDown();
  }
  // A request of the logged-in user ivan, as a fresh connection would make it.
  DestinationCheck Ask(const std::string& host, int port) {
    // Clearing the session and ServerDone keeps one case's outcome from carrying into the next;
    // the login below is what the check sees.
    conn_->Session = nullptr;
    conn_->ServerDone.store(0);
    conn_->ProxyLogin = "ivan";
    conn_->ProxyPassword = "secret";
    return CheckDestination(*conn_, {.host = host, .port = port});
  }
};

// The filter sees a numeric destination in its one form, whatever the
// spelling; the gateway's own service ports are refused on every address
// of its own.
TEST_F(DestinationTest, EverySpellingMeetsTheFiltersAndTheGatewaysOwnPortsAreRefused) {
  AddUser("ivan", "secret");
  constexpr int kSocksPort = 1080;
  Configure([](SysSettings& s) {
    s.EnableSocks5 = 1;
    s.Socks5Port = kSocksPort;
    s.EnableHTTP = 1;
    // Both listed HTTP ports, 8080 and 3128, count as the gateway's own.
    s.HttpPort = "8080; 3128; ";
  });
  {
    RecursiveGuard lock(Records().hMutexUsers);
    Records().GlobalFilters = "1; 0; 1, 127.0.0.66, 0; ";
  }
  using D = DestinationCheck;
  struct Case {
    std::string host;
    int port;
    D result;
  } const cases[] = {
      {"127.0.0.66", 80, D::kRefused},      {"2130706498", 80, D::kRefused},
      {"127.66", 80, D::kRefused},          {"0x7f.0.0.66", 80, D::kRefused},
      {"0177.0.0.0102", 80, D::kRefused},   {"127.0.0.66.", 80, D::kRefused},
      {"127.0.0.67", 80, D::kAdmitted},     {"300.1.1.1", 80, D::kBadHost},
      {"127.0.0.67:80", 80, D::kBadHost},   {"127.0.0.1", kSocksPort, D::kOwnService},
      {"0.0.0.0", 3128, D::kOwnService},    {"2130706433", 8080, D::kOwnService},
      {"127.9.9.9", kSocksPort, D::kOwnService}, {"127.0.0.1", 8081, D::kAdmitted},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask(c.host, c.port), c.result) << c.host << ":" << c.port;
  // The checked form is what the log and the connect read.
  EXPECT_EQ(Ask("2130706499", 80), D::kAdmitted);
  EXPECT_EQ(conn_->GetHost(), "127.0.0.67");
  EXPECT_EQ(conn_->GetUrl(), "127.0.0.67");
  EXPECT_EQ(conn_->ServerIp, net::InetAddr("127.0.0.67"));
  EXPECT_EQ(conn_->ServerPort, 80);
}

TEST_F(DestinationTest, ADatagramOfADeniedTargetOrToTheGatewaysOwnUdpServicesIsOnlyDropped) {
  AddUser("ivan", "secret");
  Configure([](SysSettings& s) { s.EnableDns = 1; });
  {
    RecursiveGuard lock(Records().hMutexUsers);
    Records().GlobalFilters = "1; 0; 1, 127.0.0.66, 0; ";
    for (const uint8_t udp : {0, 1}) {
      auto rule = std::make_shared<tagPortMapCnf>();
      rule->Udp = udp;
      rule->ListenPort = udp ? 5353 : 2222;
      Records().PortMapList.push_back(rule);
    }
  }
  // Logs in first, so the datagram checks that follow run with a session.
  ASSERT_EQ(Ask("0.0.0.0", 0), DestinationCheck::kAdmitted);
  for (const char* host : {"127.66", "2130706498"}) {
    EXPECT_EQ(CheckDestination(*conn_, {.host = host, .port = 7, .datagram = true}), DestinationCheck::kRefused);
    // A refused datagram is only dropped: ServerDone stays clear and the association carries on.
    EXPECT_FALSE(conn_->ServerDone.load()) << host;
  }
  EXPECT_EQ(CheckDestination(*conn_, {.host = "127.0.0.67", .port = 7, .datagram = true}), DestinationCheck::kAdmitted);
  struct Case {
    int port;
    bool datagram;
    DestinationCheck result;
  } const ports[] = {{53, true, DestinationCheck::kOwnService},   {5353, true, DestinationCheck::kOwnService},
                     {2222, true, DestinationCheck::kAdmitted},   {2222, false, DestinationCheck::kOwnService},
                     {5353, false, DestinationCheck::kAdmitted},  {53, false, DestinationCheck::kAdmitted}};
  // DNS makes UDP 53 the gateway's own. The UDP map on 5353 is own only for datagrams and the TCP
  // map on 2222 only for streams, so the other protocol on each port is admitted.
  for (const Case& c : ports) {
    conn_->ServerDone.store(0);
    if (!c.datagram) conn_->Session = nullptr;
    EXPECT_EQ(CheckDestination(*conn_, {.host = "127.0.0.1", .port = c.port, .datagram = c.datagram}), c.result)
        << c.port << (c.datagram ? " udp" : " tcp");
  }
}

}  // namespace
}  // namespace qv
