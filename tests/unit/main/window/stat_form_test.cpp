// The statistics window over a day of session and request logs.
#include "main/pages/users/stat_form.h"

#include <QPushButton>
#include <QTimer>
#include "main/editor/filter_editor.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QComboBox>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QTest>
#include <QToolButton>
#include <fstream>

#include "core/statlog.h"
#include "core/strings.h"
#include "main/widgets/calendar_form.h"
#include "main/widgets/dgrid.h"
#include <QRadioButton>
#include <QScrollBar>
#include "main/widgets/pls_wait_form.h"
#include "main/widgets/qt_text.h"
#include "unit/core/logs_support.h"
#include "unit/main/window/window_support.h"

namespace qv {
namespace {

// Zero-pads to two digits for the dd.mm.yy and hh fields of the log lines, e.g. 5 gives "05" and
// 12 gives "12".
std::string Two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// Before each test, a fixture with one group and the single user anna, plus today's session and
// request logs written to the test log directory.
class StatFormTest : public testing::LogDirTest {
 protected:
  void SetUp() override {
    testing::EnsureApp();
    LogDirTest::SetUp();
    // The users mutex is held for the whole of SetUp, across the file writes too, because the
    // guard lives until the function returns.
    RecursiveGuard lock(Records().hMutexUsers);
    AddGroup(0, 60).Name = "Default";
    AddUser("anna", "Anna", 0);
    // today_ is a whole day number: it keys the log file paths, and, as a double, it is the day
    // part of the window times the rows are checked against.
    today_ = statlog::Today();
    // A minute of work in every hour of today.
    std::string sessions;
    // One session line per hour, starting at hh:10, with 1000 + h as the bytes-in figure. The
    // day's total is therefore 24 × 1000 plus 0 + 1 + … + 23 = 276, which is what TotalRow.BytesIn
    // is checked against.
    for (int h = 0; h < 24; ++h)
      sessions += "Name, anna, 10.0.0.7, 05.03.26, " + Two(h) + ":10:00, 60000, " + std::to_string(1000 + h) +
                  ", 10, 0, 0\r\n";
    // The file is opened in binary mode so the "\r\n" line ends reach the reader exactly as
    // written.
    std::ofstream(statlog::SessionLogPath(today_), std::ios::binary) << sessions;
    // Three requests fall in hour 10 (two to a.lan, one to b.lan) and one falls at 12:00 (c.lan).
    // Drilling into hour 10 therefore gives exactly the hosts a.lan and b.lan.
    std::ofstream(statlog::RequestLogPath(today_), std::ios::binary)
        << Req("10:05:00", "a.lan", 2000, 2048, "http://a.lan/1") << Req("10:06:00", "a.lan", 0, 100, "http://a.lan/2")
        << Req("10:30:00", "b.lan", 1000, 512, "http://b.lan/") << Req("12:00:00", "c.lan", 1000, 5, "http://c.lan/");
  }
  void TearDown() override {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    LogDirTest::TearDown();
  }
  // Builds one request log line in the order time, host, milliseconds, bytes received, then a
  // fixed 1 and the URL.
  static std::string Req(const std::string& time, const std::string& host, int64_t ms, int64_t in,
                         const std::string& url) {
    return "HTTP, Name, anna, 10.0.0.7, 05.03.26, " + time + ", " + host + ", " + std::to_string(ms) + ", " +
           std::to_string(in) + ", 1, " + url + "\r\n";
  }
  // A user-kind grid row pointing at the first record, which SetUp made anna.
  UserGridRow AnnaRow() const {
    UserGridRow row;
    row.Kind = UserGridRow::kUser;
    row.Record = Records().UsersList[0].get();
    return row;
  }
  // today_ in the locale's short date form, the text the form's date edits take.
  QString Today() const { return QLocale().toString(DateOfWindowTime(static_cast<double>(today_)), QLocale::ShortFormat); }
  static void Choose(TForm3& form, const std::string& name) {
    const auto rows = form.Rows();
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i]->Stat.Name == name) form.Grid->SetDataRow(static_cast<int>(i));
  }
  int64_t today_ = 0;
};

TEST_F(StatFormTest, ADayShowsItsHoursAndDrillsIntoAnHourItsHostsAndAHostsUrls) {
  // Rows() stays empty while Reading is true, so FinishReading is called before anything is
  // checked against the rows.
  auto* form = new TForm3(nullptr, AnnaRow(), Today(), Today(), 0, 0);
  form->FinishReading();
  EXPECT_EQ(Records().UsersList[0]->StatForm, form);
  const auto hours = form->Rows();
  ASSERT_EQ(hours.size(), 24u);
  // In time order, each row with its own start.
  for (size_t h = 0; h < hours.size(); ++h)
    EXPECT_DOUBLE_EQ(hours[h]->Start, static_cast<double>(today_) + static_cast<double>(h) / 24.0);
  EXPECT_EQ(form->TotalRow.BytesIn, 24 * 1000 + 276);
  EXPECT_TRUE(form->windowTitle().endsWith(ToQt(LoadStr(819)) + Today()));
  // At the top level there is nothing to go back to, so only Forward is enabled.
  EXPECT_FALSE(form->SbBack->isEnabled());
  EXPECT_TRUE(form->SbForvard->isEnabled());

  // Row 10 is the hour 10:00-11:00, so Forward lists that hour's hosts and leaves out c.lan at
  // 12:00.
  form->Grid->SetDataRow(10);
  form->SbForvardClick();
  EXPECT_EQ(form->ViewLevel, 1);
  EXPECT_TRUE(form->windowTitle().endsWith(QStringLiteral(" (") + ToQt(LoadStr(809)) + QStringLiteral("- 10:00-11:00.)")))
      << form->windowTitle().toStdString();
  std::vector<std::string> hosts;
  for (const auto* r : form->Rows()) hosts.push_back(r->Stat.Name);
  EXPECT_EQ(hosts, (std::vector<std::string>{"a.lan", "b.lan"}));
  const st& a = form->Rows()[0]->Stat;
  // a.lan took 2048 + 100 = 2148 bytes over 2000 + 0 ms. That is 2148 / 1024 / 2 = 1.049 KB/s,
  // shown as "1.05".
  EXPECT_EQ(form->CellText(1, a), QStringLiteral("1.05"));  // 2148 bytes in 2 s, KB/s
  st idle;
  // A default-constructed st shows "-" in the speed column.
  EXPECT_EQ(form->CellText(1, idle), QStringLiteral("-"));
  EXPECT_EQ(form->EdHostFlt->text(), QStringLiteral("a.lan"));
  EXPECT_TRUE(form->SbBack->isEnabled());
  {
    // The host offered to the one filter dialog as a deny entry of Anna's.
    form->GridClick();
    EXPECT_TRUE(form->SbAddFlt->isEnabled());
    TFormFilter& filter = FormFilter();
    // The filter dialog is modal, so the OK click is queued to run inside its event loop once
    // SbAddFltClick opens it; without the queued click that call would not return.
    QTimer::singleShot(0, &filter, [&filter] { filter.findChild<QPushButton*>(QStringLiteral("BtOk"))->click(); });
    form->SbAddFltClick();
    RecursiveGuard lock(Records().hMutexUsers);
    // The host lands in anna's Filters string as the entry "1, a.lan, 0; ".
    EXPECT_NE(Records().UsersList[0]->Filters.find("1, a.lan, 0; "), std::string::npos)
        << Records().UsersList[0]->Filters;
  }

  // From the hosts of hour 10, Forward goes to the URLs of the selected host, a.lan. That host has
  // two URLs, and Forward is disabled at this last level.
  form->SbForvardClick();
  EXPECT_EQ(form->ViewLevel, 2);
  EXPECT_EQ(form->SelHost, "a.lan");
  EXPECT_TRUE(form->windowTitle().endsWith(ToQt(LoadStr(830)) + QStringLiteral("- \"a.lan\".)")));
  EXPECT_EQ(form->Rows().size(), 2u);
  EXPECT_FALSE(form->SbForvard->isEnabled());

  // The first Back returns to the hosts of hour 10. The second returns to the hours, which are
  // read again, hence the second FinishReading.
  form->SbBackClick();  // the hour drilled into is kept
  EXPECT_EQ(form->Rows().size(), 2u);
  form->SbBackClick();
  form->FinishReading();
  EXPECT_EQ(form->Rows().size(), 24u);
  form->close();
  EXPECT_EQ(Records().UsersList[0]->StatForm, nullptr);
}

TEST_F(StatFormTest, ADatePickedInTheCalendarMakesRefreshBlinkAsATypedOneDoes) {
  QPointer<TForm3> form = new TForm3(nullptr, AnnaRow(), Today(), Today(), 0, 0);
  form->FinishReading();
  form->show();
  EXPECT_FALSE(form->DatesEdited);
  // The calendar is modal, so the queued lambda finds it as the active modal widget. It moves the
  // month by one, with % 12 wrapping the last month to the first, and confirms. A failed ASSERT
  // here leaves only the lambda.
  QTimer::singleShot(0, form, [] {
    auto* calendar = qobject_cast<TCalendarForm*>(QApplication::activeModalWidget());
    ASSERT_NE(calendar, nullptr);
    calendar->CbMonth()->setCurrentIndex((calendar->CbMonth()->currentIndex() + 1) % 12);  // another date
    calendar->BtOk()->click();
  });
  form->SbCalendClick(true);
  EXPECT_TRUE(form->DatesEdited);
  const bool flat = form->SbRefresh->autoRaise();
  // Waits up to 5 s for autoRaise to flip, which shows the Refresh button has started blinking.
  EXPECT_TRUE(QTest::qWaitFor([&] { return form->SbRefresh->autoRaise() != flat; }, 5000));  // the 250 ms blink
  form->SbRefreshClick();  // refreshed: no more blinking
  EXPECT_FALSE(form->DatesEdited);
  form->close();
}

// The days are read on a thread of their own: the window shows at once and
// takes the rows from the event loop; a close during the read closes.
TEST_F(StatFormTest, TheDaysAreReadOffTheMainThreadAndACloseDuringTheReadCloses) {
  QPointer<TForm3> form = new TForm3(nullptr, AnnaRow(), Today(), Today(), 0, 0);
  // Reading is already true right after construction, before the event loop has run once.
  EXPECT_TRUE(form->Reading);
  EXPECT_TRUE(form->Rows().empty());
  form->show();
  // qWaitFor runs the event loop, which is where the read's rows are delivered; it gives up after
  // 10 s.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !form->Reading; }, 10000));
  EXPECT_EQ(form->Rows().size(), 24u);
  EXPECT_EQ(form->TotalRow.BytesIn, 24 * 1000 + 276);

  // Refresh starts a new read. close() during it returns true, and the window is gone once the
  // deferred deletes are sent.
  form->SbRefreshClick();
  EXPECT_TRUE(form->Reading);
  EXPECT_TRUE(form->close());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(form.isNull());
  EXPECT_EQ(Records().UsersList[0]->StatForm, nullptr);
  // Lets the read's queued answer arrive after the window is deleted; the test passes only if
  // nothing touches the deleted window.
  QApplication::processEvents();  // the read's late answer finds no window
}

// A wrong date gives its one box, left by Tab or by a click on Refresh
// (the box takes the focus from the edit).
TEST_F(StatFormTest, AWrongDateGivesOneBoxLeftByTabOrByRefresh) {
  // Runs once leaving the edit by Tab and once by clicking Refresh.
  for (const bool byRefresh : {false, true}) {
    QPointer<TForm3> form = new TForm3(nullptr, AnnaRow(), Today(), Today(), 0, 0);
    form->FinishReading();
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form));
    form->Ed_SDT->setFocus();
    form->Ed_SDT->selectAll();
    // "31.31.31x" is no valid date in any field order.
    QTest::keyClicks(form->Ed_SDT, QStringLiteral("31.31.31x"));
    int boxes = 0;
    // Polls every 20 ms, counting and dismissing each modal message box. Over the 400 ms wait
    // exactly one must appear, even though the box itself takes the focus from the edit.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        ++boxes;
        box->done(QMessageBox::Ok);
      }
    });
    closer.start(20);
    if (byRefresh)
      QTest::mouseClick(form->SbRefresh, Qt::LeftButton);
    else
      QTest::keyClick(form->Ed_SDT, Qt::Key_Tab);
    QTest::qWait(400);
    closer.stop();
    EXPECT_EQ(boxes, 1) << (byRefresh ? "Refresh" : "Tab");
    form->FinishReading();
    form->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// A month of a busy office's total at the window's default size: every
// caption and figure whole in its cell, no column out of sight, in every unit
// and at every level, the names never narrower than their least width.
TEST_F(StatFormTest, AMonthOfABusyOfficeIsReadWholeAtTheDefaultSize) {
  // Thirty days of one large session each, from today_ - 29 to today_. The write for today_
  // truncates SetUp's session log, while SetUp's request log is kept for the drill-down.
  for (int64_t day = today_ - 29; day <= today_; ++day) {
    const statlog::Date d = statlog::DateOf(day);
    const std::string date = Two(d.Day) + "." + Two(d.Month) + "." + Two(d.Year % 100);
    std::ofstream(statlog::SessionLogPath(day), std::ios::binary)
        << "Name, anna, 10.0.0.7, " << date << ", 09:00:00, 108000000, 1500000000, 150000000, 0, 0\r\n";
  }
  const QString start = QLocale().toString(DateOfWindowTime(static_cast<double>(today_ - 29)), QLocale::ShortFormat);
  auto* form = new TForm3(nullptr, AnnaRow(), start, Today(), 0, 0);
  form->FinishReading();
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
  // One row per day of the thirty.
  ASSERT_EQ(form->Rows().size(), 30u);
  TDGrid* grid = form->Grid;
  const QFontMetrics fm(grid->font());
  // Each of the four units is chosen through its radio button. Every cell of columns 0-4, in the
  // total and in each row, must fit in its column width less 3 pixels.
  for (int unit = 0; unit < 4; ++unit) {
    form->RbTypeOut[unit]->click();
    QApplication::processEvents();
    for (int c = 0; c < 5; ++c) {
      EXPECT_LE(fm.horizontalAdvance(form->CellText(c, form->TotalRow)), grid->columnWidth(c) - 3)
          << form->CellText(c, form->TotalRow).toStdString();
      for (const auto* row : form->Rows()) EXPECT_LE(fm.horizontalAdvance(form->CellText(c, row->Stat)), grid->columnWidth(c) - 3);
    }
    const int last = 4;
    // The right edge of column 4 lies inside the viewport, so at the default size no column needs
    // sideways scrolling.
    EXPECT_LE(grid->columnViewportPosition(last) + grid->columnWidth(last), grid->viewport()->width()) << unit;
    EXPECT_GE(grid->ColWidths(0), 299) << unit;
  }
  form->RbTypeOut[0]->click();
  // 30 × 1,500,000,000 = 45,000,000,000 bytes. Divided by 1024 that is 43,945,312.5, shown as
  // 43945312; divided by 1,048,576 it is 42,915.34.
  EXPECT_EQ(form->CellText(3, form->TotalRow), QStringLiteral("43945312 (42915.34)"));  // 45 GB received

  // Today's hosts, then the URLs of one: the names keep their room, and a
  // screen reader hears the level's captions.
  grid->SetDataRow(29);
  // Row 29 is today_, the only day with requests. Row 0 of its hosts is then drilled into, so
  // level 2 has URLs to show.
  form->SbForvardClick();
  grid->SetDataRow(0);
  form->SbForvardClick();
  QApplication::processEvents();
  ASSERT_EQ(form->ViewLevel, 2);
  ASSERT_FALSE(form->Rows().empty());
  EXPECT_GE(grid->ColWidths(0), 299);
  EXPECT_LE(grid->columnViewportPosition(4) + grid->columnWidth(4), grid->viewport()->width());
  // Screen readers get the level's column captions through AccessibleTextRole.
  EXPECT_EQ(grid->model()->headerData(0, Qt::Horizontal, Qt::AccessibleTextRole).toString(), ToQt(LoadStr(825)));
  EXPECT_EQ(grid->model()->headerData(4, Qt::Horizontal, Qt::AccessibleTextRole).toString(), ToQt(LoadStr(812)));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(form->Ed_SDT)->text(QAccessible::Name), ToQt(LoadStr(55)));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(form->Ed_EDT)->text(QAccessible::Name), ToQt(LoadStr(56)));

  // Resized: a wider window widens the names; a narrow one keeps their
  // least width and scrolls sideways to the shares.
  const int names = grid->ColWidths(0);
  // All 200 extra pixels go to the names column.
  form->resize(form->width() + 200, form->height());
  QApplication::processEvents();
  EXPECT_EQ(grid->ColWidths(0), names + 200);
  // At 450 pixels wide the names column keeps its 299-pixel least width, and a horizontal scroll
  // bar appears instead. Scrolled to its end, it brings column 4 fully into view.
  form->resize(450, form->height());
  QApplication::processEvents();
  EXPECT_EQ(grid->ColWidths(0), 299);
  ASSERT_TRUE(grid->horizontalScrollBar()->isVisible());
  grid->horizontalScrollBar()->setValue(grid->horizontalScrollBar()->maximum());
  EXPECT_LE(grid->columnViewportPosition(4) + grid->columnWidth(4), grid->viewport()->width());
  form->close();
}

TEST_F(StatFormTest, PageDatesThatAreNoDatesGiveThePagesPeriod) {
  const double from = static_cast<double>(today_ - 3);
  auto* form = new TForm3(nullptr, AnnaRow(), QStringLiteral("??"), Today(), from, static_cast<double>(today_));
  form->FinishReading();
  EXPECT_EQ(form->PeriodStart, from);
  EXPECT_EQ(form->PeriodEnd, static_cast<double>(today_));
  // Of today_ - 3 through today_, only today_ has logs, so a single day row results.
  EXPECT_EQ(form->Rows().size(), 1u);  // the days with traffic
  EXPECT_TRUE(form->windowTitle().contains(ToQt(LoadStr(820))));
  form->close();
}

TEST_F(StatFormTest, AUsersWindowInATicketPeriodShowsTheTicketsTimeWithFixedDates) {
  {
    RecursiveGuard lock(Records().hMutexUsers);
    t_user& anna = *Records().UsersList[0];
    anna.AddRest.Ticket = 1;
    anna.PrepaidTicket.HasTicket = 1;
    anna.PrepaidTicket.TicketId = 42;
    anna.PrepaidTicket.DateOpen = static_cast<double>(today_ - 2) + 0.5;
  }
  // StatPeriod is read during construction, so it is set just before and reset to 0 right after.
  StatPeriod = 3;
  auto* form = new TForm3(nullptr, AnnaRow(), QStringLiteral("-"), QStringLiteral("-"), 0, 0);
  form->FinishReading();
  StatPeriod = 0;
  EXPECT_TRUE(form->TicketPeriod);
  // The period starts at the ticket's open time, two days ago at noon (the + 0.5).
  EXPECT_EQ(form->PeriodStart, static_cast<double>(today_ - 2) + 0.5);
  // The period ends now. 14.0 / 24 is 14:00 as a fraction of a day, 0.58333.
  EXPECT_NEAR(form->PeriodEnd, static_cast<double>(today_) + 14.0 / 24, 1e-6);  // opened at 14:00
  EXPECT_TRUE(form->windowTitle().contains(ToQt(LoadStr(832) + "42 ")));
  // A ticket period fixes the dates, so the date edit and the calendar button are disabled.
  EXPECT_FALSE(form->Ed_SDT->isEnabled());
  EXPECT_FALSE(form->SbECalend->isEnabled());
  form->close();
}

TEST_F(StatFormTest, ClosingDuringAHostsReadCancelsItThenCloses) {
  // A long day of requests.
  {
    // Appends 20,000 requests at 11:00 spread over 500 hosts, h0 to h499, so the hosts read runs
    // long enough to be interrupted.
    std::ofstream out(statlog::RequestLogPath(today_), std::ios::binary | std::ios::app);
    for (int i = 0; i < 20000; ++i) out << Req("11:00:00", "h" + std::to_string(i % 500) + ".lan", 10, 10, "http://x/");
  }
  QPointer<TForm3> form = new TForm3(nullptr, AnnaRow(), Today(), Today(), 0, 0);
  form->FinishReading();
  form->show();
  int levelDuringRead = -1;
  // The queued lambda runs from the event loop while the hosts read started at 460 is in progress.
  QTimer::singleShot(0, form, [&] {
    // While the read runs: Forward and Refresh start no second read, and a
    // close waits for the cancel.
    form->SbForvardClick();
    form->SbRefreshClick();
    levelDuringRead = form->ViewLevel;
    EXPECT_TRUE(form->Reading);
    // close() does not delete the form at once: the window stays visible until the read's cancel
    // completes.
    form->close();
    EXPECT_FALSE(form.isNull());
    EXPECT_TRUE(form->isVisible());
  });
  // With no row selected, Forward lists the hosts of the whole day rather than of one hour.
  form->Grid->ClearData(true);  // no row: the hosts of the whole day
  form->SbForvardClick();
  // The level had already moved to 1 when the read began, and the second Forward left it there.
  EXPECT_EQ(levelDuringRead, 1);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(form.isNull());
  EXPECT_EQ(Records().UsersList[0]->StatForm, nullptr);
}

}  // namespace
}  // namespace qv
