#include "proxy/admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv {
namespace {

constexpr uint32_t kA = 1, kB = 2, kC = 3;

TEST(SlotVictim, TheLongestIdleConnectionOfTheAddressHoldingTheMost) {
  struct Case {
    const char* what;
    std::vector<SlotHolder> holders;
    ptrdiff_t victim;
  } const cases[] = {
      {"nobody idle: nothing to free", {{kA, false, 1}, {kB, false, 2}}, -1},
      {"the only idle one", {{kA, false, 1}, {kB, true, 2}}, 1},
      {"the address holding the most gives up its longest idle",
       {{kB, true, 1}, {kA, true, 9}, {kA, false, 2}, {kA, true, 5}},
       3},
      {"the most holding address has none idle: the next one with an idle one",
       {{kA, false, 1}, {kA, false, 2}, {kA, false, 3}, {kB, true, 8}, {kB, true, 7}, {kC, true, 1}},
       4},
      {"equal holdings: the longest idle of either", {{kA, true, 6}, {kB, true, 4}, {kA, false, 1}, {kB, false, 2}}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(PickSlotVictim(c.holders), c.victim) << c.what;
}

}  // namespace
}  // namespace qv
