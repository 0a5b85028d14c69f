// DNS datagrams as the forwarder reads them, queries and answers alike:
// nothing read past the datagram, names bounded, every walk ends, and what
// the reply builder makes of a question reads back.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "proxy/dns/dns_message.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::dns;
  if (size > kAnswerSize) return 0;
  // A copy of exactly the datagram's size, so the sanitizer sees any byte past it.
  uint8_t* packet = new uint8_t[size ? size : 1];
  if (size) memcpy(packet, data, size);

  Header header;
  Question question;
  if (ReadHeader(packet, size, header) && ReadQuestions(packet, size, header, question)) {
    Check(question.end <= size && question.name.length <= kMaxName);
    Check(strlen(question.name.text) == question.name.length);
    RecordReader records(packet, size, header, question);
    Record r;
    int count = 0;
    while (records.Next(r)) {
      Check(r.rdata >= packet && r.rdata + r.rdlength <= packet + size);
      Check(r.name.length <= kMaxName);
      ++count;
    }
    Check(count <= header.ancount);
    if (RecordsWhole(packet, size, header, question)) Check(count == header.ancount);

    // A reply to it, as the forwarder would build one.
    if (question.end <= kQuerySize) {
      uint8_t reply[kQuerySize];
      ReplyBuilder builder(reply, sizeof reply, packet, question.end);
      builder.AddAddress(kTypeA, 60, 0x01020304);
      builder.AddName(kTypePTR, 0, question.name.view());
      const size_t n = builder.Finish(true);
      Check(n <= sizeof reply);
      Header h;
      Question q;
      Check(ReadHeader(reply, n, h) && h.qdcount == 1 && h.IsAnswer());
      // A question written plainly (no pointer into the header, which the
      // reply changes) reads back as it was.
      uint8_t plain[kMaxName + 2];
      const size_t w = WriteDnsName(plain, sizeof plain, question.name.view());
      if (header.qdcount == 1 && w > 0 && question.end == kHeaderSize + w + 4 &&
          memcmp(packet + kHeaderSize, plain, w) == 0) {
        Check(ReadQuestions(reply, n, h, q));
        Check(q.name.view() == question.name.view());
        RecordReader back(reply, n, h, q);
        int got = 0;
        while (back.Next(r)) ++got;
        Check(got == h.ancount);
      }
    }
  }

  // A name at every place, and what it reads as written again.
  for (size_t at = 0; at < size && at < 600; ++at) {
    size_t cursor = at;
    Name name;
    if (ReadDnsName(packet, size, cursor, name) != 0) continue;
    Check(cursor > at && cursor <= size && name.length <= kMaxName);
    // A label holding a dot reads as two labels when written again; one that
    // is only a dot at the end reads as the absolute form of the name.
    if (name.length > 0 && name.text[name.length - 1] == '.') continue;
    uint8_t wire[kMaxName + 2];
    const size_t n = WriteDnsName(wire, sizeof wire, name.view());
    if (n == 0) continue;  // empty labels, from dots inside labels
    size_t c = 0;
    Name again;
    Check(ReadDnsName(wire, n, c, again) == 0 && c == n && again.view() == name.view());
  }
  delete[] packet;
  return 0;
}
