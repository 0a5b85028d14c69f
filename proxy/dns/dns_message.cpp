#include "proxy/dns/dns_message.h"

#include <cstdio>
#include <cstring>

namespace qv::dns {

bool ReadHeader(const uint8_t* packet, size_t length, Header& out) {
  if (length < kHeaderSize) return false;
  out.id = Get16(packet);
  out.flags = Get16(packet + 2);
  out.qdcount = Get16(packet + 4);
  out.ancount = Get16(packet + 6);
  out.nscount = Get16(packet + 8);
  out.arcount = Get16(packet + 10);
  return true;
}

int ReadDnsName(const uint8_t* packet, size_t length, size_t& cursor, Name& out) {
  out.length = 0;
  out.text[0] = '\0';
  size_t pos = cursor;
  size_t after = 0;
  bool jumped = false;
  // Every pointer must lead before the place the last jump (or the name)
  // started from, so the walk always ends, whatever the packet says.
  size_t lowest = pos;
  for (;;) {
    if (pos >= length) return 1;
    const uint8_t b = packet[pos];
    if (b == 0) {
      if (!jumped) after = pos + 1;
      break;
    }
    if ((b & 0xC0) == 0xC0) {
      if (pos + 1 >= length) return 1;
      const size_t target = static_cast<size_t>(b & 0x3F) << 8 | packet[pos + 1];
      if (target >= lowest) return 1;
      if (!jumped) after = pos + 2;
      jumped = true;
      lowest = target;
      pos = target;
      continue;
    }
    if ((b & 0xC0) != 0) return 1;  // reserved label types
    if (pos + 1 + b > length) return 1;
    const size_t dot = out.length > 0 ? 1 : 0;
    if (out.length + dot + b > kMaxName) return 1;
    if (memchr(packet + pos + 1, 0, b) != nullptr) return 1;
    if (dot) out.text[out.length++] = '.';
    memcpy(out.text + out.length, packet + pos + 1, b);
    out.length += b;
    pos += 1 + b;
  }
  out.text[out.length] = '\0';
  cursor = after;
  return 0;
}

size_t WriteDnsName(uint8_t* out, size_t capacity, std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);  // an absolute name
  if (text.size() > kMaxName) return 0;
  size_t written = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    const size_t n = end - start;
    if (n == 0 || n > kMaxLabel || written + 1 + n > capacity) return 0;
    out[written++] = static_cast<uint8_t>(n);
    memcpy(out + written, text.data() + start, n);
    written += n;
    if (end == text.size()) break;
    start = end + 1;
    if (start == text.size()) return 0;  // "a..": an empty last label
  }
  if (written + 1 > capacity) return 0;
  out[written++] = 0;
  return written;
}

bool ReadQuestions(const uint8_t* packet, size_t length, const Header& header, Question& out) {
  size_t cursor = kHeaderSize;
  out.name.length = 0;
  out.name.text[0] = '\0';
  out.type = out.cls = 0;
  for (unsigned i = 0; i < header.qdcount; ++i) {
    if (ReadDnsName(packet, length, cursor, out.name) != 0) return false;
    if (cursor + 4 > length) return false;
    out.type = Get16(packet + cursor);
    out.cls = Get16(packet + cursor + 2);
    cursor += 4;
  }
  out.end = cursor;
  return true;
}

bool RecordReader::Next(Record& out) {
  if (left_ == 0) return false;
  --left_;
  if (ReadDnsName(packet_, length_, cursor_, out.name) != 0 || cursor_ + 10 > length_) {
    left_ = 0;
    return false;
  }
  const uint8_t* p = packet_ + cursor_;
  out.type = Get16(p);
  out.cls = Get16(p + 2);
  out.ttl = Get32(p + 4);
  out.rdlength = Get16(p + 8);
  cursor_ += 10;
  if (cursor_ + out.rdlength > length_) {
    left_ = 0;
    return false;
  }
  out.rdata = packet_ + cursor_;
  cursor_ += out.rdlength;
  return true;
}

bool RecordsWhole(const uint8_t* packet, size_t length, const Header& header, const Question& question) {
  const unsigned count = unsigned{header.ancount} + header.nscount + header.arcount;
  RecordReader reader(packet, length, count, question.end);
  Record r;
  for (unsigned i = 0; i < count; ++i)
    if (!reader.Next(r)) return false;
  return true;
}

size_t FormatPtrName(uint32_t ip, char (&out)[32]) {
  uint8_t b[4];
  memcpy(b, &ip, 4);
  const int n = snprintf(out, sizeof out, "%u.%u.%u.%u.in-addr.arpa", b[3], b[2], b[1], b[0]);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool ParsePtrName(std::string_view name, uint32_t& ip) {
  constexpr std::string_view kSuffix = ".in-addr.arpa";
  if (name.size() <= kSuffix.size() || name.size() >= 32 || name.substr(name.size() - kSuffix.size()) != kSuffix)
    return false;
  uint8_t b[4];
  size_t pos = 0;
  for (int i = 3; i >= 0; --i) {
    unsigned v = 0;
    size_t digits = 0;
    while (pos < name.size() && name[pos] >= '0' && name[pos] <= '9' && digits < 4) {
      v = v * 10 + static_cast<unsigned>(name[pos++] - '0');
      ++digits;
    }
    if (digits == 0 || v > 255 || pos >= name.size() || name[pos] != '.') return false;
    ++pos;
    b[i] = static_cast<uint8_t>(v);
  }
  uint32_t parsed;
  memcpy(&parsed, b, 4);
  // Only the one spelling the formatter gives ("01" or "+1" are other names).
  char text[32];
  if (std::string_view(text, FormatPtrName(parsed, text)) != name) return false;
  ip = parsed;
  return true;
}

const char* TypeName(uint16_t type) {
  switch (type) {
    case 1: return "A";
    case 2: return "NS";
    case 5: return "CNAME";
    case 6: return "SOA";
    case 11: return "WKS";
    case 12: return "PTR";
    case 13: return "HINFO";
    case 15: return "MX";
    default: return "??";
  }
}

ReplyBuilder::ReplyBuilder(uint8_t* out, size_t capacity, const uint8_t* query, size_t questionEnd)
    : out_(out), capacity_(capacity), used_(questionEnd) {
  memcpy(out_, query, questionEnd);
}

bool ReplyBuilder::AddFixed(uint16_t type, uint32_t ttl, uint16_t rdlength) {
  if (used_ + 12 + rdlength > capacity_) return false;
  uint8_t* p = out_ + used_;
  Put16(p, 0xC00C);  // the question's name
  Put16(p + 2, type);
  Put16(p + 4, kClassIN);
  Put32(p + 6, ttl);
  Put16(p + 10, rdlength);
  used_ += 12;
  return true;
}

bool ReplyBuilder::AddAddress(uint16_t type, uint32_t ttl, uint32_t ip) {
  if (!AddFixed(type, ttl, 4)) return false;
  memcpy(out_ + used_, &ip, 4);
  used_ += 4;
  ++records_;
  return true;
}

bool ReplyBuilder::AddName(uint16_t type, uint32_t ttl, std::string_view name) {
  uint8_t wire[kMaxName + 2];
  const size_t n = WriteDnsName(wire, sizeof wire, name);
  if (n == 0 || !AddFixed(type, ttl, static_cast<uint16_t>(n))) return false;
  memcpy(out_ + used_, wire, n);
  used_ += n;
  ++records_;
  return true;
}

size_t ReplyBuilder::Finish(bool authoritative) {
  uint16_t flags = Get16(out_ + 2);
  flags = static_cast<uint16_t>((flags | kFlagQR | kFlagRA) & ~0x000F);
  flags = static_cast<uint16_t>(authoritative ? flags | kFlagAA : flags & ~kFlagAA);
  Put16(out_ + 2, flags);
  Put16(out_ + 4, 1);
  Put16(out_ + 6, static_cast<uint16_t>(records_));
  Put16(out_ + 8, 0);
  Put16(out_ + 10, 0);
  return used_;
}

}  // namespace qv::dns
