// The configuration tab: the tree of settings pages on the left, the page of
// the selected node on the right under its heading, Apply and Cancel below.
// Every control edits a copy; Apply checks every control of the page, then
// stores them all at once (one new settings snapshot, one replace of
// "Quorvane.ini") and hands the listener the services to reopen.
#pragma once

#include <QIcon>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>

class QLabel;
class QPushButton;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;
class QVariant;

namespace qv {

class Gateway;
class SettingsPage;
class TGroupPage;
class TUserPage;

class TConfigPage : public QWidget {
 public:
  static constexpr int kRootPages = 15;

  TConfigPage(Gateway& gateway, QWidget* parent);

  // Hooks of the window around it: the background reload, the users page.
  std::function<void()> OnApplyBackground;
  std::function<void()> OnRefreshUsers;

  // Each time the tab is shown: the tree rebuilt, the selected page filled.
  void TabConfShow();
  void FillConfigTree();
  void TreeConfigChange(QTreeWidgetItem* node);
  void MarkConfigChanged(int32_t bits);
  // True when stored; false when a check failed or the file could not be
  // written (nothing was stored then, and the changes are kept).
  bool ApplyConfigPage();
  void CancelConfigPage();
  // Leaving the selected node or the tab: asks when something changed.
  // `cancellable`: the question also offers Cancel, which keeps the page
  // and its changes and gives false.
  bool LeaveAllowed(bool cancellable = false);

  int32_t ConfigChanged() const { return configChanged_; }
  QTreeWidget* Tree() const { return tree_; }
  QTreeWidgetItem* Root(int i) const;
  SettingsPage* Page(int i) const { return pages_[i]; }
  QStackedWidget* Pages() const { return stack_; }
  QPushButton* ApplyButton() const { return apply_; }
  QPushButton* CancelButton() const { return cancel_; }
  QLabel* Heading() const { return heading_; }
  TGroupPage* GroupPage() const { return groupPage_; }
  TUserPage* UserPage() const { return userPage_; }

  // The groups page and the group page: a new group or user node (applied
  // with the page), the node of a listed group or user, a group deleted.
  void BtAddGroupClick();
  void BtEditGroupClick();
  void BtDelGroupClick();
  void BtAddUserClick();
  void EditUserNode(const QString& login);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void SelectQuietly(QTreeWidgetItem* node);
  static constexpr int kLeastTreeWidth = 150;
  // The tree as wide as its widest node, until its grip is dragged by hand.
  void FitTreeWidth();
  void SetTreeWidth(int width);
  // The selection made the current node again.
  void HighlightCurrent();
  // A group or user node, not yet in the tree.
  QTreeWidgetItem* NewNode(int kind, const QString& text, const QVariant& key) const;
  // The node just added: the page was filled from its working copy.
  void SelectNewNode(QTreeWidgetItem* node);
  // The tree and the users page after users or groups changed.
  void UsersChanged();
  // A user of the group shown was deleted.
  void UserDeleted(const QString& login);
  // The tree's colours of every user node from the live records.
  void RepaintUserMarks();

  Gateway& gateway_;
  QTreeWidget* tree_ = nullptr;
  bool treeSized_ = false;  // the grip was dragged by hand
  int treeWant_ = 0;        // the width the widest node needs, found at each fill
  QStackedWidget* stack_ = nullptr;
  QLabel* headingImage_ = nullptr;
  QLabel* heading_ = nullptr;
  QPushButton* apply_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QIcon groupIcon_, userIcon_;
  std::array<SettingsPage*, kRootPages> pages_{};
  TGroupPage* groupPage_ = nullptr;
  TUserPage* userPage_ = nullptr;
  int32_t configChanged_ = 0;
  bool reverting_ = false;
};

}  // namespace qv
