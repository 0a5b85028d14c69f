#include "main/editor/typed_text.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QValidator>
#include <limits>

#include "core/config/config_values.h"
#include "core/strings.h"
#include "main/widgets/qt_text.h"
#include "platform/text.h"

namespace qv {

namespace {

// The texts of the refusals.
enum : int {
  kLineBreakText = 2100,
  kOutsideCp1251Text = 2101,
  kListSeparatorText = 2102,
  kNameEmptyText = 2103,
  kNameSeparatorText = 2104,
  kNameLeadingText = 2105,
  kNameTrailingText = 2106,
  kNamePathText = 2107,
  kRecordSeparatorText = 2120,
  kTooLongText = 2108,
  kOutsideCp1251AtText = 2161,
};

QString Said(int text, const QString& field) { return ToQt(LoadStr(text)).arg(field); }

}  // namespace

QString FieldName(const QWidget* control) {
  QString name = control->accessibleName();
  for (const QWidget* w = control->parentWidget(); w && name.isEmpty(); w = w->parentWidget())
    for (const QFormLayout* form : w->findChildren<QFormLayout*>())
      if (const auto* label = qobject_cast<const QLabel*>(form->labelForField(const_cast<QWidget*>(control)))) {
        name = label->text();
        break;
      }
  name = name.trimmed();
  if (name.endsWith(u':')) name.chop(1);
  return name.isEmpty() ? control->objectName() : name;
}

namespace {

QString TextFault(const QString& field, const QString& text, bool masked) {
  if (text.contains(u'\r') || text.contains(u'\n') || text.contains(QChar(0))) return Said(kLineBreakText, field);
  const size_t at = text::FirstOutsideCp1251(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size())));
  if (at == std::u16string_view::npos) return {};
  const auto i = static_cast<qsizetype>(at);
  if (masked) {
    // A hidden text is not shown, not even one letter of it: its place is
    // (every character before it is one of Windows-1251, so one unit each).
    return ToQt(LoadStr(kOutsideCp1251AtText)).arg(field, QString::number(i + 1));
  }
  const qsizetype length = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
  return ToQt(LoadStr(kOutsideCp1251Text)).arg(field, text.mid(i, length));
}

}  // namespace

QString TypedTextFault(const QString& field, const QString& text) { return TextFault(field, text, false); }

QString TypedTextFault(const QLineEdit* edit) {
  return TextFault(FieldName(edit), edit->text(), edit->echoMode() != QLineEdit::Normal);
}

namespace {

// A text that its field's own ";" would split: why it cannot be stored.
QString SeparatorFault(const QString& field, const QString& text, int said) {
  const QString fault = TypedTextFault(field, text);
  if (!fault.isEmpty()) return fault;
  return text.contains(u';') ? Said(said, field) : QString();
}

}  // namespace

QString ListItemFault(const QString& field, const QString& text) {
  return SeparatorFault(field, text, kListSeparatorText);
}

QString RecordTextFault(const QString& field, const QString& text) {
  return SeparatorFault(field, text, kRecordSeparatorText);
}

QString NameFaultText(const QString& field, const QString& name) {
  const QString fault = TypedTextFault(field, name);
  if (!fault.isEmpty()) return fault;
  switch (NameFaultOf(FromQt(name))) {
    case NameFault::kEmpty: return Said(kNameEmptyText, field);
    case NameFault::kSeparator: return Said(kNameSeparatorText, field);
    case NameFault::kLeading: return Said(kNameLeadingText, field);
    case NameFault::kTrailing: return Said(kNameTrailingText, field);
    case NameFault::kPath: return Said(kNamePathText, field);
    case NameFault::kNone: break;
  }
  return {};
}

bool RefuseTyped(QWidget* control, const QString& message) {
  QMessageBox::warning(control->window(), ToQt(LoadStr(34)), message);
  control->setFocus();
  return false;
}

bool AcceptTyped(QLineEdit* edit) {
  const QString fault = TypedTextFault(edit);
  return fault.isEmpty() || RefuseTyped(edit, fault);
}

bool AcceptName(QLineEdit* edit) {
  const QString fault = NameFaultText(FieldName(edit), edit->text());
  return fault.isEmpty() || RefuseTyped(edit, fault);
}

bool AcceptRecordText(QLineEdit* edit) {
  const QString fault = RecordTextFault(FieldName(edit), edit->text());
  return fault.isEmpty() || RefuseTyped(edit, fault);
}

void TakeWholeTexts(QWidget* root) {
  constexpr int kQtDefaultLength = 32767;  // an edit given a limit of its own keeps it
  for (QLineEdit* edit : root->findChildren<QLineEdit*>())
    if (edit->maxLength() == kQtDefaultLength) edit->setMaxLength(std::numeric_limits<int>::max());
}

namespace {

// Puts back the text as it was when a change makes it longer than the limit
// and longer than it was. The line edit takes the text put back before it
// lays the change out, so a huge paste costs the main thread next to
// nothing; a password field keeps what was typed (an undo would empty it).
class TypedLength : public QValidator {
 public:
  TypedLength(QLineEdit* edit, int limit) : QValidator(edit), edit_(edit), limit_(limit), shown_(edit->text()) {
    connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) { shown_ = text; });
  }
  int Limit() const { return limit_; }

  State validate(QString& input, int& pos) const override {
    // The program's own setText (a value read from the file) is taken whole.
    if (input.size() <= std::max<qsizetype>(limit_, shown_.size()) || !edit_->isModified()) return Acceptable;
    input = shown_;
    pos = static_cast<int>(std::min<qsizetype>(pos, input.size()));
    if (!saying_) {
      saying_ = true;
      // Said once the edit is done with the change, outside its input handling.
      QMetaObject::invokeMethod(
          const_cast<TypedLength*>(this),
          [this] {
            saying_ = false;
            RefuseTyped(edit_, ToQt(LoadStr(kTooLongText)).arg(FieldName(edit_), QString::number(limit_)));
          },
          Qt::QueuedConnection);
    }
    return Acceptable;
  }

 private:
  QLineEdit* edit_;
  int limit_;
  QString shown_;
  mutable bool saying_ = false;
};

}  // namespace

void LimitTyped(QLineEdit* edit, int limit) {
  edit->setMaxLength(std::numeric_limits<int>::max());
  edit->setValidator(new TypedLength(edit, limit));
}

int TypedLimit(const QLineEdit* edit) {
  const auto* v = dynamic_cast<const TypedLength*>(edit->validator());
  return v ? v->Limit() : 0;
}

}  // namespace qv
