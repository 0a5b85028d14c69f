#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/profile.h"
#include "platform/profile_image.h"
#include "unit/platform/profile_support.h"

namespace qv {
namespace {

using ProfileThreads = qv::testing::ProfileDirTest;

// Connection threads write their keys while others read: no write may be
// lost to another's read-modify-write, and no reader may see a torn file.
TEST_F(ProfileThreads, WritersOfDifferentKeysLoseNothing) {
  const char* ini = "Quorvane.ini";
  ASSERT_TRUE(WritePrivateProfileString("System", "Fixed", "here", ini));
  constexpr int kWrites = 60;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};

  auto writer = [&](const std::string& prefix) {
    for (int i = 0; i < kWrites; ++i) {
      std::string key = prefix + std::to_string(i % 20);
      EXPECT_TRUE(WritePrivateProfileString("System", key, std::to_string(i), ini));
      EXPECT_EQ(GetPrivateProfileString("System", key, "", ini), std::to_string(i));
    }
  };
  std::thread reader([&] {
    while (!done.load()) {
      if (GetPrivateProfileString("System", "Fixed", "", ini) != "here") ++torn;
    }
  });
  std::thread a(writer, "CurIdCach");
  std::thread b(writer, "Other");
  {
    ProfileBatch batch(ini);  // a batch from a third thread in the middle of it all
    for (int i = 0; i < 20; ++i) WritePrivateProfileString("Batch", "k" + std::to_string(i), "b", ini);
  }
  a.join();
  b.join();
  done = true;
  reader.join();

  EXPECT_EQ(torn.load(), 0);
  auto on_disk = profile::Image::Parse(Get(ini));
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    std::string last = std::to_string(kWrites - 20 + i);
    ASSERT_NE(on_disk.Find("System", "CurIdCach" + std::to_string(i)), nullptr);
    EXPECT_EQ(*on_disk.Find("System", "CurIdCach" + std::to_string(i)), last);
    ASSERT_NE(on_disk.Find("System", "Other" + std::to_string(i)), nullptr);
    EXPECT_EQ(*on_disk.Find("System", "Other" + std::to_string(i)), last);
  }
  EXPECT_EQ(on_disk.Entries("Batch").size(), 20u);
}

}  // namespace
}  // namespace qv
