// The list inputs of the configuration pages: lower case and no copies,
// the selection after each operation, the prompts and the range dialog.
#include "main/editor/list_inputs.h"

#include <gtest/gtest.h>

#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include "core/strings.h"
#include "main/widgets/qt_text.h"
#include "unit/main/window/window_support.h"

namespace qv {
namespace {

using testing::AnswerNextBox;
using testing::EnsureApp;

// Collects the text of each row in order, so that one EXPECT_EQ can compare a whole list, order
// included.
QStringList Rows(const QListWidget& list) {
  QStringList rows;
  for (int i = 0; i < list.count(); ++i) rows << list.item(i)->text();
  return rows;
}

// Each test gets a fresh QListWidget. PromptAnswers swaps the line prompt for a scripted one that
// records the caption and the texts it was opened with.
class ListInputsTest : public ::testing::Test {
 protected:
  // Clears the scripted prompt after each test, so the next test starts with the platform's own
  // dialog. ThePromptShowsItsRowAndTakesALongPasteWhole depends on that.
  void TearDown() override { SetLinePrompt({}); }
  // The prompt answers with `answer` (nothing: cancelled), asked again with
  // `then`, and keeps the texts it started with.
  void PromptAnswers(std::optional<QString> answer, std::optional<QString> then = std::nullopt) {
    // Restarts the count of calls, so the first prompt of each scripted round gets `answer` again.
    starts_.clear();
    SetLinePrompt([this, answer, then](QWidget*, const QString& caption, const QString&,
                                       const QString& text) -> std::optional<QString> {
      caption_ = caption;
      starts_.append(text);
      // The first call returns `answer` and the second returns `then`. Any later call returns
      // nullopt, a cancel, so a loop that asks again after a refusal always ends.
      return starts_.size() == 1 ? answer : starts_.size() == 2 ? then : std::nullopt;
    });
  }
  // Members are built in the order they are declared, so the application exists before `list_`,
  // the first widget, is made.
  QApplication& app_ = EnsureApp();  // before any widget
  QListWidget list_;
  QString caption_;
  QStringList starts_;
};

// "Proxy.LOCAL" becomes "proxy.local" at row 0, and "ПОЧТА" becomes "почта" at row 1, so lowering
// covers Cyrillic too. The third add lowers to the text at row 0: it adds nothing and selects row
// 0, yet still returns true.
TEST_F(ListInputsTest, AddingLowersTheTextAndSelectsAnEqualRowInsteadOfASecondCopy) {
  EXPECT_TRUE(AddListItem(&list_, QStringLiteral("Proxy.LOCAL")));
  EXPECT_TRUE(AddListItem(&list_, QStringLiteral("ПОЧТА")));
  EXPECT_TRUE(AddListItem(&list_, QStringLiteral("proxy.local")));
  EXPECT_EQ(Rows(list_), (QStringList{"proxy.local", QStringLiteral("почта")}));
  EXPECT_EQ(list_.currentRow(), 0);
}

// Row 0 ("a") is replaced with "C", which lowers to "c", already at row 2. The selected "a" is
// dropped instead of making a copy, leaving b, c with "c" now at row 1. "D" then replaces the
// selected "c". With no row selected, the replace returns false.
TEST_F(ListInputsTest, ReplacingOntoAnotherRowDropsTheSelectedOne) {
  for (const char* t : {"a", "b", "c"}) AddListItem(&list_, QString::fromLatin1(t));
  list_.setCurrentRow(0);
  EXPECT_TRUE(ReplaceListItem(&list_, QStringLiteral("C")));
  EXPECT_EQ(Rows(list_), (QStringList{"b", "c"}));
  EXPECT_EQ(list_.currentRow(), 1);
  EXPECT_TRUE(ReplaceListItem(&list_, QStringLiteral("D")));
  EXPECT_EQ(Rows(list_), (QStringList{"b", "d"}));
  list_.setCurrentRow(-1);
  EXPECT_FALSE(ReplaceListItem(&list_, QStringLiteral("x")));
}

// Deleting "b" at row 1 selects "c", which moved into row 1. Deleting "c", now the last row,
// selects the new last row, "a". The last delete leaves no selection, and a delete with nothing
// selected returns false.
TEST_F(ListInputsTest, DeletingSelectsTheRowAtItsPlaceTheNewLastOrNone) {
  for (const char* t : {"a", "b", "c"}) AddListItem(&list_, QString::fromLatin1(t));
  list_.setCurrentRow(1);
  EXPECT_TRUE(DeleteListItem(&list_));
  EXPECT_EQ(list_.currentItem()->text(), QStringLiteral("c"));
  EXPECT_TRUE(DeleteListItem(&list_));
  EXPECT_EQ(list_.currentItem()->text(), QStringLiteral("a"));
  EXPECT_TRUE(DeleteListItem(&list_));
  EXPECT_EQ(list_.currentRow(), -1);
  EXPECT_FALSE(DeleteListItem(&list_));
}

// The platform's prompt itself: its caption, the row to edit, and a paste
// past an edit's default length taken whole.
TEST_F(ListInputsTest, ThePromptShowsItsRowAndTakesALongPasteWhole) {
  AddListItem(&list_, QStringLiteral("old.lan"));
  // 40004 characters, more than a QLineEdit takes by default (maxLength 32767). The row must still
  // hold the whole text.
  const QString longText = QString(40000, u'x') + QStringLiteral(".lan");
  QString caption, shown;
  // Runs when the platform dialog opens. It records the caption and the starting text, types the
  // long text into the dialog's edit and accepts.
  testing::WhenShown<QInputDialog>([&](QInputDialog& d) {
    caption = d.windowTitle();
    shown = d.textValue();
    d.findChild<QLineEdit*>()->setText(longText);
    d.accept();
  });
  // With the edit flag true and row 0 selected, the prompt edits that row. The caption expected
  // for an edit differs from the one expected for an add.
  EXPECT_TRUE(PromptListItem(&list_, true, 15, ListText::AnyText));
  EXPECT_EQ(caption, ToQt(LoadStr(17)));
  EXPECT_EQ(shown, QStringLiteral("old.lan"));
  EXPECT_EQ(Rows(list_), QStringList{longText});
}

TEST_F(ListInputsTest, AnInterfaceIsStoredDottedAndARefusedOneIsAskedAgainAsTyped) {
  PromptAnswers(QStringLiteral("10.1"));
  EXPECT_TRUE(PromptListItem(&list_, false, 16, ListText::Address));
  EXPECT_EQ(caption_, ToQt(LoadStr(14)));
  PromptAnswers(QStringLiteral("10.0.0.1"));  // the same address: selected, not added
  EXPECT_TRUE(PromptListItem(&list_, false, 16, ListText::Address));
  EXPECT_EQ(Rows(list_), QStringList{"10.0.0.1"});

  PromptAnswers(QStringLiteral("300.1.1.1"));
  QString refused;
  // Presses OK on the refusal box and keeps its text for the check below.
  AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& box) { refused = box.text(); });
  EXPECT_FALSE(PromptListItem(&list_, true, 16, ListText::Address));
  EXPECT_EQ(refused, ToQt(LoadStr(781)));
  EXPECT_EQ(caption_, ToQt(LoadStr(17)));
  // Asked again with the refused text as typed, to be mended; cancelled.
  EXPECT_EQ(starts_, (QStringList{QStringLiteral("10.0.0.1"), QStringLiteral("300.1.1.1")}));
  EXPECT_EQ(Rows(list_), QStringList{"10.0.0.1"});
  PromptAnswers(QStringLiteral("10.0.0.300"), QStringLiteral("10.0.0.3"));  // mended: stored
  // Answers the refusal of the first answer; without this the box would block the test.
  AnswerNextBox(QMessageBox::Ok);
  EXPECT_TRUE(PromptListItem(&list_, true, 16, ListText::Address));
  EXPECT_EQ(starts_.value(1), QStringLiteral("10.0.0.300"));
  EXPECT_EQ(Rows(list_), QStringList{"10.0.0.3"});

  PromptAnswers(QString());  // editing to an empty text gives 0.0.0.0
  EXPECT_TRUE(PromptListItem(&list_, true, 16, ListText::Address));
  EXPECT_EQ(Rows(list_), QStringList{"0.0.0.0"});
  // A cancelled prompt adds nothing and returns false.
  PromptAnswers(std::nullopt);
  EXPECT_FALSE(PromptListItem(&list_, false, 15, ListText::AnyText));
  PromptAnswers(QString());  // adding needs a text
  EXPECT_FALSE(PromptListItem(&list_, false, 15, ListText::AnyText));
}

// Each typed text is tried both as an add and as an edit. Each must be refused with its message
// and asked again from the typed text. That second prompt is cancelled, and the list must stay
// exactly "kept".
TEST_F(ListInputsTest, AnItemHoldingTheListsSeparatorIsRefusedAndChangesNothing) {
  struct Case {
    int prompt;
    ListText kind;
    QString typed;
    QString message;
  };
  const QString separator = ToQt(LoadStr(2102));
  const Case cases[] = {
      // Stored as "x" and "y@z.ru" at the next start.
      {1156, ListText::Mail, QStringLiteral("x;y@z.ru"), separator.arg(QStringLiteral("Адрес электронной почты"))},
      {15, ListText::AnyText, QStringLiteral("srv;evil"),
       separator.arg(QStringLiteral("Имя или IP-адрес локального сервера"))},
      {15, ListText::AnyText, QStringLiteral("сервер-中"),
       ToQt(LoadStr(2101)).arg(QStringLiteral("Имя или IP-адрес локального сервера"), QStringLiteral("中"))},
  };
  for (const Case& c : cases) {
    // After the first case this add finds "kept" already there and only selects it. So the edit
    // pass has a selected row, and the list keeps one row.
    AddListItem(&list_, QStringLiteral("kept"));
    for (bool edit : {false, true}) {
      PromptAnswers(c.typed);
      QString refused;
      AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& box) { refused = box.text(); });
      EXPECT_FALSE(PromptListItem(&list_, edit, c.prompt, c.kind)) << c.typed.toStdString();
      EXPECT_EQ(refused, c.message) << c.typed.toStdString();
      // The second prompt opened on the refused text as typed.
      EXPECT_EQ(starts_.value(1), c.typed);
      EXPECT_EQ(Rows(list_), QStringList{"kept"});
    }
  }
}

// Fills the range dialog's edits and presses OK once it is open; a bad
// address keeps it open, and the second pair is typed then.
void AnswerRange(QStringList pairs, QStringList* shown) {
  // Execute blocks in the dialog's modal loop, so the answers come from a timer polling every 10
  // ms. The timer deletes itself after the last pair.
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, pairs, shown]() mutable {
    // Before Execute opens the dialog there is no modal widget, and the tick does nothing.
    auto* dialog = dynamic_cast<TFormRangeA*>(QApplication::activeModalWidget());
    if (!dialog || pairs.isEmpty()) return;
    // Records the caption and both edits before they are overwritten, so the test sees what the
    // dialog opened with.
    if (shown) *shown << dialog->windowTitle() + "|" + dialog->Edit1()->text() + "|" + dialog->Edit2()->text();
    dialog->Edit1()->setText(pairs.takeFirst());
    dialog->Edit2()->setText(pairs.takeFirst());
    // On the last pair the timer stops. Otherwise the pair just typed is a bad one, and the box it
    // causes is answered before OK is pressed.
    if (pairs.isEmpty()) {
      timer->stop();
      timer->deleteLater();
    } else {
      AnswerNextBox(QMessageBox::Ok);
    }
    // Clicks OK by its object name: the last pair closes the dialog, and an earlier pair leaves it
    // open for the next tick.
    dialog->findChild<QPushButton*>(QStringLiteral("BitBtn1"))->click();
  });
  timer->start(10);
}

TEST_F(ListInputsTest, TheRangeDialogAddsEditsAndDeletesRanges) {
  TFormRangeA dialog;
  QStringList shown;
  // "192.168.0.x" is refused and the dialog stays open. The second pair is stored as one row
  // joined by "-". Mode 0 opened with both edits empty.
  AnswerRange({"192.168.0.1", "192.168.0.x", "192.168.0.1", "192.168.0.50"}, &shown);
  EXPECT_EQ(dialog.Execute(0, &list_), 1);
  EXPECT_EQ(Rows(list_), QStringList{"192.168.0.1-192.168.0.50"});
  EXPECT_EQ(shown.value(0), ToQt(LoadStr(14)) + "||");

  shown.clear();
  // A reversed range is refused and the dialog stays open for the next pair.
  AnswerRange({"10.0.0.9", "10.0.0.1", "10.0.0.1", "10.0.0.9"}, &shown);
  // Mode 1 opens on the selected row's two addresses, as shown[0] records, and the reversed pair
  // stays in the edits for shown[1].
  EXPECT_EQ(dialog.Execute(1, &list_), 1);
  EXPECT_EQ(shown.value(0), ToQt(LoadStr(17)) + "|192.168.0.1|192.168.0.50");
  EXPECT_EQ(shown.value(1), ToQt(LoadStr(17)) + "|10.0.0.9|10.0.0.1");
  EXPECT_EQ(Rows(list_), QStringList{"10.0.0.1-10.0.0.9"});

  // A row starting at 0.0.0.0 opens as a new one, yet OK replaces it.
  list_.item(0)->setText(QStringLiteral("0.0.0.0-10.0.0.1"));
  shown.clear();
  AnswerRange({"10.0.0.2", "10.0.0.3"}, &shown);
  EXPECT_EQ(dialog.Execute(1, &list_), 1);
  EXPECT_EQ(shown.value(0), ToQt(LoadStr(14)) + "||");
  EXPECT_EQ(Rows(list_), QStringList{"10.0.0.2-10.0.0.3"});

  // Mode 2 removes the only row and returns 1. On the empty list, both mode 2 and mode 1 return 2.
  EXPECT_EQ(dialog.Execute(2, &list_), 1);
  EXPECT_EQ(list_.count(), 0);
  EXPECT_EQ(dialog.Execute(2, &list_), 2);
  EXPECT_EQ(dialog.Execute(1, &list_), 2);
}

// A missing file gets a message ending in its path and a quote. For an existing file under the
// offscreen platform, the message only has to name the path.
TEST_F(ListInputsTest, TheHostsButtonSaysWhenThereIsNoFileOrNoDisplay) {
  QLineEdit edit;
  edit.setText(QStringLiteral("/nonexistent/hosts"));
  QString said;
  AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& box) { said = box.text(); });
  BtEditHostsClick(&edit);
  EXPECT_EQ(said, ToQt(LoadStr(1118)) + QStringLiteral("/nonexistent/hosts'"));
  edit.setText(QStringLiteral("/etc/hosts"));
  said.clear();
  AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& box) { said = box.text(); });
  BtEditHostsClick(&edit);  // offscreen: no desktop to open it on
  EXPECT_TRUE(said.contains(QStringLiteral("/etc/hosts"))) << said.toStdString();
}

}  // namespace
}  // namespace qv
