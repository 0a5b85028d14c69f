/*
 * Keeps a week of allowed hours in a TDGrid. In place of a row pointer, each of the seven data
 * rows carries a 24-bit mask whose bit h stands for hour h. SetSchedule and Schedule convert
 * between these masks and t_schedule, and Draw paints each set hour as a bar. The mouse handlers
 * switch the hour under the pointer on with the left button and off with the right, calling
 * OnChanged for each hour that actually changed.
 */
#include "main/editor/schedule_grid.h"

#include <QMouseEvent>
#include <QPainter>
#include <cstdint>

#include "core/strings.h"
#include "main/widgets/fitting_font.h"
#include "main/widgets/qt_text.h"

namespace qv {

namespace {

constexpr int kDays = 7, kHours = 24;
constexpr int kHourWidth = 15, kDayWidth = 25;
// The low 24 bits, one per hour: 0xFFFFFF.
constexpr uint32_t kAllHours = (1u << kHours) - 1;

// The mask travels through the grid's void* data, and only its low 32 bits are read back.
uint32_t MaskOf(void* item) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(item)); }
void* ItemOf(uint32_t mask) { return reinterpret_cast<void*>(static_cast<uintptr_t>(mask)); }

}  // namespace

TScheduleGrid::TScheduleGrid(QWidget* parent) : TDGrid(parent) {
  SetColCount(kHours + 1);
  SetDefaultColWidth(kHourWidth);
  SetColWidths(0, kDayWidth);
  for (int c = 0; c <= kHours; ++c) SetColSortable(c, false);
  SetOptions(goFixedVertLine | goFixedHorzLine | goVertLine | goHorzLine);
  SetBodyRowHeight(18);
  // Seven rows with every hour forbidden, until SetSchedule is called.
  for (int d = 0; d < kDays; ++d) AddData(ItemOf(0), false);
  UpdateData();
  OnDrawCell = [this](TDGrid&, TDGridDataCell& cell, QPainter& p) { Draw(cell, p); };
  // The hours and the days by name; an hour's mark has no text.
  OnCellText = [](TDGrid&, const TDGridDataCell& cell) {
    if (cell.State & gdFixed) return cell.Col > 0 ? QString::number(cell.Col - 1) : QString();
    return cell.Col == 0 && cell.Row >= 0 ? ToQt(LoadStr(455 + cell.Row)) : QString();
  };
  // The width fits the day column, the 24 hour columns and the frame: 25 + 24 * 15 + 4 = 389
  // pixels.
  setMinimumSize(kDayWidth + kHours * kHourWidth + 4, 16 + 7 * 19 + 4);
}

void TScheduleGrid::SetSchedule(const t_schedule& schedule) {
  for (int d = 0; d < kDays; ++d) {
    uint32_t mask = 0;
    for (int h = 0; h < kHours; ++h)
      if (schedule[d][h]) mask |= 1u << h;
    SetData(d, ItemOf(mask));
  }
  viewport()->update();
}

t_schedule TScheduleGrid::Schedule() const {
  t_schedule s{};
  for (int d = 0; d < kDays; ++d)
    for (int h = 0; h < kHours; ++h) s[d][h] = IsScheduleHourSet(d, h) ? 1 : 0;
  return s;
}

bool TScheduleGrid::IsScheduleHourSet(int day, int hour) const { return (MaskOf(Data(day)) >> hour) & 1u; }

void TScheduleGrid::SetScheduleHour(int day, bool value, int hour) {
  uint32_t mask = MaskOf(Data(day));
  mask = value ? mask | (1u << hour) : mask & ~(1u << hour);
  SetData(day, ItemOf(mask));
}

void TScheduleGrid::SetAll(bool value) {
  // Unlike SetSchedule, this reports the change through OnChanged.
  for (int d = 0; d < kDays; ++d) SetData(d, ItemOf(value ? kAllHours : 0));
  viewport()->update();
  if (OnChanged) OnChanged();
}

void TScheduleGrid::SetGroupSchedule(const t_schedule* group) {
  hasGroup_ = group != nullptr;
  // The group's hours are copied, so the caller's record need not outlive this call.
  if (group) group_ = *group;
  viewport()->update();
}

void TScheduleGrid::Draw(TDGridDataCell& cell, QPainter& p) {
  QRect r = cell.Rect;
  QString text;
  if (cell.State & gdFixed) {
    if (cell.Col > 0) text = QString::number(cell.Col - 1);
  } else if (cell.Col == 0) {
    p.fillRect(r, palette().button());
    text = ToQt(LoadStr(455 + cell.Row));
  } else if (cell.Row >= 0 && IsScheduleHourSet(cell.Row, cell.Col - 1)) {
    // An hour that the user has but the group forbids is drawn in silver instead of the highlight
    // colour.
    const bool groupForbids = hasGroup_ && group_[cell.Row][cell.Col - 1] == 0;
    p.fillRect(r.adjusted(1, 4, -1, -4), groupForbids ? QColor(192, 192, 192) : palette().highlight().color());
  }
  if (text.isEmpty()) return;
  r.setLeft(r.left() + 2);
  // Two-digit hours whole in their narrow columns.
  if ((cell.State & gdFixed) && cell.Col > 0) {
    const int room = r.width() - 1;
    // Draw runs for every header cell, so FittingFont is recomputed only when the column's room or
    // the grid's font differs from the last fit.
    if (room != hourRoom_ || font() != hourBase_) {
      hourBase_ = font();
      hourRoom_ = room;
      hourFont_ = FittingFont(hourBase_, WidestForm(QFontMetrics(hourBase_), QStringLiteral("23")), room);
    }
    p.setFont(hourFont_);
  }
  p.setPen(palette().text().color());
  p.drawText(r, Qt::AlignHCenter | Qt::AlignTop, text);
}

void TScheduleGrid::MouseAt(const QPoint& at, Qt::MouseButtons buttons) {
  int col = -1, row = -1;
  const QPoint own = viewport()->mapTo(this, at);  // events come in viewport points
  MouseToCell(own.x(), own.y(), col, row);
  // MouseToCell counts the header row and the day column, so one is taken off each; clicks on
  // header or day cells then fall below zero and are ignored.
  const int hour = col - 1, day = row - 1;
  if (hour < 0 || day < 0 || day >= kDays || hour >= kHours) return;
  bool want;
  // The left button wins when both buttons are held; a move with no button held does nothing.
  if (buttons & Qt::LeftButton) want = true;
  else if (buttons & Qt::RightButton) want = false;
  else return;
  // Dragging over hours already in the wanted state changes nothing and calls no OnChanged.
  if (IsScheduleHourSet(day, hour) == want) return;
  SetScheduleHour(day, want, hour);
  viewport()->update();
  if (OnChanged) OnChanged();
}

void TScheduleGrid::mousePressEvent(QMouseEvent* e) { MouseAt(e->position().toPoint(), e->buttons()); }
void TScheduleGrid::mouseMoveEvent(QMouseEvent* e) { MouseAt(e->position().toPoint(), e->buttons()); }
// Release does nothing, because each press and each move over a cell has already set its hour.
void TScheduleGrid::mouseReleaseEvent(QMouseEvent*) {}
void TScheduleGrid::mouseDoubleClickEvent(QMouseEvent* e) { MouseAt(e->position().toPoint(), e->buttons()); }

}  // namespace qv
