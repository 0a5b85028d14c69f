/*
 * Checks that Base64Encode follows the RFC 4648 test vectors, including bytes above 0x7F and
 * embedded NULs. It also checks that Base64Decode reads only up to the first character outside the
 * alphabet. Both functions are used as plain string-to-string calls.
 */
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
  // Each case encodes its input and compares the result with the expected text. The input is
  // printed on failure so the broken case can be found.
  for (const auto& [data, encoded] : cases) EXPECT_EQ(Base64Encode(data), encoded) << encoded;
}

TEST(Base64Decode, StopsAtTheFirstCharacterOutsideTheAlphabet) {
  const std::pair<std::string, std::string> cases[] = {
      {"QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Aladdin:open sesame"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9vYg", "foob"},             // no padding: the complete bytes
      {"Zm9vYmFy\r\nZm9v", "foobar"},  // a line end ends it
      {"Zm9v=Zm9v", "foo"},
      {"Zm9v Zm9v", "foo"},
      {"Zm9v*Zm9v", "foo"},
      {std::string("Zm9v\0Zm9v", 9), "foo"},
      {"Z", ""},                       // six bits make no byte
      {"", ""},
      {"yOLg7Trv", "\xC8\xE2\xE0\xED:\xEF"},
      {"//4AgA==", std::string("\xFF\xFE\x00\x80", 4)},
  };
  // Decoding collects 6 bits per character and emits only complete bytes. "Zm9vYg" is 36 bits,
  // which gives four bytes with 4 bits dropped. "Z" alone is 6 bits, which gives no byte. The
  // padding character '=' counts as outside the alphabet, so it ends the input like a space or a
  // NUL.
  for (const auto& [text, decoded] : cases) EXPECT_EQ(Base64Decode(text), decoded) << text;
}

}  // namespace
}  // namespace qv
