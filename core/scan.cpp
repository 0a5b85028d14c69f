/*
 * Small tokenizers over string_views for message heads and header values. NextWord, NextCsvItem
 * and SkipPrefix consume what they read by shrinking the caller's view, so repeated calls walk a
 * line item by item. The other functions only read their input. Every word or item returned is an
 * owned copy.
 */
#include "core/scan.h"

#include <algorithm>
#include <climits>

#include "platform/text.h"

namespace qv {
namespace {

// A word stops at a blank or a line break, so a CR or LF never becomes part of a word.
bool EndsWord(char c) { return IsBlank(c) || c == '\r' || c == '\n'; }

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

}  // namespace

size_t NextLine(std::string_view buf) {
  const size_t n = buf.size();
  // The loop stops one byte early because each LF is judged by the byte after it. Example:
  // "A\n\r\nB" finds LF at 1, CR at 2 and LF at 3, and returns 4; "A\n\nB" returns 3.
  for (size_t i = 0; i + 1 < n; ++i) {
    if (buf[i] != '\n') continue;
    if (buf[i + 1] == '\n') return i + 2;
    if (buf[i + 1] != '\r') continue;
    // "\n\r" as the last bytes: its LF may still be on the way.
    if (i + 2 >= n) return std::string_view::npos;
    return buf[i + 2] == '\n' ? i + 3 : i + 2;
  }
  return std::string_view::npos;
}

std::string CopyWord(std::string_view text, size_t maxLen) {
  size_t i = SkipBlanks(text, 0);
  const size_t start = i;
  while (i < text.size() && !EndsWord(text[i]) && i - start < maxLen) ++i;
  return std::string(text.substr(start, i - start));
}

std::string NextWord(std::string_view& cursor) {
  size_t i = SkipBlanks(cursor, 0);
  const size_t start = i;
  while (i < cursor.size() && !EndsWord(cursor[i])) ++i;
  std::string word(cursor.substr(start, i - start));
  cursor.remove_prefix(SkipBlanks(cursor, i));
  return word;
}

std::string NextCsvItem(std::string_view& cursor) {
  size_t i = SkipBlanks(cursor, 0);
  std::string item;
  if (i < cursor.size() && cursor[i] == '"') {
    const size_t start = ++i;
    while (i < cursor.size() && cursor[i] != '"' && cursor[i] != '\r' && cursor[i] != '\n') ++i;
    item.assign(cursor.substr(start, i - start));
    if (i < cursor.size() && cursor[i] == '"') ++i;
    i = SkipBlanks(cursor, i);
  } else {
    const size_t start = i;
    while (i < cursor.size() && cursor[i] != ',' && cursor[i] != '\r' && cursor[i] != '\n') ++i;
    item.assign(cursor.substr(start, i - start));
  }
  if (i < cursor.size() && cursor[i] == ',') ++i;
  cursor.remove_prefix(i);
  return item;
}

bool SkipPrefix(std::string_view& cursor, std::string_view prefix) {
  if (cursor.size() < prefix.size() || !text::SameText(cursor.substr(0, prefix.size()), prefix))
    return false;
  cursor.remove_prefix(prefix.size());
  return true;
}

std::string StrCopyN(std::string_view text, size_t maxLen) {
  return std::string(text.substr(0, maxLen));
}

int32_t DirectiveValue(std::string_view rest) {
  size_t i = SkipBlanks(rest, 0);
  if (i < rest.size() && rest[i] == '=') i = SkipBlanks(rest, i + 1);
  int64_t v = 0;
  // The clamp is applied after every digit, so v never passes INT32_MAX. Example: " = 300" gives
  // 300, and a longer run of digits stays at INT32_MAX.
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) v = std::min<int64_t>(v * 10 + (rest[i] - '0'), INT32_MAX);
  return static_cast<int32_t>(v);
}

}  // namespace qv
