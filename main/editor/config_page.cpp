/*
 * Shows the settings editor: a tree of fixed root nodes, one per settings page, with the first
 * root holding the group nodes and their user nodes, beside a stacked widget that shows the page
 * of the current node under a heading. Selecting a node runs TreeConfigChange, which fills the
 * page from the live settings or records while configChanged_ is -1, then resets it to 0. Edits on
 * a page reach MarkConfigChanged through the mark callback, which ORs their bits into
 * configChanged_ and enables Apply and Cancel. ApplyConfigPage stores the page, then acts on those
 * bits; leaving a changed page, by the tree or by an add click, first goes through LeaveAllowed.
 * reverting_ keeps the tree's currentItemChanged handler quiet while the code moves the selection
 * itself.
 */
#include "main/editor/config_page.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleOption>
#include <QStackedWidget>
#include <QStyle>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>
#include <algorithm>
#include <map>
#include <memory>

#include "core/config/config_settings.h"
#include "core/logs.h"
#include "core/records.h"
#include "core/strings.h"
#include "main/editor/differs_mark.h"
#include "main/editor/group_user_edit.h"
#include "main/editor/group_user_pages.h"
#include "main/editor/settings_pages.h"
#include "main/editor/typed_text.h"
#include "main/gateway.h"
#include "main/widgets/qt_text.h"
#include "main/window/localize.h"
#include "platform/profile.h"
#include "platform/sync.h"
#include "proxy/listener.h"

namespace qv {

namespace {

// Stored under kKindRole in each node; KindOf gives -1 for no node, which matches none of these.
enum NodeKind { kRootNode, kGroupNode, kUserNode };
constexpr int kKindRole = Qt::UserRole;
constexpr int kKeyRole = Qt::UserRole + 1;  // root index, group id or user login

// Heading texts of the root pages, in tree order.
constexpr int kHeadingText[TConfigPage::kRootPages] = {1100, 1101, 1102, 1119, 1103, 1104, 1105, 1106,
                                                       1107, 1108, 1122, 1109, 1110, 1121, 1135};

// The node pictures: our stand-ins for the tree's image list.
QIcon NodeIcon(QStyle* style, int kind, int root) {
  if (kind == kGroupNode) return style->standardIcon(QStyle::SP_DirIcon);
  if (kind == kUserNode) return style->standardIcon(QStyle::SP_FileIcon);
  // One picture per root, indexed by the root's position in tree order; group and user nodes
  // return above and ignore root.
  static const QStyle::StandardPixmap icons[TConfigPage::kRootPages] = {
      QStyle::SP_DirHomeIcon,         QStyle::SP_DriveNetIcon,       QStyle::SP_ComputerIcon,
      QStyle::SP_DesktopIcon,         QStyle::SP_MessageBoxWarning,  QStyle::SP_DriveNetIcon,
      QStyle::SP_DriveNetIcon,        QStyle::SP_DialogSaveButton,   QStyle::SP_DriveNetIcon,
      QStyle::SP_DriveNetIcon,        QStyle::SP_ArrowRight,         QStyle::SP_DriveHDIcon,
      QStyle::SP_FileDialogContentsView, QStyle::SP_DriveCDIcon,     QStyle::SP_FileDialogDetailedView};
  return style->standardIcon(icons[root]);
}

// A null node gives -1, so callers may pass currentItem() without checking it first.
int KindOf(const QTreeWidgetItem* node) { return node ? node->data(0, kKindRole).toInt() : -1; }

// A group or user node not applied yet: it names no record.
bool IsNewNode(const QTreeWidgetItem* node) {
  // An added group node carries kNoGroupId and an added user node an empty login until it is
  // applied, when ApplyConfigPage writes the real id or login into kKeyRole.
  const int kind = KindOf(node);
  return (kind == kGroupNode && node->data(0, kKeyRole).toUInt() == kNoGroupId) ||
         (kind == kUserNode && node->data(0, kKeyRole).toString().isEmpty());
}

// Whether the listener must reopen sockets for these bits.
constexpr int32_t kSocketBits = 4 | 8 | 16 | 32 | 64 | 128;

// The grip between the tree and the page: dragged, it gives the tree a
// width of its own. A plain layout around it, not a QSplitter: a splitter
// measures the whole stack of pages again at each layout request of a page.
class TreeGrip : public QWidget {
 public:
  // drag_ is called with start true on a press, so its owner can remember where the drag began,
  // then with the distance from the press point on each move while the left button is held.
  TreeGrip(std::function<void(int dx, bool start)> drag, QWidget* parent) : QWidget(parent), drag_(std::move(drag)) {
    setObjectName(QStringLiteral("SplitterConf"));
    setCursor(Qt::SplitHCursor);
    setFixedWidth(style()->pixelMetric(QStyle::PM_SplitterWidth, nullptr, this) + 2);
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    // Global coordinates, because the grip itself moves as the tree widens, which would shift a
    // local x under the mouse.
    from_ = e->globalPosition().toPoint().x();
    drag_(0, true);
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (e->buttons() & Qt::LeftButton) drag_(e->globalPosition().toPoint().x() - from_, false);
  }
  // Drawn by the style as a horizontal splitter handle.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QStyleOption option;
    option.initFrom(this);
    option.state |= QStyle::State_Horizontal;
    style()->drawControl(QStyle::CE_Splitter, &option, &p, this);
  }

 private:
  std::function<void(int, bool)> drag_;
  int from_ = 0;
};

}  // namespace

TConfigPage::TConfigPage(Gateway& gateway, QWidget* parent) : QWidget(parent), gateway_(gateway) {
  setObjectName(QStringLiteral("TabConf"));
  tree_ = new QTreeWidget(this);
  tree_->setObjectName(QStringLiteral("TreeConfig"));
  tree_->setHeaderHidden(true);
  tree_->setSelectionBehavior(QAbstractItemView::SelectRows);
  tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tree_->setFixedWidth(kLeastTreeWidth);
  tree_->setItemDelegate(new DiffersDelegate(tree_));
  for (int i = 0; i < kRootPages; ++i) {
    // Root texts are strings 1140 onward; the root's index, kept in kKeyRole, picks pages_[i] and
    // kHeadingText[i] in TreeConfigChange.
    auto* root = new QTreeWidgetItem(tree_, QStringList(ToQt(LoadStr(1140 + i))));
    root->setData(0, kKindRole, kRootNode);
    root->setData(0, kKeyRole, i);
    root->setIcon(0, NodeIcon(style(), kRootNode, i));
  }
  // Made once: every group and user node shares them.
  groupIcon_ = NodeIcon(style(), kGroupNode, 0);
  userIcon_ = NodeIcon(style(), kUserNode, 0);

  // The heading: the node's picture and text.
  auto* headingPanel = new QWidget(this);
  headingPanel->setObjectName(QStringLiteral("PanelNameConf"));
  headingPanel->setAutoFillBackground(true);
  headingPanel->setBackgroundRole(QPalette::Mid);
  auto* headingRow = new QHBoxLayout(headingPanel);
  headingRow->setContentsMargins(6, 4, 6, 4);
  headingImage_ = new QLabel(headingPanel);
  headingImage_->setObjectName(QStringLiteral("ImageNameConf"));
  headingImage_->setFixedSize(24, 24);
  heading_ = new QLabel(headingPanel);
  heading_->setObjectName(QStringLiteral("LabelNameConf"));
  QFont bold = heading_->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.2);
  heading_->setFont(bold);
  headingRow->addWidget(headingImage_);
  headingRow->addWidget(heading_, 1);

  SettingsPageContext context;
  // Marks that arrive while TreeConfigChange fills a page (configChanged_ -1) are dropped, so
  // filling the controls never enables Apply.
  context.mark = [this](int32_t bits) {
    if (configChanged_ != -1) MarkConfigChanged(bits);
  };
  context.dialUp = gateway_.DialUp();
  // After an import, the tree is rebuilt from the live records, and that rebuild also refills the
  // page shown.
  context.refill = [this] {
    FillConfigTree();
    if (OnRefreshUsers) OnRefreshUsers();
  };
  // The import offers Cancel as well as Yes and No.
  context.leave = [this] { return LeaveAllowed(true); };
  stack_ = new QStackedWidget(this);
  stack_->setObjectName(QStringLiteral("PCMainConf"));
  // pages_[i] sits at stack index i, which TreeConfigChange relies on when it shows a root; the
  // group and user pages come after all roots.
  for (int i = 0; i < kRootPages; ++i) {
    pages_[i] = MakeSettingsPage(i, context, stack_);
    stack_->addWidget(pages_[i]);
  }
  EntityPageContext entity;
  entity.mark = context.mark;
  entity.addUser = [this] { BtAddUserClick(); };
  entity.editUser = [this](const QString& login) { EditUserNode(login); };
  entity.usersChanged = [this] { UsersChanged(); };
  entity.userDeleted = [this](const QString& login) { UserDeleted(login); };
  entity.usersRepaint = [this] { RepaintUserMarks(); };
  entity.apply = [this] { return ApplyConfigPage(); };
  groupPage_ = new TGroupPage(entity, stack_);
  userPage_ = new TUserPage(entity, stack_);
  stack_->addWidget(groupPage_);
  stack_->addWidget(userPage_);

  {
    auto* row = new QHBoxLayout;
    const char* names[] = {"BtAddGroup", "BtEditGroup", "BtDelGroup"};
    // Add, edit and delete, in that order, go into the first root page as the second item of its
    // layout; i picks the handler.
    for (int i = 0; i < 3; ++i) {
      auto* b = new QPushButton(QStringLiteral("#%1").arg(111 + i), pages_[0]);
      b->setObjectName(QString::fromLatin1(names[i]));
      row->addWidget(b);
      connect(b, &QPushButton::clicked, this, [this, i] {
        if (i == 0) BtAddGroupClick();
        else if (i == 1) BtEditGroupClick();
        else BtDelGroupClick();
      });
    }
    row->addStretch(1);
    static_cast<QBoxLayout*>(pages_[0]->layout())->insertLayout(1, row);
    // A double click on a group row does what the edit button does.
    connect(pages_[0]->findChild<QListWidget*>(QStringLiteral("LbGroups")), &QListWidget::itemDoubleClicked, this,
            [this] { BtEditGroupClick(); });
  }

  // The grip sets the tree's width; the page takes what the window gains
  // or loses, so a width chosen by hand stays for the session.
  auto* right = new QVBoxLayout;
  right->addWidget(headingPanel);
  right->addWidget(stack_, 1);
  auto* grip = new TreeGrip(
      [this, from = 0](int dx, bool start) mutable {
        // from keeps the tree's width at the press, so each move sets from + dx rather than adding
        // to the width already changed.
        if (start) {
          from = tree_->width();
          return;
        }
        // A width set by hand stops FitTreeWidth and resizeEvent from fitting the tree again.
        treeSized_ = true;
        SetTreeWidth(from + dx);
      },
      this);
  auto* top = new QHBoxLayout;
  top->setSpacing(0);
  top->addWidget(tree_);
  top->addWidget(grip);
  top->addLayout(right, 1);

  apply_ = new QPushButton(QStringLiteral("#100"), this);
  apply_->setObjectName(QStringLiteral("BtCnfApply"));
  cancel_ = new QPushButton(QStringLiteral("#101"), this);
  cancel_->setObjectName(QStringLiteral("BtCnfCancel"));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(apply_);
  buttons->addWidget(cancel_);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top, 1);
  layout->addLayout(buttons);

  connect(apply_, &QPushButton::clicked, this, [this] { ApplyConfigPage(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { CancelConfigPage(); });
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* now, QTreeWidgetItem* before) {
    if (reverting_) return;
    // The tree is put back quietly on the old node, so the question and an Apply or Cancel it
    // leads to act on the page being left, whose node ApplyConfigPage reads as the current item; a
    // refusal leaves that node current.
    if (before && configChanged_ > 0) {
      // The changes of the page left behind are asked about first.
      QTreeWidgetItem* leaving = before;
      reverting_ = true;
      tree_->setCurrentItem(leaving);
      reverting_ = false;
      if (!LeaveAllowed()) return;
      SelectQuietly(now);
    }
    // Also reached directly when nothing was changed, with no question asked.
    TreeConfigChange(now);
  });
  // The highlight always names the page shown: a click that a refused
  // change kept out, or a row that moved under the mouse while a new node
  // was dropped, would otherwise select another row than the current one.
  connect(tree_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { HighlightCurrent(); });
  LocalizeForm(this);
  TakeWholeTexts(this);
  // Nothing is changed yet; MarkConfigChanged enables both.
  apply_->setEnabled(false);
  cancel_->setEnabled(false);
}

QTreeWidgetItem* TConfigPage::Root(int i) const { return tree_->topLevelItem(i); }

void TConfigPage::HighlightCurrent() {
  QTreeWidgetItem* current = tree_->currentItem();
  const QList<QTreeWidgetItem*> selected = tree_->selectedItems();
  // Nothing is done when only the current row is selected, or nothing while there is no current
  // row; the select() below raises selectionChanged again, and this return ends that second pass.
  if (selected.size() == (current ? 1 : 0) && (!current || selected.front() == current)) return;
  if (!current) {
    tree_->clearSelection();
    return;
  }
  tree_->selectionModel()->select(tree_->currentIndex(),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// Made without a parent, for the caller to place; group and user nodes share the icons made once
// in the constructor.
QTreeWidgetItem* TConfigPage::NewNode(int kind, const QString& text, const QVariant& key) const {
  auto* node = new QTreeWidgetItem(QStringList(text));
  node->setData(0, kKindRole, kind);
  node->setData(0, kKeyRole, key);
  node->setIcon(0, kind == kGroupNode ? groupIcon_ : userIcon_);
  return node;
}

// Makes node current without running the tree's handler: no question about pending changes and no
// page fill. Callers run TreeConfigChange themselves when the page must follow.
void TConfigPage::SelectQuietly(QTreeWidgetItem* node) {
  reverting_ = true;
  tree_->setCurrentItem(node);
  reverting_ = false;
}

void TConfigPage::TabConfShow() {
  // Grows the window to at least 630 by 460 when it is smaller, keeping any larger side.
  if (QWidget* w = window(); w && w != this && (w->width() < 630 || w->height() < 460))
    w->resize(std::max(w->width(), 630), std::max(w->height(), 460));
  stack_->setCurrentIndex(0);
  groupPage_->Pages()->setCurrentIndex(0);
  userPage_->Pages()->setCurrentIndex(0);
  // A first root is chosen when nothing is current, so FillConfigTree has a node to show again.
  if (!tree_->currentItem()) SelectQuietly(Root(0));
  FillConfigTree();
  tree_->setFocus();
}

void TConfigPage::SetTreeWidth(int width) {
  // The page keeps its own least width.
  const int room = this->width() - stack_->minimumSizeHint().width() - 30;
  tree_->setFixedWidth(std::max(kLeastTreeWidth, std::min(width, room)));
}

// A tree filled before the tab was shown, or before it had its size (the
// first page shown), is fitted once it has them.
void TConfigPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // treeWant_ stays 0 until FitTreeWidth has measured while visible; then each resize applies it
  // again, capped at half the new width.
  if (treeWant_ > 0 && !treeSized_) SetTreeWidth(std::min(treeWant_, width() / 2));
}

void TConfigPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The first show measures the tree, which FitTreeWidth refuses to do while the tab is hidden.
  if (treeWant_ == 0) FitTreeWidth();
}

void TConfigPage::FitTreeWidth() {
  // A width chosen with the grip is kept; a hidden tab has no width to halve.
  if (treeSized_ || !isVisible()) return;
  // The widest node whole, beside a scroll bar; never more than half the
  // tab. Every node has the same icon and margins as the first root's.
  const QFontMetrics metrics(tree_->font());
  const QTreeWidgetItem* first = Root(0);
  // What the first root needs beside its text: its icon, margins and padding.
  const int around = tree_->sizeHintForIndex(tree_->indexFromItem(first)).width() -
                     metrics.horizontalAdvance(first->text(0));
  int want = 0;
  for (QTreeWidgetItemIterator it(tree_); *it; ++it) {
    // E.g. a user node has depth 3; with an indentation of 20 and a text 100 wide, it asks for
    // 160.
    int depth = 1;  // the roots' own decoration
    for (const QTreeWidgetItem* p = (*it)->parent(); p; p = p->parent()) ++depth;
    want = std::max(want, depth * tree_->indentation() + metrics.horizontalAdvance((*it)->text(0)));
  }
  // Frame on both sides, a vertical scroll bar and 4 pixels are added to the widest node.
  treeWant_ = want + around + 2 * tree_->frameWidth() + tree_->verticalScrollBar()->sizeHint().width() + 4;
  SetTreeWidth(std::min(treeWant_, width() / 2));
}

void TConfigPage::FillConfigTree() {
  // The selection is found again by what it names.
  QTreeWidgetItem* selected = tree_->currentItem();
  const int kind = KindOf(selected);
  const QVariant key = selected ? selected->data(0, kKeyRole) : QVariant();

  QTreeWidgetItem* groups = Root(0);
  reverting_ = true;
  // When a group or user is current, the groups root becomes current before its children are
  // deleted, so the current item is never a deleted node; a current root stays.
  if (kind != kRootNode) tree_->setCurrentItem(groups);
  qDeleteAll(groups->takeChildren());
  reverting_ = false;

  struct UserNode {
    QString name, login;
    bool differs;
  };
  struct GroupNode {
    QString name;
    uint32_t id;
    std::vector<UserNode> users;
  };
  // Records are copied into plain values under the lock, and the tree is built after it is
  // released.
  std::vector<GroupNode> copy;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    for (const auto& g : Records().GroupsList) {
      // Only users whose group id names a listed group are shown, and deleted users are left out.
      GroupNode node{ToQt(g->Name), g->Id, {}};
      for (const auto& u : Records().UsersList)
        if (!u->Deleted && u->GroupId == g->Id)
          node.users.push_back({ToQt(u->Name), ToQt(u->Login), UserDiffersFromGroup(*u, g.get())});
      copy.push_back(std::move(node));
    }
  }
  // Groups and users by name, as the locale compares them; roots keep their order.
  auto byName = [](const auto& a, const auto& b) { return QString::localeAwareCompare(a.name, b.name) < 0; };
  // stable_sort keeps the records' order among equal names.
  std::stable_sort(copy.begin(), copy.end(), byName);
  // A current root stays current; a group or user is found again by its id or login, falling back
  // to the groups root when it is gone.
  QTreeWidgetItem* reselect = kind == kRootNode ? selected : groups;
  // Built apart from the tree and put in at once: one change of the view
  // (and of what accessibility tools are told) instead of one per node.
  QList<QTreeWidgetItem*> nodes;
  nodes.reserve(static_cast<qsizetype>(copy.size()));
  for (GroupNode& g : copy) {
    QTreeWidgetItem* gn = NewNode(kGroupNode, g.name, g.id);
    if (kind == kGroupNode && key.toUInt() == g.id) reselect = gn;
    std::stable_sort(g.users.begin(), g.users.end(), byName);
    for (const UserNode& u : g.users) {
      QTreeWidgetItem* un = NewNode(kUserNode, u.name, u.login);
      MarkDiffers(un, u.differs);
      gn->addChild(un);
      if (kind == kUserNode && key.toString() == u.login) reselect = un;
    }
    nodes.push_back(gn);
  }
  groups->addChildren(nodes);
  FitTreeWidth();
  SelectQuietly(reselect);
  tree_->scrollToItem(reselect);
  // The page is filled again from the live records, so changes not applied are dropped.
  TreeConfigChange(reselect);
}

void TConfigPage::TreeConfigChange(QTreeWidgetItem* node) {
  // Apply and Cancel are disabled and marks are ignored until the fill ends.
  if (!node) return;
  apply_->setEnabled(false);
  cancel_->setEnabled(false);
  configChanged_ = -1;
  headingImage_->clear();
  heading_->clear();
  const int kind = KindOf(node);
  const QIcon icon = node->icon(0);
  headingImage_->setPixmap(icon.pixmap(24, 24));
  if (kind == kRootNode) {
    const int i = node->data(0, kKeyRole).toInt();
    stack_->setCurrentIndex(i);
    heading_->setText(ToQt(LoadStr(kHeadingText[i])));
    pages_[i]->Fill(*Settings());
  } else if (kind == kGroupNode) {
    stack_->setCurrentWidget(groupPage_);
    heading_->setText(ToQt(LoadStr(1111)) + QStringLiteral(" '") + node->text(0) + QStringLiteral("'"));
    // A new node keeps what the add click already put on the page.
    if (!IsNewNode(node)) {
      if (const auto copy = GroupCopy(node->data(0, kKeyRole).toUInt(), Records())) groupPage_->ShowGroupPage(*copy);
    }
  } else {
    stack_->setCurrentWidget(userPage_);
    if (!IsNewNode(node)) {
      conf_user copy;
      bool found = false;
      {
        RecursiveGuard lock(Records().hMutexUsers);
        const std::string login = FromQt(node->data(0, kKeyRole).toString());
        // No break: with repeated logins the last record that is not deleted fills the page.
        for (const auto& u : Records().UsersList)
          if (!u->Deleted && u->Login == login) {
            copy = *u;
            found = true;
          }
      }
      // A login no longer in the records leaves the page as it was.
      if (found) userPage_->ShowUserPage(copy, false);
    }
    heading_->setText(ToQt(LoadStr(1112)) + QStringLiteral(" '") + node->text(0) + QStringLiteral("' (") +
                      node->data(0, kKeyRole).toString() + QStringLiteral(")"));
  }
  configChanged_ = 0;
}

void TConfigPage::MarkConfigChanged(int32_t bits) {
  // From -1, OR would leave -1, which is why the mark callback skips this while a page is filled.
  configChanged_ |= bits;
  apply_->setEnabled(true);
  cancel_->setEnabled(true);
}

// Any failed check, confirmation, verify or write returns false with Apply still enabled and
// nothing stored.
bool TConfigPage::ApplyConfigPage() {
  apply_->setFocus();
  QTreeWidgetItem* node = tree_->currentItem();
  if (KindOf(node) == kRootNode) {
    SettingsPage* page = pages_[node->data(0, kKeyRole).toInt()];
    // Every control is checked before anything is stored.
    const auto live = Settings();
    if (!page->Check()) return false;
    if (page->confirm && !page->confirm(*live)) return false;
    // The page stores into a copy of the live settings, which replaces them only after the file
    // took the values.
    auto next = std::make_shared<SysSettings>(*live);
    std::vector<ProfileWrite> writes;
    page->Store(*next, *live, writes);
    if (page->verify && !page->verify(*next)) return false;
    // The page's keys and its rules' section go into one replace of the file.
    bool stored = false, written = false, kept = false;
    {
      ProfileBatch batch(kIniFile, true);
      stored = WriteProfileBatch(writes) && (!page->saveRules || page->saveRules());
      written = batch.Commit();
      kept = batch.Kept();
    }
    // A value the file refused is said as a failed write is.
    if (!AcceptIniWrite(this, stored && written, stored && kept)) return false;
    SetSettings(std::move(next));
    if (page->stored) page->stored();
    if (page->applyRules) page->applyRules();
  } else if (KindOf(node) == kGroupNode) {
    const bool isNew = IsNewNode(node);
    if (!groupPage_->ApplyGroupPage(isNew)) return false;
    // A new group gets its id from ApplyGroupPage; writing it here makes IsNewNode false.
    node->setData(0, kKeyRole, groupPage_->EditGroup.Id);
    node->setText(0, ToQt(groupPage_->EditGroup.Name));
    FitTreeWidth();  // a longer name is not cut
    // Bit 2 asks for the users list to be refreshed below.
    configChanged_ |= 2;
  } else if (KindOf(node) == kUserNode) {
    if (!userPage_->ApplyUserPage(IsNewNode(node))) return false;
    node->setData(0, kKeyRole, ToQt(userPage_->EditUser.Login));
    node->setText(0, ToQt(userPage_->EditUser.Name));
    FitTreeWidth();
    // The mark is worked out again against the user's group, which the apply may have changed.
    const auto group = GroupCopy(userPage_->EditUser.GroupId, Records());
    const bool differs = group && UserDiffersFromGroup(userPage_->EditUser, &*group);
    MarkDiffers(node, differs);
    configChanged_ |= 2;
  }
  // Any of bits 4 to 128 restarts the listener with the whole mask.
  if ((configChanged_ & kSocketBits) != 0) {
    if (TSerSockThread* listener = gateway_.Listener()) listener->Restart(configChanged_);
  }
  if ((configChanged_ & 2) && OnRefreshUsers) OnRefreshUsers();
  if ((configChanged_ & 256) && OnApplyBackground) OnApplyBackground();
  if (configChanged_ & 512) PurgeOldLogs();
  // Refills the page and resets the bits, disabling Apply and Cancel.
  TreeConfigChange(node);
  return true;
}

void TConfigPage::CancelConfigPage() {
  QTreeWidgetItem* node = tree_->currentItem();
  // A node never applied is deleted only after its parent is made current, so the current item is
  // never a deleted node.
  if (IsNewNode(node)) {
    // A node never applied is dropped with its changes.
    QTreeWidgetItem* parent = node->parent();
    SelectQuietly(parent);
    delete node;
    node = parent;
  }
  TreeConfigChange(node);
}

void TConfigPage::SelectNewNode(QTreeWidgetItem* node) {
  SelectQuietly(node);
  tree_->scrollToItem(node);
  TreeConfigChange(node);
  // Bit 1 enables Apply and Cancel at once for a node that exists only in the tree, so leaving it
  // asks.
  MarkConfigChanged(1);
}

void TConfigPage::UsersChanged() {
  FillConfigTree();
  if (OnRefreshUsers) OnRefreshUsers();
}

void TConfigPage::UserDeleted(const QString& login) {
  QTreeWidgetItem* node = tree_->currentItem();
  // Only a child of the current group node is removed, the first with that login.
  if (KindOf(node) == kGroupNode) {
    for (int i = 0; i < node->childCount(); ++i)
      if (node->child(i)->data(0, kKeyRole).toString() == login) {
        delete node->child(i);
        break;
      }
  }
  TreeConfigChange(node);
  if (OnRefreshUsers) OnRefreshUsers();
}

void TConfigPage::RepaintUserMarks() {
  const std::map<std::string, bool> differs = UsersDifferingFromGroups(Records());
  QTreeWidgetItem* groups = Root(0);
  for (int g = 0; g < groups->childCount(); ++g)
    for (int i = 0; i < groups->child(g)->childCount(); ++i) {
      QTreeWidgetItem* un = groups->child(g)->child(i);
      const auto it = differs.find(FromQt(un->data(0, kKeyRole).toString()));
      // Logins missing from the map keep the mark they had.
      if (it != differs.end()) MarkDiffers(un, it->second);
    }
  if (OnRefreshUsers) OnRefreshUsers();
}

void TConfigPage::BtAddGroupClick() {
  if (!LeaveAllowed()) return;
  tagGroupUsers group;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    // A new group copies group 0's settings; without group 0, no node is added.
    const tagGroupUsers* base = Records().FindGroup(0);
    if (!base) return;
    CopyGroupConfig(group, *base);
    group.Name = "Group " + std::to_string(NextGroupId(Records()));
  }
  // kNoGroupId until applied, which IsNewNode reads as a node with no record.
  group.Id = kNoGroupId;
  QTreeWidgetItem* node = NewNode(kGroupNode, ToQt(group.Name), kNoGroupId);
  Root(0)->addChild(node);
  groupPage_->Pages()->setCurrentIndex(0);
  groupPage_->ShowGroupPage(group);
  SelectNewNode(node);
}

void TConfigPage::BtEditGroupClick() {
  auto* list = pages_[0]->findChild<QListWidget*>(QStringLiteral("LbGroups"));
  QListWidgetItem* row = list ? list->currentItem() : nullptr;
  if (!row) return;
  const uint32_t id = row->data(Qt::UserRole).toUInt();
  for (int i = 0; i < Root(0)->childCount(); ++i)
    if (QTreeWidgetItem* g = Root(0)->child(i); g->data(0, kKeyRole).toUInt() == id) {
      groupPage_->Pages()->setCurrentIndex(0);
      tree_->setCurrentItem(g);
      return;
    }
}

void TConfigPage::BtDelGroupClick() {
  auto* list = pages_[0]->findChild<QListWidget*>(QStringLiteral("LbGroups"));
  QListWidgetItem* row = list ? list->currentItem() : nullptr;
  if (!row) return;
  const uint32_t id = row->data(Qt::UserRole).toUInt();
  const QString caption = ToQt(LoadStr(18));
  // Group 0 is never deleted, nor a group that still has users.
  if (id == 0) {
    QMessageBox::information(window(), caption, ToQt(LoadStr(1180)));
    return;
  }
  bool hasUsers;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    hasUsers = GroupHasUsers(id, Records());
  }
  if (hasUsers) {
    QMessageBox::information(window(), caption, ToQt(LoadStr(1181)));
    return;
  }
  if (QMessageBox::question(window(), caption, ToQt(LoadStr(1182)), QMessageBox::Yes | QMessageBox::No) !=
      QMessageBox::Yes)
    return;
  bool kept = false;
  // The file is changed first; the records lose the group only when that write was accepted.
  if (!AcceptIniWrite(this, WriteProfileBatch(GroupDeleteWrites(id), kIniFile, &kept), kept)) return;
  RemoveGroup(id, Records());
  UsersChanged();
}

void TConfigPage::BtAddUserClick() {
  QTreeWidgetItem* groupNode = tree_->currentItem();
  // Users are added only under an applied group node, which must be current.
  if (KindOf(groupNode) != kGroupNode || IsNewNode(groupNode)) return;
  if (!LeaveAllowed()) return;
  conf_user user;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    const tagGroupUsers* g = Records().FindGroup(groupNode->data(0, kKeyRole).toUInt());
    if (!g) return;
    user.GroupId = g->Id;
    // N counts every record in the list, deleted ones included, plus one.
    user.Name = "User " + std::to_string(Records().UsersList.size() + 1);
    user.Schedule = g->Schedule;
    CopyGroupLimitsToUser(user, *g);
  }
  QTreeWidgetItem* node = NewNode(kUserNode, ToQt(user.Name), QString());
  groupNode->addChild(node);
  userPage_->Pages()->setCurrentIndex(0);
  userPage_->ShowUserPage(user, true);
  SelectNewNode(node);
  userPage_->Login()->setFocus();
}

void TConfigPage::EditUserNode(const QString& login) {
  QTreeWidgetItem* groupNode = tree_->currentItem();
  if (!groupNode) return;
  // Only children of the current node are searched, so this finds a user only while its group node
  // is current.
  for (int i = 0; i < groupNode->childCount(); ++i)
    if (QTreeWidgetItem* u = groupNode->child(i); u->data(0, kKeyRole).toString() == login) {
      userPage_->Pages()->setCurrentIndex(0);
      tree_->setCurrentItem(u);
      return;
    }
}

bool TConfigPage::LeaveAllowed(bool cancellable) {
  // Also true while configChanged_ is -1, during a fill.
  if (configChanged_ <= 0) return true;
  QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No;
  if (cancellable) buttons |= QMessageBox::Cancel;
  const auto answer = QMessageBox::question(window(), ToQt(LoadStr(18)), ToQt(LoadStr(1120)),
                                            buttons);
  if (answer == QMessageBox::Cancel) return false;  // everything stays as it was
  // Yes applies and allows leaving only when the apply succeeds; No drops the changes through
  // CancelConfigPage.
  if (answer == QMessageBox::Yes) return ApplyConfigPage();
  CancelConfigPage();
  return true;
}

void TConfigPage::keyPressEvent(QKeyEvent* event) {
  // Enter applies and Esc cancels, each only while it is enabled.
  const int key = event->key();
  // Keys go on to QWidget when the button is disabled.
  if ((key == Qt::Key_Return || key == Qt::Key_Enter) && apply_->isEnabled()) {
    apply_->click();
    return;
  }
  if (key == Qt::Key_Escape && cancel_->isEnabled()) {
    cancel_->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace qv
