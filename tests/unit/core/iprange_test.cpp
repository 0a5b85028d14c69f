#include "core/iprange.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/net.h"

namespace qv {
namespace {

uint32_t Ip(const char* dotted) { return net::InetAddr(dotted); }

TEST(IpInRanges, Table) {
  struct Case {
    const char* address;
    const char* list;
    bool inside;
  };
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.1-10.0.0.9; ", true},
      {"10.0.0.5", "10.0.0.6-10.0.0.9; 10.0.0.5-10.0.0.5; ", true},
      {"10.0.0.5", "10.0.0.1; ", false},
      {"10.0.0.5", "", true},
      {"200.1.2.3", "", true},
      {"10.0.0.5", " ", false},
      {"10.0.0.5", "; ; ", false},
      {"10.0.0.1", "10.0.0.1-10.0.0.9", true},
      {"10.0.0.9", "10.0.0.1-10.0.0.9", true},
      {"10.0.0.10", "10.0.0.1-10.0.0.9", false},
      {"10.0.0.0", "10.0.0.1-10.0.0.9", false},
      // Bounds compare in host order: 10.0.1.0 lies above 10.0.0.250.
      {"10.0.1.0", "10.0.0.250-10.0.1.5; ", true},
      {"10.0.0.5", "10.0.0.250-10.0.1.5; ", false},
      {"10.0.0.5", "10.0.0.1-10.0.0.300; ", false},
      {"10.0.0.5", "junk; 10.0.0.1-10.0.0.9;", true},
      {"10.0.0.5", "192.168.0.1-192.168.0.9;    10.0.0.5-10.0.0.6; ", true},
      {"200.1.1.1", "0.0.0.0-255.255.255.254; ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " in '" + c.list + "'");
    EXPECT_EQ(IpInRanges(Ip(c.address), c.list), c.inside);
  }
}

TEST(SplitIpRange, BothEndsOrNone) {
  uint32_t from = 1, to = 1;
  SplitIpRange("10.0.0.1-10.0.0.9", from, to);
  EXPECT_EQ(from, Ip("10.0.0.1"));
  EXPECT_EQ(to, Ip("10.0.0.9"));
  SplitIpRange("10.0.0.1", from, to);
  EXPECT_EQ(from, net::kNoAddress);
  EXPECT_EQ(to, net::kNoAddress);
  SplitIpRange("1.2.3.4-5.6.7.8-9", from, to);  // only the first "-" splits
  EXPECT_EQ(from, Ip("1.2.3.4"));
  EXPECT_EQ(to, net::kNoAddress);
}

TEST(SwapBytes32, ReversesTheBytes) {
  EXPECT_EQ(SwapBytes32(0x0A000005u), 0x0500000Au);
  EXPECT_EQ(SwapBytes32(SwapBytes32(0x12345678u)), 0x12345678u);
}

class GetMacAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "qv_arp_" + std::to_string(::getpid());
    std::ofstream f(path_);
    f << "IP address       HW type     Flags       HW address            Mask     Device\n"
         "10.0.0.5         0x1         0x0         00:00:00:00:00:00     *        eth0\n"
         "10.0.0.5         0x1         0x2         00:1a:2b:3c:4d:5e     *        eth1\n"
         "10.0.0.7         0x1         0x2         AA:BB:CC:DD:EE:FF     *        eth0\n";
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_;
};

TEST_F(GetMacAddressTest, ReverseBytesOfTheFirstValidRow) {
  std::array<uint8_t, 6> mac{};
  ASSERT_TRUE(GetMacAddress(mac, Ip("10.0.0.5"), false, path_));
  EXPECT_EQ(mac, (std::array<uint8_t, 6>{0x5e, 0x4d, 0x3c, 0x2b, 0x1a, 0x00}));
  ASSERT_TRUE(GetMacAddress(mac, Ip("10.0.0.7"), false, path_));
  EXPECT_EQ(mac, (std::array<uint8_t, 6>{0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa}));
}

TEST_F(GetMacAddressTest, UnknownAddressOrNoTableGivesFalse) {
  std::array<uint8_t, 6> mac{};
  EXPECT_FALSE(GetMacAddress(mac, Ip("10.0.0.9"), false, path_));
  EXPECT_FALSE(GetMacAddress(mac, Ip("10.0.0.5"), false, path_ + ".missing"));
}

}  // namespace
}  // namespace qv
