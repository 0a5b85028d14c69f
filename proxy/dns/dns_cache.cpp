#include "proxy/dns/dns_cache.h"

#include <algorithm>

namespace qv::dns {

TDnsCache::TDnsCache() : buffer_(new uint8_t[kSize]), index_(new Index) { Clear(); }

void TDnsCache::Clear() {
  count_ = used_ = 0;
  std::fill(std::begin(index_->nameHead), std::end(index_->nameHead), kNone);
  std::fill(std::begin(index_->ipHead), std::end(index_->ipHead), kNone);
}

void TDnsCache::Link(int16_t entry) {
  Index& x = *index_;
  const uint8_t* p = buffer_.get() + x.offset[entry];
  uint16_t length;
  uint32_t ip;
  memcpy(&length, p, 2);
  memcpy(&ip, p + 14, 4);
  const uint32_t byName = NameBucket({reinterpret_cast<const char*>(p + kFixed), size_t{length} - kFixed - 1});
  const uint32_t byIp = IpBucket(ip);
  x.nameNext[entry] = x.ipNext[entry] = kNone;
  if (x.nameHead[byName] == kNone) x.nameHead[byName] = entry;
  else x.nameNext[x.nameTail[byName]] = entry;
  x.nameTail[byName] = entry;
  if (x.ipHead[byIp] == kNone) x.ipHead[byIp] = entry;
  else x.ipNext[x.ipTail[byIp]] = entry;
  x.ipTail[byIp] = entry;
}

void TDnsCache::Rebuild() {
  const int32_t used = used_;
  Clear();
  for (int32_t at = 0; at < used;) {
    uint16_t length;
    memcpy(&length, buffer_.get() + at, 2);
    index_->offset[count_] = at;
    Link(static_cast<int16_t>(count_++));
    at += length;
  }
  used_ = used;
}

bool TDnsCache::Store(std::string_view name, uint32_t ip, uint32_t ttl, int64_t now) {
  for (int16_t i = index_->nameHead[NameBucket(name)]; i != kNone; i = index_->nameNext[i]) {
    uint8_t* p = buffer_.get() + index_->offset[i];
    uint16_t length;
    uint32_t entryIp;
    memcpy(&length, p, 2);
    memcpy(&entryIp, p + 14, 4);
    if (entryIp == ip && SameName(p, length, name)) {
      memcpy(p + 2, &now, 8);
      memcpy(p + 10, &ttl, 4);
      return true;
    }
  }
  if (static_cast<int64_t>(name.size()) + used_ + 20 > kSize) return false;
  uint8_t* p = buffer_.get() + used_;
  const uint16_t length = static_cast<uint16_t>(name.size() + kFixed + 1);
  memcpy(p, &length, 2);
  memcpy(p + 2, &now, 8);
  memcpy(p + 10, &ttl, 4);
  memcpy(p + 14, &ip, 4);
  memcpy(p + kFixed, name.data(), name.size());
  p[kFixed + name.size()] = 0;
  index_->offset[count_] = used_;
  Link(static_cast<int16_t>(count_));
  used_ += length;
  ++count_;
  return true;
}

void TDnsCache::Purge(int64_t now) {
  int32_t write = 0;
  for (int32_t at = 0; at < used_;) {
    uint8_t* p = buffer_.get() + at;
    uint16_t length;
    int64_t stored;
    uint32_t ttl;
    memcpy(&length, p, 2);
    memcpy(&stored, p + 2, 8);
    memcpy(&ttl, p + 10, 4);
    if (AgeSeconds(stored, now) < ttl) {
      if (write != at) memmove(buffer_.get() + write, p, length);
      write += length;
    }
    at += length;
  }
  if (write == used_) return;
  used_ = write;
  Rebuild();
}

}  // namespace qv::dns
