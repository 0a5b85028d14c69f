/*
 * Builds the group and user pages of the editor and moves a record between their controls, the
 * file and the live records. Each page is a QTabWidget whose tabs are made by the helpers below.
 * ShowGroupPage and ShowUserPage copy a record into EditGroup or EditUser and fill the controls,
 * and edits then call the context's mark. ApplyGroupPage and ApplyUserPage check the controls,
 * build the next record, write its keys in one batch through WriteOrSay, and store into the live
 * records only once that write is accepted. The buttons that copy group limits to users read the
 * live group under hMutexUsers, write the users' [Users] lines, and only then change the live
 * users, telling the owner through EntityPageContext's callbacks.
 */
#include "main/editor/group_user_pages.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTabWidget>
#include <QVBoxLayout>
#include <array>
#include <map>
#include <optional>

#include "core/config/config_values.h"
#include "core/config/config_users.h"
#include "core/iprange.h"
#include "core/strings.h"
#include "main/editor/dialog_buttons.h"
#include "main/editor/differs_mark.h"
#include "main/editor/filter_editor.h"
#include "main/editor/group_user_edit.h"
#include "main/editor/list_inputs.h"
#include "main/editor/restrictions_dialog.h"
#include "main/editor/schedule_grid.h"
#include "main/editor/settings_pages.h"
#include "main/editor/typed_text.h"
#include "main/mailing/stat_mailing.h"
#include "main/widgets/qt_text.h"
#include "platform/net.h"
#include "platform/sync.h"

namespace qv {

namespace {

// Tab indexes. The user page has general 0, schedule 1, addresses 2, filter 3 and limits 4. The
// group page has general 0, the same three shared tabs, traffic 4 and limits 5.
constexpr int kLimitsOfUser = 4, kTrafficOfGroup = 4, kLimitsOfGroup = 5;

// The six limits in page order and the fields they edit.
constexpr std::array<double conf_user::*, 6> kUserLimits = {&conf_user::MaxMonthMin, &conf_user::MaxMonthMb,
                                                            &conf_user::MaxDayMin,   &conf_user::MaxDayMb,
                                                            &conf_user::SpeedNorm,   &conf_user::SpeedEx};
constexpr std::array<double tagGroupUsers::*, 6> kGroupLimits = {
    &tagGroupUsers::MaxMonthMin, &tagGroupUsers::MaxMonthMb, &tagGroupUsers::MaxDayMin,
    &tagGroupUsers::MaxDayMb,    &tagGroupUsers::SpeedNorm,  &tagGroupUsers::SpeedEx};
constexpr const char* kLimitLabels[6] = {"Минут в месяц:", "Мб в месяц:", "Минут в день:", "Мб в день:",
                                         "Скорость, Кб/сек:", "Скорость после лимита, Кб/сек:"};

QWidget* Tab(QTabWidget* tabs, const char* name, const QString& text) {
  auto* page = new QWidget(tabs);
  page->setObjectName(QString::fromLatin1(name));
  tabs->addTab(page, text);
  return page;
}

QLineEdit* Edit(QWidget* parent, QFormLayout* form, const char* name, const QString& label, int limit) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QString::fromLatin1(name));
  LimitTyped(e, limit);
  form->addRow(label, e);
  return e;
}

QCheckBox* Check(QWidget* parent, const char* name, const QString& text) {
  auto* b = new QCheckBox(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  return b;
}

QPushButton* Button(QWidget* parent, const char* name, const QString& text) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  return b;
}

// A number of an edit, never negative: the refusal turns to the edit's tab,
// focuses it and says so.
std::optional<double> NumberOf(QLineEdit* edit, QTabWidget* tabs, int tab, bool integer = false) {
  std::optional<double> v;
  if (integer) {
    if (auto i = EditTextToInt(FromQt(edit->text()))) v = *i;
  } else {
    v = EditTextToFloat(FromQt(edit->text()));
  }
  // Zero is accepted. A negative number is refused the same way as text that does not convert.
  if (v && *v >= 0) return v;
  tabs->setCurrentIndex(tab);
  edit->setFocus();
  QMessageBox::warning(edit->window(), ToQt(LoadStr(kConversionCaptionText)),
                       QStringLiteral("\"") + edit->text() + QStringLiteral("\"- ") +
                           ToQt(LoadStr(kConversionNumberText)));
  return std::nullopt;
}

// Read as stored: the value rounded to its decimals.
double Rounded(double v, int decimals) { return AtoF(FloatToStrTrim(decimals, v)); }

// A list box of ranges with its three buttons, on its own tab.
QListWidget* RangeList(QWidget* tab, const char* list, const char* add, const char* edit, const char* del,
                       const std::function<void(int32_t)>& mark) {
  auto* row = new QHBoxLayout(tab);
  auto* lb = new QListWidget(tab);
  lb->setObjectName(QString::fromLatin1(list));
  row->addWidget(lb, 1);
  auto* buttons = new QVBoxLayout;
  const char* names[] = {add, edit, del};
  // Modes 0, 1 and 2 go to TFormRangeA::Execute in the order of the add, edit and delete names. A
  // result of 1 marks the page with bit 1.
  for (int mode = 0; mode < 3; ++mode) {
    QPushButton* b = Button(tab, names[mode], QStringLiteral("#%1").arg(111 + mode));
    QObject::connect(b, &QPushButton::clicked, tab, [lb, mode, mark] {
      TFormRangeA dialog(lb->window());
      if (dialog.Execute(mode, lb) == 1) mark(1);
    });
    buttons->addWidget(b);
  }
  // A double click acts like the edit button, mode 1.
  QObject::connect(lb, &QListWidget::itemDoubleClicked, tab, [lb, mark] {
    TFormRangeA dialog(lb->window());
    if (dialog.Execute(1, lb) == 1) mark(1);
  });
  buttons->addStretch(1);
  row->addLayout(buttons);
  return lb;
}

void ShowList(QListWidget* list, std::string_view value) {
  // Cleared first so a page shown again does not keep the previous record's rows. The first row
  // becomes current when there is any.
  list->clear();
  for (const std::string& item : SplitListValue(value)) list->addItem(ToQt(item));
  if (list->count() > 0) list->setCurrentRow(0);
}

std::string ListValue(const QListWidget* list) {
  // The reverse of ShowList: the rows in list order, joined by ListItemsToStr into the stored
  // value.
  std::vector<std::string> items;
  for (int i = 0; i < list->count(); ++i) items.push_back(FromQt(list->item(i)->text()));
  return ListItemsToStr(items);
}

// The schedule tab: the grid and its all/none buttons.
TScheduleGrid* ScheduleTab(QWidget* tab, const char* grid, const char* all, const char* none,
                           const std::function<void(int32_t)>& mark) {
  auto* layout = new QVBoxLayout(tab);
  auto* g = new TScheduleGrid(tab);
  g->setObjectName(QString::fromLatin1(grid));
  // The grid's own change callback marks the page. Its buttons only call SetAll and do not mark it
  // themselves.
  g->OnChanged = [mark] { mark(1); };
  layout->addWidget(g, 1);
  auto* row = new QHBoxLayout;
  QPushButton* sel = Button(tab, all, QStringLiteral("#142"));
  QPushButton* unsel = Button(tab, none, QStringLiteral("#143"));
  QObject::connect(sel, &QPushButton::clicked, tab, [g] { g->SetAll(true); });
  QObject::connect(unsel, &QPushButton::clicked, tab, [g] { g->SetAll(false); });
  row->addWidget(sel);
  row->addWidget(unsel);
  row->addStretch(1);
  layout->addLayout(row);
  return g;
}

// Every edit, check box and combo box of the page marks it.
void MarkOnEdits(QWidget* page, const std::function<void(int32_t)>& mark, const bool* filling) {
  // findChildren searches the whole tree, so edits inside the filter panel and nested layouts are
  // watched too. Only controls that exist at this call are connected. `filling` points at a flag
  // the page holds true while it fills its controls, and no change marks the page while it is
  // true.
  for (QLineEdit* e : page->findChildren<QLineEdit*>())
    QObject::connect(e, &QLineEdit::textChanged, page, [mark, filling] {
      if (!*filling) mark(1);
    });
  for (QCheckBox* b : page->findChildren<QCheckBox*>()) {
    // A check box marks with the bit ChangeBitOfCheckBox gives for its object name. Edits and
    // radio buttons mark with bit 1.
    const int32_t bit = ChangeBitOfCheckBox(b->objectName());
    QObject::connect(b, &QCheckBox::toggled, page, [mark, bit, filling] {
      if (!*filling) mark(bit);
    });
  }
  for (QRadioButton* b : page->findChildren<QRadioButton*>())
    QObject::connect(b, &QRadioButton::toggled, page, [mark, filling] {
      if (!*filling) mark(1);
    });
}

// A combo box that TintControl tints shows the tint as plainly as an edit
// does: a closed combo is drawn as a button, whose face the style pales.
class TintedCombo : public QComboBox {
 public:
  using QComboBox::QComboBox;

 protected:
  void paintEvent(QPaintEvent* event) override {
    // Untinted, the combo box paints as usual. Tinted, the frame is drawn, the edit-field area is
    // filled with the palette's Base colour, and the label is drawn over that fill.
    if (!property("qvTinted").toBool()) return QComboBox::paintEvent(event);
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    painter.fillRect(field, palette().color(QPalette::Base));
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
  }
};

// A typed text the file keeps whole (TypedTextFault, or another check of
// its kind), else its tab shown and the refusal said.
bool AcceptTypedOn(QTabWidget* tabs, int tab, QLineEdit* edit,
                   QString (*faultOf)(const QString&, const QString&) = nullptr) {
  // A given check is called with the field's name and text. Otherwise TypedTextFault looks at the
  // edit itself.
  const QString fault = faultOf ? faultOf(FieldName(edit), edit->text()) : TypedTextFault(edit);
  if (fault.isEmpty()) return true;
  // The tab is turned before RefuseTyped, so the edit it reports on is visible. Its result becomes
  // the caller's.
  tabs->setCurrentIndex(tab);
  return RefuseTyped(edit, fault);
}

bool WriteOrSay(QWidget* parent, const std::vector<ProfileWrite>& writes) {
  bool kept = false;
  // WriteProfileBatch fills `kept`. AcceptIniWrite weighs it with the result, and its answer
  // decides whether the caller goes on to change the live records.
  const bool written = WriteProfileBatch(writes, kIniFile, &kept);
  return AcceptIniWrite(parent, written, kept);
}

void Refuse(QWidget* parent, int caption, const QString& text) {
  QMessageBox::warning(parent->window(), ToQt(LoadStr(caption)), text);
}

bool Ask(QWidget* parent, const QString& text, QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
         QMessageBox::Icon icon = QMessageBox::Question) {
  QMessageBox box(icon, ToQt(LoadStr(18)), text, buttons, parent->window());
  const int answer = box.exec();
  // Yes or Ok counts as consent, so one helper serves both Yes/No and Ok/Cancel boxes. Any other
  // answer, a closed box included, counts as refusal.
  return answer == QMessageBox::Yes || answer == QMessageBox::Ok;
}

// The schedule, client-address and filter tabs, alike on both pages but for
// their names.
void SharedTabs(QTabWidget* pages, bool group, const std::function<void(int32_t)>& mark, TScheduleGrid*& schedule,
                QListWidget*& addrs, TFilterPanel*& filters) {
  // Row 0 is the user page and row 1 the group page. Each row holds the schedule tab, grid, select
  // and unselect buttons, the address tab, its list and three buttons, then the filter tab.
  static const char* const names[2][10] = {
      {"TabScheduleU", "SGSchedule", "BtScheduleSel", "BtScheduleUnsel", "TabAddrU", "LbUserAddrs", "BtAddUserAddr",
       "BtEditUserAddr", "BtDelUserAddr", "TabFilterSheetU"},
      {"TabScheduleG", "SGScheduleG", "BtScheduleGSel", "BtScheduleGUnsel", "TabAddrG", "LbUserAddrsG",
       "BtAddUserAddrG", "BtEditUserAddrG", "BtDelUserAddrG", "TabFilterSheetG"}};
  const char* const* n = names[group ? 1 : 0];
  schedule = ScheduleTab(Tab(pages, n[0], QStringLiteral("Расписание")), n[1], n[2], n[3], mark);
  addrs = RangeList(Tab(pages, n[4], QStringLiteral("Адреса")), n[5], n[6], n[7], n[8], mark);
  QWidget* filterTab = Tab(pages, n[9], QStringLiteral("Фильтр"));
  // The panel's scope follows the page. The same mark reaches it as the other tabs.
  filters = new TFilterPanel(group ? TFilterPanel::kGroupScope : TFilterPanel::kUserScope, mark, filterTab);
  (new QVBoxLayout(filterTab))->addWidget(filters);
}

// The page and its page control filling it.
QTabWidget* PageControl(QWidget* page, const char* pageName, const char* controlName) {
  page->setObjectName(QString::fromLatin1(pageName));
  auto* outer = new QVBoxLayout(page);
  // No margins, so the tab widget fills the whole page.
  outer->setContentsMargins(0, 0, 0, 0);
  auto* tabs = new QTabWidget(page);
  tabs->setObjectName(QString::fromLatin1(controlName));
  outer->addWidget(tabs);
  return tabs;
}

}  // namespace

// ---- the group page ---------------------------------------------------------

TGroupPage::TGroupPage(EntityPageContext context, QWidget* parent) : QWidget(parent), context_(std::move(context)) {
  pages_ = PageControl(this, "TabGroup", "PGroup");
  const auto& mark = context_.mark;

  QWidget* general = Tab(pages_, "TabSheet1", QStringLiteral("Общие"));
  auto* form = new QFormLayout(general);
  // The general tab: name, ticket and mailing flags, the group's user list with its buttons, and
  // the two buttons acting on all users.
  name_ = Edit(general, form, "Ed_displayG", QStringLiteral("Название:"), kNameLength);
  ticket_ = Check(general, "CbTicketG", QStringLiteral("Работа по абонементу"));
  postDaily_ = Check(general, "CBPostDyG", QStringLiteral("Рассылать статистику ежедневно"));
  postMonthly_ = Check(general, "CBPostMnG", QStringLiteral("Рассылать статистику ежемесячно"));
  form->addRow(ticket_);
  form->addRow(postDaily_);
  form->addRow(postMonthly_);
  auto* usersRow = new QHBoxLayout;
  users_ = new QListWidget(general);
  users_->setObjectName(QStringLiteral("LbUsers"));
  // Rows carry MarkDiffers marks, which this delegate is given to draw.
  users_->setItemDelegate(new DiffersDelegate(users_));
  usersRow->addWidget(users_, 1);
  auto* userButtons = new QVBoxLayout;
  QPushButton* add = Button(general, "BtAddUser", QStringLiteral("#111"));
  QPushButton* edit = Button(general, "BtEditUsers", QStringLiteral("#112"));
  QPushButton* del = Button(general, "BtDelUsers", QStringLiteral("#113"));
  for (QPushButton* b : {add, edit, del}) userButtons->addWidget(b);
  userButtons->addStretch(1);
  usersRow->addLayout(userButtons);
  form->addRow(QStringLiteral("Пользователи:"), usersRow);
  QPushButton* setUsers = Button(general, "BtSetUsersGroup", QStringLiteral("#945"));
  QPushButton* rest = Button(general, "BtAddRestGroup", QStringLiteral("#1135"));
  form->addRow(setUsers);
  form->addRow(rest);

  SharedTabs(pages_, true, mark, schedule_, addrs_, filters_);

  QWidget* traffic = Tab(pages_, "TabTrafficG", QStringLiteral("Тарифы"));
  auto* tf = new QFormLayout(traffic);
  priceIn_ = Edit(traffic, tf, "EdInMegs", QStringLiteral("Цена входящего Мб:"), kNumberLength);
  priceOut_ = Edit(traffic, tf, "EdOutMegs", QStringLiteral("Цена исходящего Мб:"), kNumberLength);
  priceHour_ = Edit(traffic, tf, "EdHours", QStringLiteral("Цена часа:"), kNumberLength);
  kurs_ = Edit(traffic, tf, "EdKurs", QStringLiteral("Курс у.е.:"), kNumberLength);
  idle_ = Edit(traffic, tf, "EdIdleClient", QStringLiteral("Простой сеанса (сек):"), kNumberLength);
  countReq_ = Check(traffic, "CbReqTrafic", QStringLiteral("Учитывать исходящий трафик"));
  countAns_ = Check(traffic, "CbAnsTrafic", QStringLiteral("Учитывать входящий трафик"));
  tf->addRow(countReq_);
  tf->addRow(countAns_);

  QWidget* limits = Tab(pages_, "TabLimitsG", QStringLiteral("Лимиты"));
  auto* lf = new QFormLayout(limits);
  const char* names[6] = {"Ed_maxm_minG", "Ed_maxm_mbG", "Ed_maxd_minG", "Ed_maxd_mbG", "Ed_speed_normG", "Ed_speed_exG"};
  for (int i = 0; i < 6; ++i)
    limits_[i] = Edit(limits, lf, names[i], QString::fromUtf8(kLimitLabels[i]), kNumberLength);

  // A flag that is never set is handed to MarkOnEdits for this page.
  static const bool never = false;
  MarkOnEdits(this, mark, &never);
  connect(add, &QPushButton::clicked, this, [this] {
    if (context_.addUser) context_.addUser();
  });
  // The list shows names, while Qt::UserRole holds the login. Editing and deletion go by login.
  auto editUser = [this] {
    if (QListWidgetItem* item = users_->currentItem(); item && context_.editUser)
      context_.editUser(item->data(Qt::UserRole).toString());
  };
  connect(edit, &QPushButton::clicked, this, editUser);
  connect(users_, &QListWidget::itemDoubleClicked, this, editUser);
  connect(del, &QPushButton::clicked, this, [this] { BtDelUserClick(); });
  connect(setUsers, &QPushButton::clicked, this, [this] { BtSetUsersGroupClick(); });
  connect(rest, &QPushButton::clicked, this, [this] { BtAddRestGroupClick(); });
}

void TGroupPage::FillUsers() {
  users_->clear();
  struct Row {
    QString name, login;
    bool differs;
  };
  std::vector<Row> rows;
  {
    // Rows are gathered under the users lock. Sorting and creating items happen after it is
    // released.
    RecursiveGuard lock(Records().hMutexUsers);
    const tagGroupUsers* g = Records().FindGroup(EditGroup.Id);
    for (const auto& u : Records().UsersList)
      if (!u->Deleted && u->GroupId == EditGroup.Id)
        rows.push_back({ToQt(u->Name), ToQt(u->Login), UserDiffersFromGroup(*u, g)});
  }
  // Names compare as the locale orders them. stable_sort keeps UsersList order among equal names.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return QString::localeAwareCompare(a.name, b.name) < 0; });
  for (const Row& r : rows) {
    auto* item = new QListWidgetItem(r.name, users_);
    item->setData(Qt::UserRole, r.login);
    MarkDiffers(item, r.differs);
  }
  if (users_->count() > 0) users_->setCurrentRow(0);
}

void TGroupPage::RepaintUsers() {
  // Only the marks change. Rows are matched by the login in Qt::UserRole, and a row whose login is
  // missing from the map keeps its old mark.
  const std::map<std::string, bool> differs = UsersDifferingFromGroups(Records(), EditGroup.Id);
  for (int i = 0; i < users_->count(); ++i) {
    QListWidgetItem* item = users_->item(i);
    const auto it = differs.find(FromQt(item->data(Qt::UserRole).toString()));
    if (it != differs.end()) MarkDiffers(item, it->second);
  }
}

void TGroupPage::ShowGroupPage(const tagGroupUsers& group) {
  // EditGroup takes the configuration before FillUsers, which selects users by EditGroup.Id.
  CopyGroupConfig(EditGroup, group);
  name_->setText(ToQt(group.Name));
  ticket_->setChecked(group.AddRest.Ticket != 0);
  postDaily_->setChecked(group.PostDaily != 0);
  postMonthly_->setChecked(group.PostMonthly != 0);
  FillUsers();
  schedule_->SetSchedule(group.Schedule);
  ShowList(addrs_, group.UsersAddr);
  filters_->Load(group.Filters, group.FiltersW, ToQt(group.Name), QString());
  // The three prices show with three decimals, the same number ApplyGroupPage rounds them to.
  priceIn_->setText(ToQt(FloatToStrTrim(3, group.PriceInMb)));
  priceOut_->setText(ToQt(FloatToStrTrim(3, group.PriceOutMb)));
  priceHour_->setText(ToQt(FloatToStrTrim(3, group.PriceHour)));
  kurs_->setText(ToQt(FloatToStr2(group.Kurs)));
  idle_->setText(QString::number(group.IdleClient));
  countReq_->setChecked(group.CountReqTraffic != 0);
  countAns_->setChecked(group.CountAnsTraffic != 0);
  for (int i = 0; i < 6; ++i) limits_[i]->setText(ToQt(FloatToStr2(group.*kGroupLimits[i])));
}

bool TGroupPage::ApplyGroupPage(bool isNew) {
  // Every control is checked before anything is stored.
  if (!AcceptTypedOn(pages_, 0, name_, RecordTextFault)) return false;
  QLineEdit* prices[] = {priceIn_, priceOut_, priceHour_, kurs_};
  std::array<double, 4> price{};
  for (int i = 0; i < 4; ++i) {
    // Prices 0..2 are rounded to three decimals and Kurs (i = 3) to two. A bad value turns to the
    // traffic tab.
    const auto v = NumberOf(prices[i], pages_, kTrafficOfGroup);
    if (!v) return false;
    price[i] = Rounded(*v, i < 3 ? 3 : 2);
  }
  // The idle time is read as an integer and must not be negative.
  const auto idle = NumberOf(idle_, pages_, kTrafficOfGroup, true);
  if (!idle) return false;
  std::array<double, 6> limit{};
  for (int i = 0; i < 6; ++i) {
    const auto v = NumberOf(limits_[i], pages_, kLimitsOfGroup);
    if (!v) return false;
    limit[i] = Rounded(*v, 2);
  }
  tagGroupUsers next;
  // next starts from EditGroup, so the Id and the restrictions edited in place by
  // BtAddRestGroupClick go out with it.
  CopyGroupConfig(next, EditGroup);
  next.Name = RecordText(FromQt(name_->text().trimmed()));  // as the file will hold it
  next.AddRest.Ticket = ticket_->isChecked();
  next.PostDaily = postDaily_->isChecked();
  next.PostMonthly = postMonthly_->isChecked();
  next.Schedule = schedule_->Schedule();
  next.Filters = filters_->DenyString();
  next.FiltersW = filters_->AllowString();
  next.PriceInMb = price[0];
  next.PriceOutMb = price[1];
  next.PriceHour = price[2];
  next.Kurs = price[3];
  next.IdleClient = static_cast<int32_t>(*idle);
  next.CountReqTraffic = countReq_->isChecked();
  next.CountAnsTraffic = countAns_->isChecked();
  for (int i = 0; i < 6; ++i) next.*kGroupLimits[i] = limit[i];
  next.UsersAddr = ListValue(addrs_);
  if (isNew) {
    // The count check and the new id are taken under one hold of the lock, which ends before the
    // file is written.
    RecursiveGuard lock(Records().hMutexUsers);
    if (const char* why = GroupCountRefusal(Records())) {
      Refuse(this, 34, QString::fromUtf8(why));
      return false;
    }
    next.Id = NextGroupId(Records());
  }
  // File first, then live records. A refused write leaves the live group and EditGroup as they
  // were, and the page keeps what was typed.
  if (!WriteOrSay(this, GroupWrites(next))) return false;
  StoreGroup(next, isNew, Records());
  CopyGroupConfig(EditGroup, next);
  return true;
}

void TGroupPage::BtDelUserClick() {
  QListWidgetItem* item = users_->currentItem();
  if (!item) return;
  const std::string login = FromQt(item->data(Qt::UserRole).toString());
  // An empty login or a No stops before anything is written.
  if (login.empty() || !Ask(this, ToQt(LoadStr(21)))) return;
  // Only after the user's keys are written is the live record marked deleted. The owner is then
  // told the login.
  if (!WriteOrSay(this, UserDeleteWrites(login))) return;
  MarkUserDeleted(login, Records());
  if (context_.userDeleted) context_.userDeleted(ToQt(login));
}

void TGroupPage::BtSetUsersGroupClick() {
  // Without a group id there is no live group to copy from.
  if (EditGroup.Id == kNoGroupId) return;
  if (!Ask(this, ToQt(LoadStr(1160)), QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Information)) return;
  // The applied group's limits, not what the page shows; one write for all.
  std::vector<conf_user> changed;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    // The group is read from the live records, so unapplied edits on the page play no part.
    const tagGroupUsers* g = Records().FindGroup(EditGroup.Id);
    if (!g) return;
    for (const auto& u : Records().UsersList)
      if (!u->Deleted && u->GroupId == g->Id) {
        changed.push_back(*u);
        CopyGroupLimitsToUser(changed.back(), *g);
      }
  }
  // TakeHandPassword sets each copy's password before its line is formatted.
  // CopyGroupLimitsToLiveUser later gives the live record that same password.
  for (conf_user& u : changed) TakeHandPassword(u);
  std::vector<ProfileWrite> writes;
  // Only the [Users] lines are written, all users in one batch. Their filter and address keys
  // stay.
  for (const conf_user& u : changed) writes.push_back({"Users", u.Login, FormatUser(u)});
  if (!WriteOrSay(this, writes)) return;
  // The live users change only after the batch is accepted.
  for (const conf_user& u : changed) CopyGroupLimitsToLiveUser(u, Records());
  // Only the colours change: the page keeps what was typed on it.
  RepaintUsers();
  if (context_.usersRepaint) context_.usersRepaint();
}

void TGroupPage::BtAddRestGroupClick() {
  // Mode 0 with nothing to compare against. The dialog edits EditGroup.AddRest in place, which
  // reaches the file and the live group only at the next Apply.
  if (ShowRestrictions(0, EditGroup.AddRest, nullptr, window()) == 1) context_.mark(1);
}

// ---- the user page ----------------------------------------------------------

TUserPage::TUserPage(EntityPageContext context, QWidget* parent) : QWidget(parent), context_(std::move(context)) {
  pages_ = PageControl(this, "TabConfUser", "PUser");
  const auto& mark = context_.mark;

  // The first page scrolls rather than squash its rows at the window's least size.
  auto* scroll = new QScrollArea(pages_);
  scroll->setObjectName(QStringLiteral("TabUserGeneral"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  pages_->addTab(scroll, QStringLiteral("Общие"));
  auto* general = new QWidget(scroll);
  scroll->setWidget(general);
  auto* form = new QFormLayout(general);
  form->setContentsMargins(6, 6, 6, 6);
  form->setVerticalSpacing(4);
  // A TintedCombo, so the difference tint shows on the closed combo box.
  group_ = new TintedCombo(general);
  group_->setObjectName(QStringLiteral("CbGroup"));
  group_->setAutoFillBackground(true);
  form->addRow(QStringLiteral("Группа:"), group_);
  name_ = Edit(general, form, "Ed_display", QStringLiteral("Имя:"), kNameLength);
  ticket_ = Check(general, "CbTicketU", QStringLiteral("Работа по абонементу"));
  enabled_ = Check(general, "CbUserEnabled", QStringLiteral("Включен"));
  admin_ = Check(general, "CbUserAdmin", QStringLiteral("Администратор"));
  auto* flags = new QHBoxLayout;
  for (QCheckBox* b : {enabled_, admin_, ticket_}) flags->addWidget(b);
  flags->addStretch(1);
  form->addRow(flags);
  byLogin_ = new QRadioButton(QStringLiteral("По логину и паролю"), general);
  byLogin_->setObjectName(QStringLiteral("RbUserAuthLog"));
  byIp_ = new QRadioButton(QStringLiteral("По IP-адресу (и MAC)"), general);
  byIp_->setObjectName(QStringLiteral("RbUserAuthIP"));
  auto* auth = new QHBoxLayout;
  auth->addWidget(byLogin_);
  auth->addWidget(byIp_);
  auth->addStretch(1);
  form->addRow(auth);
  login_ = Edit(general, form, "Ed_login", QStringLiteral("Логин / IP-адрес:"), kNameLength);
  auto* passwordRow = new QHBoxLayout;
  password_ = new QLineEdit(general);
  password_->setObjectName(QStringLiteral("Ed_password"));
  password_->setAccessibleName(QStringLiteral("Пароль / MAC"));
  LimitTyped(password_, kNameLength);
  mac_ = Button(general, "SbGetMacAddr", QStringLiteral("MAC"));
  passwordRow->addWidget(password_, 1);
  passwordRow->addWidget(mac_);
  form->addRow(QStringLiteral("Пароль / MAC:"), passwordRow);
  auto* mailRow = new QHBoxLayout;
  mails_ = new QListWidget(general);
  mails_->setObjectName(QStringLiteral("LbUserMails"));
  mails_->setMaximumHeight(70);
  mailRow->addWidget(mails_, 1);
  auto* mailButtons = new QVBoxLayout;
  const char* mailNames[] = {"BtAddUserMail", "BtEditUserMail", "BtDelUserMail"};
  for (int mode = 0; mode < 3; ++mode) {
    QPushButton* b = Button(general, mailNames[mode], QStringLiteral("#%1").arg(111 + mode));
    connect(b, &QPushButton::clicked, this, [this, mode] {
      // Mode 2 removes the current address. Modes 0 and 1 prompt for a new or an edited one,
      // checked as mail text.
      const bool changed = mode == 2 ? DeleteListItem(mails_) : PromptListItem(mails_, mode == 1, 1156, ListText::Mail);
      if (changed) context_.mark(1);
    });
    mailButtons->addWidget(b);
  }
  mailRow->addLayout(mailButtons);
  form->addRow(QStringLiteral("Адреса E-Mail:"), mailRow);
  // The address and how often, on one row.
  postEmail_ = new QLineEdit(general);
  postEmail_->setObjectName(QStringLiteral("EdPostEmail"));
  postEmail_->setAccessibleName(QStringLiteral("Статистику слать на"));
  LimitTyped(postEmail_, kHostLength);
  postDaily_ = Check(general, "CBPostDy", QStringLiteral("ежедневно"));
  postMonthly_ = Check(general, "CBPostMn", QStringLiteral("ежемесячно"));
  auto* post = new QHBoxLayout;
  post->addWidget(postEmail_, 1);
  post->addWidget(postDaily_);
  post->addWidget(postMonthly_);
  form->addRow(QStringLiteral("Статистику слать на:"), post);
  QPushButton* setGroup = Button(general, "BtSetUserGroup", QStringLiteral("#954"));
  QPushButton* rest = Button(general, "BtAddRestUser", QStringLiteral("#1135"));
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(setGroup);
  buttons->addWidget(rest);
  buttons->addStretch(1);
  form->addRow(buttons);

  SharedTabs(pages_, false, mark, schedule_, addrs_, filters_);

  QWidget* limits = Tab(pages_, "TabLimitsU", QStringLiteral("Лимиты"));
  auto* lf = new QFormLayout(limits);
  const char* names[6] = {"Ed_maxm_min", "Ed_maxm_mb", "Ed_maxd_min", "Ed_maxd_mb", "Ed_speed_norm", "Ed_speed_ex"};
  for (int i = 0; i < 6; ++i)
    limits_[i] = Edit(limits, lf, names[i], QString::fromUtf8(kLimitLabels[i]), kNumberLength);
  countReq_ = Check(limits, "CbReqTraficU", QStringLiteral("Учитывать исходящий трафик"));
  countAns_ = Check(limits, "CbAnsTraficU", QStringLiteral("Учитывать входящий трафик"));
  lf->addRow(countReq_);
  lf->addRow(countAns_);

  // The user page's flag is filling_, which ShowUserPage holds true while it fills.
  MarkOnEdits(this, mark, &filling_);
  // Once true, passwordTyped_ stays true until ShowUserPage or a successful Apply resets it. Text
  // set while filling_ does not count.
  connect(password_, &QLineEdit::textChanged, this, [this] { passwordTyped_ = passwordTyped_ || !filling_; });
  // Watching byLogin_ alone is enough: both radio buttons share a parent and are auto-exclusive,
  // so byIp_ flips with it.
  connect(byLogin_, &QRadioButton::toggled, this, [this](bool on) { SetAuthByIp(!on); });
  connect(mac_, &QPushButton::clicked, this, [this] {
    // The edit is cleared first, so a login that is no address, or a failed lookup, leaves it
    // empty.
    password_->clear();
    const uint32_t ip = net::InetAddr(FromQt(login_->text()));
    std::array<uint8_t, 6> mac{};
    if (ip == kInvalidIp || !GetMacAddress(mac, ip, true)) return;
    QString hex;
    // Bytes go from mac[5] down to mac[0], each as two upper-case hex digits with no separator.
    // Example: bytes 1, 2, 3, 4, 5, 6 give "060504030201".
    for (int i = 5; i >= 0; --i) hex += QStringLiteral("%1").arg(mac[i], 2, 16, QLatin1Char('0')).toUpper();
    password_->setText(hex);
    context_.mark(1);
  });
  // activated fires only on a choice made by the user, so ChooseGroup's setCurrentIndex does not
  // re-enter CbGroupChange.
  connect(group_, &QComboBox::activated, this, [this] { CbGroupChange(); });
  connect(setGroup, &QPushButton::clicked, this, [this] { BtSetUserGroupClick(); });
  connect(rest, &QPushButton::clicked, this, [this] { BtAddRestUserClick(); });
}

void TUserPage::SetAuthByIp(bool byIp) {
  // A MAC address is no secret; a password is never shown.
  password_->setEchoMode(byIp ? QLineEdit::Normal : QLineEdit::Password);
  mac_->setEnabled(byIp);
}

void TUserPage::ChooseGroup(uint32_t id) {
  // When no item has the id, the index stays as it was.
  for (int i = 0; i < group_->count(); ++i)
    if (group_->itemData(i).toUInt() == id) group_->setCurrentIndex(i);
}

void TUserPage::ShowUserPage(const conf_user& user, bool isNew) {
  // filling_ covers the whole fill, so marking and passwordTyped_ ignore the changes it makes.
  filling_ = true;
  isNew_ = isNew;
  passwordTyped_ = false;
  EditUser = user;
  struct G {
    QString name;
    uint32_t id;
  };
  std::vector<G> groups;
  t_schedule groupHours{};
  bool haveGroup = false;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    // Group names and the user's group schedule are copied under the lock. The combo box is filled
    // after it is released.
    for (const auto& g : Records().GroupsList) groups.push_back({ToQt(g->Name), g->Id});
    if (const tagGroupUsers* g = Records().FindGroup(user.GroupId)) {
      groupHours = g->Schedule;
      haveGroup = true;
    }
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const G& a, const G& b) { return QString::localeAwareCompare(a.name, b.name) < 0; });
  group_->clear();
  for (const G& g : groups) group_->addItem(g.name, g.id);
  // With -1 first, a GroupId of no listed group leaves nothing chosen, and ApplyUserPage then
  // refuses.
  group_->setCurrentIndex(-1);
  ChooseGroup(user.GroupId);
  name_->setText(ToQt(user.Name));
  ticket_->setChecked(user.AddRest.Ticket != 0);
  enabled_->setChecked(!user.Disabled);
  admin_->setChecked(user.Admin != 0);
  login_->setText(ToQt(user.Login));
  password_->setText(ToQt(user.Password));
  byIp_->setChecked(user.AuthByIp != 0);
  byLogin_->setChecked(user.AuthByIp == 0);
  // setChecked emits toggled only when the state changes, so the echo mode and the MAC button are
  // set directly.
  SetAuthByIp(user.AuthByIp != 0);
  // The login names the record: only a new user's can be typed.
  for (QWidget* w : std::initializer_list<QWidget*>{login_, byLogin_, byIp_}) w->setEnabled(isNew);
  ShowList(mails_, user.EMails);
  postEmail_->setText(ToQt(user.PostEmail));
  postDaily_->setChecked(user.PostDaily != 0);
  postMonthly_->setChecked(user.PostMonthly != 0);
  schedule_->SetSchedule(user.Schedule);
  // The grid gets the group's hours too, or null when the user's group is not found.
  schedule_->SetGroupSchedule(haveGroup ? &groupHours : nullptr);
  ShowList(addrs_, user.UsersAddr);
  // The panel gets the chosen group's name, empty when none is chosen.
  filters_->Load(user.Filters, user.FiltersW, group_->currentText(), ToQt(user.Name));
  countReq_->setChecked(user.CountReqTraffic != 0);
  countAns_->setChecked(user.CountAnsTraffic != 0);
  for (int i = 0; i < 6; ++i) limits_[i]->setText(ToQt(FloatToStr2(user.*kUserLimits[i])));
  // Tint runs after EditUser is set.
  Tint();
  filling_ = false;
}

void TUserPage::Tint() {
  // Compares EditUser, the record as last shown or applied, not the typed text. Tints change at
  // Show and Apply only. With no group found, found is false and every control is left untinted.
  const std::optional<tagGroupUsers> copy = GroupCopy(EditUser.GroupId, Records());
  const bool found = copy.has_value();
  const tagGroupUsers group = copy.value_or(tagGroupUsers{});
  const conf_user& u = EditUser;
  // The combo box carries the overall difference. Check boxes are tinted in Window, the combo box
  // and limits in Base.
  TintControl(group_, found && UserDiffersFromGroup(u, &group), QPalette::Base);
  const std::pair<QCheckBox*, bool> boxes[] = {{ticket_, u.AddRest.Ticket != group.AddRest.Ticket},
                                               {postDaily_, u.PostDaily != group.PostDaily},
                                               {postMonthly_, u.PostMonthly != group.PostMonthly},
                                               {countReq_, u.CountReqTraffic != group.CountReqTraffic},
                                               {countAns_, u.CountAnsTraffic != group.CountAnsTraffic}};
  for (const auto& [box, differs] : boxes) TintControl(box, found && differs, QPalette::Window);
  for (int i = 0; i < 6; ++i) TintControl(limits_[i], found && u.*kUserLimits[i] != group.*kGroupLimits[i], QPalette::Base);
}

bool TUserPage::ApplyUserPage(bool isNew) {
  // No group chosen: refused without a message.
  if (group_->currentIndex() < 0) return false;
  if (!AcceptTypedOn(pages_, 0, name_, RecordTextFault)) return false;
  // The password edit has no check of its own, so TypedTextFault decides.
  if (!AcceptTypedOn(pages_, 0, password_)) return false;
  if (!AcceptTypedOn(pages_, 0, postEmail_, RecordTextFault)) return false;
  conf_user next = EditUser;
  next.GroupId = group_->currentData().toUInt();
  next.Name = RecordText(FromQt(name_->text().trimmed()));  // as the file will hold it
  next.AddRest.Ticket = ticket_->isChecked();
  next.Disabled = !enabled_->isChecked();
  next.Admin = admin_->isChecked();
  // A password left alone is the file's, which may have been edited by hand
  // while the program ran; when in doubt, the one the user runs with.
  if (isNew || passwordTyped_) {
    next.Password = FromQt(password_->text());
  } else {
    // A record not yet live keeps EditUser's password before TakeHandPassword.
    next.Password = LiveUserPassword(next.Login, Records()).value_or(next.Password);
    TakeHandPassword(next);
  }
  next.AuthByIp = byIp_->isChecked();
  auto refuseLogin = [this](int caption, const QString& text) {
    pages_->setCurrentIndex(0);
    login_->setFocus();
    Refuse(this, caption, text);
    return false;
  };
  // An IP login is read as an address. 0 or kInvalidIp is refused, and otherwise it is shown again
  // as FormatAddress writes it, before the lower-casing below.
  if (isNew && next.AuthByIp) {
    const uint32_t ip = net::InetAddr(FromQt(login_->text()));
    if (ip == kInvalidIp || ip == 0) return refuseLogin(kConversionCaptionText, ToQt(LoadStr(kConversionIpText)));
    login_->setText(ToQt(net::FormatAddress(ip)));
  }
  // A new login is stored in lower case; a known user's stays as the file
  // spells it, which its other keys and its log lines use too.
  if (isNew) next.Login = text::LowerCase(FromQt(login_->text()));
  next.EMails = ListValue(mails_);
  // The address goes out raw in the statistics letters.
  if (!MailAddressText(FromQt(postEmail_->text().trimmed()))) pages_->setCurrentIndex(0);
  if (!CheckMailAddressEdit(postEmail_)) return false;
  next.PostEmail = RecordText(text::LowerCase(FromQt(postEmail_->text())));
  next.PostDaily = postDaily_->isChecked();
  next.PostMonthly = postMonthly_->isChecked();
  next.Schedule = schedule_->Schedule();
  next.Filters = filters_->DenyString();
  next.FiltersW = filters_->AllowString();
  next.UsersAddr = ListValue(addrs_);
  next.CountReqTraffic = countReq_->isChecked();
  next.CountAnsTraffic = countAns_->isChecked();
  for (int i = 0; i < 6; ++i) {
    // A bad limit stops Apply with nothing written and turns to the limits tab.
    const auto v = NumberOf(limits_[i], pages_, kLimitsOfUser);
    if (!v) return false;
    next.*kUserLimits[i] = Rounded(*v, 2);
  }
  if (isNew) {
    // A login used only by deleted records may be taken again. UserWrites then clears that login's
    // keys spelled with another case.
    if (next.Login.empty()) return refuseLogin(34, ToQt(LoadStr(35)));
    // The login is a key of the file and a field of the logs.
    if (const QString fault = NameFaultText(FieldName(login_), login_->text()); !fault.isEmpty())
      return refuseLogin(34, fault);
    // The duplicate and count checks share one hold of the lock, which ends before the write.
    RecursiveGuard lock(Records().hMutexUsers);
    for (const auto& u : Records().UsersList)
      if (!u->Deleted && text::SameText(u->Login, next.Login)) return refuseLogin(34, ToQt(LoadStr(36)));
    if (const char* why = UserCountRefusal(Records())) return refuseLogin(34, QString::fromUtf8(why));
  }
  // File first, then live record. After success the page treats the record as a known user whose
  // password is untouched.
  if (!WriteOrSay(this, UserWrites(next))) return false;
  StoreUser(next, Records());
  EditUser = next;
  isNew_ = false;
  passwordTyped_ = false;
  return true;
}

void TUserPage::CbGroupChange() {
  if (filling_ || group_->currentIndex() < 0) return;
  const uint32_t chosen = group_->currentData().toUInt();
  if (chosen == EditUser.GroupId) return;
  // The question is the loaded text followed by the chosen group's name and the closing quote.
  const QString question = ToQt(LoadStr(1183)) + group_->currentText() + QStringLiteral("\"?");
  if (!Ask(this, question)) {
    // On a No, the combo box goes back to EditUser's group.
    ChooseGroup(EditUser.GroupId);
    return;
  }
  const bool wasNew = isNew_;
  // The page's GroupId is taken from the combo box only when the owner's apply runs. isNew_ is
  // read beforehand, since a successful Apply clears it.
  const bool applied = context_.apply && context_.apply();
  if (!applied && wasNew) {
    ChooseGroup(EditUser.GroupId);
    return;
  }
  // A refused page of a known user stays where it was; the tree shows it
  // again either way.
  if (context_.usersChanged) context_.usersChanged();
}

void TUserPage::BtSetUserGroupClick() {
  if (!Ask(this, ToQt(LoadStr(1161)))) return;
  // A new user is applied first so a live record exists to copy onto. A failed apply stops here.
  if (isNew_ && !(context_.apply && context_.apply())) return;
  conf_user changed;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    t_user* u = nullptr;
    // The live record's group gives the limits, not the combo's choice. Without a live user or
    // group nothing is written.
    for (const auto& r : Records().UsersList)
      if (!r->Deleted && text::SameText(r->Login, EditUser.Login)) u = r.get();
    const tagGroupUsers* g = u ? Records().FindGroup(u->GroupId) : nullptr;
    if (!g) return;
    changed = *u;
    CopyGroupLimitsToUser(changed, *g);
  }
  TakeHandPassword(changed);
  // One [Users] line is written, and the live user changes only after the write is accepted.
  if (!WriteOrSay(this, {{"Users", changed.Login, FormatUser(changed)}})) return;
  CopyGroupLimitsToLiveUser(changed, Records());
  if (context_.usersChanged) context_.usersChanged();
}

void TUserPage::BtAddRestUserClick() {
  const std::optional<tagGroupUsers> copy = GroupCopy(EditUser.GroupId, Records());
  const bool found = copy.has_value();
  const tagGroupUsers group = copy.value_or(tagGroupUsers{});
  // The group's restrictions go in for comparison when the group exists. The dialog edits
  // EditUser.AddRest in place and marks the page on a result of 1.
  if (ShowRestrictions(1, EditUser.AddRest, found ? &group.AddRest : nullptr, window()) == 1) context_.mark(1);
}

}  // namespace qv
