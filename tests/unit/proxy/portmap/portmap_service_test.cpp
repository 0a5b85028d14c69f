#include "proxy/portmap/portmap_service.h"

#include <gtest/gtest.h>

#include "platform/net.h"

namespace qv {
namespace {

TEST(PortMapAdmits, EachSourceType) {
  const auto ip = [](const char* text) { return net::InetAddr(text); };
  tagPortMapCnf range;
  range.SourceType = 2;
  range.SourceFrom = ip("192.168.1.10");
  range.SourceTo = ip("192.168.1.20");
  tagPortMapCnf any;
  tagPortMapCnf clients;
  clients.SourceType = 1;
  struct Case {
    const tagPortMapCnf* rule;
    const char* client;
    std::string_view usersAddrs;
    bool admitted;
  } const cases[] = {
      {&range, "192.168.1.15", "", true},
      {&range, "192.168.1.10", "", true},
      {&range, "192.168.1.20", "", true},
      {&range, "192.168.1.21", "", false},
      {&range, "192.168.0.15", "", false},  // compared as numbers, not byte by byte
      {&any, "10.9.8.7", "192.168.1.1-192.168.1.5; ", true},
      {&clients, "192.168.1.3", "192.168.1.1-192.168.1.5; ", true},
      {&clients, "192.168.1.9", "192.168.1.1-192.168.1.5; ", false},
      {&clients, "10.9.8.7", "", true},  // an empty list admits everyone
  };
  for (const auto& c : cases)
    EXPECT_EQ(PortMapAdmits(*c.rule, ip(c.client), c.usersAddrs), c.admitted) << c.client;
}

}  // namespace
}  // namespace qv
