// The letter form over a mailing queue and the shared users table.
#include "main/window/send_email_form.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "core/strings.h"
#include "main/mailing/stat_mailing.h"
#include "main/widgets/qt_text.h"
#include "unit/core/logs_support.h"
#include "unit/main/window/window_support.h"

namespace qv {
namespace {

using testing::Cp;

class SendEmailTest : public testing::LogDirTest {
 protected:
  void SetUp() override {
    testing::EnsureApp();
    LogDirTest::SetUp();
    RecursiveGuard lock(Records().hMutexUsers);
    auto u = std::make_unique<t_user>();
    u->Login = "ivan";
    u->Name = Cp("Иван Петров");
    u->PostEmail = "ivan@lan";
    Records().UsersList.push_back(std::move(u));
  }
  StatMailing mailing_;
};

TEST_F(SendEmailTest, TheFormNamesTheUserAndQueuesItsTextWithCrLfLines) {
  TSendEmail form(mailing_);
  form.SetUserLogin("ivan");
  form.Memo1->setPlainText(QStringLiteral("old"));
  form.show();
  EXPECT_EQ(form.windowTitle(), ToQt(LoadStr(600) + " " + Cp("Иван Петров")));
  EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());
  EXPECT_EQ(form.Button1->text(), ToQt(LoadStr(601)));

  form.Memo1->insertPlainText(QStringLiteral("Добрый день"));
  QTest::keyClick(form.Memo1, Qt::Key_Return);
  form.Memo1->insertPlainText(QStringLiteral("ёлка"));
  QTest::mouseClick(form.Button1, Qt::LeftButton);
  EXPECT_EQ(form.result(), QDialog::Accepted);
  ASSERT_EQ(mailing_.Queued(), 1u);
  EXPECT_EQ(mailing_.MailQueue()[0].Address, "ivan@lan");
  EXPECT_EQ(mailing_.MailQueue()[0].Body, Cp("Добрый день\r\nёлка"));
}

TEST_F(SendEmailTest, FillTakesTheTemplateClearEmptiesAndAnEmptyTextQueuesNothing) {
  ASSERT_EQ(mkdir(PathOf("Forms").c_str(), 0755), 0);
  Put("Forms/default.fem", Cp("Здравствуйте, %DISPL_NAME!\r\nВаш логин: %login"));
  TSendEmail form(mailing_);
  form.SetUserLogin("ivan");
  form.show();
  QTest::mouseClick(form.Button4, Qt::LeftButton);
  EXPECT_EQ(form.Memo1->toPlainText(), QStringLiteral("Здравствуйте, Иван Петров!\nВаш логин: ivan"));
  QTest::mouseClick(form.Button3, Qt::LeftButton);
  EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());
  QTest::mouseClick(form.Button1, Qt::LeftButton);
  EXPECT_EQ(mailing_.Queued(), 0u);

  TSendEmail nobody(mailing_);  // no user row: the form opens as it is
  nobody.show();
  nobody.Memo1->setPlainText(QStringLiteral("text"));
  QTest::mouseClick(nobody.Button1, Qt::LeftButton);
  EXPECT_EQ(mailing_.Queued(), 0u);
}

}  // namespace
}  // namespace qv
