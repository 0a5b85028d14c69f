// The group and user pages over the real gateway in one process, with curl
// as the proxy's client: what the window applies holds from the next
// request on, every check comes before the one write of the file.
#include "main/editor/group_user_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QImage>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "core/config/config_rules.h"
#include "core/config/config_users.h"
#include "core/config/config_values.h"
#include "core/live.h"
#include "core/logs.h"
#include "core/strings.h"
#include "main/editor/config_page.h"
#include "main/editor/filter_editor.h"
#include "main/editor/group_user_edit.h"
#include "main/editor/restrictions_dialog.h"
#include "main/editor/schedule_grid.h"
#include "main/editor/settings_pages.h"
#include "main/pages/users/speed_form.h"
#include "main/pages/users/users_page.h"
#include "main/gateway.h"
#include "main/widgets/dgrid.h"
#include "main/widgets/qt_text.h"
#include "main/window/mainform.h"
#include "main/window/qt_loop.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "unit/main/editor/editor_support.h"
#include "unit/main/window/gateway_support.h"
#include "unit/main/window/window_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::AnswerBoxes;
using testing::EnsureApp;
using testing::ReadFile;
using testing::Until;
using testing::FreePort;
using testing::Origin;

std::atomic<int> g_replaces{0};

// Fills the filter dialog once it is open and presses OK.
void AnswerFilterDialog(const QString& pattern, int type) {
  testing::WhenShown<TFormFilter>([pattern, type](TFormFilter& dialog) {
    dialog.EdSubstring()->setText(pattern);
    dialog.CbType()->setCurrentIndex(type);
    dialog.findChild<QPushButton*>(QStringLiteral("BtOk"))->click();
  });
}

class GroupUserPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApp();
    home_ = std::make_unique<testing::ProgramDir>("qv-users");
    dir_ = home_->path();
    httpPort_ = FreePort();
    ftpPort_ = FreePort();
    profile_testing::SetBeforeRenameHook([](const std::string&) { g_replaces.fetch_add(1); });
    const std::string hours = "1-24/1-24/1-24/1-24/1-24/1-24/1-24";
    std::string ini = "[System]\r\nHttpPort=" + std::to_string(httpPort_) + ";\r\nEnableFtp=1\r\nFtpPort=" +
                      std::to_string(ftpPort_) + "\r\n\r\n[Groups]\r\n00000000=Default; ; 0; 0; 0; 0; 0; 0; 0; " + hours +
                      "; 0; 0; 0; 0; 0; 0; 60; 1; 1;\r\n\r\n[Users]\r\n";
    for (const char* login : {"ivan", "olga"})
      ini += std::string(login) + "=" + login + "; pw; ; 0; 0; 0; 0; 0; 0; 0; " + hours + "; 0; 0; 0; 0; 0; 0;\r\n";
    std::ofstream(dir_ + "/Quorvane.ini", std::ios::binary) << ini;
  }
  void TearDown() override {
    profile_testing::SetBeforeRenameHook(nullptr);
    home_.reset();
  }
  std::string Ini() const { return ReadFile(dir_ + "/Quorvane.ini"); }

  struct Running : testing::EditorWindow {
    TGroupPage& GroupPage() { return *Conf().GroupPage(); }
    TUserPage& UserPage() { return *Conf().UserPage(); }
    QTreeWidgetItem* GroupNode(const QString& name) {
      for (int i = 0; i < Conf().Root(0)->childCount(); ++i)
        if (Conf().Root(0)->child(i)->text(0) == name) return Conf().Root(0)->child(i);
      return nullptr;
    }
    void SelectGroup(const QString& name = QStringLiteral("Default")) { Conf().Tree()->setCurrentItem(GroupNode(name)); }
    void SelectUser(const QString& name) {
      QTreeWidgetItem* g = GroupNode(QStringLiteral("Default"));
      for (int i = 0; i < g->childCount(); ++i)
        if (g->child(i)->text(0) == name) Conf().Tree()->setCurrentItem(g->child(i));
    }
  };

  // One request with curl through the proxy: the body, "|" and the status.
  std::string Curl(const std::string& login, const std::string& password, const std::string& path = "/x") {
    const std::string command = "curl -s --max-time 20 -w '|%{http_code}' -x http://127.0.0.1:" +
                                std::to_string(httpPort_) + " -U '" + login + ":" + password +
                                "' http://127.0.0.1:" + std::to_string(origin_.port()) + path;
    return testing::CommandOutput(command);
  }
  static bool Passed(const std::string& reply) { return reply == "hello|200"; }

  // A login at the FTP proxy and "OPEN" of a server that only greets: the
  // first line after OPEN ("220 ..." when the server was reached).
  std::string FtpOpen(const std::string& login, const std::string& password) {
    int serverPort = 0;
    const int listener = testing::ListenLoopback(&serverPort);
    std::thread server([listener] {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return;
      const int c = accept(listener, nullptr, nullptr);
      send(c, "220 greeter\r\n", 13, MSG_NOSIGNAL);
      char buf[256];
      while (recv(c, buf, sizeof buf, 0) > 0) {
      }
      close(c);
    });
    const std::string answer = testing::WhileTurning([&] {
      const int fd = testing::ConnectLoopback(ftpPort_, 20);
      std::string got;
      auto line = [&] {
        std::string l;
        char ch;
        while (recv(fd, &ch, 1, 0) == 1 && ch != '\n') l += ch;
        return l;
      };
      auto say = [&](const std::string& text) { send(fd, text.data(), text.size(), MSG_NOSIGNAL); };
      if (fd >= 0) {
        line();  // the gateway's greeting
        say("USER " + login + "\r\n");
        line();
        say("PASS " + password + "\r\n");
        line();
        say("OPEN 127.0.0.1:" + std::to_string(serverPort) + "\r\n");
        got = line();
        say("QUIT\r\n");
        close(fd);
      }
      return got;
    });
    shutdown(listener, SHUT_RDWR);
    server.join();
    close(listener);
    return answer;
  }

  static t_user* LiveUser(const std::string& login) {
    RecursiveGuard lock(Records().hMutexUsers);
    for (const auto& u : Records().UsersList)
      if (u->Login == login) return u.get();
    return nullptr;
  }

  std::unique_ptr<testing::ProgramDir> home_;
  std::string dir_;
  int httpPort_ = 0, ftpPort_ = 0;
  Origin origin_;
};

TEST_F(GroupUserPageTest, ANewUserLogsInAtOnceAndALoginInOtherCaseIsRefusedBeforeAnyWrite) {
  Running run;
  run.Open();
  run.SelectGroup();
  EXPECT_EQ(run.GroupPage().Users()->count(), 2);
  run.Conf().BtAddUserClick();
  ASSERT_EQ(run.Conf().Pages()->currentWidget(), &run.UserPage());
  EXPECT_TRUE(run.UserPage().Login()->isEnabled());
  EXPECT_TRUE(run.Conf().ApplyButton()->isEnabled());

  QStringList said;
  const auto refused = [&](const QString& login, int text) {
    run.UserPage().Login()->setText(login);
    said.clear();
    AnswerBoxes({QMessageBox::Ok}, &said);
    g_replaces = 0;
    EXPECT_FALSE(run.Conf().ApplyConfigPage()) << login.toStdString();
    EXPECT_EQ(g_replaces.load(), 0);
    if (text) EXPECT_EQ(said.value(0), ToQt(LoadStr(text))) << login.toStdString();
    else EXPECT_EQ(said.size(), 1) << login.toStdString();
  };
  refused(QStringLiteral("IVAN"), 36);
  refused(QString(), 35);
  refused(QStringLiteral("a=b"), 0);  // would break its key
  refused(QStringLiteral("a;b"), 0);
  // A negative limit is refused the same way, before the login is looked at.
  run.UserPage().Limit(1)->setText(QStringLiteral("-5"));
  refused(QStringLiteral("petr"), 0);
  EXPECT_EQ(run.UserPage().Pages()->currentIndex(), 4);
  run.UserPage().Limit(1)->setText(QStringLiteral("0"));
  // The statistics address goes out raw in the letters.
  auto* post = run.UserPage().findChild<QLineEdit*>(QStringLiteral("EdPostEmail"));
  for (const QString& address : {QStringLiteral("пётр@lan"), QStringLiteral("petr @lan"), QStringLiteral("<petr@lan>")}) {
    run.UserPage().Pages()->setCurrentIndex(2);
    post->setText(address);
    refused(QStringLiteral("petr"), 2060);
    EXPECT_EQ(run.UserPage().Pages()->currentIndex(), 0);
  }
  post->setText(QStringLiteral(" Petr@Lan "));

  run.UserPage().Login()->setText(QStringLiteral("Petr"));
  run.UserPage().Password()->setText(QStringLiteral("secret7"));
  g_replaces = 0;
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  EXPECT_EQ(g_replaces.load(), 1);
  const std::string ini = Ini();
  EXPECT_NE(ini.find("petr=User 3; *"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("secret7"), std::string::npos);  // stored scrambled
  EXPECT_EQ(LiveUser("petr")->PostEmail, "petr@lan");
  EXPECT_EQ(run.Conf().Tree()->currentItem()->text(0), QStringLiteral("User 3"));
  EXPECT_TRUE(Passed(Curl("petr", "secret7")));
  EXPECT_FALSE(Passed(Curl("petr", "wrong")));
}

TEST_F(GroupUserPageTest, ADeletedUserIsRefusedAtOnceAndItsStatisticsReturnWithItsLogin) {
  Running run;
  ASSERT_TRUE(Passed(Curl("ivan", "pw")));
  t_user* ivan = LiveUser("ivan");
  ASSERT_TRUE(Until([&] {
    RecursiveGuard lock(Records().hMutexUsers);
    return ivan->StatMonth.BytesIn > 0;
  }));
  int64_t before;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    before = ivan->StatMonth.BytesIn;
  }
  // Ivan's sessions, or those of them asked to end.
  const auto sessions = [&](bool asked) {
    RecursiveGuard lock(Records().hMutexUsers);
    int n = 0;
    for (auto& client : Live().ClientsList)
      for (auto& s : client->Sessions) n += s->User == ivan && (!asked || s->CloseRequest);
    return n;
  };
  ASSERT_EQ(sessions(false), 1);  // idle, it would live for the group's 60 s
  run.Open();
  run.SelectGroup();
  QListWidget* users = run.GroupPage().Users();
  users->setCurrentItem(users->findItems(QStringLiteral("ivan"), Qt::MatchExactly).value(0));
  QStringList said;
  AnswerBoxes({QMessageBox::Yes}, &said);
  g_replaces = 0;
  run.GroupPage().BtDelUserClick();
  EXPECT_EQ(said.value(0), ToQt(LoadStr(21)));
  EXPECT_EQ(g_replaces.load(), 1);
  EXPECT_EQ(Ini().find("ivan="), std::string::npos);
  // Its node and row go; the group stays shown.
  QTreeWidgetItem* group = run.GroupNode(QStringLiteral("Default"));
  EXPECT_EQ(run.Conf().Tree()->currentItem(), group);
  ASSERT_EQ(group->childCount(), 1);
  EXPECT_EQ(group->child(0)->text(0), QStringLiteral("olga"));
  EXPECT_TRUE(users->findItems(QStringLiteral("ivan"), Qt::MatchExactly).isEmpty());
  EXPECT_FALSE(Passed(Curl("ivan", "pw")));
  EXPECT_TRUE(Passed(Curl("olga", "pw")));
  // Its session is asked to end: the housekeeping's next second ends it.
  EXPECT_EQ(sessions(true), 1);

  run.SelectGroup();
  run.Conf().BtAddUserClick();
  run.UserPage().Login()->setText(QStringLiteral("ivan"));
  run.UserPage().Password()->setText(QStringLiteral("new"));
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  EXPECT_EQ(LiveUser("ivan"), ivan);  // the same record, revived
  {
    RecursiveGuard lock(Records().hMutexUsers);
    EXPECT_GE(ivan->StatMonth.BytesIn, before);
    EXPECT_EQ(ivan->Deleted, 0);
  }
  EXPECT_TRUE(Passed(Curl("ivan", "new")));
}

TEST_F(GroupUserPageTest, GroupsGetNewIdsAndOneWithUsersOrTheDefaultCannotBeDeleted) {
  Running run;
  run.Open();
  QListWidget* groups = run.Conf().Page(0)->findChild<QListWidget*>(QStringLiteral("LbGroups"));
  QStringList said;
  const auto deleteRow = [&](const QString& name, std::vector<QMessageBox::StandardButton> answers) {
    run.Conf().Tree()->setCurrentItem(run.Conf().Root(0));
    groups->setCurrentItem(groups->findItems(name, Qt::MatchExactly).value(0));
    said.clear();
    AnswerBoxes(std::move(answers), &said);
    run.Conf().BtDelGroupClick();
  };
  deleteRow(QStringLiteral("Default"), {QMessageBox::Ok});
  EXPECT_EQ(said.value(0), ToQt(LoadStr(1180)));

  for (int round = 1; round <= 2; ++round) {
    run.Conf().Tree()->setCurrentItem(run.Conf().Root(0));
    run.Conf().BtAddGroupClick();
    EXPECT_EQ(run.Conf().Tree()->currentItem()->text(0), QStringLiteral("Group %1").arg(round));
    // Negative prices are refused before anything is written.
    auto* price = run.GroupPage().findChild<QLineEdit*>(QStringLiteral("EdInMegs"));
    price->setText(QStringLiteral("-1"));
    said.clear();
    AnswerBoxes({QMessageBox::Ok}, &said);
    g_replaces = 0;
    EXPECT_FALSE(run.Conf().ApplyConfigPage());
    EXPECT_EQ(g_replaces.load(), 0);
    EXPECT_EQ(run.GroupPage().Pages()->currentIndex(), 4);
    price->setText(QStringLiteral("2.5"));
    ASSERT_TRUE(run.Conf().ApplyConfigPage());
    EXPECT_EQ(g_replaces.load(), 1);
    EXPECT_NE(Ini().find(GroupKey(round) + "=Group " + std::to_string(round) + "; ;"), std::string::npos);
    // The first new group is deleted again: its id is not given out twice.
    if (round == 1) {
      // The speed window of its total row on the users page goes with it.
      UserGridRow totalRow;
      totalRow.Kind = UserGridRow::kGroupTotal;
      totalRow.Record = FindGroup(1);
      QPointer<TForm4> speed = new TForm4(&run.form, totalRow);
      speed->show();
      deleteRow(QStringLiteral("Group 1"), {QMessageBox::Yes});
      EXPECT_EQ(said.value(0), ToQt(LoadStr(1182)));
      EXPECT_EQ(Ini().find(GroupKey(1)), std::string::npos);
      EXPECT_EQ(FindGroup(1), nullptr);
      EXPECT_TRUE(Until([&] { return speed.isNull(); }));
    }
  }
  ASSERT_NE(FindGroup(2), nullptr);
  EXPECT_EQ(FindGroup(2)->PriceInMb, 2.5);

  // A move whose page fails its checks leaves the user where it was, the
  // page filled again from the record.
  run.SelectUser(QStringLiteral("olga"));
  QComboBox* group = run.UserPage().Group();
  run.UserPage().Limit(0)->setText(QStringLiteral("-1"));
  group->setCurrentIndex(group->findText(QStringLiteral("Group 2")));
  said.clear();
  AnswerBoxes({QMessageBox::Yes, QMessageBox::Ok}, &said);
  run.UserPage().CbGroupChange();
  EXPECT_EQ(said.size(), 2);
  EXPECT_EQ(LiveUser("olga")->GroupId, 0u);
  EXPECT_EQ(run.Conf().Tree()->currentItem()->parent()->text(0), QStringLiteral("Default"));
  EXPECT_EQ(run.UserPage().Limit(0)->text(), QStringLiteral("0"));
  EXPECT_EQ(group->currentText(), QStringLiteral("Default"));

  // A user in the group keeps it.
  group->setCurrentIndex(group->findText(QStringLiteral("Group 2")));
  said.clear();
  AnswerBoxes({QMessageBox::Yes}, &said);
  run.UserPage().CbGroupChange();
  EXPECT_TRUE(said.value(0).startsWith(ToQt(LoadStr(1183))));
  EXPECT_EQ(LiveUser("olga")->GroupId, 2u);
  EXPECT_EQ(run.Conf().Tree()->currentItem()->parent()->text(0), QStringLiteral("Group 2"));
  deleteRow(QStringLiteral("Group 2"), {QMessageBox::Ok});
  EXPECT_EQ(said.value(0), ToQt(LoadStr(1181)));
  EXPECT_NE(FindGroup(2), nullptr);
}

// The configuration tab hides the users page: what the editor added,
// deleted or moved there is listed as the users page is shown again, its
// current user kept.
TEST_F(GroupUserPageTest, TheUsersPageListsWhatTheEditorChangedWhenShownAgain) {
  Running run;
  run.form.show();
  TUsersPage& page = *run.form.UsersPage();
  page.SbShowGroupsClick();  // a block under each group's heading
  // The first column of every row as the grid shows them, totals as "=".
  const auto rows = [&] {
    std::string shown;
    for (const UserGridRow* r : page.GridRows())
      shown += (shown.empty() ? "" : " ") + (r->Text[0] == LoadStr(28) ? std::string("=") : r->Text[0]);
    return shown;
  };
  ASSERT_EQ(rows(), "Default ivan olga = =");
  page.UserGrid->SetDataRow(2);  // olga

  run.Open();
  run.SelectGroup();
  run.Conf().BtAddUserClick();
  run.UserPage().Login()->setText(QStringLiteral("petr"));
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  const std::string petr = FromQt(run.Conf().Tree()->currentItem()->text(0));  // "User 3"
  run.Conf().Tree()->setCurrentItem(run.Conf().Root(0));
  run.Conf().BtAddGroupClick();
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  const QString newGroup = run.Conf().Tree()->currentItem()->text(0);  // "Group 1"
  run.SelectUser(QStringLiteral("olga"));
  QComboBox* group = run.UserPage().Group();
  group->setCurrentIndex(group->findText(newGroup));
  AnswerBoxes({QMessageBox::Yes});
  run.UserPage().CbGroupChange();
  ASSERT_NE(LiveUser("olga")->GroupId, 0u);
  run.SelectGroup();
  QListWidget* users = run.GroupPage().Users();
  users->setCurrentItem(users->findItems(QStringLiteral("ivan"), Qt::MatchExactly).value(0));
  AnswerBoxes({QMessageBox::Yes});
  run.GroupPage().BtDelUserClick();
  ASSERT_EQ(LiveUser("ivan")->Deleted, 1);

  run.form.PageControl()->setCurrentWidget(&page);
  EXPECT_EQ(rows(), "Default " + petr + " = " + FromQt(newGroup) + " olga = =");
  ASSERT_NE(page.CurrentRow(), nullptr);
  EXPECT_EQ(page.CurrentRow()->User(), LiveUser("olga"));
}

TEST_F(GroupUserPageTest, TheGroupsAppliedLimitsGoToItsUsersAndADifferentUserIsBlue) {
  Running run;
  run.Open();
  run.SelectGroup();
  auto* dayMb = run.GroupPage().findChild<QLineEdit*>(QStringLiteral("Ed_maxd_mbG"));
  dayMb->setText(QStringLiteral("7"));
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  QTreeWidgetItem* olgaNode = run.GroupNode(QStringLiteral("Default"))->child(1);
  ASSERT_EQ(olgaNode->text(0), QStringLiteral("olga"));
  EXPECT_EQ(olgaNode->foreground(0).color(), QColor(0, 0, 255));  // 0 MB a day, the group 7
  dayMb->setText(QStringLiteral("9"));  // not applied: the users get 7
  QStringList said;
  AnswerBoxes({QMessageBox::Ok}, &said);
  g_replaces = 0;
  run.GroupPage().BtSetUsersGroupClick();
  EXPECT_EQ(said.value(0), ToQt(LoadStr(1160)));
  EXPECT_EQ(g_replaces.load(), 1);  // both users in one write
  EXPECT_EQ(LiveUser("ivan")->MaxDayMb, 7);
  EXPECT_EQ(LiveUser("olga")->MaxDayMb, 7);
  EXPECT_NE(Ini().find("olga=olga; *"), std::string::npos);
  // Only the colours were repainted: the page keeps what was typed on it.
  EXPECT_NE(olgaNode->foreground(0).color(), QColor(0, 0, 255));
  EXPECT_EQ(dayMb->text(), QStringLiteral("9"));
  EXPECT_TRUE(run.Conf().ApplyButton()->isEnabled());

  // One user's own limit: tinted on its page, blue in the tree.
  run.Conf().CancelConfigPage();
  run.SelectUser(QStringLiteral("olga"));
  EXPECT_FALSE(run.UserPage().Limit(3)->property("qvTinted").toBool());
  run.UserPage().Limit(3)->setText(QStringLiteral("12"));
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  EXPECT_TRUE(run.UserPage().Limit(3)->property("qvTinted").toBool());
  EXPECT_TRUE(run.UserPage().Group()->property("qvTinted").toBool());
  EXPECT_EQ(run.Conf().Tree()->currentItem()->foreground(0).color(), QColor(0, 0, 255));
  // Selected, its name is drawn in yellow rather than the highlight text colour.
  {
    QTreeWidget* tree = run.Conf().Tree();
    const QImage shot = tree->viewport()->grab(tree->visualItemRect(tree->currentItem())).toImage();
    int yellow = 0;
    for (int y = 0; y < shot.height(); ++y)
      for (int x = 0; x < shot.width(); ++x) {
        const QColor c = shot.pixelColor(x, y);
        if (c.red() > 200 && c.green() > 200 && c.blue() < 100) ++yellow;
      }
    EXPECT_GT(yellow, 5);
  }

  // The group's limits for this user alone: equal again, nothing tinted.
  AnswerBoxes({QMessageBox::Yes}, &said);
  g_replaces = 0;
  run.UserPage().BtSetUserGroupClick();
  EXPECT_EQ(said.value(1), ToQt(LoadStr(1161)));
  EXPECT_EQ(g_replaces.load(), 1);
  EXPECT_EQ(LiveUser("olga")->MaxDayMb, 7);
  EXPECT_NE(Ini().find("olga=olga; *"), std::string::npos);
  EXPECT_FALSE(run.UserPage().Limit(3)->property("qvTinted").toBool());
  EXPECT_FALSE(run.UserPage().Group()->property("qvTinted").toBool());
  EXPECT_NE(run.Conf().Tree()->currentItem()->foreground(0).color(), QColor(0, 0, 255));
}

TEST_F(GroupUserPageTest, APriceIsChargedFromTheNextRequestAndAForbiddenHourRefusesIt) {
  Running run;
  ASSERT_TRUE(Passed(Curl("olga", "pw")));
  t_user* olga = LiveUser("olga");
  const auto money = [&] {
    RecursiveGuard lock(Records().hMutexUsers);
    return olga->StatMonth.Money;
  };
  QTest::qWait(200);
  EXPECT_EQ(money(), 0);
  run.Open();
  run.SelectGroup();
  run.GroupPage().findChild<QLineEdit*>(QStringLiteral("EdInMegs"))->setText(QStringLiteral("1000"));
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  ASSERT_TRUE(Passed(Curl("olga", "pw")));
  EXPECT_TRUE(Until([&] { return money() > 0; }));

  run.SelectUser(QStringLiteral("olga"));
  run.UserPage().findChild<QPushButton*>(QStringLiteral("BtScheduleUnsel"))->click();
  EXPECT_TRUE(run.Conf().ApplyButton()->isEnabled());
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  EXPECT_NE(Ini().find("olga=olga; *"), std::string::npos);
  EXPECT_FALSE(Passed(Curl("olga", "pw")));
  EXPECT_TRUE(Passed(Curl("ivan", "pw")));
}

// A user's password written into [Users] by hand while the program runs
// survives every write of the user's record that does not type a password,
// and lets the user in from then on; a typed one wins; a record torn by a
// program filling the file in place never goes live.
TEST_F(GroupUserPageTest, AUsersPasswordEditedByHandSurvivesEveryOtherChangeOfItsRecord) {
  Running run;
  run.Open();
  ASSERT_TRUE(Passed(Curl("ivan", "pw")));
  // ivan's record with its password field as given; `open` leaves the
  // file's writer holding it, torn `tornAt` bytes into that field.
  auto handEdit = [&](const std::string& field, int tornAt = -1) {
    std::string ini = Ini();
    const size_t at = ini.find("\nivan=") + 1;
    const size_t first = ini.find(';', at) + 1, second = ini.find(';', first);
    ini.replace(first, second - first, " " + field);
    const int fd = open((dir_ + "/Quorvane.ini").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const size_t n = tornAt < 0 ? ini.size() : first + 1 + static_cast<size_t>(tornAt);
    EXPECT_EQ(write(fd, ini.data(), n), static_cast<ssize_t>(n));
    if (tornAt < 0) {
      close(fd);
      return std::make_pair(-1, std::string());
    }
    return std::make_pair(fd, ini.substr(n));
  };
  auto selectIvan = [&] { run.SelectUser(ToQt(LiveUser("ivan")->Name)); };
  auto userApply = [&](const std::function<void()>& edit) {
    return [&, edit] {
      selectIvan();
      edit();
      ASSERT_TRUE(run.Conf().ApplyConfigPage());
    };
  };
  auto limit = [&] { run.UserPage().Limit(3)->setText(QString::number(LiveUser("ivan")->MaxDayMb + 1)); };
  int renames = 0;
  auto rename = [&] {
    run.UserPage().findChild<QLineEdit*>(QStringLiteral("Ed_display"))->setText(QStringLiteral("Касса %1").arg(++renames));
  };
  struct Case {
    const char* what;
    std::string hand;            // ivan's password field written by hand
    std::function<void()> act;   // a change of something else
    const char* typed;           // typed into the password field first
    std::string live;            // lets ivan in afterwards
    std::string file;            // the record's password afterwards
  };
  const Case cases[] = {
      {"the user renamed", "handpw", userApply(rename), nullptr, "handpw", "handpw"},
      {"a limit of the user", "hand2", userApply(limit), nullptr, "hand2", "hand2"},
      {"written scrambled by hand", ScramblePassword("copied"), userApply(rename), nullptr, "copied", "copied"},
      {"typed on the page", "hand4", userApply(limit), "typed4", "typed4", "typed4"},
      {"the group renamed and priced", "hand5",
       [&] {
         run.SelectGroup();
         run.GroupPage().findChild<QLineEdit*>(QStringLiteral("Ed_displayG"))->setText(QStringLiteral("Офис"));
         run.GroupPage().findChild<QLineEdit*>(QStringLiteral("EdInMegs"))->setText(QStringLiteral("2"));
         ASSERT_TRUE(run.Conf().ApplyConfigPage());
         run.GroupPage().findChild<QLineEdit*>(QStringLiteral("Ed_displayG"))->setText(QStringLiteral("Default"));
         ASSERT_TRUE(run.Conf().ApplyConfigPage());
       },
       nullptr, "typed4", "hand5"},  // the record is not written
      {"the group's limits given to its users", "hand6",
       [&] {
         run.SelectGroup();
         AnswerBoxes({QMessageBox::Ok});
         run.GroupPage().BtSetUsersGroupClick();
       },
       nullptr, "hand6", "hand6"},
      {"the group's limits given to the user", "hand7",
       [&] {
         selectIvan();
         AnswerBoxes({QMessageBox::Yes});
         run.UserPage().BtSetUserGroupClick();
       },
       nullptr, "hand7", "hand7"},
      {"switched off and on on the users page", "hand8",
       [&] {
         TUsersPage& page = *run.form.UsersPage();
         const auto rows = page.GridRows();
         for (size_t i = 0; i < rows.size(); ++i)
           if (rows[i]->Kind == UserGridRow::kUser && rows[i]->User() == LiveUser("ivan"))
             page.UserGrid->SetDataRow(static_cast<int>(i));
         page.N25Click();
         page.N25Click();
         ASSERT_EQ(LiveUser("ivan")->Disabled, 0);
       },
       nullptr, "hand8", "hand8"},
  };
  std::string before = "pw";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    handEdit(c.hand);
    if (c.typed) {
      selectIvan();
      run.UserPage().Password()->setText(QString::fromUtf8(c.typed));
    }
    c.act();
    EXPECT_EQ(LiveUser("ivan")->Password, c.live);
    EXPECT_EQ(UnscramblePassword(GetListField(GetPrivateProfileString("Users", "ivan", "", kIniFile), 1)), c.file);
    EXPECT_TRUE(Passed(Curl("ivan", c.live)));
    if (before != c.live) {
      EXPECT_FALSE(Passed(Curl("ivan", before)));
    }
    before = c.live;
  }

  // Another program fills the file in place and pauses two bytes into the
  // password: the write is put off, the running password stays.
  const auto [fd, rest] = handEdit("hand9", 2);
  ASSERT_GE(fd, 0);
  QStringList said;
  AnswerBoxes({QMessageBox::Ok}, &said);
  userApply(rename)();
  EXPECT_EQ(said.value(0), ToQt(LoadStr(1117)).arg(QStringLiteral("Quorvane.ini")));
  EXPECT_EQ(LiveUser("ivan")->Password, before);
  EXPECT_EQ(write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  close(fd);
  EXPECT_TRUE(WriteOwedProfile(kIniFile));
  EXPECT_TRUE(Passed(Curl("ivan", before)));
  EXPECT_FALSE(Passed(Curl("ivan", "ha")));
}

TEST_F(GroupUserPageTest, AGroupApplyPutOffByAnotherWriterStandsAndIsWrittenOnceItIsDone) {
  Running run;
  run.Open();
  run.SelectGroup();
  run.GroupPage().findChild<QLineEdit*>(QStringLiteral("EdInMegs"))->setText(QStringLiteral("1000"));
  const std::string before = Ini();
  // Another program holds the file open to append to it.
  const int fd = open((dir_ + "/Quorvane.ini").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  QStringList said;
  AnswerBoxes({QMessageBox::Ok}, &said);
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  EXPECT_EQ(said.size(), 1);
  EXPECT_EQ(said.value(0), ToQt(LoadStr(1117)).arg(QStringLiteral("Quorvane.ini")));
  std::string value;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    value = "00000000=" + FormatGroup(*Records().FindGroup(0));
  }
  EXPECT_EQ(before.find(value), std::string::npos);  // the live group has the new price
  EXPECT_EQ(Ini(), before);
  ASSERT_EQ(close(fd), 0);
  EXPECT_TRUE(WriteOwedProfile(kIniFile));  // the timer's next try, no second Apply
  EXPECT_NE(Ini().find(value), std::string::npos);
}

TEST_F(GroupUserPageTest, AHostFilterDeniesThatUserAndTheListIsWrittenByteForByte) {
  Running run;
  run.Open();
  run.SelectUser(QStringLiteral("ivan"));
  TFilterPanel* panel = run.UserPage().Filters();
  panel->Enable()->setChecked(true);
  AnswerFilterDialog(QStringLiteral("127.0.0.1"), 1);
  EXPECT_EQ(panel->Execute(0), 1);
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  // Written without the list's final blank.
  EXPECT_NE(Ini().find("ivan=1; 0; 1, 127.0.0.1, 0;\r\n"), std::string::npos) << Ini();
  EXPECT_FALSE(Passed(Curl("ivan", "pw")));
  EXPECT_TRUE(Passed(Curl("olga", "pw")));

  // The example list: a URL pattern and a host switched off.
  run.SelectUser(QStringLiteral("olga"));
  panel = run.UserPage().Filters();
  panel->Enable()->setChecked(true);
  AnswerFilterDialog(QStringLiteral("*.mp3"), 0);
  ASSERT_EQ(panel->Execute(0), 1);
  AnswerFilterDialog(QStringLiteral("adserver"), 1);
  ASSERT_EQ(panel->Execute(0), 1);
  EXPECT_EQ(panel->Execute(3), 1);  // the one just added is the current row
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  EXPECT_NE(Ini().find("olga=1; 0; 0, *.mp3, 0; 1, adserver, 1;\r\n"), std::string::npos) << Ini();
  EXPECT_TRUE(Passed(Curl("olga", "pw")));
}

TEST_F(GroupUserPageTest, ANewUsersTextsAreRefusedWhereTypedWhenTheFileCannotHoldThem) {
  Running run;
  run.Open();
  const QString outside = ToQt(LoadStr(2101));
  const QString login = QStringLiteral("Логин / IP-адрес");
  struct Case {
    const char* edit;
    QString typed, message;
  };
  const Case cases[] = {
      // Each would have become "??", and the second such login "already exists".
      {"Ed_login", QStringLiteral("中文"), outside.arg(login, QStringLiteral("中"))},
      {"Ed_login", QStringLiteral("a=b"), ToQt(LoadStr(2104)).arg(login)},
      {"Ed_login", QStringLiteral("../x"), ToQt(LoadStr(2107)).arg(login)},
      {"Ed_display", QStringLiteral("Иван ☺"), outside.arg(QStringLiteral("Имя"), QStringLiteral("☺"))},
      // The record's separator: it would have been stored as ",".
      {"Ed_display", QStringLiteral("Иван; тест"), ToQt(LoadStr(2120)).arg(QStringLiteral("Имя"))},
      {"Ed_password", QStringLiteral("pass\nword"), ToQt(LoadStr(2100)).arg(QStringLiteral("Пароль / MAC"))},
      {"EdPostEmail", QStringLiteral("ivan@почта.中国"),
       outside.arg(QStringLiteral("Статистику слать на"), QStringLiteral("中"))},
      {"EdPostEmail", QStringLiteral("ivan@lan;olga@lan"), ToQt(LoadStr(2120)).arg(QStringLiteral("Статистику слать на"))},
      // A hidden password is not shown in the box: the place of the letter is.
      {"Ed_password", QStringLiteral("pa✓ss"), ToQt(LoadStr(2161)).arg(QStringLiteral("Пароль / MAC"), QStringLiteral("3"))},
  };
  const std::string before = Ini();
  for (const Case& c : cases) {
    run.SelectGroup();
    run.Conf().BtAddUserClick();
    ASSERT_TRUE(run.UserPage().IsNew());
    run.UserPage().Login()->setText(QStringLiteral("newuser"));
    run.Conf().findChild<QLineEdit*>(QString::fromLatin1(c.edit))->setText(c.typed);
    QStringList shown;
    AnswerBoxes({QMessageBox::Ok}, &shown);
    EXPECT_FALSE(run.Conf().ApplyConfigPage()) << c.edit;
    EXPECT_EQ(shown.value(0), c.message) << c.edit;
    EXPECT_EQ(Ini(), before) << c.edit;
    run.Conf().CancelConfigPage();
  }
  RecursiveGuard lock(Records().hMutexUsers);
  EXPECT_EQ(Records().UsersList.size(), 2u);
}

// A group's name is a field of its record, as a user's is; and a name
// longer than an edit's default length (32,767), as the file may hold it
// and the page shows it, is stored whole (a paste that long is refused).
TEST_F(GroupUserPageTest, AGroupNameHoldingTheRecordSeparatorIsRefusedAndALongNameIsStoredWhole) {
  Running run;
  run.Open();
  const QString longName(40000, u'Я');
  struct Case {
    bool user;  // the user's name, else the group's
    QString typed, message;
  };
  const Case cases[] = {
      {false, QStringLiteral("Склад; тест"), ToQt(LoadStr(2120)).arg(QStringLiteral("Название"))},
      {true, longName + QStringLiteral("!"), {}},
      {false, longName, {}},
  };
  for (const Case& c : cases) {
    // The first group and its first user: names change as the cases apply.
    QTreeWidgetItem* group = run.Conf().Root(0)->child(0);
    run.Conf().Tree()->setCurrentItem(c.user ? group->child(0) : group);
    auto* name = run.Conf().findChild<QLineEdit*>(QString::fromLatin1(c.user ? "Ed_display" : "Ed_displayG"));
    name->setText(c.typed);
    const std::string before = Ini();
    QStringList shown;
    const auto answer = testing::AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& b) { shown << b.text(); });
    EXPECT_EQ(run.Conf().ApplyConfigPage(), c.message.isEmpty()) << c.user;
    testing::StopAnswering(answer);
    if (!c.message.isEmpty()) {
      EXPECT_EQ(shown, QStringList{c.message});
      EXPECT_EQ(Ini(), before);
      run.Conf().CancelConfigPage();
      continue;
    }
    // Filled again from the live record, and in the file whole.
    EXPECT_EQ(name->text(), c.typed);
    EXPECT_NE(Ini().find("=" + FromQt(c.typed) + ";"), std::string::npos);
  }
}

TEST_F(GroupUserPageTest, AtTheLeastSizeTheUserPageSquashesNoButtonAndItsCheckBoxesLookEnabled) {
  Running run;
  run.Open();
  run.SelectUser(QStringLiteral("ivan"));
  run.form.resize(630, 460);
  QTest::qWait(50);
  ASSERT_LE(run.form.height(), 460);
  const QPushButton* above = nullptr;
  for (const char* name : {"BtAddUserMail", "BtEditUserMail", "BtDelUserMail"}) {
    const auto* button = run.Find<QPushButton>(name);
    EXPECT_GE(button->height(), button->sizeHint().height()) << name;
    if (above) {
      EXPECT_GE(button->y(), above->y() + above->height()) << name;
    }
    above = button;
  }
  // Tinted or not, a check box's square keeps the colour of an enabled one.
  for (const char* name : {"CbTicketU", "CBPostDy", "CBPostMn", "CbReqTraficU", "CbAnsTraficU"})
    EXPECT_EQ(run.Find<QCheckBox>(name)->palette().color(QPalette::Base), QApplication::palette().color(QPalette::Base))
        << name;
}

TEST_F(GroupUserPageTest, TheRestrictionsDialogsHttpBoxRefusesHttpAndTintsWhatDiffers) {
  Running run;
  run.Open();
  run.SelectUser(QStringLiteral("ivan"));
  auto answer = [](std::function<void(TAddRestF&)> act) { testing::WhenShown<TAddRestF>(std::move(act)); };
  bool tinted = true;
  answer([&](TAddRestF& d) {
    tinted = d.Disable(kProtoHttp)->property("qvTinted").toBool();
    d.Disable(kProtoHttp)->setChecked(false);
    d.findChild<QPushButton*>(QStringLiteral("BtOk"))->click();
  });
  run.UserPage().BtAddRestUserClick();
  EXPECT_FALSE(tinted);
  EXPECT_EQ(run.UserPage().EditUser.AddRest.DisableProto[kProtoHttp], 1);
  EXPECT_EQ(run.UserPage().EditUser.AddRest.DisableProto[kProtoFtp], 0);
  EXPECT_TRUE(Passed(Curl("ivan", "pw")));  // nothing reaches the record before Apply
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  EXPECT_FALSE(Passed(Curl("ivan", "pw")));
  EXPECT_EQ(FtpOpen("ivan", "pw").substr(0, 12), "220 greeter\r");  // FTP still works
  EXPECT_NE(FtpOpen("ivan", "bad").substr(0, 12), "220 greeter\r");
  // Shown again, the box differs from the group's; a bad number keeps the
  // dialog open with the flags before it already taken.
  answer([&](TAddRestF& d) {
    tinted = d.Disable(kProtoHttp)->property("qvTinted").toBool();
    d.Restrict(kProtoFtp)->setChecked(true);
    d.SpeedTraff()->setText(QStringLiteral("-3"));
    static QStringList refusals;
    AnswerBoxes({QMessageBox::Ok}, &refusals);
    d.findChild<QPushButton*>(QStringLiteral("BtOk"))->click();
    QTimer::singleShot(50, &d, [&d] { d.findChild<QPushButton*>(QStringLiteral("BitBtn2"))->click(); });
  });
  run.UserPage().BtAddRestUserClick();
  EXPECT_TRUE(tinted);
  EXPECT_EQ(run.UserPage().EditUser.AddRest.RestrictProto[kProtoFtp], 1);
}

TEST(ScheduleGridTest, LeftDragAllowsRightDragForbidsAndTheHeaderDoesNothing) {
  EnsureApp();
  TScheduleGrid grid;
  grid.resize(450, 200);
  grid.show();
  int changes = 0;
  grid.OnChanged = [&] { ++changes; };
  t_schedule none{};
  grid.SetSchedule(none);
  for (int col = 1; col <= 24; ++col) ASSERT_EQ(grid.columnWidth(col), 15) << col;  // the hour columns
  auto cellCentre = [&](int day, int hour) {
    const int col = hour + 1;
    return QPoint(grid.columnViewportPosition(col) + grid.columnWidth(col) / 2,
                  grid.rowViewportPosition(day) + grid.rowHeight(day) / 2);  // model row = day
  };
  QWidget* vp = grid.viewport();
  QTest::mousePress(vp, Qt::LeftButton, {}, cellCentre(0, 3));
  QMouseEvent move(QEvent::MouseMove, cellCentre(0, 6), vp->mapToGlobal(cellCentre(0, 6)), Qt::NoButton,
                   Qt::LeftButton, {});
  QApplication::sendEvent(vp, &move);
  QTest::mouseRelease(vp, Qt::LeftButton, {}, cellCentre(0, 6));
  EXPECT_TRUE(grid.IsScheduleHourSet(0, 3));
  EXPECT_TRUE(grid.IsScheduleHourSet(0, 6));
  EXPECT_FALSE(grid.IsScheduleHourSet(0, 4));  // passed over without a move event there
  EXPECT_EQ(changes, 2);
  QMouseEvent again(QEvent::MouseMove, cellCentre(0, 6), vp->mapToGlobal(cellCentre(0, 6)), Qt::NoButton,
                    Qt::LeftButton, {});
  QApplication::sendEvent(vp, &again);
  EXPECT_EQ(changes, 2);  // already allowed: nothing marked
  QTest::mousePress(vp, Qt::RightButton, {}, cellCentre(0, 3));
  EXPECT_FALSE(grid.IsScheduleHourSet(0, 3));
  QTest::mousePress(vp, Qt::LeftButton, {}, QPoint(2, cellCentre(2, 0).y()));  // the day column
  EXPECT_EQ(grid.Schedule()[2], none[2]);
  grid.SetAll(true);
  EXPECT_TRUE(grid.IsScheduleHourSet(6, 23));
  t_schedule groupHours{};
  grid.SetGroupSchedule(&groupHours);
  const QImage picture = grid.grab().toImage();
  const QPoint at = grid.viewport()->mapTo(&grid, cellCentre(1, 5));
  EXPECT_EQ(picture.pixelColor(at), QColor(192, 192, 192));  // the group forbids it
}

TEST(FilterImportTest, PatternFilesSkipCommentsAndRefuseWhatTheStringCannotCarry) {
  struct Case {
    const char* file;
    std::vector<std::pair<std::string, int>> entries;
    int skipped;
  };
  const Case cases[] = {
      {"*.zip;3\n   ; note\n\nbanner", {{"*.zip", 3}, {"banner", 0}}, 0},
      {"a;4\r\nb;-1\r\nc ;2\r\n", {{"a", 0}, {"b", 0}, {"c ", 2}}, 0},
      {"x,y;1\nok\n\tz,;0", {{"ok", 0}}, 2},
      // Saved as UTF-8 by today's editors: read as such, an opening BOM dropped.
      {"реклама;1\r\n*.mp3", {{FromQt(QStringLiteral("реклама")), 1}, {"*.mp3", 0}}, 0},
      {"\xEF\xBB\xBFбаннер\n", {{FromQt(QStringLiteral("баннер")), 0}}, 0},
      // A pattern Windows-1251 cannot hold would match what its "?" matches.
      {"广告;1\n; 注释\nok", {{"ok", 0}}, 1},
      // Windows-1251, as the file always was.
      {"\xF0\xE5\xEA\xEB\xE0\xEC\xE0;1", {{"\xF0\xE5\xEA\xEB\xE0\xEC\xE0", 1}}, 0},
  };
  for (const Case& c : cases) {
    int skipped = -1;
    const auto got = ParseFltFile(c.file, skipped);
    std::vector<std::pair<std::string, int>> entries;
    for (const auto& e : got) {
      entries.push_back({e.Text, e.Type});
      EXPECT_EQ(e.Off, 0);
    }
    EXPECT_EQ(entries, c.entries) << c.file;
    EXPECT_EQ(skipped, c.skipped) << c.file;
  }
  EXPECT_NE(PatternRefusal("a\rb"), nullptr);
  EXPECT_NE(PatternRefusal("a;b"), nullptr);
  EXPECT_EQ(PatternRefusal("*.mp3"), nullptr);
}

TEST_F(GroupUserPageTest, TheGlobalPageImportsAddsOrReplacesAndTheQuickAddMakesTheHeader) {
  Running run;
  run.Open();
  run.Conf().Tree()->setCurrentItem(run.Conf().Root(4));
  auto* panel = run.Conf().Page(4)->findChild<TFilterPanel*>();
  ASSERT_NE(panel, nullptr);
  const std::string flt = dir_ + "/urls.flt";
  std::ofstream(flt) << "*.exe;3\nbad,one\n";
  panel->chooseFile = [&](QWidget*) { return QString::fromStdString(flt); };
  QStringList said;
  AnswerBoxes({QMessageBox::Ok}, &said);
  EXPECT_EQ(panel->Execute(5), 1);
  EXPECT_TRUE(said.value(0).contains(QStringLiteral("1"))) << said.value(0).toStdString();
  EXPECT_EQ(panel->List(false).size(), 1u);
  // Replace with a file that cannot be read keeps the list and says so,
  // also when the file opens and only its reading fails.
  panel->ImportReplace()->setChecked(true);
  for (const std::string& path : {dir_ + "/missing.flt", dir_, std::string("/proc/self/mem")}) {
    panel->chooseFile = [&](QWidget*) { return QString::fromStdString(path); };
    said.clear();
    AnswerBoxes({QMessageBox::Ok}, &said);
    EXPECT_EQ(panel->Execute(5), 2) << path;
    EXPECT_EQ(said.value(0), ToQt(LoadStr(1118)) + QString::fromStdString(path) + QStringLiteral("'")) << path;
    EXPECT_EQ(panel->List(false).size(), 1u) << path;
  }
  panel->Enable()->setChecked(true);
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  EXPECT_NE(Ini().find("Global=1; 0; 3, *.exe, 0;\r\n"), std::string::npos) << Ini();
  {
    RecursiveGuard lock(Records().hMutexUsers);
    EXPECT_EQ(Records().GlobalFilters, "1; 0; 3, *.exe, 0; ");
  }
  // An Apply of the allow list alone leaves the deny list as it was compiled.
  std::shared_ptr<const CompiledFilter> denyForm;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    denyForm = Records().GlobalFilters.Compiled();
  }
  run.Conf().Page(4)->findChild<QTabBar*>(QStringLiteral("TabFilter"))->setCurrentIndex(1);
  panel->chooseFile = [&](QWidget*) { return QString::fromStdString(flt); };
  AnswerBoxes({QMessageBox::Ok});
  EXPECT_EQ(panel->Execute(5), 1);
  panel->Enable()->setChecked(true);
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  {
    RecursiveGuard lock(Records().hMutexUsers);
    EXPECT_EQ(Records().GlobalFiltersW, "1; 0; 3, *.exe, 0; ");
    EXPECT_EQ(Records().GlobalFilters.Compiled(), denyForm);
  }

  // A quick add for a user whose deny list is empty puts the header first.
  AnswerFilterDialog(QStringLiteral("127.0.0.1"), 1);
  EXPECT_EQ(FormFilter().AddFromMonitor("127.0.0.1", 1, {1, "ivan", 0}), 1);
  EXPECT_NE(Ini().find("ivan=1; 0; 1, 127.0.0.1, 0; "), std::string::npos);
  EXPECT_FALSE(Passed(Curl("ivan", "pw")));
  // A list switched off takes the entry and says it does not act.
  {
    RecursiveGuard lock(Records().hMutexUsers);
    LiveUser("olga")->Filters = "0; 0; ";
  }
  said.clear();
  AnswerBoxes({QMessageBox::Ok}, &said);
  AnswerFilterDialog(QStringLiteral("127.0.0.1"), 1);
  EXPECT_EQ(FormFilter().AddFromMonitor("127.0.0.1", 1, {1, "olga", 0}), 1);
  EXPECT_TRUE(said.value(0).contains(QStringLiteral("выключен"))) << said.value(0).toStdString();
  EXPECT_NE(Ini().find("olga=0; 0; 1, 127.0.0.1, 0; "), std::string::npos);
  EXPECT_TRUE(Passed(Curl("olga", "pw")));
  EXPECT_EQ(FormFilter().AddFromMonitor("x", 0, {0, "", 0}), 2);
}

// A long global list, as offices load: shown in the grid's order, and one
// entry switched and applied changes that entry alone in the file and the
// live list; a list only spaced otherwise is not written.
TEST_F(GroupUserPageTest, ALongGlobalListIsShownSortedAndOneSwitchedEntryIsAppliedAlone) {
  // Unsorted, in both cases, with "ё", prefixes of one another and every type.
  const std::vector<std::string> stems = {"Ads", "ads", "ad", "b", "\xB8\xEB\xEA\xE0", "\xE5\xEB\xEA\xE0",
                                          "\xC5\xCB\xCA\xC0", "z"};
  std::vector<tagFilterCnf> entries;
  for (int i = 0; i < 3000; ++i)
    entries.push_back({stems[(i * 7) % stems.size()] + std::to_string((i * 7919) % 3000) + ".example",
                       static_cast<uint8_t>(i % 4), i % 5 == 0});
  const std::string deny = FormatFilterList(true, entries);
  std::string ini = Ini() + "[Filters]\r\nGlobal=" + std::string(TrimBlanks(deny)) + "\r\n";
  ini += "[FiltersW]\r\nGlobal=1;0;  0,ok.example,0\r\n";  // spaced by hand
  std::ofstream(dir_ + "/Quorvane.ini", std::ios::binary | std::ios::trunc) << ini;

  Running run;
  run.Open();
  run.Conf().Tree()->setCurrentItem(run.Conf().Root(4));
  auto* panel = run.Conf().Page(4)->findChild<TFilterPanel*>();
  TDGrid* grid = panel->Grid();
  ASSERT_EQ(grid->DataRowCount(), 3000);
  // The grid's order is its compare's, by type first and by pattern alone.
  for (int col : {-1, 0}) {
    grid->SetSelectCol(col);
    grid->SortData();
    for (int i = 1; i < grid->DataRowCount(); ++i)
      ASSERT_LE(grid->OnSortCompare(*grid, col, grid->Data(i - 1), grid->Data(i)), 0) << col << " " << i;
  }
  grid->SetDataRow(1234);
  const auto* switched = static_cast<const tagFilterCnf*>(grid->Data(1234));
  const size_t at = static_cast<size_t>(std::find_if(panel->List(false).begin(), panel->List(false).end(),
                                                     [&](const auto& e) { return e.get() == switched; }) -
                                        panel->List(false).begin());
  ASSERT_EQ(panel->Execute(3), 1);
  run.Conf().MarkConfigChanged(1);
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  entries[at].Off = !entries[at].Off;
  const std::string now = FormatFilterList(true, entries);
  std::string expected = ini;
  expected.replace(expected.find(TrimBlanks(deny)), TrimBlanks(deny).size(), TrimBlanks(now));
  EXPECT_EQ(Ini(), expected);  // the allow list, spaced otherwise, is not written
  {
    RecursiveGuard lock(Records().hMutexUsers);
    EXPECT_EQ(Records().GlobalFilters, now);
  }
  // Filled again from the live list: every entry, the switched one with its new state.
  ASSERT_EQ(grid->DataRowCount(), 3000);
  ASSERT_EQ(panel->List(false).size(), 3000u);
  EXPECT_EQ(panel->List(false)[at]->Off, entries[at].Off);
  EXPECT_EQ(panel->DenyString(), now);
}

// Whether the Apply writes a list: only when the access check would read
// it otherwise.
TEST(FilterPanelTest, AListIsTheSameAsAStringReadAlikeHoweverSpaced) {
  testing::EnsureApp();
  TFilterPanel panel(TFilterPanel::kGlobalScope, [](int32_t) {}, nullptr);
  struct Case {
    const char* shown;
    const char* text;
    bool same;
  };
  const Case cases[] = {
      {"1; 0; 0, a, 0; 1, b, 1; ", "1;0;0,a,0;1,b,1", true},
      {"1; 0; 0, a, 0; 1, b, 1; ", "1; 0; 0, a, 0; 1, b, 0; ", false},  // an entry switched
      {"1; 0; 0, a, 0; 1, b, 1; ", "1; 0; 1, b, 1; 0, a, 0; ", false},  // the order
      {"1; 0; 0, a, 0; 1, b, 1; ", "1; 0; 0, a, 0; 2, b, 1; ", false},  // a type
      {"1; 0; 0, a, 0; 1, b, 1; ", "1; 0; 0, a, 0; ", false},
      {"1; 0; 0, a, 0; ", "0; 0; 0, a, 0; ", false},  // switched off as a whole
      {"1; 0; ", "0; 0; ", true},                     // no entry acts either way
      {"1; 0; ", "", true},
  };
  for (const Case& c : cases) {
    panel.Load(c.shown, "", QString(), QString());
    EXPECT_EQ(panel.ReadsAs(false, c.text), c.same) << c.shown << " / " << c.text;
  }
}

TEST(GroupUserRulesTest, TheFiveHundredFirstIsRefusedAndIdsStayAboveRetiredGroups) {
  SharedRecords r;
  for (int i = 0; i < 500; ++i) {
    t_user* u = r.FindOrAddUser("u" + std::to_string(i));
    u->Deleted = i == 0 ? 1 : 0;
  }
  EXPECT_EQ(UserCountRefusal(r), nullptr);  // a deleted record is not read back
  r.UsersList[0]->Deleted = 0;
  EXPECT_NE(UserCountRefusal(r), nullptr);
  for (uint32_t id : {0u, 3u, 9u}) {
    r.GroupsList.push_back(std::make_unique<tagGroupUsers>());
    r.GroupsList.back()->Id = id;
  }
  r.RetireGroup(r.GroupsList.back().get());
  EXPECT_EQ(NextGroupId(r), 10u);
  EXPECT_EQ(GroupCountRefusal(r), nullptr);
  tagGroupUsers g;
  conf_user u;
  g.MaxDayMb = 5;
  g.AddRest.MaxDoc = 1.5;
  EXPECT_TRUE(UserDiffersFromGroup(u, &g));
  CopyGroupLimitsToUser(u, g);
  EXPECT_FALSE(UserDiffersFromGroup(u, &g));
  u.Schedule[0][0] = 1;  // not a limit
  EXPECT_FALSE(UserDiffersFromGroup(u, &g));
  EXPECT_FALSE(UserDiffersFromGroup(u, nullptr));
}

TEST_F(GroupUserPageTest, AnApplyKeepsAKnownLoginAsTheFileSpellsItInMemoryEverySectionAndTheLog) {
  // Written by hand with a capital, with an address and a filter of its own.
  std::string ini = Ini();
  const size_t at = ini.find("\r\nivan=");
  ASSERT_NE(at, std::string::npos);
  ini.replace(at, 7, "\r\nIvan=");
  ini += "\r\n[EMails]\r\nIvan=ivan@example.org;\r\n[Filters]\r\nIvan=1; 0; 1, ads.example, 0;\r\n";
  std::ofstream(dir_ + "/Quorvane.ini", std::ios::binary | std::ios::trunc) << ini;

  Running run;
  run.Open();
  run.SelectUser(QStringLiteral("ivan"));
  ASSERT_EQ(run.Conf().Pages()->currentWidget(), &run.UserPage());
  run.UserPage().findChild<QLineEdit*>(QStringLiteral("Ed_display"))->setText(QStringLiteral("Ivan Petrov"));
  ASSERT_TRUE(run.Conf().ApplyConfigPage());

  const t_user* ivan = LiveUser("Ivan");
  ASSERT_NE(ivan, nullptr);
  EXPECT_EQ(LiveUser("ivan"), nullptr);
  const std::string after = Ini();
  EXPECT_NE(after.find("\r\nIvan=Ivan Petrov; "), std::string::npos) << after;
  EXPECT_EQ(after.find("\nivan="), std::string::npos) << after;  // no second spelling in any section
  // The log line of its next request carries the same spelling.
  ASSERT_TRUE(Passed(Curl("Ivan", "pw")));
  const std::string log = dir_ + "/Logging/" + RequestLogName(LocalNow());
  ASSERT_TRUE(Until([&] { return ReadFile(log).find(", Ivan, ") != std::string::npos; })) << ReadFile(log);
  EXPECT_EQ(ReadFile(log).find(", ivan, "), std::string::npos);
}

TEST_F(GroupUserPageTest, ACheckBoxOrTheGroupComboThatDiffersFromTheGroupIsFilledAsPlainlyAsAnEdit) {
  Running run;
  run.Open();
  {
    RecursiveGuard lock(Records().hMutexUsers);
    t_user* ivan = Records().FindOrAddUser("ivan");
    ivan->PostDaily = Records().FindGroup(0)->PostDaily ? 0 : 1;
    ivan->MaxDayMb = Records().FindGroup(0)->MaxDayMb + 5;
  }
  run.SelectUser(QStringLiteral("ivan"));
  struct Look {
    QColor ground;
    bool blueText = false;
  };
  auto look = [](QWidget* w) {
    const QImage image = w->grab().toImage();
    std::map<QRgb, int> counts;
    Look l;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor c(image.pixel(x, y));
        ++counts[c.rgb()];
        if (c.blue() > 150 && c.red() < 100 && c.green() < 100) l.blueText = true;
      }
    l.ground = QColor(std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                        return a.second < b.second;
                      })->first);
    return l;
  };
  const Look differs = look(run.Find<QCheckBox>("CBPostDy"));
  const Look same = look(run.Find<QCheckBox>("CBPostMn"));
  const Look group = look(run.UserPage().Group());  // the user differs from it
  run.UserPage().Pages()->setCurrentIndex(4);  // the limits
  const Look edit = look(run.UserPage().Limit(3));
  EXPECT_EQ(differs.ground, QApplication::palette().color(QPalette::ToolTipBase));
  EXPECT_EQ(differs.ground, edit.ground);  // the same fill as a differing edit
  EXPECT_EQ(group.ground, edit.ground);
  EXPECT_TRUE(differs.blueText);
  EXPECT_NE(same.ground, differs.ground);
  EXPECT_FALSE(same.blueText);
}

TEST_F(GroupUserPageTest, ALoginTakenAgainIsSpelledOneWayInEverySection) {
  // What a deleted "Petrov" left behind: his addresses and his ticket.
  std::ofstream(dir_ + "/Quorvane.ini", std::ios::binary | std::ios::app)
      << "[EMails]\r\nPetrov=old@example.org\r\n[UsersAddr]\r\nPetrov=10.0.0.5\r\n[Tickets]\r\nPetrov=1;\r\n";
  Running run;
  run.Open();
  run.SelectGroup();
  run.Conf().BtAddUserClick();
  run.UserPage().Login()->setText(QStringLiteral("Petrov"));
  run.UserPage().Pages()->setCurrentIndex(0);
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  const std::string file = dir_ + "/Quorvane.ini";
  for (const char* section : {"Users", "Filters", "FiltersW", "EMails", "UsersAddr", "Tickets"}) {
    int found = 0;
    for (const std::string& key : GetPrivateProfileKeys(section, file))
      if (text::SameText(key, "petrov")) {
        EXPECT_EQ(key, "petrov") << section;
        ++found;
      }
    EXPECT_EQ(found, 1) << section;
  }
  EXPECT_EQ(GetPrivateProfileString("Tickets", "petrov", "", file), "1;");  // the ticket as it was
  EXPECT_EQ(GetPrivateProfileString("EMails", "petrov", "-", file), "");     // the new user's own
}

}  // namespace
}  // namespace qv
