// The users page and a speed window while connections charge the counters:
// the page copies what it shows under the users lock before it sorts or
// paints, so ThreadSanitizer sees no race and no total is read half-charged.
#include <gtest/gtest.h>

#include <QPixmap>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/accounting.h"
#include "main/pages/users/speed_form.h"
#include "main/pages/users/users_page.h"
#include "main/widgets/dgrid.h"
#include "unit/core/logs_support.h"
#include "unit/main/window/window_support.h"

// Qt's own threads (the raster painter's pool) are not built with the
// sanitizer: what it says about them is not about this program.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\ncalled_from_lib:libQt6Gui.so.6\ncalled_from_lib:libQt6Widgets.so.6\n"
         "race:libQt6Core.so.6\nrace:libQt6Gui.so.6\n";
}

namespace qv {
namespace {

class UsersPageConcurrency : public testing::LogDirTest {
 protected:
  void SetUp() override {
    testing::EnsureApp();
    LogDirTest::SetUp();
  }
  void TearDown() override {
    SortColumn = 0;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    LogDirTest::TearDown();
  }
};

TEST_F(UsersPageConcurrency, ChargesRunWhileThePageSortsRebuildsAndPaintsAndASpeedWindowDraws) {
  std::vector<t_session*> sessions;
  t_user* first = nullptr;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    AddGroup(0, 60).Name = "Default";
    AddGroup(1, 60).Name = "Office";
    for (uint32_t i = 0; i < 20; ++i) {
      t_user& u = AddUser("user" + std::to_string(i), "User " + std::to_string(i), i % 2);
      if (!first) first = &u;
      sessions.push_back(&AddSession(AddClient(0x0100000a + (i << 24)), u));
    }
  }
  TUsersPage page(nullptr);
  page.resize(760, 460);
  page.show();
  page.SbShowGroupsClick();
  SortColumn = 4;  // by received bytes, which the charges change
  UserGridRow row;
  row.Kind = UserGridRow::kUser;
  row.Record = first;
  auto* speed = new TForm4(nullptr, row);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> charges{0};
  std::thread charger([&] {
    for (size_t i = 0; !stop; ++i) {
      AccountIn(sessions[i % sessions.size()], 1000);
      AddSpeedSample(first, 1000);
      ++charges;
    }
  });
  for (int i = 0; i < 100 || charges < 100; ++i) {
    page.OnSecond();  // the housekeeping's re-sort
    const QPixmap shot = page.UserGrid->grab();
    EXPECT_FALSE(shot.isNull());
    if (i % 10 == 0) page.RefreshUserGrid();
    speed->DrawSpeedGraph();
    EXPECT_EQ(GrandTotals.BytesIn % 1000, 0);
  }
  stop = true;
  charger.join();
  page.RefreshUserGrid();
  EXPECT_EQ(GrandTotals.BytesIn, charges * 1000);
  speed->close();
}

}  // namespace
}  // namespace qv
