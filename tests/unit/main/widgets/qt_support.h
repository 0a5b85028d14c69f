// One QApplication for the window tests, on the offscreen platform.
#pragma once

#include <QApplication>

#include <cstdlib>

// fontconfig keeps its caches for the life of the process; LeakSanitizer
// would report them at exit of every window test.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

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
