// The fifteen settings pages of the configuration tree. Each page is filled
// from the live settings, checks every control before anything is stored,
// then adds its values to a new settings snapshot and its keys to one batch
// of writes of "Quorvane.ini".
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config/config_settings.h"
#include "core/records.h"
#include "core/settings.h"
#include "proxy/listen_ports.h"

class QLabel;
class QLineEdit;

namespace qv {

class TDialUpThread;

// What a page needs of the program around it.
struct SettingsPageContext {
  // Marks the page changed with these bits (ignored while filling).
  std::function<void(int32_t)> mark;
  // The dialler, for the dial-up page's entries; may be null.
  TDialUpThread* dialUp = nullptr;
  // Refills the tree and the page shown (after an import of users).
  std::function<void()> refill;
  // Asks about the page's pending changes as leaving it does; false when
  // they stay (Apply refused them).
  std::function<bool()> leave;
};

class SettingsPage : public QWidget {
 public:
  // One control: how it is filled, checked and stored.
  struct Binding {
    std::function<void(const SysSettings&)> fill;
    // Shows the message and focuses the control when the value is refused.
    std::function<bool()> check;
    // Puts the value into `next` and, when it differs from `live`, its key
    // into `writes`.
    std::function<void(SysSettings& next, const SysSettings& live, std::vector<ProfileWrite>& writes)> store;
  };

  SettingsPage(int index, QWidget* parent);
  int Index() const { return index_; }

  void Fill(const SysSettings& live);
  // Every control in store order; false at the first refused one.
  bool Check();
  void Store(SysSettings& next, const SysSettings& live, std::vector<ProfileWrite>& writes);

  std::vector<Binding>& Bindings() { return bindings_; }
  // A question that the page asks after its checks, before anything is
  // stored (false: nothing is stored).
  std::function<bool(const SysSettings& live)> confirm;
  // A check of the page's values together with the rest of the gateway,
  // once they are in the new settings and before anything is written
  // (false: it said why, and nothing is stored).
  std::function<bool(const SysSettings& next)> verify;
  // Run once the batch is written: what the page keeps outside the
  // settings snapshot takes its new values.
  std::function<void()> stored;
  // Pages with a rule grid: writes the rows' section within the Apply's one
  // replace of the file (the rows' names were checked in the dialog, so
  // only the replace can fail), then, once the file is written, makes the
  // rows the live rules.
  std::function<bool()> saveRules;
  std::function<void()> applyRules;

 private:
  int index_;
  std::vector<Binding> bindings_;
};

// A refused number (the edit's text and text 782) or address (text 781):
// the message shown, the edit focused; false.
bool RefuseNumber(QLineEdit* edit);
bool RefuseAddress(QLineEdit* edit);
// An e-mail address edit: its text trimmed; true when it is empty or may go
// out in a letter, else text 2060 (caption 1158) is shown, the edit
// focused, and false.
bool CheckMailAddressEdit(QLineEdit* edit);

// A port that another service of the gateway already listens on. The
// first clash in `ports` that involves a port the page edits (`own`):
// the index of that port, then of the other one.
std::optional<std::pair<size_t, size_t>> OwnPortClash(const std::vector<ListenedPort>& ports,
                                                       const std::function<bool(const ListenedPort&)>& own);
// Says that the port is taken and by whom, and focuses the control; false.
bool RefusePortTaken(QWidget* control, const ListenedPort& other);

// After a write of Quorvane.ini kept by WriteProfileBatch or a batch: true
// when it was written; when it was put off and kept, says that another
// program is changing the file and the change is written once it is done,
// and gives true (the change stands); when it failed, says that the file
// cannot be written and gives false.
bool AcceptIniWrite(QWidget* parent, bool written, bool kept);

// The page of root node `index` (0..14), built with its controls.
SettingsPage* MakeSettingsPage(int index, const SettingsPageContext& context, QWidget* parent);

// The change bit of an edit or check box, by its name.
int32_t ChangeBitOfEdit(const QString& name);
int32_t ChangeBitOfCheckBox(const QString& name);

}  // namespace qv
