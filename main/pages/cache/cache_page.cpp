/*
 * Shows the cache as a grid with a toolbar and two statistics lines above it. Each grid row is a
 * pointer into snapshot_, the copy CopyCacheList returns. The copy is taken when the page is shown
 * and dropped, after the rows, when it is hidden or refreshed. The toolbar buttons, the grid's
 * keys and the right-click menu all call the same handlers, which act on the grid's current data
 * row. The fonts of the time columns and their captions are fitted to each column's room and kept
 * until that room or the grid's font changes.
 */
#include "main/pages/cache/cache_page.h"

#include <QCursor>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QRegularExpression>
#include <QStyle>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "core/cache_traffic.h"
#include "core/strings.h"
#include "main/widgets/dgrid.h"
#include "main/widgets/fitting_font.h"
#include "main/widgets/qt_text.h"

namespace qv {

CachePage::CachePage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("TabCachGrid"));
  // Opens a written view file with the desktop's handler for local files; ViewCacheObject goes
  // through this member, not through QDesktopServices directly.
  opener_ = [](const std::string& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path))); };
  // Picture buttons with their texts as hints, so that the statistics lines
  // beside them have the room of their largest figures.
  auto tool = [this](const char* name, QStyle::StandardPixmap icon, int text, std::function<void()> action) {
    auto* b = new QToolButton(this);
    b->setObjectName(QString::fromLatin1(name));
    b->setIcon(style()->standardIcon(icon));
    // simplified() turns the run of blanks before the key hint into one blank, so the hint keeps
    // the key while the accessible name below drops it.
    b->setToolTip(ToQt(LoadStr(text)).simplified());
    // What a screen reader says: the text without the key hint it carries
    // after a run of blanks.
    b->setAccessibleName(ToQt(LoadStr(text)).split(QRegularExpression(QStringLiteral("\\s{2,}"))).first());
    b->setAutoRaise(true);
    // Connected with the page as context, so the action is dropped together with the page.
    connect(b, &QToolButton::clicked, this, std::move(action));
    return b;
  };
  auto* bar = new QHBoxLayout;
  bar->addWidget(tool("SbCachView", QStyle::SP_FileDialogInfoView, 116, [this] { ViewCacheObject(); }));
  bar->addWidget(tool("SbCachFind", QStyle::SP_FileDialogContentsView, 117, [this] { SbCachFindClick(); }));
  bar->addWidget(tool("SbCachFindNext", QStyle::SP_ArrowForward, 118, [this] { SbCachFindNextClick(); }));
  bar->addWidget(tool("SbCachDelete", QStyle::SP_TrashIcon, 119, [this] { SbCachDeleteClick(); }));
  bar->addWidget(tool("SbCachRefresh", QStyle::SP_BrowserReload, 53, [this] { SbCachRefreshClick(); }));
  statDisk_ = new QLabel(this);
  statDisk_->setObjectName(QStringLiteral("LbCachStatDisk"));
  stat_ = new QLabel(this);
  stat_->setObjectName(QStringLiteral("LbCachStat"));
  auto* lines = new QVBoxLayout;  // the two statistics lines, one over the other
  lines->setSpacing(0);
  lines->addWidget(statDisk_);
  lines->addWidget(stat_);
  bar->addSpacing(8);
  bar->addLayout(lines, 1);
  // The reset button carries its text rather than a picture.
  auto* reset = new QToolButton(this);
  reset->setObjectName(QStringLiteral("SbCashResetStat"));
  reset->setText(ToQt(LoadStr(926)));
  reset->setAutoRaise(true);
  connect(reset, &QToolButton::clicked, this, [this] { SbCashResetStatClick(); });
  bar->addWidget(reset);

  grid_ = new TDGrid(this);
  grid_->setObjectName(QStringLiteral("SGCach"));
  grid_->SetColCount(kCacheColumns);
  // The time columns keep these widths: their texts are drawn narrower
  // where the font needs more (TimeFont).
  static const int kWidths[kCacheColumns] = {220, 61, 92, 85, 85, 85};
  // kWidths must have exactly kCacheColumns entries, one per column in grid order.
  for (int i = 0; i < kCacheColumns; ++i) grid_->SetColWidths(i, kWidths[i]);
  grid_->SetBackGroundMode(bgmStretch);
  grid_->SetSelectCol(0);
  const auto text = [](const TDGridDataCell& cell) {
    // Header cells take the caption string 7 + column, so column 0 reads string 7 and column 5
    // string 12.
    if (cell.State & gdFixed) return ToQt(LoadStr(7 + cell.Col));
    // A cell with no row pointer draws empty.
    return cell.Data ? ToQt(CacheCellText(cell.Col, *static_cast<const CacheRow*>(cell.Data))) : QString();
  };
  grid_->OnDrawCell = [this, text](TDGrid&, TDGridDataCell& cell, QPainter& p) {
    // Only the time columns, from kFirstTimeColumn on, change font; the others draw in the grid's
    // own font.
    if (cell.Col >= kFirstTimeColumn) p.setFont((cell.State & gdFixed) ? CaptionFont(cell.Col) : TimeFont(cell.Col));
    p.drawText(cell.Rect.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text(cell));
  };
  grid_->OnCellText = [text](TDGrid&, const TDGridDataCell& cell) { return text(cell); };
  // By keys: 100,000 objects sort in a few milliseconds.
  grid_->OnSortItems = [](TDGrid&, int col, std::vector<void*>& items) { SortCacheRows(col, items); };
  grid_->OnChangeSelectCol = [this](TDGrid&, int) { grid_->SortData(); };
  grid_->OnDblClick = [this](TDGrid&) { ViewCacheObject(); };
  grid_->OnMouseDown = [this](TDGrid&, Qt::MouseButton b, Qt::KeyboardModifiers, int x, int y) {
    if (b != Qt::RightButton) return;
    int col = -1, row = -1;
    grid_->MouseToCell(x, y, col, row);
    // Grid row 0 is the header, so grid row r is data row r - 1; a click on the header or below
    // the last row shows no menu.
    if (row < 1 || !grid_->Data(row - 1)) return;
    grid_->SetDataRow(row - 1);
    menu_->popup(QCursor::pos());
  };
  grid_->OnKeyDown = [this](TDGrid&, int& key, Qt::KeyboardModifiers mods) {
    const bool ctrl = mods & Qt::ControlModifier;
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      ViewCacheObject();
    } else if (ctrl && key == Qt::Key_Delete) {
      SbCachDeleteClick();
    } else if (ctrl && key == Qt::Key_F) {
      SbCachFindClick();
    } else if (key == Qt::Key_F3) {
      SbCachFindNextClick();
    } else {
      return;
    }
    // Zeroing the key marks it as handled; any other key returns unchanged, so the grid still
    // processes it.
    key = 0;
  };

  menu_ = new QMenu(this);
  menu_->setObjectName(QStringLiteral("PM5"));
  QAction* view = menu_->addAction(ToQt(LoadStr(116)));
  view->setObjectName(QStringLiteral("N51"));
  // The default action, the one a double click also runs, is shown in bold.
  menu_->setDefaultAction(view);
  menu_->addSeparator();
  QAction* find = menu_->addAction(ToQt(LoadStr(117)));
  find->setObjectName(QStringLiteral("N52"));
  QAction* next = menu_->addAction(ToQt(LoadStr(118)));
  next->setObjectName(QStringLiteral("N53"));
  menu_->addSeparator();
  QAction* del = menu_->addAction(ToQt(LoadStr(119)));
  del->setObjectName(QStringLiteral("N54"));
  connect(view, &QAction::triggered, this, [this] { ViewCacheObject(); });
  // Queued: the input box's loop must not run inside the menu's.
  connect(find, &QAction::triggered, this, [this] { SbCachFindClick(); }, Qt::QueuedConnection);
  connect(next, &QAction::triggered, this, [this] { SbCachFindNextClick(); });
  connect(del, &QAction::triggered, this, [this] { SbCachDeleteClick(); });

  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(2);
  box->addLayout(bar);
  box->addWidget(grid_, 1);
  // The statistics show even before the first fill.
  ShowCacheStat();
}

// The grid is a child widget and is destroyed only after snapshot_. Its rows are cleared here so
// it never holds pointers into a destroyed copy.
CachePage::~CachePage() { grid_->ClearData(false); }

const CacheRow* CachePage::CurrentRow() const {
  return static_cast<const CacheRow*>(grid_->Data(grid_->DataRow()));
}

void CachePage::ClearRows(bool update) {
  grid_->ClearData(update);  // the rows first: they point into the copy
  snapshot_ = {};
}

void CachePage::FillCacheGrid(const std::string& url) {
  ClearRows(false);
  // The rows are added one by one without repainting, in the order RankCacheUrls leaves them, and
  // the grid is updated once at the end.
  snapshot_ = CopyCacheList();
  RankCacheUrls(snapshot_.Rows);
  int32_t longest = 0;
  for (CacheRow& row : snapshot_.Rows) {
    grid_->AddData(&row, false);
    longest = std::max(longest, row.BodyLength);
  }
  grid_->UpdateData();
  // The length column widens to the longest length's figure.
  const QFontMetrics fm(grid_->font());
  // Column 1 is sized to the width of the longest body length as WidestForm renders it.
  grid_->WidenForText(1, false, fm.horizontalAdvance(WidestForm(fm, QString::number(longest))));
  // If the URL is empty or no longer cached, at stays 0 and the first row is selected; otherwise
  // the first matching row wins.
  int at = 0;
  if (!url.empty())
    for (int i = 0; i < grid_->DataRowCount(); ++i)
      if (static_cast<const CacheRow*>(grid_->Data(i))->Url == url) {
        at = i;
        break;
      }
  grid_->SetDataRow(at);
  ShowCacheStat();
}

QFont CachePage::TimeFont(int col) const { return Fitted(col, false); }

QFont CachePage::CaptionFont(int col) const { return Fitted(col, true); }

QFont CachePage::Fitted(int col, bool header) const {
  // Made again only when the column's width or the grid's font changed.
  FittedFont& fitted = fitted_[header ? 1 : 0][col];
  // The cache has one entry per column for cells and one for headers; each is rebuilt when the
  // column's text room or the grid's font changes.
  const int room = grid_->TextRoom(col, header);
  if (fitted.Room != room || fitted.Base != grid_->font()) {
    const QFontMetrics fm(grid_->font());
    // Captions are fitted to their own text and time cells to a sample time, so every time in a
    // column shares one font.
    const QString text = header ? ToQt(LoadStr(7 + col)) : WidestForm(fm, ToQt(CacheTimeText(kSampleTime)));
    fitted = {room, grid_->font(), FittingFont(grid_->font(), text, room)};
  }
  return fitted.Font;
}

void CachePage::showEvent(QShowEvent* event) {
  // Each showing fills the grid anew, and hiding clears it, so the snapshot lives only while the
  // page is visible.
  QWidget::showEvent(event);
  FillCacheGrid();
}

void CachePage::hideEvent(QHideEvent* event) {
  ClearRows(true);
  QWidget::hideEvent(event);
}

void CachePage::ViewCacheObject() {
  const CacheRow* row = CurrentRow();
  if (!row) return;
  // When WriteViewFile yields no path, nothing is opened.
  if (const std::optional<std::string> path = WriteViewFile(*row)) opener_(*path);
}

void CachePage::ShowCacheStat() {
  stat_->setText(ToQt(CacheTrafficText()));
  statDisk_->setText(ToQt(CacheDiskText()));
}

bool CachePage::FindFrom(const std::string& text, int from) {
  // The URL as the column shows it: a password masked, odd bytes escaped.
  for (int i = std::max(from, 0); i < grid_->DataRowCount(); ++i)
    if (CacheCellText(0, *static_cast<const CacheRow*>(grid_->Data(i))).find(text) != std::string::npos) {
      grid_->SetDataRow(i);
      return true;
    }
  return false;
}

void CachePage::SbCachFindClick() {
  bool ok = false;
  // The box opens with the last search text.
  const QString text = QInputDialog::getText(this, ToQt(LoadStr(33)), QString(), QLineEdit::Normal,
                                             ToQt(CachFindText), &ok);
  // Cancelling, or confirming an empty text, keeps the previous search text.
  if (!ok || text.isEmpty()) return;
  CachFindText = FromQt(text);
  FindFrom(CachFindText, 0);
}

void CachePage::SbCachFindNextClick() {
  // Searches from the row after the current one; before any search it does nothing.
  if (!CachFindText.empty()) FindFrom(CachFindText, grid_->DataRow() + 1);
}

void CachePage::SbCachDeleteClick() {
  const CacheRow* row = CurrentRow();
  if (!row) return;
  InvalidateCacheUrl(row->Url);  // a record already gone: only the row goes
  // Only the grid row goes; the snapshot keeps its entry until the next fill.
  grid_->DeleteCurrentData();
  ShowCacheStat();
}

void CachePage::SbCachRefreshClick() {
  const CacheRow* row = CurrentRow();
  FillCacheGrid(row ? std::string(row->Url) : std::string());  // a copy: the snapshot goes first
}

void CachePage::SbCashResetStatClick() {
  // The two counters are zeroed by separate stores, not as one step.
  CacheTraffic.Internet.store(0);
  CacheTraffic.Cache.store(0);
  ShowCacheStat();
}

}  // namespace qv
