#include "main/window/qt_loop.h"

#include <QCoreApplication>

namespace qv {

QtLoopDriver::QtLoopDriver(MainLoop& loop)
    : loop_(loop),
      wake_(loop.WakeFd(), QSocketNotifier::Read),
      signal_(loop.SignalFd(), QSocketNotifier::Read) {
  QObject::connect(&wake_, &QSocketNotifier::activated, [this] { loop_.OnWake(); });
  QObject::connect(&signal_, &QSocketNotifier::activated, [this] { loop_.OnSignal(); });
  // One shot at a time: the tick says when it is wanted next.
  QObject::connect(&tick_, &QTimer::timeout, [this] { tick_.start(loop_.OnTick()); });
  tick_.setTimerType(Qt::PreciseTimer);
  tick_.setSingleShot(true);
  loop_.SetDriver(this);
}

QtLoopDriver::~QtLoopDriver() { loop_.SetDriver(nullptr); }

void QtLoopDriver::Exec() {
  if (loop_.HasTick()) tick_.start(0);
  QCoreApplication::exec();
  // The orderly stop pumps the loop itself, outside Qt's.
  tick_.stop();
}

void QtLoopDriver::Quit() {
  // Every running loop ends, a modal question's too.
  QCoreApplication::exit(0);
}

}  // namespace qv
