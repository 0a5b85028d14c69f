#include "main/widgets/dgrid.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include <algorithm>
#include <cstdlib>

#include "main/widgets/virtual_key.h"

namespace qv {
namespace {

constexpr const char* kIndexOutOfRange = "Grid index out of range";

}  // namespace

// Rows of the view: the grid's body rows as last shaped. It holds no data:
// every cell is painted by the page.
class DGridModel : public QAbstractTableModel {
 public:
  explicit DGridModel(TDGrid* grid) : QAbstractTableModel(grid), grid_(grid) {}
  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : rows_; }
  int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : cols_; }
  // Painting never asks: the texts are for screen readers alone.
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::AccessibleTextRole || !index.isValid()) return {};
    return grid_->CellText(index.column(), index.row() + 1);
  }
  // A column without a caption has no name (Qt would give its number).
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || role != Qt::AccessibleTextRole) return {};
    return grid_->CellText(section, 0);
  }
  QString Caption(int col) const {
    return col >= 0 && col < static_cast<int>(captions_.size()) ? captions_[static_cast<size_t>(col)] : QString();
  }
  void SetCaption(int col, const QString& caption) {
    if (col >= static_cast<int>(captions_.size())) captions_.resize(static_cast<size_t>(col) + 1);
    if (captions_[static_cast<size_t>(col)] == caption) return;
    captions_[static_cast<size_t>(col)] = caption;
    emit headerDataChanged(Qt::Horizontal, col, col);
  }
  void SetShape(int rows, int cols) {
    if (cols != cols_) {
      beginResetModel();
      rows_ = rows;
      cols_ = cols;
      endResetModel();
      return;
    }
    if (rows > rows_) {
      beginInsertRows({}, rows_, rows - 1);
      rows_ = rows;
      endInsertRows();
    } else if (rows < rows_) {
      beginRemoveRows({}, rows, rows_ - 1);
      rows_ = rows;
      endRemoveRows();
    }
  }

 private:
  TDGrid* grid_;
  int rows_ = 0;
  int cols_ = 0;
  std::vector<QString> captions_;
};

class DGridDelegate : public QStyledItemDelegate {
 public:
  explicit DGridDelegate(TDGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const int gridRow = index.row() + 1;
    const TDGridDrawState state = grid_->CellState(index.column(), gridRow, false);
    p->save();
    if ((grid_->Options() & goRowFocusSelected) && (state & gdSelected)) {
      p->fillRect(option.rect, option.palette.highlight());
      p->setPen(option.palette.highlightedText().color());
    } else {
      p->setPen(option.palette.text().color());
    }
    grid_->DrawCell(index.column(), gridRow, option.rect, state, *p);
    p->restore();
  }

 private:
  TDGrid* grid_;
};

// The header row: each cell filled with the header brush, framed by its
// lines and a 3-D edge (sunken while pressed), the sort mark at its right and
// the page's caption. Column edges are dragged here: a dotted line follows
// the mouse and the width is applied on release.
class DGridHeader : public QHeaderView {
 public:
  explicit DGridHeader(TDGrid* grid) : QHeaderView(Qt::Horizontal, grid), grid_(grid) {
    setSectionsClickable(false);
    setHighlightSections(false);
    setSortIndicatorShown(false);
    setSectionResizeMode(QHeaderView::Fixed);  // sizing is ours
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
  }

  // The column whose edge is at x and that edge's position, or -1.
  int SizingHit(int x, int& line) const {
    if (!(grid_->Options() & goColSizing) || x <= 0) return -1;
    const int w = grid_->LineWidth(true);
    const int range = w < 7 ? 7 : w, back = w < 7 ? (7 - w) / 2 : 0;
    const int boundary = viewport()->width();
    const int frozen = grid_->FrozenCols(), frozenEnd = grid_->FrozenWidth();
    for (int i = 0; i < count(); ++i) {
      if (sectionSize(i) == 0) continue;
      const int end = grid_->ColumnLeft(i) + sectionSize(i);
      if (i >= frozen && end <= frozenEnd) continue;  // scrolled out of view, or under the frozen columns
      if (end > boundary) {
        // The last column is cut off: its edge is the client's.
        if (x >= boundary - back && x <= boundary) {
          line = boundary;
          return i;
        }
        break;
      }
      if (x >= end - back && x <= end - back + range) {
        line = end;
        return i;
      }
    }
    return -1;
  }

 protected:
  void paintSection(QPainter* p, const QRect& rect, int col) const override {
    if (!rect.isValid()) return;
    const TDGridDrawState state = grid_->CellState(col, 0, true);
    const bool pressed = state & gdPressed;
    const TDGridOptions o = grid_->Options();
    const int w = grid_->LineWidth(true);
    p->save();
    QRect cell = rect;
    if (w > 0) {
      // A switched-off line takes the header's colour.
      const QColor face = grid_->FixedBrush().color();
      p->fillRect(QRect(rect.right() - w + 1, rect.top(), w, rect.height()), (o & goFixedVertLine) ? Qt::black : face);
      p->fillRect(QRect(rect.left(), rect.bottom() - w + 1, rect.width(), w), (o & goFixedHorzLine) ? Qt::black : face);
      cell.adjust(0, 0, -w, -w);
    }
    p->fillRect(cell, grid_->FixedBrush());
    QRect text = pressed ? cell.translated(1, 1) : cell;
    if (state & gdSortCol) {
      DrawSortMark(*p, cell, pressed);
      text.setRight(text.right() - TDGrid::kSortMarkRoom);  // a right-aligned caption stays clear of it
    }
    p->setPen(palette().buttonText().color());
    grid_->DrawCell(col, 0, text, state, *p);
    DrawEdge(*p, cell, pressed, o);
    p->restore();
  }
  void paintEvent(QPaintEvent* e) override {
    QHeaderView::paintEvent(e);
    // Right of the last column the header is the grid's empty area.
    const int end = count() ? sectionViewportPosition(count() - 1) + sectionSize(count() - 1) : 0;
    QPainter p(viewport());
    if (end < viewport()->width())
      p.fillRect(QRect(end, 0, viewport()->width() - end, viewport()->height()), grid_->palette().base());
    // The frozen columns over what scrolled under them.
    for (int c = 0; c < grid_->FrozenCols() && offset() > 0; ++c)
      paintSection(&p, QRect(grid_->ColumnLeft(c), 0, sectionSize(c), viewport()->height()), c);
    grid_->DrawSizingLine(p, viewport()->height());
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;  // right and middle presses do nothing here
    const int x = static_cast<int>(e->position().x());
    int line = 0;
    const int edge = SizingHit(x, line);
    if (edge >= 0) {
      grid_->BeginSizing(edge, line, line - x);
      return;
    }
    const int col = grid_->ColumnAtX(x);
    if (col >= 0) grid_->HeaderPressed(col);
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    const int x = static_cast<int>(e->position().x());
    int line = 0;
    if (grid_->Sizing()) {
      grid_->MoveSizing(x);
    } else if (SizingHit(x, line) >= 0) {
      viewport()->setCursor(Qt::SplitHCursor);
    } else {
      viewport()->unsetCursor();
    }
  }
  void mouseReleaseEvent(QMouseEvent*) override {
    grid_->HeaderReleased();
    grid_->EndSizing(true);
  }

 private:
  // The button highlight where it shows on the header's face, else a
  // shade between the face and the shadow (a light style's highlight is
  // white on a white face).
  QColor Highlight() const {
    const QColor face = grid_->FixedBrush().color(), light = palette().light().color();
    return std::abs(light.lightness() - face.lightness()) >= 48 ? light : palette().mid().color();
  }
  // An embossed triangle, point up, at the right of the cell.
  void DrawSortMark(QPainter& p, const QRect& r, bool pressed) const {
    int x = r.right() + 1 - 8;
    int y = r.top() + r.height() / 2 - 4;
    if (pressed) ++x, ++y;
    p.setPen(QPen(Highlight(), 1));
    p.drawLine(x, y + 1, x + 4, y + 8);
    p.drawLine(x + 4, y + 8, x - 4, y + 8);
    p.setPen(QPen(palette().dark().color(), 1));
    p.drawLine(x - 4, y + 7, x, y);
  }
  // A raised inner edge, or a sunken one while pressed, on the sides whose
  // header lines are on.
  void DrawEdge(QPainter& p, const QRect& r, bool pressed, TDGridOptions o) const {
    const QColor topLeft = pressed ? palette().dark().color() : Highlight();
    const QColor bottomRight = pressed ? Highlight() : palette().dark().color();
    if (o & goFixedVertLine) {
      p.fillRect(QRect(r.right(), r.top(), 1, r.height()), bottomRight);
      p.fillRect(QRect(r.left(), r.top(), 1, r.height()), topLeft);
    }
    if (o & goFixedHorzLine) {
      p.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), bottomRight);
      p.fillRect(QRect(r.left(), r.top(), r.width() - ((o & goFixedVertLine) ? 1 : 0), 1), topLeft);
    }
  }
  TDGrid* grid_;
};

TDGrid::TDGrid(QWidget* parent) : QTableView(parent) {
  model_ = new DGridModel(this);
  header_ = new DGridHeader(this);
  setHorizontalHeader(header_);
  setModel(model_);
  setItemDelegate(new DGridDelegate(this));
  verticalHeader()->hide();
  verticalHeader()->setMinimumSectionSize(1);
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  header_->setMinimumSectionSize(2);
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setFocusPolicy(Qt::StrongFocus);
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  viewport()->setAutoFillBackground(false);
  viewport()->setMouseTracking(true);  // OnMouseMove with no button held too
  autoScroll_.setInterval(60);
  connect(&autoScroll_, &QTimer::timeout, this, [this] { AutoScrollStep(); });
  SetOptions(options_);
  SetHeadRowHeight(headRowHeight_);
  SetBodyRowHeight(bodyRowHeight_);
  Reshape();
}

TDGrid::~TDGrid() = default;

int TDGrid::RowCount() const {
  const int rows = DataRowCount() + 1 + ((options_ & goTotalRow) ? 1 : 0);
  return std::max(rows, 2);
}

void TDGrid::Reshape() {
  model_->SetShape(RowCount() - 1, colCount_);
  ApplyColumnWidths();
}

void TDGrid::ApplyColumnWidths() {
  for (int i = 0; i < colCount_; ++i) header_->resizeSection(i, ColWidths(i));
  UpdateScrollRange();
}

void TDGrid::UpdateScrollRange() {
  if (updatingRange_ || !isVisible()) return;
  updatingRange_ = true;
  // Qt lays the rows out later on its own; the ranges below need them now.
  executeDelayedItemsLayout();
  // Which bars the rows and columns need, judged from the client area
  // without bars: a bar that appears narrows the other side, which may call
  // for the other bar too. Qt would show or hide them only later, after the
  // current row had been scrolled into a view that then shrinks.
  const QRect area = contentsRect();
  const int head = header_->isHidden() ? 0 : headRowHeight_;
  const int barWidth = verticalScrollBar()->sizeHint().width();
  const int barHeight = horizontalScrollBar()->sizeHint().height();
  int colsWidth = 0;
  for (int i = 0; i < colCount_; ++i) colsWidth += ColWidths(i);
  const int64_t rowsHeight = static_cast<int64_t>(RowCount() - 1) * bodyRowHeight_;
  bool v = false, h = false;
  for (int pass = 0; pass < 3; ++pass) {
    v = rowsHeight > area.height() - head - (h ? barHeight : 0);
    h = colsWidth > area.width() - (v ? barWidth : 0);
  }
  setVerticalScrollBarPolicy(v ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(h ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  updateGeometries();
  updatingRange_ = false;
}

void TDGrid::ClampInView() {
  // The view moves by whole rows: the scroll bar's value is the first row shown.
  QScrollBar* bar = verticalScrollBar();
  const int row = CurrentRow - 1, top = bar->value();
  const int fit = std::max(VisibleRowCount(), 1);
  if (row < top)
    bar->setValue(row);
  else if (row > top + fit - 1)
    bar->setValue(row - fit + 1);
}

void TDGrid::scrollContentsBy(int dx, int dy) {
  if (quietRows_ && dx == 0) {
    verticalHeader()->setOffsetToSectionPosition(verticalScrollBar()->value());
    return;
  }
  QTableView::scrollContentsBy(dx, dy);
  KeepTopRowWhole();
  KeepFrozenCols();
  // Qt moved the pixels of the body and of the header, the frozen columns
  // with them: both are painted again whole, whatever moved them (scroll
  // bar, wheel or keys).
  if (dx != 0 && frozenCols_ > 0) Repaint();
}

void TDGrid::updateGeometries() {
  QScrollBar* bar = horizontalScrollBar();
  const int value = bar->value();
  const bool atEnd = value > 0 && value == bar->maximum();
  QTableView::updateGeometries();
  if (frozenCols_ > 0) {
    // Qt's range lets the scrolled columns have the whole view, and it
    // cut the value down to it: the value comes back within ours, and a
    // view at the last column stays there.
    FrozenScrollRange();
    bar->setValue(atEnd ? bar->maximum() : value);
  }
  KeepTopRowWhole();
  KeepFrozenCols();
}

int TDGrid::FrozenWidth() const {
  int w = 0;
  for (int c = 0; c < frozenCols_; ++c) w += ColWidths(c);
  return w;
}

void TDGrid::FrozenScrollRange() {
  if (frozenCols_ == 0) return;
  // Qt counted the columns that fit the whole view; the scrolled ones have
  // what the frozen ones leave.
  const int room = viewport()->width() - FrozenWidth();
  int fit = 0;
  for (int c = colCount_ - 1, w = 0; c >= frozenCols_; --c) {
    w += ColWidths(c);
    if (w > room) break;
    ++fit;
  }
  fit = std::max(fit, 1);
  QScrollBar* bar = horizontalScrollBar();
  bar->setRange(0, std::max(colCount_ - frozenCols_ - fit, 0));
  bar->setPageStep(fit);
}

void TDGrid::KeepFrozenCols() {
  if (frozenCols_ == 0) return;
  const int first = std::min(frozenCols_ + horizontalScrollBar()->value(), colCount_ - 1);
  const int offset = header_->sectionPosition(first) - FrozenWidth();
  if (header_->offset() == offset) return;
  header_->setOffset(offset);
  Repaint();
}

void TDGrid::SetFrozenCols(int n) {
  // At least one column scrolls.
  frozenCols_ = std::clamp(n, 0, colCount_ - 1);
  UpdateScrollRange();
  Repaint();
}

int TDGrid::ColumnLeft(int col) const {
  return col < frozenCols_ ? header_->sectionPosition(col) : header_->sectionViewportPosition(col);
}

int TDGrid::ColumnAtX(int x) const {
  for (int c = 0; c < frozenCols_; ++c) {
    const int left = header_->sectionPosition(c);
    if (x >= left && x < left + ColWidths(c)) return c;
  }
  return header_->logicalIndexAt(x);
}

void TDGrid::SetColCaption(int col, const QString& caption) { model_->SetCaption(col, caption); }

void TDGrid::KeepTopRowWhole() {
  // At the scroll bar's end Qt lines the last row up with the bottom edge,
  // which leaves the first row shown cut in part by the header. The view
  // moves by whole rows: the bar's value is the first row shown, whole, and
  // what the last row leaves below it is the grid's empty area.
  QHeaderView* rows = verticalHeader();
  const int top = verticalScrollBar()->value();
  if (top < 0 || top >= rows->count()) return;
  const int offset = rows->sectionPosition(top);
  if (rows->offset() == offset) return;
  rows->setOffset(offset);
  viewport()->update();
}

void TDGrid::resizeEvent(QResizeEvent* e) {
  QTableView::resizeEvent(e);
  UpdateScrollRange();
}

void TDGrid::showEvent(QShowEvent* e) {
  QTableView::showEvent(e);
  UpdateScrollRange();
  if (clampWhenShown_) {
    clampWhenShown_ = false;
    ClampInView();
  }
}

void TDGrid::Repaint() {
  viewport()->update();
  header_->viewport()->update();
}

// ---- row items

void TDGrid::AddData(void* item, bool update) {
  items_.push_back(item);
  if (!update) return;  // bulk fills end with UpdateData
  Reshape();
  SetDataRow(DataRowCount() - 1);
  horizontalScrollBar()->setValue(0);
}

void TDGrid::DeleteData(int index, bool update) {
  if (index < 0 || index >= DataRowCount()) return;
  items_.erase(items_.begin() + index);
  if (CurrentRow >= RowCount()) CurrentRow = RowCount() - 1;
  if (update) {
    Reshape();
    Repaint();
  }
}

void TDGrid::DeleteCurrentData() {
  if (DataRow() >= DataRowCount()) return;
  const int before = CurrentRow;
  DeleteData(DataRow(), false);
  Reshape();
  if (CurrentRow == before) SetDataRow(before - 2);
  Repaint();
}

void TDGrid::DeleteFirstData(int count) {
  count = std::clamp(count, 0, DataRowCount());
  if (count == 0) return;
  items_.erase(items_.begin(), items_.begin() + count);
  // The lines in view keep their place on the screen: the offsets follow
  // the bar, no pixel moves and nothing is painted until UpdateData.
  QScrollBar* bar = verticalScrollBar();
  quietRows_ = true;
  bar->setValue(std::max(bar->value() - count, 0));
  quietRows_ = false;
  if (CurrentRow == 0) return;  // none was current: nobody to tell
  if (CurrentRow - 1 < count) {
    CurrentRow = anchorRow_ = 0;
    if (OnClick) OnClick(*this);
    return;
  }
  CurrentRow -= count;
  anchorRow_ = std::max(anchorRow_ - count, 1);
}

void TDGrid::ClearDataRow() {
  CurrentRow = anchorRow_ = 0;
  Repaint();
  if (OnClick) OnClick(*this);
}

void TDGrid::ClearData(bool update) {
  items_.clear();
  CurrentRow = anchorRow_ = 1;
  if (update) {
    Reshape();
    Repaint();
  }
}

void TDGrid::QuickSort(int l, int r) {
  // In place, ascending, the element first and the pivot second.
  do {
    int i = l, j = r;
    void* pivot = items_[static_cast<unsigned>(l + r) >> 1];
    do {
      while (OnSortCompare(*this, selectCol_, items_[i], pivot) < 0) ++i;
      while (OnSortCompare(*this, selectCol_, items_[j], pivot) > 0) --j;
      if (i <= j) {
        std::swap(items_[i], items_[j]);
        ++i;
        --j;
      }
    } while (i <= j);
    if (l < j) QuickSort(l, j);
    l = i;
  } while (l < r);
}

void TDGrid::SortItems() {
  if (items_.empty()) return;
  if (OnSortItems)
    OnSortItems(*this, selectCol_, items_);
  else if (OnSortCompare)
    QuickSort(0, DataRowCount() - 1);
}

void TDGrid::SortData() {
  if (items_.empty() || (!OnSortCompare && !OnSortItems)) return;
  void* current = Data(DataRow());
  SortItems();
  if (current) {
    const auto it = std::find(items_.begin(), items_.end(), current);
    if (it != items_.end()) SetDataRow(static_cast<int>(it - items_.begin()));
  }
  Repaint();
}

void TDGrid::UpdateData() {
  SortItems();
  Reshape();
  Repaint();
}

void* TDGrid::Data(int i) const { return i >= 0 && i < DataRowCount() ? items_[static_cast<size_t>(i)] : nullptr; }

void TDGrid::SetData(int i, void* item) {
  if (i >= 0 && i < DataRowCount()) items_[static_cast<size_t>(i)] = item;
}

void TDGrid::SetDataRow(int i, bool scroll) {
  if (i < 0 || i + 1 >= RowCount()) return;
  if (scroll) {
    FocusRow(i + 1, true);
    return;
  }
  MoveCurrentRow(i + 1, true, false);
  if (OnClick) OnClick(*this);
}

// ---- rows

void TDGrid::MoveCurrentRow(int row, bool moveAnchor, bool show) {
  if (row < 0 || row >= RowCount()) throw EInvalidDGridOperation(kIndexOutOfRange);
  CurrentRow = std::max(row, 1);
  if (moveAnchor) anchorRow_ = CurrentRow;
  if (show) {
    if (isVisible())
      ClampInView();
    else
      clampWhenShown_ = true;
  }
  Repaint();
}

void TDGrid::FocusRow(int row, bool moveAnchor) {
  MoveCurrentRow(row, moveAnchor, true);
  if (OnClick) OnClick(*this);
}

// ---- columns

void TDGrid::SetColCount(int n) {
  n = std::max(n, 1);
  const int old = colCount_;
  colCount_ = n;
  frozenCols_ = std::min(frozenCols_, n - 1);
  if (!widths_.empty()) widths_.resize(static_cast<size_t>(n), defaultColWidth_);
  if (!sortable_.empty()) sortable_.resize(static_cast<size_t>(n), true);
  if (selectCol_ >= n) selectCol_ = -1;
  // A single column scrolls by pixels, several by whole columns.
  setHorizontalScrollMode(n == 1 ? QAbstractItemView::ScrollPerPixel : QAbstractItemView::ScrollPerItem);
  Reshape();
  if (old > 1) MoveCurrentRow(CurrentRow, true, true);
  Repaint();
}

void TDGrid::SetDefaultColWidth(int w) {
  widths_.clear();
  defaultColWidth_ = w;
  ApplyColumnWidths();
  Repaint();
}

int TDGrid::ColWidths(int i) const {
  if (widths_.empty() || i < 0 || i >= colCount_) return defaultColWidth_;
  return widths_[static_cast<size_t>(i)];
}

void TDGrid::SetColWidths(int i, int w) {
  if (i < 0 || i >= colCount_) throw EInvalidDGridOperation(kIndexOutOfRange);
  if (widths_.empty()) widths_.assign(static_cast<size_t>(colCount_), defaultColWidth_);
  if (widths_[static_cast<size_t>(i)] == w) return;
  widths_[static_cast<size_t>(i)] = w;
  ApplyColumnWidths();
  Repaint();
}

int TDGrid::TextRoom(int col, bool header) const {
  constexpr int kIndent = 2, kGap = 2;
  return ColWidths(col) - LineWidth(true) - kIndent - kGap - (header && ColSortable(col) ? kSortMarkRoom : 0);
}

int TDGrid::ColWidthForText(int col, bool header, int width) const {
  return width + ColWidths(col) - TextRoom(col, header);
}

void TDGrid::WidenForText(int col, bool header, int width) {
  const int missing = width - TextRoom(col, header);
  if (missing > 0) SetColWidths(col, ColWidths(col) + missing);
}

bool TDGrid::ColSortable(int i) const {
  if (sortable_.empty() || i < 0 || i >= colCount_) return true;
  return sortable_[static_cast<size_t>(i)];
}

void TDGrid::SetColSortable(int i, bool sortable) {
  if (i < 0 || i >= colCount_) throw EInvalidDGridOperation(kIndexOutOfRange);
  if (sortable_.empty()) sortable_.assign(static_cast<size_t>(colCount_), true);
  sortable_[static_cast<size_t>(i)] = sortable;
}

void TDGrid::LoadColWidths(const std::vector<int>& widths) {
  for (size_t i = 0; i < widths.size() && static_cast<int>(i) < colCount_; ++i)
    SetColWidths(static_cast<int>(i), widths[i]);
}

void TDGrid::SetHeadRowHeight(int h) {
  headRowHeight_ = h;
  header_->setVisible(h > 0);
  header_->setFixedHeight(std::max(h, 0));
  UpdateScrollRange();
  Repaint();
}

void TDGrid::SetBodyRowHeight(int h) {
  bodyRowHeight_ = std::max(h, 1);
  verticalHeader()->setDefaultSectionSize(bodyRowHeight_);
  UpdateScrollRange();
  Repaint();
}

void TDGrid::SetOptions(TDGridOptions o) {
  options_ = o;
  setShowGrid((o & (goVertLine | goHorzLine)) != 0);
  // Without thumb tracking the view moves when the thumb is let go.
  verticalScrollBar()->setTracking((o & goThumbTracking) != 0);
  horizontalScrollBar()->setTracking((o & goThumbTracking) != 0);
  Repaint();
}

void TDGrid::SetSelectCol(int col) {
  if (col == selectCol_ || col < 0 || col >= colCount_) return;
  selectCol_ = col;
  Repaint();
  if (OnChangeSelectCol) OnChangeSelectCol(*this, selectCol_);
}

void TDGrid::SetBackGroundMode(TBackGroundMode mode) {
  backgroundMode_ = mode;
  Repaint();
}

void TDGrid::HeaderPressed(int col) {
  if (!ColSortable(col) || col == pressedCol_) return;
  pressedCol_ = col;
  SetSelectCol(col);
  Repaint();
}

void TDGrid::SetFixedBrush(const QBrush& brush) {
  fixedBrush_ = brush;
  Repaint();
}

QBrush TDGrid::FixedBrush() const { return fixedBrush_.style() == Qt::NoBrush ? palette().button() : fixedBrush_; }

int TDGrid::LineWidth(bool cols) const {
  return (options_ & (cols ? (goFixedVertLine | goVertLine) : (goFixedHorzLine | goHorzLine))) ? 1 : 0;
}

void TDGrid::BeginSizing(int col, int line, int grab) {
  sizingCol_ = col;
  sizingLine_ = line;
  sizingGrab_ = grab;
  Repaint();
}

void TDGrid::MoveSizing(int x) {
  sizingLine_ = x + sizingGrab_;
  Repaint();
}

void TDGrid::EndSizing(bool apply) {
  if (sizingCol_ < 0) return;
  const int col = sizingCol_;
  sizingCol_ = -1;
  // Dragged to the column's start or past it: the width stays.
  const int width = sizingLine_ - ColumnLeft(col);
  if (apply && width > 1) SetColWidths(col, width);
  Repaint();
}

void TDGrid::DrawSizingLine(QPainter& p, int height) const {
  if (sizingCol_ < 0) return;
  p.setPen(QPen(palette().text().color(), 1, Qt::DotLine));
  p.drawLine(sizingLine_ - 1, 0, sizingLine_ - 1, height);
}

void TDGrid::HeaderReleased() {
  if (pressedCol_ == -1) return;
  pressedCol_ = -1;
  Repaint();
}

// ---- geometry

int TDGrid::GridRowAt(int y) const {
  const int r = rowAt(y);
  return r < 0 ? -1 : r + 1;
}

void TDGrid::MouseToCell(int x, int y, int& col, int& row) const {
  col = row = -1;
  const QPoint vp = viewport()->mapFrom(this, QPoint(x, y));
  int c = -1, r = -1;
  if (vp.y() < 0) {
    const QPoint hp = header_->mapFrom(this, QPoint(x, y));
    if (header_->isVisible() && header_->rect().contains(hp)) {
      c = ColumnAtX(hp.x());
      r = 0;
    }
  } else {
    c = ColumnAtX(vp.x());
    r = GridRowAt(vp.y());
  }
  if (c >= 0 && r >= 0) col = c, row = r;
}

int TDGrid::TopRow() const { return std::max(GridRowAt(0), 1); }

void TDGrid::SetTopRow(int row) { verticalScrollBar()->setValue(row - 1); }

bool TDGrid::CurrentRowInView() const {
  const int row = CurrentRow - 1, top = verticalScrollBar()->value();
  return row >= top && row < top + VisibleRowCount();
}

int TDGrid::VisibleRowCount() const { return std::max(viewport()->height() / bodyRowHeight_, 0); }

// ---- painting

TDGridDrawState TDGrid::CellState(int col, int gridRow, bool header) const {
  TDGridDrawState s = 0;
  if (header) {
    s |= gdFixed;
    if (col == pressedCol_) s |= gdPressed;
    if (col == selectCol_) s |= gdSortCol;
    return s;
  }
  // The blank row of a grid without data is no row to select.
  if (!items_.empty()) {
    if (hasFocus() && gridRow == CurrentRow) s |= gdFocused;
    if (gridRow >= std::min(anchorRow_, CurrentRow) && gridRow <= std::max(anchorRow_, CurrentRow)) s |= gdSelected;
  }
  if ((options_ & goTotalRow) && gridRow == RowCount() - 1) s |= gdTotalRow;
  return s;
}

void TDGrid::DrawCell(int col, int gridRow, const QRect& rect, TDGridDrawState state, QPainter& p) {
  if (!OnDrawCell) return;
  TDGridDataCell cell = MakeCell(col, gridRow, rect, state);
  OnDrawCell(*this, cell, p);
}

QString TDGrid::CellText(int col, int gridRow) {
  if (col < 0 || col >= colCount_ || gridRow < 0 || gridRow >= RowCount()) return {};
  if (gridRow == 0) {
    const QString caption = model_->Caption(col);
    if (!caption.isEmpty()) return caption;
  }
  if (!OnCellText) return {};
  const TDGridDataCell cell = MakeCell(col, gridRow, QRect(), CellState(col, gridRow, gridRow == 0));
  return OnCellText(*this, cell);
}

TDGridDataCell TDGrid::MakeCell(int col, int gridRow, const QRect& rect, TDGridDrawState state) const {
  TDGridDataCell cell;
  cell.Col = col;
  cell.Rect = rect;
  cell.State = state;
  cell.Row = gridRow > 0 ? gridRow - 1 : 0;
  if (state & (gdFixed | gdTotalRow)) {
    cell.Row = -1;
    cell.Data = nullptr;
  } else {
    cell.Data = Data(cell.Row);
  }
  return cell;
}

void TDGrid::PaintBackground(QPainter& p, const QRect& clip) {
  p.save();
  p.setClipRect(clip);
  const QRect area = viewport()->rect();
  const QColor color = palette().base().color();
  if (background_.isNull() || background_.width() <= 0 || background_.height() <= 0) {
    p.fillRect(area, color);
  } else {
    switch (backgroundMode_) {
      case bgmDraw:
        p.fillRect(area, color);
        p.drawPixmap(0, 0, background_);
        break;
      case bgmCenterDraw:
        p.fillRect(area, color);
        p.drawPixmap(area.width() / 2 - background_.width() / 2, area.height() / 2 - background_.height() / 2,
                     background_);
        break;
      case bgmStretch:
        p.drawPixmap(area, background_);
        break;
      case bgmMosaic:
        p.drawTiledPixmap(area, background_);
        break;
    }
  }
  p.restore();
}

void TDGrid::PaintFrozenCols(QPainter& p) {
  // Painted as Qt paints a cell: the delegate inside the cell's grid lines.
  const QRect strip(0, 0, FrozenWidth(), viewport()->height());
  PaintBackground(p, strip);
  const int rows = model_->rowCount({});
  if (rows == 0) return;
  const int first = std::max(rowAt(0), 0);
  int last = rowAt(viewport()->height() - 1);
  if (last < 0) last = rows - 1;
  const int line = showGrid() ? 1 : 0;
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  const QColor gridColor =
      QColor::fromRgba(static_cast<QRgb>(style()->styleHint(QStyle::SH_Table_GridLineColor, &option, this)));
  for (int r = first; r <= last; ++r) {
    const int y = rowViewportPosition(r), h = rowHeight(r);
    for (int c = 0; c < frozenCols_; ++c) {
      const int x = ColumnLeft(c), w = ColWidths(c);
      option.rect = QRect(x, y, w - line, h - line);
      itemDelegate()->paint(&p, option, model_->index(r, c));
      if (line) {
        p.setPen(QPen(gridColor, 1, gridStyle()));
        p.drawLine(x + w - 1, y, x + w - 1, y + h - 1);
        p.drawLine(x, y + h - 1, x + w - 1, y + h - 1);
      }
    }
  }
}

void TDGrid::paintEvent(QPaintEvent* e) {
  if (OnBeforeUpdate) OnBeforeUpdate(*this);
  {
    QPainter p(viewport());
    PaintBackground(p, viewport()->rect());
  }
  QTableView::paintEvent(e);
  if (frozenCols_ > 0 && header_->offset() > 0) {
    QPainter p(viewport());
    PaintFrozenCols(p);
  }
  if (hasFocus()) {
    QPainter p(viewport());
    p.setPen(QPen(palette().text().color(), 1, Qt::DotLine));
    QRect frame = viewport()->rect().adjusted(0, 0, -1, -1);
    if ((options_ & goRowFocusSelected) && CurrentRow >= 1 && !items_.empty()) {
      const int top = std::min(anchorRow_, CurrentRow) - 1, bottom = std::max(anchorRow_, CurrentRow) - 1;
      const int y0 = rowViewportPosition(top), y1 = rowViewportPosition(bottom) + bodyRowHeight_ - 1;
      frame = QRect(QPoint(0, y0), QPoint(frame.right(), y1));
    }
    p.drawRect(frame);
  }
  QPainter p(viewport());
  DrawSizingLine(p, viewport()->height());
}

// ---- input

QPoint TDGrid::ClientPoint(const QMouseEvent* e) const {
  return viewport()->mapTo(this, e->position().toPoint());
}

void TDGrid::keyPressEvent(QKeyEvent* e) {
  if (OnKeyDown) {
    // A letter by its place, as shortcuts take it, whatever the layout.
    int key = VirtualKey(*e);
    OnKeyDown(*this, key, e->modifiers());
    if (key == 0) return;
  }
  if (OnKeyPress && !e->text().isEmpty() && e->text()[0].isPrint()) {
    QChar ch = e->text()[0];
    OnKeyPress(*this, ch);
  }
  const bool ctrl = e->modifiers() & Qt::ControlModifier;
  const bool shift = e->modifiers() & Qt::ShiftModifier;
  int row = CurrentRow;
  QScrollBar* v = verticalScrollBar();
  QScrollBar* h = horizontalScrollBar();
  switch (e->key()) {
    case Qt::Key_Home: row = 1; break;
    case Qt::Key_End: row = RowCount() - 1; break;
    case Qt::Key_Up:
      if (ctrl) v->setValue(v->value() - 1); else --row;
      break;
    case Qt::Key_Down:
      if (ctrl) v->setValue(v->value() + 1); else ++row;
      break;
    case Qt::Key_Left:
      if (!ctrl) h->setValue(h->value() - (colCount_ == 1 ? fontMetrics().horizontalAdvance('0') : 1));
      break;
    case Qt::Key_Right:
      if (!ctrl) h->setValue(h->value() + (colCount_ == 1 ? fontMetrics().horizontalAdvance('0') : 1));
      break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return;  // never the form's default button
    default:
      e->ignore();
      return;
  }
  row = std::clamp(row, 1, RowCount() - 1);
  if (row != CurrentRow) FocusRow(row, !shift);
  Repaint();
}

void TDGrid::wheelEvent(QWheelEvent* e) {
  const int dy = e->angleDelta().y();
  if (dy == 0) {  // sideways: the view scrolls
    QTableView::wheelEvent(e);
    return;
  }
  // Each notch moves the current row one row, with its click.
  wheelRest_ += dy;
  for (; wheelRest_ >= 120; wheelRest_ -= 120) SetDataRow(DataRow() - 1);
  for (; wheelRest_ <= -120; wheelRest_ += 120) SetDataRow(DataRow() + 1);
  e->accept();
}

void TDGrid::FollowMouse(int y) {
  if (y < 0 || y >= viewport()->height()) return;  // outside, the timer scrolls
  const int row = GridRowAt(y);
  if (row >= 1 && row != CurrentRow) MoveCurrentRow(row, true, true);
}

void TDGrid::mousePressEvent(QMouseEvent* e) {
  setFocus(Qt::MouseFocusReason);
  if (e->button() == Qt::LeftButton) {
    const int row = GridRowAt(static_cast<int>(e->position().y()));
    if (row >= 1 && ColumnAtX(static_cast<int>(e->position().x())) >= 0) {
      selecting_ = true;
      autoScroll_.start();
      MoveCurrentRow(row, true, true);  // a press selects exactly one row
    }
  }
  if (OnMouseDown) {
    const QPoint at = ClientPoint(e);
    try {
      OnMouseDown(*this, e->button(), e->modifiers(), at.x(), at.y());
    } catch (...) {  // a page's handler never breaks the grid's input
    }
  }
}

void TDGrid::mouseMoveEvent(QMouseEvent* e) {
  if (selecting_) FollowMouse(static_cast<int>(e->position().y()));
  if (OnMouseMove) {
    const QPoint at = ClientPoint(e);
    OnMouseMove(*this, e->modifiers(), at.x(), at.y());
  }
}

void TDGrid::mouseReleaseEvent(QMouseEvent* e) {
  HeaderReleased();
  if (selecting_) {
    FollowMouse(static_cast<int>(e->position().y()));
    selecting_ = false;
    autoScroll_.stop();
    if (OnClick) OnClick(*this);
  }
  if (OnMouseUp) {
    const QPoint at = ClientPoint(e);
    OnMouseUp(*this, e->button(), e->modifiers(), at.x(), at.y());
  }
}

void TDGrid::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && OnDblClick) OnDblClick(*this);
}

void TDGrid::focusOutEvent(QFocusEvent* e) {
  // The window lost the mouse too: no width, no click.
  if (selecting_) {
    selecting_ = false;
    autoScroll_.stop();
  }
  EndSizing(false);
  QTableView::focusOutEvent(e);
  Repaint();
}

void TDGrid::AutoScrollStep() {
  if (!selecting_) return;
  const QPoint pos = viewport()->mapFromGlobal(QCursor::pos());
  int row = CurrentRow;
  if (pos.y() < 0 && row > 1) --row;
  if (pos.y() >= viewport()->height() && row < RowCount() - 1) ++row;
  if (row != CurrentRow) MoveCurrentRow(row, true, true);
}

}  // namespace qv
