// Captions made of "#" and a number become the string table's texts, and
// the date edits' reading, for every window of the program.
#pragma once

#include <QDate>
#include <QString>

class QLineEdit;
class QWidget;

namespace qv {

// "#977" (and "#977 anything") becomes text 977; any other text is kept.
QString LocalizeQText(const QString& text);

// Applies LocalizeQText to the window's title and, for every widget it
// owns: labels, buttons, check and radio boxes, group boxes, edits, tab
// captions, the first-level items of its menus, and combo boxes' item lists
// taken as one text of CR LF separated lines.
void LocalizeForm(QWidget* form);

// The edit's text read as a date in the system's short date format (a year
// of two or four digits). When it is no date, a box captioned with text 780
// says so, the edit gets the focus, and the result is a null date.
QDate EditToDate(QLineEdit* edit);

// A number the edit holds that is refused: a box captioned with text 780
// shows the edit's text in double quotes, "- " and text 782, and the edit
// gets the focus. Returns false, for the caller's check.
bool RefuseNumber(QLineEdit* edit);
// The same naming `shown` (one item of the edit's text) instead.
bool RefuseNumberText(QLineEdit* edit, const QString& shown);

}  // namespace qv
