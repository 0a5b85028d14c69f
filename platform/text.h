// Texts are Windows-1251 bytes in std::string. This module holds the fixed
// tables for case, the conversions at the edges (UTF-8 for the system and
// terminals, UTF-16 for the windows, KOI8-R for outgoing mail) and numbers
// read and written without the process locale.
#pragma once

#include <cstdint>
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

// A text for one line of standard error or the journal: Windows-1251 to
// UTF-8, with every control byte (C0, DEL and the C1 stand-in 0x98) shown as
// "\xNN", so nothing read from a file can end the line or steer a terminal.
std::string ForTerminal(std::string_view s);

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
