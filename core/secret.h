// Comparing secrets (passwords) without telling by the time taken how much
// of a guess was right.
#pragma once

#include <string_view>

namespace qv {

// Byte-exact equality whose time depends only on the lengths.
bool SecretEquals(std::string_view a, std::string_view b);

}  // namespace qv
