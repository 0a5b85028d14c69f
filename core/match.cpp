#include "core/match.h"

#include "platform/text.h"

namespace qv {

bool MatchWildcard(std::string_view pattern, std::string_view text) {
  // Iterative glob: on a mismatch, go back to the last "*" and let it take
  // one more character. Quadratic at worst, never exponential.
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, starText = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      starText = t;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || text::ToLower(pattern[p]) == text::ToLower(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++starText;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

int CompareNames(std::string_view a, std::string_view b) {
  const int r = text::CompareText(a, b);
  if (r != 0) return r;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace qv
