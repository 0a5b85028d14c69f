// The forwarder's answer cache: IPv4 addresses with the name they were asked
// for, packed back to back in one fixed buffer and searched linearly. Each
// entry: u16 length (name length + 19), i64 time stored (performance
// counter), u32 TTL in seconds, u32 address (network order), the name with
// a closing NUL. Times come from the caller, so tests drive the clock.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/clock.h"

namespace qv::dns {

class TDnsCache {
 public:
  static constexpr int32_t kSize = 65535;

  TDnsCache() : buffer_(new uint8_t[kSize]) {}

  // Refreshes the entry with this address and name (time and TTL), or
  // appends one. False when no room is left.
  bool Store(std::string_view name, uint32_t ip, uint32_t ttl, int64_t now);
  // Every entry of this name still alive: fn(ip, ttlLeft) in stored order,
  // until fn returns false.
  template <class Fn>
  void ForName(std::string_view name, int64_t now, Fn&& fn) const {
    Walk(now, [&](const uint8_t* p, uint16_t length) { return SameName(p, length, name); },
         [&](const Entry& e) { return fn(e.ip, e.ttlLeft); });
  }
  // Every entry of this address still alive: fn(name, ttlLeft).
  template <class Fn>
  void ForAddress(uint32_t ip, int64_t now, Fn&& fn) const {
    Walk(now, [&](const uint8_t* p, uint16_t) { return memcmp(p + 14, &ip, 4) == 0; },
         [&](const Entry& e) { return fn(e.name, e.ttlLeft); });
  }
  // Drops the entries whose age in whole seconds reached their TTL.
  void Purge(int64_t now);
  void Clear() { count_ = used_ = 0; }

  int32_t Count() const { return count_; }
  int32_t Used() const { return used_; }

 private:
  static constexpr int32_t kFixed = 18;  // the fields before the name
  struct Entry {
    std::string_view name;
    uint32_t ip;
    uint32_t ttlLeft;
  };
  // The linear walk's test: names of one length mostly differ within their
  // first or last eight bytes, so two word compares settle most entries
  // without a call.
  static bool SameName(const uint8_t* entry, uint16_t length, std::string_view name) {
    const size_t n = name.size();
    if (static_cast<size_t>(length - kFixed - 1) != n) return false;
    const uint8_t* text = entry + kFixed;
    if (n >= 8) {
      uint64_t a, b, c, d;
      memcpy(&a, text, 8);
      memcpy(&b, name.data(), 8);
      memcpy(&c, text + n - 8, 8);
      memcpy(&d, name.data() + n - 8, 8);
      if (a != b || c != d) return false;
    }
    return memcmp(text, name.data(), n) == 0;
  }
  static int64_t AgeSeconds(int64_t stored, int64_t now) {
    return now > stored ? (now - stored) / PerfFrequency : 0;
  }
  // fn(entry) for each live entry that match(entry bytes, length) takes,
  // until fn returns false. The match comes first: it is the cheap part.
  template <class Match, class Fn>
  void Walk(int64_t now, Match&& match, Fn&& fn) const {
    for (int32_t at = 0; at < used_;) {
      const uint8_t* p = buffer_.get() + at;
      uint16_t length;
      memcpy(&length, p, 2);
      at += length;
      if (!match(p, length)) continue;
      int64_t stored;
      uint32_t ttl, ip;
      memcpy(&stored, p + 2, 8);
      memcpy(&ttl, p + 10, 4);
      memcpy(&ip, p + 14, 4);
      const int64_t age = AgeSeconds(stored, now);
      if (age >= ttl) continue;
      const Entry e{{reinterpret_cast<const char*>(p + kFixed), static_cast<size_t>(length - kFixed - 1)},
                    ip, static_cast<uint32_t>(ttl - age)};
      if (!fn(e)) return;
    }
  }

  std::unique_ptr<uint8_t[]> buffer_;
  int32_t count_ = 0;
  int32_t used_ = 0;
};

}  // namespace qv::dns
