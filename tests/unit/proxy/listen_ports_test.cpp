// The ports the gateway would listen on, and which of them cannot both.
#include "proxy/listen_ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace qv {
namespace {

tagPortMapCnf Rule(const char* name, bool udp, const char* ip, int port, bool disabled = false) {
  tagPortMapCnf r;
  r.Name = name;
  r.Udp = udp;
  r.ListenIp = inet_addr(ip);
  r.ListenPort = static_cast<uint16_t>(port);
  r.Disabled = disabled;
  return r;
}

TEST(ListenPortsTest, OneProtocolOnePortAndAnOverlappingAddressClashWhereSomethingListens) {
  SysSettings s;
  s.HttpPort = "8080 ; 3128; x; 9";  // the listener stops at "x"
  s.EnableFtp = 0;
  s.FtpPort = 8080;  // off: it listens nowhere
  s.EnableSocks5 = 1;
  s.Socks5Port = 1080;
  s.EnableDns = 1;  // UDP 53 on every address
  const tagPortMapCnf rules[] = {
      Rule("dns-udp", true, "0.0.0.0", 53),       Rule("dns-tcp", false, "0.0.0.0", 53),
      Rule("proxy", false, "10.0.0.1", 3128),     Rule("a", false, "10.0.0.1", 9000),
      Rule("b", false, "10.0.0.2", 9000),         Rule("udp-any", true, "0.0.0.0", 5000),
      Rule("udp-one", true, "10.0.0.3", 5000),    Rule("off", false, "0.0.0.0", 1080, true),
      Rule("nine", false, "0.0.0.0", 9),
  };
  std::vector<const tagPortMapCnf*> list;
  for (const auto& r : rules) list.push_back(&r);
  const std::vector<ListenedPort> ports = ListenedPorts(s, list);
  std::vector<std::string> clashes;
  for (const auto& [i, j] : PortClashes(ports)) clashes.push_back(ports[i].Owner + "/" + ports[j].Owner);
  EXPECT_EQ(clashes, (std::vector<std::string>{"HTTP/proxy", "DNS/dns-udp", "udp-any/udp-one"}));
}

}  // namespace
}  // namespace qv
