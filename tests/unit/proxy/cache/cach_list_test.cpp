/*
 * Checks the cache list: the packed little-endian fixed part of each record, and how records are
 * appended, found by URL or file id, invalidated, refilled and removed. It also checks how the
 * buffer grows and shrinks, and the on-disk image with its 256-byte header and signed byte sum.
 * Damaged images are fed to LoadImage, which must reject each one and leave an empty list marked
 * dirty. A fixture gives the file tests a fresh temporary folder, where LoadCachList and
 * WriteCachListFile are tried, including that no cache.lst.tmp stays behind.
 */
#include "proxy/cache/cach_list.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace qv {
namespace {

// Builds a record with every fixed field set to its own value, so the encoding test can tell each
// field's bytes apart; HeaderLength 0x1234 and FileSize 4660 are the same number, so both show up
// as 0x34, 0x12.
t_cach Entry(int32_t id, int32_t lastUse = 1000) {
  t_cach e;
  e.FileId = id;
  e.LastUse = lastUse;
  e.Stored = 900;
  e.Date = 800;
  e.Age = 5;
  e.MaxAge = 60;
  e.Expires = 2000;
  e.LastModified = 700;
  e.MustRevalidate = 1;
  e.HeaderLength = 0x1234;
  e.Touched = 1;
  e.FileSize = 4660;
  e.BodyLength = 0x01020304;
  return e;
}

TEST(CachRecord, FieldsSitAtTheirOffsetsLittleEndian) {
  t_cach e = Entry(0x0A0B0C0D);
  e.RecLength = 0x0102;
  uint8_t b[kCachFixedSize];
  // The 0xEE fill shows any byte that EncodeCachFixed leaves untouched, since every checked byte
  // expects some other value.
  std::memset(b, 0xEE, sizeof b);
  EncodeCachFixed(e, b);
  // Lowest byte first: 1000 is 0x03E8 and reads E8 03, 900 is 0x0384, 800 is 0x0320, 2000 is
  // 0x07D0 and 700 is 0x02BC.
  const uint8_t expect[] = {
      0x02, 0x01,                                    // RecLength
      0x0D, 0x0C, 0x0B, 0x0A,                        // FileId
      0xE8, 0x03, 0, 0, 0x84, 0x03, 0, 0,            // LastUse 1000, Stored 900
      0x20, 0x03, 0, 0, 5, 0, 0, 0, 60, 0, 0, 0,     // Date 800, Age 5, MaxAge 60
      0xD0, 0x07, 0, 0, 0xBC, 0x02, 0, 0,            // Expires 2000, LastModified 700
      1, 0x34, 0x12, 1,                              // MustRevalidate, HeaderLength, flag
      0x34, 0x12, 0, 0, 0x04, 0x03, 0x02, 0x01,      // FileSize, BodyLength
  };
  // 46 bytes are a 2-byte RecLength, ten 4-byte fields, a 2-byte HeaderLength and two 1-byte
  // flags.
  ASSERT_EQ(sizeof expect, 46u);
  EXPECT_EQ(0, std::memcmp(b, expect, sizeof expect));
  for (size_t i = 46; i < kCachFixedSize; ++i) EXPECT_EQ(b[i], 0) << i;  // reserved
  // Decoding reads the same offsets back, including RecLength, which Entry leaves unset and the
  // test sets by hand.
  const t_cach back = DecodeCachFixed(b);
  EXPECT_EQ(back.FileId, e.FileId);
  EXPECT_EQ(back.BodyLength, e.BodyLength);
  EXPECT_EQ(back.HeaderLength, e.HeaderLength);
  EXPECT_EQ(back.RecLength, 0x0102);
}

TEST(CachList, AppendFindInvalidateRefill) {
  TCachList list;
  EXPECT_EQ(list.Capacity(), kCachListMinCapacity);
  uint8_t* a = list.Append(Entry(1), "http://a.test/", "tag-a");
  ASSERT_NE(a, nullptr);
  // 95 is 76 plus the 14 bytes of the URL plus the 5 bytes of the tag.
  EXPECT_EQ(RecLength(a), 76 + 14 + 5);
  EXPECT_EQ(RecUrl(a), "http://a.test/");
  EXPECT_EQ(RecETag(a), "tag-a");
  list.Append(Entry(2), "http://b.test/", "");
  EXPECT_TRUE(list.Dirty);
  // The first record appended sits at offset zero, so Find returns Data() itself.
  EXPECT_EQ(list.Find("http://a.test/"), list.Data() + 0);
  EXPECT_EQ(list.Find("HTTP://a.test/"), nullptr);  // case matters
  EXPECT_EQ(RecETag(list.FindId(2)), "");
  // Invalidating stops Find by URL from returning the record; it leaves the buffer only through
  // RemoveIf below, which here keys on an empty URL.
  list.Invalidate(list.Find("http://a.test/"));
  EXPECT_EQ(list.Find("http://a.test/"), nullptr);
  EXPECT_NE(list.FindId(1), nullptr);  // its file is still named until it is removed
  uint8_t* b = list.Find("http://b.test/");
  // Refill writes new fixed fields, id 7 included, into the same slot and keeps the URL, so id 2
  // is no longer found and the pointer b stays valid.
  list.Refill(b, Entry(7));
  EXPECT_EQ(list.FindId(2), nullptr);
  EXPECT_EQ(list.FindId(7), b);
  EXPECT_EQ(RecUrl(b), "http://b.test/");
  // Only the invalidated record has an empty URL, so exactly one goes and b's record moves to the
  // start of the buffer.
  EXPECT_EQ(list.RemoveIf([](const uint8_t* rec) { return RecUrl(rec).empty(); }), 1u);
  EXPECT_EQ(list.Find("http://b.test/"), list.Data());
  EXPECT_EQ(list.FindId(1), nullptr);
  // Append refuses an empty URL, and it refuses a 70000-byte one, which a 2-byte RecLength (at
  // most 65535) could not cover.
  EXPECT_EQ(list.Append(Entry(3), "", "x"), nullptr);
  EXPECT_EQ(list.Append(Entry(3), std::string(70000, 'u'), ""), nullptr);
}

TEST(CachList, GrowsByATenthAndShrinksToATenthOfReserve) {
  TCachList list;
  for (int i = 0; i < 400; ++i) list.Append(Entry(i), "http://h.test/" + std::to_string(i), "");
  const size_t used = list.Used();
  EXPECT_GT(list.Capacity(), used);
  // The spare room after growing is bounded by 100 bytes, about one of these 93-byte records, plus
  // a tenth of the capacity.
  EXPECT_LE(list.Capacity(), used + 100 + list.Capacity() / 10 + 1);
  for (int i = 0; i < 400; ++i) EXPECT_NE(list.Find("http://h.test/" + std::to_string(i)), nullptr);
  // Offset 2 holds FileId, so ids 50 and up are removed and ids 0 to 49 remain.
  list.RemoveIf([](const uint8_t* rec) { return GetLe32(rec + 2) >= 50; });
  const size_t before = list.Capacity();
  list.Shrink();
  EXPECT_LT(list.Capacity(), before);
  // Shrink leaves used bytes plus a tenth of them, never less than kCachListMinCapacity.
  EXPECT_EQ(list.Capacity(), std::max(list.Used() + list.Used() / 10, kCachListMinCapacity));
  EXPECT_NE(list.Find("http://h.test/49"), nullptr);
}

TEST(CachList, FileImageHeaderAndRoundTrip) {
  TCachList list;
  list.Append(Entry(1), "http://a.test/", "\"odd\"");
  list.Append(Entry(2), "http://b.test/x", "");
  const std::string image = list.FileImage(46000.5);
  // The image is a 256-byte header followed by the record bytes exactly as held in memory.
  ASSERT_EQ(image.size(), 256 + list.Used());
  EXPECT_EQ(std::string(image.c_str()), "It is CachList a file for Quorvane V2.8");
  const auto* p = reinterpret_cast<const uint8_t*>(image.data());
  for (size_t i = kCachListSignature.size(); i < 80; ++i) EXPECT_EQ(p[i], 0);
  // Offset 80 holds a fixed mark that LoadImage checks, and offset 84 holds the raw double passed
  // to FileImage.
  EXPECT_EQ(GetLe32(p + 80), 280);
  double saved;
  std::memcpy(&saved, p + 84, 8);
  EXPECT_EQ(saved, 46000.5);
  // Offset 92 holds CachListSum over the record bytes only; the rest of the header up to 256 is
  // zero.
  EXPECT_EQ(GetLe32(p + 92), CachListSum(p + 256, list.Used()));
  for (size_t i = 96; i < 256; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(0, std::memcmp(p + 256, list.Data(), list.Used()));

  TCachList back;
  ASSERT_TRUE(back.LoadImage(image));
  // A list just loaded matches its file, so Dirty is false.
  EXPECT_FALSE(back.Dirty);
  EXPECT_EQ(back.Used(), list.Used());
  EXPECT_EQ(RecETag(back.Find("http://a.test/")), "\"odd\"");
  EXPECT_EQ(DecodeCachFixed(back.FindId(2)).BodyLength, 0x01020304);
}

TEST(CachList, ByteSumCountsBytesAsSigned) {
  const uint8_t bytes[] = {0x01, 0xFF, 0x80, 0x7F};
  // Each byte counts as signed, so 0xFF adds -1 and 0x80 adds -128, and the total is -1.
  EXPECT_EQ(CachListSum(bytes, sizeof bytes), 1 - 1 - 128 + 127);
}

TEST(CachList, DamagedImagesGiveAnEmptyDirtyList) {
  TCachList good;
  good.Append(Entry(1), "http://a.test/", "t");
  good.Append(Entry(2), "http://b.test/", "");
  const std::string image = good.FileImage(1.0);
  // A zero length inside, with the sum made right again.
  std::string zeroLength = image;
  // Offset in the image of the second record's length field: the header plus the first record's
  // length.
  const size_t second = 256 + RecLength(good.Data());
  zeroLength[second] = 0;
  zeroLength[second + 1] = 0;
  auto* z = reinterpret_cast<uint8_t*>(zeroLength.data());
  // The sum is recomputed, so only the zero length can be what rejects this image.
  PutLe32(z + 92, CachListSum(z + 256, zeroLength.size() - 256));
  // A record longer than what is left, sum made right.
  std::string overrun = image;
  auto* o = reinterpret_cast<uint8_t*>(overrun.data());
  // 0x4000 is 16384 bytes, more than is left in this small image.
  PutLe16(o + second, 0x4000);
  PutLe32(o + 92, CachListSum(o + 256, overrun.size() - 256));
  std::string lastByte = image;
  // Changing the last record byte changes the sum, so only the checksum can catch it.
  lastByte.back() = static_cast<char>(lastByte.back() + 1);
  std::string mark = image;
  // 27 overwrites the low byte of the mark at offset 80.
  mark[80] = 27;
  struct Case {
    const char* what;
    std::string image;
  } const cases[] = {
      {"last byte changed", lastByte},
      {"truncated", image.substr(0, image.size() - 3)},
      {"header only half there", image.substr(0, 100)},
      {"wrong mark", mark},
      {"zero length inside", zeroLength},
      {"record past the end", overrun},
  };
  for (const Case& c : cases) {
    TCachList list;
    // The list already holds a record, so a failed load must clear it rather than keep the old
    // data.
    list.Append(Entry(9), "http://old.test/", "");
    EXPECT_FALSE(list.LoadImage(c.image)) << c.what;
    EXPECT_EQ(list.Used(), 0u) << c.what;
    EXPECT_TRUE(list.Dirty) << c.what;
    EXPECT_EQ(list.Find("http://a.test/"), nullptr) << c.what;
  }
}

// Gives each file test its own temporary folder, removed with rm -rf afterwards.
class CachListFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-cachlist-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

TEST_F(CachListFileTest, MissingFileLeavesACleanListAWrittenOneComesBack) {
  TCachList list;
  LoadCachList(list, dir_);
  EXPECT_EQ(list.Used(), 0u);
  // A missing cache.lst leaves the list clean, unlike a damaged one, which leaves it dirty.
  EXPECT_FALSE(list.Dirty);
  list.Append(Entry(5), "http://a.test/", "e");
  ASSERT_TRUE(WriteCachListFile(dir_, list.FileImage(2.0)));
  EXPECT_NE(access((dir_ + "/cache.lst").c_str(), F_OK), -1);
  EXPECT_EQ(access((dir_ + "/cache.lst.tmp").c_str(), F_OK), -1);
  TCachList back;
  LoadCachList(back, dir_);
  EXPECT_NE(back.Find("http://a.test/"), nullptr);
  {
    // One extra trailing byte is enough for the next load to reject the file and empty the list.
    std::ofstream(dir_ + "/cache.lst", std::ios::binary | std::ios::app) << "x";
  }
  LoadCachList(back, dir_);
  EXPECT_EQ(back.Used(), 0u);
  EXPECT_TRUE(back.Dirty);
}

}  // namespace
}  // namespace qv
