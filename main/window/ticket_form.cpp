/*
 * A modal editor for one user's prepaid ticket: it opens a new one, adds to it, overwrites its
 * amounts, or closes it. ShowTicket stores the user and runs exec. Every show goes through
 * showEvent to FormShow, which rebuilds the caption, the dates and both editable columns from a
 * fresh CopyTicket snapshot, while a one-second timer refreshes only the remaining column. The
 * direct-edit checkbox decides which column is editable and which one Apply reads (set to replace
 * amounts, add to add to them). After an apply or a close, Changed reloads the form and then calls
 * the hook from SetChangedHook.
 */
#include "main/window/ticket_form.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "core/config/config_values.h"
#include "core/records.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "main/tickets/ticket_ops.h"
#include "main/widgets/qt_text.h"
#include "main/window/localize.h"
#include "platform/clock.h"

namespace qv {
namespace {

// Ids given to LoadStr for this form's caption, question and warnings.
constexpr int kCaptionText = 1617, kOpenText = 1618, kCloseQuestionText = 1619;
constexpr int kNumberFailedText = 1620, kSaveFailedText = 1621, kNoNumberLeftText = 1622;
constexpr int kPastLargestText = 1623, kBelowZeroText = 1624;

// Converts the stored date-time to local seconds once, then joins that second's date and time with
// one space.
QString DateText(double dateTime) {
  const int64_t s = LocalSecondsOfDateTime(dateTime);
  return ToQt(FormatLocalDate(s) + " " + FormatLocalTime(s));
}

// An amount wider than its field shows its start (the sign and the
// leading digits); the whole text is its tooltip.
void ShowAmount(QLineEdit* edit, const QString& text) {
  edit->setText(text);
  edit->setCursorPosition(0);
  // The tooltip is set only when the text's pixel width exceeds the contents width less 6 pixels;
  // otherwise it is cleared, so a short amount never keeps an old tooltip.
  edit->setToolTip(edit->fontMetrics().horizontalAdvance(text) > edit->contentsRect().width() - 6 ? text : QString());
}

// Keeps the read-only flag and the base colour in step. The colour comes from the style's standard
// palette rather than the edit's current one, so repeated toggling always returns to the same two
// colours.
void SetEditable(QLineEdit* edit, bool on) {
  edit->setReadOnly(!on);
  // Read-only edits are greyed with the button face, as the editor's
  // columns show which one is typed into.
  QPalette p = edit->palette();
  p.setColor(QPalette::Base, edit->style()->standardPalette().color(on ? QPalette::Base : QPalette::Button));
  edit->setPalette(p);
}

}  // namespace

TTicketForm::TTicketForm(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("TicketForm"));
  setWindowTitle(QStringLiteral("#1600"));

  const auto edit = [this](const QString& name) {
    auto* e = new QLineEdit(this);
    e->setObjectName(name);
    return e;
  };
  const auto label = [this](const char* text) { return new QLabel(QString::fromLatin1(text), this); };
  EdDateOpen = edit(QStringLiteral("EdDateOpen"));
  EdDateModifid = edit(QStringLiteral("EdDateModifid"));
  // The two date fields start read-only, and nothing in the form ever makes them editable.
  SetEditable(EdDateOpen, false);
  SetEditable(EdDateModifid, false);

  auto* grid = new QGridLayout;
  grid->addWidget(label("#1603"), 0, 1, Qt::AlignHCenter);
  grid->addWidget(label("#1604"), 0, 2, Qt::AlignHCenter);
  grid->addWidget(label("#1605"), 0, 3, Qt::AlignHCenter);
  // Entry i of each of these three tables belongs to ticket item i, so the loop needs kTicketItems
  // to be at most five.
  static const char* const kRows[] = {"OutTraf", "InTraf", "Time", "Mony", "MonyRub"};
  static const char* const kLabels[] = {"#1606", "#1607", "#1608", "#1609", "#1610"};
  static const char* const kUnits[] = {"#1611", "#1611", "#1612", "#1613", "#1614"};
  // Row 0 holds the headers. Each item row has its label in column 0, then set, current and add in
  // columns 1 to 3, and its unit in column 4.
  for (int i = 0; i < kTicketItems; ++i) {
    const QString row = QString::fromLatin1(kRows[i]);
    EdSet[i] = edit(QStringLiteral("EdSet") + row);
    EdCur[i] = edit(QStringLiteral("EdCur") + row);
    EdAdd[i] = edit(QStringLiteral("EdAdd") + row);
    // The current column is always read-only; only the set and add columns switch with the
    // checkbox.
    SetEditable(EdCur[i], false);
    grid->addWidget(label(kLabels[i]), i + 1, 0);
    grid->addWidget(EdSet[i], i + 1, 1);
    grid->addWidget(EdCur[i], i + 1, 2);
    grid->addWidget(EdAdd[i], i + 1, 3);
    grid->addWidget(label(kUnits[i]), i + 1, 4);
    for (QLineEdit* e : {EdSet[i], EdAdd[i]}) {
      e->setFixedWidth(80);
      // textEdited fires only on typing, so the form's own setText and clear calls leave Apply as
      // it was.
      connect(e, &QLineEdit::textEdited, this, [this, e] {
        e->setToolTip(QString());  // the amount shown before is no longer the field's
        BtApply->setEnabled(true);
      });
    }
    EdCur[i]->setFixedWidth(80);
  }
  grid->setColumnStretch(0, 1);

  auto* dates = new QGridLayout;
  dates->addWidget(label("#1601"), 0, 0);
  dates->addWidget(EdDateOpen, 1, 0);
  dates->addWidget(label("#1602"), 0, 1);
  dates->addWidget(EdDateModifid, 1, 1);

  CbDirectEdit = new QCheckBox(QStringLiteral("#1615"), this);
  CbDirectEdit->setObjectName(QStringLiteral("CbDirectEdit"));
  BtClose = new QPushButton(QStringLiteral("#1616"), this);
  BtClose->setObjectName(QStringLiteral("BtClose"));
  auto* middle = new QHBoxLayout;
  middle->addWidget(CbDirectEdit);
  middle->addStretch(1);
  middle->addWidget(BtClose);

  // OK is the default; a button with the focus takes Enter itself (the
  // focus starts on Cancel, so a stray Enter changes nothing).
  BtOk = new QPushButton(QStringLiteral("#202"), this);
  BtOk->setObjectName(QStringLiteral("BtOk"));
  BtOk->setDefault(true);
  BtCancel = new QPushButton(QStringLiteral("#203"), this);
  BtCancel->setObjectName(QStringLiteral("BtCancel"));
  BtApply = new QPushButton(QStringLiteral("#100"), this);
  BtApply->setObjectName(QStringLiteral("BtApply"));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(BtOk);
  buttons->addWidget(BtCancel);
  buttons->addWidget(BtApply);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(dates);
  layout->addLayout(grid);
  layout->addLayout(middle);
  layout->addStretch(1);
  layout->addLayout(buttons);
  // Localizing comes before the size is fixed, so sizeHint measures the translated texts.
  LocalizeForm(this);
  // The Part's 466 x 299, or more where the labels need it in this font.
  setFixedSize(sizeHint().expandedTo(QSize(466, 299)));

  connect(CbDirectEdit, &QCheckBox::clicked, this, [this] { CbDirectEditClick(); });
  connect(BtClose, &QPushButton::clicked, this, [this] { BtCloseClick(); });
  connect(BtOk, &QPushButton::clicked, this, [this] { BtOkClick(); });
  connect(BtCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(BtApply, &QPushButton::clicked, this, [this] { BtApplyClick(); });

  // The timer runs for the dialog's whole life, including while it is hidden; the isVisible check
  // skips the refresh then.
  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(1000);
  connect(Timer1, &QTimer::timeout, this, [this] {
    if (isVisible()) ShowTicketRemaining();
  });
  Timer1->start();
}

int TTicketForm::ShowTicket(t_user* user) {
  // The flag is read from a fresh copy. user_ is set only when the editor will really be shown, so
  // a refused call keeps the previous user.
  if (!user || !CopyTicket(*user).WorksByTicket) return QDialog::Rejected;
  user_ = user;
  return exec();
}

void TTicketForm::showEvent(QShowEvent* event) {
  // The base class runs first; FormShow then reloads every field on each show, re-shows included.
  QDialog::showEvent(event);
  FormShow();
}

void TTicketForm::FormShow() {
  if (!user_) return;
  const TicketCopy c = CopyTicket(*user_);
  // HasTicket chooses between an existing ticket (number in the caption, dates, Close and the
  // direct-edit choice shown) and a new one (open caption, "-" dates).
  const bool open = c.Ticket.HasTicket != 0;
  QString caption = ToQt(LoadStr(kCaptionText) + " '" + c.Name + "'");
  caption += open ? QStringLiteral(" №") + QString::number(c.Ticket.TicketId) : QStringLiteral(" ") + ToQt(LoadStr(kOpenText));
  setWindowTitle(caption);
  EdDateOpen->setText(open ? DateText(c.Ticket.DateOpen) : QStringLiteral("-"));
  EdDateModifid->setText(open ? DateText(c.Ticket.DateModified) : QStringLiteral("-"));
  BtClose->setVisible(open);
  CbDirectEdit->setVisible(open);
  // A new ticket is always typed into the bought column.
  CbDirectEdit->setChecked(!open);
  // setChecked does not emit clicked, so the columns are relaid for the new state by calling the
  // handler directly.
  CbDirectEditClick();
  ShowTicketRemaining();
  BtCancel->setFocus();
}

// A mode switch discards whatever was typed: add fields are cleared, set fields are reloaded from
// the stored ticket, and Apply stays off until the next keystroke.
void TTicketForm::CbDirectEditClick() {
  if (!user_) return;
  const bool direct = CbDirectEdit->isChecked();
  const TicketCopy c = CopyTicket(*user_);
  for (int i = 0; i < kTicketItems; ++i) {
    EdAdd[i]->clear();
    SetEditable(EdAdd[i], !direct);
    SetEditable(EdSet[i], direct);
    const int64_t v = TicketItemOf(c.Ticket.Set, i);
    // A zero amount shows blank where it can be typed and "-" where it is read-only; for example,
    // with direct editing off, a zero item shows "-".
    ShowAmount(EdSet[i], v != 0 ? ToQt(FormatTicketItem(i, v)) : direct ? QString() : QStringLiteral("-"));
  }
  BtApply->setEnabled(false);
}

void TTicketForm::ShowTicketRemaining() {
  if (!user_) return;
  const TicketCopy c = CopyTicket(*user_);
  for (int i = 0; i < kTicketItems; ++i) {
    const int64_t v = TicketItemOf(c.Remains, i);
    // An item whose counter is not set shows an empty field instead of a formatted number.
    ShowAmount(EdCur[i], v == kCounterNotSet ? QString() : ToQt(FormatTicketItem(i, v)));
  }
}

bool TTicketForm::BtApplyClick() {
  if (!user_) return false;
  const bool direct = CbDirectEdit->isChecked();
  const auto& edits = direct ? EdSet : EdAdd;
  TicketAmounts amounts{};
  // Every row is parsed before anything is applied, so the first refused field stops the loop and
  // leaves the ticket untouched.
  for (int i = 0; i < kTicketItems; ++i) {
    const auto v = ParseTicketAmount(i, FromQt(edits[i]->text()));
    if (!v) {
      RefuseNumber(edits[i]);
      return false;
    }
    amounts[i] = *v;
  }
  // direct tells ApplyTicket whether the amounts replace the ticket's or are added to it.
  const TicketApplyOutcome r = ApplyTicket(*user_, amounts, direct, LocalNow());
  if (r.Result == TicketApplyResult::kTooLarge) {
    // A number in itself, but the ticket cannot hold it.
    QLineEdit* edit = edits[r.Item];
    QMessageBox::warning(this, ToQt(kAppTitle),
                         QStringLiteral("\"") + edit->text() + QStringLiteral("\"- ") +
                             ToQt(LoadStr(amounts[r.Item] < 0 ? kBelowZeroText : kPastLargestText)));
    edit->setFocus();
    return false;
  }
  // These results leave the typed values in place: no reload and no hook.
  if (r.Result == TicketApplyResult::kNumberFailed || r.Result == TicketApplyResult::kNoNumberLeft) {
    const int text = r.Result == TicketApplyResult::kNoNumberLeft ? kNoNumberLeftText : kNumberFailedText;
    QMessageBox::warning(this, ToQt(kAppTitle), ToQt(LoadStr(text)));
    return false;
  }
  // A failed save only warns; the change still counts as made, so the form reloads, the hook runs,
  // and true lets OK close the dialog.
  if (r.Result == TicketApplyResult::kSaveFailed)
    QMessageBox::warning(this, ToQt(kAppTitle), ToQt(LoadStr(kSaveFailedText)));
  Changed();
  return true;
}

void TTicketForm::BtOkClick() {
  // A refused number or a failed open keeps the dialog open with the input as typed.
  if (BtApplyClick()) accept();
}

void TTicketForm::BtCloseClick() {
  if (!user_) return;
  if (QMessageBox::question(this, ToQt(kAppTitle), ToQt(LoadStr(kCloseQuestionText)),
                            QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return;
  // As with Apply, a failed save warns, but the form still reloads, the hook runs and the dialog
  // closes.
  if (!CloseTicket(*user_, LocalNow())) QMessageBox::warning(this, ToQt(kAppTitle), ToQt(LoadStr(kSaveFailedText)));
  Changed();
  accept();
}

void TTicketForm::Changed() {
  // FormShow resets the direct-edit mode and clears the add fields before the caller's hook runs.
  FormShow();
  if (changed_) changed_();
}

}  // namespace qv
