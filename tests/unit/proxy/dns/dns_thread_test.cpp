#include "proxy/dns/dns_thread.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv {
namespace {

// Each item: the address of a waiting question (SentAt is its position).
std::vector<t_dns_query> Table(const std::vector<uint32_t>& clients) {
  std::vector<t_dns_query> table(clients.size());
  for (size_t i = 0; i < clients.size(); ++i) {
    table[i].ClientIp = clients[i];
    table[i].SentAt = static_cast<int64_t>(100 + i);
  }
  return table;
}

std::vector<uint32_t> Repeat(uint32_t ip, int n) { return std::vector<uint32_t>(static_cast<size_t>(n), ip); }

TEST(DnsFairShare, TheAddressHoldingTheMostGivesUpItsOldest) {
  // 99 of address 1 and one of address 2: address 3 takes 1's oldest.
  std::vector<uint32_t> clients = Repeat(1, 99);
  clients.insert(clients.begin() + 40, 2);
  auto table = Table(clients);
  EXPECT_EQ(FairShareVictim(table.data(), 100, 3), 0);
  table[0].SentAt = 500;  // asked again since: no longer the oldest
  EXPECT_EQ(FairShareVictim(table.data(), 100, 3), 1);
  EXPECT_EQ(FairShareVictim(table.data(), 100, 2), 1) << "one question of its own is far below the share";
}

TEST(DnsFairShare, SharesEvenOut) {
  struct Case {
    std::vector<uint32_t> clients;
    uint32_t asking;
    int victim;  // -1: the new question is dropped
  };
  std::vector<uint32_t> halves = Repeat(1, 50);
  for (uint32_t ip : Repeat(2, 50)) halves.push_back(ip);
  std::vector<uint32_t> nearlyHalves = Repeat(1, 51);
  for (uint32_t ip : Repeat(2, 49)) nearlyHalves.push_back(ip);
  std::vector<uint32_t> three = Repeat(2, 40);
  for (uint32_t ip : Repeat(1, 40)) three.push_back(ip);
  for (uint32_t ip : Repeat(3, 20)) three.push_back(ip);
  const Case cases[] = {
      {Repeat(1, 100), 1, -1},  // the one holder asks again
      {halves, 1, -1},          // equal shares
      {halves, 2, -1},
      {nearlyHalves, 1, -1},
      {nearlyHalves, 2, 0},     // evens the shares out
      {three, 3, 0},            // the first of two equal holders gives
      {three, 1, -1},           // taking one would only swap the roles
      {halves, 3, 0},
  };
  for (const Case& c : cases) {
    const auto table = Table(c.clients);
    EXPECT_EQ(FairShareVictim(table.data(), static_cast<int>(table.size()), c.asking), c.victim)
        << "asking " << c.asking << " with " << c.clients.size() << " waiting";
  }
}

}  // namespace
}  // namespace qv
