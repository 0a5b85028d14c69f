// The port-mapping page: the rules in a grid, edited as working copies in
// the dialog TFormPortMap; Apply makes the rows the live rules and the
// whole [PortMapping] section, in grid order.
#pragma once

#include <QDialog>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/records.h"
#include "proxy/listen_ports.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace qv {

class SettingsPage;
struct SettingsPageContext;
class TDGrid;

// The rules' listening sockets follow what the rules listen on: a new rule
// takes over the socket of an old rule of the same protocol, address and
// port (each socket once); every other rule gets -1, so the listener opens
// it and closes the sockets no rule holds any longer.
void ReplacePortMaps(std::vector<std::shared_ptr<tagPortMapCnf>> rules, SharedRecords& r = Records());

class TFormPortMap : public QDialog {
 public:
  enum Mode { kAdd = 0, kEdit = 1, kDelete = 2, kSwitch = 3 };
  TFormPortMap(TDGrid* grid, std::vector<std::unique_ptr<tagPortMapCnf>>& rows, QWidget* parent);
  // 1 when the grid changed, 2 when there was nothing to do or the dialog
  // was cancelled.
  int Execute(int mode);
  // 0 valid, 1 a required field empty, 2 the name exists, 3 no user chosen,
  // -1 a value refused (its message shown).
  int ReadControls();
  void FormShow();
  void BtOkClick();

  tagPortMapCnf Image;

 private:
  void CbSourceChange();
  void RbAuthUserClick();
  // The service or other row (not the one edited) already listening where
  // the rule would; nothing when the port is free.
  std::optional<ListenedPort> PortTakenFrom(const tagPortMapCnf& rule) const;

  TDGrid* grid_;
  std::vector<std::unique_ptr<tagPortMapCnf>>& rows_;
  int mode_ = 0;
  tagPortMapCnf* edited_ = nullptr;
  QLineEdit *edLabel_, *edSourceFrom_, *edSourceTo_, *edListenPort_, *edDestHost_, *edDestPort_;
  QComboBox *cbSource_, *cbListenIp_, *cbUser_;
  QLabel *lbSourceFrom_, *lbSourceTo_, *lbUser_;
  QRadioButton *rbAuthUser_, *rbAuthClient_, *rbTcp_, *rbUdp_;
};

// The grid, its buttons and the rows of page 10.
class TPortMapPanel : public QWidget {
 public:
  TPortMapPanel(SettingsPage* page, const SettingsPageContext& context);
  // The rows become copies of the live rules, sorted, the first selected.
  void FillRows();
  std::vector<std::shared_ptr<tagPortMapCnf>> RowsCopy() const;
  TDGrid* Grid() const { return grid_; }
  TFormPortMap* Dialog();
  // Runs the dialog in a mode; a changed grid marks the page with bit 128.
  void Run(int mode);

 private:
  TDGrid* grid_;
  TFormPortMap* dialog_ = nullptr;
  std::vector<std::unique_ptr<tagPortMapCnf>> rows_;
  std::function<void(int32_t)> mark_;
};

// Builds the panel on the page (whose layout holds its controls) and binds
// it to the page's Apply.
void BuildPortMapPage(SettingsPage* page, const SettingsPageContext& context);

// The cells of the grid (also used by the pictures of the windows).
QString PortMapCell(const tagPortMapCnf& rule, int col);
int PortMapCompare(int col, const tagPortMapCnf& a, const tagPortMapCnf& b);

}  // namespace qv
