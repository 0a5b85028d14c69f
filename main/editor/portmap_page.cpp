/*
 * Edits the port-mapping rules of a settings page: a grid shows working copies of the live rules,
 * a dialog edits one copy at a time, and the page's save and apply steps compare the rows with the
 * live list and replace it. FillRows copies Records().PortMapList under hMutexUsers into rows_,
 * which the dialog shares by reference. TFormPortMap::Execute opens the dialog for add and edit
 * and hands delete and switch straight to DeleteOrSwitchRule. Before a rule is stored or switched
 * on, its listen address and port are checked against the gateway's services and the other rows.
 * On apply, ReplacePortMaps passes existing listening sockets on to new rules that listen at the
 * same place.
 */
#include "main/editor/portmap_page.h"

#include <arpa/inet.h>

#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QVBoxLayout>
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
#include "platform/net.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace qv {

namespace {

// The refusal text for switching on a rule whose listen or destination port is 0; it takes the
// rule's name and a word naming which port as its two arguments.
constexpr int kPortZeroText = 2162;

QString Dotted(uint32_t ip) { return ToQt(net::FormatAddress(ip)); }

// Splits a loaded text into lines at a real CR LF pair or at the literal backslash-r backslash-n
// escape, so a text stored in either form gives the same list. The source combo and PortMapCell
// both index this list by SourceType.
QStringList Lines(int text) {
  return ToQt(LoadStr(text)).split(QRegularExpression(QStringLiteral("\r\n|\\\\r\\\\n")));
}

// Three-way compare giving -1, 0 or 1; the uint32_t parameters also take the byte-sized flags and
// the ports.
int Cmp(uint32_t a, uint32_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// Two rules need the same listening socket when protocol, listen address and listen port all
// match; name, source and destination play no part.
bool SameListener(const tagPortMapCnf& a, const tagPortMapCnf& b) {
  return a.Udp == b.Udp && a.ListenIp == b.ListenIp && a.ListenPort == b.ListenPort;
}

}  // namespace

// ---- the rules -------------------------------------------------------------

QString PortMapCell(const tagPortMapCnf& rule, int col) {
  switch (col) {
    case 0: return ToQt(rule.Name);
    case 1: return rule.Udp ? QStringLiteral("UDP") : QStringLiteral("TCP");
    case 2:
      if (rule.SourceType == 2) {
        QString text = Dotted(rule.SourceFrom);
        if (rule.SourceTo != rule.SourceFrom) text += QStringLiteral("-") + Dotted(rule.SourceTo);
        return text;
      }
      return Lines(1316).value(rule.SourceType);
    case 3:
      // A listen address of 0 stands for every address and shows as "Any", e.g. "Any:8080".
      return (rule.ListenIp == 0 ? QStringLiteral("Any") : Dotted(rule.ListenIp)) + QStringLiteral(":") +
             QString::number(rule.ListenPort);
    case 4: return ToQt(rule.DestHost) + QStringLiteral(":") + QString::number(rule.DestPort);
    case 5: return rule.UserLogin.empty() ? QStringLiteral("По IP") : ToQt(rule.UserLogin);
    default: return {};
  }
}

int PortMapCompare(int col, const tagPortMapCnf& a, const tagPortMapCnf& b) {
  int d = 0;
  switch (col) {
    // The arguments are swapped, so Udp 1 sorts ahead of 0.
    case 1: d = Cmp(b.Udp, a.Udp); break;  // UDP first
    case 2:
      d = Cmp(a.SourceType, b.SourceType);
      if (!d) d = Cmp(ntohl(a.SourceFrom), ntohl(b.SourceFrom));
      if (!d) d = Cmp(ntohl(a.SourceTo), ntohl(b.SourceTo));
      break;
    case 3:
      d = Cmp(ntohl(a.ListenIp), ntohl(b.ListenIp));
      if (!d) d = Cmp(a.ListenPort, b.ListenPort);
      break;
    case 4:
      d = CompareNames(a.DestHost, b.DestHost);
      if (!d) d = Cmp(a.DestPort, b.DestPort);
      break;
    case 5: d = CompareNames(a.UserLogin, b.UserLogin); break;
    default: break;
  }
  return d ? d : CompareNames(a.Name, b.Name);
}

// Runs under hMutexUsers. Each enabled new rule scans the old list for the first record that is
// not yet taken, has an open socket, is enabled and has the same listener. The rule takes that
// record's socket number, and the record is marked so its socket goes to one rule only. Example:
// new rules X and Y both listen on TCP any:8080, and only old rule A holds socket 12. X gets 12
// and Y stays -1.
void ReplacePortMaps(std::vector<std::shared_ptr<tagPortMapCnf>> rules, SharedRecords& r) {
  RecursiveGuard lock(r.hMutexUsers);
  std::vector<bool> taken(r.PortMapList.size(), false);
  for (auto& rule : rules) {
    // Each new rule starts at -1, so a disabled rule or one without a match leaves the opening to
    // the listener.
    rule->ListenSocket = -1;
    if (rule->Disabled) continue;
    for (size_t i = 0; i < r.PortMapList.size(); ++i) {
      const tagPortMapCnf& old = *r.PortMapList[i];
      if (taken[i] || old.ListenSocket == -1 || old.Disabled || !SameListener(old, *rule)) continue;
      taken[i] = true;
      rule->ListenSocket = old.ListenSocket.load();
      break;
    }
  }
  // The old records stay with their connections; a socket that goes is no
  // longer theirs, so its number, once reused, finds none of their flows.
  for (size_t i = 0; i < r.PortMapList.size(); ++i)
    if (!taken[i]) r.PortMapList[i]->ListenSocket = -1;
  // The vector of new rules becomes the live list. Old records that other holders of their
  // shared_ptrs still keep stay alive after this line.
  r.PortMapList = std::move(rules);
}

// ---- the dialog ------------------------------------------------------------

TFormPortMap::TFormPortMap(TDGrid* grid, std::vector<std::unique_ptr<tagPortMapCnf>>& rows, QWidget* parent)
    : QDialog(parent), grid_(grid), rows_(rows) {
  setObjectName(QStringLiteral("FormPortMap"));
  setWindowTitle(ToQt(LoadStr(1300)));
  // Each edit gets an object name and LimitTyped with the length constant of its field.
  auto edit = [this](const char* name, int limit) {
    auto* e = new QLineEdit(this);
    e->setObjectName(QString::fromLatin1(name));
    LimitTyped(e, limit);
    return e;
  };
  auto text = [](int id) { return ToQt(LoadStr(id)); };
  edLabel_ = edit("EdLabel", kNameLength);
  auto* top = new QFormLayout;
  top->addRow(text(1301), edLabel_);

  auto* source = new QGroupBox(text(1302), this);
  auto* sourceForm = new QFormLayout(source);
  cbSource_ = new QComboBox(source);
  cbSource_->setObjectName(QStringLiteral("CbSource"));
  cbSource_->addItems(Lines(1316));
  edSourceFrom_ = edit("EdSourceFrom", kHostLength);
  edSourceTo_ = edit("EdSourceTo", kHostLength);
  lbSourceFrom_ = new QLabel(text(1304), source);
  lbSourceTo_ = new QLabel(text(1305), source);
  sourceForm->addRow(text(1303), cbSource_);
  sourceForm->addRow(lbSourceFrom_, edSourceFrom_);
  sourceForm->addRow(lbSourceTo_, edSourceTo_);

  auto* listen = new QGroupBox(text(1306), this);
  auto* listenForm = new QFormLayout(listen);
  cbListenIp_ = new QComboBox(listen);
  cbListenIp_->setObjectName(QStringLiteral("CbListenIP"));
  edListenPort_ = edit("EdListenPort", kNumberLength);
  listenForm->addRow(text(1307), cbListenIp_);
  listenForm->addRow(text(1308), edListenPort_);

  auto* dest = new QGroupBox(text(1309), this);
  auto* destForm = new QFormLayout(dest);
  edDestHost_ = edit("EdDestHost", kHostLength);
  edDestPort_ = edit("EdDestPort", kNumberLength);
  destForm->addRow(text(1310), edDestHost_);
  destForm->addRow(text(1311), edDestPort_);

  auto* auth = new QGroupBox(text(1312), this);
  auto* authForm = new QFormLayout(auth);
  rbAuthUser_ = new QRadioButton(text(1313), auth);
  rbAuthUser_->setObjectName(QStringLiteral("RbAuthUser"));
  rbAuthClient_ = new QRadioButton(text(1314), auth);
  rbAuthClient_->setObjectName(QStringLiteral("RbAuthClient"));
  // Both authentication buttons stay hidden. FormShow still checks the one that Image.AuthByClient
  // selects, and that choice decides whether the user combo is shown and whether a login is
  // stored.
  rbAuthUser_->setVisible(false);
  rbAuthClient_->setVisible(false);
  cbUser_ = new QComboBox(auth);
  cbUser_->setObjectName(QStringLiteral("CbUser"));
  lbUser_ = new QLabel(text(1315), auth);
  lbUser_->setObjectName(QStringLiteral("Label11"));
  authForm->addRow(lbUser_, cbUser_);

  auto* proto = new QGroupBox(text(1317), this);
  auto* protoRow = new QHBoxLayout(proto);
  rbTcp_ = new QRadioButton(QStringLiteral("TCP"), proto);
  rbTcp_->setObjectName(QStringLiteral("RbTcp"));
  rbUdp_ = new QRadioButton(QStringLiteral("UDP"), proto);
  rbUdp_->setObjectName(QStringLiteral("RbUdp"));
  protoRow->addWidget(rbTcp_);
  protoRow->addWidget(rbUdp_);
  protoRow->addStretch(1);

  auto* ok = new QPushButton(text(202), this);
  ok->setObjectName(QStringLiteral("BtOk"));
  ok->setDefault(true);
  auto* cancel = new QPushButton(text(203), this);
  cancel->setObjectName(QStringLiteral("BtCancel"));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addWidget(cancel);

  auto* grids = new QGridLayout;
  grids->addWidget(source, 0, 0);
  grids->addWidget(listen, 0, 1);
  grids->addWidget(dest, 1, 0);
  grids->addWidget(auth, 1, 1);
  grids->addWidget(proto, 2, 0);
  TakeWholeTexts(this);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(grids);
  layout->addLayout(buttons);

  NameFieldsByLabels(this);
  connect(cbSource_, &QComboBox::currentIndexChanged, this, [this] { CbSourceChange(); });
  connect(rbAuthUser_, &QRadioButton::toggled, this, [this] { RbAuthUserClick(); });
  // Typing the first address of a range copies it into the last, so a one-address range needs one
  // field; the last can be changed afterwards.
  connect(edSourceFrom_, &QLineEdit::textChanged, this, [this](const QString& t) { edSourceTo_->setText(t); });
  connect(ok, &QPushButton::clicked, this, [this] { BtOkClick(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

int TFormPortMap::Execute(int mode) {
  mode_ = mode;
  // The grid's current rule is read before the mode is handled. Add clears it, so StoreRule is
  // given no row to replace.
  edited_ = CurrentRule<tagPortMapCnf>(grid_);
  switch (mode) {
    case kAdd:
      Image = tagPortMapCnf{};
      // Default name from the row count: with 3 rows the new rule is "PortMap3". ReadControls
      // refuses it if a row already has that name.
      Image.Name = "PortMap" + std::to_string(grid_->DataRowCount());
      edited_ = nullptr;
      break;
    case kEdit:
      if (!edited_) return 2;
      Image = *edited_;
      break;
    case kSwitch:
      // A rule switched back on may listen where a service or a rule now does.
      if (edited_ && edited_->Disabled) {
        // A port the file held out of range reads as 0: such a rule would never listen.
        for (const auto& [port, which] : {std::pair{edited_->ListenPort, "слушающий"}, {edited_->DestPort, "целевой"}})
          if (port == 0)
            return RefuseTyped(grid_, ToQt(LoadStr(kPortZeroText)).arg(ToQt(edited_->Name), QString::fromUtf8(which))), 2;
        // The check runs on a copy with Disabled cleared; the row itself changes only in
        // DeleteOrSwitchRule.
        tagPortMapCnf on = *edited_;
        on.Disabled = 0;
        // The comma operator shows the refusal and then returns 2, so the grid stays as it was.
        if (const auto other = PortTakenFrom(on)) return RefusePortTaken(grid_, *other), 2;
      }
      return DeleteOrSwitchRule(mode, grid_, rows_, edited_);
    case kDelete: return DeleteOrSwitchRule(mode, grid_, rows_, edited_);
    default: return 2;
  }
  // The controls are filled from Image before exec. Accepted means BtOkClick has already stored
  // the rule.
  FormShow();
  return exec() == QDialog::Accepted ? 1 : 2;
}

void TFormPortMap::FormShow() {
  // "Any", the host's addresses, and the rule's own address should the host
  // no longer have it: OK then keeps it rather than listening elsewhere.
  cbListenIp_->clear();
  cbListenIp_->addItem(QStringLiteral("Any"), 0u);
  for (uint32_t ip : net::LocalAddresses(true)) cbListenIp_->addItem(Dotted(ip), ip);
  // findData matches the stored network-order value, so a ListenIp of 0 finds the "Any" item.
  int at = cbListenIp_->findData(Image.ListenIp);
  if (at < 0) {
    cbListenIp_->addItem(Dotted(Image.ListenIp), Image.ListenIp);
    at = cbListenIp_->count() - 1;
  }
  cbListenIp_->setCurrentIndex(at);
  edLabel_->setText(ToQt(Image.Name));
  (Image.Udp ? rbUdp_ : rbTcp_)->setChecked(true);
  // The type is clamped to the last combo item: SourceType 7 with four lines selects index 3.
  cbSource_->setCurrentIndex(std::min<int>(Image.SourceType, cbSource_->count() - 1));
  // Setting the first address copies it into the last one through textChanged. The next line then
  // puts back Image's own last address, so this order is needed.
  edSourceFrom_->setText(Dotted(Image.SourceFrom));
  edSourceTo_->setText(Dotted(Image.SourceTo));
  edListenPort_->setText(QString::number(Image.ListenPort));
  edDestHost_->setText(ToQt(Image.DestHost));
  edDestPort_->setText(QString::number(Image.DestPort));
  (Image.AuthByClient ? rbAuthClient_ : rbAuthUser_)->setChecked(true);

  struct Entry {
    QString text, login;
  };
  std::vector<Entry> users;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    for (const auto& u : Records().UsersList)
      if (!u->Deleted)
        users.push_back({ToQt(u->Name) + QStringLiteral(" (") + ToQt(u->Login) + QStringLiteral(")"), ToQt(u->Login)});
  }
  std::sort(users.begin(), users.end(),
            [](const Entry& a, const Entry& b) { return QString::localeAwareCompare(a.text, b.text) < 0; });
  cbUser_->clear();
  cbUser_->addItem(QStringLiteral("  ") + ToQt(LoadStr(1334)), QString());
  for (const Entry& e : users) cbUser_->addItem(e.text, e.login);
  // An empty login selects the placeholder at index 0, and any other login is searched from index
  // 1. A login with no listed user leaves index -1 (no selection), which ReadControls refuses with
  // code 3 while the user button is checked.
  int user = Image.UserLogin.empty() ? 0 : -1;
  for (int i = 1; i < cbUser_->count() && user < 0; ++i)
    if (cbUser_->itemData(i).toString() == ToQt(Image.UserLogin)) user = i;
  cbUser_->setCurrentIndex(user);
  // Called directly because setCurrentIndex and setChecked emit no signal when the value is
  // already the same, and the visibility would then not follow the loaded rule.
  CbSourceChange();
  RbAuthUserClick();
  edLabel_->setFocus();
}

void TFormPortMap::CbSourceChange() {
  // Index 2 is the address range, the same value PortMapCell and ReadControls treat as SourceType
  // 2.
  const bool range = cbSource_->currentIndex() == 2;
  for (QWidget* w : {static_cast<QWidget*>(lbSourceFrom_), static_cast<QWidget*>(edSourceFrom_),
                     static_cast<QWidget*>(lbSourceTo_), static_cast<QWidget*>(edSourceTo_)})
    w->setVisible(range);
}

void TFormPortMap::RbAuthUserClick() {
  const bool fixed = rbAuthUser_->isChecked();
  cbUser_->setVisible(fixed);
  lbUser_->setVisible(fixed);
}

// Checks run in field order and stop at the first refusal. They fill a copy, and Image is replaced
// only when every field passes, so a refused OK leaves Image unchanged. The duplicate-name check
// skips the row being edited, so an edit may keep its own name.
int TFormPortMap::ReadControls() {
  if (edLabel_->text().isEmpty()) return RefuseRuleField(edLabel_, 1);
  // The name is a key of the file and a field of the logs.
  if (!AcceptName(edLabel_)) return -1;
  const std::string name = FromQt(edLabel_->text());
  for (const auto& row : rows_)
    if (row.get() != edited_ && text::SameText(row->Name, name)) return RefuseRuleField(edLabel_, 2);
  tagPortMapCnf next = Image;
  next.Name = name;
  next.Udp = rbUdp_->isChecked() ? 1 : 0;
  // With no selection the combo reports -1, which is clamped to type 0.
  next.SourceType = static_cast<uint8_t>(std::max(0, cbSource_->currentIndex()));
  // The addresses are read only for a range; other types keep the From and To values Image already
  // had.
  if (next.SourceType == 2) {
    next.SourceFrom = net::InetAddr(FromQt(edSourceFrom_->text()));
    if (next.SourceFrom == net::kNoAddress) return RefuseAddress(edSourceFrom_), -1;
    next.SourceTo = net::InetAddr(FromQt(edSourceTo_->text()));
    if (next.SourceTo == net::kNoAddress) return RefuseAddress(edSourceTo_), -1;
  }
  if (rbAuthUser_->isChecked() && cbUser_->currentIndex() < 0) return RefuseRuleField(cbUser_, 3);
  // With no listen address selected, Image's address is kept.
  if (cbListenIp_->currentIndex() >= 0) next.ListenIp = cbListenIp_->currentData().toUInt();
  if (!ReadRulePort(edListenPort_, next.ListenPort)) return -1;
  if (edDestHost_->text().isEmpty()) return RefuseRuleField(edDestHost_, 1);
  if (!AcceptRecordText(edDestHost_)) return -1;
  next.DestHost = FromQt(edDestHost_->text());
  if (!ReadRulePort(edDestPort_, next.DestPort)) return -1;
  next.AuthByClient = rbAuthClient_->isChecked() ? 1 : 0;
  // Client authentication stores no login. Otherwise the selected item's data is stored, which is
  // empty for the placeholder at index 0.
  next.UserLogin = next.AuthByClient ? std::string() : FromQt(cbUser_->currentData().toString());
  // The listen port against the gateway's services and the other rows.
  if (!next.Disabled) {
    if (const auto other = PortTakenFrom(next)) return RefusePortTaken(edListenPort_, *other), -1;
  }
  Image = next;
  return 0;
}

// Builds the rule list from every row except the one being edited, with the candidate appended
// last. ListenedPorts runs over it with the current settings, and the predicate passes
// OwnPortClash the last element of ports, identified by address. On a clash, the entry at the
// pair's second index is returned as the holder of the port.
std::optional<ListenedPort> TFormPortMap::PortTakenFrom(const tagPortMapCnf& rule) const {
  std::vector<const tagPortMapCnf*> rules;
  for (const auto& row : rows_)
    if (row.get() != edited_) rules.push_back(row.get());
  rules.push_back(&rule);
  const std::vector<ListenedPort> ports = ListenedPorts(*Settings(), rules);
  const auto clash = OwnPortClash(ports, [&](const ListenedPort& p) { return &p == &ports.back(); });
  if (!clash) return std::nullopt;
  return ports[clash->second];
}

void TFormPortMap::BtOkClick() {
  if (auto* ok = findChild<QPushButton*>(QStringLiteral("BtOk"))) ok->setFocus();
  const int code = ReadControls();
  if (code != 0) return;
  // In add mode no row is passed to replace; otherwise the edited row is.
  StoreRule(grid_, rows_, mode_ == kAdd ? nullptr : edited_, Image);
  accept();
}

// ---- the page --------------------------------------------------------------

TPortMapPanel::TPortMapPanel(SettingsPage* page, const SettingsPageContext& context)
    : QWidget(page), mark_(context.mark) {
  setObjectName(QStringLiteral("PanelPortMap"));
  // Six column widths, one per column of PortMapCell, with the cell and compare functions that
  // fill and sort the grid.
  grid_ = MakeRuleGrid<tagPortMapCnf>(this, "SgPortMap", {80, 31, 90, 86, 110, 80}, 1123, PortMapCell, PortMapCompare);
  static const char* const names[4] = {"BtAddPortMap", "BtEditPortMap", "BtDelPortMap", "BtOnOffPortMap"};
  LayOutRulePanel(this, grid_, names, [this](int mode) { Run(mode); });
}

// Made when first needed: its edits are no controls of the page.
TFormPortMap* TPortMapPanel::Dialog() {
  // The dialog shares grid_ and rows_ by reference, so its changes land directly in the panel's
  // rows.
  if (!dialog_) dialog_ = new TFormPortMap(grid_, rows_, this);
  return dialog_;
}

void TPortMapPanel::Run(int mode) {
  // Only result 1 (the grid changed) marks the page; cancels and refusals return 2.
  if (Dialog()->Execute(mode) == 1 && mark_) mark_(128);
}

void TPortMapPanel::FillRows() {
  // The old rows are cleared first. The dialog reads the current rule again at each Execute, so it
  // keeps no pointer into the cleared rows.
  rows_.clear();
  {
    RecursiveGuard lock(Records().hMutexUsers);
    for (const auto& rule : Records().PortMapList) {
      rows_.push_back(std::make_unique<tagPortMapCnf>(*rule));
    }
  }
  ShowRules(grid_, rows_);
}

// Reads the rows in grid order through Data(i), not rows_. Each is a fresh shared copy, so the
// rules that are applied share nothing with the rows being edited.
std::vector<std::shared_ptr<tagPortMapCnf>> TPortMapPanel::RowsCopy() const {
  std::vector<std::shared_ptr<tagPortMapCnf>> rules;
  for (int i = 0; i < grid_->DataRowCount(); ++i) {
    const auto* row = static_cast<const tagPortMapCnf*>(grid_->Data(i));
    rules.push_back(std::make_shared<tagPortMapCnf>(*row));
  }
  return rules;
}

void BuildPortMapPage(SettingsPage* page, const SettingsPageContext& context) {
  auto* panel = new TPortMapPanel(page, context);
  BindRulePanel(page, panel, 0, [panel] { panel->FillRows(); });
  // The same rules in another order or spacing are no change of the section.
  auto changed = [panel] {
    // Each rule becomes a line "Name=" plus its formatted settings. The sorted lines of the rows
    // are compared with those of the live list under the lock.
    auto line = [](const std::shared_ptr<tagPortMapCnf>& r) { return r->Name + "=" + FormatPortMap(*r); };
    const auto rows = SortedRuleLines(panel->RowsCopy(), line);
    RecursiveGuard lock(Records().hMutexUsers);
    return rows != SortedRuleLines(Records().PortMapList, line);
  };
  // The save is skipped, counting as success, when nothing changed.
  page->saveRules = [panel, changed] { return !changed() || SavePortMaps(panel->RowsCopy()); };
  // A rule switched on may listen where another service or rule does.
  page->verify = [panel](const SysSettings& next) {
    const auto rows = panel->RowsCopy();
    std::vector<const tagPortMapCnf*> rules;
    for (const auto& row : rows) rules.push_back(row.get());
    // The check runs against the settings about to be applied, not the current ones. The predicate
    // picks out entries that belong to rules.
    const std::vector<ListenedPort> ports = ListenedPorts(next, rules);
    const auto clash = OwnPortClash(ports, [](const ListenedPort& p) { return p.Rule; });
    if (!clash) return true;
    TDGrid* grid = panel->Grid();
    for (int i = 0; i < grid->DataRowCount(); ++i)
      if (static_cast<tagPortMapCnf*>(grid->Data(i))->Name == ports[clash->first].Owner) grid->SetDataRow(i);
    return RefusePortTaken(grid, ports[clash->second]);
  };
  page->applyRules = [panel, changed] {
    // Rules are replaced only on a real change, so an unchanged section keeps its live records and
    // sockets.
    if (changed()) ReplacePortMaps(panel->RowsCopy());
  };
}

}  // namespace qv
