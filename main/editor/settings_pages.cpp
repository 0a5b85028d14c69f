/*
 * Builds the pages of the settings editor, each as an ordered list of bindings with three steps.
 * Fill shows the live settings in the controls. Check refuses a bad value with a message and
 * focus. Store copies the controls into the next settings and queues a profile write only for
 * values that differ from the live ones. SettingsPage runs each step over all its bindings in
 * order, and Check stops at the first refusal, so a store can rely on its value having been
 * accepted. MakeSettingsPage picks the page's builder by index, adds the port guard, relay grid or
 * export buttons that some pages need, and then connects every edit, check box and combo box to
 * the change mark with a bit telling what changed.
 */
#include "main/editor/settings_pages.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <optional>

#include "core/config/config_rules.h"
#include "core/config/config_values.h"
#include "core/records.h"
#include "core/strings.h"
#include "main/editor/filter_editor.h"
#include "main/editor/config_export.h"
#include "main/mailing/stat_mailing.h"
#include "main/editor/list_inputs.h"
#include "main/editor/portmap_page.h"
#include "main/editor/relay_page.h"
#include "main/editor/typed_text.h"
#include "main/widgets/qt_text.h"
#include "main/window/localize.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/sync.h"
#include "proxy/dialup/dialup_thread.h"
#include "proxy/listen_ports.h"
#include "proxy/listener.h"

namespace qv {

namespace {
// Texts of the refusals of ports.
enum : int { kNoHttpPortText = 2110, kTooManyHttpPortsText = 2111, kPortTakenText = 2112 };
}  // namespace

// For each clashing pair (i, j) the port owned by the page comes first in the result, with j tried
// before i; a pair where neither port is the page's own is skipped, and if no pair qualifies the
// result is empty.
std::optional<std::pair<size_t, size_t>> OwnPortClash(const std::vector<ListenedPort>& ports,
                                                       const std::function<bool(const ListenedPort&)>& own) {
  for (const auto& [i, j] : PortClashes(ports)) {
    if (own(ports[j])) return std::make_pair(j, i);
    if (own(ports[i])) return std::make_pair(i, j);
  }
  return std::nullopt;
}

bool RefusePortTaken(QWidget* control, const ListenedPort& other) {
  // A port mapping rule is named by text 1300 followed by its owner in quotes; a service is named
  // by its owner alone.
  const QString owner =
      other.Rule ? ToQt(LoadStr(1300)) + QStringLiteral(" '") + ToQt(other.Owner) + QStringLiteral("'") : ToQt(other.Owner);
  return RefuseTyped(control, ToQt(LoadStr(kPortTakenText)).arg(QString::number(other.Port), owner));
}

constexpr int kIniBusyText = 1117, kIniFailedText = 1118;

// Written: accepted silently. Kept: accepted with a note that the file was busy. Otherwise: a
// warning, and false.
bool AcceptIniWrite(QWidget* parent, bool written, bool kept) {
  if (written) return true;
  const QString file = ToQt(std::string(kIniFile));
  if (kept) {
    QMessageBox::information(parent->window(), ToQt(LoadStr(18)), ToQt(LoadStr(kIniBusyText)).arg(file));
    return true;
  }
  QMessageBox::warning(parent->window(), ToQt(LoadStr(18)), ToQt(LoadStr(kIniFailedText)) + file + QStringLiteral("'"));
  return false;
}

bool RefuseAddress(QLineEdit* edit) {
  QMessageBox::warning(edit->window(), ToQt(LoadStr(kConversionCaptionText)), ToQt(LoadStr(kConversionIpText)));
  edit->setFocus();
  return false;
}

constexpr int kMailCaptionText = 1158, kMailAddressText = 2060;

bool CheckMailAddressEdit(QLineEdit* edit) {
  // Surrounding blanks are trimmed into the edit itself before the address is tested, so the
  // trimmed text is what gets stored.
  if (const QString trimmed = edit->text().trimmed(); trimmed != edit->text()) edit->setText(trimmed);
  if (MailAddressText(FromQt(edit->text()))) return true;
  QMessageBox::warning(edit->window(), ToQt(LoadStr(kMailCaptionText)), ToQt(LoadStr(kMailAddressText)));
  edit->setFocus();
  return false;
}

namespace {

using Binding = SettingsPage::Binding;
using Writes = std::vector<ProfileWrite>;

bool RefuseField(QWidget* control, int text) { return RefuseTyped(control, ToQt(LoadStr(text))); }

// The profile key is derived from the control's object name, so renaming a control changes the key
// it writes.
std::string KeyOf(const QWidget* control) { return SysKeyOf(FromQt(control->objectName())); }

// Every write of these bindings goes to the system section.
void Put(Writes& writes, const QWidget* control, std::string value) {
  writes.push_back({std::string(kSystemSection), KeyOf(control), std::move(value)});
}

std::string Text(const QLineEdit* edit) { return FromQt(edit->text()); }

std::vector<std::string> Items(const QListWidget* list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->count(); ++i) items.push_back(FromQt(list->item(i)->text()));
  return items;
}

void ShowItems(QListWidget* list, const std::vector<std::string>& items) {
  list->clear();
  for (const std::string& item : items) list->addItem(ToQt(item));
  if (list->count() > 0) list->setCurrentRow(0);
}

// ---- the kinds of controls ----------------------------------------------

Binding Flag(QCheckBox* box, uint8_t SysSettings::*field) {
  // The file gets "1" or "0", and only when the box differs from the live value.
  return {[=](const SysSettings& s) { box->setChecked(s.*field != 0); }, [] { return true; },
          [=](SysSettings& next, const SysSettings& live, Writes& w) {
            next.*field = box->isChecked() ? 1 : 0;
            if (next.*field != live.*field) Put(w, box, next.*field ? "1" : "0");
          }};
}

// A typed text that the file keeps whole, then the control's own check.
Binding TextOf(QLineEdit* edit, std::string SysSettings::*field, std::function<bool()> check = {}) {
  // When no check is given, AcceptTyped alone decides.
  if (!check) check = [] { return true; };
  return {[=](const SysSettings& s) { edit->setText(ToQt(s.*field)); },
          [=] { return AcceptTyped(edit) && check(); },
          [=](SysSettings& next, const SysSettings& live, Writes& w) {
            next.*field = Text(edit);
            if (next.*field != live.*field) Put(w, edit, next.*field);
          }};
}

// A password is stored scrambled. Apply stores what the administrator
// typed; a field left alone takes the file's value, which may have been
// edited by hand while the program ran, but only from a whole file no other
// program is writing: a key torn by one that fills the file in place, a
// missing key or any doubt keep the running password, and nothing is
// written for it. A value written plain by hand is scrambled by the page's
// next Apply.
Binding Password(QLineEdit* edit, std::string SysSettings::*field) {
  edit->setEchoMode(QLineEdit::Password);
  auto typed = std::make_shared<bool>(false);
  // Any change of the text marks it as typed. Fill's own setText also fires textChanged, so fill
  // resets the mark afterwards and only later edits by the administrator count.
  QObject::connect(edit, &QLineEdit::textChanged, edit, [typed] { *typed = true; });
  return {[=](const SysSettings& s) {
            edit->setText(ToQt(s.*field));
            *typed = false;
          },
          [=] { return AcceptTyped(edit); },
          [=](SysSettings& next, const SysSettings& live, Writes& w) {
            const std::optional<HandPassword> hand = ReadHandPassword(KeyOf(edit));
            // The comparison base is the plain value from the file when it could be read, and the
            // running password otherwise.
            const std::string& inFile = hand ? hand->plain : live.*field;
            next.*field = *typed ? Text(edit) : inFile;
            // A hand-written value left plain in the file is written back scrambled even when it
            // is unchanged.
            if (next.*field != inFile || (hand && hand->clear)) Put(w, edit, ScramblePassword(next.*field));
          }};
}

// An integer within [low, high]; `low` may follow another control.
Binding Integer(QLineEdit* edit, int32_t SysSettings::*field, std::function<int32_t()> low, int32_t high) {
  auto value = [=] { return EditTextToInt(Text(edit)); };
  return {[=](const SysSettings& s) { edit->setText(QString::number(s.*field)); },
          [=] {
            const auto v = value();
            // The low bound is read at check time, so it can follow the state of another control.
            return v && *v >= low() && *v <= high ? true : RefuseNumber(edit);
          },
          [=](SysSettings& next, const SysSettings& live, Writes& w) {
            // Reached only after check accepted the text, so the value is present.
            next.*field = *value();
            edit->setText(QString::number(next.*field));  // an empty edit shows 0
            if (next.*field != live.*field) Put(w, edit, std::to_string(next.*field));
          }};
}
Binding Integer(QLineEdit* edit, int32_t SysSettings::*field, int32_t low = INT32_MIN, int32_t high = INT32_MAX) {
  return Integer(edit, field, [low] { return low; }, high);
}
Binding Port(QLineEdit* edit, int32_t SysSettings::*field) { return Integer(edit, field, 1, 65535); }

// A size in MB, 2 decimals; never negative.
Binding Real(QLineEdit* edit, double SysSettings::*field) {
  auto value = [=] { return EditTextToFloat(Text(edit)); };
  return {[=](const SysSettings& s) { edit->setText(ToQt(FloatToStr2(s.*field))); },
          [=] {
            const auto v = value();
            return v && *v >= 0 ? true : RefuseNumber(edit);
          },
          [=](SysSettings& next, const SysSettings& live, Writes& w) {
            // Compared as two-decimal texts, so a typed value that differs only beyond the second
            // decimal writes nothing.
            const std::string text = FloatToStr2(*value());
            next.*field = AtoF(text);
            edit->setText(ToQt(text));
            if (text != FloatToStr2(live.*field)) Put(w, edit, text);
          }};
}

Binding List(QListWidget* list, std::vector<std::string> SysSettings::*field) {
  return {[=](const SysSettings& s) { ShowItems(list, s.*field); }, [] { return true; },
          [=](SysSettings& next, const SysSettings& live, Writes& w) {
            next.*field = Items(list);
            // After Apply the first item becomes current again.
            if (list->count() > 0) list->setCurrentRow(0);
            if (next.*field != live.*field) Put(w, list, ListItemsToSysValue(next.*field));
          }};
}

// ---- building a page -------------------------------------------------------

class Builder {
 public:
  Builder(SettingsPage* page, const SettingsPageContext& context)
      : page_(page), context_(context), form_(new QFormLayout) {
    // The form sits above a stretch; widgets inserted later go before that stretch, which then
    // gives up its share of the height.
    auto* outer = new QVBoxLayout(page);
    outer->addLayout(form_);
    outer->addStretch(1);
    outer_ = outer;
  }
  QCheckBox* Check(const char* name, const QString& text) {
    auto* box = new QCheckBox(text, page_);
    box->setObjectName(QString::fromLatin1(name));
    form_->addRow(box);
    return box;
  }
  QLineEdit* Edit(const char* name, const QString& label, int limit) {
    auto* edit = new QLineEdit(page_);
    edit->setObjectName(QString::fromLatin1(name));
    LimitTyped(edit, limit);
    form_->addRow(label, edit);
    return edit;
  }
  // A list box with its add, edit and delete buttons on the right.
  QListWidget* ListWithButtons(const char* name, const char* add, const char* edit, const char* del,
                               std::function<bool(QListWidget*, int mode)> action) {
    auto* row = new QHBoxLayout;
    auto* list = new QListWidget(page_);
    list->setObjectName(QString::fromLatin1(name));
    row->addWidget(list, 1);
    auto* buttons = new QVBoxLayout;
    const char* names[] = {add, edit, del};
    const char* texts[] = {"#111", "#112", "#113"};
    for (int mode = 0; mode < 3; ++mode) {
      auto* b = new QPushButton(QString::fromLatin1(texts[mode]), page_);
      b->setObjectName(QString::fromLatin1(names[mode]));
      // Each button runs the action in its mode and marks the page only when the action reports a
      // change.
      QObject::connect(b, &QPushButton::clicked, page_, [=, mark = context_.mark] {
        if (action(list, mode)) mark(1);
      });
      buttons->addWidget(b);
    }
    buttons->addStretch(1);
    row->addLayout(buttons);
    QObject::connect(list, &QListWidget::itemDoubleClicked, page_, [=, mark = context_.mark] {
      if (action(list, 1)) mark(1);
    });
    // The list goes before the final stretch with stretch 1; the stretch, which is last again, is
    // then set to 0 so the list takes the height.
    outer_->insertLayout(outer_->count() - 1, row, 1);
    outer_->setStretch(outer_->count() - 1, 0);
    return list;
  }
  QFormLayout* Form() { return form_; }
  QVBoxLayout* Outer() { return outer_; }
  void Add(Binding b) { page_->Bindings().push_back(std::move(b)); }

 private:
  SettingsPage* page_;
  const SettingsPageContext& context_;
  QFormLayout* form_;
  QVBoxLayout* outer_;
};

bool PromptAction(QListWidget* list, int mode, int promptId, ListText kind) {
  // Delete needs no prompt; add and edit prompt with the given text id, and edit takes the current
  // item.
  if (mode == 2) return DeleteListItem(list);
  return PromptListItem(list, mode == 1, promptId, kind);
}

bool RangeAction(QListWidget* list, int mode) {
  TFormRangeA dialog(list->window());
  // The range dialog handles all three modes itself; only its result 1 counts as a change.
  return dialog.Execute(mode, list) == 1;
}

// "h:m" with blanks allowed, or the locale's short time; nothing when it is
// no time of day.
std::optional<QString> TimeOfDay(const QString& text) {
  static const QRegularExpression form(QStringLiteral("^\\s*(\\d{1,2})\\s*[:.]\\s*(\\d{1,2})\\s*$"));
  const auto m = form.match(text);
  if (!m.hasMatch()) return std::nullopt;
  const int h = m.captured(1).toInt(), min = m.captured(2).toInt();
  if (h > 23 || min > 59) return std::nullopt;
  // Each part is padded to two digits: " 9 . 5" gives "09:05", while "24:00" or "9" gives nothing.
  return QStringLiteral("%1:%2").arg(h, 2, 10, QLatin1Char('0')).arg(min, 2, 10, QLatin1Char('0'));
}

// The services' ports of a page against every other port of the gateway.
void GuardServicePorts(SettingsPage* page) {
  page->verify = [page](const SysSettings& next) {
    static const std::pair<const char*, const char*> controls[] = {
        {"HTTP", "EdHttpPort"},     {"FTP", "EdFtpPort"},          {"SMTP", "EdSmtpPort"},
        {"POP3", "EdPop3Port"},     {"SOCKS5", "EdSocks5Port"},    {"DNS", "CbEnableDns"}};
    // Rule ports have no control on the page; a service port maps to its edit, and the DNS port
    // maps to its enable box.
    auto controlOf = [page](const ListenedPort& p) -> QWidget* {
      if (p.Rule) return nullptr;
      for (const auto& [owner, name] : controls)
        if (p.Owner == owner) return page->findChild<QWidget*>(QString::fromLatin1(name));
      return nullptr;
    };
    std::vector<tagPortMapCnf> rules;
    {
      // The port map rules are copied under the records' lock, so the clash search afterwards runs
      // without holding it.
      RecursiveGuard lock(Records().hMutexUsers);
      for (const auto& r : Records().PortMapList) rules.push_back(*r);
    }
    std::vector<const tagPortMapCnf*> pointers;
    for (const tagPortMapCnf& r : rules) pointers.push_back(&r);
    const std::vector<ListenedPort> ports = ListenedPorts(next, pointers);
    const auto clash = OwnPortClash(ports, [&](const ListenedPort& p) { return controlOf(p) != nullptr; });
    // The refusal is shown on the page's own control and names the owner of the other port.
    return !clash || RefusePortTaken(controlOf(ports[clash->first]), ports[clash->second]);
  };
}

// ---- the pages -------------------------------------------------------------

void GroupsPage(Builder& b, SettingsPage* page) {
  auto* list = new QListWidget(page);
  list->setObjectName(QStringLiteral("LbGroups"));
  list->setSortingEnabled(true);
  b.Outer()->insertWidget(0, list, 1);
  b.Outer()->setStretch(b.Outer()->count() - 1, 0);
  b.Add({[=](const SysSettings&) {
           list->clear();
           // The groups are listed from the shared records under their lock, and each item keeps
           // the group's Id.
           RecursiveGuard lock(Records().hMutexUsers);
           for (const auto& g : Records().GroupsList)
             (new QListWidgetItem(ToQt(g->Name), list))->setData(Qt::UserRole, g->Id);
           if (list->count() > 0) list->setCurrentRow(0);
         },
         [] { return true; }, [](SysSettings&, const SysSettings&, Writes&) {}});
}

void InterfacesPage(Builder& b) {
  QListWidget* list = b.ListWithButtons("LbInInterface", "BtAddInterface", "BtEditInterface", "BtDelInterface",
                                        [](QListWidget* l, int mode) { return PromptAction(l, mode, 16, ListText::Address); });
  b.Add(List(list, &SysSettings::InInterfaceList));
}

void LocalServersPage(Builder& b) {
  QListWidget* list = b.ListWithButtons("LbLocalHosts", "BtAddLocalHost", "BtEditLocalHost", "BtDelLocalHost",
                                        [](QListWidget* l, int mode) { return PromptAction(l, mode, 15, ListText::AnyText); });
  b.Add(List(list, &SysSettings::LocalHostsList));
}

void ClientsPage(Builder& b) {
  QListWidget* list = b.ListWithButtons("LbUsersAddrs", "BtAddUsersAddr", "BtEditUsersAddr", "BtDelUsersAddr", RangeAction);
  // The addresses are kept as one list value in the settings and split into items for the list
  // box.
  b.Add({[=](const SysSettings& s) { ShowItems(list, SplitListValue(s.UsersAddrs)); }, [] { return true; },
         [=](SysSettings& next, const SysSettings& live, Writes& w) {
           const auto items = Items(list);
           next.UsersAddrs = ListItemsToStr(items);
           // Both sides are compared in the file's list form, so a difference only in spacing or
           // separators writes nothing.
           if (ListItemsToSysValue(items) != ListItemsToSysValue(SplitListValue(live.UsersAddrs)))
             Put(w, list, ListItemsToSysValue(items));
         }});
}

// The global URL filters live beside the settings, in the shared records.
void GlobalFilterPage(Builder& b, SettingsPage* page, const SettingsPageContext& context) {
  auto* panel = new TFilterPanel(TFilterPanel::kGlobalScope, context.mark, page);
  b.Outer()->insertWidget(0, panel, 1);
  b.Outer()->setStretch(b.Outer()->count() - 1, 0);
  auto live = [] {
    RecursiveGuard lock(Records().hMutexUsers);
    return std::make_pair(Records().GlobalFilters, Records().GlobalFiltersW);
  };
  // The strings the Apply's store built, made live once the file is written.
  auto built = std::make_shared<std::pair<std::string, std::string>>();
  // Filling shows the live deny and allow lists, with the last two arguments of Load left empty.
  b.Add({[=](const SysSettings&) {
           const auto [deny, allow] = live();
           panel->Load(deny, allow, QString(), QString());
         },
         [] { return true; },
         [=](SysSettings&, const SysSettings&, Writes& w) {
           // The strings kept in built are what the stored hook makes live after the file is
           // written.
           const auto [deny, allow] = live();
           *built = {panel->DenyString(), panel->AllowString()};
           // A list written as it stands is not read again: a long one takes a while.
           auto same = [&](bool allowList, const std::string& now, std::string_view was) {
             return TrimBlanks(now) == TrimBlanks(was) || panel->ReadsAs(allowList, was);
           };
           // Written trimmed, as every value of the editor; readers skip the blanks either way.
           if (!same(false, built->first, deny))
             w.push_back({"Filters", "Global", std::string(TrimBlanks(built->first))});
           if (!same(true, built->second, allow))
             w.push_back({"FiltersW", "Global", std::string(TrimBlanks(built->second))});
         }});
  // Takes the strings that store left in built, so it has to run after the page's store.
  page->stored = [built, live] {
    // Compiled before the lock, a long list taking a while to read, and only
    // when changed: a list assigned its own text keeps its compiled form.
    auto [deny, allow] = live();
    deny = std::move(built->first);
    allow = std::move(built->second);
    {
      RecursiveGuard lock(Records().hMutexUsers);
      std::swap(Records().GlobalFilters, deny);
      std::swap(Records().GlobalFiltersW, allow);
    }
    // The lists taken out are freed here, after the lock: a long one takes a while.
  };
}


// The HTTP ports as the listener reads them (HttpPortItem): every item a
// port, at most kMaxHttpPorts of them, and one at least while HTTP is on.
// Blank items at the end (a list value's final "; ") end the list.
bool CheckHttpPorts(QLineEdit* ports, const QCheckBox* enable) {
  const std::string list = Text(ports);
  std::vector<std::string> items;
  for (size_t pos = 0;;) {
    const size_t end = list.find(';', pos);
    // Each piece between semicolons is trimmed; the last piece runs to the end of the text.
    items.emplace_back(TrimBlanks(std::string_view(list).substr(pos, end - pos)));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  while (!items.empty() && items.back().empty()) items.pop_back();
  // For example, "80; 8080; " leaves two items once the empty last one is dropped. An empty list
  // is accepted only while HTTP is off.
  if (items.empty()) return enable->isChecked() ? RefuseField(ports, kNoHttpPortText) : true;
  if (items.size() > static_cast<size_t>(kMaxHttpPorts)) return RefuseField(ports, kTooManyHttpPortsText);
  for (size_t i = 0; i < items.size(); ++i) {
    // Each port is read back by index, the same way the listener reads it, and an item that is not
    // a port is refused with its own text.
    const int port = HttpPortItem(list, static_cast<int>(i));
    if (port < 1 || port > 65535) return RefuseNumberText(ports, ToQt(items[i]));
  }
  return true;
}

void HttpPage(Builder& b) {
  QCheckBox* enable = b.Check("CbEnableHTTP", QStringLiteral("Включить HTTP-прокси"));
  QLineEdit* ports = b.Edit("EdHttpPort", QStringLiteral("Порты (через ';'):"), kListLength);
  QCheckBox* parent = b.Check("CbEnableParentProxy", QStringLiteral("Вышестоящий прокси-сервер"));
  QLineEdit* ip = b.Edit("EdCascadeIP", QStringLiteral("Адрес прокси:"), kHostLength);
  QLineEdit* port = b.Edit("EdCascadePort", QStringLiteral("Порт прокси:"), kNumberLength);
  QCheckBox* auth = b.Check("CbEnableParentProxyAut", QStringLiteral("Авторизация на вышестоящем прокси"));
  QLineEdit* user = b.Edit("EdParentProxyUser", QStringLiteral("Пользователь:"), kNameLength);
  QLineEdit* password = b.Edit("EdParentProxyPassword", QStringLiteral("Пароль:"), kNameLength);
  QCheckBox* ftp = b.Check("CbEnableFtpHttp", QStringLiteral("FTP через HTTP"));

  b.Add(Flag(enable, &SysSettings::EnableHTTP));
  b.Add(TextOf(ports, &SysSettings::HttpPort, [=] { return CheckHttpPorts(ports, enable); }));
  b.Add(Flag(parent, &SysSettings::EnableParentProxy));
  b.Add({[=](const SysSettings& s) {
           // An invalid address, or 0 while the parent proxy is off, shows as an empty edit.
           const bool none = s.CascadeIP == kInvalidIp || (!s.EnableParentProxy && s.CascadeIP == 0);
           ip->setText(none ? QString() : ToQt(net::FormatAddress(s.CascadeIP)));
         },
         [=] { return EditTextToIp(Text(ip)) != kInvalidIp ? true : RefuseAddress(ip); },
         [=](SysSettings& next, const SysSettings& live, Writes& w) {
           // The check has already accepted the text as an address, and 0 stands for none.
           const uint32_t v = EditTextToIp(Text(ip));
           // As the file reads it back: 0.0.0.0 is no address, shown empty as
           // the page's next filling shows it (also when a later check refuses).
           ip->setText(v == 0 ? QString() : ToQt(net::FormatAddress(v)));
           next.CascadeIP = v == 0 ? kInvalidIp : v;
           if (next.CascadeIP != live.CascadeIP) Put(w, ip, net::FormatAddress(v));
         }});
  // No port is needed while there is no parent proxy.
  b.Add(Integer(port, &SysSettings::CascadePort, [=] { return parent->isChecked() ? 1 : 0; }, 65535));
  b.Add(Flag(auth, &SysSettings::EnableParentProxyAut));
  b.Add(TextOf(user, &SysSettings::ParentProxyUser));
  b.Add(Password(password, &SysSettings::ParentProxyPassword));
  b.Add(Flag(ftp, &SysSettings::EnableFtpHttp));
}

void FtpPage(Builder& b) {
  QCheckBox* enable = b.Check("CbEnableFtp", QStringLiteral("Включить FTP-прокси"));
  QLineEdit* port = b.Edit("EdFtpPort", QStringLiteral("Порт:"), kNumberLength);
  b.Add(Flag(enable, &SysSettings::EnableFtp));
  b.Add(Port(port, &SysSettings::FtpPort));
}

void MailPage(Builder& b) {
  QCheckBox* enable = b.Check("CbEnablePost", QStringLiteral("Включить почтовый прокси (SMTP, POP3)"));
  QLineEdit* smtp = b.Edit("EdSmtpPort", QStringLiteral("Порт SMTP:"), kNumberLength);
  QLineEdit* pop3 = b.Edit("EdPop3Port", QStringLiteral("Порт POP3:"), kNumberLength);
  QLineEdit* limiter = b.Edit("EdPostLimiter", QStringLiteral("Разделитель логина и адреса:"), kNameLength);
  b.Add(Flag(enable, &SysSettings::EnablePost));
  b.Add(Port(smtp, &SysSettings::SmtpPort));
  b.Add(Port(pop3, &SysSettings::Pop3Port));
  b.Add(TextOf(limiter, &SysSettings::PostLimiter));
}

void Socks5Page(Builder& b) {
  QCheckBox* enable = b.Check("CbEnableSocks5", QStringLiteral("Включить SOCKS5"));
  QLineEdit* port = b.Edit("EdSocks5Port", QStringLiteral("Порт:"), kNumberLength);
  b.Add(Flag(enable, &SysSettings::EnableSocks5));
  b.Add(Port(port, &SysSettings::Socks5Port));
}

void DnsPage(Builder& b, SettingsPage* page) {
  QCheckBox* enable = b.Check("CbEnableDns", QStringLiteral("Включить DNS"));
  QLineEdit* servers = b.Edit("EdDnsServer", QStringLiteral("DNS-серверы (через ';'):"), kListLength);
  QCheckBox* cache = b.Check("CbEnableCachDns", QStringLiteral("Кэшировать ответы"));
  QCheckBox* hosts = b.Check("CbEnableHostsDns", QStringLiteral("Использовать файл HOSTS"));
  auto* hostsRow = new QHBoxLayout;
  auto* hostsFile = new QLineEdit(page);
  hostsFile->setObjectName(QStringLiteral("EdHostsFileName"));
  hostsFile->setAccessibleName(QStringLiteral("Файл HOSTS"));
  LimitTyped(hostsFile, kPathLength);
  auto* edit = new QPushButton(QStringLiteral("..."), page);
  edit->setObjectName(QStringLiteral("BtEditHosts"));
  edit->setFixedWidth(32);
  QObject::connect(edit, &QPushButton::clicked, page, [hostsFile] { BtEditHostsClick(hostsFile); });
  hostsRow->addWidget(hostsFile, 1);
  hostsRow->addWidget(edit);
  b.Form()->addRow(QStringLiteral("Файл HOSTS:"), hostsRow);
  QLineEdit* suffix = b.Edit("EdDomainSuffix", QStringLiteral("Суффикс домена:"), kHostLength);

  b.Add(Flag(enable, &SysSettings::EnableDns));
  // Every item must be an address: the forwarder sends to each in turn.
  b.Add(TextOf(servers, &SysSettings::DnsServer, [=] {
    for (const std::string& item : SplitListValue(Text(servers))) {
      const uint32_t ip = net::InetAddr(item);
      if (ip == kInvalidIp || ip == 0) return RefuseAddress(servers);
    }
    return true;
  }));
  b.Add(Flag(cache, &SysSettings::EnableCachDns));
  b.Add(Flag(hosts, &SysSettings::EnableHostsDns));
  b.Add(TextOf(hostsFile, &SysSettings::HostsFileName));
  b.Add(TextOf(suffix, &SysSettings::DomainSuffix));
}

void CachePage(Builder& b) {
  QCheckBox* enable = b.Check("CbEnableCach", QStringLiteral("Включить кэш"));
  QLineEdit* hours = b.Edit("EdCachTimeStored", QStringLiteral("Время хранения (часов):"), kNumberLength);
  QLineEdit* size = b.Edit("EdCachSizeMax", QStringLiteral("Размер кэша (Мб):"), kNumberLength);
  QLineEdit* length = b.Edit("EdCachLengthMax", QStringLiteral("Макс. размер объекта (Мб):"), kNumberLength);
  QCheckBox* local = b.Check("CbCachLocalHosts", QStringLiteral("Кэшировать локальные серверы"));
  QCheckBox* cookie = b.Check("CbCachCookie", QStringLiteral("Кэшировать запросы с Cookie"));
  QCheckBox* params = b.Check("CbCachGetWithPar", QStringLiteral("Кэшировать GET с параметрами"));
  QCheckBox* ftpDir = b.Check("CbCachFtpDir", QStringLiteral("Кэшировать списки FTP"));
  QCheckBox* offline = b.Check("CbCachOffline", QStringLiteral("Работа без соединения (offline)"));
  b.Add(Flag(enable, &SysSettings::EnableCach));
  // The hours start at 0, with no upper bound beyond the integer range.
  b.Add(Integer(hours, &SysSettings::CachTimeStored, 0));
  b.Add(Real(size, &SysSettings::CachSizeMax));
  b.Add(Real(length, &SysSettings::CachLengthMax));
  b.Add(Flag(local, &SysSettings::CachLocalHosts));
  b.Add(Flag(cookie, &SysSettings::CachCookie));
  b.Add(Flag(params, &SysSettings::CachGetWithPar));
  b.Add(Flag(ftpDir, &SysSettings::CachFtpDir));
  b.Add(Flag(offline, &SysSettings::CachOffline));
}

void MailingPage(Builder& b) {
  QLineEdit* name = b.Edit("EdNameAdmin", QStringLiteral("Имя администратора:"), kNameLength);
  QLineEdit* server = b.Edit("EdSpamServer", QStringLiteral("SMTP-сервер:"), kHostLength);
  QLineEdit* port = b.Edit("EdSpamPort", QStringLiteral("Порт:"), kNumberLength);
  QLineEdit* mail = b.Edit("EdEMailAdmin", QStringLiteral("E-Mail администратора:"), kHostLength);
  QLineEdit* time = b.Edit("EdSpamTime", QStringLiteral("Время рассылки:"), kNumberLength);
  b.Add(TextOf(name, &SysSettings::NameAdmin));
  b.Add(TextOf(server, &SysSettings::SpamServer));
  b.Add(Port(port, &SysSettings::SpamPort));
  b.Add(TextOf(mail, &SysSettings::EMailAdmin, [=] { return CheckMailAddressEdit(mail); }));
  // A time that is none: a beep and the focus, no box.
  Binding spam = TextOf(time, &SysSettings::SpamTime, [=] {
    // Only the h:m form is tested, on the edit's own text.
    if (TimeOfDay(time->text())) return true;
    QApplication::beep();
    time->setFocus();
    return false;
  });
  auto store = spam.store;
  spam.store = [=](SysSettings& next, const SysSettings& live, Writes& w) {
    // The accepted time is rewritten in its padded form before the base store runs, so "9.5" is
    // saved as "09:05".
    time->setText(*TimeOfDay(time->text()));
    store(next, live, w);
  };
  b.Add(std::move(spam));
}

void DialUpPage(Builder& b, SettingsPage* page, const SettingsPageContext& context) {
  auto* combo = new QComboBox(page);
  combo->setObjectName(QStringLiteral("CoDialUpConnection"));
  auto* failure = new QLabel(page);
  failure->setObjectName(QStringLiteral("LabelRasFailure"));
  failure->setWordWrap(true);
  failure->hide();
  QCheckBox* enable = b.Check("CbEnableDialUp", QStringLiteral("Включить дозвон по требованию"));
  b.Form()->addRow(QStringLiteral("Соединение:"), combo);
  QLineEdit* user = b.Edit("EdDialUpUser", QStringLiteral("Пользователь:"), kNameLength);
  QLineEdit* password = b.Edit("EdDialUpPassword", QStringLiteral("Пароль:"), kNameLength);
  QCheckBox* necessity = b.Check("CbDialUpCheckNecessity", QStringLiteral("Проверять необходимость соединения"));
  QLineEdit* wait = b.Edit("EdDialUpWaitRepet", QStringLiteral("Повтор через (сек):"), kNumberLength);
  QLineEdit* idle = b.Edit("EdDialUpIdleTime", QStringLiteral("Разъединять при простое (сек):"), kNumberLength);
  b.Form()->addRow(failure);
  TDialUpThread* dialUp = context.dialUp;

  // The dial-up flag's binding gets its own fill, which also loads the connection names; its check
  // and store remain those of Flag.
  Binding flag = Flag(enable, &SysSettings::EnableDialUp);
  // The entries first. With the configured one missing nothing is dialled
  // until an entry is chosen and applied: the live setting goes off (the
  // file keeps its value) and the box shows it off.
  flag.fill = [=](const SysSettings& s) {
    std::vector<std::string> names;
    // With no dial-up thread, or when the entries cannot be read, the combo stays empty and text
    // 990 is shown.
    const bool loaded = dialUp && dialUp->GetRasEntries(names);
    failure->setText(loaded ? QString() : ToQt(LoadStr(990)));
    failure->setVisible(!loaded);
    combo->clear();
    for (const std::string& n : names) combo->addItem(ToQt(n));
    // The configured name must match an entry exactly, including case; without a match no entry is
    // selected.
    combo->setCurrentIndex(combo->findText(ToQt(s.DialUpConnection), Qt::MatchExactly | Qt::MatchCaseSensitive));
    // Only the running settings change, as a new copy published by SetSettings; nothing is written
    // to the file here.
    if (combo->currentIndex() < 0 && Settings()->EnableDialUp) {
      auto next = std::make_shared<SysSettings>(*Settings());
      next->EnableDialUp = 0;
      SetSettings(std::move(next));
    }
    // The box shows as off when no entry matched, so a later Apply stores the flag as off.
    enable->setChecked(s.EnableDialUp && combo->currentIndex() >= 0);
  };
  b.Add(std::move(flag));
  b.Add({[](const SysSettings&) {}, [] { return true; },
         [=](SysSettings& next, const SysSettings& live, Writes& w) {
           // No selection stores an empty connection name.
           next.DialUpConnection = combo->currentIndex() < 0 ? std::string() : FromQt(combo->currentText());
           if (next.DialUpConnection != live.DialUpConnection) Put(w, combo, next.DialUpConnection);
         }});
  b.Add(TextOf(user, &SysSettings::DialUpUser));
  b.Add(Password(password, &SysSettings::DialUpPassword));
  b.Add(Flag(necessity, &SysSettings::DialUpCheckNecessity));
  // The wait time and the idle time may be 0 but not negative.
  b.Add(Integer(wait, &SysSettings::DialUpWaitRepet, 0));
  b.Add(Integer(idle, &SysSettings::DialUpIdleTime, 0));
}

void MorePage(Builder& b, SettingsPage* page) {
  QLineEdit* correct = b.Edit("EdCorrectTraffic", QStringLiteral("Коррекция трафика (%):"), kNumberLength);
  QLineEdit* day = b.Edit("EdDayOfMontCalc", QStringLiteral("День начала учетного месяца:"), kNumberLength);
  QLineEdit* keep = b.Edit("EdStoreLogs", QStringLiteral("Хранить журналы (дней, 0 - все):"), kNumberLength);
  auto* backgroundRow = new QHBoxLayout;
  auto* background = new QLineEdit(page);
  background->setObjectName(QStringLiteral("EdBackground"));
  background->setAccessibleName(QStringLiteral("Фоновый рисунок"));
  LimitTyped(background, kPathLength);
  auto* choose = new QPushButton(QStringLiteral("..."), page);
  choose->setObjectName(QStringLiteral("BtBackground"));
  choose->setFixedWidth(32);
  backgroundRow->addWidget(background, 1);
  backgroundRow->addWidget(choose);
  b.Form()->addRow(QStringLiteral("Фоновый рисунок:"), backgroundRow);
  QLineEdit* password = b.Edit("EdPasswordAdmin", QStringLiteral("Пароль администратора:"), kNameLength);
  QLineEdit* confirm = b.Edit("EdPasswordAdmin1", QStringLiteral("Подтверждение пароля:"), kNameLength);
  confirm->setEchoMode(QLineEdit::Password);

  // The picture only fills the edit; Apply loads it.
  QObject::connect(choose, &QPushButton::clicked, page, [=] {
    QString filter = ToQt(LoadStr(1159));
    // Only the text before the first '|' of text 1159 is used as the dialog's filter.
    filter = filter.left(filter.indexOf(u'|'));
    // The file dialog starts at backgrnd.bmp in the program's directory.
    const QString file = QFileDialog::getOpenFileName(
        page->window(), QString(), ToQt(paths::ExeDir()) + QStringLiteral("/backgrnd.bmp"), filter);
    if (!file.isEmpty()) background->setText(file);
  });

  b.Add(Integer(correct, &SysSettings::CorrectTraffic));
  b.Add(Integer(day, &SysSettings::DayOfMontCalc));
  b.Add(Integer(keep, &SysSettings::StoreLogs, 0));
  b.Add(TextOf(background, &SysSettings::Background));
  Binding admin = Password(password, &SysSettings::PasswordAdmin);
  // The confirmation is set to the filled password, so a page left untouched passes the
  // comparison.
  admin.fill = [=, fill = admin.fill](const SysSettings& s) {
    fill(s);
    confirm->setText(password->text());
  };
  admin.check = [=, typed = admin.check] {
    // The password's own check runs first; then the two edits must match, or text 1184 is shown
    // and the password edit is focused.
    if (!typed()) return false;
    if (password->text() == confirm->text()) return true;
    password->setFocus();
    QMessageBox::information(page->window(), ToQt(LoadStr(18)), ToQt(LoadStr(1184)));
    return false;
  };
  b.Add(std::move(admin));

  // Fewer days kept deletes logs at once: ask first.
  page->confirm = [=](const SysSettings& live) {
    const int32_t days = *EditTextToInt(Text(keep));
    // No question is asked for 0 or less, or when the live count is nonzero and the new count is
    // not smaller. With 30 days live, 40 passes and 10 asks. When KeepLogDays is 0, any positive
    // count asks.
    if (days <= 0 || (live.KeepLogDays() != 0 && days >= live.KeepLogDays())) return true;
    const QString text = QStringLiteral("Журналы старше %1 дн. будут удалены. Продолжить?").arg(days);
    return QMessageBox::question(page->window(), ToQt(LoadStr(18)), text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
  };
}

}  // namespace

SettingsPage::SettingsPage(int index, QWidget* parent) : QWidget(parent), index_(index) {}

void SettingsPage::Fill(const SysSettings& live) {
  for (Binding& b : bindings_) b.fill(live);
}

bool SettingsPage::Check() {
  // The first refusal stops the check, and the controls after it are not checked.
  for (Binding& b : bindings_)
    if (!b.check()) return false;
  return true;
}

void SettingsPage::Store(SysSettings& next, const SysSettings& live, std::vector<ProfileWrite>& writes) {
  // Every binding stores and appends its own writes; the comparison with the live value happens
  // inside each binding.
  for (Binding& b : bindings_) b.store(next, live, writes);
}

// Bits of the change mark for particular edits; any other edit gives 1.
int32_t ChangeBitOfEdit(const QString& name) {
  static const std::pair<const char*, int32_t> bits[] = {{"EdHttpPort", 4},     {"EdFtpPort", 8},
                                                         {"EdSmtpPort", 16},    {"EdPop3Port", 32},
                                                         {"EdSocks5Port", 64},  {"EdBackground", 256},
                                                         {"EdStoreLogs", 512}};
  for (const auto& [n, bit] : bits)
    if (name == QLatin1String(n)) return bit;
  return 1;
}

int32_t ChangeBitOfCheckBox(const QString& name) {
  // The mail box gives 48, the SMTP bit 16 and the POP3 bit 32 together; both traffic boxes share
  // bit 2.
  static const std::pair<const char*, int32_t> bits[] = {{"CbEnableHTTP", 4},  {"CbEnableFtp", 8},
                                                         {"CbEnablePost", 48}, {"CbEnableSocks5", 64},
                                                         {"CbReqTrafic", 2},   {"CbAnsTrafic", 2}};
  for (const auto& [n, bit] : bits)
    if (name == QLatin1String(n)) return bit;
  return 1;
}

SettingsPage* MakeSettingsPage(int index, const SettingsPageContext& context, QWidget* parent) {
  // The object names follow the page index, so the index must lie between 0 and 14.
  static const char* const names[] = {"TabConfGroups", "TabConfInterface", "TabConfServers", "TabConfClient",
                                      "TabConfFilter", "TabConfHTTP",      "TabConfFTP",     "TabConfSmtp",
                                      "TabSocks5",     "TabDns",           "TabConfPortMap", "TabConfCach",
                                      "TabConfSpam",   "TabDialUp",        "TConfAdd"};
  auto* page = new SettingsPage(index, parent);
  page->setObjectName(QString::fromLatin1(names[index]));
  // The Builder gives every page its form and stretch, including the port map page, which builds
  // its own content.
  Builder b(page, context);
  switch (index) {
    case 0: GroupsPage(b, page); break;
    case 1: InterfacesPage(b); break;
    case 2: LocalServersPage(b); break;
    case 3: ClientsPage(b); break;
    case 4: GlobalFilterPage(b, page, context); break;
    case 5: HttpPage(b); break;
    case 6: FtpPage(b); break;
    case 7: MailPage(b); break;
    case 8: Socks5Page(b); break;
    case 9: DnsPage(b, page); break;
    case 11: CachePage(b); break;
    case 12: MailingPage(b); break;
    case 13: DialUpPage(b, page, context); break;
    case 14: MorePage(b, page); break;
    case 10: BuildPortMapPage(page, context); break;
    default: break;
  }
  // Pages 5 to 9, HTTP through DNS, own service ports, so they check them against every other port
  // of the gateway.
  if (index >= 5 && index <= 9) GuardServicePorts(page);
  if (index == 7) BuildRelayGrid(page, context);
  if (index == 14) BuildExportButtons(page, context);
  // Every edit and check box marks the page; the password confirmation alone does not.
  for (QLineEdit* edit : page->findChildren<QLineEdit*>()) {
    if (edit->objectName() == QStringLiteral("EdPasswordAdmin1")) continue;
    const int32_t bit = ChangeBitOfEdit(edit->objectName());
    // These connections are made after all the builders have run, so they cover every edit present
    // on the page by now.
    QObject::connect(edit, &QLineEdit::textChanged, page, [mark = context.mark, bit] { mark(bit); });
  }
  for (QCheckBox* box : page->findChildren<QCheckBox*>()) {
    const int32_t bit = ChangeBitOfCheckBox(box->objectName());
    QObject::connect(box, &QCheckBox::toggled, page, [mark = context.mark, bit] { mark(bit); });
  }
  for (QComboBox* combo : page->findChildren<QComboBox*>())
    QObject::connect(combo, &QComboBox::currentIndexChanged, page, [mark = context.mark] { mark(1); });
  return page;
}

}  // namespace qv
