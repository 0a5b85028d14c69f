// The windows' tests run on Qt's offscreen platform, one QApplication per
// test process, made after SIGTERM and SIGINT are blocked (as the program
// does) so that Qt's threads inherit the mask.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "main/window/app.h"
#include "platform/process.h"
#include "unit/free_port.h"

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
// `check` looked at it. A caller whose step may show no box stops the
// returned timer, or it would answer a later step's box.
inline QPointer<QTimer> AnswerNextBox(QMessageBox::StandardButton button,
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
  return timer;
}

inline void StopAnswering(const QPointer<QTimer>& timer) {
  if (!timer) return;
  timer->stop();
  timer->deleteLater();
}

// Runs `fill` on the dialog of this type as soon as it is shown modally.
template <class Dialog>
void WhenShown(std::function<void(Dialog&)> fill) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, fill] {
    auto* d = dynamic_cast<Dialog*>(QApplication::activeModalWidget());
    if (!d) return;
    timer->stop();
    timer->deleteLater();
    fill(*d);
  });
  timer->start(10);
}

// A program folder of a test's own: the program's folder, the folder of
// "Quorvane.ini" and the runtime folder (its "run") all point into it
// until it is removed with everything in it.
class ProgramDir {
 public:
  explicit ProgramDir(const char* prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
    std::filesystem::create_directory(path_ + "/run");
    std::filesystem::permissions(path_ + "/run", std::filesystem::perms::owner_all);
    setenv("QUORVANE_HOME", path_.c_str(), 1);
    setenv("QUORVANE_INI_DIR", path_.c_str(), 1);
    setenv("QUORVANE_RUNTIME_DIR", (path_ + "/run").c_str(), 1);
  }
  ~ProgramDir() {
    for (const char* v : {"QUORVANE_HOME", "QUORVANE_INI_DIR", "QUORVANE_RUNTIME_DIR"}) unsetenv(v);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ProgramDir(const ProgramDir&) = delete;
  ProgramDir& operator=(const ProgramDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A socket connected to the loopback port with a receive time-out, or -1.
inline int ConnectLoopback(int port, int timeoutSeconds) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = LoopbackAddress(port);
  timeval tv{timeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  close(fd);
  return -1;
}

}  // namespace qv::testing
