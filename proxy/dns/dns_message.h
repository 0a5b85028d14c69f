// DNS messages (RFC 1035) read and written in place: the header, names with
// compression pointers, questions, answer records and the replies the
// forwarder builds itself. Nothing here allocates or touches a socket, and
// nothing reads or writes past the lengths it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv::dns {

inline constexpr size_t kHeaderSize = 12;
// Queries and the replies built here; a longer query is not handled.
inline constexpr size_t kQuerySize = 512;
// Answers from the upstream servers (EDNS answers pass 512 bytes).
inline constexpr size_t kAnswerSize = 65536;
// Longest name as dotted text.
inline constexpr size_t kMaxName = 255;
inline constexpr size_t kMaxLabel = 63;

inline constexpr uint16_t kFlagQR = 0x8000;
inline constexpr uint16_t kFlagAA = 0x0400;
inline constexpr uint16_t kFlagRA = 0x0080;
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kClassIN = 1;

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

struct Header {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t qdcount = 0;
  uint16_t ancount = 0;
  uint16_t nscount = 0;
  uint16_t arcount = 0;
  bool IsAnswer() const { return (flags & kFlagQR) != 0; }
  int Opcode() const { return (flags >> 11) & 0xF; }
  int Rcode() const { return flags & 0xF; }
  bool RecursionAvailable() const { return (flags & kFlagRA) != 0; }
};
// False when the datagram is shorter than a header.
bool ReadHeader(const uint8_t* packet, size_t length, Header& out);

// A name as dotted text in fixed storage ("" is the root).
struct Name {
  char text[kMaxName + 1] = {};
  size_t length = 0;
  std::string_view view() const { return {text, length}; }
};

// Reads the name at cursor into dotted text and moves the cursor past it
// (past the first compression pointer when there is one). Returns 0, or 1
// on error: a label or pointer beyond `length`, a label length with the top
// bits 01 or 10, a NUL byte inside a label, a pointer that does not lead
// back to an earlier byte, or text longer than kMaxName.
int ReadDnsName(const uint8_t* packet, size_t length, size_t& cursor, Name& out);

// Writes text as labels and a final zero byte; returns the bytes written,
// or 0 when the text is no name (an empty or over-long label, more than
// kMaxName characters) or does not fit into capacity. "" is the root.
size_t WriteDnsName(uint8_t* out, size_t capacity, std::string_view text);

// The question that counts: of QDCOUNT questions the last one read.
struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t cls = 0;
  size_t end = kHeaderSize;  // offset just past the last question
};
// False on a name error or a question that passes the end.
bool ReadQuestions(const uint8_t* packet, size_t length, const Header& header, Question& out);

// One resource record of the answer section.
struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t cls = 0;
  uint32_t ttl = 0;
  const uint8_t* rdata = nullptr;
  uint16_t rdlength = 0;
};
// Walks the ANCOUNT records after the questions. Next is false at the end
// of the section and at the first record that is not whole.
class RecordReader {
 public:
  RecordReader(const uint8_t* packet, size_t length, const Header& header, const Question& question)
      : RecordReader(packet, length, header.ancount, question.end) {}
  RecordReader(const uint8_t* packet, size_t length, unsigned count, size_t cursor)
      : packet_(packet), length_(length), left_(count), cursor_(cursor) {}
  // Where the next record starts.
  size_t cursor() const { return cursor_; }
  bool Next(Record& out);

 private:
  const uint8_t* packet_;
  size_t length_;
  unsigned left_;
  size_t cursor_;
};

// True when every record of the three record sections is whole: its name
// reads, and its fixed part and RDATA lie within the datagram.
bool RecordsWhole(const uint8_t* packet, size_t length, const Header& header, const Question& question);

// "d.c.b.a.in-addr.arpa" of an address in network order; returns its length.
size_t FormatPtrName(uint32_t ip, char (&out)[32]);
// The address of such a name when the name is written exactly that way.
bool ParsePtrName(std::string_view name, uint32_t& ip);

// The monitor's name of a query type; "??" for the rest.
const char* TypeName(uint16_t type);

// A reply made here: the query's header and question followed by records
// whose name points at the question. Records that would take the reply past
// the capacity are refused.
class ReplyBuilder {
 public:
  // questionEnd is where the query's (last) question ends; it must fit.
  ReplyBuilder(uint8_t* out, size_t capacity, const uint8_t* query, size_t questionEnd);
  bool AddAddress(uint16_t type, uint32_t ttl, uint32_t ip);       // RDATA: the 4 bytes
  bool AddName(uint16_t type, uint32_t ttl, std::string_view name);  // RDATA: the name
  int Records() const { return records_; }
  // Sets the header: the query's flags with QR and RA set, RCODE 0, AA as
  // given, QDCOUNT 1, ANCOUNT, no other records. Returns the reply's length.
  size_t Finish(bool authoritative);

 private:
  bool AddFixed(uint16_t type, uint32_t ttl, uint16_t rdlength);
  uint8_t* out_;
  size_t capacity_;
  size_t used_;
  int records_ = 0;
};

}  // namespace qv::dns
