// The date picker writes the chosen date into the caller's date and edit;
// the progress dialog drives and cancels a statistics rebuild.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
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
#include "core/strings.h"
#include "main/widgets/calendar_form.h"
#include "main/widgets/dgrid.h"
#include "main/widgets/pls_wait_form.h"
#include "main/widgets/qt_text.h"
#include "main/window/app.h"
#include "platform/clock.h"
#include "unit/main/widgets/qt_support.h"

namespace qv::testing {
namespace {

// Each test gets a fresh picker and line edit; the picker is only ever driven through Pick, whose
// action runs while the dialog is open.
class CalendarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    form_ = std::make_unique<TCalendarForm>();
    edit_ = std::make_unique<QLineEdit>();
  }
  // Runs the picker on *date and lets `act` work the open dialog.
  int Pick(double* date, const std::function<void(TCalendarForm&)>& act) {
    // The zero-time timer queues the action for the event loop that the modal ShowCalendar runs.
    // Called directly, the action would run before the dialog opens. With the form as the timer's
    // context, the call is dropped if the form is gone.
    QTimer::singleShot(0, form_.get(), [this, act] { act(*form_); });
    return form_->ShowCalendar(edit_.get(), date);
  }
  // The middle of a day's cell, in the grid's viewport.
  static QPoint DayPoint(TCalendarForm& f, int day) {
    // n counts cells from the grid's top left, and day 1 sits in column FirstColumn. In February
    // 2026 (first column 6), day 12 gives n = 17, which is column 3 of row 2.
    const int n = f.FirstColumn() + day - 1;
    TDGrid* g = f.DGCalendar();
    return {g->columnViewportPosition(n % 7) + g->columnWidth(n % 7) / 2,
            g->rowViewportPosition(n / 7) + g->rowHeight(n / 7) / 2};
  }
  static void Press(TCalendarForm& f, QPoint at, Qt::MouseButton button = Qt::LeftButton) {
    // Both events go to the viewport, where an item view takes its mouse events.
    QTest::mousePress(f.DGCalendar()->viewport(), button, Qt::NoModifier, at);
    QTest::mouseRelease(f.DGCalendar()->viewport(), button, Qt::NoModifier, at);
  }
  // The days whose cells are painted in the highlight colour.
  static std::vector<int> Highlighted(TCalendarForm& f) {
    TDGrid* g = f.DGCalendar();
    // grab() paints the viewport afresh, so the image shows the current choice; pixels are
    // compared with the palette's exact highlight colour.
    const QImage shot = g->viewport()->grab().toImage();
    const QColor mark = f.palette().highlight().color();
    std::vector<int> days;
    for (int day = 1; day <= f.MonthDays(); ++day) {
      // The sampled pixel is 3 px in from the cell's right edge and 2 px below its top, using
      // column 0's width and row 0's height for every cell.
      const QPoint c = DayPoint(f, day);
      // A corner of the cell, away from the number.
      if (shot.pixelColor(c.x() + g->columnWidth(0) / 2 - 3, c.y() - g->rowHeight(0) / 2 + 2) == mark)
        days.push_back(day);
    }
    return days;
  }
  std::unique_ptr<TCalendarForm> form_;
  std::unique_ptr<QLineEdit> edit_;
};

// From the 15th, a click picks the 10th; the arrow, End and Enter keys must neither move that day
// nor close the dialog; then the 31st is picked and OK writes it to both the date and the edit.
TEST_F(CalendarTest, TheHighlightedDayIsTheOneWrittenWhateverKeysThePickerGets) {
  double date = WindowTimeOfDate(QDate(2026, 12, 15));
  int edits = 0;
  // Counting every text change lets the check below demand exactly one, made on OK.
  QObject::connect(edit_.get(), &QLineEdit::textChanged, [&edits] { ++edits; });
  const int r = Pick(&date, [](TCalendarForm& f) {
    EXPECT_EQ(Highlighted(f), std::vector<int>{15});
    Press(f, DayPoint(f, 10));
    EXPECT_EQ(f.CalDay(), 10);
    // The grid's keys move its rows, never the day; Enter stays in the grid.
    for (Qt::Key k : {Qt::Key_Right, Qt::Key_Right, Qt::Key_Down, Qt::Key_End, Qt::Key_Enter})
      QTest::keyClick(f.DGCalendar(), k);
    EXPECT_TRUE(f.isVisible());
    EXPECT_EQ(f.CalDay(), 10);
    EXPECT_EQ(Highlighted(f), std::vector<int>{10});
    // The last day of the year: Right shows no other month.
    Press(f, DayPoint(f, 31));
    // Month index 11 is December, since indexes are the month minus one, so the year does not roll
    // over.
    QTest::keyClick(f.DGCalendar(), Qt::Key_Right);
    EXPECT_EQ(f.CbMonth()->currentIndex(), 11);
    EXPECT_EQ(f.CSEYear()->value(), 2026);
    EXPECT_EQ(Highlighted(f), std::vector<int>{31});
    f.BtOk()->click();
  });
  EXPECT_EQ(r, QDialog::Accepted);
  EXPECT_EQ(DateOfWindowTime(date), QDate(2026, 12, 31));
  EXPECT_EQ(edit_->text(), QLocale().toString(QDate(2026, 12, 31), QLocale::ShortFormat));
  EXPECT_EQ(edits, 1);  // the edit's own change handler ran
}

// Day 1 falls in the last column, so the cell to its left is blank. Right and middle clicks pick
// days, while clicks on blanks, on the far corner and on the header keep the 13th.
TEST_F(CalendarTest, AnyMouseButtonPicksADayAndPressesBesideTheDaysChangeNothing) {
  double date = WindowTimeOfDate(QDate(2026, 2, 10));  // February 2026 starts on a Sunday
  Pick(&date, [](TCalendarForm& f) {
    EXPECT_EQ(f.CalDay(), 10);
    Press(f, DayPoint(f, 12), Qt::RightButton);
    EXPECT_EQ(f.CalDay(), 12);
    Press(f, DayPoint(f, 13), Qt::MiddleButton);
    EXPECT_EQ(f.CalDay(), 13);
    Press(f, DayPoint(f, 1) - QPoint(f.DGCalendar()->columnWidth(0), 0));  // an empty cell before day 1
    // February's last day is cell 6 + 28 - 1 = 33, and this corner of a six-row grid lies past it.
    Press(f, QPoint(f.DGCalendar()->viewport()->width() - 1, f.DGCalendar()->viewport()->height() - 1));
    QTest::mouseClick(f.DGCalendar()->horizontalHeader()->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(15, 8));
    EXPECT_EQ(f.CalDay(), 13);
    EXPECT_EQ(f.DGCalendar()->SelectCol(), -1);  // no column is a sort column here
    EXPECT_EQ(Highlighted(f), std::vector<int>{13});
    f.BtOk()->click();
  });
  EXPECT_EQ(DateOfWindowTime(date), QDate(2026, 2, 13));
}

// Each case gives the column of day 1 (0 for Monday), the month's length and the row of its last
// day; the checks trace cells from those numbers.
TEST_F(CalendarTest, MonthLayouts) {
  struct Case {
    QDate date;
    int firstColumn, days, lastRow;
  };
  const Case cases[] = {
      {QDate(2026, 6, 3), 0, 30, 4},   // starts on a Monday
      {QDate(2026, 2, 3), 6, 28, 4},   // on a Sunday
      {QDate(2024, 2, 3), 3, 29, 4},   // a leap February
      {QDate(2026, 8, 3), 5, 31, 5},   // 31 days from a Saturday: six rows
      {QDate(2026, 3, 3), 6, 31, 5},   // 31 days from a Sunday
      {QDate(1899, 12, 30), 4, 31, 4}, // the date 0
  };
  for (const Case& c : cases) {
    double date = WindowTimeOfDate(c.date);
    Pick(&date, [&c](TCalendarForm& f) {
      SCOPED_TRACE(c.date.toString(Qt::ISODate).toStdString());
      EXPECT_EQ(f.FirstColumn(), c.firstColumn);
      EXPECT_EQ(f.MonthDays(), c.days);
      EXPECT_EQ(f.DayOfCell(c.firstColumn, 0), 1);
      // For the August case the last day is cell 5 + 31 - 1 = 35, that is column 0 of row 5.
      EXPECT_EQ(f.DayOfCell((c.firstColumn + c.days - 1) % 7, c.lastRow), c.days);
      // The cell after the last day is blank, and DayOfCell gives 0 for it; in August that is cell
      // 36, column 1 of row 5.
      EXPECT_EQ(f.DayOfCell((c.firstColumn + c.days) % 7, (c.firstColumn + c.days) / 7), 0);
      EXPECT_EQ(f.CbMonth()->currentIndex(), c.date.month() - 1);
      EXPECT_EQ(Highlighted(f), std::vector<int>{c.date.day()});
      // Rejecting ends ShowCalendar, so the next case can reopen the same form.
      f.reject();
    });
  }
}

// Both changes pick day 1, so a 29 February is never carried into a February of 28 days.
TEST_F(CalendarTest, MonthAndYearChangesSelectDayOne) {
  double date = WindowTimeOfDate(QDate(2024, 1, 15));
  Pick(&date, [](TCalendarForm& f) {
    f.CbMonth()->setCurrentIndex(1);  // February of a leap year
    EXPECT_EQ(f.CalDay(), 1);
    EXPECT_EQ(Highlighted(f), std::vector<int>{1});
    Press(f, DayPoint(f, 29));
    EXPECT_EQ(f.CalDay(), 29);
    f.CSEYear()->setValue(2025);
    EXPECT_EQ(f.CalDay(), 1);
    EXPECT_EQ(f.MonthDays(), 28);
    EXPECT_EQ(Highlighted(f), std::vector<int>{1});
    f.BtOk()->click();
  });
  EXPECT_EQ(DateOfWindowTime(date), QDate(2025, 2, 1));
}

TEST_F(CalendarTest, ItsSizeTitleAndPlace) {
  double date = WindowTimeOfDate(QDate(2026, 5, 1));
  Pick(&date, [](TCalendarForm& f) {
    EXPECT_EQ(f.size(), QSize(273, 264));
    EXPECT_EQ(f.windowTitle(), ToQt(LoadStr(54)));
    const QPoint centre = f.screen()->availableGeometry().center();
    // Centred on the screen's available area to within 4 pixels.
    EXPECT_LE((f.frameGeometry().center() - centre).manhattanLength(), 4);
    // Six rows of seven days fit without scrolling.
    TDGrid* g = f.DGCalendar();
    EXPECT_EQ(g->DataRowCount(), 6);
    // The viewport reaches the end of the last row and the last column, so nothing scrolls.
    EXPECT_GE(g->viewport()->height(), g->rowViewportPosition(5) + g->rowHeight(5));
    EXPECT_GE(g->viewport()->width(), g->columnViewportPosition(6) + g->columnWidth(6));
    f.reject();
  });
}

TEST_F(CalendarTest, EscapeWritesNothing) {
  double date = WindowTimeOfDate(QDate(2026, 5, 1));
  edit_->setText("unchanged");
  const int r = Pick(&date, [](TCalendarForm& f) { QTest::keyClick(&f, Qt::Key_Escape); });
  EXPECT_EQ(r, QDialog::Rejected);
  EXPECT_EQ(edit_->text(), "unchanged");
  EXPECT_EQ(DateOfWindowTime(date), QDate(2026, 5, 1));
}

// A month of session logs, then a rebuild through the dialog.
class ProgressTest : public ::testing::Test {
 protected:
  // The program folder is a fresh temporary one, named through QUORVANE_HOME. Its Logging folder
  // gets 28 daily session logs, and the clock stands at noon of the last log's day.
  void SetUp() override {
    App();
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-progress-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    setenv("QUORVANE_HOME", dir_.c_str(), 1);
    std::filesystem::create_directory(dir_ + "/Logging");
    // These are seconds since the Unix epoch: whole days times 86400, plus 43200 for noon.
    clock_ = std::make_unique<TestClock>((statlog::DayOf({2026, 3, 28}) - statlog::kUnixEpochDay) * 86400 + 43200);
    SetTestClock(clock_.get());
    auto s = std::make_shared<SysSettings>();
    s->DayOfMontCalc = 1;
    SetSettings(s);
    auto u = std::make_unique<t_user>();
    u->Login = "ann";
    // 42 is a marker: a completed rebuild replaces it, and a cancelled one must leave it.
    u->StatMonth.BytesIn = 42;
    Records().UsersList.push_back(std::move(u));
    for (int day = 1; day <= 28; ++day) {
      std::ofstream f(statlog::SessionLogPath(statlog::DayOf({2026, 3, day})), std::ios::binary);
      char line[128];
      // The expected total of 28 * 200 * 100 below counts the 100 in each of the 200 lines of each
      // of the 28 files.
      std::snprintf(line, sizeof line, "Ann, ann, 10.0.0.7, 03.%02d.26, 10:00:00, 1000, 100, 0, 0, 0\r\n", day);
      for (int i = 0; i < 200; ++i) f << line;
    }
  }
  // Every global that set-up touched is undone, so no clock, settings, users, clients or folder
  // leaks into later tests.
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

// Escape does nothing; when the job is half done the window that started
// the read cancels it.
class CancelHalfway : public TPlsWaitForm {
 public:
  // The base Block runs first, so JobPercent already includes this block. The flags make the
  // Escape and the Cancel happen once each, on the first block at or past 25 and 50 percent.
  void Block(int64_t bytes) override {
    TPlsWaitForm::Block(bytes);
    EXPECT_TRUE(HousekeepingHeld.load());
    if (JobPercent() >= 25 && !escaped) {
      escaped = true;
      QTest::keyClick(this, Qt::Key_Escape);
      EXPECT_FALSE(Cancelled());
      EXPECT_TRUE(isVisible());
    }
    if (JobPercent() >= 50 && !pressed) {
      pressed = true;
      Cancel();
    }
  }
  bool escaped = false, pressed = false;
};

// A full rebuild ends at 100 percent, hidden and with the hold released, and BytesIn becomes
// 560000. A second run cancelled halfway returns false and keeps the marker 42.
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

// Begin shows the form; close() leaves it shown, and only End hides it.
TEST_F(ProgressTest, TheDialogHasTheTitleThePictureAndNoButtons) {
  PrepareApplication();
  TPlsWaitForm form;
  form.Begin(100);
  EXPECT_EQ(form.windowTitle(), ToQt(kAppTitle) + ToQt(LoadStr(300)));
  EXPECT_EQ(form.findChild<QLabel*>("Label1")->text(), ToQt(kAppTitle));
  EXPECT_EQ(form.size(), QSize(323, 123));
  const QPixmap picture = form.findChild<QLabel*>("Image1")->pixmap();
  EXPECT_EQ(picture.size(), QSize(32, 32));
  EXPECT_TRUE(form.findChildren<QAbstractButton*>().isEmpty());
  const Qt::WindowFlags flags = form.windowFlags();
  EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
  // None of the close, minimise, maximise or system-menu hints is set.
  EXPECT_FALSE(flags & (Qt::WindowCloseButtonHint | Qt::WindowMinMaxButtonsHint | Qt::WindowSystemMenuHint));
  EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(form.findChild<QProgressBar*>("PB")->height(), 16);
  EXPECT_EQ(form.findChild<QProgressBar*>("PB1")->height(), 16);
  form.close();  // the window manager's close: still there
  EXPECT_TRUE(form.isVisible());
  form.End();
  EXPECT_FALSE(form.isVisible());
}

TEST_F(ProgressTest, ALongFileNameIsShortenedToTheDialog) {
  TPlsWaitForm form;
  // The name is shortened to the dialog's width, so the width is set first. The 423-character path
  // must come out under 259 characters and hold the ellipsis U+2026.
  form.resize(323, 123);
  const std::string path = "/" + std::string(400, 'x') + "/28-03-26-Quorvane.lgs";
  form.SetFileName(path);
  EXPECT_LT(form.FileText().size(), 259);
  EXPECT_TRUE(form.FileText().contains(QChar(0x2026)));
}

}  // namespace
}  // namespace qv::testing
