/*
 * Provides a quick add of one filter entry through a modal dialog that works on a raw record
 * pointer and its Origin. AddFromMonitor fills the scope choices from that record under the users
 * lock and runs the dialog. On OK, QuickAdd picks the global, group or user strings for the chosen
 * scope and appends the entry to the live deny string in place through AppendFilterEntry. After
 * releasing the lock, it hands the key and both deny and allow strings to SaveFilters. The record
 * and origin stored by AddFromMonitor are dereferenced again when OK is pressed.
 */
#include "main/editor/filter_form.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <algorithm>

#include "core/config/config_rules.h"
#include "core/config/config_users.h"
#include "core/records.h"
#include "main/widgets/qt_text.h"
#include "main/window/localize.h"
#include "platform/sync.h"

namespace qv {

std::string AppendFilterEntry(const std::string& list, int type, const std::string& pattern) {
  // A list whose parse finds no number header starts from an empty enabled list.
  std::string out = ParseFilterList(list).HasNumber ? list : FormatFilterList(true, {});
  // "," and ";" would end the entry early and turn the rest into entries of
  // their own; "?" matches them and keeps the entry whole.
  std::string safe = pattern;
  for (char& ch : safe)
    if (ch == ',' || ch == ';') ch = '?';
  // Example: type 1 and pattern "a,b" append "1, a?b, 0; ".
  return out + std::to_string(type) + ", " + safe + ", 0; ";
}

TFormFilter::TFormFilter(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("TFormFilter"));
  setWindowTitle(QStringLiteral("#970"));
  setModal(true);
  edSubstring_ = new QLineEdit(this);
  edSubstring_->setObjectName(QStringLiteral("EdSubstring"));
  cbType_ = new QComboBox(this);
  cbType_->setObjectName(QStringLiteral("CbType"));
  cbType_->addItem(QStringLiteral("#977"));
  rbGlobal_ = new QRadioButton(QStringLiteral("#974"), this);
  rbGlobal_->setObjectName(QStringLiteral("RbGlobal"));
  rbGroup_ = new QRadioButton(QStringLiteral("#975"), this);
  rbGroup_->setObjectName(QStringLiteral("RbGroup"));
  rbUser_ = new QRadioButton(QStringLiteral("#976"), this);
  rbUser_->setObjectName(QStringLiteral("RbUser"));
  edGroup_ = new QLineEdit(this);
  edGroup_->setObjectName(QStringLiteral("EdGroup"));
  edGroup_->setReadOnly(true);
  edUser_ = new QLineEdit(this);
  edUser_->setObjectName(QStringLiteral("EdUser"));
  edUser_->setReadOnly(true);

  auto* form = new QFormLayout;
  form->addRow(new QLabel(QStringLiteral("#971"), this), edSubstring_);
  form->addRow(new QLabel(QStringLiteral("#972"), this), cbType_);
  auto* scope = new QGridLayout;
  scope->addWidget(rbGlobal_, 0, 0);
  scope->addWidget(rbGroup_, 1, 0);
  scope->addWidget(edGroup_, 1, 1);
  scope->addWidget(rbUser_, 2, 0);
  scope->addWidget(edUser_, 2, 1);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = buttons->addButton(QStringLiteral("#202"), QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("BtOk"));
  ok->setDefault(true);
  QPushButton* cancel = buttons->addButton(QStringLiteral("#203"), QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("BtCancel"));
  connect(ok, &QPushButton::clicked, this, [this] { BtOkClick(); });
  // Cancel closes with kModalCancel without writing anything.
  connect(cancel, &QPushButton::clicked, this, [this] { done(kModalCancel); });
  auto* box = new QVBoxLayout(this);
  box->addLayout(form);
  box->addLayout(scope);
  box->addWidget(buttons);
  LocalizeForm(this);
  resize(420, sizeHint().height());
}

int TFormFilter::AddFromMonitor(const std::string& text, int type, void* record, Origin origin) {
  // With no origin there is no scope to write to, so the dialog is not shown.
  if (origin == kNoOrigin) return kModalCancel;
  origin_ = origin;
  record_ = record;
  // Exclusivity is lifted while unchecking, because a checked auto-exclusive radio cannot be
  // unchecked. The global scope stays enabled for every origin.
  for (QRadioButton* rb : {rbGlobal_, rbGroup_, rbUser_}) {
    rb->setAutoExclusive(false);
    rb->setChecked(false);
    rb->setAutoExclusive(true);
  }
  rbGlobal_->setEnabled(true);
  rbGroup_->setEnabled(false);
  rbUser_->setEnabled(false);
  for (QLineEdit* ed : {edGroup_, edUser_}) {
    ed->clear();
    ed->setEnabled(false);
  }
  {
    // For a user, the group edit is filled only when the user's group is found, but the group
    // scope is enabled either way.
    RecursiveGuard lock(Records().hMutexUsers);
    if (origin == kFromUser) {
      const auto* user = static_cast<const t_user*>(record);
      edUser_->setText(ToQt(user->Name));
      edUser_->setEnabled(true);
      if (const tagGroupUsers* g = FindGroup(user->GroupId)) {
        edGroup_->setText(ToQt(g->Name));
        edGroup_->setEnabled(true);
      }
      rbGroup_->setEnabled(true);
      rbUser_->setEnabled(true);
      rbUser_->setChecked(true);
    } else if (origin == kFromGroup) {
      edGroup_->setText(ToQt(static_cast<const tagGroupUsers*>(record)->Name));
      edGroup_->setEnabled(true);
      rbGroup_->setEnabled(true);
      rbGroup_->setChecked(true);
    } else {
      rbGlobal_->setChecked(true);
    }
  }
  edSubstring_->setText(ToQt(text));
  // For example, a type of -1 becomes 0, and a type past the last item becomes the last index.
  cbType_->setCurrentIndex(std::clamp(type, 0, cbType_->count() - 1));
  edSubstring_->setFocus();
  return exec();
}

void TFormFilter::BtOkClick() {
  if (edSubstring_->text().isEmpty()) {
    edSubstring_->setFocus();
    return;
  }
  // The dialog closes with kModalOk whether or not QuickAdd found a scope to write.
  QuickAdd(FromQt(edSubstring_->text()), cbType_->currentIndex());
  done(kModalOk);
}

void TFormFilter::QuickAdd(const std::string& pattern, int type) {
  // The live string is replaced under the users lock (connections read it
  // there); the file is written after it is released.
  std::string key, deny, allow;
  {
    SharedRecords& r = Records();
    RecursiveGuard lock(r.hMutexUsers);
    std::string* list = nullptr;
    const std::string* allowList = nullptr;
    // The user scope needs origin kFromUser. The group scope takes either the user's group or the
    // group record itself.
    if (rbGlobal_->isChecked()) {
      list = &r.GlobalFilters;
      allowList = &r.GlobalFiltersW;
      key = std::string(kGlobalFiltersKey);
    } else if (rbGroup_->isChecked()) {
      tagGroupUsers* g = origin_ == kFromUser    ? FindGroup(static_cast<t_user*>(record_)->GroupId)
                         : origin_ == kFromGroup ? static_cast<tagGroupUsers*>(record_)
                                                 : nullptr;
      if (g) {
        list = &g->Filters;
        allowList = &g->FiltersW;
        key = GroupSideKey(g->Id);
      }
    } else if (rbUser_->isChecked() && origin_ == kFromUser) {
      auto* u = static_cast<t_user*>(record_);
      list = &u->Filters;
      allowList = &u->FiltersW;
      key = u->Login;
    }
    if (!list) return;  // no such scope: nothing is written
    *list = AppendFilterEntry(*list, type, pattern);
    deny = *list;
    allow = *allowList;
  }
  // Both strings are saved under the scope's key; the allow string is saved unchanged.
  SaveFilters(key, deny, allow);
}

}  // namespace qv
