// The date picker writes the chosen date into the caller's date and edit;
// the progress dialog drives and cancels a statistics rebuild.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCalendarWidget>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QLineEdit>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/live.h"
#include "core/records.h"
#include "core/settings.h"
#include "core/statlog.h"
#include "main/housekeeping.h"
#include "main/widgets/calendar_form.h"
#include "main/widgets/pls_wait_form.h"
#include "platform/clock.h"
#include "unit/main/widgets/qt_support.h"

namespace qv::testing {
namespace {

void Confirm(TCalendarForm& f) { f.findChild<QDialogButtonBox*>()->buttons().at(0)->click(); }

class CalendarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    form_ = std::make_unique<TCalendarForm>();
    edit_ = std::make_unique<QLineEdit>();
  }
  // Runs the picker on *date and lets `act` work the open dialog.
  int Pick(double* date, const std::function<void(TCalendarForm&)>& act) {
    QTimer::singleShot(0, form_.get(), [this, act] { act(*form_); });
    return form_->ShowCalendar(edit_.get(), date);
  }
  std::unique_ptr<TCalendarForm> form_;
  std::unique_ptr<QLineEdit> edit_;
};

TEST_F(CalendarTest, ADayChosenAndConfirmedIsWrittenToTheDateAndTheEdit) {
  double date = WindowTimeOfDate(QDate(2026, 2, 10));
  int edits = 0;
  QObject::connect(edit_.get(), &QLineEdit::textChanged, [&edits] { ++edits; });
  const int r = Pick(&date, [](TCalendarForm& f) {
    EXPECT_EQ(f.CalYear(), 2026);
    EXPECT_EQ(f.CalMonth(), 2);
    EXPECT_EQ(f.CalDay(), 10);
    emit f.Calendar()->clicked(QDate(2026, 2, 27));
    Confirm(f);
  });
  EXPECT_EQ(r, QDialog::Accepted);
  EXPECT_EQ(DateOfWindowTime(date), QDate(2026, 2, 27));
  EXPECT_EQ(edit_->text(), QLocale().toString(QDate(2026, 2, 27), QLocale::ShortFormat));
  EXPECT_EQ(edits, 1);  // the edit's own change handler ran
}

TEST_F(CalendarTest, EscapeWritesNothing) {
  double date = WindowTimeOfDate(QDate(2026, 5, 1));
  edit_->setText("unchanged");
  const int r = Pick(&date, [](TCalendarForm& f) { QTest::keyClick(&f, Qt::Key_Escape); });
  EXPECT_EQ(r, QDialog::Rejected);
  EXPECT_EQ(edit_->text(), "unchanged");
  EXPECT_EQ(DateOfWindowTime(date), QDate(2026, 5, 1));
}

TEST_F(CalendarTest, MonthAndYearChangesSelectDayOneAndReopeningShowsTheNewMonth) {
  double date = WindowTimeOfDate(QDate(2024, 1, 15));
  Pick(&date, [](TCalendarForm& f) {
    f.findChild<QComboBox*>()->setCurrentIndex(1);  // February of a leap year
    EXPECT_EQ(f.CalDay(), 1);
    emit f.Calendar()->clicked(QDate(2024, 2, 29));
    EXPECT_EQ(f.CalDay(), 29);
    f.findChild<QSpinBox*>()->setValue(2025);
    EXPECT_EQ(f.CalDay(), 1);
    EXPECT_EQ(f.Calendar()->selectedDate(), QDate(2025, 2, 1));
    Confirm(f);
  });
  EXPECT_EQ(DateOfWindowTime(date), QDate(2025, 2, 1));
  date = WindowTimeOfDate(QDate(2025, 7, 4));
  Pick(&date, [](TCalendarForm& f) {
    EXPECT_EQ(f.Calendar()->monthShown(), 7);
    EXPECT_EQ(f.findChild<QComboBox*>()->currentIndex(), 6);
    f.reject();
  });
  double zero = 0;
  Pick(&zero, [](TCalendarForm& f) {
    EXPECT_EQ(f.Calendar()->selectedDate(), QDate(1899, 12, 30));
    f.reject();
  });
}

// A month of session logs, then a rebuild through the dialog.
class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-progress-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    setenv("QUORVANE_HOME", dir_.c_str(), 1);
    std::filesystem::create_directory(dir_ + "/Logging");
    clock_ = std::make_unique<TestClock>((statlog::DayOf({2026, 3, 28}) - statlog::kUnixEpochDay) * 86400 + 43200);
    SetTestClock(clock_.get());
    auto s = std::make_shared<SysSettings>();
    s->DayOfMontCalc = 1;
    SetSettings(s);
    auto u = std::make_unique<t_user>();
    u->Login = "ann";
    u->StatMonth.BytesIn = 42;
    Records().UsersList.push_back(std::move(u));
    for (int day = 1; day <= 28; ++day) {
      std::ofstream f(statlog::SessionLogPath(statlog::DayOf({2026, 3, day})), std::ios::binary);
      char line[128];
      std::snprintf(line, sizeof line, "Ann, ann, 10.0.0.7, 03.%02d.26, 10:00:00, 1000, 100, 0, 0, 0\r\n", day);
      for (int i = 0; i < 200; ++i) f << line;
    }
  }
  void TearDown() override {
    SetTestClock(nullptr);
    SetSettings(nullptr);
    Records().UsersList.clear();
    Live().ClientsList.clear();
    unsetenv("QUORVANE_HOME");
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::unique_ptr<TestClock> clock_;
};

// Presses Cancel when the job is half done.
class CancelHalfway : public TPlsWaitForm {
 public:
  void Block(int64_t bytes) override {
    TPlsWaitForm::Block(bytes);
    EXPECT_TRUE(HousekeepingHeld.load());
    if (JobPercent() >= 50 && !pressed) {
      pressed = true;
      QTest::keyClick(this, Qt::Key_Escape);
    }
  }
  bool pressed = false;
};

TEST_F(ProgressTest, ARebuildFillsTheBarsAndCancelLeavesTheCountersUntouched) {
  TPlsWaitForm form;
  ASSERT_TRUE(RecalcStatistics(0, &form));
  EXPECT_EQ(form.JobPercent(), 100);
  EXPECT_FALSE(form.isVisible());
  EXPECT_FALSE(HousekeepingHeld.load());
  EXPECT_EQ(Records().UsersList[0]->StatMonth.BytesIn, 28 * 200 * 100);
  EXPECT_TRUE(form.FileText().endsWith(".lgs"));

  Records().UsersList[0]->StatMonth.BytesIn = 42;
  CancelHalfway cancel;
  EXPECT_FALSE(RecalcStatistics(0, &cancel));
  EXPECT_TRUE(cancel.pressed);
  EXPECT_EQ(Records().UsersList[0]->StatMonth.BytesIn, 42);
  EXPECT_FALSE(HousekeepingHeld.load());
}

TEST_F(ProgressTest, ALongFileNameIsShortenedToTheDialog) {
  TPlsWaitForm form;
  form.resize(323, 123);
  const std::string path = "/" + std::string(400, 'x') + "/28-03-26-Quorvane.lgs";
  form.SetFileName(path);
  EXPECT_LT(form.FileText().size(), 259);
  EXPECT_TRUE(form.FileText().contains(QChar(0x2026)));
}

}  // namespace
}  // namespace qv::testing
