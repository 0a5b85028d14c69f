// The forwarder's answer cache: IPv4 addresses with the name they were asked
// for, packed back to back in one fixed buffer. Each entry: u16 length (name
// length + 19), i64 time stored (performance counter), u32 TTL in seconds,
// u32 address (network order), the name with a closing NUL. Times come from
// the caller, so tests drive the clock.
//
// A walk of the whole buffer per question cost a few thousand compares once
// a thousand names were cached: two hashed chains (by name and by address)
// lead to the entries instead, each chain in stored order, so a question
// sees the same entries in the same order as a walk would.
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

  TDnsCache();

  // Refreshes the entry with this address and name (time and TTL), or
  // appends one. False when no room is left.
  bool Store(std::string_view name, uint32_t ip, uint32_t ttl, int64_t now);
  // Every entry of this name still alive: fn(ip, ttlLeft) in stored order,
  // until fn returns false.
  template <class Fn>
  void ForName(std::string_view name, int64_t now, Fn&& fn) const {
    Walk(index_->nameHead[NameBucket(name)], index_->nameNext, now,
         [&](const uint8_t* p, uint16_t length) { return SameName(p, length, name); },
         [&](const Entry& e) { return fn(e.ip, e.ttlLeft); });
  }
  // Every entry of this address still alive: fn(name, ttlLeft).
  template <class Fn>
  void ForAddress(uint32_t ip, int64_t now, Fn&& fn) const {
    Walk(index_->ipHead[IpBucket(ip)], index_->ipNext, now,
         [&](const uint8_t* p, uint16_t) { return memcmp(p + 14, &ip, 4) == 0; },
         [&](const Entry& e) { return fn(e.name, e.ttlLeft); });
  }
  // Drops the entries whose age in whole seconds reached their TTL.
  void Purge(int64_t now);
  void Clear();

  int32_t Count() const { return count_; }
  int32_t Used() const { return used_; }

 private:
  static constexpr int32_t kFixed = 18;  // the fields before the name
  // The shortest entry (the root's name) is kFixed + 1 bytes.
  static constexpr int32_t kMaxEntries = kSize / (kFixed + 1) + 1;
  static constexpr uint32_t kBuckets = 4096;
  static constexpr int16_t kNone = -1;
  // Entries are numbered in stored order; a chain links their numbers.
  struct Index {
    int32_t offset[kMaxEntries];
    int16_t nameNext[kMaxEntries];
    int16_t ipNext[kMaxEntries];
    int16_t nameHead[kBuckets], nameTail[kBuckets];
    int16_t ipHead[kBuckets], ipTail[kBuckets];
  };
  struct Entry {
    std::string_view name;
    uint32_t ip;
    uint32_t ttlLeft;
  };

  static uint32_t NameBucket(std::string_view name) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (const char c : name) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    return (h ^ h >> 15) & (kBuckets - 1);
  }
  static uint32_t IpBucket(uint32_t ip) { return (ip * 2654435761u) >> 20 & (kBuckets - 1); }
  static bool SameName(const uint8_t* entry, uint16_t length, std::string_view name) {
    const size_t n = name.size();
    return static_cast<size_t>(length - kFixed - 1) == n && memcmp(entry + kFixed, name.data(), n) == 0;
  }
  static int64_t AgeSeconds(int64_t stored, int64_t now) {
    return now > stored ? (now - stored) / PerfFrequency : 0;
  }
  // Links entry number `entry` at the ends of its two chains.
  void Link(int16_t entry);
  void Rebuild();

  // fn(entry) for each live entry of one chain that match(entry bytes,
  // length) takes, until fn returns false.
  template <class Match, class Fn>
  void Walk(int16_t first, const int16_t* next, int64_t now, Match&& match, Fn&& fn) const {
    for (int16_t i = first; i != kNone; i = next[i]) {
      const uint8_t* p = buffer_.get() + index_->offset[i];
      uint16_t length;
      memcpy(&length, p, 2);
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
  std::unique_ptr<Index> index_;
  int32_t count_ = 0;
  int32_t used_ = 0;
};

}  // namespace qv::dns
