/*
 * Checks that SecretEquals calls two strings equal only when their lengths and every byte agree,
 * including case, embedded zero bytes and bytes above 0x7F.
 */
#include "core/secret.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(SecretEquals, ByteExact) {
  struct Case {
    std::string a, b;
    bool equal;
  } const cases[] = {
      {"", "", true},          {"secret", "secret", true}, {"secret", "Secret", false},
      {"secret", "secre", false}, {"secre", "secret", false}, {"", "x", false},
      {"x", "", false},        {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {"\xEF\xE0\xF0\xEE\xEB\xFC", "\xEF\xE0\xF0\xEE\xEB\xFC", true},  // Windows-1251
  };
  for (const Case& c : cases) EXPECT_EQ(SecretEquals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace qv
