// The configuration tab: the tree of settings pages on the left, the page of
// the selected node on the right under its heading, Apply and Cancel below.
// Every control edits a copy; Apply checks every control of the page, then
// stores them all at once (one new settings snapshot, one replace of
// "Quorvane.ini") and hands the listener the services to reopen.
#pragma once

#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>

class QLabel;
class QPushButton;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace qv {

class Gateway;
class SettingsPage;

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
  bool LeaveAllowed();

  int32_t ConfigChanged() const { return configChanged_; }
  QTreeWidget* Tree() const { return tree_; }
  QTreeWidgetItem* Root(int i) const;
  SettingsPage* Page(int i) const { return pages_[i]; }
  QStackedWidget* Pages() const { return stack_; }
  QPushButton* ApplyButton() const { return apply_; }
  QPushButton* CancelButton() const { return cancel_; }
  QLabel* Heading() const { return heading_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void SelectQuietly(QTreeWidgetItem* node);

  Gateway& gateway_;
  QTreeWidget* tree_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  QLabel* headingImage_ = nullptr;
  QLabel* heading_ = nullptr;
  QPushButton* apply_ = nullptr;
  QPushButton* cancel_ = nullptr;
  std::array<SettingsPage*, kRootPages> pages_{};
  QWidget* groupPage_ = nullptr;
  QWidget* userPage_ = nullptr;
  int32_t configChanged_ = 0;
  bool reverting_ = false;
};

}  // namespace qv
