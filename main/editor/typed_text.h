// What the administrator types into the editor must come back whole from
// "Quorvane.ini": the file holds one value a line in Windows-1251, lists
// and records are split at ";", and names are keys of the file. These
// checks refuse what would not, with a box that names the field and the
// reason, before anything is stored.
#pragma once

#include <QString>
#include <string_view>

class QLineEdit;
class QWidget;

namespace qv {

// The field's name as the page shows it: its accessible name, else the
// label of its form row, without the colon; else its object name.
QString FieldName(const QWidget* control);

// Why the text cannot be stored in the field (a line break or NUL; a
// character Windows-1251 lacks, named), or an empty text when it can.
QString TypedTextFault(const QString& field, const QString& text);
// The same for the edit's text, by its FieldName; an edit that hides what
// is typed (a password) names the place of the character, not the character.
QString TypedTextFault(const QLineEdit* edit);
// The same for an item of a ";"-separated list, which cannot hold ";".
QString ListItemFault(const QString& field, const QString& text);
// The same for a text field of a record of the file (a user's or group's
// name, a rule's host), whose fields are split at ";".
QString RecordTextFault(const QString& field, const QString& text);
// Why the text cannot name a user, a rule or a mail domain (NameFaultOf
// of its Windows-1251 form, after TypedTextFault), or an empty text.
QString NameFaultText(const QString& field, const QString& name);

// The refusal: a box (caption 34) with the message, then the focus on the
// control; false, for the callers' checks.
bool RefuseTyped(QWidget* control, const QString& message);
// The edit checked with TypedTextFault; false when refused.
bool AcceptTyped(QLineEdit* edit);
// The same with NameFaultText.
bool AcceptName(QLineEdit* edit);
// The same with RecordTextFault.
bool AcceptRecordText(QLineEdit* edit);

// The file reads a value back whole, however long: every edit under `root`
// takes a paste whole instead of cutting it at Qt's default length.
void TakeWholeTexts(QWidget* root);

// The longest text a field takes as typed or pasted, by what it holds.
inline constexpr int kNumberLength = 32;     // a number, a port, a time of day
inline constexpr int kNameLength = 255;      // a name, a login, a password, a separator
inline constexpr int kHostLength = 255;      // a host name, an address, an e-mail address
inline constexpr int kListLength = 4096;     // a list of hosts, addresses or ports
inline constexpr int kPathLength = 4096;     // a file's name with its folders
inline constexpr int kPatternLength = 2048;  // a URL filter's pattern
// The edit refuses a paste or a key that would make its text longer than
// `limit` (the text stays as it was) with a box naming the field and the
// limit. A longer value put in by the program (read from the file) is
// shown whole and may be shortened.
void LimitTyped(QLineEdit* edit, int limit);
// The limit given to the edit, or 0.
int TypedLimit(const QLineEdit* edit);

}  // namespace qv
