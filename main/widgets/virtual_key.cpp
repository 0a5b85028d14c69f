#include "main/widgets/virtual_key.h"

#include <QChar>

namespace qv {
namespace {

// The letter rows of the keyboard and the key code of each row's first key.
struct LetterRow {
  quint32 first;
  const char* letters;
};
constexpr LetterRow kRows[] = {{24, "QWERTYUIOP"}, {38, "ASDFGHJKL"}, {52, "ZXCVBNM"}};

}  // namespace

int VirtualKey(int key, quint32 nativeScanCode) {
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return key;
  // Qt names a printable key by its character; only letters move.
  if (key <= 0 || key > 0xFFFF || !QChar(static_cast<char16_t>(key)).isLetter()) return key;
  for (const LetterRow& row : kRows) {
    const quint32 count = static_cast<quint32>(qstrlen(row.letters));
    if (nativeScanCode >= row.first && nativeScanCode < row.first + count)
      return Qt::Key_A + (row.letters[nativeScanCode - row.first] - 'A');
  }
  return key;
}

}  // namespace qv
