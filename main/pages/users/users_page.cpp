/*
 * Builds and runs the users page: a tool row, period tabs with date edits, a ticket sub-tab bar
 * and a grid of user rows grouped into blocks. RefreshUserGrid rebuilds the blocks from the users
 * list under hMutexUsers. UserGridBeforeUpdate sums group and grand totals and makes every row's
 * texts, SortUserGrid orders blocks and users, and Refill hands the rows to the grid, whose widths
 * FitUserColumns then fits to the measured texts. The grid holds raw pointers into userRows_ and
 * grandTotalRow_, so it is always cleared before those change. Tool buttons and the context menu
 * act on the current row; OnSecond reaps Recalc processes and re-sorts after statistics change.
 */
#include "main/pages/users/page_controls.h"
#include "main/pages/users/users_page.h"

#include <signal.h>
#include <sys/wait.h>

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QRadioButton>
#include <QStyle>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <system_error>

#include "core/accounting.h"
#include "main/export/excel_export.h"
#include "core/config/config_users.h"
#include "core/live.h"
#include "core/settings.h"
#include "core/statistics.h"
#include "core/statlog.h"
#include "core/strings.h"
#include "main/gateway.h"
#include "main/pages/users/speed_form.h"
#include "main/pages/users/stat_form.h"
#include "main/widgets/calendar_form.h"
#include "main/widgets/dgrid.h"
#include "main/widgets/pls_wait_form.h"
#include "main/widgets/qt_text.h"
#include "main/window/localize.h"
#include "main/window/export_box.h"
#include "main/window/send_email_form.h"
#include "main/window/ticket_form.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "proxy/connection.h"

namespace qv {
namespace {

// The least widths; a column is as wide as its widest text needs beyond them.
constexpr int kColWidths[kUserGridCols] = {141, 73, 56, 88, 89, 76, 59};

// Pixels from the cell's text start to where the row's text begins: the
// users under a group heading and the group totals are indented.
int CellIndent(const UserGridRow& row, int col) {
  // For example, a user row with Indent 16 starts its name 18 px in (16 plus the 2 px margin);
  // group headings and the grand total start at 2 px.
  return col == 0 && row.Kind != UserGridRow::kGroup && row.Kind != UserGridRow::kGrandTotal ? row.Indent : 0;
}

QFont CellFont(QFont f, const UserGridRow& row, int col) {
  f.setBold(row.Bold);
  // Italic is a bit mask by column: bit c set makes column c italic.
  f.setItalic(row.Italic & (1 << col));
  return f;
}

QString DateText(double date) {
  // 0 stands for no date and shows as "-".
  return date == 0 ? QStringLiteral("-") : QLocale().toString(DateOfWindowTime(date), QLocale::ShortFormat);
}

double TodayDate() { return static_cast<double>(statlog::Today()); }

// Whose row it is, to find it again after a rebuild.
struct RowKey {
  // -1 means there was no current row, so RefreshUserGrid does not search for one.
  int Kind = -1;
  uint32_t GroupId = 0;
  std::string Login;
};

RowKey KeyOf(const UserGridRow* row) {
  RowKey k;
  if (!row) return k;
  k.Kind = row->Kind;
  if (const tagGroupUsers* g = row->Group()) k.GroupId = g->Id;
  if (const t_user* u = row->User()) k.Login = u->Login;
  return k;
}

// The open statistics and speed windows of these groups; the caller holds
// hMutexUsers.
void AddGroupWindows(const std::vector<std::unique_ptr<tagGroupUsers>>& groups, std::vector<QWidget*>& open) {
  for (const auto& g : groups) {
    if (g->StatForm) open.push_back(g->StatForm);
    if (g->SpeedForm) open.push_back(g->SpeedForm);
  }
}

// The grand total matches any key. The search runs in grid order and the grand total comes last,
// so when the remembered row is gone the grand total becomes current.
bool Matches(const RowKey& k, const UserGridRow& row) {
  if (row.Kind == UserGridRow::kGrandTotal) return true;
  if (row.Kind != k.Kind) return false;
  // Groups are matched by id and users by login, not by pointer, because the rows are new objects
  // after a rebuild.
  if (const tagGroupUsers* g = row.Group()) return g->Id == k.GroupId;
  if (const t_user* u = row.User()) return u->Login == k.Login;
  return false;
}

}  // namespace

// The Build steps add their panels to the layout from top to bottom. The event filter on the top
// window lets eventFilter see its Show. TabsUsersChange comes last, since it needs every widget.
TUsersPage::TUsersPage(Gateway* gateway, QWidget* parent) : QWidget(parent), gateway_(gateway) {
  setObjectName(QStringLiteral("TabUsersGrid"));
  grandTotalRow_.Kind = UserGridRow::kGrandTotal;
  // UserGridBeforeUpdate refills GrandTotals, and this row shows it.
  grandTotalRow_.Record = &GrandTotals;
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->setSpacing(2);
  BuildToolPanel();
  BuildPeriodPanel();
  BuildGrid();
  BuildMenu();
  StatPeriod = 0;
  SortColumn = 0;
  TrafficUnit = 0;
  if (parent) parent->window()->installEventFilter(this);
  TabsUsersChange();
}

TUsersPage::~TUsersPage() {
  // Windows are closed before the rows go, because a row may still lead to one of them.
  CloseUserWindows();
  ClearUserRows();
}

void TUsersPage::BuildToolPanel() {
  auto* panel = new QWidget(this);
  panel->setObjectName(QStringLiteral("ToolPanel"));
  auto* row = new QHBoxLayout(panel);
  row->setContentsMargins(0, 0, 0, 0);
  SbStatistic = ToolButton(panel, "SbStatistic", QStyle::SP_FileDialogDetailedView, 106);
  SbSpeedMon = ToolButton(panel, "SbSpeedMon", QStyle::SP_MediaSeekForward, 107);
  SbMailMess = ToolButton(panel, "SbMailMess", ArtworkIcon("MailIcon"), 108);
  SbCloseSession = ToolButton(panel, "SbCloseSession", QStyle::SP_MediaStop, 109);
  SbDisableUser = ToolButton(panel, "SbDisableUser", QStyle::SP_DialogCancelButton, 110);
  SbRecalc = ToolButton(panel, "SbRecalc", ArtworkIcon("RecalcIcon"), 924);
  SbPrint = ToolButton(panel, "SbPrint", QStyle::SP_FileIcon, 923);
  connect(SbPrint, &QToolButton::clicked, this, [this] { SbPrintClick(); });
  for (QToolButton* b : {SbStatistic, SbSpeedMon, SbMailMess, SbCloseSession, SbDisableUser, SbRecalc, SbPrint})
    row->addWidget(b);
  row->addSpacing(12);
  MakeUnitButtons(panel, RbTypeOut);
  for (QRadioButton* b : RbTypeOut) {
    row->addWidget(b);
    connect(b, &QRadioButton::clicked, this, [this] { RgTypeOutClick(); });
  }
  row->addStretch(1);
  layout()->addWidget(panel);

  connect(SbStatistic, &QToolButton::clicked, this, [this] { N21Click(); });
  connect(SbSpeedMon, &QToolButton::clicked, this, [this] { N22Click(); });
  connect(SbMailMess, &QToolButton::clicked, this, [this] { N23Click(); });
  connect(SbCloseSession, &QToolButton::clicked, this, [this] { N24Click(); });
  connect(SbDisableUser, &QToolButton::clicked, this, [this] { N25Click(); });
  connect(SbRecalc, &QToolButton::clicked, this, [this] { SbRecalcClick(); });
}

void TUsersPage::BuildPeriodPanel() {
  TabsUsers = new QTabBar(this);
  TabsUsers->setObjectName(QStringLiteral("TabsUsers"));
  TabsUsers->setExpanding(false);
  // One tab per line of the string. The tab index becomes StatPeriod: 0 to 2 are date periods, and
  // 3 or more show the ticket sub-tabs.
  for (const QString& line : ToQt(LoadStr(152)).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
    TabsUsers->addTab(line);
  layout()->addWidget(TabsUsers);

  auto* panel = new QWidget(this);
  panel->setObjectName(QStringLiteral("DatePanel"));
  auto* row = new QHBoxLayout(panel);
  row->setContentsMargins(4, 0, 4, 0);
  Label23 = new QLabel(ToQt(LoadStr(55)), panel);
  Ed_SDT = new QLineEdit(panel);
  Ed_SDT->setObjectName(QStringLiteral("Ed_SDT"));
  SbSCalend = ToolButton(panel, "SbSCalend", QStyle::SP_FileDialogContentsView, 54);
  Label12 = new QLabel(ToQt(LoadStr(56)), panel);
  Ed_EDT = new QLineEdit(panel);
  Ed_EDT->setObjectName(QStringLiteral("Ed_EDT"));
  SbECalend = ToolButton(panel, "SbECalend", QStyle::SP_FileDialogContentsView, 54);
  SbRefresh = ToolButton(panel, "SbRefresh", QStyle::SP_BrowserReload, 53);
  SbShowGroups = ToolButton(panel, "SbShowGroups", QStyle::SP_DirIcon, 955);
  SbShowGroups->setCheckable(true);
  CbShowUsersTicket = new QCheckBox(ToQt(LoadStr(52)), panel);
  CbShowUsersTicket->setObjectName(QStringLiteral("CbShowUsersTicket"));
  // Checked at start, so date periods also list ticket users.
  CbShowUsersTicket->setChecked(true);
  SbTicket = new QToolButton(panel);
  SbTicket->setObjectName(QStringLiteral("SbTicket"));
  SbTicket->setText(ToQt(LoadStr(925)));
  NameByCaption(Label23, Ed_SDT);
  NameByCaption(Label12, Ed_EDT);
  for (QLineEdit* e : {Ed_SDT, Ed_EDT}) e->setFixedWidth(80);
  for (QWidget* w : std::initializer_list<QWidget*>{Label23, Ed_SDT, SbSCalend, Label12, Ed_EDT, SbECalend,
                                                    SbRefresh, SbShowGroups, CbShowUsersTicket, SbTicket})
    row->addWidget(w);
  row->addStretch(1);
  layout()->addWidget(panel);

  TabUserGrid = new QTabBar(this);
  TabUserGrid->setObjectName(QStringLiteral("TabUserGrid"));
  TabUserGrid->setExpanding(false);
  layout()->addWidget(TabUserGrid);

  connect(TabsUsers, &QTabBar::currentChanged, this, [this] { TabsUsersChange(); });
  connect(TabUserGrid, &QTabBar::currentChanged, this, [this](int i) {
    // Only ticket periods use the sub-tabs; an index of -1 (no tabs) is ignored.
    if (i >= 0 && StatPeriod >= 3) TabUserGridChange();
  });
  connect(SbRefresh, &QToolButton::clicked, this, [this] { SbRefreshClick(); });
  connect(SbShowGroups, &QToolButton::clicked, this, [this] { SbShowGroupsClick(); });
  connect(CbShowUsersTicket, &QCheckBox::clicked, this, [this] { RefreshUserGrid(); });
  connect(SbSCalend, &QToolButton::clicked, this, [this] { SbCalendClick(true); });
  connect(SbECalend, &QToolButton::clicked, this, [this] { SbCalendClick(false); });
  for (QLineEdit* e : {Ed_SDT, Ed_EDT})
    connect(e, &QLineEdit::editingFinished, this, [this, e] {
      // Cleared first: the box of a wrong date takes the focus away again.
      if (!e->isModified()) return;
      e->setModified(false);
      Ed_DTExit(e == Ed_SDT);
    });
  connect(SbTicket, &QToolButton::clicked, this, [this] { TicketClick(); });
}

void TUsersPage::BuildGrid() {
  UserGrid = new TDGrid(this);
  UserGrid->setObjectName(QStringLiteral("UserGrid"));
  UserGrid->SetColCount(kUserGridCols);
  for (int i = 0; i < kUserGridCols; ++i) {
    UserGrid->SetColWidths(i, kColWidths[i]);
    UserGrid->SetColCaption(i, ToQt(LoadStr(i)));
  }
  // Column 1 does not re-sort when picked.
  UserGrid->SetColSortable(1, false);
  // The names stay in view while the figures scroll sideways.
  UserGrid->SetFrozenCols(1);
  UserGrid->SetBackGroundMode(bgmStretch);
  // The texts are made before each update. Widths fitted from here are deferred, because this may
  // run inside a paint.
  UserGrid->OnBeforeUpdate = [this](TDGrid&) {
    UserGridBeforeUpdate();
    FitUserColumns(false);
  };
  UserGrid->OnDrawCell = [](TDGrid&, TDGridDataCell& cell, QPainter& p) {
    QRect r = cell.Rect;
    if (cell.State & gdFixed) {
      p.drawText(r.adjusted(2, 0, 0, 0), Qt::AlignVCenter | Qt::TextSingleLine, ToQt(LoadStr(cell.Col)));
      return;
    }
    const auto* row = static_cast<const UserGridRow*>(cell.Data);
    if (!row) return;
    p.setFont(CellFont(p.font(), *row, cell.Col));
    // A grey row draws in the disabled text colour, except while selected, so the selection stays
    // readable.
    if (row->Grey && !(cell.State & gdSelected)) p.setPen(QApplication::palette().color(QPalette::Disabled, QPalette::Text));
    p.drawText(r.adjusted(CellIndent(*row, cell.Col) + 2, 0, 0, 0), Qt::AlignVCenter | Qt::TextSingleLine,
               ToQt(row->Text[static_cast<size_t>(cell.Col)]));
  };
  UserGrid->OnCellText = [](TDGrid&, const TDGridDataCell& cell) {
    const auto* row = static_cast<const UserGridRow*>(cell.Data);
    return row ? ToQt(row->Text[static_cast<size_t>(cell.Col)]) : QString();
  };
  UserGrid->OnChangeSelectCol = [this](TDGrid&, int col) {
    SortColumn = col;
    SortUserGrid();
  };
  UserGrid->OnClick = [this](TDGrid&) { UserGridClick(); };
  UserGrid->OnDblClick = [this](TDGrid& g) {
    const QPoint at = g.mapFromGlobal(QCursor::pos());
    int col = -1, row = -1;
    g.MouseToCell(at.x(), at.y(), col, row);
    // Row 0 is the header, so a double click there opens nothing.
    if (row >= 1 && col >= 0) N21Click();
  };
  UserGrid->OnMouseDown = [this](TDGrid&, Qt::MouseButton b, Qt::KeyboardModifiers, int x, int y) {
    GridMouseDown(b, x, y);
  };
  layout()->addWidget(UserGrid);
}

void TUsersPage::BuildMenu() {
  PM2 = new QMenu(this);
  PM2->setObjectName(QStringLiteral("PM2"));
  auto add = [this](const char* name, const QString& text) {
    QAction* a = PM2->addAction(text);
    a->setObjectName(QString::fromLatin1(name));
    return a;
  };
  N21 = add("N21", ToQt(LoadStr(106)));
  // The default action is the statistics, the same as a double click.
  PM2->setDefaultAction(N21);
  N22 = add("N22", ToQt(LoadStr(107)));
  PM2->addSeparator();
  N23 = add("N23", ToQt(LoadStr(108)));
  PM2->addSeparator();
  N24 = add("N24", ToQt(LoadStr(109)));
  N25 = add("N25", ToQt(LoadStr(110)));
  // Checkable: UserGridClick sets its check from the user's Disabled flag.
  N25->setCheckable(true);
  PM2->addSeparator();
  N26 = add("N26", QStringLiteral("Распоряжение"));
  connect(N21, &QAction::triggered, this, [this] { N21Click(); });
  connect(N22, &QAction::triggered, this, [this] { N22Click(); });
  connect(N23, &QAction::triggered, this, [this] { N23Click(); });
  connect(N24, &QAction::triggered, this, [this] { N24Click(); });
  connect(N25, &QAction::triggered, this, [this] { N25Click(); });
  connect(N26, &QAction::triggered, this, [this] { TicketClick(); });
}

bool TUsersPage::eventFilter(QObject* watched, QEvent* e) {
  // The main window's show recomputes the period (a new day may have come).
  if (e->type() == QEvent::Show && watched == window()) TabsUsersChange();
  return QWidget::eventFilter(watched, e);
}

void TUsersPage::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // UsersChanged set this while the page was hidden.
  if (rowsStale_) RefreshUserGrid();
}

void TUsersPage::UsersChanged() {
  // A deleted group's windows go with it: no row leads to them any more.
  std::vector<QWidget*> open;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    // The windows are gathered under the lock and closed after it is released.
    AddGroupWindows(Records().RetiredGroups, open);
  }
  for (QWidget* w : open) w->close();
  // The editor's tab hides this page: its actions stay cheap, and the
  // administrator sees the rows rebuilt as the page comes back. The old
  // rows stay harmless meanwhile: records are never freed while the
  // program runs.
  rowsStale_ = true;
  if (isVisible()) RefreshUserGrid();
}

// Blocked signals and setModified(false) keep the dates written here from counting as typed, so
// editingFinished does not read them back.
void TUsersPage::ShowDates(double start, double end) {
  ShownStart = start;
  ShownEnd = end;
  for (auto [edit, date] : {std::pair{Ed_SDT, start}, std::pair{Ed_EDT, end}}) {
    QSignalBlocker block(edit);
    edit->setText(DateText(date));
    edit->setModified(false);
  }
}

void TUsersPage::TabsUsersChange() {
  if (reading_) {
    // Ignored while Refresh reads: the tab goes back to the period shown.
    QSignalBlocker block(TabsUsers);
    TabsUsers->setCurrentIndex(std::min(StatPeriod, 3));
    return;
  }
  StatPeriod = std::max(0, TabsUsers->currentIndex());
  // The dates show for periods 0 to 2 but can be edited only in period 2; the other periods show
  // dates computed below.
  const bool dates = StatPeriod <= 2;
  for (QWidget* w : std::initializer_list<QWidget*>{Ed_SDT, Ed_EDT, SbSCalend, SbECalend, Label23, Label12, SbRefresh,
                                                    CbShowUsersTicket})
    w->setVisible(dates);
  SbTicket->setVisible(!dates);
  for (QWidget* w : std::initializer_list<QWidget*>{Ed_SDT, Ed_EDT, SbSCalend, SbECalend})
    w->setEnabled(StatPeriod == 2);
  {
    // Removed with signals blocked, so TabUserGridChange does not fire for each removal.
    QSignalBlocker block(TabUserGrid);
    while (TabUserGrid->count() > 0) TabUserGrid->removeTab(0);
  }
  const double today = TodayDate();
  double start = 0, end = 0;
  switch (StatPeriod) {
    // The accounting month starts on AccountingDay. For example, with day 10 and today the 5th,
    // the start is the 10th of last month; with today the 15th, it is the 10th of this month.
    case 0: {
      end = today;
      const int b = Settings()->AccountingDay();
      const QDate now = DateOfWindowTime(today);
      QDate first(now.year(), now.month(), b);
      if (now.day() < b) first = first.addMonths(-1);
      start = WindowTimeOfDate(first);
      break;
    }
    case 1: start = end = today; break;
    case 2:
      // The first visit to the range shows today to today.
      if (RangeStart == 0 || RangeEnd == 0) RangeStart = RangeEnd = today;
      start = RangeStart;
      end = RangeEnd;
      if (Ed_SDT->isVisibleTo(window())) Ed_SDT->setFocus();
      break;
    // StatPeriod stays the tab index here; TabUserGridChange then sets 3 for the first sub-tab and
    // 4 for the second.
    default: {
      QSignalBlocker block(TabUserGrid);
      TabUserGrid->addTab(QStringLiteral("Использовано"));
      TabUserGrid->addTab(ToQt(LoadStr(1604)));
      TabUserGrid->setCurrentIndex(0);
      break;
    }
  }
  TabUserGrid->setVisible(StatPeriod >= 3);
  ShowDates(start, end);
  RefreshUserGrid();
}

void TUsersPage::TabUserGridChange() {
  // Sub-tab 1 gives period 4 and any other index gives 3; the first sub-tab is selected when the
  // tabs are built.
  StatPeriod = TabUserGrid->currentIndex() == 1 ? 4 : 3;
  RefreshUserGrid();
}

void TUsersPage::ClearUserRows() {
  // The grid is cleared first, because it points into userRows_.
  UserGrid->ClearData(false);
  userRows_.clear();
}

void TUsersPage::RefreshUserGrid() {
  rowsStale_ = false;
  // Kept as a key because the row objects die in the rebuild; the key finds the new row
  // afterwards.
  const RowKey key = KeyOf(CurrentRow());
  const ViewPlace place = KeepView();
  ClearUserRows();
  {
    RecursiveGuard lock(Records().hMutexUsers);
    for (const auto& owned : Records().UsersList) {
      t_user* u = owned.get();
      const bool ticket = u->AddRest.Ticket;
      // Ticket periods list only ticket users. Date periods list the other users, and ticket users
      // too when the box is checked.
      const bool listed = StatPeriod >= 3 ? ticket : (!ticket || CbShowUsersTicket->isChecked());
      if (!listed) continue;
      if (u->Deleted) {
        // A deleted user is listed only while it has non-zero counters for the period.
        const t_counters k = StatPeriod >= 3 ? u->PrepaidTicket.Cur : PeriodCounters(*u, StatPeriod);
        if (k == t_counters{}) continue;
      }
      GroupBlock* block = nullptr;
      for (auto& b : userRows_)
        if (!ShowGroups || b->GroupRow.Group()->Id == u->GroupId) {
          block = b.get();
          break;
        }
      if (!block) {
        tagGroupUsers* g = FindGroup(u->GroupId);
        // A user whose group is not found is not listed.
        if (!g) continue;
        auto b = std::make_unique<GroupBlock>();
        b->GroupRow.Kind = UserGridRow::kGroup;
        b->GroupRow.Record = g;
        b->TotalRow.Kind = UserGridRow::kGroupTotal;
        b->TotalRow.Record = g;
        block = b.get();
        userRows_.push_back(std::move(b));
      }
      auto row = std::make_unique<UserGridRow>();
      row->Kind = UserGridRow::kUser;
      row->Record = u;
      block->Users.push_back(std::move(row));
    }
  }
  UserGridBeforeUpdate();
  SortUserGrid();
  UserGridRow* current = nullptr;
  // The search skips rows if there was no current row before the rebuild.
  if (key.Kind >= 0)
    for (UserGridRow* row : GridRows())
      if (Matches(key, *row)) {
        current = row;
        break;
      }
  if (current) SetCurrentRowItem(current, place);
}

TUsersPage::ViewPlace TUsersPage::KeepView() const {
  // Whether the current row was in view, and the top row, for SetCurrentRowItem.
  return {UserGrid->CurrentRowInView(), UserGrid->TopRow()};
}

void TUsersPage::UserGridBeforeUpdate() {
  // Copies what the rows show under one short lock; painting reads the copies.
  RecursiveGuard lock(Records().hMutexUsers);
  GrandTotals = t_counters{};
  // Every group's totals and the grand total are summed before any text is made, so every total
  // row shows finished sums.
  for (auto& b : userRows_) {
    // Stored on the group record, where the block sort reads them.
    t_counters& totals = b->GroupRow.Group()->Totals;
    totals = t_counters{};
    for (auto& row : b->Users) {
      const t_user& u = *row->User();
      const t_counters k = StatPeriod >= 3 ? u.PrepaidTicket.Cur : PeriodCounters(u, StatPeriod);
      statlog::AddTo(totals, k);
      statlog::AddTo(GrandTotals, k);
    }
  }
  for (auto& b : userRows_) {
    MakeTotalRowTexts(b->GroupRow, {}, StatPeriod, TrafficUnit);
    for (auto& row : b->Users) MakeUserRowTexts(*row, StatPeriod, TrafficUnit, ShowGroups);
    MakeTotalRowTexts(b->TotalRow, b->GroupRow.Group()->Totals, StatPeriod, TrafficUnit);
    // Group totals sit indented under their users.
    b->TotalRow.Indent = 16;
  }
  MakeTotalRowTexts(grandTotalRow_, GrandTotals, StatPeriod, TrafficUnit);
}

void TUsersPage::FitUserColumns(bool now) {
  // A busy gateway changes a few rows' texts a second: only those are
  // measured again.
  const QFont base = UserGrid->font();
  const QFontMetrics captions(base);
  int heads[kUserGridCols] = {}, cells[kUserGridCols] = {};
  for (int c = 0; c < kUserGridCols; ++c) heads[c] = captions.horizontalAdvance(ToQt(LoadStr(c)));
  for (UserGridRow* row : GridRows()) {
    // Bold, the italic mask shifted by 1 and the indent shifted by 8 form one key, so any change
    // among them forces a re-measure. For example, bold, column 0 italic and indent 16 give 1 | 2
    // | 4096 = 4099. Seven columns' italic bits end below bit 8.
    const int style = (row->Bold ? 1 : 0) | row->Italic << 1 | row->Indent << 8;
    for (int c = 0; c < kUserGridCols; ++c) {
      const auto i = static_cast<size_t>(c);
      // An unchanged text and style reuse the cached width, so only changed cells are measured.
      if (row->MeasuredStyle != style || row->MeasuredText[i] != row->Text[i]) {
        row->MeasuredText[i] = row->Text[i];
        row->MeasuredWidth[i] =
            CellIndent(*row, c) + QFontMetrics(CellFont(base, *row, c)).horizontalAdvance(ToQt(row->Text[i]));
      }
      cells[c] = std::max(cells[c], row->MeasuredWidth[i]);
    }
    row->MeasuredStyle = style;
  }
  // A column follows its texts both ways. A width the administrator
  // dragged stays until the texts need another, unless it hides a text.
  int fit[kUserGridCols] = {};
  bool change = false;
  for (int c = 0; c < kUserGridCols; ++c) {
    fit[c] = std::max({kColWidths[c], UserGrid->ColWidthForText(c, true, heads[c]),
                       UserGrid->ColWidthForText(c, false, cells[c])});
    // A column changes when its fit moved or when its current width, possibly dragged, hides text.
    // A dragged wider width passes both tests and stays.
    change |= fit[c] != fitted_[c] || UserGrid->ColWidths(c) < fit[c];
  }
  if (!change) return;
  if (!now) {
    // Not from inside a paint: the new widths repaint the grid.
    if (!fitQueued_) {
      fitQueued_ = true;
      QMetaObject::invokeMethod(
          this,
          [this] {
            fitQueued_ = false;
            FitUserColumns(true);
          },
          Qt::QueuedConnection);
    }
    return;
  }
  for (int c = 0; c < kUserGridCols; ++c) {
    if (fit[c] != fitted_[c] || UserGrid->ColWidths(c) < fit[c]) UserGrid->SetColWidths(c, fit[c]);
    // Recorded for every column, so the next call compares against this fit.
    fitted_[c] = fit[c];
  }
}

void TUsersPage::SortUserGrid() {
  UserGridRow* current = CurrentRow();
  const ViewPlace place = KeepView();
  {
    // The names and counters may change under a worker meanwhile.
    RecursiveGuard lock(Records().hMutexUsers);
    // Blocks sort by their group's totals and name in SortColumn; users sort within their block by
    // their own counters for the period.
    std::sort(userRows_.begin(), userRows_.end(), [](const auto& a, const auto& b) {
      const tagGroupUsers* ga = a->GroupRow.Group();
      const tagGroupUsers* gb = b->GroupRow.Group();
      return CompareCounters(ga->Totals, ga->Name, gb->Totals, gb->Name, SortColumn) < 0;
    });
    const int period = StatPeriod;
    for (auto& b : userRows_)
      std::sort(b->Users.begin(), b->Users.end(), [period](const auto& a, const auto& b) {
        const t_user& ua = *a->User();
        const t_user& ub = *b->User();
        return CompareCounters(PeriodCounters(ua, period), ua.Name, PeriodCounters(ub, period), ub.Name,
                               SortColumn) < 0;
      });
  }
  // The rows are refilled in the new order, and the texts are remade for them.
  Refill();
  // The columns first: a horizontal bar they may bring lowers the view.
  UserGridBeforeUpdate();
  FitUserColumns(true);
  SetCurrentRowItem(current, place);
}

void TUsersPage::Refill() {
  UserGrid->ClearData(false);
  for (auto& b : userRows_) {
    // Group headings and group totals appear only with groups shown; totals and the grand total
    // only in date periods.
    if (ShowGroups) UserGrid->AddData(&b->GroupRow, false);
    for (auto& row : b->Users) UserGrid->AddData(row.get(), false);
    if (ShowGroups && StatPeriod <= 2) UserGrid->AddData(&b->TotalRow, false);
  }
  if (StatPeriod <= 2) UserGrid->AddData(&grandTotalRow_, false);
  // No sort hook on the grid: the page orders the rows itself.
  UserGrid->UpdateData();
}

void TUsersPage::SetCurrentRowItem(UserGridRow* row, const ViewPlace& place) {
  // A row that is not found (or null) gives index 0, the first row.
  int index = 0;
  for (int i = 0; i < UserGrid->DataRowCount(); ++i)
    if (UserGrid->Data(i) == row) index = i;
  if (UserGrid->DataRowCount() == 0) {
    // An empty grid still updates the buttons, here all disabled.
    UserGridClick();
    return;
  }
  // The administrator may be browsing with the scroll bar while the rows
  // re-sort every second: the view follows the current row only when that
  // row was in view.
  if (place.Follow) {
    UserGrid->SetDataRow(index);
  } else {
    UserGrid->SetTopRow(place.TopRow);
    // Keeps the remembered top row instead of scrolling to the current row.
    UserGrid->SetDataRow(index, false);
  }
}

UserGridRow* TUsersPage::CurrentRow() const {
  return static_cast<UserGridRow*>(UserGrid->Data(UserGrid->DataRow()));
}

std::vector<UserGridRow*> TUsersPage::GridRows() const {
  std::vector<UserGridRow*> rows;
  for (int i = 0; i < UserGrid->DataRowCount(); ++i) rows.push_back(static_cast<UserGridRow*>(UserGrid->Data(i)));
  return rows;
}

void TUsersPage::UserGridClick() {
  const UserGridRow* row = CurrentRow();
  // Date periods give statistics to any user row, ticket periods only to users holding a ticket.
  // Mail needs an address and a mailing service, and ending a session needs an open session.
  bool stat = false, speed = false, mail = false, end = false, disable = false, disabled = false;
  if (row && row->Kind == UserGridRow::kUser) {
    RecursiveGuard lock(Records().hMutexUsers);
    const t_user& u = *row->User();
    stat = StatPeriod <= 2 || u.PrepaidTicket.HasTicket;
    if (u.Deleted && StatPeriod <= 2) {
      // A user known only from the logs: its statistics and nothing else.
    } else {
      speed = disable = true;
      mail = !u.PostEmail.empty() && gateway_ && gateway_->Mailing();
      end = !u.SessionIps.empty();
      disabled = u.Disabled;
    }
  } else if (row && row->Kind != UserGridRow::kGroup) {
    stat = StatPeriod <= 2;
    speed = true;
  }
  N21->setEnabled(stat);
  SbStatistic->setEnabled(stat);
  N22->setEnabled(speed);
  SbSpeedMon->setEnabled(speed);
  N23->setEnabled(mail);
  SbMailMess->setEnabled(mail);
  N24->setEnabled(end);
  SbCloseSession->setEnabled(end);
  N25->setEnabled(disable);
  N25->setChecked(disabled);
  SbDisableUser->setEnabled(disable);
  bool ticket = false;
  if (row && row->Kind == UserGridRow::kUser) {
    RecursiveGuard lock(Records().hMutexUsers);
    // Ticket orders are offered only for ticket users that are not deleted.
    ticket = row->User()->AddRest.Ticket && !row->User()->Deleted;
  }
  N26->setEnabled(ticket);
  SbTicket->setEnabled(ticket);
}

void TUsersPage::TicketClick() {
  const UserGridRow* row = CurrentRow();
  if (!row || row->Kind != UserGridRow::kUser) return;
  // Created once and reused; each change it makes repaints the grid.
  if (!ticketForm_) {
    ticketForm_ = new TTicketForm(this);
    ticketForm_->SetChangedHook([this] { UserGrid->viewport()->update(); });
  }
  ticketForm_->ShowTicket(row->User());
}

void TUsersPage::SbPrintClick() {
  std::vector<UserRowRef> rows;
  for (const UserGridRow* r : GridRows())
    rows.push_back({r->Kind, r->User(), r->Group(), r->Kind == UserGridRow::kGrandTotal ? &GrandTotals : nullptr});
  ExportUsersToExcel(this, CopyUsersExport(rows, StatPeriod, TrafficUnit, FromQt(Ed_SDT->text()), FromQt(Ed_EDT->text())));
}

void TUsersPage::GridMouseDown(Qt::MouseButton button, int x, int y) {
  if (button != Qt::RightButton) return;
  int col = -1, row = -1;
  UserGrid->MouseToCell(x, y, col, row);  // the grid's own pixels
  // Data row i is grid row i + 1. Clicks on the header or below the last row open no menu.
  if (row < 1 || row - 1 >= UserGrid->DataRowCount()) return;
  UserGrid->SetDataRow(row - 1);
  // The right-clicked row becomes current first, so every menu action acts on it.
  PM2->popup(UserGrid->mapToGlobal(QPoint(x, y)));
}

void TUsersPage::SbShowGroupsClick() {
  ShowGroups = !ShowGroups;
  SbShowGroups->setChecked(ShowGroups);
  RefreshUserGrid();
}

void TUsersPage::RgTypeOutClick() {
  if (reading_) {
    // A click during a refresh read is undone, and the grid keeps its unit.
    RbTypeOut[TrafficUnit]->setChecked(true);  // the unit the grid still shows
    return;
  }
  TrafficUnit = CheckedUnit(RbTypeOut, TrafficUnit);
  UserGridBeforeUpdate();
  FitUserColumns(true);
  UserGrid->viewport()->update();
}

bool TUsersPage::Ed_DTExit(bool start) {
  // The date edit is ignored while a read runs; an invalid date leaves the range as it was and
  // returns false.
  if (reading_) return false;
  QLineEdit* edit = start ? Ed_SDT : Ed_EDT;
  const QDate d = EditToDate(edit);
  if (!d.isValid()) return false;
  (start ? RangeStart : RangeEnd) = WindowTimeOfDate(d);
  edit->setModified(false);
  return true;
}

void TUsersPage::SbCalendClick(bool start) {
  if (reading_) return;
  TCalendarForm calendar(window());
  calendar.ShowCalendar(start ? Ed_SDT : Ed_EDT, start ? &RangeStart : &RangeEnd);
}

void TUsersPage::SbRefreshClick() {
  // A refresh while one reads would start a second read inside the first.
  if (reading_) return;
  // Only the custom range reads its edits; the other periods compute their dates.
  if (StatPeriod == 2) {
    Ed_DTExit(true);
    Ed_DTExit(false);
  }
  if (StatPeriod <= 2) {
    // reading_ blocks tab, unit, date and refresh changes while the wait dialog pumps events.
    reading_ = true;
    TPlsWaitForm wait(window());
    RecalcStatistics(StatPeriod, &wait, RangeStart, RangeEnd);
    wait.hide();
    reading_ = false;
  }
  RefreshUserGrid();
}

void TUsersPage::N21Click() {
  UserGridRow* row = CurrentRow();
  // Checking the enabled state keeps a double click from opening a window the button would not
  // allow.
  if (!SbStatistic->isEnabled() || !row || row->Kind == UserGridRow::kGroup) return;
  TForm3* form = row->Kind == UserGridRow::kUser         ? row->User()->StatForm
                 : row->Kind == UserGridRow::kGroupTotal ? row->Group()->StatForm
                                                          : TotalStatForm;
  // A new window stores itself in the row's slot, so the next click raises it instead of opening
  // another.
  if (!form) form = new TForm3(window(), *row, Ed_SDT->text(), Ed_EDT->text(), ShownStart, ShownEnd);
  form->show();
  form->raise();
}

void TUsersPage::N22Click() {
  UserGridRow* row = CurrentRow();
  if (!row || row->Kind == UserGridRow::kGroup) return;
  TForm4* form = row->Kind == UserGridRow::kUser         ? row->User()->SpeedForm
                 : row->Kind == UserGridRow::kGroupTotal ? row->Group()->SpeedForm
                                                          : TotalSpeedForm;
  if (!form) form = new TForm4(window(), *row);
  form->show();
  form->raise();
}

void TUsersPage::N23Click() {
  const UserGridRow* row = CurrentRow();
  StatMailing* mailing = gateway_ ? gateway_->Mailing() : nullptr;
  if (!mailing || !row || row->Kind != UserGridRow::kUser) return;
  // Modal; the login is copied under the lock.
  TSendEmail form(*mailing, window());
  {
    RecursiveGuard lock(Records().hMutexUsers);
    form.SetUserLogin(row->User()->Login);
  }
  form.exec();
}

void TUsersPage::N24Click() {
  const UserGridRow* row = CurrentRow();
  if (!row || row->Kind != UserGridRow::kUser) return;
  const t_user* user = row->User();
  // As the connections tree ends a session: marked, and its connections
  // stopped; the housekeeping ends the marked sessions.
  RecursiveGuard lock(Records().hMutexUsers);
  for (const auto& client : Live().ClientsList)
    for (const auto& s : client->Sessions)
      if (s && s->User == user) {
        s->CloseRequest = 1;
        for (TProxyThread* c : s->Conns) c->StopConnection();
      }
}

void TUsersPage::N25Click() {
  UserGridRow* row = CurrentRow();
  if (!row || row->Kind != UserGridRow::kUser) return;
  // Sessions are ended first, so the change also applies to users who are connected right now.
  N24Click();
  conf_user copy;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    t_user& u = *row->User();
    // Toggles between 0 and 1.
    u.Disabled = u.Disabled ? 0 : 1;
    // The copy is taken under the lock and written to the file after the lock is released.
    copy = u;
  }
  // A password written into the file by hand stays there, and runs.
  TakeHandPassword(copy);
  saveError_.clear();
  if (!SaveUser(copy)) {
    saveError_ = QStringLiteral("Не удалось записать пользователя \"%1\" в %2: изменение действует до перезапуска.")
                     .arg(ToQt(copy.Login), ToQt(std::string(kIniFile)));
    QMessageBox::warning(window(), ToQt(kAppTitle), saveError_);
  } else {
    RecursiveGuard lock(Records().hMutexUsers);
    // Only a successful save copies the saved copy's password back into the record.
    row->User()->Password = copy.Password;
  }
  // The buttons are updated, and N25's check follows the new flag.
  UserGridClick();
  UserGrid->viewport()->update();
}

void TUsersPage::SbRecalcClick() {
  try {
    SpawnOptions o;
    o.argv = {paths::ExeDir() + "/Recalc"};
    // The pid is kept so OnSecond can reap the process after it ends.
    recalcPids_.push_back(SpawnDetached(o));
  } catch (const std::system_error&) {
    // Not started: nothing to report, as before.
  }
}

void TUsersPage::OnSecond() {
  for (auto it = recalcPids_.begin(); it != recalcPids_.end();) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs; an exit or an error drops the
    // pid.
    if (waitpid(*it, &status, WNOHANG) != 0)
      it = recalcPids_.erase(it);
    else
      ++it;
  }
  // Stale rows are not worth sorting: the rebuild on show sorts.
  if (StatsChanged.exchange(false) && !reading_ && !rowsStale_) SortUserGrid();
}

void TUsersPage::DrawSpeedGraphs() {
  // Gathered under the lock and drawn after it, so drawing never holds the users mutex; windows of
  // deleted users and groups are skipped.
  std::vector<TForm4*> open;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    for (const auto& u : Records().UsersList)
      if (u->SpeedForm && !u->Deleted) open.push_back(u->SpeedForm);
    for (const auto& g : Records().GroupsList)
      if (g->SpeedForm && !g->Deleted) open.push_back(g->SpeedForm);
  }
  if (TotalSpeedForm) open.push_back(TotalSpeedForm);
  for (TForm4* f : open) f->DrawSpeedGraph();
}

void TUsersPage::CloseUserWindows() {
  // Covers users, groups, retired groups and both total windows; they are closed after the lock is
  // released.
  std::vector<QWidget*> open;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    for (const auto& u : Records().UsersList) {
      if (u->StatForm) open.push_back(u->StatForm);
      if (u->SpeedForm) open.push_back(u->SpeedForm);
    }
    AddGroupWindows(Records().GroupsList, open);
    AddGroupWindows(Records().RetiredGroups, open);
  }
  if (TotalStatForm) open.push_back(TotalStatForm);
  if (TotalSpeedForm) open.push_back(TotalSpeedForm);
  for (QWidget* w : open) w->close();
}

}  // namespace qv
