// The configuration tab over the real gateway in one process: Apply checks
// every control before it stores anything, writes "Quorvane.ini" once, and
// the listener reopens only the sockets of the services that changed.
#include "main/editor/config_page.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <cstring>
#include <ctime>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "core/config/config_values.h"
#include "core/settings.h"
#include "core/strings.h"
#include "main/editor/group_user_pages.h"
#include "main/editor/filter_editor.h"
#include "main/editor/in_password.h"
#include "main/editor/list_inputs.h"
#include "main/editor/settings_pages.h"
#include "main/editor/typed_text.h"
#include "main/gateway.h"
#include "main/window/mainform.h"
#include "main/window/qt_loop.h"
#include "main/widgets/qt_text.h"
#include "platform/profile.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "unit/main/editor/editor_support.h"
#include "unit/main/window/window_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::AnswerBoxes;
using testing::AnswerNextBox;
using testing::ReadFile;
using testing::Until;
using testing::EnsureApp;
using testing::FreePort;

bool Accepts(int port) {
  const int fd = testing::ConnectLoopback(port, 1);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// The inode of the socket listening on the port (0 when none): a reopened
// socket has a new one.
unsigned long ListeningInode(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (state != "0A") continue;
    if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) == port) return inode;
  }
  return 0;
}

std::atomic<int> g_replaces{0};

class ConfigPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApp();
    home_ = std::make_unique<testing::ProgramDir>("qv-editor");
    dir_ = home_->path();
    httpPort_ = FreePort();
    socksPort_ = FreePort();
    profile_testing::SetBeforeRenameHook([](const std::string&) { g_replaces.fetch_add(1); });
  }
  void TearDown() override {
    profile_testing::SetBeforeRenameHook(nullptr);
    home_.reset();
  }

  // LF line ends, comments, an unknown key and odd blanks: a rewrite of any
  // line would show.
  void WriteIni(const std::string& extra = "") {
    ini_ = "; the office gateway\n[System]\nHttpPort =  " + std::to_string(httpPort_) +
           ";  \nEnableSocks5=1\nSocks5Port= " + std::to_string(socksPort_) +
           "\nSomethingElse = kept\n" + extra +
           "FtpPort=0021\n\n[Groups]\n00000000=Default; ; ; ; ; ; ; ; ; 1-24/1-24/1-24/1-24/1-24/1-24/1-24; ; ; ; ; "
           "; ; 60; 1; 1;\n";
    std::ofstream(dir_ + "/Quorvane.ini", std::ios::binary) << ini_;
  }
  std::string Ini() const { return ReadFile(dir_ + "/Quorvane.ini"); }

  using Running = testing::EditorWindow;

  std::unique_ptr<testing::ProgramDir> home_;
  std::string dir_, ini_;
  int httpPort_ = 0, socksPort_ = 0;
};

TEST_F(ConfigPageTest, AValueTypedBackAndAppliedOnEveryPageLeavesTheFileByteForByte) {
  WriteIni();
  Running run;
  const std::string before = Ini();
  for (int i = 0; i < TConfigPage::kRootPages; ++i) {
    run.Open(i);
    SettingsPage* page = run.Conf().Page(i);
    ASSERT_EQ(run.Conf().Pages()->currentWidget(), page);
    EXPECT_FALSE(run.Conf().ApplyButton()->isEnabled()) << i;
    // The first edit of the page, changed and typed back.
    const auto edits = page->findChildren<QLineEdit*>();
    if (edits.isEmpty()) continue;
    QLineEdit* edit = edits.first();
    const QString was = edit->text();
    edit->setText(was + QStringLiteral("9"));
    edit->setText(was);
    EXPECT_TRUE(run.Conf().ApplyButton()->isEnabled()) << i;
    g_replaces = 0;
    EXPECT_TRUE(run.Conf().ApplyConfigPage()) << i;
    EXPECT_EQ(g_replaces.load(), 0) << i;
    EXPECT_FALSE(run.Conf().ApplyButton()->isEnabled()) << i;
  }
  EXPECT_EQ(Ini(), before);
}

TEST_F(ConfigPageTest, AnEditChangesOnlyItsOwnKeysWithOneReplaceOfTheFile) {
  WriteIni();
  Running run;
  const auto live = Settings();
  run.Open(11);  // cache
  run.Find<QCheckBox>("CbEnableCach")->setChecked(true);
  run.Find<QLineEdit>("EdCachSizeMax")->setText(QStringLiteral("25.5"));
  run.Find<QLineEdit>("EdCachTimeStored")->setText(QString());  // empty is 0
  g_replaces = 0;
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  EXPECT_EQ(g_replaces.load(), 1);
  std::string expected = ini_;
  expected.replace(expected.find("FtpPort=0021\n"), 13,
                   "FtpPort=0021\nEnableCach=1\nCachTimeStored=0\nCachSizeMax=25.5\n");
  // Unchanged lines keep their bytes; the lines written end in CR LF.
  std::string got = Ini();
  for (size_t at; (at = got.find("\r\n")) != std::string::npos;) got.erase(at, 1);
  EXPECT_EQ(got, expected);
  EXPECT_NE(Settings(), live);
  EXPECT_EQ(Settings()->EnableCach, 1);
  EXPECT_EQ(Settings()->CachSizeMax, 25.5);
  EXPECT_EQ(run.Find<QLineEdit>("EdCachTimeStored")->text(), QStringLiteral("0"));
}

TEST_F(ConfigPageTest, EachPagesEditWritesOnlyItsOwnKey) {
  WriteIni();
  Running run;
  struct Case {
    int page;
    const char* edit;
    const char* typed;
    const char* line;  // the one line the Apply adds
  };
  const Case cases[] = {
      {5, "EdParentProxyUser", "boss", "ParentProxyUser=boss"},
      {7, "EdPostLimiter", "%", "PostLimiter=%"},
      {9, "EdDnsServer", "10.0.0.53; 10.0.0.54", "DnsServer=10.0.0.53; 10.0.0.54"},
      {9, "EdDomainSuffix", "office.lan", "DomainSuffix=office.lan"},
      {11, "EdCachLengthMax", "2.126", "CachLengthMax=2.13"},
      {12, "EdSpamServer", "mail.lan", "SpamServer=mail.lan"},
      {13, "EdDialUpWaitRepet", "45", "DialUpWaitRepet=45"},
      {14, "EdDayOfMontCalc", "5", "DayOfMontCalc=5"},
  };
  for (const Case& c : cases) {
    const std::string before = Ini();
    run.Open(c.page);
    run.Conf().findChild<QLineEdit*>(QString::fromLatin1(c.edit))->setText(QString::fromLatin1(c.typed));
    g_replaces = 0;
    ASSERT_TRUE(run.Conf().ApplyConfigPage()) << c.edit;
    EXPECT_EQ(g_replaces.load(), 1) << c.edit;
    std::string after = Ini(), expected = before;
    for (std::string* t : {&after, &expected})
      for (size_t at; (at = t->find("\r\n")) != std::string::npos;) t->erase(at, 1);
    const size_t end = expected.find("\n\n[Groups]");
    expected.insert(end + 1, std::string(c.line) + "\n");
    EXPECT_EQ(after, expected) << c.edit;
  }
}

TEST_F(ConfigPageTest, AFailedCheckStoresNothingAndKeepsTheChangesAndTheirBits) {
  WriteIni();
  Running run;
  struct Case {
    int page;
    const char* edit;
    const char* value;
    QString message;
  };
  const QString ip = ToQt(LoadStr(781)), mail = ToQt(LoadStr(2060));
  const auto number = [](const char* v) {
    return QStringLiteral("\"") + QString::fromUtf8(v) + QStringLiteral("\"- ") + ToQt(LoadStr(782));
  };
  // A text the file cannot hold: the field and the reason are named.
  const QString lineBreak = ToQt(LoadStr(2100)), outside = ToQt(LoadStr(2101)), outsideAt = ToQt(LoadStr(2161));
  const Case cases[] = {
      {5, "EdParentProxyUser", "boss\nevil", lineBreak.arg(QStringLiteral("Пользователь"))},
      {9, "EdHostsFileName", "/etc/hosts\r", lineBreak.arg(QStringLiteral("Файл HOSTS"))},
      {12, "EdNameAdmin", "Админ 中文", outside.arg(QStringLiteral("Имя администратора"), QStringLiteral("中"))},
      {14, "EdBackground", "фон€ǅ.bmp", outside.arg(QStringLiteral("Фоновый рисунок"), QStringLiteral("ǅ"))},
      // A password field names the place of the letter, never the letter.
      {13, "EdDialUpPassword", "pa😀ss", outsideAt.arg(QStringLiteral("Пароль"), QStringLiteral("3"))},
      {14, "EdPasswordAdmin", "Pa服ss", outsideAt.arg(QStringLiteral("Пароль администратора"), QStringLiteral("3"))},
      {5, "EdParentProxyPassword", "ёЖ€服", outsideAt.arg(QStringLiteral("Пароль"), QStringLiteral("4"))},
      {5, "EdHttpPort", "8080; 70000", number("70000")},  // the item refused
      {6, "EdFtpPort", "0", number("0")},
      {7, "EdPop3Port", "x", number("x")},
      {8, "EdSocks5Port", "65536", number("65536")},
      {9, "EdDnsServer", "10.0.0.1; dns.example", ip},
      {11, "EdCachSizeMax", "-1", number("-1")},
      {13, "EdDialUpIdleTime", "-5", number("-5")},
      {14, "EdStoreLogs", "-1", number("-1")},
      {12, "EdEMailAdmin", "админ@lan", mail},
      {12, "EdEMailAdmin", "Admin <admin@lan>", mail},
  };
  const std::string before = Ini();
  for (const Case& c : cases) {
    run.Open(c.page);
    SettingsPage* page = run.Conf().Page(c.page);
    // A change before the bad control would be stored first, were the
    // checks not all made before any store.
    QCheckBox* first = page->findChildren<QCheckBox*>().value(0);
    if (first) first->toggle();
    QLineEdit* edit = run.Conf().findChild<QLineEdit*>(QString::fromLatin1(c.edit));
    edit->setText(QString::fromUtf8(c.value));
    const auto live = Settings();
    const int32_t bits = run.Conf().ConfigChanged();
    QString shown;
    AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& box) { shown = box.text(); });
    EXPECT_FALSE(run.Conf().ApplyConfigPage()) << c.edit;
    EXPECT_EQ(shown, c.message) << c.edit;
    EXPECT_EQ(Settings(), live) << c.edit;
    EXPECT_EQ(Ini(), before) << c.edit;
    EXPECT_EQ(run.Conf().ConfigChanged(), bits) << c.edit;
    EXPECT_TRUE(run.Conf().ApplyButton()->isEnabled());
    EXPECT_EQ(edit->text(), QString::fromUtf8(c.value));
    EXPECT_TRUE(edit->hasFocus() || !run.form.isActiveWindow()) << c.edit;
    run.Conf().CancelConfigPage();
  }
}

TEST_F(ConfigPageTest, AFileThatCannotBeReplacedLeavesTheLiveSettingsAsTheyWere) {
  WriteIni();
  Running run;
  const std::string before = Ini();
  const auto live = Settings();
  run.Open(6);
  run.Find<QLineEdit>("EdFtpPort")->setText(QStringLiteral("2121"));
  profile_testing::SetBeforeRenameHook([](const std::string& temp) { unlink(temp.c_str()); });
  AnswerNextBox(QMessageBox::Ok);
  EXPECT_FALSE(run.Conf().ApplyConfigPage());
  EXPECT_EQ(Settings(), live);
  EXPECT_EQ(Ini(), before);
  EXPECT_EQ(run.Conf().ConfigChanged(), 8);
}

TEST_F(ConfigPageTest, AnApplyPutOffByAnotherWriterSaysSoStandsAndIsWrittenOnceTheWriterIsDone) {
  WriteIni();
  Running run;
  run.Open(6);
  run.Find<QLineEdit>("EdFtpPort")->setText(QStringLiteral("2121"));
  // Another program holds the file open to append to it.
  const int fd = open((dir_ + "/Quorvane.ini").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  QString said;
  AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& b) { said = b.text(); });
  EXPECT_TRUE(run.Conf().ApplyConfigPage());
  EXPECT_EQ(said, ToQt(LoadStr(1117)).arg(QStringLiteral("Quorvane.ini")));
  EXPECT_EQ(Settings()->FtpPort, 2121);
  EXPECT_EQ(run.Conf().ConfigChanged(), 0);
  EXPECT_FALSE(run.Conf().ApplyButton()->isEnabled());
  EXPECT_EQ(Ini(), ini_);
  EXPECT_FALSE(WriteOwedProfile(kIniFile));  // the timer's try while it still holds the file

  const std::string theirs = "; added by hand\n";
  ASSERT_EQ(write(fd, theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
  ASSERT_EQ(close(fd), 0);
  EXPECT_TRUE(WriteOwedProfile(kIniFile));  // the timer's next try
  std::string expected = ini_ + theirs;
  expected.replace(expected.find("FtpPort=0021\n"), 13, "FtpPort=2121\n");
  std::string got = Ini();
  for (size_t at; (at = got.find("\r\n")) != std::string::npos;) got.erase(at, 1);
  EXPECT_EQ(got, expected);
}

TEST_F(ConfigPageTest, TheHttpPortChangeReopensOnlyTheHttpSocket) {
  WriteIni();
  Running run;
  ASSERT_TRUE(Until([&] { return ListeningInode(httpPort_) != 0 && ListeningInode(socksPort_) != 0; }));
  const unsigned long socks = ListeningInode(socksPort_);
  const int newPort = FreePort();
  run.Open(5);
  run.Find<QLineEdit>("EdHttpPort")->setText(QString::number(newPort));
  EXPECT_EQ(run.Conf().ConfigChanged(), 4);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  EXPECT_EQ(Settings()->HttpPort, std::to_string(newPort));
  EXPECT_TRUE(Until([&] { return Accepts(newPort); }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(Accepts(httpPort_));
  EXPECT_EQ(ListeningInode(socksPort_), socks);
}

TEST_F(ConfigPageTest, LeavingAChangedNodeAsksNoRestoresYesWithABadValueStays) {
  WriteIni();
  Running run;
  run.Open(6);
  QLineEdit* port = run.Find<QLineEdit>("EdFtpPort");
  EXPECT_EQ(port->text(), QStringLiteral("21"));
  EXPECT_FALSE(run.Conf().CancelButton()->isEnabled());
  // A clean page is left without a question.
  run.Conf().Tree()->setCurrentItem(run.Conf().Root(8));
  run.Conf().Tree()->setCurrentItem(run.Conf().Root(6));

  port->setText(QStringLiteral("2121"));
  EXPECT_TRUE(run.Conf().CancelButton()->isEnabled());
  QString asked;
  AnswerNextBox(QMessageBox::No, [&](QMessageBox& box) { asked = box.text(); });
  run.Conf().Tree()->setCurrentItem(run.Conf().Root(8));
  EXPECT_EQ(asked, ToQt(LoadStr(1120)));
  EXPECT_EQ(run.Conf().Tree()->currentItem(), run.Conf().Root(8));
  EXPECT_EQ(port->text(), QStringLiteral("21"));
  EXPECT_EQ(Settings()->FtpPort, 21);

  run.Conf().Tree()->setCurrentItem(run.Conf().Root(6));
  port->setText(QStringLiteral("99999"));
  QStringList shown;
  AnswerBoxes({QMessageBox::Yes, QMessageBox::Ok}, &shown);
  run.Conf().Tree()->setCurrentItem(run.Conf().Root(8));
  ASSERT_EQ(shown.size(), 2);
  EXPECT_EQ(shown[1], QStringLiteral("\"99999\"- ") + ToQt(LoadStr(782)));
  EXPECT_EQ(run.Conf().Tree()->currentItem(), run.Conf().Root(6));
  EXPECT_EQ(port->text(), QStringLiteral("99999"));
  EXPECT_TRUE(run.Conf().ApplyButton()->isEnabled());
  // Cancel shows the live values again.
  run.Conf().CancelButton()->click();
  EXPECT_EQ(port->text(), QStringLiteral("21"));
  EXPECT_FALSE(run.Conf().ApplyButton()->isEnabled());
}

// Types the text into the next password prompt and presses OK.
void AnswerPassword(const QString& text) {
  testing::WhenShown<TInPassword>([text](TInPassword& prompt) {
    prompt.Edit()->setText(text);
    prompt.accept();
  });
}

TEST_F(ConfigPageTest, ThePasswordGuardsTheTabAndIsAskedAgainAfterTheWindowWasHidden) {
  WriteIni("PasswordAdmin=Secret\n");
  Running run;
  QTabWidget* tabs = run.form.PageControl();
  run.form.show();
  QWidget* first = tabs->currentWidget();
  ASSERT_NE(first, run.form.Config());

  AnswerPassword(QStringLiteral("secret"));  // the case counts
  tabs->setCurrentWidget(run.form.Config());
  EXPECT_EQ(tabs->currentWidget(), first);

  AnswerPassword(QStringLiteral("Secret"));
  tabs->setCurrentWidget(run.form.Config());
  EXPECT_EQ(tabs->currentWidget(), run.form.Config());
  EXPECT_TRUE(run.form.Config()->isVisible());

  run.form.hide();
  EXPECT_EQ(tabs->currentWidget(), first);
  run.form.show();
  AnswerPassword(QString());  // a cancelled prompt gives an empty text
  tabs->setCurrentWidget(run.form.Config());
  EXPECT_EQ(tabs->currentWidget(), first);
}

TEST_F(ConfigPageTest, ClosingTheWindowAsksAboutTheChangesFirst) {
  WriteIni();
  Running run;
  run.Open(6);
  run.Find<QLineEdit>("EdFtpPort")->setText(QStringLiteral("x"));
  AnswerBoxes({QMessageBox::Yes, QMessageBox::Ok});
  run.form.close();
  EXPECT_TRUE(run.form.isVisible());  // the bad value keeps it open
  AnswerNextBox(QMessageBox::No);
  run.form.close();
  EXPECT_FALSE(run.form.isVisible());
  EXPECT_EQ(Settings()->FtpPort, 21);
}

TEST_F(ConfigPageTest, LeavingTheTabAsksAboutTheChangesFirst) {
  WriteIni();
  Running run;
  QTabWidget* tabs = run.form.PageControl();
  run.Open(6);
  QLineEdit* port = run.Find<QLineEdit>("EdFtpPort");
  port->setText(QStringLiteral("x"));
  // Yes with a refused value keeps the tab and the entry.
  QStringList shown;
  AnswerBoxes({QMessageBox::Yes, QMessageBox::Ok}, &shown);
  tabs->setCurrentIndex(0);
  ASSERT_EQ(shown.size(), 2);
  EXPECT_EQ(shown[0], ToQt(LoadStr(1120)));
  EXPECT_EQ(tabs->currentWidget(), run.form.Config());
  EXPECT_EQ(port->text(), QStringLiteral("x"));
  // No drops the changes and lets the tab go.
  AnswerNextBox(QMessageBox::No);
  tabs->setCurrentIndex(0);
  EXPECT_NE(tabs->currentWidget(), run.form.Config());
  EXPECT_EQ(port->text(), QStringLiteral("21"));
  EXPECT_EQ(run.Conf().ConfigChanged(), 0);
  EXPECT_EQ(Settings()->FtpPort, 21);
}

TEST_F(ConfigPageTest, LoweringTheDaysOfLogsKeptAsksBeforeLogsAreDeleted) {
  WriteIni("StoreLogs=30\n");
  Running run;
  // A log of two weeks ago: kept for 30 days, not for 7.
  const std::time_t old = std::time(nullptr) - 14 * 86400;
  char name[32];
  std::strftime(name, sizeof name, "%d-%m-%y-Quorvane.log", std::localtime(&old));
  const std::string log = dir_ + "/Logging/" + name;
  std::filesystem::create_directories(dir_ + "/Logging");
  std::ofstream(log) << "x\n";
  run.Open(14);
  QLineEdit* keep = run.Find<QLineEdit>("EdStoreLogs");
  keep->setText(QStringLiteral("7"));
  EXPECT_EQ(run.Conf().ConfigChanged(), 512);
  AnswerNextBox(QMessageBox::No);
  EXPECT_FALSE(run.Conf().ApplyConfigPage());
  EXPECT_EQ(Settings()->StoreLogs, 30);
  EXPECT_TRUE(std::filesystem::exists(log));
  AnswerNextBox(QMessageBox::Yes);
  EXPECT_TRUE(run.Conf().ApplyConfigPage());
  EXPECT_EQ(Settings()->StoreLogs, 7);
  EXPECT_FALSE(std::filesystem::exists(log));
  // Raising it asks nothing.
  keep->setText(QStringLiteral("40"));
  EXPECT_TRUE(run.Conf().ApplyConfigPage());
  EXPECT_EQ(Settings()->StoreLogs, 40);
}

TEST_F(ConfigPageTest, TheAdminPasswordIsStoredScrambledOnlyWhenItsConfirmationMatches) {
  WriteIni();
  Running run;
  run.Open(14);
  // The confirmation alone marks nothing.
  run.Find<QLineEdit>("EdPasswordAdmin1")->setText(QStringLiteral("x"));
  EXPECT_EQ(run.Conf().ConfigChanged(), 0);
  run.Find<QLineEdit>("EdCorrectTraffic")->setText(QStringLiteral("5"));
  run.Find<QLineEdit>("EdPasswordAdmin")->setText(QStringLiteral("abc"));
  run.Find<QLineEdit>("EdPasswordAdmin1")->setText(QStringLiteral("abd"));
  QString shown;
  AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& box) { shown = box.text(); });
  EXPECT_FALSE(run.Conf().ApplyConfigPage());
  EXPECT_EQ(shown, ToQt(LoadStr(1184)));
  // Nothing of the page is stored: not even the value before the password.
  EXPECT_EQ(Settings()->CorrectTraffic, 0);
  run.Find<QLineEdit>("EdPasswordAdmin1")->setText(QStringLiteral("abc"));
  EXPECT_TRUE(run.Conf().ApplyConfigPage());
  EXPECT_EQ(Settings()->PasswordAdmin, "abc");
  EXPECT_EQ(Settings()->CorrectTraffic, 5);
  EXPECT_EQ(Ini().find("abc"), std::string::npos);
  EXPECT_NE(Ini().find("PasswordAdmin=*"), std::string::npos);
}

TEST_F(ConfigPageTest, APasswordWrittenPlainByHandIsStoredScrambledByAnyApplyOfItsPage) {
  WriteIni("PasswordAdmin=plain1\nParentProxyPassword=plain2\nDialUpPassword=plain3\n");
  Running run;
  struct Case {
    int page;
    const char* key;
    const char* plain;
    const char* other;  // an edit of the page; the password itself is not touched
  };
  const Case cases[] = {
      {14, "PasswordAdmin", "plain1", "EdCorrectTraffic"},
      {5, "ParentProxyPassword", "plain2", "EdParentProxyUser"},
      {13, "DialUpPassword", "plain3", "EdDialUpUser"},
  };
  AnswerPassword(QStringLiteral("plain1"));
  run.Open(0);
  for (const Case& c : cases) {
    run.Conf().Tree()->setCurrentItem(run.Conf().Root(c.page));
    run.Conf().findChild<QLineEdit*>(QString::fromLatin1(c.other))->setText(QStringLiteral("7"));
    ASSERT_TRUE(run.Conf().ApplyConfigPage()) << c.key;
    const std::string ini = Ini();
    EXPECT_EQ(ini.find(std::string(c.key) + "=" + c.plain), std::string::npos) << ini;
    EXPECT_NE(ini.find(std::string(c.key) + "=" + ScramblePassword(c.plain) + "\r\n"), std::string::npos) << ini;
  }
  EXPECT_EQ(Settings()->PasswordAdmin, "plain1");
  EXPECT_EQ(Settings()->ParentProxyPassword, "plain2");
  EXPECT_EQ(Settings()->DialUpPassword, "plain3");
}

// A letter the file cannot hold never matches the "?" it would become.
TEST_F(ConfigPageTest, ALetterOutsideWindows1251NeverOpensTheGate) {
  WriteIni("PasswordAdmin=Pa?ss\n");  // as an older release stored "Pa服ss"
  Running run;
  run.form.show();
  QWidget* first = run.form.PageControl()->currentWidget();
  const std::pair<QString, bool> cases[] = {{QStringLiteral("Pa服ss"), false}, {QStringLiteral("Pa?ss"), true}};
  for (const auto& [typed, opens] : cases) {
    AnswerPassword(typed);
    run.form.PageControl()->setCurrentWidget(run.form.Config());
    EXPECT_EQ(run.form.PageControl()->currentWidget(), opens ? run.form.Config() : first) << typed.toStdString();
  }
}

// The file edited by hand while the program runs: an Apply stores what was
// typed on the page, and a password field left alone takes the file's
// value (scrambled when it was written in the clear), never the old one.
TEST_F(ConfigPageTest, APasswordLeftAloneKeepsTheValueWrittenIntoTheFileWhileRunning) {
  WriteIni("PasswordAdmin=" + ScramblePassword("old1") + "\nParentProxyPassword=" + ScramblePassword("old2") +
           "\nDialUpPassword=" + ScramblePassword("old3") + "\n");
  Running run;
  AnswerPassword(QStringLiteral("old1"));
  run.Open(0);
  // Sets the key's line of the file as an editor would.
  auto handEdit = [&](const std::string& key, const std::optional<std::string>& value) {
    std::string ini = Ini();
    const size_t at = ini.find("\n" + key + "=") + 1;
    ini.erase(at, ini.find('\n', at) + 1 - at);
    if (value) ini.insert(at, key + "=" + *value + "\n");
    std::ofstream(dir_ + "/Quorvane.ini", std::ios::binary | std::ios::trunc) << ini;
  };
  auto lineOf = [&](const std::string& key) {
    const std::string ini = Ini();
    const size_t at = ini.find("\n" + key + "=");
    return at == std::string::npos ? std::string() : ini.substr(at + 1, ini.find_first_of("\r\n", at + 1) - at - 1);
  };
  struct Case {
    int page;
    const char* key;
    std::string SysSettings::*live;
    std::optional<std::string> hand;  // written into the file; none: the key removed
    const char* typed;                // typed into the password field; null: left alone
    std::string value;                // the live value after Apply
    std::string line;                 // the key's line after Apply
  };
  const Case cases[] = {
      // Left alone: the hand-written value holds, scrambled.
      {5, "ParentProxyPassword", &SysSettings::ParentProxyPassword, "handpw", nullptr, "handpw",
       "ParentProxyPassword=" + ScramblePassword("handpw")},
      {14, "PasswordAdmin", &SysSettings::PasswordAdmin, "outside2x", nullptr, "outside2x",
       "PasswordAdmin=" + ScramblePassword("outside2x")},
      // Written scrambled by hand (copied from another gateway): taken as it is.
      {13, "DialUpPassword", &SysSettings::DialUpPassword, ScramblePassword("copied"), nullptr, "copied",
       "DialUpPassword=" + ScramblePassword("copied")},
      // Typed on the page: what was typed wins over the hand edit.
      {5, "ParentProxyPassword", &SysSettings::ParentProxyPassword, "hand2", "typed2", "typed2",
       "ParentProxyPassword=" + ScramblePassword("typed2")},
      // The key removed by hand: the running value stays, nothing is written.
      {13, "DialUpPassword", &SysSettings::DialUpPassword, std::nullopt, nullptr, "copied", ""},
  };
  // An unrelated control of each page.
  const std::map<int, const char*> other = {{5, "CbEnableFtpHttp"}, {13, "CbDialUpCheckNecessity"}, {14, ""}};
  for (const Case& c : cases) {
    run.Conf().Tree()->setCurrentItem(run.Conf().Root(c.page));
    handEdit(c.key, c.hand);
    if (c.page == 14) run.Find<QLineEdit>("EdCorrectTraffic")->setText(QStringLiteral("7"));
    else run.Conf().findChild<QCheckBox*>(QString::fromLatin1(other.at(c.page)))->toggle();
    if (c.typed) {
      run.Conf().findChild<QLineEdit*>(QStringLiteral("Ed") + QString::fromLatin1(c.key))->setText(QString::fromLatin1(c.typed));
    }
    ASSERT_TRUE(run.Conf().ApplyConfigPage()) << c.key;
    EXPECT_EQ((*Settings()).*c.live, c.value) << c.key;
    EXPECT_EQ(lineOf(c.key), c.line) << c.key;
  }
  // The gate asks for the password the file now holds.
  run.form.PageControl()->setCurrentIndex(0);
  AnswerPassword(QStringLiteral("outside2x"));
  run.form.PageControl()->setCurrentWidget(run.form.Config());
  EXPECT_EQ(run.form.PageControl()->currentWidget(), run.form.Config());
}

// Another program rewrites the file in place (cat backup.ini > Quorvane.ini)
// and pauses inside a password key while an unrelated control is applied:
// the torn key never goes live; the password the program runs with stays,
// and the file the other program finishes keeps it.
TEST_F(ConfigPageTest, APasswordKeyTornByAProgramFillingTheFileNeverGoesLive) {
  const std::string pw = ScramblePassword("Pa?ss");
  WriteIni("PasswordAdmin=" + pw + "\nParentProxyPassword=" + pw + "\nDialUpPassword=" + pw + "\n");
  Running run;
  AnswerPassword(QStringLiteral("Pa?ss"));
  run.Open(0);
  struct Case {
    int page;
    const char* key;
    std::string SysSettings::*live;
    bool systemLast;  // the backup has [System] last: the torn file lacks no section
  };
  const Case cases[] = {
      {14, "PasswordAdmin", &SysSettings::PasswordAdmin, false},
      {5, "ParentProxyPassword", &SysSettings::ParentProxyPassword, false},
      {13, "DialUpPassword", &SysSettings::DialUpPassword, false},
      {14, "PasswordAdmin", &SysSettings::PasswordAdmin, true},
      {5, "ParentProxyPassword", &SysSettings::ParentProxyPassword, true},
      {13, "DialUpPassword", &SysSettings::DialUpPassword, true},
  };
  const std::map<int, const char*> other = {{5, "CbEnableFtpHttp"}, {13, "CbDialUpCheckNecessity"}, {14, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.systemLast ? ", [System] last" : ""));
    run.Conf().Tree()->setCurrentItem(run.Conf().Root(c.page));
    std::string backup = Ini();
    if (c.systemLast) {
      const size_t groups = backup.find("[Groups]");
      backup = backup.substr(groups) + backup.substr(0, groups);
    }
    const size_t tear = backup.find("\n" + std::string(c.key) + "=*") + 1 + std::strlen(c.key) + 2 + 2;
    const int fd = open((dir_ + "/Quorvane.ini").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, backup.data(), tear), static_cast<ssize_t>(tear));  // "Key=*" and two bytes

    if (c.page == 14) run.Find<QLineEdit>("EdCorrectTraffic")->setText(QString::number(&c - cases + 7));
    else run.Conf().findChild<QCheckBox*>(QString::fromLatin1(other.at(c.page)))->toggle();
    QString said;
    AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& b) { said = b.text(); });
    EXPECT_TRUE(run.Conf().ApplyConfigPage());
    EXPECT_EQ(said, ToQt(LoadStr(1117)).arg(QStringLiteral("Quorvane.ini")));  // the write put off
    EXPECT_EQ((*Settings()).*c.live, "Pa?ss");

    ASSERT_EQ(write(fd, backup.data() + tear, backup.size() - tear), static_cast<ssize_t>(backup.size() - tear));
    ASSERT_EQ(close(fd), 0);
    EXPECT_TRUE(WriteOwedProfile(kIniFile));  // the timer's next try
    const std::string ini = Ini();
    const size_t line = ini.find("\n" + std::string(c.key) + "=") + 1;
    EXPECT_EQ(ini.substr(line, ini.find_first_of("\r\n", line) - line), std::string(c.key) + "=" + pw);
    EXPECT_EQ((*Settings()).*c.live, "Pa?ss");
  }
  // The gate opens for the whole password only.
  for (const auto& [typed, opens] : {std::pair{"Pa", false}, std::pair{"Pa?ss", true}}) {
    run.form.PageControl()->setCurrentIndex(0);
    QWidget* first = run.form.PageControl()->currentWidget();
    AnswerPassword(QString::fromLatin1(typed));
    run.form.PageControl()->setCurrentWidget(run.form.Config());
    EXPECT_EQ(run.form.PageControl()->currentWidget(), opens ? run.form.Config() : first) << typed;
  }
}

TEST_F(ConfigPageTest, TheHttpPageAcceptsWhatTheListenerReadsAndRefusesAnEmptyLongOrTakenList) {
  WriteIni();
  Running run;
  run.Open(5);
  QLineEdit* ports = run.Find<QLineEdit>("EdHttpPort");
  QCheckBox* enable = run.Find<QCheckBox>("CbEnableHTTP");
  const int a = FreePort(), b = FreePort();
  const std::string pa = std::to_string(a), pb = std::to_string(b);
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += std::to_string(20001 + i) + "; ";
  const QString taken = ToQt(LoadStr(2112));
  struct Case {
    bool on;
    std::string typed;
    QString message;  // empty: accepted
  };
  const Case cases[] = {
      {true, "", ToQt(LoadStr(2110))},
      {true, eleven, ToQt(LoadStr(2111))},
      {true, pa + ";;" + pb, QStringLiteral("\"\"- ") + ToQt(LoadStr(782))},  // the listener would stop at the gap
      {true, std::to_string(socksPort_), taken.arg(QString::number(socksPort_), QStringLiteral("SOCKS5"))},
      {true, pa + "; " + pa, taken.arg(QString::number(a), QStringLiteral("HTTP"))},
      {false, "", {}},  // no port is needed while HTTP is off
      {true, pa + " ; " + pb + "; ", {}},
  };
  for (const Case& c : cases) {
    enable->setChecked(c.on);
    ports->setText(ToQt(c.typed));
    QString shown;
    const auto answer = testing::AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& box) { shown = box.text(); });
    EXPECT_EQ(run.Conf().ApplyConfigPage(), c.message.isEmpty()) << c.typed;
    testing::StopAnswering(answer);
    EXPECT_EQ(shown, c.message) << c.typed;
    if (!c.message.isEmpty()) run.Conf().CancelConfigPage();
  }
  EXPECT_EQ(Settings()->HttpPort, pa + " ; " + pb + "; ");
  EXPECT_TRUE(Until([&] { return Accepts(a) && Accepts(b); }, 2s));
}

TEST_F(ConfigPageTest, EveryPageThatSetsAServicePortRefusesOneAnotherServiceHolds) {
  WriteIni();
  Running run;
  const QString taken = ToQt(LoadStr(2112));
  const int mailPort = FreePort();
  struct Case {
    int page;
    std::vector<std::pair<const char*, int>> ports;  // edit, port
    const char* box;                                 // the service's box, checked
    QString message;
  };
  const Case cases[] = {
      {6, {{"EdFtpPort", socksPort_}}, "CbEnableFtp", taken.arg(QString::number(socksPort_), QStringLiteral("SOCKS5"))},
      {7, {{"EdSmtpPort", mailPort}, {"EdPop3Port", mailPort}}, "CbEnablePost",
       taken.arg(QString::number(mailPort), QStringLiteral("SMTP"))},
      {8, {{"EdSocks5Port", httpPort_}}, "CbEnableSocks5", taken.arg(QString::number(httpPort_), QStringLiteral("HTTP"))},
      // The page also holds an empty parent proxy address.
      {5, {{"EdHttpPort", socksPort_}}, "CbEnableHTTP", taken.arg(QString::number(socksPort_), QStringLiteral("SOCKS5"))},
  };
  const std::string before = Ini();
  for (const Case& c : cases) {
    run.Open(c.page);
    run.Find<QCheckBox>(c.box)->setChecked(true);
    for (const auto& [edit, port] : c.ports)
      run.Conf().findChild<QLineEdit*>(QString::fromLatin1(edit))->setText(QString::number(port));
    // Nothing is stored: every edit shows what was typed, as it was.
    std::map<QString, QString> typed;
    for (QLineEdit* e : run.Conf().Page(c.page)->findChildren<QLineEdit*>()) typed[e->objectName()] = e->text();
    QString shown;
    AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& box) { shown = box.text(); });
    EXPECT_FALSE(run.Conf().ApplyConfigPage()) << c.page;
    EXPECT_EQ(shown, c.message) << c.page;
    EXPECT_EQ(Ini(), before) << c.page;
    for (QLineEdit* e : run.Conf().Page(c.page)->findChildren<QLineEdit*>())
      EXPECT_EQ(e->text(), typed[e->objectName()]) << e->objectName().toStdString();
    run.Conf().CancelConfigPage();
  }
}

TEST_F(ConfigPageTest, ThePasswordPromptIsWideEnoughForItsWholeCaption) {
  TInPassword prompt;
  EXPECT_EQ(prompt.windowTitle(), ToQt(LoadStr(200)));
  prompt.show();
  QFont bold = prompt.font();
  bold.setBold(true);
  // A title bar sets the caption in bold beside an icon and three buttons.
  EXPECT_GE(prompt.width(), QFontMetrics(bold).horizontalAdvance(prompt.windowTitle()) + 100);
  prompt.hide();
}

// A paste longer than what its field holds is refused whole, with a box
// naming the field and the limit; one up to the limit is taken. A longer
// value the file holds is shown whole, kept at an Apply, and may be
// shortened.
TEST_F(ConfigPageTest, APasteLongerThanItsFieldHoldsIsRefusedNamingTheFieldAndTheLimit) {
  const std::string longSuffix(300, 'd');
  WriteIni("DomainSuffix=" + longSuffix + "\n");
  Running run;
  struct Case {
    int page;
    const char* edit;
    QString field;
    int limit;
  };
  const Case cases[] = {
      {9, "EdDomainSuffix", QStringLiteral("Суффикс домена"), kHostLength},
      {9, "EdDnsServer", QStringLiteral("DNS-серверы (через ';')"), kListLength},
      {5, "EdCascadePort", QStringLiteral("Порт прокси"), kNumberLength},
      {14, "EdPasswordAdmin", QStringLiteral("Пароль администратора"), kNameLength},  // masked
  };
  auto paste = [](QLineEdit* edit, qsizetype length) {
    QGuiApplication::clipboard()->setText(QString(length, u'2'));
    edit->setFocus();
    edit->end(false);
    edit->paste();
  };
  for (const Case& c : cases) {
    run.Open(c.page);
    QLineEdit* edit = run.Find<QLineEdit>(c.edit);
    edit->setText(QStringLiteral("1"));
    QStringList shown;
    AnswerBoxes({QMessageBox::Ok}, &shown);
    paste(edit, 1000000);
    ASSERT_TRUE(Until([&] { return !shown.isEmpty(); })) << c.edit;
    EXPECT_EQ(shown, QStringList{ToQt(LoadStr(2108)).arg(c.field, QString::number(c.limit))}) << c.edit;
    EXPECT_EQ(edit->text(), QStringLiteral("1")) << c.edit;
    paste(edit, c.limit - 1);
    EXPECT_EQ(edit->text(), QStringLiteral("1") + QString(c.limit - 1, u'2')) << c.edit;
    run.Conf().CancelConfigPage();
  }
  // The file's longer suffix: shown whole, kept by an Apply of its page, and
  // shortened by a key.
  run.Open(9);
  QLineEdit* suffix = run.Find<QLineEdit>("EdDomainSuffix");
  EXPECT_EQ(suffix->text(), QString::fromStdString(longSuffix));
  run.Find<QCheckBox>("CbEnableCachDns")->toggle();
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  const size_t at = Ini().find("DomainSuffix=" + longSuffix);
  ASSERT_NE(at, std::string::npos) << Ini();
  EXPECT_TRUE(Ini().compare(at + 13 + longSuffix.size(), 1, "\r") == 0 ||
              Ini().compare(at + 13 + longSuffix.size(), 1, "\n") == 0);
  suffix->setFocus();
  suffix->end(false);
  QTest::keyClick(suffix, Qt::Key_Backspace);
  EXPECT_EQ(suffix->text().size(), 299);
}

// Every field the administrator types into has a limit that fits what it
// holds; the list prompts alone take a long item whole.
TEST_F(ConfigPageTest, EveryTypedFieldOfTheTabAndItsDialogsHasALimit) {
  WriteIni();
  Running run;
  run.Open();
  TFormRangeA range(&run.form);
  int edits = 0;
  for (QWidget* root : {static_cast<QWidget*>(&run.Conf()), static_cast<QWidget*>(&FormFilter(&run.form)),
                        static_cast<QWidget*>(&range)})
    for (QLineEdit* edit : root->findChildren<QLineEdit*>()) {
      if (edit->isReadOnly()) continue;
      ++edits;
      EXPECT_GT(TypedLimit(edit), 0) << edit->objectName().toStdString();
    }
  EXPECT_GT(edits, 50);
}

TEST_F(ConfigPageTest, TheMailingTimeIsStoredAsHoursAndMinutesAndABadOneOnlyBeeps) {
  WriteIni();
  Running run;
  run.Open(12);
  QLineEdit* time = run.Find<QLineEdit>("EdSpamTime");
  time->setText(QStringLiteral("25:00"));
  EXPECT_FALSE(run.Conf().ApplyConfigPage());  // no box to answer
  time->setText(QStringLiteral("7:5"));
  run.Find<QLineEdit>("EdEMailAdmin")->setText(QStringLiteral(" Admin@Lan "));
  EXPECT_TRUE(run.Conf().ApplyConfigPage());
  EXPECT_EQ(Settings()->SpamTime, "07:05");
  EXPECT_EQ(Settings()->EMailAdmin, "Admin@Lan");
  EXPECT_EQ(time->text(), QStringLiteral("07:05"));
}

TEST_F(ConfigPageTest, TheBackgroundIsLoadedOnApplyAndEnterAppliesWhileEscCancels) {
  WriteIni("Background=\n");
  Running run;
  QImage picture(8, 8, QImage::Format_RGB32);
  picture.fill(Qt::darkCyan);
  ASSERT_TRUE(picture.save(QString::fromStdString(dir_ + "/office.bmp")));
  run.Open(14);
  QLineEdit* background = run.Find<QLineEdit>("EdBackground");
  background->setText(QString::fromStdString(dir_ + "/office.bmp"));
  EXPECT_EQ(run.Conf().ConfigChanged(), 256);
  EXPECT_TRUE(run.form.BackgroundBitmap().isNull());  // only on Apply
  QTest::keyClick(&run.Conf(), Qt::Key_Return);
  EXPECT_EQ(run.Conf().ConfigChanged(), 0);
  EXPECT_FALSE(run.form.BackgroundBitmap().isNull());

  // The mail box reopens both mail sockets; Esc drops it.
  run.Conf().Tree()->setCurrentItem(run.Conf().Root(7));
  run.Find<QCheckBox>("CbEnablePost")->toggle();
  EXPECT_EQ(run.Conf().ConfigChanged(), 48);
  QTest::keyClick(&run.Conf(), Qt::Key_Escape);
  EXPECT_EQ(run.Conf().ConfigChanged(), 0);
  EXPECT_EQ(run.Find<QCheckBox>("CbEnablePost")->isChecked(), Settings()->EnablePost != 0);
  QTest::keyClick(&run.Conf(), Qt::Key_Return);  // a clean page: nothing happens
  EXPECT_FALSE(run.Conf().ApplyButton()->isEnabled());
}

TEST_F(ConfigPageTest, TheDialUpPageWithoutItsEntryTurnsDiallingOffInMemoryWhileTheFileKeepsIt) {
  WriteIni("EnableDialUp=1\nDialUpConnection=office\n");
  Running run;
  EXPECT_EQ(Settings()->EnableDialUp, 1);
  run.Open(13);
  auto* combo = run.Find<QComboBox>("CoDialUpConnection");
  EXPECT_EQ(combo->currentIndex(), -1);
  EXPECT_FALSE(run.Find<QCheckBox>("CbEnableDialUp")->isChecked());
  EXPECT_EQ(Settings()->EnableDialUp, 0);  // nothing is dialled while the entry is missing
  EXPECT_EQ(run.Conf().ConfigChanged(), 0);
  run.Find<QLineEdit>("EdDialUpUser")->setText(QStringLiteral("isp"));
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  EXPECT_EQ(Settings()->EnableDialUp, 0);
  EXPECT_EQ(Settings()->DialUpConnection, "");
  EXPECT_EQ(Settings()->DialUpUser, "isp");
  EXPECT_EQ(ReadSysInt("EnableDialUp", -1), 1);  // the file keeps its value
  EXPECT_EQ(ReadSysStr("DialUpConnection", "x"), "");
}

TEST_F(ConfigPageTest, TheDialUpPageListsTheDiallersPeersAndStoresTheOneChosen) {
  // A dialler that exists: a pppd stand-in and a peers folder of two entries.
  const std::string peers = dir_ + "/peers", run_dir = dir_ + "/ppp-run";
  std::filesystem::create_directories(peers);
  std::filesystem::create_directories(run_dir);
  for (const char* entry : {"office", "isp"}) std::ofstream(peers + "/" + entry) << "noauth\n";
  setenv("QUORVANE_PPPD", "/usr/bin/true", 1);
  setenv("QUORVANE_PPP_PEERS", peers.c_str(), 1);
  setenv("QUORVANE_PPP_RUNDIR", run_dir.c_str(), 1);
  WriteIni("EnableDialUp=1\nDialUpConnection=office\n");
  {
    Running run;
    run.Open(13);
    auto* combo = run.Find<QComboBox>("CoDialUpConnection");
    ASSERT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->itemText(0), QStringLiteral("isp"));
    EXPECT_EQ(combo->currentText(), QStringLiteral("office"));
    EXPECT_TRUE(run.Find<QCheckBox>("CbEnableDialUp")->isChecked());
    EXPECT_FALSE(run.Find<QLabel>("LabelRasFailure")->isVisibleTo(run.Conf().Page(13)));
    EXPECT_EQ(run.Conf().ConfigChanged(), 0);
    combo->setCurrentIndex(0);
    EXPECT_EQ(run.Conf().ConfigChanged(), 1);
    ASSERT_TRUE(run.Conf().ApplyConfigPage());
    EXPECT_EQ(Settings()->DialUpConnection, "isp");
    EXPECT_EQ(Settings()->EnableDialUp, 1);
    EXPECT_NE(Ini().find("DialUpConnection=isp"), std::string::npos);
  }
  for (const char* name : {"QUORVANE_PPPD", "QUORVANE_PPP_PEERS", "QUORVANE_PPP_RUNDIR"}) unsetenv(name);
}

TEST_F(ConfigPageTest, TheTreeHoldsTheRootPagesAndTheGroupsWithTheirUsers) {
  WriteIni();
  Running run;
  run.Open(0);
  QTreeWidget* tree = run.Conf().Tree();
  ASSERT_EQ(tree->topLevelItemCount(), TConfigPage::kRootPages);
  for (int i = 0; i < TConfigPage::kRootPages; ++i) EXPECT_EQ(tree->topLevelItem(i)->text(0), ToQt(LoadStr(1140 + i)));
  ASSERT_EQ(run.Conf().Root(0)->childCount(), 1);
  EXPECT_EQ(run.Conf().Root(0)->child(0)->text(0), QStringLiteral("Default"));
  EXPECT_EQ(run.Find<QListWidget>("LbGroups")->count(), 1);
  EXPECT_EQ(run.Conf().Heading()->text(), ToQt(LoadStr(1100)));
  tree->setCurrentItem(run.Conf().Root(0)->child(0));
  EXPECT_EQ(run.Conf().Heading()->text(), ToQt(LoadStr(1111)) + QStringLiteral(" 'Default'"));
  tree->setCurrentItem(run.Conf().Root(13));
  EXPECT_EQ(run.Conf().Heading()->text(), ToQt(LoadStr(1121)));
}

TEST_F(ConfigPageTest, EveryGroupAndUserNodeSharesOneIconMadeOnce) {
  WriteIni();
  std::ofstream(dir_ + "/Quorvane.ini", std::ios::binary | std::ios::app)
      << "00000001=Two;\n[Users]\nann=Ann; ; ; ; ; ; ; ; ; ; ; ; ; 0;\nbob=Bob; ; ; ; ; ; ; ; ; ; ; ; ; 1;\n"
         "eve=Eve; ; ; ; ; ; ; ; ; ; ; ; ; 1;\n";
  Running run;
  run.Open(0);
  // The pictures of the group and user nodes, by node kind.
  auto keys = [&] {
    std::set<qint64> groups, users;
    QTreeWidgetItem* root = run.Conf().Root(0);
    for (int g = 0; g < root->childCount(); ++g) {
      groups.insert(root->child(g)->icon(0).cacheKey());
      for (int u = 0; u < root->child(g)->childCount(); ++u) users.insert(root->child(g)->child(u)->icon(0).cacheKey());
    }
    return std::make_pair(groups, users);
  };
  const auto first = keys();
  ASSERT_EQ(first.first.size(), 1u);
  ASSERT_EQ(first.second.size(), 1u);
  EXPECT_NE(*first.first.begin(), *first.second.begin());
  // Showing the tab again rebuilds the nodes with the same two pictures.
  run.form.PageControl()->setCurrentIndex(0);
  run.form.PageControl()->setCurrentWidget(run.form.Config());
  EXPECT_EQ(keys(), first);
}

TEST_F(ConfigPageTest, TheHighlightedNodeIsAlwaysThePageShown) {
  WriteIni();
  Running run;
  run.Open(6);
  TConfigPage& conf = run.Conf();
  QTreeWidget* tree = conf.Tree();
  auto click = [&](QTreeWidgetItem* node) {
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(node).center());
  };
  auto expectShown = [&](int root, const char* step) {
    EXPECT_EQ(tree->currentItem(), conf.Root(root)) << step;
    EXPECT_EQ(tree->selectedItems(), QList<QTreeWidgetItem*>{conf.Root(root)}) << step;
    EXPECT_EQ(conf.Pages()->currentWidget(), conf.Page(root)) << step;
  };
  // Yes while the page holds a refused value: the page and its node stay.
  run.Find<QLineEdit>("EdFtpPort")->setText(QStringLiteral("99999"));
  AnswerBoxes({QMessageBox::Yes, QMessageBox::Ok});
  click(conf.Root(8));
  expectShown(6, "refused");
  conf.CancelConfigPage();

  // A new group node dropped with No while the node below it is clicked:
  // every row under the dropped one moves up under the mouse.
  tree->setCurrentItem(conf.Root(0));
  conf.BtAddGroupClick();
  ASSERT_EQ(conf.Root(0)->childCount(), 2);
  AnswerBoxes({QMessageBox::No});
  click(conf.Root(1));
  ASSERT_EQ(conf.Root(0)->childCount(), 1);
  expectShown(1, "dropped");
  conf.MarkConfigChanged(1);
  ASSERT_TRUE(conf.ApplyConfigPage());
  expectShown(1, "applied");
  // A plain click moves both.
  click(conf.Root(9));
  expectShown(9, "clicked");
}

TEST_F(ConfigPageTest, ShowingTheTabAgainTurnsTheGroupAndUserPagesToTheirFirstSubPage) {
  WriteIni();
  Running run;
  run.Open(0);
  TConfigPage& conf = run.Conf();
  conf.Tree()->setCurrentItem(conf.Root(0)->child(0));
  conf.GroupPage()->Pages()->setCurrentIndex(3);
  conf.UserPage()->Pages()->setCurrentIndex(2);
  run.form.PageControl()->setCurrentIndex(0);
  run.form.PageControl()->setCurrentWidget(run.form.Config());
  EXPECT_EQ(conf.Pages()->currentWidget(), conf.GroupPage());
  EXPECT_EQ(conf.GroupPage()->Pages()->currentIndex(), 0);
  EXPECT_EQ(conf.UserPage()->Pages()->currentIndex(), 0);
}

TEST_F(ConfigPageTest, TheTreeShowsLongNamesWholeAndKeepsTheWidthGivenItByHand) {
  WriteIni();
  std::string users = "00000001=" + text::Utf8ToCp1251("Отдел продаж") + ";\n[Users]\n";
  for (int i = 20; i < 26; ++i)
    users += "olga0" + std::to_string(i) + "=" + text::Utf8ToCp1251("Ольга Сидорова-Петровская 0" + std::to_string(i)) +
             "; ; ; ; ; ; ; ; ; ; ; ; ; 1;\n";
  std::ofstream(dir_ + "/Quorvane.ini", std::ios::binary | std::ios::app) << users;
  Running run;
  run.form.resize(760, 520);  // the window's own size
  QTreeWidget* tree = run.Conf().Tree();
  auto whole = [&](const QTreeWidgetItem* node) {
    const QRect shown = tree->visualItemRect(node);
    return shown.left() + tree->sizeHintForIndex(tree->indexFromItem(node)).width() <= tree->viewport()->width();
  };
  // The window open on another tab first: the tab, filled before it has
  // its size, still shows the pages' names whole.
  run.form.show();
  QApplication::processEvents();
  run.Open(0);
  QApplication::processEvents();
  for (int i = 0; i < TConfigPage::kRootPages; ++i) EXPECT_TRUE(whole(run.Conf().Root(i))) << i;
  tree->expandAll();
  QApplication::processEvents();
  QTreeWidgetItem* longest = run.Conf().Root(0)->child(1)->child(5);
  ASSERT_EQ(longest->text(0), QStringLiteral("Ольга Сидорова-Петровская 025"));
  EXPECT_TRUE(whole(longest));

  // The grip dragged by hand: the width stays through a larger window,
  // another tab and the tree built again.
  auto* handle = run.Find<QWidget>("SplitterConf");
  const QPoint grip(handle->width() / 2, handle->height() / 2);
  const int before = tree->width();
  QTest::mousePress(handle, Qt::LeftButton, {}, grip);
  QTest::mouseMove(handle, grip - QPoint(40, 0));
  QTest::mouseRelease(handle, Qt::LeftButton, {}, grip - QPoint(40, 0));
  const int chosen = tree->width();
  ASSERT_LT(chosen, before);
  run.form.resize(1200, 740);
  QApplication::processEvents();
  EXPECT_EQ(tree->width(), chosen);
  run.form.PageControl()->setCurrentIndex(0);
  run.form.PageControl()->setCurrentWidget(run.form.Config());
  QApplication::processEvents();
  EXPECT_EQ(tree->width(), chosen);
}

TEST_F(ConfigPageTest, TheTreeTakesTheWidthItsNamesNeedOnceTheTabIsLarger) {
  WriteIni();
  const QString name = QStringLiteral("Отдел обслуживания корпоративных клиентов Северо-Запада");
  std::ofstream(dir_ + "/Quorvane.ini", std::ios::binary | std::ios::app)
      << "00000001=" + text::Utf8ToCp1251(name.toStdString()) + ";\n";
  Running run;
  run.form.resize(760, 520);
  run.form.show();
  QApplication::processEvents();
  run.Open(0);
  QApplication::processEvents();
  QTreeWidget* tree = run.Conf().Tree();
  const QTreeWidgetItem* group = run.Conf().Root(0)->child(1);
  ASSERT_EQ(group->text(0), name);
  const int half = tree->width();
  EXPECT_LE(half, run.Conf().width() / 2);
  // The tab was filled at the smaller size: a larger one gives the tree
  // what its widest name needs.
  run.form.resize(1200, 740);
  QApplication::processEvents();
  EXPECT_GT(tree->width(), half);
  auto whole = [&](const QTreeWidgetItem* node) {
    const QRect shown = tree->visualItemRect(node);
    return shown.left() + tree->sizeHintForIndex(tree->indexFromItem(node)).width() <= tree->viewport()->width();
  };
  EXPECT_TRUE(whole(group));
  // Renamed to a longer name: the tree is fitted again.
  const QString longer = name + QStringLiteral(" и Карелии");
  tree->setCurrentItem(const_cast<QTreeWidgetItem*>(group));
  run.Find<QLineEdit>("Ed_displayG")->setText(longer);
  ASSERT_TRUE(run.Conf().ApplyConfigPage());
  QApplication::processEvents();
  ASSERT_EQ(group->text(0), longer);
  EXPECT_TRUE(whole(group));
}

TEST_F(ConfigPageTest, AMessageBoxIsWideEnoughForItsWholeCaption) {
  const QString caption = ToQt(LoadStr(780));  // "Ошибка преобразования" over a short text
  int width = 0;
  QFont bold;
  testing::AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& box) {
    width = box.width();
    bold = box.font();
  });
  QMessageBox::warning(nullptr, caption, QStringLiteral("\"x\""));
  bold.setBold(true);
  // A title bar sets the caption in bold beside an icon and three buttons.
  EXPECT_GE(width, QFontMetrics(bold).horizontalAdvance(caption) + 100);
}

}  // namespace
}  // namespace qv
