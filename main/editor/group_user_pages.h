// The group page and the user page of the configuration tree. Each fills a
// working copy (EditGroup, EditUser) and its controls; Apply checks every
// control first, then writes the entity's keys in one batch and copies the
// working copy into the live record under the users lock, so the services
// use it from their next step on.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>

#include "core/records.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QTabWidget;

namespace qv {

class TScheduleGrid;
class TFilterPanel;

// How a page reaches the configuration page around it.
struct EntityPageContext {
  std::function<void(int32_t)> mark;  // MarkConfigChanged
  std::function<void()> addUser;      // BtAddUser: a new user node under the group shown
  std::function<void(const QString& login)> editUser;
  // The users changed outside the page (moved, limits set on the user
  // page): the tree and the users page are refilled.
  std::function<void()> usersChanged;
  // A user of the group shown was deleted: its node goes, the group page is
  // filled again.
  std::function<void(const QString& login)> userDeleted;
  // Users' limits changed: the tree's colours and the users page are
  // repainted, the page shown keeps its entries.
  std::function<void()> usersRepaint;
  // Applies the page shown (as the Apply button does); false when refused.
  std::function<bool()> apply;
};

class TGroupPage : public QWidget {
 public:
  TGroupPage(EntityPageContext context, QWidget* parent);

  tagGroupUsers EditGroup;
  void ShowGroupPage(const tagGroupUsers& group);
  // True when stored; EditGroup.Id then names the live group.
  bool ApplyGroupPage(bool isNew);

  QTabWidget* Pages() const { return pages_; }
  QListWidget* Users() const { return users_; }
  TScheduleGrid* ScheduleGrid() const { return schedule_; }
  TFilterPanel* Filters() const { return filters_; }
  void BtDelUserClick();
  void BtSetUsersGroupClick();
  void BtAddRestGroupClick();

 private:
  void FillUsers();
  // The colours of LbUsers from the live users.
  void RepaintUsers();
  EntityPageContext context_;
  QTabWidget* pages_;
  QLineEdit* name_;
  QCheckBox *ticket_, *postDaily_, *postMonthly_, *countReq_, *countAns_;
  QListWidget* users_;
  TScheduleGrid* schedule_;
  QListWidget* addrs_;
  TFilterPanel* filters_;
  QLineEdit *priceIn_, *priceOut_, *priceHour_, *kurs_, *idle_;
  QLineEdit* limits_[6];
};

class TUserPage : public QWidget {
 public:
  TUserPage(EntityPageContext context, QWidget* parent);

  conf_user EditUser;
  void ShowUserPage(const conf_user& user, bool isNew);
  bool ApplyUserPage(bool isNew);

  QTabWidget* Pages() const { return pages_; }
  QComboBox* Group() const { return group_; }
  QLineEdit* Login() const { return login_; }
  QLineEdit* Password() const { return password_; }
  QLineEdit* Limit(int i) const { return limits_[i]; }
  QCheckBox* Ticket() const { return ticket_; }
  TScheduleGrid* ScheduleGrid() const { return schedule_; }
  TFilterPanel* Filters() const { return filters_; }
  bool IsNew() const { return isNew_; }
  void CbGroupChange();
  void BtSetUserGroupClick();
  void BtAddRestUserClick();

 private:
  void Tint();
  void ChooseGroup(uint32_t id);
  void SetAuthByIp(bool byIp);
  EntityPageContext context_;
  bool isNew_ = false;
  bool filling_ = false;
  // The password field was typed into (or filled by the MAC button) since
  // the page was shown: else Apply keeps the file's hand-edited password.
  bool passwordTyped_ = false;
  QTabWidget* pages_;
  QComboBox* group_;
  QLineEdit *name_, *login_, *password_, *postEmail_;
  QCheckBox *ticket_, *enabled_, *admin_, *postDaily_, *postMonthly_, *countReq_, *countAns_;
  QRadioButton *byLogin_, *byIp_;
  QPushButton* mac_;
  QListWidget* mails_;
  TScheduleGrid* schedule_;
  QListWidget* addrs_;
  TFilterPanel* filters_;
  QLineEdit* limits_[6];
};

}  // namespace qv
