// The 7 x 24 hour grid of the group and user pages: a row per day (Monday
// first), a column per hour. Dragging with the left button allows the hours
// passed, with the right button forbids them. The user's grid paints in
// silver the hours its group forbids.
#pragma once

#include <QFont>
#include <functional>

#include "core/records.h"
#include "main/widgets/dgrid.h"

namespace qv {

class TScheduleGrid : public TDGrid {
 public:
  explicit TScheduleGrid(QWidget* parent = nullptr);

  void SetSchedule(const t_schedule& schedule);
  t_schedule Schedule() const;
  bool IsScheduleHourSet(int day, int hour) const;
  void SetScheduleHour(int day, bool value, int hour);
  // Every hour allowed (true) or forbidden; marks a change.
  void SetAll(bool value);
  // The group's hours for the silver cells; none: no silver.
  void SetGroupSchedule(const t_schedule* group);
  // Called whenever an hour changes by the mouse or SetAll.
  std::function<void()> OnChanged;

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;

 private:
  void Draw(TDGridDataCell& cell, QPainter& p);
  void MouseAt(const QPoint& at, Qt::MouseButtons buttons);

  bool hasGroup_ = false;
  t_schedule group_{};
  // The hours' font, fitted again only when the room or the grid's font changes.
  QFont hourBase_, hourFont_;
  int hourRoom_ = -1;
};

}  // namespace qv
