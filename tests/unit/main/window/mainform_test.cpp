// The windowed gateway in one process: the main window over the real
// gateway and its sockets on loopback, the main loop carried by Qt's.
#include "main/window/mainform.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "core/base64.h"
#include "core/fatal.h"
#include "core/strings.h"
#include "main/gateway.h"
#include "main/editor/config_page.h"
#include "main/window/about_page.h"
#include "main/window/app.h"
#include "main/window/qt_loop.h"
#include "main/widgets/qt_text.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "unit/main/window/window_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::EnsureApp;
using testing::FreePort;
using testing::Origin;

// One request through the proxy; the whole answer.
std::string Fetch(int proxyPort, int originPort, const std::string& login, const std::string& password) {
  const int fd = testing::ConnectLoopback(proxyPort, 30);
  if (fd < 0) return "connect failed";
  const std::string req = "GET http://127.0.0.1:" + std::to_string(originPort) +
                          "/x HTTP/1.0\r\nProxy-Authorization: Basic " + Base64Encode(login + ":" + password) +
                          "\r\n\r\n";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fd);
  return got;
}

std::string Record(std::map<int, std::string> fields) {
  std::string s;
  for (int i = 0; i < 38; ++i) s += (fields.count(i) ? fields[i] : "") + "; ";
  return s;
}

class WindowedGatewayTest : public ::testing::Test {
 protected:
  static constexpr int kUsers = 500;

  void SetUp() override {
    EnsureApp();
    home_ = std::make_unique<testing::ProgramDir>("qv-window");
    dir_ = home_->path();
    port_ = FreePort();
    const std::string hours = "1-24/1-24/1-24/1-24/1-24/1-24/1-24";
    std::string ini = "[System]\r\nHttpPort=" + std::to_string(port_) + ";\r\n\r\n[Groups]\r\n00000000=" +
                      Record({{0, "Default"}, {9, hours}, {16, "60"}, {17, "1"}, {18, "1"}}) + "\r\n\r\n[Users]\r\n";
    for (int i = 0; i < kUsers; ++i)
      ini += "user" + std::to_string(i) + "=" +
             Record({{0, text::Utf8ToCp1251("Пользователь " + std::to_string(i))},
                     {1, "pw" + std::to_string(i)}, {10, hours}, {29, "1"}, {30, "1"}}) + "\r\n";
    std::ofstream(dir_ + "/Quorvane.ini", std::ios::binary) << ini;
  }
  void TearDown() override { home_.reset(); }

  // The session lines written so far.
  std::string SessionLog() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/Logging"))
      if (e.path().extension() == ".lgs") {
        std::ifstream in(e.path(), std::ios::binary);
        all += std::string(std::istreambuf_iterator<char>(in), {});
      }
    return text::Cp1251ToUtf8(all);
  }

  // Runs `step` every 20 ms inside the loop until the loop ends; a loop
  // still running after the deadline is ended with code 99.
  static void Every20ms(MainLoop& loop, std::function<void()> step) {
    auto* timer = new QTimer;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    QObject::connect(timer, &QTimer::timeout, [timer, step, deadline, &loop] {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the scenario did not end in time";
        loop.RequestQuit(99);
        timer->deleteLater();
        return;
      }
      step();
    });
    timer->start(20);
  }

  struct Executor {
    explicit Executor(MainLoop& l) { SetMainThreadExecutor(&l); }
    ~Executor() { SetMainThreadExecutor(nullptr); }
  };
  // The program's pieces as its entry makes them: the gateway started, the
  // window over it, hidden.
  struct Running {
    Origin origin;
    MainLoop loop;
    QtLoopDriver driver{loop};
    Executor executor{loop};
    Gateway gateway{loop};
    TMainFormQV form{(gateway.Start(), gateway)};
  };

  std::unique_ptr<testing::ProgramDir> home_;
  std::string dir_;
  int port_ = 0;
};

TEST_F(WindowedGatewayTest, HiddenWindowServesShowsTheCountsAndTrayCloseStopsInOrder) {
  Running run;
  EXPECT_FALSE(run.form.isVisible());
  EXPECT_EQ(run.form.windowTitle(), ToQt(kAppTitle));
  EXPECT_EQ(run.form.PageControl()->tabText(run.form.PageControl()->indexOf(run.form.About())), ToQt(LoadStr(102)));
  const QList<QAction*> items = run.form.TrayMenu()->actions();
  ASSERT_EQ(items.size(), 5);
  EXPECT_EQ(items[0]->text(), ToQt(LoadStr(103)));
  EXPECT_TRUE(items[1]->isSeparator());
  EXPECT_EQ(items[2]->text(), ToQt(LoadStr(104)));
  EXPECT_EQ(items[4]->text(), ToQt(LoadStr(105)));
  EXPECT_EQ(run.form.Tray()->toolTip(), ToQt(kAppTitle));

  auto reply = std::async(std::launch::async, [&] { return Fetch(port_, run.origin.port(), "user499", "pw499"); });
  int state = 0;
  QString status, questionText, questionTitle;
  int questionsSeen = 0;
  Every20ms(run.loop, [&] {
    if (state == 0 && reply.wait_for(0s) == std::future_status::ready) {
      const std::string got = reply.get();
      EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << got;
      EXPECT_EQ(got.substr(got.size() - 5), "hello");
      state = 1;
    } else if (state == 1 && run.form.StatusPanel(0)->text().startsWith(QStringLiteral("1 Пользователей, 0 соединений."))) {
      status = run.form.StatusPanel(0)->text();
      state = 2;
      run.form.TrayMenu()->actions()[2]->trigger();  // Close
      QMessageBox* box = run.form.CloseQuestion();
      if (!box) {
        ADD_FAILURE() << "no question";
        run.loop.RequestQuit(98);
        return;
      }
      questionText = box->text();
      questionTitle = box->windowTitle();
      // A second Close while asking brings this question forward.
      run.form.TrayMenu()->actions()[2]->trigger();
      QCoreApplication::processEvents();
      for (QWidget* w : QApplication::topLevelWidgets()) questionsSeen += qobject_cast<QMessageBox*>(w) && w->isVisible();
      EXPECT_EQ(run.form.CloseQuestion(), box);
      box->button(QMessageBox::Yes)->click();
    }
  });
  EXPECT_EQ(run.gateway.Run(), 0);
  EXPECT_EQ(state, 2);
  EXPECT_EQ(questionText, ToQt(LoadStr(13)));
  EXPECT_EQ(questionTitle, ToQt(kAppTitle) + QStringLiteral(" "));
  EXPECT_EQ(questionsSeen, 1);
  EXPECT_FALSE(status.isEmpty());
  EXPECT_EQ(SessionLog().find("Пользователь 499"), std::string::npos);  // still open
  EXPECT_TRUE(run.gateway.Stop());
  EXPECT_NE(SessionLog().find("Пользователь 499"), std::string::npos);  // written by the stop
  run.loop.Close();
}

// The question waits without blocking anything: the tray's menu and double
// click, and every other window, still get their clicks while it is open.
TEST_F(WindowedGatewayTest, TheCloseQuestionBlocksNoWindowSpeaksRussianAndCarriesTheIcon) {
  Running run;
  QPushButton other(QStringLiteral("tray"));
  int otherClicks = 0;
  QObject::connect(&other, &QPushButton::clicked, [&] { ++otherClicks; });
  other.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));

  run.form.N12Click();
  QPointer<QMessageBox> box = run.form.CloseQuestion();
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->isVisible());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  // As the window system hands it over (a modal window would swallow it).
  QTest::mouseClick(other.windowHandle(), Qt::LeftButton, Qt::NoModifier, other.rect().center());
  EXPECT_EQ(otherClicks, 1);
  run.form.TrayMenu()->actions()[0]->trigger();  // Open
  EXPECT_TRUE(run.form.isVisible());
  // Minimised, or under other windows: Close brings the same question back.
  box->showMinimized();
  run.form.TrayMenu()->actions()[2]->trigger();
  EXPECT_EQ(run.form.CloseQuestion(), box);
  EXPECT_FALSE(box->isMinimized());
  EXPECT_TRUE(box->isVisible());

  EXPECT_EQ(box->button(QMessageBox::Yes)->text().remove('&'), QStringLiteral("Да"));
  EXPECT_EQ(box->button(QMessageBox::No)->text().remove('&'), QStringLiteral("Нет"));
  EXPECT_FALSE(box->windowIcon().isNull());
  EXPECT_EQ(box->windowIcon().pixmap(32, 32).toImage(), QApplication::windowIcon().pixmap(32, 32).toImage());
  EXPECT_EQ(QApplication::windowIcon().pixmap(32, 32).toImage(),
            QIcon(QStringLiteral(":/artwork/Quorvane32Ico.png")).pixmap(32, 32).toImage());

  box->button(QMessageBox::No)->click();  // No: the program goes on
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(box);
  EXPECT_EQ(run.form.CloseQuestion(), nullptr);
  int step = 0;
  Every20ms(run.loop, [&] {
    if (step++ == 0) {
      run.form.N12Click();  // asked again, and Yes ends the loop
      run.form.CloseQuestion()->button(QMessageBox::Yes)->click();
    }
  });
  EXPECT_EQ(run.gateway.Run(), 0);
  EXPECT_TRUE(run.gateway.Stop());
  run.loop.Close();
}

TEST_F(WindowedGatewayTest, TheStatusPanelsAreFramedAndTheWindowKeepsRoomForTheStatusAndTheVersion) {
  Running run;
  run.form.show();
  run.form.resize(100, 80);
  QCoreApplication::processEvents();
  EXPECT_GE(run.form.width(), TMainFormQV::kMinWidth);
  EXPECT_GE(run.form.height(), TMainFormQV::kMinHeight);
  for (int i = 0; i < 2; ++i) {
    QLabel* panel = run.form.StatusPanel(i);
    EXPECT_EQ(panel->frameShape(), QFrame::Panel);
    EXPECT_EQ(panel->frameShadow(), QFrame::Sunken);
  }
  const QString busy = QStringLiteral("500 Пользователей, 1000 соединений. Ср. скорость: 1234.56Кб/сек");
  QLabel* status = run.form.StatusPanel(0);
  EXPECT_GE(status->contentsRect().width(), status->fontMetrics().horizontalAdvance(busy));
  run.form.PageControl()->setCurrentWidget(run.form.About());
  QCoreApplication::processEvents();
  const AboutPage* about = run.form.About();
  QFont f = about->font();
  f.setPointSize(9);
  const int versionEnd = about->width() * 307 / 500 + 80 +
                         QFontMetrics(f).horizontalAdvance(QStringLiteral("Version: ") + QString::fromStdString(GetFileVersion()));
  EXPECT_LE(versionEnd, about->width());
  run.form.hide();
  EXPECT_TRUE(run.gateway.Stop());
  run.loop.Close();
}

TEST_F(WindowedGatewayTest, WithoutATrayItCanBeOpenedAndClosingHidesItWhileTheProxyServesUntilSigterm) {
  Running run;
  EXPECT_FALSE(run.form.ShowWhereNoTray(false));  // no display: stays hidden
  EXPECT_FALSE(run.form.isVisible());
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  EXPECT_TRUE(run.form.ShowWhereNoTray(true));  // a desktop without a tray: minimised
  EXPECT_TRUE(run.form.isMinimized());
  run.form.N11Click();  // Open
  EXPECT_TRUE(run.form.isVisible());
  run.form.close();
  EXPECT_FALSE(run.form.isVisible());
  EXPECT_NE(run.form.PageControl()->currentWidget(), run.form.Config());  // never left on the guarded tab

  auto reply = std::async(std::launch::async, [&] { return Fetch(port_, run.origin.port(), "user0", "pw0"); });
  bool signalled = false;
  Every20ms(run.loop, [&] {
    if (!signalled && reply.wait_for(0s) == std::future_status::ready) {
      EXPECT_EQ(reply.get().substr(0, 15), "HTTP/1.1 200 OK");
      signalled = true;
      kill(getpid(), SIGTERM);  // blocked in every thread: it reaches the loop's signalfd
    }
  });
  EXPECT_EQ(run.gateway.Run(), 0);
  EXPECT_TRUE(signalled);
  EXPECT_TRUE(run.gateway.Stop());
  EXPECT_NE(SessionLog().find("Пользователь 0"), std::string::npos);
  run.loop.Close();
}

TEST(FatalBox, AWorkersFatalErrorIsReportedOnStandardErrorAndItsBoxOnTheMainThread) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        EnsureApp();
        MainLoop loop;
        QtLoopDriver driver(loop);
        SetMainThreadExecutor(&loop);
        const auto mainId = std::this_thread::get_id();
        InstallFatalBox([mainId](const std::string& caption, const std::string& text) {
          WriteErrorLine(std::string("box: ") + (std::this_thread::get_id() == mainId ? "main thread" : "worker") +
                         ", " + text);
        });
        std::thread worker([] {
          try {
            throw std::runtime_error("boom");
          } catch (...) {
            ReportException(std::current_exception(), "Worker", 7);
          }
        });
        worker.detach();
        loop.Run();
      },
      ::testing::ExitedWithCode(3), "Exception: 'boom' in module 'Worker' Line=7\nbox: main thread, Exception");
}

}  // namespace
}  // namespace qv
