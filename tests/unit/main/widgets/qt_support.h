// One QApplication for the window tests, on the offscreen platform.
#pragma once

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QScreen>
#include <QWheelEvent>
#include <QWidget>

#include <cstdlib>

namespace qv::testing {

inline QApplication& App() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "qv-widgets-test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// What the screen shows of a widget: the window's backing store as last
// painted, not a fresh render (grab() paints the widget again).
inline QImage OnScreen(QWidget* w) {
  const QPoint at = w->mapTo(w->window(), QPoint(0, 0));
  return w->screen()->grabWindow(w->window()->winId(), at.x(), at.y(), w->width(), w->height()).toImage();
}

// A turn of a sideways wheel over a point of `w` (dx < 0: to the right).
inline void WheelSideways(QWidget* w, QPointF at, int dx) {
  QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(dx, 0), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                false);
  QApplication::sendEvent(w, &e);
}

// Counts the paints of a widget.
struct PaintCounter : QObject {
  explicit PaintCounter(QWidget* w) { w->installEventFilter(this); }
  int paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

}  // namespace qv::testing
