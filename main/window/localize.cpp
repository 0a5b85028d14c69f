#include "main/window/localize.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTabBar>
#include <QTabWidget>

#include "core/config/config_values.h"
#include "core/strings.h"
#include "main/widgets/qt_text.h"

namespace qv {

QString LocalizeQText(const QString& text) {
  if (!text.startsWith(u'#')) return text;
  return ToQt(LocalizeText(FromQt(text)));
}

namespace {

void LocalizeActions(const QList<QAction*>& actions) {
  for (QAction* a : actions)
    if (!a->isSeparator()) a->setText(LocalizeQText(a->text()));
}

void LocalizeWidget(QWidget* w) {
  if (auto* label = qobject_cast<QLabel*>(w)) {
    label->setText(LocalizeQText(label->text()));
  } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    button->setText(LocalizeQText(button->text()));
  } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
    group->setTitle(LocalizeQText(group->title()));
  } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    // A combo box's own edit is the combo box's business.
    if (!qobject_cast<QComboBox*>(edit->parentWidget())) edit->setText(LocalizeQText(edit->text()));
  } else if (auto* tabs = qobject_cast<QTabWidget*>(w)) {
    for (int i = 0; i < tabs->count(); ++i) tabs->setTabText(i, LocalizeQText(tabs->tabText(i)));
  } else if (auto* bar = qobject_cast<QTabBar*>(w)) {
    if (!qobject_cast<QTabWidget*>(bar->parentWidget()))
      for (int i = 0; i < bar->count(); ++i) bar->setTabText(i, LocalizeQText(bar->tabText(i)));
  } else if (auto* menuBar = qobject_cast<QMenuBar*>(w)) {
    LocalizeActions(menuBar->actions());
  } else if (auto* menu = qobject_cast<QMenu*>(w)) {
    // Only the menu's first level: a submenu keeps its captions.
    if (!qobject_cast<QMenu*>(menu->parentWidget()) && !qobject_cast<QMenuBar*>(menu->parentWidget()))
      LocalizeActions(menu->actions());
  } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
    const QString joined = items.join(QStringLiteral("\r\n"));
    const QString done = LocalizeQText(joined);
    if (done != joined) {
      QStringList lines = done.split(QStringLiteral("\n"));
      for (QString& line : lines)
        if (line.endsWith(u'\r')) line.chop(1);
      if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
      combo->clear();
      combo->addItems(lines);
    }
  }
}

}  // namespace

void LocalizeForm(QWidget* form) {
  form->setWindowTitle(LocalizeQText(form->windowTitle()));
  for (QWidget* w : form->findChildren<QWidget*>()) LocalizeWidget(w);
}

QDate EditToDate(QLineEdit* edit) {
  const QString text = edit->text().trimmed();
  QString format = QLocale::system().dateFormat(QLocale::ShortFormat);
  // The short format may say "yy" or "yyyy"; people type either.
  QString four = format, two = format;
  if (format.contains(QStringLiteral("yyyy")))
    two.replace(QStringLiteral("yyyy"), QStringLiteral("yy"));
  else
    four.replace(QStringLiteral("yy"), QStringLiteral("yyyy"));
  QDate date = QDate::fromString(text, four);
  if (!date.isValid()) {
    date = QDate::fromString(text, two);
    // Two digits mean this century's years up to 49, the last one's after.
    if (date.isValid() && date.year() < 1950) date = date.addYears(100);
  }
  if (date.isValid()) return date;
  QMessageBox::warning(edit->window(), ToQt(LoadStr(780)),
                       QStringLiteral("\"") + edit->text() + QStringLiteral("\"- ") + ToQt(LoadStr(783)));
  edit->setFocus();
  return {};
}

bool RefuseNumber(QLineEdit* edit) { return RefuseNumberText(edit, edit->text()); }

bool RefuseNumberText(QLineEdit* edit, const QString& shown) {
  QMessageBox::warning(edit->window(), ToQt(LoadStr(kConversionCaptionText)),
                       QStringLiteral("\"") + shown + QStringLiteral("\"- ") + ToQt(LoadStr(kConversionNumberText)));
  edit->setFocus();
  return false;
}

}  // namespace qv
