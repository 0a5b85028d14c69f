// Scanning of request and answer heads, header values and listing lines.
// Texts end where their view ends; nothing here writes into a caller's
// buffer, and every result is bounded by its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// Blanks are spaces and tabs.
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The value of a hexadecimal digit (either case); -1 for any other character.
inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// End of a header block: the offset just after its blank line ("\n\r\n" or
// "\n\n"), or npos while no complete blank line has arrived. A block whose
// data stops between the CR and the LF of the blank line is not complete.
size_t NextLine(std::string_view buf);

// First word after leading blanks, ending at a blank, CR, LF or the end; at
// most maxLen characters of it.
std::string CopyWord(std::string_view text, size_t maxLen);

// Word at the cursor: skips blanks, takes the word (up to a blank, CR, LF or
// the end) and the blanks after it; the cursor is left after them.
std::string NextWord(std::string_view& cursor);

// Item of a comma-separated header value at the cursor: skips blanks; a
// quoted item is taken without its quotes (up to the closing quote, CR, LF
// or the end) and the blanks after it are skipped; otherwise the item runs
// to ",", CR, LF or the end. A "," under the cursor is then stepped over.
std::string NextCsvItem(std::string_view& cursor);

// When the text at the cursor starts with prefix (case-blind), moves the
// cursor past it and returns true; else leaves it.
bool SkipPrefix(std::string_view& cursor, std::string_view prefix);

// The decimal value after a cache directive's name: blanks, an optional
// "=", blanks, digits (0 when there are none); large values are held at the
// top of the range.
int32_t DirectiveValue(std::string_view rest);

// At most maxLen leading characters of text.
std::string StrCopyN(std::string_view text, size_t maxLen);

}  // namespace qv
