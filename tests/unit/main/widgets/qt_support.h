// One QApplication for the window tests, on the offscreen platform.
#pragma once

#include <QApplication>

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

}  // namespace qv::testing
