// Numbered texts: the program's own string table, the page texts of the
// installation's "wwwroot/messages.txt", and the program's title and version.
// Every text handed out is Windows-1251.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The application title: window text, tray tip and message-box captions.
inline constexpr std::string_view kAppTitle = "Quor Vane V2.8";

// The string-table text with that number (at most 1023 bytes), or "" when
// the table has no such number. Safe from any thread.
std::string LoadStr(int id);

// A text that begins with "#" becomes LoadStr of the decimal number after
// it (0 when no digit follows; whatever follows the digits is dropped);
// any other text comes back unchanged.
std::string LocalizeText(std::string_view text);

// The page text with that number from ExeDir()/wwwroot/messages.txt, read
// afresh on every call: LoadStr(784) when the file cannot be read,
// LoadStr(785) when the number is missing or its text is empty.
std::string GetMessageText(int number);

// The program's version ("0.1.0").
std::string GetFileVersion();

// kAppTitle + " (" + GetFileVersion() + ")".
std::string GetAppCaption();

// The string table as compiled in (UTF-8 source form), and its reader,
// exposed so the table itself can be checked.
std::string_view StringTableSource();
// Lines "N<TAB>text" with the escapes \r \n \t \\; "#" lines and empty lines
// are skipped. A faulty line (no number, no tab, a bad escape, a number seen
// before) is left out and described in `problems` when given.
std::map<int, std::string> ParseStringTable(std::string_view utf8,
                                            std::vector<std::string>* problems = nullptr);

}  // namespace qv
