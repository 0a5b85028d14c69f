// The ticket editor over the shared users table, and, with the gateway in
// the same process, a bought amount stopping a download at its limit.
#include "main/window/ticket_form.h"

#include <gtest/gtest.h>

#include <limits>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <future>

#include "core/accounting.h"
#include "core/config/config_rules.h"
#include "core/settings.h"
#include "platform/profile.h"
#include "core/strings.h"
#include "main/gateway.h"
#include "main/tickets/ticket_ops.h"
#include "main/widgets/qt_text.h"
#include "main/window/qt_loop.h"
#include "unit/core/logs_support.h"
#include "unit/main/window/gateway_support.h"
#include "unit/main/window/window_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::AnswerNextBox;
using testing::Cp;

// CurIdTicket starts at 41, so the next ticket opened gets number 42. Only user_ works by ticket
// (AddRest.Ticket = 1); plain_ does not.
class TicketFormTest : public testing::LogDirTest {
 protected:
  void SetUp() override {
    testing::EnsureApp();
    LogDirTest::SetUp();
    CurIdTicket().store(41);
    RecursiveGuard lock(Records().hMutexUsers);
    AddGroup(0, 60);
    user_ = &AddUser("user1", Cp("Иван"));
    user_->AddRest.Ticket = 1;
    plain_ = &AddUser("plain", "Plain");
  }
  void TearDown() override {
    // Resets the global ticket counter so it does not carry over into later tests.
    CurIdTicket().store(0);
    LogDirTest::TearDown();
  }
  // Clears the edit, then types key by key, so the edit reacts as it would to a person typing.
  static void Type(QLineEdit* edit, const QString& text) {
    edit->clear();
    QTest::keyClicks(edit, text);
  }
  t_user* user_ = nullptr;
  t_user* plain_ = nullptr;
};

TEST_F(TicketFormTest, OnlyAUserWorkingByTicketGetsTheEditor) {
  TTicketForm form;
  // A null user and a user who does not work by ticket are both refused at once, without the
  // dialog ever being shown.
  EXPECT_EQ(form.ShowTicket(nullptr), QDialog::Rejected);
  EXPECT_EQ(form.ShowTicket(plain_), QDialog::Rejected);
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.EditedUser(), nullptr);
  // A ticket user gets the modal editor; Cancel changes nothing.
  QString caption;
  // ShowTicket runs a modal loop, so the caption is read and Cancel pressed from a timer 50 ms
  // into it.
  QTimer::singleShot(50, &form, [&] {
    caption = form.windowTitle();
    form.BtCancel->click();
  });
  EXPECT_EQ(form.ShowTicket(user_), QDialog::Rejected);
  EXPECT_EQ(caption, QStringLiteral("Абонемент для 'Иван' (открыть)"));
  EXPECT_EQ(user_->PrepaidTicket.HasTicket, 0);
}

// Enter presses the button with the focus: the focus starts on Cancel, so a
// stray Enter opens no ticket; on OK it applies.
TEST_F(TicketFormTest, EnterPressesTheButtonThatHasTheFocus) {
  struct Case {
    const char* focus;
    int result;
    int hasTicket;
  } cases[] = {{"BtCancel", QDialog::Rejected, 0}, {"BtOk", QDialog::Accepted, 1}};
  for (const Case& c : cases) {
    TTicketForm form;
    QString focused;
    QTimer::singleShot(50, &form, [&] {
      // Focuses the case's button, then sends Return to whatever widget holds the focus.
      form.findChild<QPushButton*>(QString::fromLatin1(c.focus))->setFocus();
      focused = QApplication::focusWidget()->objectName();
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    });
    EXPECT_EQ(form.ShowTicket(user_), c.result) << c.focus;
    EXPECT_EQ(focused, QString::fromLatin1(c.focus));
    EXPECT_EQ(user_->PrepaidTicket.HasTicket, c.hasTicket) << c.focus;
  }
}

TEST_F(TicketFormTest, ANewTicketIsTypedIntoTheBoughtColumnAndOpensWithTheNextNumber) {
  TTicketForm form;
  int changes = 0;
  // Counts calls of the changed hook; one Apply must fire it exactly once.
  form.SetChangedHook([&] { ++changes; });
  form.SetUser(user_);
  form.show();
  EXPECT_EQ(form.windowTitle(), QStringLiteral("Абонемент для 'Иван' (открыть)"));
  EXPECT_EQ(form.EdDateOpen->text(), "-");
  EXPECT_FALSE(form.BtClose->isVisible());
  EXPECT_FALSE(form.CbDirectEdit->isVisible());
  EXPECT_TRUE(form.CbDirectEdit->isChecked());
  // Before a ticket is open, only the bought column (EdSet) takes input; the add and remaining
  // columns are read-only, and Apply waits for a typed change.
  EXPECT_FALSE(form.EdSet[0]->isReadOnly());
  EXPECT_TRUE(form.EdAdd[0]->isReadOnly());
  EXPECT_TRUE(form.EdCur[0]->isReadOnly());
  EXPECT_FALSE(form.BtApply->isEnabled());

  // Bytes are typed in megabytes and time in minutes. 1.5 MB is 1.5 × 1,048,576 = 1,572,864 bytes,
  // and 0.25 minutes is 15 s, i.e. 15,000 ms, shown as 0:00:15.
  Type(form.EdSet[kItemBytesIn], "1.5");
  Type(form.EdSet[kItemTime], "0.25");
  EXPECT_TRUE(form.BtApply->isEnabled());
  form.BtApply->click();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(user_->PrepaidTicket.Set, (t_counters{15'000, 0, 1'572'864, 0, 0}));
  // The open ticket takes number 41 + 1 = 42.
  EXPECT_EQ(form.windowTitle(), QStringLiteral("Абонемент для 'Иван' №42"));
  EXPECT_EQ(form.EdDateOpen->text(), QStringLiteral("05.03.2026 14:00:00"));
  EXPECT_TRUE(form.BtClose->isVisible());
  EXPECT_FALSE(form.CbDirectEdit->isChecked());
  // Now the add column is typed into; the bought one shows "-" for no limit.
  EXPECT_TRUE(form.EdSet[kItemBytesIn]->isReadOnly());
  EXPECT_EQ(form.EdSet[kItemBytesIn]->text(), "1.5");
  EXPECT_EQ(form.EdSet[kItemTime]->text(), "0:00:15");
  EXPECT_EQ(form.EdSet[kItemBytesOut]->text(), "-");
  EXPECT_EQ(form.EdCur[kItemBytesIn]->text(), "1.5");
  // A field with no limit shows "-" in the bought column but an empty remaining field.
  EXPECT_EQ(form.EdCur[kItemBytesOut]->text(), "");
  EXPECT_FALSE(form.BtApply->isEnabled());

  // The ticket survives a restart: what [Tickets] holds reads back whole.
  t_user again;
  // A fresh record with the same login reads the ticket back from the settings file, as it would
  // after a restart.
  again.Login = "user1";
  LoadTicket(again);
  EXPECT_EQ(again.PrepaidTicket.TicketId, 42);
  EXPECT_EQ(again.PrepaidTicket.Set, user_->PrepaidTicket.Set);
  EXPECT_EQ(GetPrivateProfileString("System", "CurIdTicket", "", "Quorvane.ini"), "42");
}

TEST_F(TicketFormTest, DirectEditingReadsTheTimeItShowsAndARefusedNumberKeepsTheEditorOpen) {
  // 5,415,000 ms is 5,415 s, that is 1 h 30 min 15 s, shown as "1:30:15".
  ApplyTicket(*user_, {0, 0, 5'415'000, 0, 0}, true, LocalNow());
  TTicketForm form;
  form.SetUser(user_);
  form.show();
  form.CbDirectEdit->click();
  EXPECT_FALSE(form.EdSet[kItemTime]->isReadOnly());
  EXPECT_EQ(form.EdSet[kItemTime]->text(), "1:30:15");
  EXPECT_EQ(form.EdSet[kItemBytesOut]->text(), "");
  // OK without retyping keeps the time as it was.
  form.BtOk->click();
  EXPECT_EQ(form.result(), QDialog::Accepted);
  EXPECT_EQ(user_->PrepaidTicket.Set.TimeMs, 5'415'000);
  EXPECT_EQ(LogLines("Quorvane.lgt").size(), 2u);

  form.show();
  // "1:30" would add 5,400,000 ms, but the invalid "abc" in the money field refuses the whole OK.
  // The box names the bad text, the focus goes to that field, and not even the valid time is
  // applied.
  Type(form.EdAdd[kItemTime], "1:30");
  Type(form.EdAdd[kItemMoney], "abc");
  QString said;
  AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& box) { said = box.text(); });
  form.BtOk->click();
  EXPECT_EQ(said, QStringLiteral("\"abc\"- некорректное число"));
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.focusWidget(), form.EdAdd[kItemMoney]);
  EXPECT_EQ(user_->PrepaidTicket.Set.TimeMs, 5'415'000);  // nothing changed

  // An amount past 64 bits is refused the same way.
  Type(form.EdAdd[kItemMoney], "");
  // 9,000,000,000,000 MB × 1,048,576 is about 9.44 × 10^18 bytes, past the int64 maximum of about
  // 9.22 × 10^18, so Apply is refused with a box.
  Type(form.EdAdd[kItemBytesIn], "9000000000000");
  AnswerNextBox(QMessageBox::Ok);
  form.BtApply->click();
  Type(form.EdAdd[kItemBytesIn], "");
  // With the oversized amount cleared, Apply adds only the 1:30: 5,415,000 + 5,400,000 ms.
  form.BtApply->click();
  EXPECT_EQ(user_->PrepaidTicket.Set.TimeMs, 5'415'000 + 5'400'000);
  EXPECT_EQ(user_->PrepaidTicket.Set.BytesIn, 0);
}

// A number the ticket cannot take is a number still: the box says why.
TEST_F(TicketFormTest, AnAmountPastTheLargestOrBelowZeroIsRefusedSayingSo) {
  // Bytes in starts at the int64 maximum, so adding 1 would overflow, and "-1" would take bytes
  // out below zero. Both must be refused with the focus on the edit and bytes in unchanged.
  ApplyTicket(*user_, {0, std::numeric_limits<int64_t>::max(), 0, 0, 0}, true, LocalNow());
  const struct {
    int item;
    const char* typed;
    QString said;
  } cases[] = {
      {kItemBytesIn, "1", QStringLiteral("\"1\"- абонемент превысил бы наибольшее значение")},
      {kItemBytesOut, "-1", QStringLiteral("\"-1\"- абонемент стал бы меньше нуля")},
  };
  for (const auto& c : cases) {
    TTicketForm form;
    form.SetUser(user_);
    form.show();
    QLineEdit* edit = form.EdAdd[c.item];
    Type(edit, c.typed);
    QString said;
    AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& box) { said = box.text(); });
    form.BtApply->click();
    EXPECT_EQ(said, c.said) << c.typed;
    EXPECT_EQ(form.focusWidget(), edit) << c.typed;
    EXPECT_EQ(user_->PrepaidTicket.Set.BytesIn, std::numeric_limits<int64_t>::max()) << c.typed;
  }
}

TEST_F(TicketFormTest, TheRemainingColumnFollowsTheLiveTicketAndCloseAsksFirst) {
  const int64_t mb = 1024 * 1024;
  // Opens a 10 MB ticket, so the remaining bytes-in field first shows "10".
  ApplyTicket(*user_, {0, 10 * mb, 0, 0, 0}, true, LocalNow());
  TTicketForm form;
  form.SetUser(user_);
  form.show();
  EXPECT_EQ(form.EdCur[kItemBytesIn]->text(), "10");
  {
    RecursiveGuard lock(Records().hMutexUsers);
    user_->PrepaidTicket.Cur.BytesIn = 4 * mb;
  }
  // The form refreshes on its own: after 4 MB is used, remaining shows 10 - 4 = 6 within 5 s.
  QTRY_COMPARE_WITH_TIMEOUT(form.EdCur[kItemBytesIn]->text(), QStringLiteral("6"), 5000);

  // Answering No to the close question leaves the ticket open.
  AnswerNextBox(QMessageBox::No);
  form.BtClose->click();
  EXPECT_EQ(user_->PrepaidTicket.HasTicket, 1);
  QString question;
  AnswerNextBox(QMessageBox::Yes, [&](QMessageBox& box) { question = box.text(); });
  form.BtClose->click();
  EXPECT_EQ(question, QStringLiteral("Закрыть абонемент?"));
  EXPECT_EQ(form.result(), QDialog::Accepted);
  EXPECT_EQ(user_->PrepaidTicket.HasTicket, 0);
  // Closing removes the user's entry from [Tickets] in the settings file.
  EXPECT_EQ(GetPrivateProfileString("Tickets", "user1", "", "Quorvane.ini"), "");
  const auto lines = LogLines("Quorvane.lgt");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(0, 14), "CLOSE_TICKET, ");
  // The CLOSE_TICKET log line carries the bought 10,485,760 bytes (10 MB) and the used 4,194,304
  // (4 MB).
  EXPECT_NE(lines[1].find(", 0, 10485760, 0, 0,0,0, 4194304, "), std::string::npos) << lines[1];
}

// A field too narrow for its amount shows the amount's start, sign first;
// the last number a ticket can have ends the numbering, and the box says so.
TEST_F(TicketFormTest, AnAmountWiderThanItsFieldShowsItsSignAndNoNumberLeftIsSaid) {
  const int64_t mb = 1024 * 1024;
  ApplyTicket(*user_, {0, mb, 0, 0, 0}, true, LocalNow());
  {
    RecursiveGuard lock(Records().hMutexUsers);
    // Used bytes are (8,796,093,022,108 + 1) MB against 1 MB bought, so the remaining amount is
    // -8,796,093,022,108 MB, too wide for its field.
    user_->PrepaidTicket.Cur.BytesIn = (8796093022108 + 1) * mb;
  }
  {
    TTicketForm form;
    form.SetUser(user_);
    form.show();
    QLineEdit* e = form.EdCur[kItemBytesIn];
    EXPECT_EQ(e->text(), "-8796093022108");
    ASSERT_GT(e->fontMetrics().horizontalAdvance(e->text()), e->width());  // the case: it does not fit
    // The cursor sits at position 0 so the start of the number, minus sign first, is what shows,
    // and the tooltip carries the whole text.
    EXPECT_EQ(e->cursorPosition(), 0);
    EXPECT_EQ(e->toolTip(), e->text());
    // The bought column, filled by the mode switch, alike.
    form.CbDirectEdit->click();
    for (QLineEdit* f : form.EdSet) EXPECT_EQ(f->cursorPosition(), 0);
  }

  CloseTicket(*user_, LocalNow());
  // The counter is at the int32 maximum, so OK is refused with message 1622. The counter stays
  // where it was, no ticket opens, and the dialog stays open.
  CurIdTicket().store(2147483647);
  TTicketForm form;
  form.SetUser(user_);
  form.show();
  QString said;
  AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& box) { said = box.text(); });
  form.BtOk->click();
  EXPECT_EQ(said, ToQt(LoadStr(1622)));
  EXPECT_EQ(user_->PrepaidTicket.HasTicket, 0);
  EXPECT_EQ(CurIdTicket().load(), 2147483647);
  EXPECT_TRUE(form.isVisible());
}

// Edited by hand, a field shows what was typed: the tooltip of the amount it
// held before would name another amount.
TEST_F(TicketFormTest, AWideAmountsTooltipGoesWhenItsFieldIsEdited) {
  const int64_t mb = 1024 * 1024;
  // 8,796,093,022,107 MB in the bought column is again too wide, so the field's tooltip holds its
  // text.
  ApplyTicket(*user_, {0, 8796093022107 * mb, 0, 0, 0}, true, LocalNow());
  TTicketForm form;
  form.SetUser(user_);
  form.show();
  form.CbDirectEdit->click();
  QLineEdit* e = form.EdSet[kItemBytesIn];
  ASSERT_EQ(e->toolTip(), e->text());  // the case: too wide
  ASSERT_FALSE(e->isReadOnly());
  e->selectAll();
  QTest::keyClicks(e, "5");
  EXPECT_EQ(e->text(), "5");
  // Typing over the amount clears the tooltip, so it no longer names the old figure.
  EXPECT_EQ(e->toolTip(), "");
}

// ---- with the gateway ---------------------------------------------------

using TicketWithGateway = testing::WindowedGatewayTest;

TEST_F(TicketWithGateway, AOneMegabyteTicketStopsATwoMegabyteDownloadAtItsLimit) {
  Running run;
  t_user* buyer = FindOrAddUser("user7");
  {
    RecursiveGuard lock(Records().hMutexUsers);
    // Only a user who works by ticket can be given one through the form.
    buyer->AddRest.Ticket = 1;
  }
  TTicketForm form;
  form.SetUser(buyer);
  form.show();
  form.EdSet[kItemBytesIn]->setText(QStringLiteral("1"));
  // Opens a 1 MB bytes-in ticket through the Apply handler; setText sets the value without typing
  // it.
  ASSERT_TRUE(form.BtApplyClick());
  form.hide();

  // The fetch runs on another thread because the gateway's loop has to run on this one. The 20 ms
  // poll quits that loop once the reply is in.
  auto reply = std::async(std::launch::async,
                          [&] { return testing::Fetch(port_, run.origin.port(), "user7", "pw7", "/big"); });
  Every20ms(run.loop, [&] {
    if (reply.wait_for(0s) == std::future_status::ready) run.loop.RequestQuit(0);
  });
  EXPECT_EQ(run.gateway.Run(), 0);
  const std::string got = reply.get();
  // The body is whatever follows the blank line that ends the headers.
  const size_t body = got.size() - std::min(got.size(), got.find("\r\n\r\n") + 4);
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_GE(body, 512u * 1024);
  // At least 512 KiB must arrive, but less than three quarters of the 2 MB body: the ticket cut
  // the transfer off near 1 MB.
  EXPECT_LT(body, testing::Origin::kBigBody * 3 / 4) << "the download went on past the ticket";
  {
    RecursiveGuard lock(Records().hMutexUsers);
    EXPECT_GE(buyer->PrepaidTicket.Cur.BytesIn, 1024 * 1024);
    // After the download, at least 1 MB counts as used and the ticket allows no more traffic.
    EXPECT_FALSE(TicketAllows(*buyer));
  }
  form.show();
  // The remaining field shows zero, or less when the last chunk overdrew the ticket.
  EXPECT_LE(form.EdCur[kItemBytesIn]->text().toDouble(), 0.0);  // used up, or overdrawn by a chunk
  form.hide();
  EXPECT_TRUE(run.gateway.Stop());
  run.loop.Close();
}

}  // namespace
}  // namespace qv
