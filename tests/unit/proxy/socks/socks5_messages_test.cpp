#include "proxy/socks/socks5_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qv::socks5 {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

std::string NameRequest(int cmd, const std::string& name, int port = 80) {
  return Bytes({5, cmd, 0, 3, static_cast<int>(name.size())}) + name + Bytes({port >> 8, port & 0xFF});
}

TEST(Socks5Messages, Greetings) {
  struct Case {
    std::string in;
    Parsed result;
    bool password;
    size_t size;
  } const cases[] = {
      {Bytes({5, 1, 0}), Parsed::kOk, false, 3},
      {Bytes({5, 2, 0, 2}), Parsed::kOk, true, 4},
      {Bytes({5, 1, 1}), Parsed::kOk, false, 3},  // whatever was offered
      {Bytes({5, 0}), Parsed::kOk, false, 2},
      {Bytes({5}), Parsed::kIncomplete, false, 0},
      {Bytes({5, 3, 0, 2}), Parsed::kIncomplete, false, 0},
      {Bytes({4, 1, 0}), Parsed::kBad, false, 0},
      {Bytes({5, 1, 0, 5, 1}), Parsed::kOk, false, 3},  // the request that follows is left alone
  };
  for (const auto& c : cases) {
    Greeting g;
    EXPECT_EQ(ParseGreeting(c.in, g), c.result) << ::testing::PrintToString(c.in);
    if (c.result != Parsed::kOk) continue;
    EXPECT_EQ(g.wantsPassword, c.password);
    EXPECT_EQ(g.size, c.size);
  }
}

TEST(Socks5Messages, Credentials) {
  const std::string longName(255, 'n');
  struct Case {
    std::string in;
    Parsed result;
    std::string login, password;
  } const cases[] = {
      {Bytes({1, 4}) + "ivan" + Bytes({6}) + "secret", Parsed::kOk, "ivan", "secret"},
      {Bytes({5, 4}) + "ivan" + Bytes({0}), Parsed::kOk, "ivan", ""},
      {Bytes({1, 255}) + longName + Bytes({255}) + longName, Parsed::kOk, longName, longName},
      {Bytes({1, 4}) + "iva", Parsed::kIncomplete, "", ""},
      {Bytes({1, 4}) + "ivan" + Bytes({6}) + "secre", Parsed::kIncomplete, "", ""},
      {Bytes({2, 4}) + "ivan", Parsed::kBad, "", ""},
  };
  for (const auto& c : cases) {
    Credentials cr;
    ASSERT_EQ(ParseCredentials(c.in, cr), c.result) << ::testing::PrintToString(c.in);
    if (c.result != Parsed::kOk) continue;
    EXPECT_EQ(cr.login, c.login);
    EXPECT_EQ(cr.password, c.password);
    EXPECT_EQ(cr.size, c.in.size());
  }
}

TEST(Socks5Messages, Requests) {
  const std::string longName(255, 'a');
  struct Case {
    const char* what;
    std::string in;
    Parsed result;
    int command;
    std::string host;
    int port;
  } const cases[] = {
      {"IPv4 CONNECT", Bytes({5, 1, 0, 1, 10, 0, 0, 7, 0x1F, 0x90}), Parsed::kOk, 1, "10.0.0.7", 8080},
      {"name BIND", NameRequest(2, "example.test", 21), Parsed::kOk, 2, "example.test", 21},
      {"UDP ASSOCIATE", Bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), Parsed::kOk, 3, "0.0.0.0", 0},
      {"a 255-byte name", NameRequest(1, longName), Parsed::kOk, 1, longName, 80},
      {"reserved byte not examined", Bytes({5, 1, 9, 1, 1, 2, 3, 4, 0, 80}), Parsed::kOk, 1, "1.2.3.4", 80},
      {"split address", Bytes({5, 1, 0, 1, 10, 0}), Parsed::kIncomplete, 0, "", 0},
      {"split port", Bytes({5, 1, 0, 3, 2}) + "ab" + Bytes({0}), Parsed::kIncomplete, 0, "", 0},
      {"only the version", Bytes({5}), Parsed::kIncomplete, 0, "", 0},
      {"IPv6", Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), Parsed::kBad, 0, "", 0},
      {"an empty name", NameRequest(1, ""), Parsed::kBad, 0, "", 0},
      {"a name with a port in it", NameRequest(1, "a.test:25"), Parsed::kBad, 0, "", 0},
      {"a name with a NUL", NameRequest(1, std::string("a\0b", 3)), Parsed::kBad, 0, "", 0},
      {"unknown command", Bytes({5, 4, 0, 1, 1, 2, 3, 4, 0, 80}), Parsed::kBad, 0, "", 0},
      {"version 4", Bytes({4, 1, 0, 80, 1, 2, 3, 4, 0}), Parsed::kBad, 0, "", 0},
  };
  for (const auto& c : cases) {
    Request r;
    ASSERT_EQ(ParseRequest(c.in, r), c.result) << c.what;
    if (c.result != Parsed::kOk) continue;
    EXPECT_EQ(r.command, c.command) << c.what;
    EXPECT_EQ(r.dest.host, c.host) << c.what;
    EXPECT_EQ(r.dest.port, c.port) << c.what;
    EXPECT_EQ(r.size, c.in.size()) << c.what;
  }
}

TEST(Socks5Messages, RepliesAndUdpHeadersCarryAddressAndPortInNetworkOrder) {
  uint32_t ip;
  const unsigned char addr[4] = {192, 168, 1, 20};
  std::memcpy(&ip, addr, 4);
  EXPECT_EQ(SuccessReply(ip, 0x1F90), Bytes({5, 0, 0, 1, 192, 168, 1, 20, 0x1F, 0x90}));
  const std::string head = UdpHeader(ip, 53);
  EXPECT_EQ(head, Bytes({0, 0, 0, 1, 192, 168, 1, 20, 0, 53}));
  ASSERT_EQ(head.size(), kUdpIpv4HeaderSize);

  UdpDatagram d;
  ASSERT_TRUE(ParseUdpHeader(head + "data", d));
  EXPECT_EQ(d.dest.host, "192.168.1.20");
  EXPECT_EQ(d.dest.port, 53);
  EXPECT_EQ(d.headerSize, kUdpIpv4HeaderSize);
}

TEST(Socks5Messages, UdpHeaders) {
  struct Case {
    const char* what;
    std::string in;
    bool ok;
    std::string host;
    size_t headerSize;
  } const cases[] = {
      {"name", Bytes({0, 0, 0, 3, 6}) + "a.test" + Bytes({0, 7}) + "ping", true, "a.test", 13},
      {"no data", Bytes({0, 0, 0, 1, 127, 0, 0, 1, 0, 7}), true, "127.0.0.1", 10},
      {"fragment", Bytes({0, 0, 1, 1, 127, 0, 0, 1, 0, 7}) + "x", false, "", 0},
      {"reserved bytes set", Bytes({0, 1, 0, 1, 127, 0, 0, 1, 0, 7}) + "x", false, "", 0},
      {"IPv6", Bytes({0, 0, 0, 4}) + std::string(18, '\0'), false, "", 0},
      {"short address", Bytes({0, 0, 0, 1, 127, 0, 0}), false, "", 0},
      {"name longer than the datagram", Bytes({0, 0, 0, 3, 200}) + "abc", false, "", 0},
      {"too short", Bytes({0, 0}), false, "", 0},
  };
  for (const auto& c : cases) {
    UdpDatagram d;
    ASSERT_EQ(ParseUdpHeader(c.in, d), c.ok) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(d.dest.host, c.host) << c.what;
    EXPECT_EQ(d.headerSize, c.headerSize) << c.what;
  }
}

}  // namespace
}  // namespace qv::socks5
