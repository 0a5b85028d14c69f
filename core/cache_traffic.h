// What the HTTP answers cost the Internet line and what the cache saved it:
// bytes of answers received from the Internet, and bytes served from the
// cache. Not saved; the cache page shows and resets them.
#pragma once

#include <atomic>
#include <cstdint>

namespace qv {

struct CacheTrafficCounters {
  std::atomic<int64_t> Internet{0};
  std::atomic<int64_t> Cache{0};
};

inline CacheTrafficCounters CacheTraffic;

}  // namespace qv
