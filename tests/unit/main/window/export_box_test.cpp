// The export's window side: the workbook handed to the desktop's opener, the
// box that says where it was written when nothing opens it, and the error
// box of a failed write.
#include "main/window/export_box.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QMessageBox>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "unit/core/logs_support.h"
#include "unit/main/window/window_support.h"

namespace qv {
namespace {

using testing::AnswerNextBox;

class ExportBoxTest : public testing::LogDirTest {
 protected:
  void SetUp() override {
    testing::EnsureApp();
    LogDirTest::SetUp();
    path_ = getenv("PATH") ? getenv("PATH") : "";
    std::filesystem::create_directory(PathOf("bin"));
    setenv("PATH", PathOf("bin").c_str(), 1);
    export_.StatPeriod = 1;
    export_.Rows = {{kRowUser, "ivan", {}}};
  }
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == kExportWrittenBox) delete w;
    LogDirTest::TearDown();
  }
  // The desktop's opener: a script that notes its argument and exits with `code`.
  void Opener(int code) {
    const std::string script = PathOf("bin/xdg-open");
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << PathOf("opened") << "'\nexit " << code << "\n";
    chmod(script.c_str(), 0755);
  }
  static QMessageBox* WrittenBox() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == kExportWrittenBox && w->isVisible()) return qobject_cast<QMessageBox*>(w);
    return nullptr;
  }
  std::string Written() const {
    const auto it = std::filesystem::directory_iterator(PathOf("Export"));
    return it == std::filesystem::directory_iterator() ? "" : it->path().string();
  }

  std::string path_;
  UsersExport export_;
};

TEST_F(ExportBoxTest, TheWorkbookIsOpenedWithTheDesktopsApplication) {
  Opener(0);
  ExportUsersToExcel(nullptr, export_);
  QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(PathOf("opened")) && !Get("opened").empty(), 10000);
  EXPECT_EQ(Get("opened"), Written());
  QTest::qWait(200);
  EXPECT_EQ(WrittenBox(), nullptr);
}

TEST_F(ExportBoxTest, WhereNothingOpensItTheWindowSaysWhereItWasWritten) {
  for (const bool opener : {true, false}) {
    std::filesystem::remove_all(PathOf("Export"));
    if (opener) Opener(3);  // xdg-open: no application for this kind of file
    else std::filesystem::remove(PathOf("bin/xdg-open"));
    ExportStatisticsToExcel(nullptr, StatisticsExport{});
    QTRY_VERIFY_WITH_TIMEOUT(WrittenBox() != nullptr, 10000);
    EXPECT_TRUE(WrittenBox()->text().endsWith(QString::fromStdString(Written()))) << opener;
    EXPECT_TRUE(WrittenBox()->text().startsWith(QStringLiteral("Нет программы"))) << opener;
    delete WrittenBox();
  }
}

TEST_F(ExportBoxTest, AFailedWriteShowsTheExportError) {
  Opener(0);
  Put("Export", "a file where the folder should be");
  QString text, title;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& box) {
    text = box.text();
    title = box.windowTitle();
    icon = box.icon();
  });
  ::testing::internal::CaptureStderr();
  ExportUsersToExcel(nullptr, export_);
  const std::string why = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, QStringLiteral("Ошибка экспорта!"));
  // The box says no more; standard error says where and why.
  EXPECT_NE(why.find("export not written: cannot write in " + PathOf("Export")), std::string::npos) << why;
  EXPECT_EQ(title, QStringLiteral("Quor Vane V2.8"));
  EXPECT_EQ(icon, QMessageBox::Warning);
  QTest::qWait(100);
  EXPECT_FALSE(std::filesystem::exists(PathOf("opened")));
}

}  // namespace
}  // namespace qv
