/*
 * Builds and runs the statistics window for one users-page row: a tool row, a date row with unit
 * buttons, and a five-column grid whose texts, captions and sort order come from this window's own
 * methods. RefreshStat reads the current level. Days or hours are read on a worker thread and
 * handed back through a queued call to TakeDaysRead; hosts and URLs are read in place under the
 * wait dialog. ShowRead then fills the grid and takes the list's last entry as the total row. The
 * forward and back buttons move ViewLevel between 0, 1 and 2, and LevelDate picks the period pair
 * at level 0 and the level pair deeper. Closing cancels and joins a pending days read; during an
 * in-place read the close waits until ShowRead sees CancelRead.
 */
#include "main/pages/users/page_controls.h"
#include "main/pages/users/stat_form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QMetaObject>
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "core/accounting.h"
#include "main/export/excel_export.h"
#include "core/config/config_values.h"
#include "core/match.h"
#include "core/statistics.h"
#include "core/statlog.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "main/editor/filter_editor.h"
#include "main/widgets/calendar_form.h"
#include "main/widgets/dgrid.h"
#include "main/widgets/pls_wait_form.h"
#include "main/widgets/qt_text.h"
#include "main/window/export_box.h"
#include "main/window/localize.h"
#include "platform/clock.h"
#include "platform/sync.h"

namespace qv {
namespace {

// The least widths. The figures' columns widen where their captions or
// figures need more; the name column takes the room they leave.
constexpr int kColWidths[5] = {299, 73, 75, 67, 64};

// A day row's start is a whole day number, so its time of day is zero; an hour row's start carries
// h/24 of a day and so a nonzero time.
bool HasTimeOfDay(double t) { return statlog::MomentOf(t).Ms != 0; }

// Shows only the date part of a window time, in the locale's short form; used for the date edits
// and for the title.
QString ShortDate(double t) { return QLocale().toString(DateOfWindowTime(t), QLocale::ShortFormat); }

// Splits the milliseconds since midnight into hours (wrapped at 24) and minutes. For example,
// 48600000 ms gives 48600000 / 3600000 = 13 and 48600000 / 60000 % 60 = 30, so the text is
// "13:30".
std::string HourText(double t) {
  const int64_t ms = statlog::MomentOf(t).Ms;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(ms / 3600000 % 24), static_cast<int>(ms / 60000 % 60));
  return buf;
}

// The start of a day or hour row, from the readers' own names
// ("dd.mm.yyyy" or "dd.mm.yyyy h:00:00"); -1 when the name is none of them.
double RowStart(const std::string& name, bool hours) {
  int d = 0, m = 0, y = 0, h = 0;
  // sscanf counts the fields it matched: 3 for a day name and 4 for an hour name. For "dd.mm.yyyy
  // 14:00:00" h is 14, and the start is the day plus 14/24 ≈ 0.583.
  const int n = std::sscanf(name.c_str(), "%2d.%2d.%4d %d:00:00", &d, &m, &y, &h);
  // Any other row name gives -1; Compare then treats the row as unordered, and SbForvardClick
  // starts its level at 0.
  if (n < 3) return -1;
  const double day = static_cast<double>(statlog::DayOf({y, m, d}));
  return hours ? day + h / 24.0 : day;
}

// Divides LocalNow by the seconds in a day and shifts by kUnixEpochDay onto the day scale DayOf
// uses, so the fraction is the time of day. The ticket period uses this to end at the current
// moment.
double Now() { return static_cast<double>(LocalNow()) / 86400.0 + static_cast<double>(statlog::kUnixEpochDay); }

}  // namespace

// The widgets are built first, then the period is chosen. Register(true) runs before the first
// read, so the page finds this window while it loads. FitWindowWidth runs once here with an empty
// TotalRow and once more after the first figures arrive.
TForm3::TForm3(QWidget* owner, const UserGridRow& row, const QString& startText, const QString& endText,
               double pageStart, double pageEnd)
    : QWidget(owner, Qt::Window) {
  setObjectName(QStringLiteral("Form3"));
  setAttribute(Qt::WA_DeleteOnClose);
  resize(607, 348);
  RowKind = row.Kind;  // 1 user, 2 group (its total row), 3 total
  RowRecord = row.Record;

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* panel1 = new QWidget(this);
  auto* row1 = new QHBoxLayout(panel1);
  row1->setContentsMargins(2, 1, 2, 1);
  SbBack = ToolButton(panel1, "SbBack", QStyle::SP_ArrowBack, 806);
  SbForvard = ToolButton(panel1, "SbForvard", QStyle::SP_ArrowForward, 807);
  SbPrint = ToolButton(panel1, "SbPrint", QStyle::SP_FileIcon, 923);
  // The export takes the rows in the grid's current (sorted) order, then the total row, together
  // with the title, the level and the unit.
  connect(SbPrint, &QToolButton::clicked, this, [this] {
    StatisticsExport e{FromQt(windowTitle()), ViewLevel, TrafficUnit, {}, TotalRow};
    for (const Row* r : Rows()) e.Rows.push_back(r->Stat);
    ExportStatisticsToExcel(this, e);
  });
  EdHostFlt = new QLineEdit(panel1);
  EdHostFlt->setObjectName(QStringLiteral("EdHostFlt"));
  EdHostFlt->setReadOnly(true);
  SbAddFlt = ToolButton(panel1, "SbAddFlt", QStyle::SP_FileDialogNewFolder, 808);
  // Disabled until GridClick puts a host or URL name into EdHostFlt.
  SbAddFlt->setEnabled(false);
  connect(SbAddFlt, &QToolButton::clicked, this, [this] { SbAddFltClick(); });
  row1->addWidget(SbBack);
  row1->addWidget(SbForvard);
  row1->addWidget(SbPrint);
  row1->addWidget(EdHostFlt, 1);
  row1->addWidget(SbAddFlt);
  layout->addWidget(panel1);

  auto* panel2 = new QWidget(this);
  auto* row2 = new QHBoxLayout(panel2);
  row2->setContentsMargins(4, 1, 4, 1);
  Ed_SDT = new QLineEdit(panel2);
  Ed_SDT->setObjectName(QStringLiteral("Ed_SDT"));
  Ed_EDT = new QLineEdit(panel2);
  Ed_EDT->setObjectName(QStringLiteral("Ed_EDT"));
  for (QLineEdit* e : {Ed_SDT, Ed_EDT}) e->setFixedWidth(80);
  SbSCalend = ToolButton(panel2, "SbSCalend", QStyle::SP_FileDialogContentsView, 54);
  SbECalend = ToolButton(panel2, "SbECalend", QStyle::SP_FileDialogContentsView, 54);
  SbRefresh = ToolButton(panel2, "SbRefresh", QStyle::SP_BrowserReload, 53);
  auto* fromCaption = new QLabel(ToQt(LoadStr(55)), panel2);
  auto* toCaption = new QLabel(ToQt(LoadStr(56)), panel2);
  NameByCaption(fromCaption, Ed_SDT);
  NameByCaption(toCaption, Ed_EDT);
  row2->addWidget(fromCaption);
  row2->addWidget(Ed_SDT);
  row2->addWidget(SbSCalend);
  row2->addWidget(toCaption);
  row2->addWidget(Ed_EDT);
  row2->addWidget(SbECalend);
  row2->addWidget(SbRefresh);
  MakeUnitButtons(panel2, RbTypeOut);
  for (QRadioButton* b : RbTypeOut) {
    row2->addWidget(b);
    connect(b, &QRadioButton::clicked, this, [this] { RbTypeOutClick(); });
  }
  row2->addStretch(1);
  layout->addWidget(panel2);

  Grid = new TDGrid(this);
  Grid->setObjectName(QStringLiteral("Grid"));
  Grid->SetColCount(5);
  for (int i = 0; i < 5; ++i) Grid->SetColWidths(i, kColWidths[i]);
  Grid->SetOptions(Grid->Options() | goTotalRow | goColSizing);
  Grid->SetSelectCol(0);
  // Header cells get the level's caption. The total row is drawn from TotalRow, data cells from
  // their Row's Stat, and a cell with no data stays empty.
  const auto text = [this](const TDGridDataCell& cell) {
    if ((cell.State & gdFixed) && !(cell.State & gdTotalRow)) return Caption(cell.Col);
    const st* s = (cell.State & gdTotalRow) ? &TotalRow : cell.Data ? &static_cast<Row*>(cell.Data)->Stat : nullptr;
    return s ? CellText(cell.Col, *s) : QString();
  };
  Grid->OnDrawCell = [text](TDGrid&, TDGridDataCell& cell, QPainter& p) {
    p.drawText(cell.Rect.adjusted(2, 0, 0, 0), Qt::AlignVCenter | Qt::TextSingleLine, text(cell));
  };
  Grid->OnCellText = [text](TDGrid&, const TDGridDataCell& cell) { return text(cell); };
  Grid->OnSortCompare = [this](TDGrid&, int col, void* a, void* b) {
    // A cell without data compares equal, so it never moves.
    if (!a || !b) return 0;
    return Compare(col, *static_cast<Row*>(a), *static_cast<Row*>(b));
  };
  // Picking a column re-sorts the rows by it through OnSortCompare.
  Grid->OnChangeSelectCol = [](TDGrid& g, int) { g.SortData(); };
  Grid->OnClick = [this](TDGrid&) { GridClick(); };
  // A double click goes one level deeper, like the forward button.
  Grid->OnDblClick = [this](TDGrid&) { SbForvardClick(); };
  layout->addWidget(Grid, 1);

  Wait = new TPlsWaitForm(this);
  timer1_ = new QTimer(this);
  // Every 250 ms; while DatesEdited is set, the toggle makes the button flash twice a second.
  timer1_->start(250);
  // The refresh button blinks while an edited date waits for it.
  connect(timer1_, &QTimer::timeout, this, [this] {
    if (DatesEdited) SbRefresh->setAutoRaise(!SbRefresh->autoRaise());
  });
  connect(SbBack, &QToolButton::clicked, this, [this] { SbBackClick(); });
  connect(SbForvard, &QToolButton::clicked, this, [this] { SbForvardClick(); });
  connect(SbRefresh, &QToolButton::clicked, this, [this] { SbRefreshClick(); });
  connect(SbSCalend, &QToolButton::clicked, this, [this] { SbCalendClick(true); });
  connect(SbECalend, &QToolButton::clicked, this, [this] { SbCalendClick(false); });
  for (QLineEdit* e : {Ed_SDT, Ed_EDT}) {
    // Typed, or written by the date picker: Refresh blinks until pressed.
    connect(e, &QLineEdit::textChanged, this, [this] { DatesEdited = true; });
    connect(e, &QLineEdit::editingFinished, this, [this, e] {
      // Cleared first: the box of a wrong date takes the focus away again.
      if (!e->isModified()) return;
      e->setModified(false);
      Ed_DTExit(e == Ed_SDT);
    });
  }

  // Date-tab periods take the page's dates. Ticket periods are set below instead.
  if (StatPeriod < 3) {
    // Text typed into the page's edits that is no date: the page's period.
    const QDate s = QLocale().toDate(startText, QLocale::ShortFormat);
    const QDate e = QLocale().toDate(endText, QLocale::ShortFormat);
    PeriodStart = s.isValid() ? WindowTimeOfDate(s) : pageStart;
    PeriodEnd = e.isValid() ? WindowTimeOfDate(e) : pageEnd;
  }
  // A ticket user's window covers the ticket's span, from its opening to now, so the date controls
  // are disabled and a refresh keeps that span.
  if (RowKind == UserGridRow::kUser && StatPeriod >= 3) {
    TicketPeriod = true;
    {
      // The user record is shared with workers, so its ticket is read under the users mutex.
      RecursiveGuard lock(Records().hMutexUsers);
      PeriodStart = static_cast<t_user*>(RowRecord)->PrepaidTicket.DateOpen;
    }
    PeriodEnd = Now();
    for (QWidget* w : std::initializer_list<QWidget*>{SbSCalend, SbECalend, Ed_SDT, Ed_EDT}) w->setEnabled(false);
  }
  Register(true);
  ViewLevel = 0;
  FitWindowWidth();
  RefreshStat();
}

// Sums the least name width, the vertical scroll bar and both frames. To that it adds, for each
// figure column, its widest need over all four units, so switching the unit never forces a wider
// window. The sum is capped at the screen's available width, and the window never shrinks.
void TForm3::FitWindowWidth() {
  // Wide enough for the least name column beside the figures in any unit.
  int wide = kColWidths[0] + Grid->verticalScrollBar()->sizeHint().width() + 2 * Grid->frameWidth();
  for (int c = 1; c < 5; ++c) {
    int most = 0;
    for (int unit = 0; unit < 4; ++unit) most = std::max(most, FigureColWidth(c, unit));
    wide += most;
  }
  if (const QScreen* screen = this->screen()) wide = std::min(wide, screen->availableGeometry().width());
  resize(std::max(width(), wide), height());
}

// A days read on its thread: what it gives, and its cancel.
struct TForm3::DaysRead {
  // Its Cancel is what the destructor and closeEvent use to end the read early.
  HeadlessProgress Progress;
  std::vector<st> List;
  // The dates the read was started with; ShowRead gets these, not whatever the edits hold by then.
  double Start = 0, End = 0;
};

TForm3::~TForm3() {
  // Cancelling before the join keeps the join from waiting out the whole read. Once joined, the
  // thread can no longer touch this window.
  if (daysRead_) {
    daysRead_->Progress.Cancel();  // stops before its next day
    reader_.join();
  }
  Register(false);
}

void TForm3::Register(bool on) {
  // Stores or clears this window in the row's slot (the user's or group's StatForm, or
  // TotalStatForm). N21Click on the users page looks in that slot before it opens a new window.
  RegisterRowWindow(RowKind, RowRecord, this, on, &t_user::StatForm, &tagGroupUsers::StatForm, TotalStatForm);
}

// Returns a reference, so Ed_DTExit and the calendar write straight into the pair the current
// level reads: which 0 is the start and anything else the end.
double& TForm3::LevelDate(int which) {
  if (ViewLevel == 0) return which == 0 ? PeriodStart : PeriodEnd;
  return which == 0 ? LevelStart : LevelEnd;
}

void TForm3::RefreshStat() {
  // A second read inside the first (a refresh or level change asked while
  // the progress dialog pumps messages) is not started.
  if (Reading) return;
  const double start = LevelDate(0), end = LevelDate(1);
  std::string extra;
  // Deeper levels add to the title: the hour's range when the level is one hour row (start equal
  // to end), for example 14:00-15:00, since 1/24 of a day is one hour, and at the URLs level the
  // host.
  if (ViewLevel > 0) {
    if (LevelStart == LevelEnd && HasTimeOfDay(LevelStart))
      extra = LoadStr(809) + "- " + HourText(LevelStart) + "-" + HourText(LevelStart + 1.0 / 24) + ".";
    if (ViewLevel == 2 && !SelHost.empty()) extra += " " + LoadStr(830) + "- \"" + SelHost + "\".";
  }
  Ed_SDT->setText(ShortDate(start));
  Ed_EDT->setText(ShortDate(end));
  std::string caption = LoadStr(822);
  {
    // Names and ticket ids belong to records that workers change, so they are read under the users
    // mutex.
    RecursiveGuard lock(Records().hMutexUsers);
    if (RowKind == UserGridRow::kUser) {
      const t_user& u = *static_cast<t_user*>(RowRecord);
      caption += " " + LoadStr(831) + " \"" + u.Name + "\" ";
      if (TicketPeriod) caption += LoadStr(832) + std::to_string(u.PrepaidTicket.TicketId) + " ";
    } else if (RowKind == 2) {
      caption += " " + LoadStr(833) + " \"" + static_cast<tagGroupUsers*>(RowRecord)->Name + "\" ";
    } else {
      caption += " " + LoadStr(834) + " ";
    }
  }
  const QString s = ShortDate(start), e = ShortDate(end);
  QString title = ToQt(caption);
  // Two dates when start and end fall on different days, one date otherwise.
  if (statlog::MomentOf(start).Day != statlog::MomentOf(end).Day)
    title += ToQt(LoadStr(820)) + s + ToQt(LoadStr(821)) + e;
  else
    title += ToQt(LoadStr(819)) + s;
  if (!extra.empty()) title += QStringLiteral(" (") + ToQt(extra) + QStringLiteral(")");
  setWindowTitle(title);

  // A refresh consumes the pending date edits, so the blinking stops and the button returns to its
  // resting look.
  DatesEdited = false;
  SbRefresh->setAutoRaise(true);
  // Both moves stay disabled until ShowRead, so no level change can start while a read is under
  // way.
  SbBack->setEnabled(false);
  SbForvard->setEnabled(false);
  // The grid holds raw pointers into rows_, so it is emptied before they are freed.
  Grid->ClearData(false);
  rows_.clear();
  std::vector<st> list;
  Reading = true;
  StatWho who;
  who.Kind = RowKind;
  if (RowKind == UserGridRow::kUser) who.User = static_cast<const t_user*>(RowRecord);
  if (RowKind == 2) who.Group = static_cast<const tagGroupUsers*>(RowRecord);
  if (ViewLevel == 0) {
    // A month of a large office's logs takes a while: the window shows at
    // once and takes the rows when the thread is done.
    setCursor(Qt::BusyCursor);
    // Shared between the thread and the queued call. daysRead_ marks the read that is current, so
    // TakeDaysRead ignores one that was taken already.
    auto read = std::make_shared<DaysRead>();
    read->Start = start;
    read->End = end;
    daysRead_ = read;
    reader_ = std::thread([this, read, who] {
      ReadDaysStat(who, read->List, read->Start, read->End, &read->Progress);
      // Dropped with the window; the destructor waits for this thread.
      QMetaObject::invokeMethod(this, [this, read] { TakeDaysRead(read); }, Qt::QueuedConnection);
    });
    // The rows arrive later through TakeDaysRead; the window stays usable meanwhile.
    return;
  }
  // Hosts and URLs are read in place, while the wait dialog keeps the window responsive.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  ReadSitesStat(ViewLevel == 2, who, Wait, list, ViewLevel == 2 ? std::string_view(SelHost) : std::string_view(),
                start, end);
  if (CancelRead) Wait->Cancel();  // asked to close before the read began
  QApplication::restoreOverrideCursor();
  ShowRead(std::move(list), start, end);
}

void TForm3::TakeDaysRead(std::shared_ptr<DaysRead> read) {
  // FinishReading and the queued call may both arrive. Whichever comes second finds daysRead_
  // reset and does nothing.
  if (read != daysRead_) return;  // taken already
  // The queued call is the thread's last step, so this join returns at once. From FinishReading it
  // waits for the read to end.
  reader_.join();
  daysRead_.reset();
  unsetCursor();
  ShowRead(std::move(read->List), read->Start, read->End);
}

void TForm3::FinishReading() {
  if (daysRead_) TakeDaysRead(daysRead_);
}

// Takes the list by value so the rows can be moved out of it into rows_.
void TForm3::ShowRead(std::vector<st> list, double start, double end) {
  Reading = false;
  if (CancelRead) {
    // A close was asked during the read. Reading is now false, so closeEvent accepts this close.
    close();
    return;
  }
  SbForvard->setEnabled(ViewLevel < 2);
  SbBack->setEnabled(ViewLevel > 0);
  TotalRow = st{};
  // The reader's last entry is the total; an empty list leaves TotalRow zeroed.
  if (!list.empty()) {
    TotalRow = list.back();
    list.pop_back();
  }
  // Start and end on the same day mean the level-0 rows are hours, so their names carry an hour
  // field.
  const bool hours = statlog::MomentOf(start).Day == statlog::MomentOf(end).Day;
  for (st& s : list) {
    auto row = std::make_unique<Row>();
    // Only day and hour rows keep a start; host and URL rows sort by name instead.
    row->Start = ViewLevel == 0 ? RowStart(s.Name, hours) : 0;
    row->Stat = std::move(s);
    Grid->AddData(row.get(), false);
    rows_.push_back(std::move(row));
  }
  Grid->UpdateData();
  FitColumns();
  if (!widthFitted_) {
    // The window's first figures: as wide as they need.
    widthFitted_ = true;
    FitWindowWidth();
  }
  // With no rows, GridClick is called directly so the host edit and the add button are updated.
  if (Grid->DataRowCount() > 0)
    Grid->SetDataRow(0);
  else
    GridClick();
}

QString TForm3::Caption(int col) const {
  static constexpr int kDays[5] = {815, 816, 810, 811, 812};
  int id = kDays[col];
  // Deeper levels replace the first two captions: column 1 always gets one caption, while column 0
  // gets one at the hosts level and another at the URLs level.
  if (ViewLevel > 0 && col <= 1) id = col == 1 ? 818 : ViewLevel == 1 ? 817 : 825;
  return ToQt(LoadStr(id));
}

int TForm3::FigureColWidth(int col, int unit) const {
  // The total row holds the largest time and traffic; speeds and shares
  // are each row's own.
  const QFontMetrics fm(Grid->font());
  // The total row is measured for every column; columns 1 and 4 also measure every row.
  int cells = fm.horizontalAdvance(CellText(col, TotalRow, unit));
  if (col == 1 || col == 4)
    for (const Row* row : Rows()) cells = std::max(cells, fm.horizontalAdvance(CellText(col, row->Stat, unit)));
  // The widest of the least width, the caption's need and the figures' need.
  return std::max({kColWidths[col], Grid->ColWidthForText(col, true, fm.horizontalAdvance(Caption(col))),
                   Grid->ColWidthForText(col, false, cells)});
}

void TForm3::FitColumns() {
  // Each level and unit is fitted afresh from the least widths.
  for (int c = 0; c < 5; ++c) {
    Grid->SetColCaption(c, Caption(c));
    // Column 0 is sized separately in FitNameColumn, after the figure widths are known.
    if (c > 0) Grid->SetColWidths(c, FigureColWidth(c, TrafficUnit));
  }
  FitNameColumn();
}

void TForm3::FitNameColumn() {
  // The names take what the figures leave while the window shows, never
  // less than their least width: a narrow window scrolls sideways.
  int others = 0;
  for (int c = 1; c < 5; ++c) others += Grid->ColWidths(c);
  // A hidden grid has no useful viewport width, so room is 0 and the least width applies.
  const int room = Grid->isVisible() ? Grid->viewport()->width() - others : 0;
  Grid->SetColWidths(0, std::max(room, kColWidths[0]));
  // The caption may still need more than that.
  Grid->WidenForText(0, true, QFontMetrics(Grid->font()).horizontalAdvance(Caption(0)));
}

void TForm3::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  FitColumns();
}

void TForm3::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // Grid is null until the constructor creates it.
  if (Grid) FitNameColumn();  // the figures are as wide at any size
}

QString TForm3::CellText(int col, const st& s) const { return CellText(col, s, TrafficUnit); }

QString TForm3::CellText(int col, const st& s, int unit) const {
  switch (col) {
    case 0: return ToQt(s.Name);
    case 1:
      // Level 0 shows the row's time, formatted from milliseconds; deeper levels show a speed
      // there.
      if (ViewLevel == 0) return ToQt(MsToHms(s.TimeMs));
      return ToQt(StatSpeedText(s));  // the workbook shows the same texts
    case 2: return ToQt(FormatTraffic(unit, true, s.BytesOut));
    case 3: return ToQt(FormatTraffic(unit, true, s.BytesIn));
    case 4: return ToQt(StatShareText(s));
    default: return {};
  }
}

// Figure columns sort largest first. Ties and column 0 go by name at deeper levels, and by start
// at level 0 so days and hours keep their time order. A row with start -1 compares equal to every
// row.
int TForm3::Compare(int col, const Row& a, const Row& b) const {
  // For example, larger(5, 3) gives -1, so the row holding 5 comes first.
  auto larger = [](auto x, auto y) { return x > y ? -1 : x < y ? 1 : 0; };
  int c = 0;
  switch (col) {
    case 1: c = larger(a.Stat.TimeMs, b.Stat.TimeMs); break;
    case 2: c = larger(a.Stat.BytesOut, b.Stat.BytesOut); break;
    case 3: c = larger(a.Stat.BytesIn, b.Stat.BytesIn); break;
    case 4: c = larger(a.Stat.Share, b.Stat.Share); break;
    default: break;
  }
  if (c != 0) return c;
  if (ViewLevel > 0) return CompareNames(a.Stat.Name, b.Stat.Name);
  if (a.Start < 0 || b.Start < 0) return 0;
  return a.Start < b.Start ? -1 : a.Start > b.Start ? 1 : 0;
}

const TForm3::Row* TForm3::CurrentItem() const { return static_cast<const Row*>(Grid->Data(Grid->DataRow())); }

// The rows in the grid's order, which after sorting differs from rows_.
std::vector<const TForm3::Row*> TForm3::Rows() const {
  std::vector<const Row*> rows;
  for (int i = 0; i < Grid->DataRowCount(); ++i) rows.push_back(static_cast<const Row*>(Grid->Data(i)));
  return rows;
}

// From level 0 the chosen day or hour becomes a one-moment level (LevelStart equal to LevelEnd);
// with no row the level covers the whole period. From level 1 the chosen row's name becomes
// SelHost, and no row gives an empty host.
void TForm3::SbForvardClick() {
  if (Reading || ViewLevel >= 2) return;
  const Row* row = CurrentItem();
  ++ViewLevel;
  if (ViewLevel == 1) {
    if (row) {
      LevelStart = LevelEnd = row->Start < 0 ? 0 : row->Start;
    } else {
      LevelStart = PeriodStart;
      LevelEnd = PeriodEnd;
    }
  } else {
    SelHost = row ? row->Stat.Name : std::string();
  }
  RefreshStat();
}

// Stops at 0. Level 0 reads PeriodStart and PeriodEnd again, which the deeper levels never change.
void TForm3::SbBackClick() {
  if (Reading) return;
  ViewLevel = std::max(0, ViewLevel - 1);
  RefreshStat();
}

// An invalid date changes nothing and returns false; a valid one goes into the current level's
// pair.
bool TForm3::Ed_DTExit(bool start) {
  QLineEdit* edit = start ? Ed_SDT : Ed_EDT;
  // Read once: the box of a wrong date takes the focus, and the edit's
  // own leaving must not read it again.
  edit->setModified(false);
  const QDate d = EditToDate(edit);
  if (!d.isValid()) return false;
  LevelDate(start ? 0 : 1) = WindowTimeOfDate(d);
  return true;
}

void TForm3::SbRefreshClick() {
  if (Reading) return;
  // Both edits are read first, so typed dates count even if the focus never left them.
  Ed_DTExit(true);
  Ed_DTExit(false);
  RefreshStat();
}

void TForm3::SbCalendClick(bool start) {
  TCalendarForm calendar(this);
  // The picker gets the edit and a reference to the level's date.
  calendar.ShowCalendar(start ? Ed_SDT : Ed_EDT, &LevelDate(start ? 0 : 1));
}

void TForm3::RbTypeOutClick() {
  // A new unit needs no re-read: only the figure texts and their column widths change.
  TrafficUnit = CheckedUnit(RbTypeOut, TrafficUnit);
  FitColumns();
  Grid->viewport()->update();
}

void TForm3::GridClick() {
  const Row* row = CurrentItem();
  // Level 0 rows are days, not hosts, so the edit stays empty there.
  EdHostFlt->setText(ViewLevel > 0 && row ? ToQt(row->Stat.Name) : QString());
  SbAddFlt->setEnabled(!EdHostFlt->text().isEmpty());
}

void TForm3::SbAddFltClick() {
  const Row* row = CurrentItem();
  if (ViewLevel < 1 || !row) return;
  // Users pass their login, group totals their group id, and the total row neither.
  QuickAddTarget target{RowKind, {}, 0};
  {
    RecursiveGuard lock(Records().hMutexUsers);
    if (RowKind == UserGridRow::kUser) target.login = static_cast<const t_user*>(RowRecord)->Login;
    if (RowKind == UserGridRow::kGroupTotal) target.groupId = static_cast<const tagGroupUsers*>(RowRecord)->Id;
  }
  // A host at the hosts level, a URL at the URLs level.
  FormFilter(this).AddFromMonitor(row->Stat.Name, ViewLevel == 1 ? 1 : 0, target);
}

void TForm3::closeEvent(QCloseEvent* e) {
  // Set first, so an in-place read that ends after this point closes the window from ShowRead.
  CancelRead = true;
  if (daysRead_) {
    // The days reader stops before its next day: the window closes now.
    daysRead_->Progress.Cancel();
    reader_.join();
    daysRead_.reset();
    Reading = false;
  }
  if (Reading) {
    // The reader stops at its next check; RefreshStat then closes.
    Wait->Cancel();
    e->ignore();
    return;
  }
  Register(false);
  // The grid is emptied before rows_ is freed, because it points into rows_.
  Grid->ClearData(false);
  rows_.clear();
  e->accept();
}

}  // namespace qv
