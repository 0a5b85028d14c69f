#include "core/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(Base64Encode, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {std::string("\xFF\xFE\x00\x80", 4), "//4AgA=="},
      {"\xC8\xE2\xE0\xED:\xEF", "yOLg7Trv"},  // Windows-1251 credentials
  };
  for (const auto& [data, encoded] : cases) EXPECT_EQ(Base64Encode(data), encoded) << encoded;
}

}  // namespace
}  // namespace qv
