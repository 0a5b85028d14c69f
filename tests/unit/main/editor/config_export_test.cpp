// Export of the users' and groups' settings into a file of the
// administrator's and import of it into the running gateway.
#include "main/editor/config_export.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QPushButton>
#include <QTreeWidget>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/config/config_users.h"
#include "core/strings.h"
#include "main/editor/config_page.h"
#include "main/gateway.h"
#include "main/widgets/qt_text.h"
#include "main/window/mainform.h"
#include "main/window/qt_loop.h"
#include "platform/profile.h"
#include "platform/sync.h"
#include "unit/main/editor/editor_support.h"
#include "unit/main/window/window_support.h"

namespace qv {
namespace {

std::atomic<int> g_replaces{0};

using testing::ReadFile;

// Every formatted record and side value of the users not deleted and of
// the groups.
std::vector<std::string> Snapshot(SharedRecords& r) {
  std::vector<std::string> out;
  RecursiveGuard lock(r.hMutexUsers);
  for (const auto& u : r.UsersList)
    if (!u->Deleted) out.push_back(FormatUser(*u) + "|" + u->Filters + "|" + u->FiltersW + "|" + u->EMails + "|" +
                                   u->UsersAddr);
  for (const auto& g : r.GroupsList)
    out.push_back(FormatGroup(*g) + "|" + g->Filters + "|" + g->FiltersW + "|" + g->UsersAddr);
  return out;
}

class ConfigExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::EnsureApp();
    home_ = std::make_unique<testing::ProgramDir>("qv-export");
    dir_ = home_->path();
    std::ostringstream ini;
    ini << "[System]\nHttpPort=" << testing::FreePort() << "\n[Groups]\n"
        << "00000000=Default; ; ; ; ; ; ; ; ; 1-24/1-24/1-24/1-24/1-24/1-24/1-24; ; ; 0; 0; 0; 0; 60; 1; 1;\n"
        << "00000007=Office; ; ; ; ; ; ; ; ; 1-24/1-24/1-24/1-24/1-24/1-24/1-24; ; ; 0; 0; 0; 0; 30; 1; 1;\n"
        << "[Users]\n";
    for (int i = 0; i < 500; ++i)
      ini << "user" << i << "=User " << i << "; pw" << i << "; ; ; ; ; ; " << i % 7
          << "; ; ; 1-24/1-24/1-24/1-24/1-24/1-24/1-24; ; ; " << (i % 2 ? 7 : 0) << "; ; ; 0; ; ; ; ; 0; 0; ; ; ; ; ; ; 1; 1; ; ; ; ; ; ; ;\n";
    ini << "[EMails]\nuser1=one@lan; two@lan; \n[UsersAddr]\nuser2=10.0.0.1-10.0.0.9; \ng00000007=10.1.0.0-10.1.0.255; \n"
        << "[Filters]\nuser3=1; 0; 1, ads, 0; \ng00000007=1; 0; 0, *.mp3, 0; \n";
    std::ofstream(dir_ + "/Quorvane.ini", std::ios::binary) << ini.str();
    profile_testing::SetBeforeRenameHook([](const std::string&) { g_replaces.fetch_add(1); });
  }
  void TearDown() override {
    profile_testing::SetBeforeRenameHook(nullptr);
    home_.reset();
  }
  std::unique_ptr<testing::ProgramDir> home_;
  std::string dir_;
};

TEST_F(ConfigExportTest, ExportThenImportOf500UsersLeavesEveryRecordAndTheFilesOtherLines) {
  SharedRecords r;
  LoadGroups(r);
  LoadUsers(r);
  {
    RecursiveGuard lock(r.hMutexUsers);
    ASSERT_EQ(r.UsersList.size(), 500u);
    r.UsersList[10]->Deleted = 1;
  }
  const std::vector<std::string> before = Snapshot(r);
  // The file already holds other lines, and one key the export replaces.
  const std::string file = dir_ + "/export.ini";
  const std::string other = "; kept as it is\n[Mine]\n  odd =  spacing  \n[Users]\nuser0=stale\n";
  std::ofstream(file, std::ios::binary) << other;
  g_replaces = 0;
  ASSERT_TRUE(ExportUsersConfig(file, r));
  EXPECT_EQ(g_replaces.load(), 1);
  const std::string out = ReadFile(file);
  EXPECT_EQ(out.rfind("; kept as it is\r\n[Mine]\r\n  odd =  spacing  \r\n[Users]\r\nuser0=User 0;", 0), 0u) << out;
  EXPECT_EQ(out.find("stale"), std::string::npos);
  EXPECT_EQ(out.find("\nuser10="), std::string::npos);  // deleted: not exported
  EXPECT_NE(out.find("\nuser11="), std::string::npos);

  // Changed in memory, then imported back.
  {
    RecursiveGuard lock(r.hMutexUsers);
    for (auto& u : r.UsersList) {
      u->Name = "changed";
      u->EMails.clear();
      u->Filters.clear();
    }
    for (auto& g : r.GroupsList) g->UsersAddr.clear();
  }
  const std::string ini = ReadFile(dir_ + "/Quorvane.ini");
  g_replaces = 0;
  ApplyConfigFile(file, r);
  EXPECT_EQ(g_replaces.load(), 0);
  EXPECT_EQ(ReadFile(dir_ + "/Quorvane.ini"), ini);
  EXPECT_EQ(Snapshot(r), before);
  RecursiveGuard lock(r.hMutexUsers);
  EXPECT_EQ(r.UsersList[10]->Name, "changed");  // a deleted user is not read again
}

TEST_F(ConfigExportTest, AFailedWriteIsReported) {
  SharedRecords r;
  LoadGroups(r);
  LoadUsers(r);
  EXPECT_FALSE(ExportUsersConfig(dir_ + "/missing-folder/export.ini", r));
}

struct Executor {
  explicit Executor(MainLoop& l) { SetMainThreadExecutor(&l); }
  ~Executor() { SetMainThreadExecutor(nullptr); }
};

TEST_F(ConfigExportTest, AnImportRefillsThePageShownAndSaysTheValuesAreNotSaved) {
  MainLoop loop;
  QtLoopDriver driver{loop};
  Executor executor{loop};
  Gateway gateway{loop};
  gateway.Start();
  {
    TMainFormQV form{gateway};
    form.show();
    form.PageControl()->setCurrentWidget(form.Config());
    TConfigPage& conf = *form.Config();
    conf.Tree()->setCurrentItem(conf.Root(0));
    const std::string file = dir_ + "/export.ini";
    ASSERT_TRUE(ExportUsersConfig(file));
    // The import file names the group differently.
    std::string text = ReadFile(file);
    text.replace(text.find("00000007=Office"), 15, "00000007=Sales!");
    std::ofstream(file, std::ios::binary) << text;
    const std::string ini = ReadFile(dir_ + "/Quorvane.ini");
    QString shown;
    testing::AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& b) { shown = b.text(); });
    conf.ApplyButton()->setEnabled(true);
    ImportConfigFrom(&form, ToQt(file), {}, [&] { conf.FillConfigTree(); });
    EXPECT_TRUE(shown.contains(QStringLiteral("не сохранены")));
    EXPECT_EQ(ReadFile(dir_ + "/Quorvane.ini"), ini);
    QStringList groups;
    for (int i = 0; i < conf.Root(0)->childCount(); ++i) groups << conf.Root(0)->child(i)->text(0);
    EXPECT_TRUE(groups.contains(QStringLiteral("Sales!"))) << groups.join(',').toStdString();
    EXPECT_FALSE(conf.ApplyButton()->isEnabled());  // the page was filled again
    gateway.Stop();
    loop.Close();
  }
}

// Files that hold no user or group of the gateway: refused with a message
// before anything is asked, and nothing changes.
TEST_F(ConfigExportTest, AFileWithoutOurUsersOrGroupsIsRefusedAndChangesNothing) {
  LoadGroups();
  LoadUsers();
  std::string bitmap = "BM";
  bitmap += std::string("\x36\x04\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0", 16) + std::string(1024, '\xff');
  std::string noise;
  std::mt19937 rnd(46);
  for (int i = 0; i < 5120; ++i) noise += static_cast<char>(rnd() & 0xff);
  const struct {
    const char* name;
    std::string bytes;
    int text;
  } cases[] = {
      {"empty", "", 2080},
      {"bitmap", bitmap, 2080},
      {"noise", noise, 2080},
      {"settings only", "[System]\nHttpPort=3128\n[Filters]\nuser3=1; 0; 1, x, 0; \n[EMails]\nuser1=a@b; \n", 2080},
      {"empty values", "[Users]\nuser1=\n[Groups]\n00000007=\n", 2080},
      {"nobody we know", "[Users]\nstranger=Stranger; pw;\n[Groups]\n00000099=Ninety-nine;\n", 2081},
  };
  const std::vector<std::string> before = Snapshot(Records());
  for (const auto& c : cases) {
    const std::string file = dir_ + "/import.ini";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    bool asked = false;
    QString said;
    testing::AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& b) { said = b.text(); });
    EXPECT_FALSE(ImportConfigFrom(nullptr, ToQt(file), [&] { return asked = true; }, {})) << c.name;
    EXPECT_EQ(said, ToQt(LoadStr(c.text)).arg(ToQt(file))) << c.name;
    EXPECT_FALSE(asked) << c.name;
    EXPECT_EQ(Snapshot(Records()), before) << c.name;
  }
}

TEST_F(ConfigExportTest, APartialFileSaysWhatItTookAndKeepsWhatItLacks) {
  LoadGroups();
  LoadUsers();
  std::string addr, filters;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    addr = Records().FindOrAddUser("user2")->UsersAddr;
    filters = Records().FindOrAddUser("user3")->Filters;
  }
  ASSERT_FALSE(addr.empty());
  ASSERT_FALSE(filters.empty());
  const std::string file = dir_ + "/import.ini";
  std::ofstream(file, std::ios::binary) << "[Users]\nuser1=Renamed\nuser2=Two; secret;\nghost=Ghost;\n"
                                           "[EMails]\nuser1=new@lan;\nuser3=three@lan;\n";
  QString said;
  testing::AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& b) { said = b.text(); });
  EXPECT_TRUE(ImportConfigFrom(nullptr, ToQt(file), [] { return true; }, {}));
  const QString expected = ToQt(LoadStr(2082)).arg(ToQt(file), QStringLiteral("2"), QStringLiteral("0")) + QStringLiteral("\n") +
                           ToQt(LoadStr(2083)).arg(QStringLiteral("[Users], [EMails]")) + QStringLiteral("\n") +
                           ToQt(LoadStr(2084)).arg(QStringLiteral("[Groups], [Filters], [FiltersW], [UsersAddr]")) +
                           QStringLiteral("\n") + ToQt(LoadStr(2085)).arg(1) + QStringLiteral("\n") +
                           ToQt(LoadStr(2087)).arg(QStringLiteral("[EMails]: 1")) + QStringLiteral("\n\n") +
                           ToQt(LoadStr(2086));
  EXPECT_EQ(said, expected);
  RecursiveGuard lock(Records().hMutexUsers);
  const t_user* one = Records().FindOrAddUser("user1");
  EXPECT_EQ(one->Name, "Renamed");
  EXPECT_EQ(one->Password, "pw1");
  EXPECT_EQ(one->EMails, "new@lan;");
  EXPECT_EQ(one->GroupId, 7u);
  EXPECT_EQ(one->CountReqTraffic, 1);
  EXPECT_EQ(one->Schedule[0][0], 1);
  EXPECT_EQ(Records().FindOrAddUser("user2")->Password, "secret");
  EXPECT_EQ(Records().FindOrAddUser("user2")->UsersAddr, addr);
  EXPECT_EQ(Records().FindOrAddUser("user3")->Filters, filters);
  EXPECT_EQ(Records().FindOrAddUser("user3")->EMails, "");  // no [Users] value for user3 there
}

// What the administrator typed on the page is asked about before an import
// fills the page again, as leaving the page asks.
TEST_F(ConfigExportTest, AnImportAsksAboutThePagesPendingChangesFirst) {
  testing::EditorWindow run;
  run.Open(14);
  const std::string file = dir_ + "/export.ini";
  ASSERT_TRUE(ExportUsersConfig(file));
  auto rename = [&](const char* name) {
    std::string text = ReadFile(file);
    const size_t at = text.find("\n00000007=") + 10;
    text.replace(at, text.find(';', at) - at, name);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  };
  auto groupName = [] {
    RecursiveGuard lock(Records().hMutexUsers);
    return Records().FindGroup(7)->Name;
  };
  auto* correct = run.Find<QLineEdit>("EdCorrectTraffic");
  auto* load = run.Find<QPushButton>("BtHotswap");

  // Cancel leaves everything as it was: the entry, and the records.
  rename("Sales");
  correct->setText(QStringLiteral("x"));
  bool offered = false;
  testing::AnswerFileDialog(ToQt(file));
  testing::AnswerNextBox(QMessageBox::Cancel, [&](QMessageBox& b) {
    offered = b.text() == ToQt(LoadStr(1120)) && b.button(QMessageBox::Yes) && b.button(QMessageBox::No);
  });
  load->click();
  EXPECT_TRUE(offered);
  EXPECT_EQ(groupName(), "Office");
  EXPECT_EQ(correct->text(), QStringLiteral("x"));
  EXPECT_TRUE(run.Conf().ApplyButton()->isEnabled());

  // Yes while a value is refused: nothing is imported, the entry stays.
  QStringList said;
  testing::AnswerFileDialog(ToQt(file));
  testing::AnswerBoxes({QMessageBox::Yes, QMessageBox::Ok}, &said);
  load->click();
  ASSERT_EQ(said.size(), 2);
  EXPECT_EQ(said[0], ToQt(LoadStr(1120)));
  EXPECT_EQ(groupName(), "Office");
  EXPECT_EQ(correct->text(), QStringLiteral("x"));
  EXPECT_TRUE(run.Conf().ApplyButton()->isEnabled());

  // No drops the entry, then the file is taken.
  said.clear();
  testing::AnswerFileDialog(ToQt(file));
  testing::AnswerBoxes({QMessageBox::No, QMessageBox::Ok}, &said);
  load->click();
  ASSERT_EQ(said.size(), 2);
  EXPECT_EQ(said[0], ToQt(LoadStr(1120)));
  EXPECT_TRUE(said[1].contains(QStringLiteral("[Users], [Groups]"))) << said[1].toStdString();
  EXPECT_EQ(groupName(), "Sales");
  EXPECT_EQ(correct->text(), QStringLiteral("0"));
  EXPECT_FALSE(run.Conf().ApplyButton()->isEnabled());

  // A clean page asks nothing.
  rename("North");
  said.clear();
  testing::AnswerFileDialog(ToQt(file));
  testing::AnswerBoxes({QMessageBox::Ok}, &said);
  load->click();
  ASSERT_EQ(said.size(), 1);
  EXPECT_EQ(groupName(), "North");
}

// The export never proposes the running file, and writing into it, by any
// path, is asked about first: it would rewrite every user and group.
TEST_F(ConfigExportTest, TheExportNeverProposesTheRunningFileAndAsksBeforeWritingIntoIt) {
  testing::EditorWindow run;
  run.Open(14);
  const std::string ini = dir_ + "/Quorvane.ini";
  std::filesystem::create_directory(dir_ + "/sub");
  std::filesystem::create_symlink(ini, dir_ + "/sub/link.ini");
  QString proposed;
  testing::WhenShown<QFileDialog>([&](QFileDialog& dialog) {
    proposed = dialog.selectedFiles().value(0);
    dialog.reject();
  });
  run.Find<QPushButton>("BtSaveConf")->click();
  EXPECT_FALSE(proposed.isEmpty());
  EXPECT_FALSE(IsRunningConfigFile(proposed)) << proposed.toStdString();
  EXPECT_TRUE(proposed.endsWith(QStringLiteral(".ini"))) << proposed.toStdString();
  {
    RecursiveGuard lock(Records().hMutexUsers);
    Records().FindGroup(7)->Name = "Imported";  // live, not saved
  }
  struct Case {
    std::string path;
    QMessageBox::StandardButton answer;  // NoButton: nothing may be asked
    bool written;
  };
  const Case cases[] = {
      {ini, QMessageBox::No, false},
      {dir_ + "/sub/../Quorvane.ini", QMessageBox::No, false},
      {dir_ + "/sub/link.ini", QMessageBox::No, false},
      {dir_ + "/other.ini", QMessageBox::NoButton, true},
      {ini, QMessageBox::Yes, true},
  };
  for (const Case& c : cases) {
    const std::string before = ReadFile(ini);
    QStringList asked;
    QMessageBox::StandardButton byDefault = QMessageBox::NoButton;
    const auto answer = testing::AnswerNextBox(c.answer == QMessageBox::NoButton ? QMessageBox::Ok : c.answer,
                                               [&](QMessageBox& b) {
                                                 asked << b.text();
                                                 byDefault = b.standardButton(b.defaultButton());
                                               });
    ExportConfigTo(&run.form, ToQt(c.path));
    testing::StopAnswering(answer);
    EXPECT_EQ(asked.size(), c.answer == QMessageBox::NoButton ? 0 : 1) << c.path;
    if (!asked.isEmpty()) {
      EXPECT_EQ(asked[0], ToQt(LoadStr(2121)).arg(ToQt(c.path))) << c.path;
      EXPECT_EQ(byDefault, QMessageBox::No) << c.path;
    }
    const bool inIni = ReadFile(ini).find("00000007=Imported;") != std::string::npos;
    EXPECT_EQ(inIni, c.written && c.path == ini) << c.path;
    if (!c.written) {
      EXPECT_EQ(ReadFile(ini), before) << c.path;
    }
  }
  EXPECT_NE(ReadFile(dir_ + "/other.ini").find("00000007=Imported;"), std::string::npos);
}

// Another program holds the file open for writing: the running file keeps
// the export and writes it once the program is done, as an Apply does;
// another file is left as it was, and the box says why rather than that it
// cannot be opened.
TEST_F(ConfigExportTest, AnExportIntoAFileAnotherProgramWritesSaysTheFileIsBusy) {
  testing::EditorWindow run;
  run.Open(14);
  {
    RecursiveGuard lock(Records().hMutexUsers);
    Records().FindGroup(7)->Name = "Exported";
  }
  const std::string ini = dir_ + "/Quorvane.ini", other = dir_ + "/other.ini";
  std::ofstream(other, std::ios::binary) << "[Other]\nkept=1\n";
  struct Case {
    std::string path;
    QString said;
    bool owed;  // written once the other program is done
  };
  const Case cases[] = {
      {ini, ToQt(LoadStr(1117)).arg(QStringLiteral("Quorvane.ini")), true},
      {other, ToQt(LoadStr(2163)).arg(ToQt(other)), false},
  };
  for (const Case& c : cases) {
    const std::string before = ReadFile(c.path);
    const int fd = open(c.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    QStringList said;
    testing::AnswerBoxes(c.path == ini ? std::vector{QMessageBox::Yes, QMessageBox::Ok} : std::vector{QMessageBox::Ok},
                         &said);
    ExportConfigTo(&run.form, ToQt(c.path));
    EXPECT_EQ(said.value(said.size() - 1), c.said) << c.path;
    EXPECT_EQ(ReadFile(c.path), before) << c.path;
    ASSERT_EQ(close(fd), 0);
    WriteOwedProfile(kIniFile);  // the timer's next try
    EXPECT_EQ(ReadFile(c.path).find("00000007=Exported;") != std::string::npos, c.owed) << c.path;
  }
}

TEST_F(ConfigExportTest, TheSaveDialogAsksNothingOfTheFileTheExportAddsTo) {
  testing::EditorWindow run;
  run.Open(14);
  const std::string file = dir_ + "/office.ini";
  std::ofstream(file, std::ios::binary) << "[Other]\nkept=1\n";
  bool confirms = true, asked = false;
  testing::WhenShown<QFileDialog>([&](QFileDialog& dialog) {
    confirms = !dialog.testOption(QFileDialog::DontConfirmOverwrite);
    // Were it asked, "Yes" lets the test go on.
    testing::AnswerNextBox(QMessageBox::Yes, [&](QMessageBox&) { asked = true; });
    dialog.selectFile(ToQt(file));
    static_cast<QDialog&>(dialog).accept();
  });
  run.Find<QPushButton>("BtSaveConf")->click();
  EXPECT_FALSE(confirms);
  EXPECT_FALSE(asked);
  const std::string merged = ReadFile(file);
  EXPECT_NE(merged.find("kept=1"), std::string::npos);
  EXPECT_NE(merged.find("user499="), std::string::npos);
}

}  // namespace
}  // namespace qv
