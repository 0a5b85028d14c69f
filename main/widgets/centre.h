// Dialogs that open in the middle of the screen, wherever their owner is.
#pragma once

#include <QScreen>
#include <QWidget>

namespace qv {

inline void CentreOnScreen(QWidget& w) {
  if (QScreen* s = w.screen()) {
    const QRect area = s->availableGeometry();
    const QRect frame = w.frameGeometry();
    w.move(area.center() - QPoint(frame.width() / 2, frame.height() / 2));
  }
}

}  // namespace qv
