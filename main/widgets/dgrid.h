// The data grid of every table of the window. It holds no texts: its rows
// are pointers to items that the page owns, the page paints every cell from
// its item in OnDrawCell and orders the items in OnSortCompare. Row 0 is the
// header (painted by the page too); an optional total row follows the items
// and scrolls with them. A click on a sortable header chooses the sort
// column. Built on QTableView: Qt gives the layout and scrolling; the grid
// adds the anchor-to-current row block, the wheel moving the current row,
// its own header cells (pressed, sort mark) and column sizing, auto-scroll
// while selecting and its own quicksort.
#pragma once

#include <QBrush>
#include <QPixmap>
#include <QTableView>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

class QPainter;

namespace qv {

class EInvalidDGridOperation : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Options.
enum TDGridOption : uint8_t {
  goFixedVertLine = 1 << 0,
  goFixedHorzLine = 1 << 1,
  goVertLine = 1 << 2,
  goHorzLine = 1 << 3,
  goRowFocusSelected = 1 << 4,
  goColSizing = 1 << 5,
  goThumbTracking = 1 << 6,
  goTotalRow = 1 << 7,
};
using TDGridOptions = uint8_t;

// Cell states.
enum TDGridDrawStateBit : uint8_t {
  gdSelected = 1,
  gdFocused = 2,
  gdFixed = 4,
  gdTotalRow = 8,
  gdPressed = 16,
  gdSortCol = 32,
};
using TDGridDrawState = uint8_t;

enum TBackGroundMode { bgmDraw = 0, bgmCenterDraw = 1, bgmStretch = 2, bgmMosaic = 3 };

// What OnDrawCell gets: Row is the data row (-1 for header and total-row
// cells); Data is the row's item, null for header, total row and a body row
// without an item.
struct TDGridDataCell {
  int32_t Col = 0;
  int32_t Row = 0;
  QRect Rect;
  TDGridDrawState State = 0;
  void* Data = nullptr;
};

class DGridModel;
class DGridHeader;

class TDGrid : public QTableView {
  Q_OBJECT
 public:
  explicit TDGrid(QWidget* parent = nullptr);
  ~TDGrid() override;

  // Events.
  std::function<void(TDGrid&, TDGridDataCell&, QPainter&)> OnDrawCell;
  // The text a screen reader says for a cell, as OnDrawCell shows it: the
  // cell comes as OnDrawCell gets it (a header cell with gdFixed and row
  // -1), without its rectangle. Asked only by screen readers.
  std::function<QString(TDGrid&, const TDGridDataCell&)> OnCellText;
  std::function<int(TDGrid&, int col, void* item1, void* item2)> OnSortCompare;
  // When set, sorts the items in place instead of the grid's quicksort over
  // OnSortCompare, into the order OnSortCompare gives: a page with many rows
  // sorts by keys of its own.
  std::function<void(TDGrid&, int col, std::vector<void*>& items)> OnSortItems;
  std::function<void(TDGrid&, int col)> OnChangeSelectCol;
  std::function<void(TDGrid&)> OnBeforeUpdate;
  std::function<void(TDGrid&)> OnClick;
  std::function<void(TDGrid&)> OnDblClick;
  // Input as the page sees it, in the grid's own client pixels. OnMouseDown
  // comes after the grid's own handling of a press (a right press moves no
  // row; MouseToCell says where it was); an exception it throws is
  // swallowed. OnKeyDown comes first, with a letter key named by its place
  // whatever the layout (VirtualKey); setting key to 0 keeps the key from
  // the grid. OnKeyPress gets each typed character.
  std::function<void(TDGrid&, Qt::MouseButton, Qt::KeyboardModifiers, int x, int y)> OnMouseDown;
  std::function<void(TDGrid&, Qt::KeyboardModifiers, int x, int y)> OnMouseMove;
  std::function<void(TDGrid&, Qt::MouseButton, Qt::KeyboardModifiers, int x, int y)> OnMouseUp;
  std::function<void(TDGrid&, int& key, Qt::KeyboardModifiers)> OnKeyDown;
  std::function<void(TDGrid&, QChar& key)> OnKeyPress;

  // Row items.
  void AddData(void* item, bool update);
  void DeleteData(int index, bool update);
  void DeleteCurrentData();
  // Drops the first `count` items, as a log keeping its newest lines does:
  // the current row, the selection's anchor and the view stay on their
  // items. When the current item goes, no row is current (with OnClick)
  // until one is chosen. Nothing is painted: the rows are shaped again and
  // painted by UpdateData, so a trim costs no paint of its own.
  void DeleteFirstData(int count);
  // No row current: DataRow() is -1 and no row is drawn selected; with
  // OnClick.
  void ClearDataRow();
  void ClearData(bool update);
  void SortData();
  void UpdateData();
  void* Data(int i) const;
  void SetData(int i, void* item);
  int DataRow() const { return CurrentRow - 1; }
  // Makes data row i current (with OnClick); with `scroll` false the view
  // stays where it is.
  void SetDataRow(int i, bool scroll = true);
  int DataRowCount() const { return static_cast<int>(items_.size()); }
  int RowCount() const;

  // Columns and geometry.
  int ColCount() const { return colCount_; }
  void SetColCount(int n);
  int DefaultColWidth() const { return defaultColWidth_; }
  void SetDefaultColWidth(int w);
  int ColWidths(int i) const;
  void SetColWidths(int i, int w);
  bool ColSortable(int i) const;
  void SetColSortable(int i, bool sortable);
  // "ColWidths" as stored: one width per column, empty while every column
  // has the default width.
  std::vector<int> StoredColWidths() const { return widths_; }
  void LoadColWidths(const std::vector<int>& widths);
  int HeadRowHeight() const { return headRowHeight_; }
  void SetHeadRowHeight(int h);
  int BodyRowHeight() const { return bodyRowHeight_; }
  void SetBodyRowHeight(int h);
  TDGridOptions Options() const { return options_; }
  void SetOptions(TDGridOptions o);
  int SelectCol() const { return selectCol_; }
  void SetSelectCol(int col);
  void SetBackGround(const QPixmap& picture) { background_ = picture; }
  void SetBackGroundMode(TBackGroundMode mode);
  // The header's fill; the button face unless set.
  QBrush FixedBrush() const;
  void SetFixedBrush(const QBrush& brush);
  // Room of a header cell kept free for the sort mark at its right.
  static constexpr int kSortMarkRoom = 14;
  // The pixels a text drawn 2 pixels into a cell of column `col` has up to
  // a small gap before the cell's end; a sortable header cell keeps the sort
  // mark's room too.
  int TextRoom(int col, bool header) const;
  // Widens column `col`, never narrows it, until a text `width` pixels wide
  // fits its TextRoom.
  void WidenForText(int col, bool header, int width);
  // The width column `col` needs for a text `width` pixels wide to fit its
  // TextRoom.
  int ColWidthForText(int col, bool header, int width) const;
  // The first `n` columns stay at the left while the others scroll
  // sideways under them (0: every column scrolls).
  int FrozenCols() const { return frozenCols_; }
  void SetFrozenCols(int n);
  // Where column `col` is painted in the view's own pixels (a frozen
  // column at its place whatever the scroll), and the column painted at x
  // (-1 past the last).
  int ColumnLeft(int col) const;
  int ColumnAtX(int x) const;
  // The caption of a column as a screen reader says it (the page paints
  // the header itself); without one, OnCellText gives it.
  void SetColCaption(int col, const QString& caption);
  // What a screen reader says for a cell of grid row `gridRow` (0 = the
  // header): its caption or OnCellText's text, "" without either.
  QString CellText(int col, int gridRow);
  // Column and grid row (0 = header) under a client point, both -1 outside.
  void MouseToCell(int x, int y, int& col, int& row) const;
  int AnchorRow() const { return anchorRow_; }
  int TopRow() const;
  // Scrolls so that grid row `row` is the first body row shown (as far as
  // the rows below it allow).
  void SetTopRow(int row);
  int VisibleRowCount() const;
  // The current row lies wholly inside the view.
  bool CurrentRowInView() const;

  // Grid rows: 1..RowCount()-1 are body rows; 0 while none is current.
  int CurrentRow = 1;

  // The cell states of a grid cell as painting sees them.
  TDGridDrawState CellState(int col, int gridRow, bool header) const;
  // Raises OnDrawCell for one cell.
  void DrawCell(int col, int gridRow, const QRect& rect, TDGridDrawState state, QPainter& p);

 protected:
  void paintEvent(QPaintEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;
  void updateGeometries() override;

 private:
  friend class DGridHeader;
  TDGridDataCell MakeCell(int col, int gridRow, const QRect& rect, TDGridDrawState state) const;
  void MoveCurrentRow(int row, bool moveAnchor, bool show);
  void FocusRow(int row, bool moveAnchor);
  void Reshape();  // the model's rows follow the items
  // The scroll bars and their ranges for the rows and columns now, at once:
  // a row scrolled into view right after is scrolled within the new range.
  void UpdateScrollRange();
  // Scrolls vertically, only as far as needed, until the current row is
  // wholly in view.
  void ClampInView();
  // The first row shown starts right below the header, wherever the view
  // is scrolled to.
  void KeepTopRowWhole();
  // The scrolled columns start right of the frozen ones: the scroll bar's
  // value is the first of them shown, whole.
  int FrozenWidth() const;
  void FrozenScrollRange();
  void KeepFrozenCols();
  void PaintBackground(QPainter& p, const QRect& area);
  void PaintFrozenCols(QPainter& p);
  void QuickSort(int l, int r);
  void SortItems();  // by OnSortItems, else by the quicksort
  void AutoScrollStep();
  void HeaderPressed(int col);
  void HeaderReleased();
  void ApplyColumnWidths();
  void Repaint();
  int GridRowAt(int y) const;
  // Width of the lines between columns (cols) or rows.
  int LineWidth(bool cols) const;
  // Column sizing: the dotted line follows the mouse; the width is applied
  // on release when it is above 1 pixel.
  bool Sizing() const { return sizingCol_ >= 0; }
  void BeginSizing(int col, int line, int grab);
  void MoveSizing(int x);
  void EndSizing(bool apply);
  void DrawSizingLine(QPainter& p, int height) const;
  QPoint ClientPoint(const QMouseEvent* e) const;
  void FollowMouse(int y);  // the current row follows a held button

  DGridModel* model_;
  DGridHeader* header_;
  std::vector<void*> items_;
  int colCount_ = 5;
  int frozenCols_ = 0;
  int defaultColWidth_ = 64;
  std::vector<int> widths_;     // empty: every column has the default width
  std::vector<bool> sortable_;  // empty: every column is sortable
  int headRowHeight_ = 16;
  int bodyRowHeight_ = 16;
  TDGridOptions options_ = 0x3F;
  int selectCol_ = -1;
  int pressedCol_ = -1;
  int anchorRow_ = 1;
  bool selecting_ = false;
  int sizingCol_ = -1, sizingLine_ = 0, sizingGrab_ = 0;
  int wheelRest_ = 0;  // wheel turn short of a notch
  bool updatingRange_ = false;
  bool quietRows_ = false;  // the bar follows rows dropped above the view
  // A row was to be scrolled into view while the grid was not showing: it
  // is, once it shows.
  bool clampWhenShown_ = false;
  QBrush fixedBrush_{Qt::NoBrush};
  QTimer autoScroll_;
  QPixmap background_;
  TBackGroundMode backgroundMode_ = bgmDraw;
};

}  // namespace qv
