/*
 * A modal dialog that asks for the administrator password in a masked edit, and the check that
 * compares what was typed with the stored setting. The constructor builds the label, the edit and
 * the OK and Cancel buttons, then localizes the texts. Execute clears the edit both before and
 * after showing it. AskAdminPassword skips the prompt when no password is stored.
 */
#include "main/editor/in_password.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/secret.h"
#include "core/settings.h"
#include "main/editor/typed_text.h"
#include "main/widgets/fitting_font.h"
#include "main/widgets/qt_text.h"
#include "main/window/localize.h"

namespace qv {

TInPassword::TInPassword(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("TInPassword"));
  setWindowTitle(QStringLiteral("#200"));
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel(QStringLiteral("#201"), this);
  label->setObjectName(QStringLiteral("Label1"));
  edit_ = new QLineEdit(this);
  edit_->setObjectName(QStringLiteral("Edit1"));
  edit_->setEchoMode(QLineEdit::Password);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = buttons->addButton(QStringLiteral("#202"), QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("BitBtn1"));
  ok->setDefault(true);
  QPushButton* cancel = buttons->addButton(QStringLiteral("#203"), QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("BitBtn2"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(label);
  layout->addWidget(edit_);
  layout->addWidget(buttons);
  LocalizeForm(this);
  TakeWholeTexts(this);
  // The minimum width is taken from the localized title so the whole caption shows.
  setMinimumWidth(WholeCaptionWidth(font(), windowTitle()));
}

QString TInPassword::Execute() {
  edit_->clear();
  edit_->setFocus();
  // Cancel or closing the window gives an empty string rather than a separate failure result.
  const bool ok = exec() == QDialog::Accepted;
  const QString typed = ok ? edit_->text() : QString();
  edit_->clear();  // the secret does not stay in the widget
  return typed;
}

bool AskAdminPassword(QWidget* parent) {
  const std::string password = Settings()->PasswordAdmin;
  // With no stored password, the prompt is never shown and access is granted.
  if (password.empty()) return true;
  TInPassword prompt(parent);
  const QString typed = prompt.Execute();
  // A letter Windows-1251 lacks would become "?" and match a stored "?".
  return TypedTextFault({}, typed).isEmpty() && SecretEquals(FromQt(typed), password);
}

}  // namespace qv
