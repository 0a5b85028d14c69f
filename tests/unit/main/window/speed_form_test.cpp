// The speed window drawn from prefilled histories.
#include "main/pages/users/speed_form.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QTest>

#include "core/strings.h"
#include "main/widgets/qt_text.h"
#include "unit/core/logs_support.h"
#include "unit/main/window/window_support.h"

namespace qv {
namespace {

class SpeedFormTest : public testing::LogDirTest {
 protected:
  void SetUp() override {
    testing::EnsureApp();
    LogDirTest::SetUp();
    AddGroup(0, 60).Name = "Default";
    user_ = &AddUser("anna", "Anna", 0);
    FillSpeedHistory(user_->SpeedHistory, -1);
    row_.Kind = UserGridRow::kUser;
    row_.Record = user_;
  }
  void TearDown() override {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    LogDirTest::TearDown();
  }
  std::vector<QString> Labels(const TForm4& f) const {
    std::vector<QString> l;
    for (int i = 0; i <= 5; ++i) l.push_back(f.AxisLabel(i));
    return l;
  }
  // What the housekeeping does each second: the shift, then the redraw.
  void Shift(TForm4& f, int32_t incoming = -1) {
    auto& h = user_->SpeedHistory;
    for (size_t i = h.size() - 1; i > 0; --i) h[i].store(h[i - 1].load());
    h[0].store(incoming);
    f.DrawSpeedGraph();
  }
  t_user* user_ = nullptr;
  UserGridRow row_;
};

TEST_F(SpeedFormTest, WithoutTrafficThePanelsAreEmptyAndTheScaleIsOneKilobyte) {
  QPointer<TForm4> f = new TForm4(nullptr, row_);
  EXPECT_EQ(user_->SpeedForm, f);
  EXPECT_EQ(f->windowTitle(), ToQt(LoadStr(850) + " " + LoadStr(854) + " \"Anna\""));
  EXPECT_EQ(f->GraphScale, 1024);
  EXPECT_EQ(f->Panels[0]->text(), ToQt(LoadStr(850) + ":-"));
  EXPECT_EQ(f->Panels[1]->text(), ToQt(LoadStr(851) + ":-"));
  EXPECT_EQ(f->Panels[2]->text(), ToQt(LoadStr(852) + ":-"));
  EXPECT_EQ(Labels(*f), (std::vector<QString>{"0", "0.2", "0.4", "0.6", "0.8", "1"}));
  const QImage img = f->GraphBitmap;
  EXPECT_NE(img.pixelColor(299, 199), QColor(255, 255, 0));  // no bars
  f->close();
  EXPECT_EQ(user_->SpeedForm, nullptr);
}

TEST_F(SpeedFormTest, OnePeakRaisesTheScaleWhileShownAndItFallsBackAfterwards) {
  user_->SpeedHistory[1].store(6000);
  TForm4 f(nullptr, row_);
  EXPECT_EQ(f.GraphScale, 10240);  // 1024 -> 5120 -> 10240 in one redraw
  EXPECT_EQ(Labels(f), (std::vector<QString>{"0", "2", "4", "6", "8", "10"}));
  EXPECT_EQ(f.Panels[0]->text(), ToQt(LoadStr(850) + ":5.86" + LoadStr(853)));
  // 6000 of 10240 bytes a second is 117 pixels of 200, at the right edge.
  EXPECT_EQ(f.GraphBitmap.pixelColor(299, 199 - 116), QColor(255, 255, 0));
  EXPECT_NE(f.GraphBitmap.pixelColor(299, 199 - 117), QColor(255, 255, 0));
  for (int s = 0; s < 297; ++s) Shift(f);
  EXPECT_EQ(f.GraphScale, 10240);  // still shown at index 298
  Shift(f);
  EXPECT_EQ(f.GraphScale, 10240);  // index 299
  Shift(f);
  EXPECT_EQ(f.GraphScale, 1024);  // gone, nothing else came
  EXPECT_EQ(f.MaxSpeed, -1);

  // A peak of 30000 followed by seconds of 2000.
  Shift(f, 30000);
  for (int s = 0; s < 299; ++s) Shift(f, 2000);
  EXPECT_EQ(f.GraphScale, 30720);
  Shift(f, 2000);
  EXPECT_EQ(f.GraphScale, 5120);  // at once, down to the smallest multiple at or above 2000
  EXPECT_EQ(f.AvgSpeed, 2000);
}

// In a locale with a decimal comma that groups digits, as an
// administrator's may: the scale has the point of the status bar's speeds,
// and no digit groups.
TEST_F(SpeedFormTest, TheScaleHasThePanelsPointAndNoDigitGroupsAndThePanelsHoldTheLargestSpeedsWhole) {
  const QLocale saved;
  QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
  {
    TForm4 f(nullptr, row_);
    EXPECT_EQ(Labels(f), (std::vector<QString>{"0", "0.2", "0.4", "0.6", "0.8", "1"}));
    user_->SpeedHistory[1].store(5'000'000);  // about 4883 KB/s
    f.DrawSpeedGraph();
    EXPECT_EQ(Labels(f), (std::vector<QString>{"0", "977", "1954", "2931", "3908", "4885"}));
    EXPECT_EQ(f.Panels[0]->text(), ToQt(LoadStr(850) + ":4882.81" + LoadStr(853)));
  }
  QLocale::setDefault(saved);
  for (size_t i = 1; i < user_->SpeedHistory.size(); ++i) user_->SpeedHistory[i].store(2'147'480'000);
  TForm4 f(nullptr, row_);
  f.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
  for (QLabel* panel : f.Panels) {
    EXPECT_TRUE(panel->text().contains(QStringLiteral("2097148.44"))) << panel->text().toStdString();
    EXPECT_LE(panel->fontMetrics().horizontalAdvance(panel->text()), panel->contentsRect().width())
        << panel->text().toStdString();
  }
}

TEST_F(SpeedFormTest, AOneByteSecondIsOnePixelHighAndTheGridMovesLeft) {
  user_->SpeedHistory[1].store(1);
  TForm4 f(nullptr, row_);
  EXPECT_EQ(f.GraphBitmap.pixelColor(299, 199), QColor(255, 255, 0));
  EXPECT_NE(f.GraphBitmap.pixelColor(299, 198), QColor(255, 255, 0));
  const int shift = f.GridShift;
  EXPECT_EQ(shift, 30);
  f.DrawSpeedGraph();
  EXPECT_EQ(f.GridShift, shift - 1);
  EXPECT_EQ(f.GraphBitmap.pixelColor(29, 50), QColor(128, 128, 128));  // a vertical line one pixel further left
}

}  // namespace
}  // namespace qv
