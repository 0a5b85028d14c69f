// The URL filter entry dialog "Фильтр": a pattern, its type and the scope it
// goes to. Here in its quick-add mode, which the monitor and the statistics
// window use: the entry goes straight onto the live deny list of the chosen
// scope and into "Quorvane.ini".
#pragma once

#include <QDialog>

class QComboBox;
class QLineEdit;
class QRadioButton;

namespace qv {

struct t_user;
struct tagGroupUsers;

// Modal results.
inline constexpr int kModalOk = 1;
inline constexpr int kModalCancel = 2;

class TFormFilter : public QDialog {
 public:
  enum Origin { kNoOrigin = 0, kFromUser = 1, kFromGroup = 2, kFromAll = 3 };

  explicit TFormFilter(QWidget* parent = nullptr);

  // Offers `text` of `type` (0 URL, 1 Host, 2 Resource, 3 Extension) as a
  // new deny entry; `record` is the t_user (origin 1) or tagGroupUsers
  // (origin 2). Returns the modal result; kModalCancel at once for origin 0.
  int AddFromMonitor(const std::string& text, int type, void* record, Origin origin);

  QLineEdit* EdSubstring() const { return edSubstring_; }
  QComboBox* CbType() const { return cbType_; }
  QRadioButton* RbGlobal() const { return rbGlobal_; }
  QRadioButton* RbGroup() const { return rbGroup_; }
  QRadioButton* RbUser() const { return rbUser_; }
  QLineEdit* EdGroup() const { return edGroup_; }
  QLineEdit* EdUser() const { return edUser_; }

  void BtOkClick();

 private:
  void QuickAdd(const std::string& pattern, int type);

  QLineEdit* edSubstring_;
  QComboBox* cbType_;
  QRadioButton* rbGlobal_;
  QRadioButton* rbGroup_;
  QRadioButton* rbUser_;
  QLineEdit* edGroup_;
  QLineEdit* edUser_;
  Origin origin_ = kNoOrigin;
  void* record_ = nullptr;
};

// The deny string with the entry "T, pattern, 0; " added, a "," or ";" of
// the pattern written as "?". A list that is still empty gets its header,
// switched on, so the entry works at once.
std::string AppendFilterEntry(const std::string& list, int type, const std::string& pattern);

}  // namespace qv
