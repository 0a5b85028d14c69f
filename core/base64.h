#pragma once

#include <string>
#include <string_view>

namespace qv {

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string Base64Encode(std::string_view data);

}  // namespace qv
