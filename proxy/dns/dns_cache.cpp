#include "proxy/dns/dns_cache.h"

namespace qv::dns {

bool TDnsCache::Store(std::string_view name, uint32_t ip, uint32_t ttl, int64_t now) {
  for (int32_t at = 0; at < used_;) {
    uint8_t* p = buffer_.get() + at;
    uint16_t length;
    uint32_t entryIp;
    memcpy(&length, p, 2);
    memcpy(&entryIp, p + 14, 4);
    if (entryIp == ip && SameName(p, length, name)) {
      memcpy(p + 2, &now, 8);
      memcpy(p + 10, &ttl, 4);
      return true;
    }
    at += length;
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
  used_ += length;
  ++count_;
  return true;
}

void TDnsCache::Purge(int64_t now) {
  int32_t write = 0;
  int32_t kept = 0;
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
      ++kept;
    }
    at += length;
  }
  used_ = write;
  count_ = kept;
}

}  // namespace qv::dns
