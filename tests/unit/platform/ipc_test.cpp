#include <gtest/gtest.h>

#include <string>

#include "platform/ipc.h"

namespace qv::ipc {
namespace {

TEST(BlockTable, HoldsTextsOnlyForTheirOwnerUntilFreed) {
  BlockTable t;
  const uint64_t h = t.Alloc(1, 6);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(t.String(1, h), std::string(""));  // a new block is all NUL
  EXPECT_EQ(t.Write(1, h, 0, std::string("a.ini\0", 6)), Status::kOk);
  EXPECT_EQ(t.String(1, h), "a.ini");
  // Another connection cannot read, write or free it.
  EXPECT_EQ(t.String(2, h), std::nullopt);
  EXPECT_EQ(t.Write(2, h, 0, "x"), Status::kNoBlock);
  EXPECT_FALSE(t.Free(2, h));
  // Never allocated, freed: no block.
  EXPECT_EQ(t.String(1, h + 1), std::nullopt);
  EXPECT_EQ(t.Write(1, 0, 0, "x"), Status::kNoBlock);
  EXPECT_TRUE(t.Free(1, h));
  EXPECT_FALSE(t.Free(1, h));
  EXPECT_EQ(t.String(1, h), std::nullopt);
  EXPECT_EQ(t.Write(1, h, 0, "x"), Status::kNoBlock);
  // Handles are not reused.
  EXPECT_GT(t.Alloc(1, 6), h);
}

TEST(BlockTable, RefusesWritesPastTheEndAndTextsWithoutNul) {
  BlockTable t;
  const uint64_t h = t.Alloc(1, 4);
  struct Case {
    uint64_t offset;
    std::string bytes;
    Status want;
  } cases[] = {
      {0, "abcd", Status::kOk},
      {4, "", Status::kOk},
      {4, "x", Status::kOutOfRange},
      {3, "xy", Status::kOutOfRange},
      {5, "", Status::kOutOfRange},
      {UINT64_MAX, "x", Status::kOutOfRange},  // offset + size would wrap
      {UINT64_MAX - 1, "xyz", Status::kOutOfRange},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Write(1, h, c.offset, c.bytes), c.want) << c.offset;
  EXPECT_EQ(t.String(1, h), std::nullopt);  // "abcd" fills it: no NUL
  EXPECT_EQ(t.Write(1, h, 1, std::string("\0", 1)), Status::kOk);
  EXPECT_EQ(t.String(1, h), "a");  // up to the first NUL
}

TEST(BlockTable, BoundsSizesCountsAndTotals) {
  BlockTable t;
  EXPECT_EQ(t.Alloc(1, 0), 0u);
  EXPECT_EQ(t.Alloc(1, kMaxBlock + 1), 0u);
  EXPECT_EQ(t.Alloc(1, UINT64_MAX), 0u);
  for (size_t i = 0; i < kMaxBlocksPerOwner; ++i) EXPECT_NE(t.Alloc(1, 1), 0u);
  EXPECT_EQ(t.Alloc(1, 1), 0u);  // the owner's share is full
  EXPECT_NE(t.Alloc(2, 1), 0u);
  // The whole table holds at most kMaxBlockBytes.
  uint64_t owner = 100, held = 0;
  while (t.Alloc(owner++, kMaxBlock) != 0) held += kMaxBlock;
  EXPECT_LE(held + kMaxBlocksPerOwner + 1, kMaxBlockBytes);
  EXPECT_GT(held + kMaxBlock + kMaxBlocksPerOwner + 1, kMaxBlockBytes);
  // An owner that ends gives everything back.
  const size_t before = t.Count();
  t.FreeOwner(1);
  EXPECT_EQ(t.Count(), before - kMaxBlocksPerOwner);
  EXPECT_NE(t.Alloc(1, 1), 0u);
  t.FreeOwner(100);
  EXPECT_NE(t.Alloc(owner, kMaxBlock), 0u);
}

}  // namespace
}  // namespace qv::ipc
