// The speed window of a users-page row: the last 300 seconds of its byte
// counts as bars scrolling one pixel a second, under a scale that follows
// the largest second, and the current, average and largest speed.
#pragma once

#include <QImage>
#include <QWidget>
#include <cstdint>

#include "main/pages/users/users_rows.h"

class QLabel;

namespace qv {

class TForm4 : public QWidget {
 public:
  static constexpr int kGraphWidth = 300, kGraphHeight = 200;

  TForm4(QWidget* owner, const UserGridRow& row);
  ~TForm4() override;

  // Recomputes the figures and redraws; after every shift of the histories.
  void DrawSpeedGraph();
  // The speed axis' label i (0..5), in KB/s.
  QString AxisLabel(int i) const;

  int RowKind = 0;
  void* RowRecord = nullptr;
  QImage GraphBitmap;
  int32_t MaxSpeed = -1;
  int32_t AvgSpeed = -1;
  int64_t GraphScale = 1024;
  int32_t GridShift = 0;
  QLabel* Panels[3] = {};

 protected:
  void paintEvent(QPaintEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  const t_speed_history& History() const;
  void Register(bool on);
};

}  // namespace qv
