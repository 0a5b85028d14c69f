/*
 * Edits the mail relay rules, one per domain, in a grid on the mail page. TRelayPanel holds
 * working copies of Records().PostRelayList, and TFormRelayEdit edits one copy at a time or hands
 * delete and switch to DeleteOrSwitchRule. BuildRelayGrid ties the panel to the page: save writes
 * the section only when the sorted rule lines differ, and apply assigns the rows to the live list
 * under hMutexUsers. The rules are held by value, and no port check is made.
 */
#include "main/editor/relay_page.h"

#include <QBoxLayout>
#include <QFormLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>

#include "core/config/config_rules.h"
#include "core/config/config_values.h"
#include "core/match.h"
#include "core/strings.h"
#include "main/editor/dialog_buttons.h"
#include "main/editor/rule_grid.h"
#include "main/editor/settings_pages.h"
#include "main/editor/typed_text.h"
#include "main/widgets/dgrid.h"
#include "main/widgets/qt_text.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace qv {

namespace {

// Three-way compare giving -1, 0 or 1, used for the ports.
int Cmp(int a, int b) { return a < b ? -1 : a > b ? 1 : 0; }

}  // namespace

QString PostRelayCell(const tagPostRelayCnf& rule, int col) {
  switch (col) {
    case 0: return ToQt(rule.Domain);
    // Host and port joined with a colon, e.g. "mail.example.com:25".
    case 1: return ToQt(rule.SmtpHost) + QStringLiteral(":") + QString::number(rule.SmtpPort);
    case 2: return ToQt(rule.PopHost) + QStringLiteral(":") + QString::number(rule.PopPort);
    default: return {};
  }
}

int PostRelayCompare(int col, const tagPostRelayCnf& a, const tagPostRelayCnf& b) {
  int d = 0;
  // Column 1 orders by SMTP host and then port, column 2 by POP host and then port. Ties and every
  // other column fall back to the domain.
  if (col == 1) {
    d = CompareNames(a.SmtpHost, b.SmtpHost);
    if (!d) d = Cmp(a.SmtpPort, b.SmtpPort);
  } else if (col == 2) {
    d = CompareNames(a.PopHost, b.PopHost);
    if (!d) d = Cmp(a.PopPort, b.PopPort);
  }
  return d ? d : CompareNames(a.Domain, b.Domain);
}

// ---- the dialog ------------------------------------------------------------

TFormRelayEdit::TFormRelayEdit(TDGrid* grid, std::vector<std::unique_ptr<tagPostRelayCnf>>& rows, QWidget* parent)
    : QDialog(parent), grid_(grid), rows_(rows) {
  setObjectName(QStringLiteral("FormRelayEdit"));
  setWindowTitle(ToQt(LoadStr(1400)));
  auto* form = new QFormLayout;
  // Each edit is added to the form as it is made, so the order of these calls is the order of the
  // fields.
  auto edit = [&](const char* name, int label, int limit) {
    auto* e = new QLineEdit(this);
    e->setObjectName(QString::fromLatin1(name));
    LimitTyped(e, limit);
    form->addRow(ToQt(LoadStr(label)), e);
    return e;
  };
  edDomain_ = edit("EdDomain", 1401, kHostLength);
  edSmtpHost_ = edit("EdSmtpHost", 1402, kHostLength);
  edSmtpPort_ = edit("EdSmtpPort", 1403, kNumberLength);
  edPopHost_ = edit("EdPopHost", 1404, kHostLength);
  edPopPort_ = edit("EdPopPort", 1405, kNumberLength);
  auto* ok = new QPushButton(ToQt(LoadStr(202)), this);
  ok->setObjectName(QStringLiteral("BtOk"));
  ok->setDefault(true);
  auto* cancel = new QPushButton(ToQt(LoadStr(203)), this);
  cancel->setObjectName(QStringLiteral("BtCancel"));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addLayout(buttons);
  setMinimumWidth(320);
  TakeWholeTexts(this);
  NameFieldsByLabels(this);
  connect(ok, &QPushButton::clicked, this, [this] { BtOkClick(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

int TFormRelayEdit::Execute(int mode) {
  mode_ = mode;
  edited_ = CurrentRule<tagPostRelayCnf>(grid_);
  switch (mode) {
    case kAdd:
      Image = tagPostRelayCnf{};
      // The usual SMTP and POP3 ports as defaults for a new rule.
      Image.SmtpPort = 25;
      Image.PopPort = 110;
      edited_ = nullptr;
      break;
    case kEdit:
      if (!edited_) return 2;
      Image = *edited_;
      break;
    case kDelete:
    // Delete and switch open no dialog.
    case kSwitch: return DeleteOrSwitchRule(mode, grid_, rows_, edited_);
    default: return 2;
  }
  FormShow();
  return exec() == QDialog::Accepted ? 1 : 2;
}

void TFormRelayEdit::FormShow() {
  edDomain_->setText(ToQt(Image.Domain));
  edSmtpHost_->setText(ToQt(Image.SmtpHost));
  edSmtpPort_->setText(QString::number(Image.SmtpPort));
  edPopHost_->setText(ToQt(Image.PopHost));
  edPopPort_->setText(QString::number(Image.PopPort));
  edDomain_->setFocus();
}

// Checks run in field order and stop at the first refusal. Image is replaced only when every field
// passes.
int TFormRelayEdit::ReadControls() {
  if (edDomain_->text().isEmpty()) return RefuseRuleField(edDomain_, 1);
  // The domain is a key of the file.
  if (!AcceptName(edDomain_)) return -1;
  // The file's and the relays' own case table, not the desktop's locale.
  const std::string domain = text::LowerCase(FromQt(edDomain_->text()));
  // The lowered domain goes back into the edit, so the stored form is visible even when a later
  // field is refused. The duplicate check compares this lowered text and skips the edited row.
  edDomain_->setText(ToQt(domain));
  for (const auto& row : rows_)
    if (row.get() != edited_ && text::SameText(row->Domain, domain)) return RefuseRuleField(edDomain_, 2);
  tagPostRelayCnf next = Image;
  next.Domain = domain;
  if (edSmtpHost_->text().isEmpty()) return RefuseRuleField(edSmtpHost_, 1);
  if (!AcceptRecordText(edSmtpHost_)) return -1;
  next.SmtpHost = FromQt(edSmtpHost_->text());
  if (!ReadRulePort(edSmtpPort_, next.SmtpPort)) return -1;
  if (edPopHost_->text().isEmpty()) return RefuseRuleField(edPopHost_, 1);
  if (!AcceptRecordText(edPopHost_)) return -1;
  next.PopHost = FromQt(edPopHost_->text());
  if (!ReadRulePort(edPopPort_, next.PopPort)) return -1;
  Image = next;
  return 0;
}

void TFormRelayEdit::BtOkClick() {
  if (auto* ok = findChild<QPushButton*>(QStringLiteral("BtOk"))) ok->setFocus();
  if (ReadControls() != 0) return;
  // In add mode no row is passed to replace; otherwise the edited row is.
  StoreRule(grid_, rows_, mode_ == kAdd ? nullptr : edited_, Image);
  accept();
}

// ---- the grid on the mail page ---------------------------------------------

TRelayPanel::TRelayPanel(QWidget* parent, const SettingsPageContext& context)
    : QWidget(parent), mark_(context.mark) {
  setObjectName(QStringLiteral("PanelPostRelay"));
  grid_ = MakeRuleGrid<tagPostRelayCnf>(this, "SgPostRelay", {102, 137, 127}, 1132, PostRelayCell, PostRelayCompare);
  static const char* const names[4] = {"BtAddRelay", "BtEditRelay", "BtDelRelay", "BtOnOffRelay"};
  LayOutRulePanel(this, grid_, names, [this](int mode) { Run(mode); });
}

// Made when first needed: its edits are no controls of the page.
TFormRelayEdit* TRelayPanel::Dialog() {
  // The dialog shares grid_ and rows_ by reference and edits the panel's rows directly.
  if (!dialog_) dialog_ = new TFormRelayEdit(grid_, rows_, this);
  return dialog_;
}

void TRelayPanel::Run(int mode) {
  // Only a changed grid marks the page, with bit 1.
  if (Dialog()->Execute(mode) == 1 && mark_) mark_(1);
}

void TRelayPanel::FillRows() {
  rows_.clear();
  {
    RecursiveGuard lock(Records().hMutexUsers);
    // Each live rule is copied by value into a row of its own. The grid shows the rows once the
    // lock is released.
    for (const auto& rule : Records().PostRelayList) rows_.push_back(std::make_unique<tagPostRelayCnf>(rule));
  }
  ShowRules(grid_, rows_);
}

std::vector<tagPostRelayCnf> TRelayPanel::RowsCopy() const {
  std::vector<tagPostRelayCnf> rules;
  // The copies follow the grid's display order.
  for (int i = 0; i < grid_->DataRowCount(); ++i) rules.push_back(*static_cast<const tagPostRelayCnf*>(grid_->Data(i)));
  return rules;
}

void BuildRelayGrid(SettingsPage* page, const SettingsPageContext& context) {
  auto* panel = new TRelayPanel(page, context);
  BindRulePanel(page, panel, 1, [panel] { panel->FillRows(); });
  // The same rules in another order or spacing are no change of the section.
  auto changed = [panel] {
    // Each rule becomes a line "Domain=" plus its formatted settings. The sorted lines of the rows
    // are compared with those of the live list under the lock.
    auto line = [](const tagPostRelayCnf& r) { return r.Domain + "=" + FormatPostRelay(r); };
    const auto rows = SortedRuleLines(panel->RowsCopy(), line);
    RecursiveGuard lock(Records().hMutexUsers);
    return rows != SortedRuleLines(Records().PostRelayList, line);
  };
  // The save is skipped, counting as success, when nothing changed.
  page->saveRules = [panel, changed] { return !changed() || SavePostRelays(panel->RowsCopy()); };
  page->applyRules = [panel, changed] {
    if (!changed()) return;
    // The rows are copied before the lock is taken, so only the move into the live list happens
    // while it is held.
    auto rules = panel->RowsCopy();
    RecursiveGuard lock(Records().hMutexUsers);
    Records().PostRelayList = std::move(rules);
  };
}

}  // namespace qv
