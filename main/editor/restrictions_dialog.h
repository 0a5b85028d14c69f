// The additional restrictions of a group or user: the services allowed,
// those still allowed past a limit, the document size, the per-connection
// speed and four options. It edits the page's working copy; the page's
// Apply stores it.
#pragma once

#include <QDialog>

#include "core/records.h"

class QCheckBox;
class QLineEdit;

namespace qv {

class TAddRestF : public QDialog {
 public:
  explicit TAddRestF(QWidget* parent = nullptr);
  // Mode 0 a group, 1 a user; `group` (user mode) tints the values that
  // differ from it. 1 OK, 2 cancelled.
  int Execute(int mode, t_add_rest& rest, const t_add_rest* group);

  QCheckBox* Disable(int proto) const { return disable_[proto]; }
  QCheckBox* Restrict(int proto) const { return restrict_[proto]; }
  QLineEdit* MaxDoc() const { return edits_[0]; }
  QLineEdit* SpeedTraffLim() const { return edits_[1]; }
  QLineEdit* SpeedTraff() const { return edits_[2]; }
  QCheckBox* Option(int i) const { return options_[i]; }  // EnEnding, TransAuth, CachTraffic, DialUp

 private:
  void FormShow(int mode, const t_add_rest& rest, const t_add_rest* group);
  void BtOkClick();

  t_add_rest* rest_ = nullptr;
  QCheckBox* disable_[kProtoCount];
  QCheckBox* restrict_[kProtoCount];
  QLineEdit* edits_[3];
  QCheckBox* options_[4];
};

// The dialog of the running program (made once, reused) run on `rest`.
int ShowRestrictions(int mode, t_add_rest& rest, const t_add_rest* group, QWidget* parent);

}  // namespace qv
