// The small editors of the configuration pages' lists: the one-line
// prompts (intranet interfaces, local servers), the address-range dialog of
// the client-address lists and the button that opens the HOSTS file. They
// change only the page's controls; the page's Apply stores them.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

class QLineEdit;
class QListWidget;
class QWidget;

namespace qv {

// Each returns whether the list changed (the caller marks the page).
// The text is lowered (Windows-1251 table); an equal row is selected
// instead of a second copy.
bool AddListItem(QListWidget* list, const QString& text);
// Replaces the selected row; nothing without a selected row.
bool ReplaceListItem(QListWidget* list, const QString& text);
// Deletes the selected row and selects the row now at its place (or the
// last one); nothing without a selected row.
bool DeleteListItem(QListWidget* list);

// The one-line question: caption, prompt, starting text; nothing when
// cancelled. Tests replace it.
using LinePrompt = std::function<std::optional<QString>(QWidget* parent, const QString& caption,
                                                        const QString& prompt, const QString& text)>;
void SetLinePrompt(LinePrompt prompt);  // empty: the platform's input box

// What kind of text a prompted list holds.
enum class ListText { Address, AnyText, Mail };
// Add (edit false) or edit the selected row through the prompt, with the
// prompt text `promptId`. An address is stored dotted; a refused one says
// so (781, caption 780), and so does an e-mail address without "@" (1157,
// caption 1158): the prompt then asks again with the text as typed, and
// the list changes only once a text is accepted.
bool PromptListItem(QListWidget* list, bool edit, int promptId, ListText kind);

// The address-range dialog: first and last address of a client range.
class TFormRangeA : public QDialog {
 public:
  explicit TFormRangeA(QWidget* parent = nullptr);
  // Mode 0 add, 1 edit the selected row, 2 delete it (no dialog).
  // 1 when the list changed, 2 when nothing was done.
  int Execute(int mode, QListWidget* list);
  QLineEdit* Edit1() const { return edit1_; }
  QLineEdit* Edit2() const { return edit2_; }

 private:
  void FormShow();
  void BitBtn1Click();

  QLineEdit* edit1_ = nullptr;
  QLineEdit* edit2_ = nullptr;
  QListWidget* list_ = nullptr;
  int mode_ = 0;
  uint32_t first_ = 0, last_ = 0;  // network order
};

// Opens the HOSTS file named in the edit with the desktop's editor (no
// shell). Without a display, or when the file does not exist, a box says
// so. Nothing for an empty edit.
void BtEditHostsClick(QLineEdit* hostsFileName);

}  // namespace qv
