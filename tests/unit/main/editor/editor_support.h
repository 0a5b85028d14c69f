// What the configuration editor's tests share: the window over the real
// gateway in one process, answers to its message boxes, and waiting while
// Qt and the gateway's main-thread work keep turning.
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "main/editor/config_page.h"
#include "main/gateway.h"
#include "main/window/mainform.h"
#include "main/window/qt_loop.h"
#include "platform/sync.h"
#include "unit/main/window/window_support.h"

namespace qv::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Answers the next message boxes in turn with these buttons; their texts
// are kept in `texts`.
inline void AnswerBoxes(std::vector<QMessageBox::StandardButton> buttons, QStringList* texts = nullptr) {
  auto* timer = new QTimer;
  auto left = std::make_shared<std::vector<QMessageBox::StandardButton>>(std::move(buttons));
  QObject::connect(timer, &QTimer::timeout, [timer, left, texts] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || box->property("qvAnswered").toBool()) return;
    box->setProperty("qvAnswered", true);
    if (texts) texts->append(box->text());
    const auto button = left->front();
    left->erase(left->begin());
    if (left->empty()) {
      timer->stop();
      timer->deleteLater();
    }
    box->button(button)->click();
  });
  timer->start(10);
}

// Chooses the file in the next file dialog once it is open.
inline void AnswerFileDialog(const QString& path) {
  WhenShown<QFileDialog>([path](QFileDialog& dialog) {
    dialog.selectFile(path);
    static_cast<QDialog&>(dialog).accept();  // the file dialog's own accept, as its Open button
  });
}

// Keeps Qt and the gateway's main-thread work turning until done().
inline bool Until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    QTest::qWait(20);
  }
  return done();
}

// Runs `work` on a thread of its own while Qt and the gateway's main-thread
// work keep turning (a client of the in-process gateway must not stall
// them), and returns what it returned.
template <class F>
auto WhileTurning(F work, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto result = std::async(std::launch::async, std::move(work));
  Until([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit);
  return result.get();
}

// The standard output of a shell command, run while turning.
inline std::string CommandOutput(const std::string& command) {
  return WhileTurning([command] {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      pclose(p);
    }
    return out;
  });
}

// The program's pieces as its entry makes them, stopped in order at the end.
struct EditorWindow {
  struct Executor {
    explicit Executor(MainLoop& l) { SetMainThreadExecutor(&l); }
    ~Executor() { SetMainThreadExecutor(nullptr); }
  };
  MainLoop loop;
  QtLoopDriver driver{loop};
  Executor executor{loop};
  Gateway gateway{loop};
  TMainFormQV form{(gateway.Start(), gateway)};
  ~EditorWindow() {
    gateway.Stop();
    loop.Close();
  }
  TConfigPage& Conf() { return *form.Config(); }
  // Shows the window on the configuration tab at root page i.
  void Open(int i = 0) {
    form.show();
    form.PageControl()->setCurrentWidget(form.Config());
    Conf().Tree()->setCurrentItem(Conf().Root(i));
  }
  template <class W>
  W* Find(const char* name) {
    return Conf().findChild<W*>(QString::fromLatin1(name));
  }
};

}  // namespace qv::testing
