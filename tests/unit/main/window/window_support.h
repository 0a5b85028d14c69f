// The windows' tests run on Qt's offscreen platform, one QApplication per
// test process, made after SIGTERM and SIGINT are blocked (as the program
// does) so that Qt's threads inherit the mask.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdlib>
#include <functional>

#include "main/window/app.h"
#include "platform/process.h"

namespace qv::testing {

inline QApplication& EnsureApp() {
  static QApplication* app = [] {
    SetUpProcess();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "qv_window_test";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    PrepareApplication();  // the icon and the Russian buttons, as the program has them
    return a;
  }();
  return *app;
}

// Answers the next modal message box with `button` once it is open, after
// `check` looked at it.
inline void AnswerNextBox(QMessageBox::StandardButton button,
                          std::function<void(QMessageBox&)> check = {}) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, button, check] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    timer->stop();
    timer->deleteLater();
    if (check) check(*box);
    box->button(button)->click();
  });
  timer->start(10);
}

}  // namespace qv::testing
