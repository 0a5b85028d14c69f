/*
 * Edits one t_add_rest in a modal dialog. The constructor lays out two check boxes for each
 * protocol, three number edits and four option boxes. Execute points the dialog at the record, and
 * FormShow copies the record into the controls. BtOkClick copies the controls back only once every
 * number is accepted. In user mode the group's record is compared field by field and the controls
 * that differ are tinted. ShowRestrictions keeps one dialog alive and reuses it for every call.
 */
#include "main/editor/restrictions_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/config/config_values.h"
#include "core/strings.h"
#include "main/editor/dialog_buttons.h"
#include "main/editor/typed_text.h"
#include "main/widgets/qt_text.h"
#include "main/window/localize.h"

namespace qv {

namespace {

constexpr const char* kProtoText[kProtoCount] = {"HTTP", "FTP", "SMTP", "POP3", "Socks5", "PortMap"};
constexpr const char* kProtoName[kProtoCount] = {"Http", "Ftp", "Smtp", "Pop3", "Socks5", "PortMap"};

}  // namespace

TAddRestF::TAddRestF(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("TAddRestF"));
  setWindowTitle(QStringLiteral("#1500"));
  auto* layout = new QVBoxLayout(this);
  auto* services = new QHBoxLayout;
  auto* allowed = new QGroupBox(QStringLiteral("#1501"), this);
  auto* pastLimit = new QGroupBox(QStringLiteral("#1502"), this);
  auto* ga = new QGridLayout(allowed);
  auto* gp = new QGridLayout(pastLimit);
  // Each protocol gets a box in both groups, laid out two per row: protocol i goes to row i / 2,
  // column i % 2, so protocols 0 and 1 share the first row.
  for (int i = 0; i < kProtoCount; ++i) {
    disable_[i] = new QCheckBox(QString::fromLatin1(kProtoText[i]), allowed);
    disable_[i]->setObjectName(QStringLiteral("CbDisable") + QString::fromLatin1(kProtoName[i]));
    restrict_[i] = new QCheckBox(QString::fromLatin1(kProtoText[i]), pastLimit);
    restrict_[i]->setObjectName(QStringLiteral("CbRestrict") + QString::fromLatin1(kProtoName[i]));
    ga->addWidget(disable_[i], i / 2, i % 2);
    gp->addWidget(restrict_[i], i / 2, i % 2);
  }
  services->addWidget(allowed);
  services->addWidget(pastLimit);
  layout->addLayout(services);

  // Every number edit is kept narrow and limited to kNumberLength typed characters.
  auto edit = [this](const char* name) {
    auto* e = new QLineEdit(this);
    e->setObjectName(QString::fromLatin1(name));
    e->setMaximumWidth(90);
    LimitTyped(e, kNumberLength);
    return e;
  };
  auto* sizes = new QGroupBox(QStringLiteral("#139"), this);
  auto* fs = new QFormLayout(sizes);
  edits_[0] = edit("Ed_max_doc");
  fs->addRow(new QLabel(QStringLiteral("#904"), sizes), edits_[0]);
  auto* speed = new QGroupBox(QStringLiteral("#1503"), this);
  auto* fp = new QFormLayout(speed);
  edits_[1] = edit("Ed_speed_trafflim");
  edits_[2] = edit("Ed_speed_traff");
  auto* limRow = new QHBoxLayout;
  limRow->addWidget(edits_[1]);
  limRow->addWidget(new QLabel(QStringLiteral("#1505"), speed));
  limRow->addStretch(1);
  fp->addRow(new QLabel(QStringLiteral("#1504"), speed), limRow);
  fp->addRow(new QLabel(QStringLiteral("#1506"), speed), edits_[2]);
  auto* numbers = new QHBoxLayout;
  numbers->addWidget(sizes);
  numbers->addWidget(speed);
  layout->addLayout(numbers);

  auto* optionsBox = new QGroupBox(QStringLiteral("#1507"), this);
  auto* fo = new QVBoxLayout(optionsBox);
  const char* names[4] = {"CbEnEnding", "CbTransAuth", "CbCachTraffic", "CbEnableDialUp"};
  for (int i = 0; i < 4; ++i) {
    // The four options take texts 1508 to 1511 in the order of the names above, which is also the
    // order FormShow and BtOkClick use for options_.
    options_[i] = new QCheckBox(QStringLiteral("#%1").arg(1508 + i), optionsBox);
    options_[i]->setObjectName(QString::fromLatin1(names[i]));
    fo->addWidget(options_[i]);
  }
  layout->addWidget(optionsBox);

  AddOkCancel(this, layout, "BtOk", "BitBtn2", [this] { BtOkClick(); });
  LocalizeForm(this);
  NameFieldsByLabels(this);
}

int TAddRestF::Execute(int mode, t_add_rest& rest, const t_add_rest* group) {
  rest_ = &rest;
  // The group is passed on only in user mode, so a group's own record is never tinted.
  FormShow(mode, rest, mode == 1 ? group : nullptr);
  const int result = exec();
  rest_ = nullptr;
  // Any result other than OK, including closing the window, counts as cancelled.
  return result == 1 ? 1 : 2;
}

void TAddRestF::FormShow(int, const t_add_rest& r, const t_add_rest* g) {
  for (int i = 0; i < kProtoCount; ++i) {
    // The first group lists the services allowed, so its boxes are the inverse of DisableProto: a
    // zero there shows as checked.
    disable_[i]->setChecked(r.DisableProto[i] == 0);
    restrict_[i]->setChecked(r.RestrictProto[i] != 0);
    TintControl(disable_[i], g && g->DisableProto[i] != r.DisableProto[i], QPalette::Window);
    TintControl(restrict_[i], g && g->RestrictProto[i] != r.RestrictProto[i], QPalette::Window);
  }
  const double values[3] = {r.MaxDoc, r.SpeedTraffLim, r.SpeedTraff};
  // Without a group these zeros are never compared, because each tint also requires g.
  const double groupValues[3] = {g ? g->MaxDoc : 0, g ? g->SpeedTraffLim : 0, g ? g->SpeedTraff : 0};
  for (int i = 0; i < 3; ++i) {
    edits_[i]->setText(ToQt(FloatToStr2(values[i])));
    TintControl(edits_[i], g && groupValues[i] != values[i], QPalette::Base);
  }
  // The fourth box shows dial-up as allowed, the inverse of DialUpDisabled, and the group's value
  // is inverted the same way before the two are compared.
  const uint8_t flags[4] = {r.EnEnding, r.TransAuth, r.CachTraffic, static_cast<uint8_t>(!r.DialUpDisabled)};
  const uint8_t groupFlags[4] = {g ? g->EnEnding : uint8_t(0), g ? g->TransAuth : uint8_t(0),
                                 g ? g->CachTraffic : uint8_t(0), static_cast<uint8_t>(g && !g->DialUpDisabled)};
  for (int i = 0; i < 4; ++i) {
    options_[i]->setChecked(flags[i] != 0);
    TintControl(options_[i], g && (groupFlags[i] != 0) != (flags[i] != 0), QPalette::Window);
  }
  disable_[0]->setFocus();
}

void TAddRestF::BtOkClick() {
  // rest_ is set only while Execute runs; without it the dialog just closes as cancelled.
  if (!rest_) return done(2);
  t_add_rest& r = *rest_;
  for (int i = 0; i < kProtoCount; ++i) {
    r.DisableProto[i] = !disable_[i]->isChecked();
    r.RestrictProto[i] = restrict_[i]->isChecked();
  }
  double* fields[3] = {&r.MaxDoc, &r.SpeedTraffLim, &r.SpeedTraff};
  for (int i = 0; i < 3; ++i) {
    const auto v = EditTextToFloat(FromQt(edits_[i]->text()));
    // A negative size or speed would read as "no limit" nowhere and break the checks.
    if (!v || *v < 0) {
      // A refused number keeps the dialog open with that edit focused; by this point the protocol
      // boxes have already been copied into the record.
      edits_[i]->setFocus();
      QMessageBox::warning(this, ToQt(LoadStr(kConversionCaptionText)),
                           QStringLiteral("\"") + edits_[i]->text() + QStringLiteral("\"- ") +
                               ToQt(LoadStr(kConversionNumberText)));
      return;
    }
    *fields[i] = AtoF(FloatToStr2(*v));
  }
  r.EnEnding = options_[0]->isChecked();
  r.TransAuth = options_[1]->isChecked();
  r.CachTraffic = options_[2]->isChecked();
  r.DialUpDisabled = !options_[3]->isChecked();
  done(1);
}

int ShowRestrictions(int mode, t_add_rest& rest, const t_add_rest* group, QWidget* parent) {
  static QPointer<TAddRestF> dialog;
  // The QPointer clears itself if the dialog is destroyed, so a new one is made then; otherwise
  // the window of the first call stays the parent for every later call.
  if (!dialog) dialog = new TAddRestF(parent ? parent->window() : nullptr);
  return dialog->Execute(mode, rest, group);
}

}  // namespace qv
