#pragma once

#include <string>
#include <string_view>

namespace qv {

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string Base64Encode(std::string_view data);

// Decodes until NUL, CR, LF, "=" or the first character outside the
// alphabet; every complete byte found before that is returned.
std::string Base64Decode(std::string_view text);

}  // namespace qv
