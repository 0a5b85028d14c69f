/*
 * Tests the DNS wire helpers. ReadDnsName and WriteDnsName convert between dotted text and
 * length-prefixed labels with compression pointers. ReadHeader, ReadQuestions, RecordReader and
 * RecordsWhole walk a message through its header, questions and records. FormatPtrName and
 * ParsePtrName build and read reverse-lookup names, and TypeName names record types. ReplyBuilder
 * writes an answer to a query into a caller's buffer. Packets are assembled byte by byte from
 * small helpers, so each case shows its exact wire layout and offsets.
 */
#include "proxy/dns/dns_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::dns {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins byte pieces in order, so a packet can be written as header, name and fields.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// A 12-byte header with ID, flags, question count and answer count, each big-endian; the authority
// and additional counts are zero.
Bytes HeaderBytes(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an) {
  return {uint8_t(id >> 8), uint8_t(id), uint8_t(flags >> 8), uint8_t(flags), uint8_t(qd >> 8), uint8_t(qd),
          uint8_t(an >> 8), uint8_t(an), 0, 0, 0, 0};
}
// Encodes a name with WriteDnsName and trims to the length it returns, so a name it refuses yields
// no bytes.
Bytes Wire(const std::string& name) {
  Bytes out(300);
  out.resize(WriteDnsName(out.data(), out.size(), name));
  return out;
}
// Builds an address whose bytes in memory are a.b.c.d, the layout the code under test uses for
// IPv4 addresses.
uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t ip;
  memcpy(&ip, bytes, 4);
  return ip;
}

// Each case gives a packet, a start offset, the expected result (0 read, 1 refused), the name and
// the cursor after it.
TEST(DnsName, ReadTable) {
  const Bytes pad(12, 0xEE);  // names start after a header, pointers lead back into it
  struct Case {
    const char* what;
    Bytes packet;
    size_t start;
    int result;
    std::string name;
    size_t after;
  } const cases[] = {
      {"plain", Cat({pad, {3, 'w', 'w', 'w', 4, 't', 'e', 's', 't', 0}}), 12, 0, "www.test", 22},
      {"root", Cat({pad, {0}}), 12, 0, "", 13},
      {"pointer back to a name",
       Cat({pad, {4, 't', 'e', 's', 't', 0, 3, 'w', 'w', 'w', 0xC0, 12}}), 18, 0, "www.test", 24},
      {"pointer at the start", Cat({pad, {4, 't', 'e', 's', 't', 0, 0xC0, 12}}), 18, 0, "test", 20},
      {"chain of pointers", Cat({pad, {1, 'a', 0, 1, 'b', 0xC0, 12, 1, 'c', 0xC0, 15}}), 19, 0, "c.b.a", 23},
      {"pointer to itself", Cat({pad, {0xC0, 12}}), 12, 1, "", 0},
      {"pointer forward", Cat({pad, {0xC0, 14, 0}}), 12, 1, "", 0},
      {"pointers in a loop", Cat({pad, {1, 'a', 0xC0, 16, 1, 'b', 0xC0, 12}}), 16, 1, "", 0},
      {"pointer past the end", Cat({pad, {0xFF, 0xFF}}), 12, 1, "", 0},
      {"pointer cut in half", Cat({pad, {0xC0}}), 12, 1, "", 0},
      {"label past the end", Cat({pad, {5, 'a', 'b'}}), 12, 1, "", 0},
      {"no final zero", Cat({pad, {1, 'a'}}), 12, 1, "", 0},
      {"reserved label type 01", Cat({pad, {0x41, 'a', 0}}), 12, 1, "", 0},
      {"reserved label type 10", Cat({pad, {0x81, 'a', 0}}), 12, 1, "", 0},
      {"NUL inside a label", Cat({pad, {2, 'a', 0, 0}}), 12, 1, "", 0},
      {"cursor at the end", pad, 12, 1, "", 0},
  };
  // After a pointer the cursor ends just past the two pointer bytes, not past the text it led to:
  // "pointer back to a name" starts at 18 and ends at 24.
  for (const Case& c : cases) {
    size_t cursor = c.start;
    // The cases for a pointer to itself, a forward pointer and a loop (b at 16 points to a at 12,
    // whose pointer leads to 16) must all be refused.
    Name name;
    EXPECT_EQ(ReadDnsName(c.packet.data(), c.packet.size(), cursor, name), c.result) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(name.view(), c.name) << c.what;
      EXPECT_EQ(cursor, c.after) << c.what;
    } else {
      // A refused name leaves the cursor where it was, so the caller can still report the
      // position.
      EXPECT_EQ(cursor, c.start) << c.what << ": the cursor stays on an error";
    }
  }
}

TEST(DnsName, LengthLimit) {
  // Four labels of 63 and one of 3: 4 * 64 + 3 = 259 characters with dots.
  std::string label(63, 'x');
  Bytes longName;
  for (int i = 0; i < 4; ++i) {
    longName.push_back(63);
    longName.insert(longName.end(), label.begin(), label.end());
  }
  Bytes exact = longName;
  exact.push_back(0);  // 4 * 63 + 3 dots = 255 characters: the longest name
  Bytes over = longName;
  // One more label "y" makes 255 + 2 = 257 characters, past the limit.
  over.insert(over.end(), {1, 'y', 0});
  Name name;
  size_t cursor = 0;
  EXPECT_EQ(ReadDnsName(exact.data(), exact.size(), cursor, name), 0);
  // length counts the dotted text without a trailing dot: four labels of 63 and three dots.
  EXPECT_EQ(name.length, 255u);
  cursor = 0;
  EXPECT_EQ(ReadDnsName(over.data(), over.size(), cursor, name), 1);

  // Pointers that add nothing still cannot go round for ever, and a long
  // chain that keeps adding text stops at the length limit.
  Bytes spiral(12, 0);
  for (int i = 0; i < 100; ++i) {
    // Each 5-byte group is a 2-byte label "ab" followed by a pointer to the group before it.
    const int back = 12 + 5 * (i - 1);  // the group before
    spiral.insert(spiral.end(), {2, 'a', 'b', uint8_t(0xC0 | back >> 8), uint8_t(back)});
  }
  // Group 0 starts at 12, and its pointer byte at 15 is overwritten with 0, so the chain ends
  // there instead of pointing before the packet's data.
  spiral[15] = 0;  // the first group ends there
  // Starting at group 84 reads 85 labels "ab": 85 * 2 + 84 dots = 254 characters.
  cursor = 12 + 5 * 84;  // 85 labels: 254 characters
  ASSERT_EQ(ReadDnsName(spiral.data(), spiral.size(), cursor, name), 0);
  EXPECT_EQ(name.length, 254u);
  // Group 85 would give 86 labels, 86 * 2 + 85 = 257 characters, so the read is refused.
  cursor = 12 + 5 * 85;
  EXPECT_EQ(ReadDnsName(spiral.data(), spiral.size(), cursor, name), 1);
}

// A trailing dot is optional, while an empty label elsewhere and a label over 63 are refused; an
// empty case in the table means a refused name, written as zero bytes.
TEST(DnsName, Write) {
  struct Case {
    std::string text;
    Bytes wire;  // empty: refused
  } const cases[] = {
      {"www.test", {3, 'w', 'w', 'w', 4, 't', 'e', 's', 't', 0}},
      {"www.test.", {3, 'w', 'w', 'w', 4, 't', 'e', 's', 't', 0}},
      {"", {0}},
      {".", {0}},
      {"a..b", {}},
      {".a", {}},
      {"a..", {}},
      {std::string(63, 'x'), Cat({{63}, Text(std::string(63, 'x')), {0}})},
      {std::string(64, 'x'), {}},
      {std::string(256, 'x'), {}},
  };
  for (const Case& c : cases) {
    uint8_t out[300];
    const size_t n = WriteDnsName(out, sizeof out, c.text);
    EXPECT_EQ(Bytes(out, out + n), c.wire) << c.text;
  }
  uint8_t small[9];
  EXPECT_EQ(WriteDnsName(small, sizeof small, "www.test"), 0u) << "one byte short";
  // "ww.test" needs exactly 9 bytes, so it fits the buffer with nothing left.
  EXPECT_EQ(WriteDnsName(small, sizeof small, "ww.test"), 9u);

  // What is written reads back.
  const Bytes wire = Wire("mail.example.test");
  Name name;
  size_t cursor = 0;
  ASSERT_EQ(ReadDnsName(wire.data(), wire.size(), cursor, name), 0);
  EXPECT_EQ(name.view(), "mail.example.test");
  EXPECT_EQ(cursor, wire.size());
}

// "two" asks a second question whose name is a pointer to offset 12; "cut" ends one byte into the
// class; "missing" claims two questions but holds one.
TEST(DnsMessage, Questions) {
  const Bytes one = Cat({HeaderBytes(7, 0x0100, 1, 0), Wire("a.test"), {0, 1, 0, 1}});
  const Bytes two = Cat({HeaderBytes(7, 0x0100, 2, 0), Wire("a.test"), {0, 1, 0, 1}, {0xC0, 12}, {0, 15, 0, 1}});
  const Bytes cut = Cat({HeaderBytes(7, 0x0100, 1, 0), Wire("a.test"), {0, 1, 0}});
  const Bytes missing = Cat({HeaderBytes(7, 0x0100, 2, 0), Wire("a.test"), {0, 1, 0, 1}});
  Header h;
  Question q;
  ASSERT_TRUE(ReadHeader(one.data(), one.size(), h));
  EXPECT_EQ(h.id, 7);
  EXPECT_FALSE(h.IsAnswer());
  ASSERT_TRUE(ReadQuestions(one.data(), one.size(), h, q));
  EXPECT_EQ(q.name.view(), "a.test");
  EXPECT_EQ(q.type, kTypeA);
  EXPECT_EQ(q.cls, kClassIN);
  // end is the offset just past the last question, where the records begin.
  EXPECT_EQ(q.end, one.size());

  ASSERT_TRUE(ReadHeader(two.data(), two.size(), h));
  ASSERT_TRUE(ReadQuestions(two.data(), two.size(), h, q));
  EXPECT_EQ(q.name.view(), "a.test") << "the second question points at the first";
  EXPECT_EQ(q.type, 15) << "the last question counts";

  ASSERT_TRUE(ReadHeader(cut.data(), cut.size(), h));
  EXPECT_FALSE(ReadQuestions(cut.data(), cut.size(), h, q));
  ASSERT_TRUE(ReadHeader(missing.data(), missing.size(), h));
  EXPECT_FALSE(ReadQuestions(missing.data(), missing.size(), h, q));
  // A buffer shorter than the 12-byte header is refused.
  EXPECT_FALSE(ReadHeader(one.data(), 11, h));
}

// Flags 0x8180 set QR, RD and RA with RCODE 0, and three answers are claimed; the third A record
// says it has 4 bytes of data but only 2 remain.
TEST(DnsMessage, AnswerRecords) {
  const Bytes answer = Cat({HeaderBytes(9, 0x8180, 1, 3), Wire("a.test"), {0, 1, 0, 1},
                            // A 10.1.2.3, TTL 300
                            {0xC0, 12, 0, 1, 0, 1, 0, 0, 1, 0x2C, 0, 4, 10, 1, 2, 3},
                            // CNAME to b.test
                            {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 8}, Wire("b.test"),
                            // A whose RDATA passes the end
                            {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 1}});
  Header h;
  Question q;
  ASSERT_TRUE(ReadHeader(answer.data(), answer.size(), h));
  EXPECT_TRUE(h.IsAnswer());
  EXPECT_TRUE(h.RecursionAvailable());
  EXPECT_EQ(h.Rcode(), 0);
  ASSERT_TRUE(ReadQuestions(answer.data(), answer.size(), h, q));
  RecordReader reader(answer.data(), answer.size(), h, q);
  Record r;
  ASSERT_TRUE(reader.Next(r));
  EXPECT_EQ(r.name.view(), "a.test");
  EXPECT_EQ(r.type, kTypeA);
  EXPECT_EQ(r.ttl, 300u);
  ASSERT_EQ(r.rdlength, 4);
  EXPECT_EQ(Bytes(r.rdata, r.rdata + 4), (Bytes{10, 1, 2, 3}));
  ASSERT_TRUE(reader.Next(r));
  EXPECT_EQ(r.type, 5);
  // Once a record does not fit, Next keeps failing, so the walk cannot resume past the broken
  // record.
  EXPECT_FALSE(reader.Next(r)) << "a record that is not whole ends the walk";
  EXPECT_FALSE(reader.Next(r));
  // RecordsWhole counts the records of all three sections together, so two records are whole,
  // whether read as answers or as one answer and one additional.
  EXPECT_FALSE(RecordsWhole(answer.data(), answer.size(), h, q));
  Header two = h;
  two.ancount = 2;
  EXPECT_TRUE(RecordsWhole(answer.data(), answer.size(), two, q));
  two.ancount = 1;
  two.arcount = 1;  // the CNAME read as an additional record
  EXPECT_TRUE(RecordsWhole(answer.data(), answer.size(), two, q));
  two.nscount = 1;
  // Adding an authority record makes three, and the third is the broken one.
  EXPECT_FALSE(RecordsWhole(answer.data(), answer.size(), two, q));
}

TEST(DnsMessage, PtrNames) {
  char text[32];
  // FormatPtrName writes the octets in reverse with the in-addr.arpa suffix and returns the number
  // of characters written.
  EXPECT_EQ(std::string(text, FormatPtrName(Ip(1, 2, 3, 4), text)), "4.3.2.1.in-addr.arpa");
  EXPECT_EQ(std::string(text, FormatPtrName(Ip(255, 0, 10, 192), text)), "192.10.0.255.in-addr.arpa");
  struct Case {
    const char* name;
    bool ok;
    uint32_t ip;
  } const cases[] = {
      {"4.3.2.1.in-addr.arpa", true, Ip(1, 2, 3, 4)},
      {"0.0.0.0.in-addr.arpa", true, 0},
      {"255.255.255.255.in-addr.arpa", true, 0xFFFFFFFFu},
      {"04.3.2.1.in-addr.arpa", false, 0},
      {"256.3.2.1.in-addr.arpa", false, 0},
      {"3.2.1.in-addr.arpa", false, 0},
      {"5.4.3.2.1.in-addr.arpa", false, 0},
      {"4.3.2.1.IN-ADDR.ARPA", false, 0},
      {"4.3.2.1.in-addr.arpa.", false, 0},
      {"in-addr.arpa", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    // Starts from 77 so a success is seen to set the address; on failure the value is not checked.
    uint32_t ip = 77;
    EXPECT_EQ(ParsePtrName(c.name, ip), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(ip, c.ip) << c.name;
    }
  }
}

TEST(DnsMessage, TypeNames) {
  EXPECT_STREQ(TypeName(1), "A");
  EXPECT_STREQ(TypeName(12), "PTR");
  EXPECT_STREQ(TypeName(15), "MX");
  EXPECT_STREQ(TypeName(28), "??");
}

TEST(DnsMessage, Reply) {
  // The query's own extras (an EDNS record) are not copied.
  const Bytes query = Cat({HeaderBytes(0x1234, 0x0110, 1, 0), Wire("a.test"), {0, 1, 0, 1}, {0, 0, 41, 4, 0}});
  // Header 12, the name "a.test" 8 bytes, and type plus class 4: the reply copies the query up to
  // here and drops the rest.
  const size_t questionEnd = 12 + 8 + 4;
  uint8_t out[kQuerySize];
  ReplyBuilder reply(out, sizeof out, query.data(), questionEnd);
  // Each address record is 16 bytes: a pointer to the question name at 12, type, class, TTL,
  // length 4 and the address.
  ASSERT_TRUE(reply.AddAddress(kTypeA, 200, Ip(10, 1, 2, 3)));
  ASSERT_TRUE(reply.AddName(kTypePTR, 0, "host.lan"));
  // An invalid name is refused and adds no record, so the reply still counts two answers.
  EXPECT_FALSE(reply.AddName(kTypePTR, 0, "a..b"));
  const size_t n = reply.Finish(false);
  const Bytes got(out, out + n);
  // Expected flags 0x8190 = QR 0x8000 + RD 0x0100 + RA 0x0080 + CD 0x0010.
  const Bytes want = Cat({HeaderBytes(0x1234, 0x8190, 1, 2), Wire("a.test"), {0, 1, 0, 1},
                          {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 200, 0, 4, 10, 1, 2, 3},
                          {0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 0, 0, 10}, Wire("host.lan")});
  EXPECT_EQ(got, want) << "QR and RA set, the query's RD and CD kept, RCODE 0, AA clear";

  // Flags 0x0507 carry AA and RD with RCODE 7, to show which query bits the reply keeps.
  const Bytes oddFlags = Cat({HeaderBytes(1, 0x0507, 1, 0), Wire("a.test"), {0, 1, 0, 1}});
  ReplyBuilder hosts(out, sizeof out, oddFlags.data(), questionEnd);
  ASSERT_TRUE(hosts.AddAddress(kTypeA, 0, Ip(10, 0, 0, 1)));
  hosts.Finish(true);
  EXPECT_EQ(Get16(out + 2), 0x8580) << "AA set, RCODE cleared";

  // Records that would pass the capacity are refused.
  ReplyBuilder tight(out, questionEnd + 16 + 15, query.data(), questionEnd);
  EXPECT_TRUE(tight.AddAddress(kTypeA, 1, 1));
  EXPECT_FALSE(tight.AddAddress(kTypeA, 1, 2));
  EXPECT_EQ(tight.Records(), 1);
  // Finish returns the length of what fitted, and the refused record leaves no trace.
  EXPECT_EQ(tight.Finish(false), questionEnd + 16);
}

}  // namespace
}  // namespace qv::dns
