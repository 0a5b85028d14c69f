// URL filter editing: the panel of the global, group and user pages (the
// deny and allow tabs over one grid, the enable box, the buttons and, on the
// global page, the import of ".flt" files), the entry dialog TFormFilter,
// and the quick add of a deny entry from the monitor and the statistics
// window, which writes the live configuration at once.
#pragma once

#include <QDialog>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/records.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QRadioButton;
class QTabBar;

namespace qv {

class TDGrid;

// Why a pattern cannot be carried by a filter string (",", ";", CR, LF),
// or nullptr.
const char* PatternRefusal(std::string_view pattern);

// The entries of a ".flt" file's bytes in file order (switched on), read as
// UTF-8 when they are that and not plain ASCII, else as Windows-1251;
// patterns that a filter string cannot carry, or that hold a letter
// Windows-1251 lacks, are left out and counted in `skipped`.
std::vector<tagFilterCnf> ParseFltFile(std::string_view file, int& skipped);

class TFilterPanel : public QWidget {
 public:
  enum Scope { kGlobalScope, kGroupScope, kUserScope };
  TFilterPanel(Scope scope, std::function<void(int32_t)> mark, QWidget* parent);

  // LoadFilterLists: both working lists refilled, the box set from the
  // deny string's flag, the grid from the selected tab. The names show in
  // the dialog's scope edits.
  void Load(const std::string& deny, const std::string& allow, const QString& groupName, const QString& userName);
  // FormatFilterList of each list with the enable box.
  std::string DenyString() const;
  std::string AllowString() const;
  // Whether the access check reads the filter string `text` as it would
  // read this list with the enable box: the same entries, and the same
  // on/off while there are any.
  bool ReadsAs(bool allow, std::string_view text) const;

  // The dialog's modes on this panel: 0 add, 1 edit, 2 delete, 3 switch,
  // 4 refill, 5 import. 1 the list changed, 2 nothing happened.
  int Execute(int mode);
  // The import of one file (what mode 5 does once a file is chosen).
  int ImportFile(const QString& path);
  // Chooses the file of mode 5; the platform's open dialog unless set.
  std::function<QString(QWidget*)> chooseFile;

  Scope GetScope() const { return scope_; }
  bool AllowTab() const;
  std::vector<std::unique_ptr<tagFilterCnf>>& List(bool allow) { return allow ? allow_ : deny_; }
  TDGrid* Grid() const { return grid_; }
  QTabBar* Tabs() const { return tabs_; }
  QCheckBox* Enable() const { return enable_; }
  QRadioButton* ImportAdd() const { return importAdd_; }
  QRadioButton* ImportReplace() const { return importReplace_; }
  const QString& GroupName() const { return groupName_; }
  const QString& UserName() const { return userName_; }
  void FillFilterGrid();

 private:
  // The lists and the box are what these strings read as (the page
  // applied and shown again): a long list need not be read once more.
  bool Holds(std::string_view deny, std::string_view allow) const;

  Scope scope_;
  std::function<void(int32_t)> mark_;
  std::vector<std::unique_ptr<tagFilterCnf>> deny_, allow_;
  TDGrid* grid_ = nullptr;
  QTabBar* tabs_ = nullptr;
  QCheckBox* enable_ = nullptr;
  QRadioButton* importAdd_ = nullptr;
  QRadioButton* importReplace_ = nullptr;
  QString groupName_, userName_;
};

// Whose deny list a quick add may reach: origin 1 a user (its login), 2 a
// group (its id), 3 all users; 0 nothing.
struct QuickAddTarget {
  int origin = 0;
  std::string login;
  uint32_t groupId = 0;
};

class TFormFilter : public QDialog {
 public:
  explicit TFormFilter(QWidget* parent = nullptr);
  int Execute(int mode, TFilterPanel* panel);
  // The quick add: the dialog on the pattern and type given, the scope
  // chosen among those the origin allows; OK appends the entry to that
  // deny string and writes it at once. The modal result (1 OK), or 2
  // without a dialog for origin 0.
  int AddFromMonitor(const std::string& text, int type, const QuickAddTarget& target);

  QLineEdit* EdSubstring() const { return substring_; }
  QComboBox* CbType() const { return type_; }
  QRadioButton* RbGlobal() const { return global_; }
  QRadioButton* RbGroup() const { return group_; }
  QRadioButton* RbUser() const { return user_; }
  QLineEdit* EdGroup() const { return groupName_; }
  QLineEdit* EdUser() const { return userName_; }

 private:
  void FormShow();
  void BtOkClick();
  bool QuickAdd(const tagFilterCnf& entry);

  int mode_ = 0;
  TFilterPanel* panel_ = nullptr;
  tagFilterCnf entry_;
  QuickAddTarget target_;
  QLineEdit* substring_;
  QComboBox* type_;
  QRadioButton *global_, *group_, *user_;
  QLineEdit *groupName_, *userName_;
};

// The one dialog of the run, made on first use.
TFormFilter& FormFilter(QWidget* parent = nullptr);

}  // namespace qv
