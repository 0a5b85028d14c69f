// Small pieces shared by the users page and its windows.
#pragma once

#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QStyle>
#include <QToolButton>

#include "core/strings.h"
#include "main/pages/users/users_rows.h"
#include "main/widgets/qt_text.h"
#include "platform/sync.h"

namespace qv {

// A flat button with a picture and the hint of string `hint`, which is
// also what a screen reader says of it.
inline QToolButton* ToolButton(QWidget* parent, const char* name, const QIcon& icon, int hint) {
  auto* b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setIcon(icon);
  b->setToolTip(ToQt(LoadStr(hint)));
  b->setAccessibleName(b->toolTip());
  b->setAutoRaise(true);
  return b;
}

inline QToolButton* ToolButton(QWidget* parent, const char* name, QStyle::StandardPixmap icon, int hint) {
  return ToolButton(parent, name, parent->style()->standardIcon(icon), hint);
}

// A picture of our own where no style has one (drawn at build time).
inline QIcon ArtworkIcon(const char* name) {
  return QIcon(QStringLiteral(":/artwork/%1.png").arg(QLatin1String(name)));
}

// A date edit is named, for a screen reader too, by the caption beside it.
inline void NameByCaption(QLabel* caption, QLineEdit* edit) {
  caption->setBuddy(edit);
  edit->setAccessibleName(caption->text());
}

// The four unit buttons "Кб (Мб)", "Байт", "Кб", "Мб", the first checked.
inline void MakeUnitButtons(QWidget* parent, QRadioButton* (&buttons)[4]) {
  const int texts[4] = {919, 920, 921, 922};
  for (int i = 0; i < 4; ++i) {
    buttons[i] = new QRadioButton(ToQt(LoadStr(texts[i])), parent);
    buttons[i]->setObjectName(QStringLiteral("RbTypeOut%1").arg(i + 1));
  }
  buttons[0]->setChecked(true);
}

// The unit of the first checked unit button.
inline int CheckedUnit(QRadioButton* const (&buttons)[4], int current) {
  for (int i = 0; i < 4; ++i)
    if (buttons[i]->isChecked()) return i;
  return current;
}

// A window of a row registers in its user's or group's field, or in the
// total's; `on` false clears the field when it still names the window.
template <class Form>
void RegisterRowWindow(int kind, void* record, Form* form, bool on, Form* t_user::*userField,
                       Form* tagGroupUsers::*groupField, Form*& totalField) {
  if (kind == UserGridRow::kGroup) return;  // a heading has no window
  Form** field = &totalField;
  RecursiveGuard lock(Records().hMutexUsers);
  if (kind == UserGridRow::kUser) field = &(static_cast<t_user*>(record)->*userField);
  if (kind == UserGridRow::kGroupTotal) field = &(static_cast<tagGroupUsers*>(record)->*groupField);
  if (on)
    *field = form;
  else if (*field == form)
    *field = nullptr;
}

}  // namespace qv
