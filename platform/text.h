// Texts are Windows-1251 bytes in std::string. This module holds the fixed
// tables for case, the conversions at the edges (UTF-8 for the system and
// terminals, UTF-16 for the windows, KOI8-R for outgoing mail) and numbers
// read and written without the process locale.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace qv::text {

// Case through the fixed Windows-1251 table (Latin, Cyrillic, Ё/ё).
char ToUpper(char c);
char ToLower(char c);
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);
// Case-blind three-way compare (<0, 0, >0) and equality.
int CompareText(std::string_view a, std::string_view b);
// Appends the key of `s` whose plain byte order is CompareText's order: a
// long list sorts by its keys without the compare's table look-ups.
void AppendCompareKey(std::string& out, std::string_view s);
bool SameText(std::string_view a, std::string_view b);
// Case-blind search; std::string_view::npos when absent.
size_t FindText(std::string_view haystack, std::string_view needle, size_t from = 0);

// Windows-1251 <-> Unicode over a fixed table. Every byte round-trips (0x98
// is U+0098); a character outside Windows-1251 becomes '?'. Invalid UTF-8
// sequences become '?' too.
std::string Cp1251ToUtf8(std::string_view s);
std::string Utf8ToCp1251(std::string_view s);
// A text from a peer that may speak either: UTF-8 of Windows-1251
// characters becomes Windows-1251; anything else is taken as it is.
std::string FromUtf8IfWhole(std::string_view s);
std::u16string Cp1251ToUtf16(std::string_view s);
std::string Utf16ToCp1251(std::u16string_view s);
// Where the first character that Windows-1251 lacks begins (a surrogate
// pair is one character), or npos when it has them all.
size_t FirstOutsideCp1251(std::u16string_view s);

// Outgoing mail: Windows-1251 to KOI8-R; Ё/ё become Е/е, bytes outside the
// letters pass unchanged.
std::string Cp1251ToKoi8r(std::string_view s);

// Every control byte of a Windows-1251 text (C0, DEL and 0x98, the one byte
// whose character is a C1 control) shown as "\xNN"; the rest as it is. So a
// text can neither end its line nor steer the terminal that shows it.
std::string EscapeControls(std::string_view s);
// A peer's text (a name, path, URL or command from a client or a server)
// where it enters a line or a field: EscapeControls, and also shown as
// "\xNN" what whoever reads the Windows-1251 file as UTF-8 (cat on a Linux
// terminal) would obey or be misled by: a UTF-8 C1 control (C2 80..C2 9F),
// line and paragraph separator (U+2028, U+2029) or bidirectional control
// (U+202A..U+202E, U+2066..U+2069), and a byte of 0x80..0x9F outside any
// UTF-8 character. The backslash is shown as "\x5C", so a peer cannot write
// what reads as an escape: every result reads back to exactly one text.
std::string PeerText(std::string_view s);
// A text for one line of standard error or the journal: EscapeControls,
// then Windows-1251 to UTF-8.
std::string ForTerminal(std::string_view s);

// A text the system gave in the locale's encoding (strerror, the message of
// a std::system_error, a file name) in Windows-1251. `codeset` as
// nl_langinfo(CODESET) names it; empty: the current locale's. Characters
// outside Windows-1251 become '?'.
std::string FromSystem(std::string_view s, std::string_view codeset = {});
// The message of an exception in Windows-1251: a std::system_error's (and so
// a file system or stream error's) is the system's text, any other's is the
// program's own.
std::string ErrorText(const std::exception& e);

// Numbers, whatever LC_NUMERIC says. Plain decimal only: an optional sign,
// digits, for reals an optional "." fraction; no blanks, exponents, "inf",
// "nan" or hex. The whole text must be the number. False on overflow.
bool ParseInt64(std::string_view s, int64_t& out);
bool ParseDouble(std::string_view s, double& out);
// Fixed "." formatting with `decimals` digits after the point.
std::string FormatFixed(double v, int decimals);
// Shortest text that reads back to the same double, always with ".".
std::string FormatDouble(double v);

}  // namespace qv::text
