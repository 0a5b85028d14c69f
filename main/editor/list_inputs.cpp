/*
 * Helpers that edit lists of text entries kept in a QListWidget: add, replace, delete, and a
 * prompt loop that checks a text before it changes the list. Also the TFormRangeA dialog, which
 * asks for an address range stored as "first-last", and a handler that opens a hosts file with the
 * desktop's editor. Entries are lowered before they are stored, and a duplicate only moves the
 * selection instead of adding a second row. Prompts go through a replaceable LinePrompt hook, else
 * a QInputDialog. Typed addresses are parsed with EditTextToIp and stored in dotted form.
 */
#include "main/editor/list_inputs.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <arpa/inet.h>

#include "core/config/config_values.h"
#include "core/strings.h"
#include "main/editor/typed_text.h"
#include "main/widgets/qt_text.h"
#include "main/window/localize.h"
#include "platform/net.h"
#include "platform/text.h"

namespace qv {

namespace {

// The hook set by SetLinePrompt is a function-local static, so the whole program shares one. When
// it is empty, PromptListItem falls back to a QInputDialog.
LinePrompt& Prompt() {
  static LinePrompt prompt;
  return prompt;
}

QString Lowered(const QString& s) { return ToQt(text::LowerCase(FromQt(s))); }

// Linear search for an exact text; -1 when it is absent. except skips one row, so a replaced item
// is not found as its own duplicate.
int FindRow(QListWidget* list, const QString& text, int except = -1) {
  for (int i = 0; i < list->count(); ++i)
    if (i != except && list->item(i)->text() == text) return i;
  return -1;
}

// The address of an edit or prompt: empty is 0.0.0.0; a refused one is
// said in a box (781, caption 780) and gives nothing.
std::optional<uint32_t> AddressOf(QWidget* parent, const QString& text) {
  const uint32_t ip = EditTextToIp(FromQt(text));
  if (ip == kInvalidIp) {
    QMessageBox::warning(parent, ToQt(LoadStr(kConversionCaptionText)), ToQt(LoadStr(kConversionIpText)));
    return std::nullopt;
  }
  return ip;
}

QString Dotted(uint32_t ip) { return ToQt(net::FormatAddress(ip)); }

}  // namespace

// Lowering happens before the search, so "Mail@X" and "mail@x" count as one entry; an existing
// match is only selected.
bool AddListItem(QListWidget* list, const QString& text) {
  const QString t = Lowered(text);
  int row = FindRow(list, t);
  if (row < 0) {
    list->addItem(t);
    row = list->count() - 1;
  }
  list->setCurrentRow(row);
  return true;  // marks the page even when the text was there
}

// When the new text equals another row, the selected row is removed and the selection moves to
// that other row. For example, with row 1 selected and the match at row 3, removing row 1 shifts
// the match to index 2, hence other - 1.
bool ReplaceListItem(QListWidget* list, const QString& text) {
  const int selected = list->currentRow();
  if (selected < 0) return false;
  const QString t = Lowered(text);
  const int other = FindRow(list, t, selected);
  if (other >= 0) {
    delete list->takeItem(selected);
    list->setCurrentRow(other > selected ? other - 1 : other);
  } else {
    list->item(selected)->setText(t);
  }
  return true;
}

// The same index stays selected, which is now the following row, or the last row when the end was
// deleted. For example, deleting row 2 of 3 selects row 1.
bool DeleteListItem(QListWidget* list) {
  const int selected = list->currentRow();
  if (selected < 0) return false;
  delete list->takeItem(selected);
  if (list->count() == 0)
    list->setCurrentRow(-1);
  else
    list->setCurrentRow(selected < list->count() ? selected : list->count() - 1);
  return true;
}

void SetLinePrompt(LinePrompt prompt) { Prompt() = std::move(prompt); }

// In edit mode the selected row is replaced and the prompt starts from its text; otherwise a row
// is added. Returns false on cancel, on an empty add, or on an edit with nothing selected.
bool PromptListItem(QListWidget* list, bool edit, int promptId, ListText kind) {
  if (edit && list->currentRow() < 0) return false;
  const QString caption = ToQt(LoadStr(edit ? 17 : 14));
  const QString prompt = ToQt(LoadStr(promptId));
  // A refused text is asked again as it was typed, to be mended, until it
  // is accepted or the prompt cancelled.
  for (QString start = edit ? list->currentItem()->text() : QString();;) {
    std::optional<QString> typed;
    if (Prompt()) {
      typed = Prompt()(list->window(), caption, prompt, start);
    } else {
      QInputDialog dialog(list->window());
      dialog.setWindowTitle(caption);
      dialog.setLabelText(prompt);
      dialog.setTextValue(start);
      TakeWholeTexts(&dialog);
      if (dialog.exec() == QDialog::Accepted) typed = dialog.textValue();
    }
    if (!typed) return false;
    start = *typed;
    QString value = typed->trimmed();
    // Only an add stops on an empty text; an emptied edit goes on to the checks below.
    if (!edit && value.isEmpty()) return false;
    // The list is one value of the file, its items split at ";".
    QString field = prompt.trimmed();
    // The prompt's label, without its trailing colon, names the field in ListItemFault's message.
    if (field.endsWith(u':')) field.chop(1);
    if (const QString fault = ListItemFault(field, value); !fault.isEmpty()) {
      RefuseTyped(list, fault);
      continue;
    }
    if (kind == ListText::Address) {
      const auto ip = AddressOf(list->window(), value);
      if (!ip) continue;
      // The address is stored in the dotted form FormatAddress gives, whatever accepted form was
      // typed.
      value = Dotted(*ip);
    }
    if (kind == ListText::Mail && !value.contains(u'@')) {
      QMessageBox::information(list->window(), ToQt(LoadStr(1158)), ToQt(LoadStr(1157)));
      continue;
    }
    return edit ? ReplaceListItem(list, value) : AddListItem(list, value);
  }
}

// OK goes through BitBtn1Click and Cancel closes with result 2. Both edits are limited to
// kHostLength characters.
TFormRangeA::TFormRangeA(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("TFormRangeA"));
  auto* grid = new QGridLayout(this);
  auto* prompt = new QLabel(QStringLiteral("#151"), this);
  prompt->setObjectName(QStringLiteral("Label3"));
  grid->addWidget(prompt, 0, 0, 1, 4);
  auto* from = new QLabel(QStringLiteral("#1304"), this);
  from->setObjectName(QStringLiteral("Label1"));
  auto* to = new QLabel(QStringLiteral("#1305"), this);
  to->setObjectName(QStringLiteral("Label2"));
  edit1_ = new QLineEdit(this);
  edit1_->setObjectName(QStringLiteral("Edit1"));
  edit2_ = new QLineEdit(this);
  edit2_->setObjectName(QStringLiteral("Edit2"));
  for (QLineEdit* e : {edit1_, edit2_}) LimitTyped(e, kHostLength);
  grid->addWidget(from, 1, 0);
  grid->addWidget(edit1_, 1, 1);
  grid->addWidget(to, 1, 2);
  grid->addWidget(edit2_, 1, 3);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = buttons->addButton(QStringLiteral("#202"), QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("BitBtn1"));
  ok->setDefault(true);
  ok->setAutoDefault(true);
  QPushButton* cancel = buttons->addButton(QStringLiteral("#203"), QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("BitBtn2"));
  // OK checks before it closes; the dialog's accept is not wired directly.
  connect(ok, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
  connect(cancel, &QPushButton::clicked, this, [this] { done(2); });
  grid->addWidget(buttons, 2, 0, 1, 4);
  LocalizeForm(this);
  // "от" and "до" alone tell a screen reader's user little.
  from->setBuddy(edit1_);
  to->setBuddy(edit2_);
  edit1_->setAccessibleName(QStringLiteral("IP-адрес ") + from->text());
  edit2_->setAccessibleName(QStringLiteral("IP-адрес ") + to->text());
}

// Mode 0 adds, mode 1 edits the selected "first-last" entry, and mode 2 deletes the selected entry
// without showing the dialog. The result is 1 when the list changed, else 2.
int TFormRangeA::Execute(int mode, QListWidget* list) {
  mode_ = mode;
  list_ = list;
  first_ = last_ = 0;
  if (mode == 2) return DeleteListItem(list) ? 1 : 2;
  if (mode == 1) {
    QListWidgetItem* row = list->currentItem();
    if (!row) return 2;
    const std::string entry = FromQt(row->text());
    const size_t dash = entry.find('-');
    // An entry without a dash is not parsed: both ends are set to kInvalidIp.
    if (dash == std::string::npos) {
      first_ = last_ = kInvalidIp;
    } else {
      first_ = net::InetAddr(entry.substr(0, dash));
      last_ = net::InetAddr(entry.substr(dash + 1));
    }
  }
  FormShow();
  const int result = exec();
  return result == 1 ? 1 : 2;
}

void TFormRangeA::FormShow() {
  // first_ is 0 in add mode, so that case gets the add title (string 14) and empty edits.
  if (first_ != 0) {
    setWindowTitle(ToQt(LoadStr(17)));
    edit1_->setText(Dotted(first_));
    edit2_->setText(Dotted(last_));
  } else {
    last_ = 0;
    setWindowTitle(ToQt(LoadStr(14)));
    edit1_->clear();
    edit2_->clear();
  }
  edit1_->setFocus();
}

// Each end is parsed in turn; a refused one keeps the dialog open with focus on its edit.
void TFormRangeA::BitBtn1Click() {
  const auto first = AddressOf(this, edit1_->text());
  if (!first) {
    edit1_->setFocus();
    return;
  }
  const auto last = AddressOf(this, edit2_->text());
  if (!last) {
    edit2_->setFocus();
    return;
  }
  // A reversed range would hold no address at all.
  if (ntohl(*last) < ntohl(*first)) {
    QMessageBox::warning(this, ToQt(LoadStr(kConversionCaptionText)),
                         QStringLiteral("Последний адрес диапазона меньше первого."));
    edit2_->setFocus();
    return;
  }
  const QString entry = Dotted(*first) + QStringLiteral("-") + Dotted(*last);
  if (mode_ == 0)
    AddListItem(list_, entry);
  else
    ReplaceListItem(list_, entry);
  // This is the only place that closes with 1, so add and edit report a change only after the list
  // was updated.
  done(1);
}

// Nothing happens when the name is empty. A missing file, or a session without a desktop, is
// reported in a box instead of opening anything.
void BtEditHostsClick(QLineEdit* hostsFileName) {
  const QString name = hostsFileName->text().trimmed();
  if (name.isEmpty()) return;
  QWidget* parent = hostsFileName->window();
  const QString caption = ToQt(LoadStr(18));
  if (!QFileInfo(name).isFile()) {
    QMessageBox::information(parent, caption, ToQt(LoadStr(1118)) + name + QStringLiteral("'"));
    return;
  }
  const QString platform = QGuiApplication::platformName();
  // The "offscreen" and "minimal" platforms have no desktop to hand the file to.
  if (platform == QStringLiteral("offscreen") || platform == QStringLiteral("minimal")) {
    QMessageBox::information(parent, caption,
                             QStringLiteral("Нет рабочего стола: файл '") + name +
                                 QStringLiteral("' можно открыть только в текстовом редакторе на этой машине."));
    return;
  }
  // The desktop's handler for a text file, started with the path as one
  // argument; a failure to start is not reported.
  QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(name).absoluteFilePath()));
}

}  // namespace qv
