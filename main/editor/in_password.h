// The administrator password prompt that guards the configuration tab.
#pragma once

#include <QDialog>

class QLineEdit;

namespace qv {

class TInPassword : public QDialog {
 public:
  explicit TInPassword(QWidget* parent = nullptr);
  // Shown modally with an empty edit; the typed text on OK, else "".
  QString Execute();
  QLineEdit* Edit() const { return edit_; }

 private:
  QLineEdit* edit_ = nullptr;
};

// The prompt, then the typed text compared with the live PasswordAdmin in
// constant time. True at once when no password is set.
bool AskAdminPassword(QWidget* parent);

}  // namespace qv
