/*
 * Tests LookupHosts, which answers A and PTR questions from a hosts file, and GetDnsServer, which
 * picks one address from a semicolon-separated server list by index. The HostsTest fixture creates
 * an empty temporary file for each test, and Write replaces its contents. Ask then runs a lookup
 * against that file, giving the answer as "ip name" or "-" when there is none. The tests cover how
 * lines are parsed, how a domain suffix is matched and added, reverse lookups, lines that cross
 * the read boundary, and the ways the server index wraps.
 */
#include "proxy/dns/dns_hosts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "proxy/dns/dns_message.h"
#include "proxy/dns/dns_thread.h"

namespace qv::dns {
namespace {

class HostsTest : public ::testing::Test {
 protected:
  // mkstemp makes a unique file name; the descriptor is closed at once because Write and
  // LookupHosts open the file again by its path.
  void SetUp() override {
    char tmpl[] = "/tmp/qv-hosts-XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override { unlink(path_.c_str()); }
  // Opening the stream truncates the file, so each Write replaces the whole contents.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  // "ip name" of the answer, or "-".
  std::string Ask(std::string_view name, uint16_t type, std::string_view suffix = "") {
    HostsAnswer a;
    // A failed lookup shows as "-", so the checks can compare one string.
    if (!LookupHosts(path_, suffix, name, type, a)) return "-";
    char ip[16];
    const auto* b = reinterpret_cast<const uint8_t*>(&a.ip);
    snprintf(ip, sizeof ip, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return std::string(ip) + " " + a.name;
  }
  std::string path_;
};

TEST_F(HostsTest, Lines) {
  Write("# comment 10.0.0.9 commented\n"
        "127.0.0.1\tlocalhost\n"
        "  10.0.0.1   printer  printer-alias\r\n"
        "0.0.0.0 blocked\n"
        "255.255.255.255 everyone\n"
        "10.0.0.2\n"
        "\r\n"
        "not-an-address nobody\n"
        "10.0.0.3 printer\n"
        "10.0.0.4 last");  // no final LF
  EXPECT_EQ(Ask("localhost", kTypeA), "127.0.0.1 localhost");
  EXPECT_EQ(Ask("printer", kTypeA), "10.0.0.1 printer") << "leading blanks, CR LF; the first line wins";
  EXPECT_EQ(Ask("printer-alias", kTypeA), "-") << "only the first name of a line counts";
  EXPECT_EQ(Ask("commented", kTypeA), "-");
  EXPECT_EQ(Ask("blocked", kTypeA), "-");
  EXPECT_EQ(Ask("everyone", kTypeA), "-");
  EXPECT_EQ(Ask("nobody", kTypeA), "-");
  // The final line is read even though no LF ends it.
  EXPECT_EQ(Ask("last", kTypeA), "10.0.0.4 last");
  EXPECT_EQ(Ask("PRINTER", kTypeA), "-");
  // Type 15 is refused, and so is any type other than A and PTR.
  EXPECT_EQ(Ask("printer", 15), "-") << "only A and PTR";
}

TEST_F(HostsTest, DomainSuffix) {
  Write("10.0.0.1 printer\n192.168.5.20 nas\n");
  // With the suffix "lan", a trailing ".lan" is stripped before the hosts name is matched, and a
  // bare name still matches.
  EXPECT_EQ(Ask("printer.lan", kTypeA, "lan"), "10.0.0.1 printer");
  EXPECT_EQ(Ask("printer", kTypeA, "lan"), "10.0.0.1 printer");
  // Without a configured suffix the dotted name is looked up whole and is not found.
  EXPECT_EQ(Ask("printer.lan", kTypeA), "-");
  // The suffix must be the whole last label after a dot: "lanx" and "printerxlan" do not match it.
  EXPECT_EQ(Ask("printer.lanx", kTypeA, "lan"), "-");
  EXPECT_EQ(Ask("printerxlan", kTypeA, "lan"), "-");
  // A reverse name lists the octets backwards, and the answer names the host whose address they
  // make.
  EXPECT_EQ(Ask("20.5.168.192.in-addr.arpa", kTypePTR), "192.168.5.20 nas");
  // With a suffix, the PTR answer gets ".lan" added to the hosts name.
  EXPECT_EQ(Ask("20.5.168.192.in-addr.arpa", kTypePTR, "lan"), "192.168.5.20 nas.lan");
  EXPECT_EQ(Ask("21.5.168.192.in-addr.arpa", kTypePTR), "-");
}

TEST_F(HostsTest, LongFilesAndLines) {
  // A line across the 8 KB read boundary, and an over-long line skipped.
  std::string text(8190, '#');
  text += "\n10.0.0.7 across\n";
  // A line with a 5000-character name; it must not be found, and the line after it must still be
  // read.
  text += "10.0.0.8 " + std::string(5000, 'x') + "\n";
  text += "10.0.0.9 after\n";
  Write(text);
  EXPECT_EQ(Ask("across", kTypeA), "10.0.0.7 across");
  EXPECT_EQ(Ask("after", kTypeA), "10.0.0.9 after");
  EXPECT_EQ(Ask(std::string(5000, 'x'), kTypeA), "-");
}

TEST_F(HostsTest, MissingFile) {
  HostsAnswer a;
  // Both a path that does not exist and an empty path give no answer.
  EXPECT_FALSE(LookupHosts(path_ + ".none", "", "localhost", kTypeA, a));
  EXPECT_FALSE(LookupHosts("", "", "localhost", kTypeA, a));
}

TEST(DnsServerList, RotatesAndRestarts) {
  const std::string list = "10.0.0.1; 10.0.0.2; ";
  uint16_t index = 0;
  EXPECT_EQ(GetDnsServer(list, index), 0x0100000Au);
  index = 1;
  EXPECT_EQ(GetDnsServer(list, index), 0x0200000Au);
  // Index 2 is past the two servers, so the first one is returned and the index is reset to 0.
  index = 2;
  EXPECT_EQ(GetDnsServer(list, index), 0x0100000Au);
  EXPECT_EQ(index, 0) << "past the last server the list starts again";
  index = 0;
  EXPECT_EQ(GetDnsServer("", index), 0u) << "no server";
  EXPECT_EQ(GetDnsServer("255.255.255.255; ", index), 0u);
  EXPECT_EQ(GetDnsServer("dns.example; ", index), 0u);
}

}  // namespace
}  // namespace qv::dns
