/*
 * Tests TDnsCache, a store of name-to-IPv4 records with TTLs held in one fixed-size buffer. Store
 * adds a record, or refreshes the TTL when the same name and address are already held. ForName and
 * ForAddress walk the living records with a callback, passing each one's remaining TTL in whole
 * seconds. Purge drops the records whose age has reached their TTL, and Clear empties the cache.
 * Count and Used report the number of records and the bytes they take, and every call takes the
 * current time in counter ticks.
 */
#include "proxy/dns/dns_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qv::dns {
namespace {

// Times are counter ticks, so one second is PerfFrequency ticks and every offset below is written
// in seconds.
constexpr int64_t kSecond = PerfFrequency;
// A start well above zero, so the times in the tests carry no special meaning for zero.
constexpr int64_t kStart = 1000 * kSecond;

// Collects every (address, remaining TTL) pair the cache yields for the name at the given time;
// the callback returns true so the walk is never cut short.
std::vector<std::pair<uint32_t, uint32_t>> ByName(const TDnsCache& cache, std::string_view name, int64_t now) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  cache.ForName(name, now, [&](uint32_t ip, uint32_t ttl) {
    out.emplace_back(ip, ttl);
    return true;
  });
  return out;
}

// The same for an address: every name holding it, with its remaining TTL, in the order the cache
// walks them.
std::vector<std::pair<std::string, uint32_t>> ByAddress(const TDnsCache& cache, uint32_t ip, int64_t now) {
  std::vector<std::pair<std::string, uint32_t>> out;
  cache.ForAddress(ip, now, [&](std::string_view name, uint32_t ttl) {
    out.emplace_back(std::string(name), ttl);
    return true;
  });
  return out;
}

using Hits = std::vector<std::pair<uint32_t, uint32_t>>;

// A record stored with TTL 300 reports 300 minus the whole seconds elapsed, and it is gone once
// the age reaches the TTL.
TEST(DnsCache, TtlCountsDownInWholeSeconds) {
  TDnsCache cache;
  ASSERT_TRUE(cache.Store("a.test", 0x04030201, 300, kStart));
  EXPECT_EQ(ByName(cache, "a.test", kStart), (Hits{{0x04030201, 300}}));
  EXPECT_EQ(ByName(cache, "a.test", kStart + 100 * kSecond), (Hits{{0x04030201, 200}}));
  // One tick short of 101 seconds still counts as 100 elapsed seconds, because partial seconds are
  // rounded down: 300 - 100 = 200.
  EXPECT_EQ(ByName(cache, "a.test", kStart + 100 * kSecond + kSecond - 1), (Hits{{0x04030201, 200}}));
  // 299 seconds in, the last whole second remains.
  EXPECT_EQ(ByName(cache, "a.test", kStart + 299 * kSecond), (Hits{{0x04030201, 1}}));
  EXPECT_TRUE(ByName(cache, "a.test", kStart + 300 * kSecond).empty()) << "gone when the age reaches the TTL";
  EXPECT_TRUE(ByName(cache, "A.test", kStart).empty()) << "names match exactly";
  EXPECT_TRUE(ByName(cache, "a.tes", kStart).empty());
}

// Storing the same name with a new address adds a record, while storing the same name and address
// again only replaces its TTL and start time.
TEST(DnsCache, RefreshAndSeveralAddresses) {
  TDnsCache cache;
  ASSERT_TRUE(cache.Store("a.test", 1, 60, kStart));
  ASSERT_TRUE(cache.Store("a.test", 2, 60, kStart));
  ASSERT_TRUE(cache.Store("b.test", 1, 60, kStart));
  ASSERT_TRUE(cache.Store("a.test", 1, 500, kStart + 50 * kSecond));  // refreshed, not added
  EXPECT_EQ(cache.Count(), 3);
  // Each record costs the length of its name plus 19 bytes, so three records with 6-character
  // names take 3 * 25 = 75.
  EXPECT_EQ(cache.Used(), 3 * (6 + 19));
  // At 70 s address 2 (TTL 60 from 0 s) has expired, and address 1 refreshed at 50 s with TTL 500
  // has 500 - 20 = 480 left.
  EXPECT_EQ(ByName(cache, "a.test", kStart + 70 * kSecond), (Hits{{1, 480}}));
  using Names = std::vector<std::pair<std::string, uint32_t>>;
  // At 10 s, before the refresh made at 50 s, a.test still reports the full 500, and b.test has 60
  // - 10 = 50 left; names come out in stored order.
  EXPECT_EQ(ByAddress(cache, 1, kStart + 10 * kSecond), (Names{{"a.test", 500}, {"b.test", 50}}));

  // A walk may stop early.
  int seen = 0;
  // The callback returns false on the first call, which stops the walk, so it runs only once.
  cache.ForAddress(1, kStart, [&](std::string_view, uint32_t) { return ++seen < 1; });
  EXPECT_EQ(seen, 1);
}

// Two records live 10 seconds and two live 100; a purge keeps only the records whose age is still
// below their TTL.
TEST(DnsCache, PurgeKeepsTheLiving) {
  TDnsCache cache;
  ASSERT_TRUE(cache.Store("short.test", 1, 10, kStart));
  ASSERT_TRUE(cache.Store("long.test", 2, 100, kStart));
  ASSERT_TRUE(cache.Store("short2.test", 3, 10, kStart));
  ASSERT_TRUE(cache.Store("long2.test", 4, 100, kStart));
  // At 9 s every age is below every TTL, so nothing goes.
  cache.Purge(kStart + 9 * kSecond);
  EXPECT_EQ(cache.Count(), 4);
  // At 10 s both 10-second records reach their TTL and are dropped.
  cache.Purge(kStart + 10 * kSecond);
  EXPECT_EQ(cache.Count(), 2);
  // What is left is long.test (9 characters) and long2.test (10), each plus 19 bytes.
  EXPECT_EQ(cache.Used(), (9 + 19) + (10 + 19));
  EXPECT_EQ(ByName(cache, "long2.test", kStart + 10 * kSecond), (Hits{{4, 90}}));
  EXPECT_EQ(ByName(cache, "long.test", kStart + 10 * kSecond), (Hits{{2, 90}}));
  cache.Clear();
  EXPECT_EQ(cache.Count(), 0);
  EXPECT_TRUE(ByName(cache, "long.test", kStart).empty());
}

// Fills the buffer with 200-character names until Store refuses, then checks that the buffer stays
// whole, that a refresh still fits and that a purge frees room.
TEST(DnsCache, FixedBufferFills) {
  TDnsCache cache;
  const std::string base(200, 'n');
  int stored = 0;
  while (cache.Store(base + std::to_string(stored), 7, 60, kStart)) ++stored;
  EXPECT_GT(stored, 200);
  EXPECT_LE(cache.Used(), TDnsCache::kSize);
  const std::string last = base + std::to_string(stored - 1);
  EXPECT_EQ(ByName(cache, last, kStart), (Hits{{7, 60}})) << "the last entry that fitted is whole";
  // A refresh needs no room.
  EXPECT_TRUE(cache.Store(last, 7, 90, kStart));
  // Once the old ones expire there is room again.
  cache.Purge(kStart + 60 * kSecond);
  EXPECT_EQ(cache.Count(), 1);
  EXPECT_TRUE(cache.Store("new.test", 8, 60, kStart + 60 * kSecond));
}

TEST(DnsCache, ManyNamesFoundInStoredOrderAfterPurges) {
  // Far more names than chains: every chain holds several, and a purge
  // moves the survivors.
  TDnsCache cache;
  // Each name gets two records: address i + 1000 with TTL 10 for even i or 100 for odd i, then
  // address 7 with TTL 100.
  constexpr int kNames = 1000;
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "n" + std::to_string(i) + ".test";
    ASSERT_TRUE(cache.Store(name, static_cast<uint32_t>(i + 1000), i % 2 == 0 ? 10 : 100, kStart));
    ASSERT_TRUE(cache.Store(name, 7, 100, kStart));  // a second address of every name
  }
  // At 10 s the 500 first-address records of the even names expire, leaving 1000 + 500 records.
  cache.Purge(kStart + 10 * kSecond);
  EXPECT_EQ(cache.Count(), kNames + kNames / 2);
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "n" + std::to_string(i) + ".test";
    // Even names keep only address 7; odd names keep both addresses in the order stored, each with
    // 100 - 10 = 90 left.
    const Hits expected = i % 2 == 0 ? Hits{{7, 90}} : Hits{{static_cast<uint32_t>(i + 1000), 90}, {7, 90}};
    ASSERT_EQ(ByName(cache, name, kStart + 10 * kSecond), expected) << name;
  }
  // Every one of the 1000 names still holds address 7.
  EXPECT_EQ(ByAddress(cache, 7, kStart).size(), static_cast<size_t>(kNames));
  EXPECT_EQ(ByAddress(cache, 7, kStart).front().first, "n0.test") << "the address's names in stored order";
  EXPECT_EQ(ByAddress(cache, 7, kStart).back().first, "n999.test");
  // A refresh after the purge finds the moved entry instead of adding one.
  ASSERT_TRUE(cache.Store("n999.test", 7, 300, kStart + 10 * kSecond));
  EXPECT_EQ(cache.Count(), kNames + kNames / 2);
  // n999's first address is 999 + 1000 = 1999 with 90 left, and address 7 now has the refreshed
  // 300.
  EXPECT_EQ(ByName(cache, "n999.test", kStart + 10 * kSecond), (Hits{{1999, 90}, {7, 300}}));
}

}  // namespace
}  // namespace qv::dns
