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
#include <QToolButton>
#include <QTest>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "core/base64.h"
#include "core/config/config_users.h"
#include "core/fatal.h"
#include "core/settings.h"
#include "core/strings.h"
#include "main/gateway.h"
#include "main/housekeeping.h"
#include "main/editor/config_page.h"
#include "main/mailing/stat_mailing.h"
#include "main/pages/users/speed_form.h"
#include "main/pages/users/users_page.h"
#include "main/window/about_page.h"
#include "main/window/app.h"
#include "main/window/qt_loop.h"
#include "main/widgets/dgrid.h"
#include "main/widgets/qt_text.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "unit/main/window/gateway_support.h"
#include "unit/main/window/window_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::EnsureApp;
using testing::Fetch;
using testing::WindowedGatewayTest;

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

TEST_F(WindowedGatewayTest, TheMailingsStepsShowWholeOnPanel1AndOnlyAWindowTooNarrowCutsTheMiddle) {
  Running run;
  run.form.show();
  QCoreApplication::processEvents();
  QLabel* panel = run.form.StatusPanel(1);
  StatMailing* mailing = run.gateway.Mailing();
  ASSERT_NE(mailing, nullptr);
  // Each fixed step of the mailing is read whole.
  for (int text : {751, 752, 753, 754, 755, 757, 759, 760, 762})
    EXPECT_LE(panel->fontMetrics().horizontalAdvance(ToQt("SMTP: " + LoadStr(text))), panel->contentsRect().width())
        << text;
  EXPECT_LE(panel->fontMetrics().horizontalAdvance(ToQt("SMTP: " + LoadStr(761) + "9999.")),
            panel->contentsRect().width());

  auto s = std::make_shared<SysSettings>(*Settings());
  s->SpamServer.clear();
  SetSettings(s);
  mailing->QueueMail("a@lan", "text");
  mailing->Tick();  // the panel follows the step at once, without a repaint of its own
  EXPECT_EQ(panel->text(), QStringLiteral("SMTP: Не найден сервер!"));
  EXPECT_EQ(panel->toolTip(), panel->text());
  mailing->Tick();  // the queue dropped
  mailing->Tick();  // the batch's end: the count
  EXPECT_EQ(panel->text(), QStringLiteral("SMTP: Ошибок: 1."));

  // A refused recipient is named whole; panel 0 keeps its room.
  s = std::make_shared<SysSettings>(*Settings());
  s->SpamServer = "127.0.0.1";
  SetSettings(s);
  auto refused = [&](const std::string& address) {
    mailing->QueueMail(address, "text");
    mailing->Tick();  // refused before any connection
    QCoreApplication::processEvents();  // the panel's new size
    return ToQt("SMTP: " + LoadStr(758) + address + "!");
  };
  QString whole = refused("<refuse@example.org>");
  EXPECT_EQ(panel->text(), whole);
  EXPECT_EQ(panel->toolTip(), whole);
  EXPECT_LE(panel->fontMetrics().horizontalAdvance(panel->text()), panel->contentsRect().width());
  EXPECT_GE(run.form.StatusPanel(0)->width(), TMainFormQV::kStatusPanel0Width);

  // Longer than the window leaves room for: the middle is cut, until the
  // window is wide enough.
  whole = refused("<" + std::string(80, 'x') + "@lan>");
  EXPECT_EQ(panel->toolTip(), whole);
  EXPECT_TRUE(panel->text().startsWith(QStringLiteral("SMTP: Не найден"))) << panel->text().toStdString();
  EXPECT_TRUE(panel->text().endsWith(QStringLiteral("x@lan>!"))) << panel->text().toStdString();
  EXPECT_TRUE(panel->text().contains(QChar(0x2026)));
  EXPECT_LE(panel->fontMetrics().horizontalAdvance(panel->text()), panel->contentsRect().width());
  // Panel 0 keeps its own text whole.
  QLabel* status = run.form.StatusPanel(0);
  Housekeeping* hk = run.gateway.GetHousekeeping();
  ASSERT_NE(hk, nullptr);
  auto& speeds = Records().TotalSpeedHistory;
  for (size_t i = 1; i < speeds.size(); ++i) speeds[i].store(1234567);  // the text with its average speed
  hk->Timer();
  std::this_thread::sleep_for(1100ms);
  hk->Timer();  // a handled second: the status text
  QCoreApplication::processEvents();
  for (auto& v : speeds) v.store(-1);
  ASSERT_TRUE(status->text().contains(ToQt(LoadStr(31)))) << status->text().toStdString();
  EXPECT_GE(status->width(), TMainFormQV::kStatusPanel0Width);
  EXPECT_LE(status->fontMetrics().horizontalAdvance(status->text()), status->contentsRect().width());
  run.form.resize(run.form.width() + panel->fontMetrics().horizontalAdvance(whole), run.form.height());
  QCoreApplication::processEvents();
  EXPECT_EQ(panel->text(), whole);
  SetSettings(std::make_shared<SysSettings>());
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

// The window's tests share one process when run together: a gateway started
// after another one's orderly stop serves as the first did.
TEST_F(WindowedGatewayTest, AGatewayStartedAfterAnothersStopInTheSameProcessServes) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Running run;
    auto reply = std::async(std::launch::async, [&] { return Fetch(port_, run.origin.port(), "user3", "pw3"); });
    Every20ms(run.loop, [&] {
      if (reply.valid() && reply.wait_for(0s) == std::future_status::ready) {
        const std::string got = reply.get();
        EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK") << got;
        run.loop.RequestQuit(0);
      }
    });
    EXPECT_EQ(run.gateway.Run(), 0);
    timers_.clear();  // the next round's loop must not run this round's step
    EXPECT_TRUE(run.gateway.Stop());
    run.loop.Close();
  }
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

// The users page over the live gateway: switching a working user off.
TEST_F(WindowedGatewayTest, TheUsersPageSwitchesAWorkingUserOffItsLineIsWrittenItsSessionEndsAndItIsRefused) {
  Running run;
  TUsersPage* page = run.form.UsersPage();
  ASSERT_EQ(run.form.PageControl()->widget(TMainFormQV::kTabUsersGrid), page);
  auto first = std::async(std::launch::async, [&] { return Fetch(port_, run.origin.port(), "user7", "pw7"); });
  std::future<std::string> second;
  int state = 0;
  bool sessionGone = false;
  t_user* user = nullptr;
  Every20ms(run.loop, [&] {
    if (state == 0 && first.wait_for(0s) == std::future_status::ready) {
      EXPECT_EQ(first.get().substr(0, 15), "HTTP/1.1 200 OK");
      page->RefreshUserGrid();
      const auto rows = page->GridRows();
      for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i]->User() && rows[i]->User()->Login == "user7") {
          page->UserGrid->SetDataRow(static_cast<int>(i));
          user = rows[i]->User();
        }
      if (!user) {
        ADD_FAILURE() << "no row";
        run.loop.RequestQuit(97);
        return;
      }
      EXPECT_TRUE(page->N24->isEnabled());  // it has a session
      EXPECT_FALSE(page->N23->isEnabled());  // no mail address
      {
        RecursiveGuard lock(Records().hMutexUsers);
        user->PostEmail = "user7@lan";
      }
      page->UserGridClick();
      ASSERT_TRUE(page->SbMailMess->isEnabled());
      QString letterTitle;
      QTimer::singleShot(0, [&] {
        auto* letter = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!letter) return;
        letterTitle = letter->windowTitle();
        letter->reject();
      });
      page->N23Click();  // the letter form, for this user
      EXPECT_EQ(letterTitle, ToQt(LoadStr(600)) + QStringLiteral(" Пользователь 7"));
      page->N25Click();
      EXPECT_TRUE(page->N25->isChecked());
      second = std::async(std::launch::async, [&] { return Fetch(port_, run.origin.port(), "user7", "pw7"); });
      state = 1;
    } else if (state == 1 && second.wait_for(0s) == std::future_status::ready) {
      const std::string got = second.get();
      EXPECT_NE(got.substr(0, 15), "HTTP/1.1 200 OK") << got;
      state = 2;
    } else if (state == 2) {
      RecursiveGuard lock(Records().hMutexUsers);
      sessionGone = SessionLog().find("Пользователь 7,") != std::string::npos;
      if (sessionGone) run.gateway.RequestTerminate();
    }
  });
  EXPECT_EQ(run.gateway.Run(), 0);
  EXPECT_TRUE(sessionGone);  // ended by the housekeeping, not by the stop
  conf_user stored;
  stored.Login = "user7";
  ASSERT_TRUE(LoadUser(stored));
  EXPECT_EQ(stored.Disabled, 1);
  EXPECT_TRUE(page->LastSaveError().isEmpty());
  EXPECT_TRUE(run.gateway.Stop());
  run.loop.Close();
}

// The speed window over the live gateway: a download held to 100 KB/s.
TEST_F(WindowedGatewayTest, TheSpeedWindowOfAUserHeldTo100KbPerSecondReadsAbout100) {
  Running run;
  TUsersPage* page = run.form.UsersPage();
  t_user* user = nullptr;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    for (const auto& u : Records().UsersList)
      if (u->Login == "user3") user = u.get();
    ASSERT_NE(user, nullptr);
    user->SpeedNorm = 100;
  }
  const auto rows = page->GridRows();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i]->User() == user) page->UserGrid->SetDataRow(static_cast<int>(i));
  page->N22Click();
  ASSERT_NE(user->SpeedForm, nullptr);
  QPointer<TForm4> speed = user->SpeedForm;
  auto download =
      std::async(std::launch::async, [&] { return Fetch(port_, run.origin.port(), "user3", "pw3", "/big"); });
  const auto start = std::chrono::steady_clock::now();
  std::vector<double> readings;  // one a second
  int64_t lastSecond = 0;
  Every20ms(run.loop, [&] {
    const auto second = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    if (second >= 2 && second < 7 && second != lastSecond && speed) {
      lastSecond = second;
      const QString figure = speed->Panels[0]->text().section(u':', 1).remove(ToQt(LoadStr(853)));
      readings.push_back(figure.toDouble());
    }
    if (readings.size() >= 5 || download.wait_for(0s) == std::future_status::ready) run.gateway.RequestTerminate();
  });
  EXPECT_EQ(run.gateway.Run(), 0);
  ASSERT_GE(readings.size(), 3u);
  std::sort(readings.begin(), readings.end());
  const double median = readings[readings.size() / 2];
  EXPECT_GE(median, 90);
  EXPECT_LE(median, 110);
  run.form.close();  // the user's windows close with the main window
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(speed.isNull());
  EXPECT_TRUE(run.gateway.Stop());
  run.loop.Close();
}

}  // namespace
}  // namespace qv
