// The data grid as a page uses it: items it owns, cells it paints, the sort
// column chosen with the mouse, the row block moved with mouse and keys.
#include "main/widgets/dgrid.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTest>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "main/widgets/virtual_key.h"
#include "unit/main/widgets/qt_support.h"

namespace qv::testing {
namespace {

struct Item {
  int key;
  int name;
};

class GridTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    grid_ = std::make_unique<TDGrid>();
    grid_->SetColCount(3);
    grid_->resize(300, 200);
    grid_->OnDrawCell = [this](TDGrid&, TDGridDataCell& cell, QPainter&) {
      cells_.push_back(cell);
      if (cell.Data) sum_ += static_cast<Item*>(cell.Data)->key;  // a page reads its item
    };
    grid_->OnSortCompare = [](TDGrid&, int col, void* a, void* b) {
      const Item& x = *static_cast<Item*>(a);
      const Item& y = *static_cast<Item*>(b);
      const int kx = col == 1 ? x.name : x.key, ky = col == 1 ? y.name : y.key;
      return kx < ky ? -1 : kx > ky ? 1 : 0;
    };
    grid_->OnClick = [this](TDGrid&) { ++clicks_; };
    grid_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(grid_.get()));
  }
  void Fill(int n) {
    items_.clear();
    for (int i = 0; i < n; ++i) items_.push_back(std::make_unique<Item>(Item{(i * 7919) % n, n - i}));
    for (auto& it : items_) grid_->AddData(it.get(), false);
    grid_->UpdateData();
  }
  // Paints now and returns the cells the page was asked to draw.
  std::vector<TDGridDataCell> Paint() {
    cells_.clear();
    grid_->viewport()->repaint();
    grid_->horizontalHeader()->viewport()->repaint();
    return cells_;
  }
  int Key(int dataRow) const { return static_cast<Item*>(grid_->Data(dataRow))->key; }

  std::unique_ptr<TDGrid> grid_;
  std::vector<std::unique_ptr<Item>> items_;
  std::vector<TDGridDataCell> cells_;
  int clicks_ = 0;
  long sum_ = 0;
};

TEST_F(GridTest, AnEmptyGridPaintsOneBodyRowOrOnlyItsTotalRow) {
  EXPECT_EQ(grid_->DataRow(), 0);
  EXPECT_EQ(grid_->Data(0), nullptr);
  bool body = false;
  for (const auto& c : Paint()) {
    if (c.State & gdFixed) continue;
    body = true;
    EXPECT_EQ(c.Row, 0);
    EXPECT_EQ(c.Data, nullptr);
  }
  EXPECT_TRUE(body);
  grid_->SetOptions(grid_->Options() | goTotalRow);
  grid_->UpdateData();
  for (const auto& c : Paint()) {
    if (c.State & gdFixed) continue;
    EXPECT_EQ(c.Row, -1);
    EXPECT_TRUE(c.State & gdTotalRow);
  }
}

TEST_F(GridTest, AHundredThousandItemsSortAndOnlyVisibleCellsArePainted) {
  Fill(100000);
  EXPECT_EQ(clicks_, 0);  // a bulk fill raises no click
  for (int i = 0; i + 1 < grid_->DataRowCount(); i += 997) ASSERT_LE(Key(i), Key(i + 1));
  // One paint may reach the page more than once; it never reaches rows
  // out of sight.
  std::set<std::pair<int, int>> painted;
  for (const auto& c : Paint()) painted.insert({c.Row, c.Col});
  const int visibleRows = grid_->viewport()->height() / grid_->BodyRowHeight() + 1;
  EXPECT_LE(painted.size(), static_cast<size_t>((visibleRows + 1) * 3));
  EXPECT_GE(painted.size(), 6u);
  // Keys scroll: End goes to the last row and shows it.
  QTest::keyClick(grid_.get(), Qt::Key_End);
  EXPECT_EQ(grid_->DataRow(), 99999);
  bool lastPainted = false;
  for (const auto& c : Paint()) lastPainted |= c.Row == 99999;
  EXPECT_TRUE(lastPainted);
}

TEST_F(GridTest, TheWheelMovesTheCurrentRowWithItsClickAndThePageKeysDoNothing) {
  Fill(100);
  const auto wheel = [this](int dy) {
    QWheelEvent e(QPointF(50, 50), grid_->viewport()->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, dy),
                  Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(grid_->viewport(), &e);
  };
  wheel(120);  // up on the first row: nothing
  EXPECT_EQ(grid_->DataRow(), 0);
  EXPECT_EQ(clicks_, 0);
  wheel(-120);
  EXPECT_EQ(grid_->DataRow(), 1);
  EXPECT_EQ(clicks_, 1);
  wheel(-360);  // three notches at once
  EXPECT_EQ(grid_->DataRow(), 4);
  EXPECT_EQ(clicks_, 4);
  wheel(60);  // a fine wheel: a row per whole notch
  EXPECT_EQ(grid_->DataRow(), 4);
  wheel(60);
  EXPECT_EQ(grid_->DataRow(), 3);
  // Rolling on past the view's bottom brings the row into view.
  for (int i = 0; i < 40; ++i) wheel(-120);
  EXPECT_EQ(grid_->DataRow(), 43);
  bool shown = false;
  for (const auto& c : Paint()) shown |= c.Row == 43;
  EXPECT_TRUE(shown);
  grid_->SetDataRow(99);
  clicks_ = 0;
  wheel(-120);  // the last row: nothing
  EXPECT_EQ(grid_->DataRow(), 99);
  EXPECT_EQ(clicks_, 0);
  grid_->SetDataRow(50);
  clicks_ = 0;
  const int top = grid_->TopRow();
  for (Qt::Key k : {Qt::Key_PageDown, Qt::Key_PageUp}) {
    QTest::keyClick(grid_.get(), k);
    EXPECT_EQ(grid_->DataRow(), 50);
    EXPECT_EQ(grid_->TopRow(), top);
  }
  EXPECT_EQ(clicks_, 0);
}

TEST_F(GridTest, AHeaderClickChoosesASortableColumnAndThePageResorts) {
  Fill(50);
  grid_->SetColSortable(2, false);
  std::vector<int> changes;
  grid_->OnChangeSelectCol = [&](TDGrid& g, int col) {
    changes.push_back(col);
    g.SortData();
  };
  QHeaderView* header = grid_->horizontalHeader();
  const auto click = [&](int col) {
    const QPoint at(header->sectionViewportPosition(col) + header->sectionSize(col) / 2, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  };
  click(1);
  EXPECT_EQ(changes, std::vector<int>{1});
  EXPECT_EQ(grid_->SelectCol(), 1);
  for (int i = 0; i + 1 < 50; ++i) ASSERT_LE(static_cast<Item*>(grid_->Data(i))->name, static_cast<Item*>(grid_->Data(i + 1))->name);
  click(2);  // not sortable
  click(1);  // already the sort column
  grid_->SetSelectCol(3);  // no such column
  EXPECT_EQ(changes, std::vector<int>{1});
  bool marked = false;
  for (const auto& c : Paint()) marked |= (c.State & gdFixed) && c.Col == 1 && (c.State & gdSortCol);
  EXPECT_TRUE(marked);
}

TEST_F(GridTest, AddSortAndDeleteMoveTheCurrentRowAsAPageExpects) {
  Fill(5);  // keys 0..4 in order after the sort
  grid_->AddData(items_[0].get(), true);
  EXPECT_EQ(grid_->DataRow(), 5);
  EXPECT_EQ(clicks_, 1);
  grid_->DeleteData(5, true);

  // The current item keeps its place in the new order.
  grid_->SetDataRow(1);
  void* current = grid_->Data(1);
  clicks_ = 0;
  grid_->SelectCol();
  grid_->OnSortCompare = [](TDGrid&, int, void* a, void* b) {
    const int x = static_cast<Item*>(a)->key, y = static_cast<Item*>(b)->key;
    return x > y ? -1 : x < y ? 1 : 0;  // descending
  };
  grid_->SortData();
  EXPECT_EQ(grid_->Data(grid_->DataRow()), current);
  EXPECT_EQ(clicks_, 1);

  // The middle item: the one above becomes current, with a click.
  grid_->SetDataRow(2);
  void* above = grid_->Data(1);
  clicks_ = 0;
  grid_->DeleteCurrentData();
  EXPECT_EQ(grid_->Data(grid_->DataRow()), above);
  EXPECT_EQ(clicks_, 1);
  // The first item: the next one is current, without a click.
  grid_->SetDataRow(0);
  void* next = grid_->Data(1);
  clicks_ = 0;
  grid_->DeleteCurrentData();
  EXPECT_EQ(grid_->Data(grid_->DataRow()), next);
  EXPECT_EQ(clicks_, 0);
  // The last item without a total row: the new last one, without a click.
  grid_->SetDataRow(grid_->DataRowCount() - 1);
  clicks_ = 0;
  grid_->DeleteCurrentData();
  EXPECT_EQ(grid_->DataRow(), grid_->DataRowCount() - 1);
  EXPECT_EQ(clicks_, 0);
  grid_->SetDataRow(99);  // out of range: ignored
  EXPECT_EQ(grid_->DataRow(), grid_->DataRowCount() - 1);
}

TEST_F(GridTest, ItemsRemovedOrReplacedAreNeverPaintedAgain) {
  Fill(20);
  grid_->SetDataRow(10);
  // The page drops the selected item and frees it: the next paint reads
  // every item it is handed (ASan would see a freed one).
  const int gone = 10;
  Item* old = static_cast<Item*>(grid_->Data(gone));
  grid_->DeleteData(gone, true);
  for (auto& it : items_)
    if (it.get() == old) it.reset();
  Paint();
  auto fresh = std::make_unique<Item>(Item{-1, -1});
  Item* replaced = static_cast<Item*>(grid_->Data(3));
  grid_->SetData(3, fresh.get());
  for (auto& it : items_)
    if (it.get() == replaced) it.reset();
  grid_->ClearData(true);
  grid_->AddData(fresh.get(), true);
  for (const auto& c : Paint()) {
    if (c.Data) {
      EXPECT_EQ(c.Data, fresh.get());
    }
  }
}

TEST_F(GridTest, MouseAndShiftKeysMoveTheRowBlock) {
  Fill(30);
  const int rowY = grid_->BodyRowHeight() * 3 + 2;  // data row 3
  QTest::mousePress(grid_->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(10, rowY));
  EXPECT_EQ(grid_->DataRow(), 3);
  EXPECT_EQ(clicks_, 0);  // not before the release
  QTest::mouseRelease(grid_->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(10, rowY));
  EXPECT_EQ(clicks_, 1);
  QTest::keyClick(grid_.get(), Qt::Key_Down, Qt::ShiftModifier);
  QTest::keyClick(grid_.get(), Qt::Key_Down, Qt::ShiftModifier);
  EXPECT_EQ(grid_->DataRow(), 5);
  EXPECT_EQ(grid_->AnchorRow(), 4);  // grid row of data row 3
  std::set<int> selected;
  for (const auto& c : Paint())
    if (c.State & gdSelected) selected.insert(c.Row);
  EXPECT_EQ(selected, (std::set<int>{3, 4, 5}));
  QTest::keyClick(grid_.get(), Qt::Key_Down);  // without Shift: one row again
  selected.clear();
  for (const auto& c : Paint())
    if (c.State & gdSelected) selected.insert(c.Row);
  EXPECT_EQ(selected, std::set<int>{6});
  grid_->SetDataRow(29);
  clicks_ = 0;
  QTest::keyClick(grid_.get(), Qt::Key_Down);  // the last row: nothing
  EXPECT_EQ(clicks_, 0);
}

TEST_F(GridTest, ThePagesInputEventsComeInTheGridsPixelsAndAKeyCanBeKeptFromIt) {
  Fill(30);
  std::vector<std::string> seen;
  auto where = [&](const char* what, int x, int y) {
    int col = -1, row = -1;
    grid_->MouseToCell(x, y, col, row);
    seen.push_back(std::string(what) + " " + std::to_string(col) + "," + std::to_string(row));
  };
  grid_->OnMouseDown = [&](TDGrid&, Qt::MouseButton b, Qt::KeyboardModifiers, int x, int y) {
    where(b == Qt::RightButton ? "right-down" : "down", x, y);
    throw std::runtime_error("a page's fault");  // swallowed
  };
  grid_->OnMouseUp = [&](TDGrid&, Qt::MouseButton, Qt::KeyboardModifiers, int x, int y) { where("up", x, y); };
  grid_->OnKeyDown = [&](TDGrid&, int& key, Qt::KeyboardModifiers) {
    seen.push_back("key " + std::to_string(key == Qt::Key_Down));
    if (key == Qt::Key_Down) key = 0;  // kept from the grid
  };
  grid_->OnKeyPress = [&](TDGrid&, QChar& ch) { seen.push_back(std::string("char ") + ch.toLatin1()); };
  const QPoint third(10, grid_->BodyRowHeight() * 2 + 2);  // data row 2 = grid row 3
  QTest::mouseClick(grid_->viewport(), Qt::RightButton, Qt::NoModifier, third);
  EXPECT_EQ(grid_->DataRow(), 0);  // a right press moves no row
  QTest::mouseClick(grid_->viewport(), Qt::LeftButton, Qt::NoModifier, third);
  EXPECT_EQ(grid_->DataRow(), 2);
  QTest::keyClick(grid_.get(), Qt::Key_Down);
  EXPECT_EQ(grid_->DataRow(), 2);
  QTest::keyClick(grid_.get(), Qt::Key_Up);
  EXPECT_EQ(grid_->DataRow(), 1);
  QTest::keyClick(grid_.get(), Qt::Key_A);
  EXPECT_EQ(seen, (std::vector<std::string>{"right-down 0,3", "up 0,3", "down 0,3", "up 0,3", "key 1", "key 0",
                                            "key 0", "char a"}));
}

TEST_F(GridTest, ColumnWidthsByDraggingAndTheirRules) {
  QHeaderView* header = grid_->horizontalHeader();
  const int y = header->height() / 2;
  // Drags the right edge of a column from `from` pixels off it to `to`.
  const auto drag = [&](int col, int from, int to, Qt::MouseButton button = Qt::LeftButton) {
    const int edge = header->sectionViewportPosition(col) + header->sectionSize(col);
    QTest::mousePress(header->viewport(), button, Qt::NoModifier, QPoint(edge + from, y));
    QMouseEvent move(QEvent::MouseMove, QPointF(edge + to, y), header->viewport()->mapToGlobal(QPointF(edge + to, y)),
                     Qt::NoButton, button, Qt::NoModifier);
    QApplication::sendEvent(header->viewport(), &move);
    QTest::mouseRelease(header->viewport(), button, Qt::NoModifier, QPoint(edge + to, y));
  };
  drag(0, -1, 39);
  EXPECT_EQ(grid_->ColWidths(0), 64 + 40);
  EXPECT_EQ(grid_->StoredColWidths(), (std::vector<int>{104, 64, 64}));
  drag(1, 2, -80);  // past the column's start: the width stays
  drag(1, 0, -63);  // to 1 pixel: the same
  drag(1, 0, -50, Qt::RightButton);  // only the left button sizes
  EXPECT_EQ(grid_->StoredColWidths(), (std::vector<int>{104, 64, 64}));
  drag(1, 3, -59);  // down to 2 pixels
  EXPECT_EQ(grid_->ColWidths(1), 2);
  EXPECT_EQ(grid_->SelectCol(), -1);  // sizing is no header click
  grid_->SetDefaultColWidth(50);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(grid_->ColWidths(i), 50);
  EXPECT_TRUE(grid_->StoredColWidths().empty());
  EXPECT_THROW(grid_->SetColWidths(3, 10), EInvalidDGridOperation);
  EXPECT_THROW(grid_->SetColSortable(-1, false), EInvalidDGridOperation);
}

// A frozen first column stays painted at the left while the others scroll
// under it; the mouse, the header and the sizing find it where it is seen,
// and the last column is reached whole right of it.
TEST_F(GridTest, AFrozenColumnStaysInViewWhileTheOthersScrollUnderIt) {
  grid_->SetColCount(5);
  for (int c = 0; c < 5; ++c) grid_->SetColWidths(c, 100);  // 500 pixels in a grid 300 wide
  grid_->SetFrozenCols(1);
  grid_->OnDrawCell = [](TDGrid&, TDGridDataCell& cell, QPainter& p) {
    p.fillRect(cell.Rect, cell.Col == 0 ? Qt::red : Qt::blue);
  };
  Fill(30);
  QScrollBar* bar = grid_->horizontalScrollBar();
  ASSERT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->maximum(), 3);  // one scrolled column fits beside the frozen one
  QHeaderView* header = grid_->horizontalHeader();
  const int y = grid_->BodyRowHeight() / 2;
  for (int v = 0; v <= bar->maximum(); ++v) {
    bar->setValue(v);
    EXPECT_EQ(grid_->ColumnLeft(0), 0) << v;
    EXPECT_EQ(grid_->ColumnLeft(1 + v), 100) << v;  // the first one shown starts right of it, whole
    const QImage body = grid_->viewport()->grab().toImage();
    const QImage head = header->viewport()->grab().toImage();
    EXPECT_EQ(body.pixelColor(50, y), QColor(Qt::red)) << v;
    EXPECT_EQ(body.pixelColor(150, y), QColor(Qt::blue)) << v;
    EXPECT_EQ(head.pixelColor(50, header->height() / 2), QColor(Qt::red)) << v;
  }
  EXPECT_LE(grid_->ColumnLeft(4) + 100, grid_->viewport()->width());

  int col = -1, row = -1;
  const QPoint frozen = grid_->viewport()->mapTo(grid_.get(), QPoint(50, y));
  grid_->MouseToCell(frozen.x(), frozen.y(), col, row);
  EXPECT_EQ(col, 0);
  EXPECT_EQ(row, 1);
  QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(50, header->height() / 2));
  EXPECT_EQ(grid_->SelectCol(), 0);
  QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(150, header->height() / 2));
  EXPECT_EQ(grid_->SelectCol(), 4);

  // Its edge is dragged where it is seen; the scrolled columns follow it.
  QTest::mousePress(header->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(99, header->height() / 2));
  QMouseEvent move(QEvent::MouseMove, QPointF(139, 2), header->viewport()->mapToGlobal(QPointF(139, 2)),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(header->viewport(), &move);
  QTest::mouseRelease(header->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(139, 2));
  EXPECT_EQ(grid_->ColWidths(0), 140);
  EXPECT_EQ(grid_->ColumnLeft(1 + bar->value()), 140);

  // Qt, laying the view out again, would let the scrolled columns have the
  // frozen one's room too: at the end, the view stays at the last column.
  for (int c = 1; c < 5; ++c) grid_->SetColWidths(c, 50);
  grid_->SetColWidths(0, 150);
  bar->setValue(bar->maximum());
  ASSERT_EQ(bar->maximum(), 2);  // two of 50 beside 150, where Qt would see four
  for (const int width : {301, 330, 300}) {
    grid_->resize(width, 200);
    EXPECT_EQ(bar->value(), bar->maximum()) << width;
    EXPECT_LE(grid_->ColumnLeft(4) + 50, grid_->viewport()->width()) << width;
    EXPECT_GE(grid_->ColumnLeft(3), 150) << width;
  }
}

// With a frozen column, every way of scrolling sideways leaves each caption
// over its own column on the screen: the header's frozen part is never
// left with a scrolled caption blitted over it.
TEST_F(GridTest, AfterEveryWayOfScrollingSidewaysEachCaptionStandsOverItsColumn) {
  grid_->SetColCount(6);
  for (int c = 0; c < 6; ++c) grid_->SetColWidths(c, 100);
  grid_->SetFrozenCols(1);
  grid_->SetOptions(grid_->Options() | goThumbTracking);
  const auto colour = [](int col, bool header) { return QColor::fromHsv(col * 55, 255, header ? 255 : 128).rgb(); };
  grid_->OnDrawCell = [&colour](TDGrid&, TDGridDataCell& cell, QPainter& p) {
    p.fillRect(cell.Rect, QColor(colour(cell.Col, cell.State & gdFixed)));
  };
  Fill(30);
  QScrollBar* bar = grid_->horizontalScrollBar();
  ASSERT_EQ(bar->maximum(), 4);
  QHeaderView* header = grid_->horizontalHeader();
  QApplication::processEvents();

  const auto at = [bar](QStyle::SubControl part) {
    QStyleOptionSlider o;
    o.initFrom(bar);
    o.orientation = Qt::Horizontal;
    o.minimum = bar->minimum();
    o.maximum = bar->maximum();
    o.sliderPosition = o.sliderValue = bar->value();
    o.singleStep = bar->singleStep();
    o.pageStep = bar->pageStep();
    o.upsideDown = false;
    return bar->style()->subControlRect(QStyle::CC_ScrollBar, &o, part, bar).center();
  };
  const auto click = [&](QStyle::SubControl part) { QTest::mouseClick(bar, Qt::LeftButton, {}, at(part)); };
  const auto drag = [&](int dx) {
    const QPoint from = at(QStyle::SC_ScrollBarSlider), to = from + QPoint(dx, 0);
    QTest::mousePress(bar, Qt::LeftButton, {}, from);
    QMouseEvent move(QEvent::MouseMove, QPointF(to), bar->mapToGlobal(QPointF(to)), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(bar, &move);
    QTest::mouseRelease(bar, Qt::LeftButton, {}, to);
  };
  const auto wheel = [&](int dx) { WheelSideways(grid_->viewport(), QPointF(150, 30), dx); };
  const struct Way {
    const char* name;
    std::function<void()> scroll;
  } ways[] = {
      {"arrow right", [&] { click(QStyle::SC_ScrollBarAddLine); }},
      {"arrow right again", [&] { click(QStyle::SC_ScrollBarAddLine); }},
      {"arrow left", [&] { click(QStyle::SC_ScrollBarSubLine); }},
      {"trough right", [&] { click(QStyle::SC_ScrollBarAddPage); }},
      {"trough left", [&] { click(QStyle::SC_ScrollBarSubPage); }},
      {"thumb to the end", [&] { drag(bar->width()); }},
      {"thumb back", [&] { drag(-bar->width()); }},
      {"wheel right", [&] { wheel(-120); }},
      {"wheel left", [&] { wheel(120); }},
      {"key right", [&] { QTest::keyClick(grid_.get(), Qt::Key_Right); }},
      {"key left", [&] { QTest::keyClick(grid_.get(), Qt::Key_Left); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const int before = bar->value();
    way.scroll();
    QApplication::processEvents();  // the paints the scroll asked for
    ASSERT_NE(bar->value(), before);
    const QImage head = OnScreen(header->viewport()), body = OnScreen(grid_->viewport());
    const int hy = header->height() / 2, by = grid_->BodyRowHeight() / 2;
    for (int x = 50; x < header->viewport()->width(); x += 100) {
      const int col = x < 100 ? 0 : 1 + bar->value() + (x - 100) / 100;
      if (col >= grid_->ColCount()) break;  // the empty area right of the last column
      EXPECT_EQ(head.pixel(x, hy), colour(col, true)) << "x " << x << " value " << bar->value();
      EXPECT_EQ(body.pixel(x, by), colour(col, false)) << "x " << x << " value " << bar->value();
    }
    EXPECT_EQ(head, header->viewport()->grab().toImage());  // as a fresh paint shows it
  }
}

// A log dropping its oldest rows: the trim paints nothing, a paint meanwhile
// shows the very lines the screen shows, and the next UpdateData shapes and
// paints the rows with the view and the current row on their lines.
TEST_F(GridTest, ATrimOfTheFirstRowsIsPaintedByTheNextUpdate) {
  grid_->OnSortCompare = nullptr;  // in the order added, as a log
  Fill(110);
  QScrollBar* bar = grid_->verticalScrollBar();
  grid_->SetTopRow(51);
  grid_->SetDataRow(55, false);
  QApplication::processEvents();
  ASSERT_EQ(bar->value(), 50);
  const QImage shown = OnScreen(grid_->viewport()), painted = grid_->viewport()->grab().toImage();
  const void* top = grid_->Data(50);
  PaintCounter counter(grid_->viewport());
  grid_->DeleteFirstData(11);
  QApplication::processEvents();
  EXPECT_EQ(counter.paints, 0);
  EXPECT_EQ(grid_->Data(bar->value()), top);
  EXPECT_EQ(grid_->DataRow(), 44);
  EXPECT_EQ(grid_->viewport()->grab().toImage(), painted);
  grid_->UpdateData();
  QApplication::processEvents();
  EXPECT_GE(counter.paints, 1);
  EXPECT_EQ(grid_->Data(bar->value()), top);
  EXPECT_EQ(grid_->DataRow(), 44);
  EXPECT_EQ(OnScreen(grid_->viewport()), shown);
}

// A screen reader hears each column by its caption and each cell by the
// text its page shows; a column without a caption is no number.
TEST_F(GridTest, AScreenReaderHearsTheCaptionsAndTheCellTexts) {
  grid_->OnCellText = [](TDGrid&, const TDGridDataCell& cell) {
    if (cell.State & gdFixed) return QStringLiteral("col %1").arg(cell.Col);
    if (cell.State & gdTotalRow) return QStringLiteral("total %1").arg(cell.Col);
    return cell.Data ? QStringLiteral("%1.%2").arg(static_cast<Item*>(cell.Data)->key).arg(cell.Col) : QString();
  };
  grid_->SetOptions(grid_->Options() | goTotalRow);
  grid_->SetColCaption(1, QStringLiteral("Named"));
  Fill(20);
  QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(grid_.get());
  ASSERT_NE(grid, nullptr);
  QAccessibleTableInterface* table = grid->tableInterface();
  ASSERT_NE(table, nullptr);
  std::vector<QString> heard;
  for (int i = 0; i < grid->childCount(); ++i)
    if (QAccessibleInterface* cell = grid->child(i); cell && cell->role() == QAccessible::ColumnHeader)
      heard.push_back(cell->text(QAccessible::Name));
  EXPECT_EQ(heard, (std::vector<QString>{"col 0", "Named", "col 2"}));
  ASSERT_EQ(table->rowCount(), 21);
  for (const int row : {0, 7, 19}) {
    for (int col = 0; col < 3; ++col) {
      QAccessibleInterface* cell = table->cellAt(row, col);
      ASSERT_NE(cell, nullptr);
      EXPECT_EQ(cell->text(QAccessible::Name), QStringLiteral("%1.%2").arg(Key(row)).arg(col));
    }
  }
  EXPECT_EQ(table->cellAt(20, 2)->text(QAccessible::Name), "total 2");

  grid_->OnCellText = nullptr;  // a page that says nothing: no numbers
  heard.clear();
  for (int i = 0; i < grid->childCount(); ++i)
    if (QAccessibleInterface* cell = grid->child(i); cell && cell->role() == QAccessible::ColumnHeader)
      heard.push_back(cell->text(QAccessible::Name));
  EXPECT_EQ(heard, (std::vector<QString>{"", "Named", ""}));
  EXPECT_EQ(table->cellAt(0, 0)->text(QAccessible::Name), "");
}

// A shortcut's letter is the key at its place on the keyboard, whatever
// the layout: Ctrl+F with only a Russian layout comes as Ctrl+"А" on the F
// key (X key code 41). The offscreen platform has no layouts to switch, so
// the events are made as a Russian layout makes them.
TEST_F(GridTest, APageSeesALetterKeyByItsPlaceWhateverTheLayout) {
  struct Case {
    int key;
    quint32 scanCode;
    int expected;
  } cases[] = {
      {Qt::Key_F, 41, Qt::Key_F},                  // a Latin layout
      {0x0410, 41, Qt::Key_F},                     // "А" on the F key
      {0x042F, 52, Qt::Key_Z},                     // "Я" on the Z key
      {0x0419, 24, Qt::Key_Q},                     // "Й" on the Q key
      {0x0416, 47, 0x0416},                        // "Ж" on the ";" key: no letter there
      {0x0410, 0, 0x0410},                         // a place unknown
      {Qt::Key_F3, 69, Qt::Key_F3},                // not a letter
      {Qt::Key_Delete, 119, Qt::Key_Delete},
  };
  for (const Case& c : cases) EXPECT_EQ(VirtualKey(c.key, c.scanCode), c.expected) << std::hex << c.key;
  int seen = 0;
  grid_->OnKeyDown = [&](TDGrid&, int& key, Qt::KeyboardModifiers mods) {
    if (mods & Qt::ControlModifier) seen = key;
  };
  QKeyEvent press(QEvent::KeyPress, 0x0410, Qt::ControlModifier, 41, 0x6c1, 0, QString(QChar(0x06)));
  QApplication::sendEvent(grid_.get(), &press);
  EXPECT_EQ(seen, Qt::Key_F);
}

// After any change of rows the current row, when the grid follows it, is
// wholly in view: checked at once (the scroll range grows with the rows)
// and again once the window's events ran.
TEST_F(GridTest, TheCurrentRowIsWhollyInViewAfterAnAppendARefillAndWhenShownAgain) {
  const auto inView = [this](const char* what) {
    const int y = grid_->rowViewportPosition(grid_->DataRow());
    EXPECT_GE(y, 0) << what;
    EXPECT_LE(y + grid_->BodyRowHeight(), grid_->viewport()->height()) << what;
  };
  const auto both = [&](const char* what) {
    inView(what);
    QApplication::processEvents();
    inView(what);
  };
  // New items with keys from `key` on, appended one by one.
  const auto append = [&](int n, int key, bool update) {
    for (int i = 0; i < n; ++i) {
      items_.push_back(std::make_unique<Item>(Item{key + i, 0}));
      grid_->AddData(items_.back().get(), update);
      if (update) inView("append");
    }
  };
  // Columns that fit only while no vertical bar is shown: the rows that
  // bring that bar bring the horizontal one too, and the view is lower.
  Fill(3);
  grid_->SetColWidths(2, grid_->contentsRect().width() - 2 * 64 - 4);
  append(40, 1000, true);
  EXPECT_TRUE(grid_->horizontalScrollBar()->isVisible());
  both("append");
  // A batch: appended without update, then shown and followed.
  append(5, 2000, false);
  grid_->UpdateData();
  grid_->SetDataRow(grid_->DataRowCount() - 1);
  both("batch");
  // A refill that grew, keeping a row near its end.
  grid_->ClearData(false);
  for (auto& it : items_) grid_->AddData(it.get(), false);
  append(20, 3000, false);
  grid_->UpdateData();
  grid_->SetDataRow(grid_->DataRowCount() - 3);
  both("refill");
  // Filled and followed while hidden, then shown again.
  QWidget page;
  page.resize(320, 240);
  grid_->setParent(&page);
  grid_->setGeometry(0, 0, 300, 200);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
  grid_->SetDataRow(0);
  grid_->hide();
  append(30, 4000, false);
  grid_->UpdateData();
  grid_->SetDataRow(grid_->DataRowCount() - 1);
  grid_->show();
  both("shown again");
  grid_->setParent(nullptr);
}

// At the end of a long list the view holds whole rows from its top: no row
// is cut in part by the header, however the end was reached, and the last
// row is whole at the bottom with the grid's empty area below it.
TEST_F(GridTest, AtTheEndOfALongListTheFirstRowShownStartsWholeBelowTheHeader) {
  grid_->SetOptions(grid_->Options() | goTotalRow);
  Fill(200);
  const int rowHeight = grid_->BodyRowHeight();
  // A view that holds no whole number of rows, as most windows do.
  ASSERT_NE(grid_->viewport()->height() % rowHeight, 0);
  const auto keys = [this](Qt::Key key, Qt::KeyboardModifiers mods, int times) {
    for (int i = 0; i < times; ++i) QTest::keyClick(grid_.get(), key, mods);
  };
  const auto wheelDown = [this](int notches) {
    for (int i = 0; i < notches; ++i) {
      QWheelEvent e(QPointF(50, 50), grid_->viewport()->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, -120),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
      QApplication::sendEvent(grid_->viewport(), &e);
    }
  };
  const struct {
    const char* how;
    std::function<void()> reach;
  } ways[] = {
      {"End", [&] { keys(Qt::Key_End, Qt::NoModifier, 1); }},
      {"Ctrl+End", [&] { keys(Qt::Key_End, Qt::ControlModifier, 1); }},
      {"Shift+End", [&] { keys(Qt::Key_End, Qt::ShiftModifier, 1); }},
      {"Down to the last row", [&] { keys(Qt::Key_Down, Qt::NoModifier, 210); }},
      {"Ctrl+Down to the last view", [&] { keys(Qt::Key_Down, Qt::ControlModifier, 210); }},
      {"the wheel to the last row", [&] { wheelDown(210); }},
      {"the scroll bar's own end", [&] { grid_->verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum); }},
      {"the grid made taller at its end",
       [&] {
         keys(Qt::Key_End, Qt::NoModifier, 1);
         grid_->resize(grid_->width(), grid_->height() + 5);
       }},
  };
  for (const auto& way : ways) {
    grid_->resize(300, 200);
    keys(Qt::Key_Home, Qt::NoModifier, 1);
    QApplication::processEvents();
    way.reach();
    for (const char* when : {"at once", "once the events ran"}) {
      int top = INT_MAX;
      bool total = false;
      for (const auto& c : Paint()) {
        if (c.State & gdFixed) continue;
        top = std::min(top, c.Rect.top());
        if (c.State & gdTotalRow) {
          total = true;
          EXPECT_LE(c.Rect.top() + rowHeight, grid_->viewport()->height()) << way.how << ", " << when;
        }
      }
      EXPECT_EQ(top, 0) << way.how << ", " << when;
      EXPECT_TRUE(total) << way.how << ", " << when;
      EXPECT_EQ(grid_->rowViewportPosition(grid_->TopRow() - 1), 0) << way.how << ", " << when;
      QApplication::processEvents();
    }
  }
}

// The header as the page sees it painted: the rectangle handed to the page,
// the pressed cell sunken, the sort mark clear of a right-aligned caption.
TEST_F(GridTest, APressedHeaderIsSunkenAndTheSortMarkIsSeenBesideTheCaption) {
  Fill(10);
  QHeaderView* header = grid_->horizontalHeader();
  const auto headerCell = [&](int col) {
    for (const auto& c : Paint())
      if ((c.State & gdFixed) && c.Col == col) return c;
    ADD_FAILURE() << "no header cell " << col;
    return TDGridDataCell{};
  };
  const int left = header->sectionViewportPosition(1), width = header->sectionSize(1);
  const QRect plain = headerCell(1).Rect;
  EXPECT_EQ(plain.left(), left);
  const QColor face = grid_->FixedBrush().color();
  const QImage raised = header->viewport()->grab().toImage();

  const QPoint at(left + 10, header->height() / 2);
  QTest::mousePress(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  const TDGridDataCell pressed = headerCell(1);
  EXPECT_TRUE(pressed.State & gdPressed);
  EXPECT_TRUE(pressed.State & gdSortCol);
  EXPECT_EQ(pressed.Rect.topLeft(), plain.topLeft() + QPoint(1, 1));
  const int markLeft = left + width - 1 - 8 - 4;  // the triangle's left corner, unpressed
  EXPECT_LT(pressed.Rect.right(), markLeft + 1);
  const QImage sunken = header->viewport()->grab().toImage();
  // The edge's top left turns from the highlight to the shadow.
  EXPECT_EQ(sunken.pixelColor(left, 0).rgb(), grid_->palette().dark().color().rgb());
  EXPECT_NE(raised.pixelColor(left, 0), sunken.pixelColor(left, 0));
  QTest::mouseRelease(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  EXPECT_FALSE(headerCell(1).State & gdPressed);

  // The mark's base and both sides stand out from the header's face.
  const QImage marked = header->viewport()->grab().toImage();
  const int x = left + width - 1 - 8, ym = (header->height() - 1) / 2 - 4;
  const auto standsOut = [&](int px, int fromY, int toY) {
    for (int py = fromY; py <= toY; ++py)
      if (std::abs(marked.pixelColor(px, py).lightness() - face.lightness()) >= 30) return true;
    return false;
  };
  EXPECT_TRUE(standsOut(x, ym + 8, ym + 8));      // the base
  EXPECT_TRUE(standsOut(x + 2, ym + 3, ym + 6));  // the right side
  EXPECT_TRUE(standsOut(x - 2, ym + 2, ym + 5));  // the left side
  EXPECT_EQ(headerCell(0).Rect.right(), header->sectionSize(0) - 2);  // no mark: the whole cell
}

}  // namespace
}  // namespace qv::testing
