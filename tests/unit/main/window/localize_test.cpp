#include "main/window/localize.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QWidget>

#include "core/strings.h"
#include "main/widgets/qt_text.h"
#include "unit/main/window/window_support.h"

namespace qv {
namespace {

using testing::AnswerNextBox;
using testing::EnsureApp;

QString Text(int id) { return ToQt(LoadStr(id)); }

TEST(LocalizeForm, NumberedCaptionsBecomeTheirTextsAndOthersStay) {
  EnsureApp();
  QWidget form;
  form.setWindowTitle(QStringLiteral("#102"));
  auto* label = new QLabel(QStringLiteral("#780"), &form);
  auto* plain = new QLabel(QStringLiteral("Name"), &form);
  auto* button = new QPushButton(QStringLiteral("#100 apply"), &form);
  auto* tabs = new QTabWidget(&form);
  tabs->addTab(new QWidget, QStringLiteral("#102"));
  auto* combo = new QComboBox(&form);
  combo->addItem(QStringLiteral("#977"));
  auto* menu = new QMenu(&form);
  menu->addAction(QStringLiteral("#103"));
  auto* sub = menu->addMenu(QStringLiteral("#104"));
  sub->addAction(QStringLiteral("#14"));
  auto* empty = new QLabel(QStringLiteral("#"), &form);

  LocalizeForm(&form);

  EXPECT_EQ(form.windowTitle(), Text(102));
  EXPECT_EQ(label->text(), Text(780));
  EXPECT_EQ(plain->text(), QStringLiteral("Name"));
  EXPECT_EQ(button->text(), Text(100));  // what follows the digits is dropped
  EXPECT_EQ(tabs->tabText(0), Text(102));
  EXPECT_EQ(empty->text(), Text(0));
  ASSERT_EQ(combo->count(), 4);
  EXPECT_EQ(combo->itemText(0), QStringLiteral("URL"));
  EXPECT_EQ(combo->itemText(3), Text(977).split(QStringLiteral("\r\n")).value(3));
  EXPECT_EQ(menu->actions().at(0)->text(), Text(103));
  EXPECT_EQ(menu->actions().at(1)->text(), Text(104));  // a first-level item
  EXPECT_EQ(sub->actions().at(0)->text(), QStringLiteral("#14"));  // deeper ones stay
}

TEST(EditToDate, ReadsTheShortFormatWithEitherYearAndRefusesTheRest) {
  EnsureApp();
  QLocale::setDefault(QLocale::system());
  const QDate day(2026, 12, 15);
  QString four = QLocale::system().dateFormat(QLocale::ShortFormat);
  if (!four.contains(QStringLiteral("yyyy"))) four.replace(QStringLiteral("yy"), QStringLiteral("yyyy"));
  QString two = four;
  two.replace(QStringLiteral("yyyy"), QStringLiteral("yy"));
  QLineEdit edit;
  for (const QString& format : {four, two}) {
    edit.setText(day.toString(format));
    EXPECT_EQ(EditToDate(&edit), day) << format.toStdString();
  }
  QWidget window;
  auto* bad = new QLineEdit(QStringLiteral("31.02.x"), &window);
  window.show();
  QString caption, message;
  AnswerNextBox(QMessageBox::Ok, [&](QMessageBox& box) {
    caption = box.windowTitle();
    message = box.text();
  });
  EXPECT_TRUE(EditToDate(bad).isNull());
  EXPECT_EQ(caption, Text(780));
  EXPECT_EQ(message, QStringLiteral("\"31.02.x\"- ") + Text(783));
  EXPECT_EQ(window.focusWidget(), bad);
}

}  // namespace
}  // namespace qv
