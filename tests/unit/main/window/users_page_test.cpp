// The users page over fixture users, groups, counters and session logs.
#include "main/pages/users/users_page.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/stat.h>

#include <QAccessible>
#include <QAction>
#include <QHeaderView>
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/accounting.h"
#include "core/statlog.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "main/pages/users/speed_form.h"
#include "main/pages/users/stat_form.h"
#include "main/widgets/dgrid.h"
#include "main/widgets/qt_text.h"
#include "main/window/ticket_form.h"
#include "platform/text.h"
#include "unit/core/logs_support.h"
#include "unit/main/widgets/qt_support.h"
#include "unit/main/window/window_support.h"

namespace qv {
namespace {

constexpr int64_t kMb = 1024 * 1024;

class UsersPageTest : public testing::LogDirTest {
 protected:
  void SetUp() override {
    testing::EnsureApp();
    LogDirTest::SetUp();
    RecursiveGuard lock(Records().hMutexUsers);
    tagGroupUsers& def = AddGroup(0, 60);
    def.Name = "Default";
    def.CountReqTraffic = 0;
    def.CountAnsTraffic = 1;
    tagGroupUsers& office = AddGroup(1, 60);
    office.Name = "Office";
    office.CountReqTraffic = 1;
    office.CountAnsTraffic = 1;
    User("anna", "Anna", 0, 300, 9000);
    User("boris", "boris", 1, 500, 1000);
    User("Boris", "Boris", 1, 500, 1000);  // ties with "boris": case-blind, then case-sensitive
    User("vera", "", 1, 100, 0);           // no display name: the login shows
    t_user& gone = User("gone", "Gone", 0, 0, 0);
    gone.Deleted = 1;
    t_user& old = User("old", "Old", 0, 50, 0);
    old.Deleted = 1;
    Records().UsersList[0]->StatDay.BytesIn = 7;  // today only Anna has traffic
  }
  void TearDown() override {
    StatPeriod = 0;
    SortColumn = 0;
    LogDirTest::TearDown();
  }

  t_user& User(const std::string& login, const std::string& name, uint32_t group, int64_t in, int64_t money) {
    t_user& u = AddUser(login, name, group);
    u.StatMonth.BytesIn = in;
    u.StatMonth.Money = money;
    return u;
  }

  static std::vector<std::string> Names(const TUsersPage& page) {
    std::vector<std::string> names;
    for (const UserGridRow* r : page.GridRows()) names.push_back(r->Text[0]);
    return names;
  }
  static UserGridRow* RowOf(const TUsersPage& page, const std::string& login) {
    for (UserGridRow* r : page.GridRows())
      if (r->User() && r->User()->Login == login) return r;
    return nullptr;
  }
  static void Select(TUsersPage& page, const UserGridRow* row) {
    const auto rows = page.GridRows();
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i] == row) page.UserGrid->SetDataRow(static_cast<int>(i));
  }
};

TEST_F(UsersPageTest, RowsAndOrderForEachPeriodWithAndWithoutGroups) {
  TUsersPage page(nullptr);
  page.resize(700, 400);
  page.show();
  const std::string total = LoadStr(28);
  // Month, sorted by name (an empty name first, though the login shows):
  // the deleted user without traffic is left out.
  EXPECT_EQ(Names(page), (std::vector<std::string>{"vera", "Anna", "Boris", "boris", "Old", total}));
  SortColumn = 4;  // received: the larger first, ties by name, case-blind first
  page.SortUserGrid();
  EXPECT_EQ(Names(page), (std::vector<std::string>{"Boris", "boris", "Anna", "vera", "Old", total}));
  const auto rows = page.GridRows();
  EXPECT_EQ(rows.back()->Kind, UserGridRow::kGrandTotal);
  EXPECT_EQ(GrandTotals.BytesIn, 300 + 500 + 500 + 100 + 50);
  EXPECT_EQ(rows.back()->Text[6], "100");  // the grand total's share
  EXPECT_EQ(rows[2]->Text[6], "81");       // Anna: 9000 of 11000, whole percent
  EXPECT_EQ(rows[0]->Text[6], "9");
  // Large money totals: the product is taken in 128 bits.
  EXPECT_EQ(ShareText(INT64_MAX / 2, INT64_MAX / 2), "100");
  EXPECT_EQ(ShareText(3'000'000'000'000'000'000, 6'000'000'000'000'000'000), "50");
  EXPECT_EQ(ShareText(5, 0), "");

  QTest::mouseClick(page.SbShowGroups, Qt::LeftButton);
  EXPECT_TRUE(page.ShowGroups);
  // Blocks by their totals (Office 1100 before Default 350), each with its
  // heading and total.
  EXPECT_EQ(Names(page), (std::vector<std::string>{"Office", "Boris", "boris", "vera", total, "Default", "Anna",
                                                   "Old", total, total}));
  EXPECT_EQ(page.GridRows()[0]->Kind, UserGridRow::kGroup);
  EXPECT_TRUE(page.GridRows()[0]->Bold);
  EXPECT_EQ(page.GridRows()[1]->Indent, 16);
  EXPECT_EQ(page.GridRows()[4]->Text[4], FormatTraffic(0, true, 1100));

  page.TabsUsers->setCurrentIndex(1);  // today: every listed user, day counters
  EXPECT_EQ(StatPeriod, 1);
  EXPECT_EQ(Names(page), (std::vector<std::string>{"Default", "Anna", total, "Office", "vera", "Boris", "boris",
                                                   total, total}));
  EXPECT_EQ(page.Ed_SDT->text(), page.Ed_EDT->text());
  EXPECT_FALSE(page.Ed_SDT->isEnabled());

  page.TabsUsers->setCurrentIndex(3);  // tickets: only ticket users, no totals
  EXPECT_TRUE(page.GridRows().empty() || page.GridRows()[0]->Kind == UserGridRow::kGroup);
  EXPECT_EQ(page.TabUserGrid->count(), 2);
  EXPECT_TRUE(page.SbTicket->isVisibleTo(&page));
  EXPECT_FALSE(page.SbTicket->isEnabled());  // no ticket user, no row
  EXPECT_EQ(page.Ed_SDT->text(), QStringLiteral("-"));
}

TEST_F(UsersPageTest, TheRangeShowsItsCountersAndTheTicketPeriodsTheTicketsUsedAndRemainingAmounts) {
  {
    RecursiveGuard lock(Records().hMutexUsers);
    t_user& anna = *Records().UsersList[0];
    anna.StatRange.BytesIn = 4321;
    anna.AddRest.Ticket = 1;  // by ticket, none open
    t_user& vera = *Records().UsersList[3];
    vera.AddRest.Ticket = 1;
    vera.PrepaidTicket.HasTicket = 1;
    vera.PrepaidTicket.Set.BytesIn = 1000;  // only incoming traffic bought
    vera.PrepaidTicket.Cur = {60000, 7, 400, 0, 0};
  }
  TUsersPage page(nullptr);
  page.show();
  QTest::mouseClick(page.RbTypeOut[1], Qt::LeftButton);  // bytes
  page.TabsUsers->setCurrentIndex(2);
  EXPECT_EQ(RowOf(page, "anna")->Text[4], "4321");
  EXPECT_EQ(RowOf(page, "boris")->Text[4], "0");
  EXPECT_EQ(page.GridRows().back()->Kind, UserGridRow::kGrandTotal);

  page.TabsUsers->setCurrentIndex(3);  // used: the ticket users only, no totals, no share
  EXPECT_EQ(Names(page), (std::vector<std::string>{"vera", "Anna"}));
  const UserGridRow* vera = RowOf(page, "vera");
  EXPECT_EQ(vera->Text[2], MsToHms(60000));
  EXPECT_EQ(vera->Text[4], "400");
  EXPECT_EQ(vera->Text[6], "");
  EXPECT_TRUE(RowOf(page, "anna")->Grey);
  page.TabUserGrid->setCurrentIndex(1);  // remaining: empty where nothing was bought
  EXPECT_EQ(StatPeriod, 4);
  vera = RowOf(page, "vera");
  EXPECT_EQ(vera->Text[4], "600");
  EXPECT_EQ(vera->Text[3], "");
  EXPECT_EQ(vera->Text[2], "");
  EXPECT_EQ(page.GridRows().size(), 2u);
}

TEST_F(UsersPageTest, MarksAtALimitDisabledAndTicketUsers) {
  {
    RecursiveGuard lock(Records().hMutexUsers);
    t_user& anna = *Records().UsersList[0];
    anna.MaxMonthMb = 2;
    anna.StatMonth.BytesIn = 2 * kMb;  // exactly at the limit
    Records().UsersList[1]->Disabled = 1;
    t_user& vera = *Records().UsersList[3];
    vera.AddRest.Ticket = 1;  // by ticket, none open
  }
  TUsersPage page(nullptr);
  EXPECT_EQ(RowOf(page, "anna")->Italic, (1 << 0) | (1 << 4));  // name, and received: Default counts only that
  EXPECT_FALSE(RowOf(page, "anna")->Grey);
  EXPECT_TRUE(RowOf(page, "boris")->Grey);
  EXPECT_TRUE(RowOf(page, "vera")->Grey);
  EXPECT_EQ(RowOf(page, "Boris")->Italic, 0);
  {
    RecursiveGuard lock(Records().hMutexUsers);
    Records().UsersList[0]->StatMonth.BytesIn = 2 * kMb - 1;
  }
  page.RefreshUserGrid();
  EXPECT_EQ(RowOf(page, "anna")->Italic, 0);
  QTest::mouseClick(page.CbShowUsersTicket, Qt::LeftButton);  // ticket users out of the money periods
  EXPECT_EQ(RowOf(page, "vera"), nullptr);
}

TEST_F(UsersPageTest, TheCurrentRowStaysAcrossSortsAndRebuildsAndTheMenuFollowsIt) {
  TUsersPage page(nullptr);
  page.resize(700, 400);
  page.show();
  Select(page, RowOf(page, "vera"));
  {
    RecursiveGuard lock(Records().hMutexUsers);
    Records().UsersList[3]->StatMonth.BytesIn = 10'000;
  }
  StatsChanged.store(true);
  SortColumn = 4;
  page.OnSecond();  // the housekeeping's re-sort
  EXPECT_FALSE(StatsChanged.load());
  EXPECT_EQ(page.GridRows()[0], page.CurrentRow());
  EXPECT_EQ(page.CurrentRow()->User()->Login, "vera");
  page.SbShowGroupsClick();  // a rebuild
  EXPECT_EQ(page.CurrentRow()->User()->Login, "vera");

  // A user row: statistics, speed, disable; no mail address, no session.
  EXPECT_TRUE(page.N21->isEnabled());
  EXPECT_TRUE(page.N22->isEnabled());
  EXPECT_FALSE(page.N23->isEnabled());
  EXPECT_FALSE(page.N24->isEnabled());
  EXPECT_TRUE(page.N25->isEnabled());
  EXPECT_FALSE(page.N26->isEnabled());  // no ticket
  EXPECT_TRUE(page.SbPrint->isEnabled());
  {
    RecursiveGuard lock(Records().hMutexUsers);
    Records().UsersList[3]->AddRest.Ticket = 1;
  }
  page.UserGridClick();
  EXPECT_TRUE(page.N26->isEnabled());  // a ticket user's row opens its ticket
  EXPECT_TRUE(page.SbTicket->isEnabled());

  // A right click on a group heading makes it current and pops the menu
  // with nothing to do.
  const QRect heading = page.UserGrid->visualRect(page.UserGrid->model()->index(0, 0));
  QTest::mouseClick(page.UserGrid->viewport(), Qt::RightButton, {}, heading.center());
  EXPECT_EQ(page.CurrentRow()->Kind, UserGridRow::kGroup);
  EXPECT_TRUE(page.PM2->isVisible());
  EXPECT_EQ(page.PM2->defaultAction(), page.N21);
  for (QAction* a : {page.N21, page.N22, page.N23, page.N24, page.N25}) EXPECT_FALSE(a->isEnabled());
  page.PM2->hide();

  // The grand total: statistics and speed.
  Select(page, page.GridRows().back());
  EXPECT_TRUE(page.SbStatistic->isEnabled());
  EXPECT_TRUE(page.SbSpeedMon->isEnabled());
  EXPECT_FALSE(page.SbDisableUser->isEnabled());

  // A deleted user in a money period: statistics only.
  Select(page, RowOf(page, "old"));
  EXPECT_TRUE(page.N21->isEnabled());
  EXPECT_FALSE(page.N22->isEnabled());
  EXPECT_FALSE(page.N25->isEnabled());
}

// Traffic re-sorts the rows every second: the administrator browsing with
// the scroll bar keeps the view; a current row in view is followed.
TEST_F(UsersPageTest, AResortKeepsAViewScrolledAwayAndFollowsACurrentRowInView) {
  {
    RecursiveGuard lock(Records().hMutexUsers);
    for (int i = 0; i < 300; ++i) User("u" + std::to_string(i), "User " + std::to_string(i), 0, 1000 + i, 0);
  }
  TUsersPage page(nullptr);
  page.resize(700, 400);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  SortColumn = 4;  // received, the most first
  page.SortUserGrid();
  Select(page, RowOf(page, "u290"));  // near the top
  page.UserGrid->SetTopRow(150);
  const auto charge = [](const std::string& login, int64_t in) {
    RecursiveGuard lock(Records().hMutexUsers);
    for (auto& u : Records().UsersList)
      if (u->Login == login) u->StatMonth.BytesIn = in;
    StatsChanged.store(true);
  };
  charge("u10", 1'000'000);  // a new first row: every row above moves down
  page.OnSecond();
  EXPECT_EQ(page.CurrentRow()->User()->Login, "u290");
  EXPECT_EQ(page.UserGrid->TopRow(), 150);
  EXPECT_FALSE(page.UserGrid->CurrentRowInView());

  Select(page, RowOf(page, "u200"));  // in view: followed wherever it goes
  charge("u200", 1);
  page.OnSecond();
  EXPECT_EQ(page.CurrentRow()->User()->Login, "u200");
  EXPECT_TRUE(page.UserGrid->CurrentRowInView());
  EXPECT_GT(page.UserGrid->TopRow(), 280);

  // A screen reader names every picture button by its hint.
  for (QToolButton* b : page.findChildren<QToolButton*>()) {
    if (b->toolTip().isEmpty()) continue;
    EXPECT_EQ(b->accessibleName(), b->toolTip()) << b->objectName().toStdString();
  }
}

// A month of a busy office of 500 users in ten departments, on the page as
// large as the main window gives it at its default size: every caption and
// figure is whole in its cell, and every column can be scrolled to, also
// after a column was widened.
TEST_F(UsersPageTest, ALargeOfficesFiguresAreReadWholeAndEveryColumnCanBeReached) {
  {
    RecursiveGuard lock(Records().hMutexUsers);
    for (uint32_t g = 2; g < 12; ++g) AddGroup(g, 60).Name = text::Utf8ToCp1251("Отдел " + std::to_string(g));
    const int64_t money = 1000LL * 1024 * 1024;  // one unit
    for (int i = 0; i < 500; ++i) {
      t_user& u = User("emp" + std::to_string(i), text::Utf8ToCp1251("Сотрудник " + std::to_string(i)),
                       2 + static_cast<uint32_t>(i % 10), 3'000'000'000LL + i * 7'777'777LL, 0);
      u.StatMonth.BytesOut = 250'000'000LL + i * 333'333LL;
      u.StatMonth.TimeMs = 216'000'000LL + i * 1'234'567LL;  // 60 hours and more
      u.StatMonth.Money = 2800 * money + i * 7 * money / 3;
      u.StatMonth.MoneyNat = 80'000 * money + i * 211 * money / 7;
      if (i % 50 == 0) u.SessionIps = {htonl(0xC0A80A00 + static_cast<uint32_t>(i)), htonl(0xC0A80B00 + static_cast<uint32_t>(i))};
    }
  }
  TUsersPage page(nullptr);
  page.resize(752, 440);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  page.SbShowGroupsClick();
  TDGrid* grid = page.UserGrid;
  const auto wholeInCells = [&](const char* what) {
    QApplication::processEvents();
    const QFontMetrics captions(grid->font());
    for (int c = 0; c < kUserGridCols; ++c) {
      const int room = grid->columnWidth(c) - 1 - 2 - (grid->ColSortable(c) ? TDGrid::kSortMarkRoom : 0);
      EXPECT_LE(captions.horizontalAdvance(ToQt(LoadStr(c))), room) << what << " header " << c;
    }
    for (const UserGridRow* row : page.GridRows())
      for (int c = 0; c < kUserGridCols; ++c) {
        QFont f = grid->font();
        f.setBold(row->Bold);
        f.setItalic(row->Italic & (1 << c));
        const int indent = c == 0 && row->Kind != UserGridRow::kGroup && row->Kind != UserGridRow::kGrandTotal ? row->Indent : 0;
        const QString text = ToQt(row->Text[static_cast<size_t>(c)]);
        ASSERT_LE(indent + QFontMetrics(f).horizontalAdvance(text), grid->columnWidth(c) - 1 - 2)
            << what << ": \"" << text.toStdString() << "\" in column " << c;
      }
  };
  // Scrolled to the end, the names stay in view beside the shares (and at
  // the default widths the money): where the names are painted the mouse
  // finds them too.
  const auto lastColumnReached = [&](const char* what, int firstWhole) {
    QScrollBar* bar = grid->horizontalScrollBar();
    bar->setValue(bar->maximum());
    const int last = kUserGridCols - 1, names = grid->columnWidth(0);
    EXPECT_LE(grid->columnViewportPosition(last) + grid->columnWidth(last), grid->viewport()->width()) << what;
    EXPECT_EQ(grid->ColumnLeft(0), 0) << what;
    EXPECT_GE(grid->columnViewportPosition(firstWhole), names) << what;
    int col = -1, row = -1;
    const QPoint name = grid->viewport()->mapTo(grid, QPoint(names - 3, grid->BodyRowHeight() / 2));
    grid->MouseToCell(name.x(), name.y(), col, row);
    EXPECT_EQ(col, 0) << what;
    bar->setValue(0);
  };
  wholeInCells("month");
  EXPECT_EQ(page.GridRows().back()->Text[2].find(':'), 5u);  // hours of the month: five digits
  lastColumnReached("month", 5);
  for (int unit = 1; unit < 4; ++unit) {
    page.RbTypeOut[unit]->click();
    wholeInCells("unit");
  }
  page.RbTypeOut[0]->click();
  grid->SetColWidths(0, grid->ColWidths(0) + 300);  // widened by the administrator
  EXPECT_TRUE(grid->horizontalScrollBar()->isVisible());
  lastColumnReached("widened", 6);
}

// Scrolled sideways by the scroll bar's arrows, its trough, its thumb or the
// wheel, the header on the screen is the header as a fresh paint shows it:
// the frozen names' caption over the names, each other caption over its
// column.
TEST_F(UsersPageTest, AfterSidewaysScrollingByMouseTheHeaderOnTheScreenIsWhole) {
  TUsersPage page(nullptr);
  page.resize(420, 300);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  TDGrid* grid = page.UserGrid;
  QScrollBar* bar = grid->horizontalScrollBar();
  QApplication::processEvents();
  ASSERT_TRUE(bar->isVisible());
  ASSERT_GE(bar->maximum(), 1);
  QWidget* header = grid->horizontalHeader()->viewport();
  const auto press = [bar](bool forward, bool page) {
    // The arrows and the trough as the scroll bar's own actions of the mouse.
    bar->triggerAction(page ? (forward ? QAbstractSlider::SliderPageStepAdd : QAbstractSlider::SliderPageStepSub)
                            : (forward ? QAbstractSlider::SliderSingleStepAdd : QAbstractSlider::SliderSingleStepSub));
  };
  const auto wheel = [grid](int dx) {
    testing::WheelSideways(grid->viewport(), QPointF(grid->viewport()->width() / 2, 20), dx);
  };
  const auto drag = [bar](int to) {  // the thumb let go there (no tracking)
    bar->setSliderDown(true);
    bar->setSliderPosition(to);
    bar->setSliderDown(false);
  };
  const struct Way {
    const char* name;
    std::function<void()> scroll;
  } ways[] = {
      {"arrow", [&] { press(true, false); }},
      {"arrow back", [&] { press(false, false); }},
      {"trough", [&] { press(true, true); }},
      {"trough back", [&] { press(false, true); }},
      {"thumb at the end", [&] { drag(bar->maximum()); }},
      {"thumb at the start", [&] { drag(0); }},
      {"wheel", [&] { wheel(-120); }},
      {"wheel back", [&] { wheel(120); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const int before = bar->value();
    way.scroll();
    QApplication::processEvents();
    ASSERT_NE(bar->value(), before);
    EXPECT_EQ(testing::OnScreen(header), header->grab().toImage());
  }
}

// A column is as wide as its texts need, both ways, and never below its
// least width; a width the administrator dragged stays while the texts
// keep fitting it.
TEST_F(UsersPageTest, ColumnsFollowTheirTextsBothWaysAndKeepTheirLeastWidths) {
  TUsersPage page(nullptr);
  page.resize(752, 440);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  TDGrid* grid = page.UserGrid;
  const auto painted = [&] {  // what a paint of the live counters does
    grid->viewport()->repaint();
    QApplication::processEvents();
  };
  const std::vector<int> least{141, 73, 56, 88, 89, 76, 59};
  const auto widths = [&] {
    std::vector<int> w;
    for (int c = 0; c < kUserGridCols; ++c) w.push_back(grid->ColWidths(c));
    return w;
  };
  const std::vector<int> start = widths();
  for (int c = 0; c < kUserGridCols; ++c) EXPECT_GE(start[static_cast<size_t>(c)], least[static_cast<size_t>(c)]);

  // One user connected from nine addresses, then the sessions end.
  {
    RecursiveGuard lock(Records().hMutexUsers);
    for (uint32_t i = 1; i <= 9; ++i) Records().UsersList[0]->SessionIps.push_back(htonl(0xC0A80A00 + 100 + i));
  }
  painted();
  const int addresses = grid->ColWidths(1);
  EXPECT_GT(addresses, 400);
  {
    RecursiveGuard lock(Records().hMutexUsers);
    Records().UsersList[0]->SessionIps.clear();
  }
  painted();
  EXPECT_EQ(widths(), start);

  // Bytes are longer than megabytes; back in megabytes the columns narrow.
  {
    RecursiveGuard lock(Records().hMutexUsers);
    Records().UsersList[0]->StatMonth.BytesIn = 987'654'321'012LL;
  }
  page.RbTypeOut[1]->click();
  const int bytes = grid->ColWidths(4);
  EXPECT_GT(bytes, least[4]);
  page.RbTypeOut[3]->click();
  EXPECT_LT(grid->ColWidths(4), bytes);
  EXPECT_GE(grid->ColWidths(4), least[4]);

  // Dragged wider: kept while the texts fit. Dragged narrower than a text:
  // widened again at the next paint.
  grid->SetColWidths(2, 200);
  page.SortUserGrid();
  painted();
  EXPECT_EQ(grid->ColWidths(2), 200);
  const int received = grid->ColWidths(4);
  grid->SetColWidths(4, 20);
  painted();
  EXPECT_EQ(grid->ColWidths(4), received);
}

// A screen reader hears each column and each date field by its caption,
// and no two buttons share a picture.
TEST_F(UsersPageTest, AScreenReaderHearsTheCaptionsAndEachButtonHasItsOwnPicture) {
  TUsersPage page(nullptr);
  page.show();
  QAccessibleInterface* table = QAccessible::queryAccessibleInterface(page.UserGrid);
  ASSERT_NE(table, nullptr);
  std::vector<QString> heard, captions;
  for (int i = 0; i < table->childCount(); ++i)
    if (QAccessibleInterface* cell = table->child(i); cell && cell->role() == QAccessible::ColumnHeader)
      heard.push_back(cell->text(QAccessible::Name));
  for (int c = 0; c < kUserGridCols; ++c) captions.push_back(ToQt(LoadStr(c)));
  EXPECT_EQ(heard, captions);
  // Each cell says what it shows: the names and the figures.
  QApplication::processEvents();  // the texts are made for the paint
  QAccessibleTableInterface* cells = table->tableInterface();
  ASSERT_NE(cells, nullptr);
  ASSERT_EQ(cells->rowCount(), page.UserGrid->DataRowCount());
  ASSERT_GT(cells->rowCount(), 2);
  for (int r = 0; r < cells->rowCount(); ++r) {
    const auto* row = static_cast<const UserGridRow*>(page.UserGrid->Data(r));
    for (int c = 0; c < kUserGridCols; ++c) {
      const QString text = cells->cellAt(r, c)->text(QAccessible::Name);
      EXPECT_EQ(text, ToQt(row->Text[static_cast<size_t>(c)])) << r << " " << c;
      if (c == 0) EXPECT_FALSE(text.isEmpty()) << r;
    }
  }
  EXPECT_EQ(QAccessible::queryAccessibleInterface(page.Ed_SDT)->text(QAccessible::Name), ToQt(LoadStr(55)));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(page.Ed_EDT)->text(QAccessible::Name), ToQt(LoadStr(56)));

  const std::vector<QToolButton*> buttons{page.SbStatistic, page.SbSpeedMon,  page.SbMailMess, page.SbCloseSession,
                                          page.SbDisableUser, page.SbRecalc,  page.SbPrint,    page.SbSCalend,
                                          page.SbRefresh,   page.SbShowGroups};
  const auto picture = [](const QIcon& icon) { return icon.pixmap(QSize(16, 16)).toImage(); };
  for (size_t i = 0; i < buttons.size(); ++i) {
    EXPECT_FALSE(buttons[i]->icon().isNull()) << buttons[i]->objectName().toStdString();
    for (size_t j = i + 1; j < buttons.size(); ++j)
      EXPECT_NE(picture(buttons[i]->icon()), picture(buttons[j]->icon()))
          << buttons[i]->objectName().toStdString() << " and " << buttons[j]->objectName().toStdString();
  }
  EXPECT_NE(picture(page.SbMailMess->icon()), picture(page.style()->standardIcon(QStyle::SP_DialogSaveButton)));
}

TEST_F(UsersPageTest, RefreshRebuildsTheMonthFromTheSessionLogs) {
  const int64_t today = statlog::Today();
  // Lines of three days of the accounting month and one of the month before.
  auto put = [&](int64_t day, const std::string& lines) {
    std::ofstream(statlog::SessionLogPath(day), std::ios::binary) << lines;
  };
  auto line = [](const std::string& login, int64_t ms, int64_t in, int64_t out, int64_t money) {
    return "Name, " + login + ", 10.0.0.7, 01.03.26, 10:00:00, " + std::to_string(ms) + ", " + std::to_string(in) +
           ", " + std::to_string(out) + ", " + std::to_string(money) + ", 0\r\n";
  };
  put(today - 4, line("anna", 1000, 100, 10, 0) + line("vera", 2000, 40, 4, 0));
  put(today - 1, line("anna", 3000, 200, 20, 0));
  put(today, line("anna", 5000, 300, 30, 0) + line("newbie", 1, 7, 0, 0));
  put(today - 5, line("anna", 1, 1'000'000, 0, 0));  // February: not in the month
  TUsersPage page(nullptr);
  page.show();
  QTest::mouseClick(page.SbRefresh, Qt::LeftButton);
  EXPECT_FALSE(page.Reading());
  RecursiveGuard lock(Records().hMutexUsers);
  const t_user& anna = *Records().UsersList[0];
  EXPECT_EQ(anna.StatMonth.BytesIn, 600);
  EXPECT_EQ(anna.StatMonth.TimeMs, 9000);
  EXPECT_EQ(anna.StatDay.BytesIn, 300);
  EXPECT_EQ(GrandTotals.BytesIn, 600 + 40 + 7);  // the logs' lines, a login known only from them included
  EXPECT_EQ(GrandTotals.BytesOut, 64);
  ASSERT_NE(RowOf(page, "newbie"), nullptr);
  EXPECT_TRUE(RowOf(page, "newbie")->Grey);
}

TEST_F(UsersPageTest, AUnitOrPeriodChosenWhileRefreshReadsIsIgnoredAndItsButtonGoesBack) {
  std::ofstream(statlog::SessionLogPath(statlog::Today()), std::ios::binary)
      << "Name, anna, 10.0.0.7, 01.03.26, 10:00:00, 1000, 100, 10, 0, 0\r\n";
  TUsersPage page(nullptr);
  page.show();
  bool ran = false;
  QTimer::singleShot(0, &page, [&] {  // runs while the progress dialog pumps the events
    ran = true;
    EXPECT_TRUE(page.Reading());
    QTest::mouseClick(page.RbTypeOut[1], Qt::LeftButton);
    page.TabsUsers->setCurrentIndex(1);
  });
  QTest::mouseClick(page.SbRefresh, Qt::LeftButton);
  ASSERT_TRUE(ran);
  EXPECT_EQ(page.TrafficUnit, 0);
  EXPECT_TRUE(page.RbTypeOut[0]->isChecked());
  EXPECT_EQ(StatPeriod, 0);
  EXPECT_EQ(page.TabsUsers->currentIndex(), 0);
  QTest::mouseClick(page.RbTypeOut[1], Qt::LeftButton);  // once the read is over, they work
  EXPECT_EQ(page.TrafficUnit, 1);
}

TEST_F(UsersPageTest, TheTicketAndExportButtonsOpenTheEditorAndWriteTheWorkbooks) {
  const std::string path = getenv("PATH") ? getenv("PATH") : "";
  std::filesystem::create_directory(PathOf("bin"));
  // The desktop's opener: notes the file it was given.
  Put("bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"$QUORVANE_HOME/opened\"\n");
  ASSERT_EQ(chmod(PathOf("bin/xdg-open").c_str(), 0755), 0);
  setenv("PATH", PathOf("bin").c_str(), 1);
  auto opened = [&] {
    EXPECT_TRUE(QTest::qWaitFor([&] { return !Get("opened").empty(); }, 10000));
    const std::string file = Get("opened");
    unlink(PathOf("opened").c_str());
    return std::filesystem::path(file);
  };
  {
    RecursiveGuard lock(Records().hMutexUsers);
    Records().UsersList[3]->AddRest.Ticket = 1;  // vera works by ticket
  }
  TUsersPage page(nullptr);
  page.show();
  page.TabsUsers->setCurrentIndex(3);
  ASSERT_EQ(Names(page), (std::vector<std::string>{"vera"}));
  page.UserGrid->SetDataRow(0);
  ASSERT_TRUE(page.SbTicket->isEnabled());
  std::string edited;
  auto* timer = new QTimer(&page);
  QObject::connect(timer, &QTimer::timeout, [&] {
    auto* editor = dynamic_cast<TTicketForm*>(QApplication::activeModalWidget());
    if (!editor) return;
    timer->stop();
    edited = editor->EditedUser() ? editor->EditedUser()->Login : "?";
    editor->BtCancel->click();
  });
  timer->start(10);
  QTest::mouseClick(page.SbTicket, Qt::LeftButton);
  EXPECT_EQ(edited, "vera");

  page.TabsUsers->setCurrentIndex(0);
  ASSERT_TRUE(page.SbPrint->isEnabled());
  QTest::mouseClick(page.SbPrint, Qt::LeftButton);
  const std::filesystem::path users = opened();
  EXPECT_EQ(users.parent_path(), std::filesystem::path(PathOf("Export")));
  EXPECT_EQ(users.filename().string().rfind("users-", 0), 0u) << users;
  EXPECT_GT(std::filesystem::file_size(users), 0u);

  // A statistics window's own export button.
  Select(page, RowOf(page, "anna"));
  page.N21Click();
  ASSERT_NE(Records().UsersList[0]->StatForm, nullptr);
  TForm3* stat = Records().UsersList[0]->StatForm;
  ASSERT_TRUE(stat->SbPrint->isEnabled());
  QTest::mouseClick(stat->SbPrint, Qt::LeftButton);
  EXPECT_EQ(opened().filename().string().rfind("statistics-", 0), 0u);
  stat->close();
  setenv("PATH", path.c_str(), 1);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(UsersPageTest, AWrongRangeDateKeepsTheRangeAndTheCalendarButtonsWorkOnlyInTheRange) {
  TUsersPage page(nullptr);
  page.show();
  page.TabsUsers->setCurrentIndex(2);
  EXPECT_TRUE(page.Ed_SDT->isEnabled());
  const double start = page.RangeStart;
  EXPECT_EQ(start, static_cast<double>(statlog::Today()));
  page.Ed_SDT->setText(QStringLiteral("31.02.20xx"));
  QString said;
  testing::AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& box) { said = box.text(); });
  EXPECT_FALSE(page.Ed_DTExit(true));
  EXPECT_TRUE(said.contains(ToQt(LoadStr(783))));
  EXPECT_EQ(page.RangeStart, start);

  // Typed and left with Return: one box, though it takes the focus away.
  page.activateWindow();
  page.Ed_SDT->setFocus();
  page.Ed_SDT->selectAll();
  QTest::keyClicks(page.Ed_SDT, QStringLiteral("no date"));
  int boxes = 0;
  testing::AnswerNextBox(QMessageBox::Ok, [&](QMessageBox&) { ++boxes; });
  QTest::keyClick(page.Ed_SDT, Qt::Key_Return);
  QTest::qWait(50);
  EXPECT_EQ(boxes, 1);
  EXPECT_EQ(page.RangeStart, start);
}

TEST_F(UsersPageTest, SwitchingAUserOffThatCannotBeWrittenSaysSo) {
  ASSERT_EQ(mkdir(PathOf("Quorvane.ini").c_str(), 0755), 0);  // no file can be written there
  TUsersPage page(nullptr);
  Select(page, RowOf(page, "anna"));
  QString said;
  testing::AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& box) { said = box.text(); });
  page.N25Click();
  EXPECT_EQ(Records().UsersList[0]->Disabled, 1);  // in force until the program ends
  EXPECT_FALSE(page.LastSaveError().isEmpty());
  EXPECT_EQ(said, page.LastSaveError());
  EXPECT_TRUE(page.N25->isChecked());
}

TEST_F(UsersPageTest, RecalcIsStartedFromTheProgramFolderAndReaped) {
  Put("Recalc", "#!/bin/sh\necho started > \"$QUORVANE_HOME/recalc.out\"\n");
  ASSERT_EQ(chmod(PathOf("Recalc").c_str(), 0755), 0);
  TUsersPage page(nullptr);
  QTest::mouseClick(page.SbRecalc, Qt::LeftButton);
  ASSERT_EQ(page.RecalcChildren().size(), 1u);
  for (int i = 0; i < 500 && !page.RecalcChildren().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    page.OnSecond();
  }
  EXPECT_TRUE(page.RecalcChildren().empty());
  EXPECT_EQ(Get("recalc.out"), "started\n");
  unlink(PathOf("Recalc").c_str());
  QTest::mouseClick(page.SbRecalc, Qt::LeftButton);  // missing: nothing happens
  EXPECT_TRUE(page.RecalcChildren().empty());
}

TEST_F(UsersPageTest, StatisticsAndSpeedWindowsAreOnePerRowAndCloseWithTheWindow) {
  TUsersPage page(nullptr);
  page.show();
  Select(page, RowOf(page, "anna"));
  page.N21Click();
  page.N22Click();
  t_user& anna = *Records().UsersList[0];
  ASSERT_NE(anna.StatForm, nullptr);
  ASSERT_NE(anna.SpeedForm, nullptr);
  TForm3* stat = anna.StatForm;
  page.N21Click();
  EXPECT_EQ(anna.StatForm, stat);
  Select(page, page.GridRows().back());
  page.N21Click();
  page.N22Click();
  EXPECT_NE(TotalStatForm, nullptr);
  EXPECT_NE(TotalSpeedForm, nullptr);
  page.CloseUserWindows();
  EXPECT_EQ(anna.StatForm, nullptr);
  EXPECT_EQ(anna.SpeedForm, nullptr);
  EXPECT_EQ(TotalStatForm, nullptr);
  EXPECT_EQ(TotalSpeedForm, nullptr);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace qv
