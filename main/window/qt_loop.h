// The window's event loop carrying the main loop: Qt watches the main loop's
// wake-up and signal descriptors and runs its tick, so the workers' calls,
// SIGTERM and SIGINT and the housekeeping work as they do without a window.
#pragma once

#include <QSocketNotifier>
#include <QTimer>

#include "platform/mainloop.h"

namespace qv {

class QtLoopDriver final : public LoopDriver {
 public:
  // Installs itself as the loop's driver; a QApplication must exist.
  explicit QtLoopDriver(MainLoop& loop);
  ~QtLoopDriver() override;
  QtLoopDriver(const QtLoopDriver&) = delete;
  QtLoopDriver& operator=(const QtLoopDriver&) = delete;

  void Exec() override;
  void Quit() override;

 private:
  MainLoop& loop_;
  QSocketNotifier wake_;
  QSocketNotifier signal_;
  QTimer tick_;
};

}  // namespace qv
