// Wildcard matching of URL and host patterns, and the order of names in
// the grids. Case is folded through the Windows-1251 table.
#pragma once

#include <string_view>

namespace qv {

// "*" matches any run of characters (the empty one too), "?" exactly one;
// everything else matches itself, case-blind. The whole text must match.
// A "*" is retried at every later position, so "*.exe" matches
// "http://mirror.exe-files.org/setup.exe".
bool MatchWildcard(std::string_view pattern, std::string_view text);

// Case-blind order; names equal but for case are ordered by their bytes.
// Returns <0, 0 or >0.
int CompareNames(std::string_view a, std::string_view b);

}  // namespace qv
