// The mail-relay rules of the mail page: one row per mail domain, edited as
// working copies in the dialog TFormRelayEdit; Apply of the mail page makes
// the rows the live rules and the whole [PostRelays] section, in grid order.
#pragma once

#include <QDialog>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "core/records.h"

class QLineEdit;

namespace qv {

class SettingsPage;
struct SettingsPageContext;
class TDGrid;

class TFormRelayEdit : public QDialog {
 public:
  enum Mode { kAdd = 0, kEdit = 1, kDelete = 2, kSwitch = 3 };
  TFormRelayEdit(TDGrid* grid, std::vector<std::unique_ptr<tagPostRelayCnf>>& rows, QWidget* parent);
  // 1 when the grid changed, 2 when there was nothing to do or cancelled.
  int Execute(int mode);
  // 0 valid, 1 a required field empty, 2 the domain has a rule, -1 a value
  // refused (its message shown).
  int ReadControls();
  void FormShow();
  void BtOkClick();

  tagPostRelayCnf Image;

 private:
  TDGrid* grid_;
  std::vector<std::unique_ptr<tagPostRelayCnf>>& rows_;
  int mode_ = 0;
  tagPostRelayCnf* edited_ = nullptr;
  QLineEdit *edDomain_, *edSmtpHost_, *edSmtpPort_, *edPopHost_, *edPopPort_;
};

class TRelayPanel : public QWidget {
 public:
  TRelayPanel(QWidget* parent, const SettingsPageContext& context);
  void FillRows();
  std::vector<tagPostRelayCnf> RowsCopy() const;
  TDGrid* Grid() const { return grid_; }
  TFormRelayEdit* Dialog();
  // Runs the dialog in a mode; a changed grid marks the page with bit 1.
  void Run(int mode);

 private:
  TDGrid* grid_;
  TFormRelayEdit* dialog_ = nullptr;
  std::vector<std::unique_ptr<tagPostRelayCnf>> rows_;
  std::function<void(int32_t)> mark_;
};

// Adds the relay grid under the mail page's controls and binds it to the
// page's Apply.
void BuildRelayGrid(SettingsPage* page, const SettingsPageContext& context);

QString PostRelayCell(const tagPostRelayCnf& rule, int col);
int PostRelayCompare(int col, const tagPostRelayCnf& a, const tagPostRelayCnf& b);

}  // namespace qv
