// The ticket editor: opens a prepaid ticket for a user working by ticket,
// adds to it, replaces its amounts (direct editing) or closes it. Every
// change is saved to [Tickets], shown on the monitor and written to the
// ticket log (main/tickets/ticket_ops.h). The remaining column follows the
// live ticket every second.
#pragma once

#include <QDialog>
#include <array>
#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace qv {

struct t_user;

class TTicketForm : public QDialog {
 public:
  explicit TTicketForm(QWidget* parent = nullptr);

  // The users page's entry: for a user working by ticket, shows the editor
  // modally and returns its result; QDialog::Rejected at once (nothing
  // shown) for no user or one without the Ticket flag.
  int ShowTicket(t_user* user);
  // Run after every change (the users page repaints its grid).
  void SetChangedHook(std::function<void()> hook) { changed_ = std::move(hook); }

  // The user being edited (nullptr before ShowTicket); SetUser alone is for
  // a caller that shows the form itself.
  t_user* EditedUser() const { return user_; }
  void SetUser(t_user* user) { user_ = user; }

  void FormShow();
  void CbDirectEditClick();
  void ShowTicketRemaining();
  // False when a number was refused (the editor keeps the focus on it) or
  // the ticket could not be opened.
  bool BtApplyClick();
  void BtOkClick();
  void BtCloseClick();

  // Rows: outgoing traffic, incoming traffic, time, money, national money.
  std::array<QLineEdit*, 5> EdSet{}, EdCur{}, EdAdd{};
  QLineEdit* EdDateOpen = nullptr;
  QLineEdit* EdDateModifid = nullptr;
  QCheckBox* CbDirectEdit = nullptr;
  QPushButton* BtClose = nullptr;
  QPushButton* BtOk = nullptr;
  QPushButton* BtCancel = nullptr;
  QPushButton* BtApply = nullptr;
  QTimer* Timer1 = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Changed();
  t_user* user_ = nullptr;
  bool filling_ = false;  // our own edits' changes do not enable Apply
  std::function<void()> changed_;
};

}  // namespace qv
