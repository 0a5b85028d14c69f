#include "main/window/qt_loop.h"

#include <QCoreApplication>

namespace qv {

QtLoopDriver::QtLoopDriver(MainLoop& loop)
    : loop_(loop),
      wake_(loop.WakeFd(), QSocketNotifier::Read),
      signal_(loop.SignalFd(), QSocketNotifier::Read) {
  QObject::connect(&wake_, &QSocketNotifier::activated, [this] { loop_.OnWake(); });
  QObject::connect(&signal_, &QSocketNotifier::activated, [this] { loop_.OnSignal(); });
  QObject::connect(&tick_, &QTimer::timeout, [this] { loop_.OnTick(); });
  tick_.setTimerType(Qt::PreciseTimer);
  loop_.SetDriver(this);
}

QtLoopDriver::~QtLoopDriver() { loop_.SetDriver(nullptr); }

void QtLoopDriver::Exec() {
  if (loop_.TickPeriod().count() > 0) tick_.start(loop_.TickPeriod());
  QCoreApplication::exec();
  // The orderly stop pumps the loop itself, outside Qt's.
  tick_.stop();
}

void QtLoopDriver::Quit() {
  // Every running loop ends, a modal question's too.
  QCoreApplication::exit(0);
}

}  // namespace qv
