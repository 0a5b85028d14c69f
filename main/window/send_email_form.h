// The letter form: the administrator writes one letter to the user selected
// on the users page, or fills it from the user's template, and Send queues
// it for the statistics mailing.
#pragma once

#include <QDialog>
#include <string>

class QPlainTextEdit;
class QPushButton;

namespace qv {

class StatMailing;

class TSendEmail : public QDialog {
 public:
  TSendEmail(StatMailing& mailing, QWidget* parent = nullptr);

  // The user the letter is for, by login; empty: no user row is current.
  void SetUserLogin(const std::string& login) { login_ = login; }
  // What showing the form does: for a user, the caption names them and the
  // text is cleared.
  void FormShow();
  void Button1Click();  // Send
  void Button3Click();  // Clear
  void Button4Click();  // Fill from the template

  QPlainTextEdit* Memo1 = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* Button3 = nullptr;
  QPushButton* Button4 = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  StatMailing& mailing_;
  std::string login_;
};

}  // namespace qv
