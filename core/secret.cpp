#include "core/secret.h"

namespace qv {

bool SecretEquals(std::string_view a, std::string_view b) {
  // Every byte of the given text is looked at, whatever matched before.
  unsigned diff = a.size() != b.size();
  for (size_t i = 0; i < b.size(); ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    diff |= x ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

}  // namespace qv
