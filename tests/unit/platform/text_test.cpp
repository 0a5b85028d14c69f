#include "platform/text.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qv::text {
namespace {

// glibc's converter: an outside reference for the fixed tables.
std::optional<std::string> Iconv(const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return std::nullopt;
  out.resize(out.size() - dst_left);
  return out;
}

std::string Byte(int b) { return std::string(1, static_cast<char>(b)); }

TEST(Cp1251, EveryByteMatchesIconvAndRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += Byte(b);

  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    std::string utf8 = Cp1251ToUtf8(Byte(b));
    if (b == 0x98) {
      EXPECT_EQ(utf8, "\xC2\x98");  // no character in the code page; kept as U+0098
    } else {
      auto ref = Iconv("UTF-8", "CP1251", Byte(b));
      ASSERT_TRUE(ref);
      EXPECT_EQ(utf8, *ref);
    }
  }
  EXPECT_EQ(Utf8ToCp1251(Cp1251ToUtf8(all)), all);
  EXPECT_EQ(Utf16ToCp1251(Cp1251ToUtf16(all)), all);
  std::u16string u16 = Cp1251ToUtf16(all);
  ASSERT_EQ(u16.size(), 256u);
  EXPECT_EQ(u16[0x98], u'\u0098');
  EXPECT_EQ(u16[0xA8], u'Ё');
  EXPECT_EQ(u16[0xFF], u'я');
}

TEST(Cp1251, UnmappableAndInvalidInputBecomesQuestionMarks) {
  struct Case {
    std::string utf8;
    std::string cp1251;
  };
  const Case cases[] = {
      {"Ω", "?"},                        // Greek: not in the code page
      {"中文", "??"},                     // three-byte characters
      {"a\xF0\x9F\x98\x80z", "a?z"},     // beyond the BMP
      {"\xC2\x80", "?"},                 // C1 control other than U+0098
      {"\xC0\xAF", "??"},                // overlong lead byte is never valid
      {"\xE0\x80\xAF", "?"},             // overlong three-byte form
      {"\xED\xA0\x80", "?"},             // a surrogate encoded in UTF-8
      {"\xF4\x90\x80\x80", "?"},         // above U+10FFFF
      {"\xD0", "?"},                     // cut at the end
      {"\xD0" "A\xD0\x96", "?A\xC6"},   // cut in the middle: the next byte starts afresh
      {"\x80", "?"},                     // lone continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(Utf8ToCp1251(c.utf8), c.cp1251);
  }
  EXPECT_EQ(Utf16ToCp1251(u"x\xD800y\xDC00z"), "x?y?z");  // unpaired surrogates
  EXPECT_EQ(Utf16ToCp1251(u"\U0001F600"), "?");           // a pair is one character
  EXPECT_EQ(Utf16ToCp1251(u"€№ЁёҐґ"), "\x88\xB9\xA8\xB8\xA5\xB4");
}

// Upper case of a code point by the Unicode rules of the letters the code
// page holds: Latin, Cyrillic А..я, Ѐ..Џ/ѐ..џ, Ґ/ґ.
char16_t UnicodeUpper(char16_t c) {
  if (c >= u'a' && c <= u'z') return c - 32;
  if (c >= 0x0430 && c <= 0x044F) return c - 0x20;
  if (c >= 0x0450 && c <= 0x045F) return c - 0x50;
  if (c == 0x0491) return 0x0490;
  return c;
}
char16_t UnicodeLower(char16_t c) {
  if (c >= u'A' && c <= u'Z') return c + 32;
  if (c >= 0x0410 && c <= 0x042F) return c + 0x20;
  if (c >= 0x0400 && c <= 0x040F) return c + 0x50;
  if (c == 0x0490) return 0x0491;
  return c;
}

TEST(Cp1251, FromUtf8IfWholeTakesOnlyWholeUtf8OfItsCharacters) {
  EXPECT_EQ(FromUtf8IfWhole("\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82 a"), "\xCE\xF2\xF7\xB8\xF2 a");
  EXPECT_EQ(FromUtf8IfWhole("\xCE\xF2\xF7\xB8\xF2"), "\xCE\xF2\xF7\xB8\xF2");  // already Windows-1251
  EXPECT_EQ(FromUtf8IfWhole("\xE4\xB8\xAD"), "\xE4\xB8\xAD");  // UTF-8, but no Windows-1251 character
  EXPECT_EQ(FromUtf8IfWhole("plain"), "plain");
}

TEST(Cp1251Case, EveryByteFollowsTheUnicodeCasePairs) {
  int pairs = 0;
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    char16_t u = Cp1251ToUtf16(Byte(b))[0];
    std::string up = Utf16ToCp1251(std::u16string(1, UnicodeUpper(u)));
    std::string low = Utf16ToCp1251(std::u16string(1, UnicodeLower(u)));
    EXPECT_EQ(Byte(static_cast<unsigned char>(ToUpper(static_cast<char>(b)))), up);
    EXPECT_EQ(Byte(static_cast<unsigned char>(ToLower(static_cast<char>(b)))), low);
    if (up != Byte(b)) ++pairs;
    EXPECT_TRUE(SameText(up, low));
  }
  EXPECT_EQ(pairs, 26 + 32 + 1 + 14);  // Latin, А..Я, Ё, the other Cyrillic letters
  EXPECT_EQ(UpperCase(Utf8ToCp1251("ёлка, Ёж; µ ß")), Utf8ToCp1251("ЁЛКА, ЁЖ; µ ß"));
  EXPECT_EQ(LowerCase(Utf8ToCp1251("ПРИВЕТ, World")), Utf8ToCp1251("привет, world"));
}

TEST(Cp1251Case, CompareAndSearch) {
  auto cp = [](const char* s) { return Utf8ToCp1251(s); };
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"Ёлка", "ёЛКА", 0}, {"Quorvane.INI", "quorvane.ini", 0}, {"абв", "АБГ", -1}, {"е", "ё", -1},
      {"ё", "ж", -1},      {"Я", "а", 1},                      {"ab", "abc", -1}, {"", "", 0},
      {"z", "а", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    int r = CompareText(cp(c.a), cp(c.b));
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    int back = CompareText(cp(c.b), cp(c.a));
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
    EXPECT_EQ(SameText(cp(c.a), cp(c.b)), c.sign == 0);
  }
  // The sort key orders every pair of bytes, and a prefix, as the compare.
  auto key = [](std::string_view s) {
    std::string k;
    AppendCompareKey(k, s);
    return k;
  };
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) {
      const std::string x = {static_cast<char>(a), 'q'}, y(1, static_cast<char>(b));
      const int r = CompareText(x, y), k = key(x).compare(key(y));
      ASSERT_EQ((r > 0) - (r < 0), (k > 0) - (k < 0)) << a << " " << b;
    }
  std::string hay = cp("Привет МИР, привет мир");
  EXPECT_EQ(FindText(hay, cp("мир")), 7u);
  EXPECT_EQ(FindText(hay, cp("ПРИВЕТ"), 1), 12u);
  EXPECT_EQ(FindText(hay, cp("мира")), std::string_view::npos);
  EXPECT_EQ(FindText(hay, ""), 0u);
  EXPECT_EQ(FindText(hay, "", hay.size()), hay.size());
  EXPECT_EQ(FindText(hay, "", hay.size() + 1), std::string_view::npos);
  EXPECT_EQ(FindText("ab", "abc"), std::string_view::npos);
}

TEST(Koi8r, LettersMatchIconvAndOtherBytesPass) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    std::string out = Cp1251ToKoi8r(Byte(b));
    bool letter = b >= 0xC0 || b == 0xA8 || b == 0xB8;
    if (!letter) {
      EXPECT_EQ(out, Byte(b));
      continue;
    }
    int plain = b == 0xA8 ? 0xC5 : b == 0xB8 ? 0xE5 : b;  // Ё, ё go as Е, е
    auto ref = Iconv("KOI8-R", "CP1251", Byte(plain));
    ASSERT_TRUE(ref);
    EXPECT_EQ(out, *ref);
  }
  EXPECT_EQ(Cp1251ToKoi8r(Utf8ToCp1251("Ёжик, ёлка!")), *Iconv("KOI8-R", "UTF-8", "Ежик, елка!"));
}

TEST(ForTerminal, ControlBytesAreShownAndLettersBecomeUtf8) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    std::string out = ForTerminal(Byte(b));
    for (unsigned char c : out) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << out;
    if (b < 0x20 || b == 0x7F || b == 0x98) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      EXPECT_EQ(out, hex);
    } else {
      EXPECT_EQ(out, Cp1251ToUtf8(Byte(b)));
    }
  }
  EXPECT_EQ(ForTerminal(Utf8ToCp1251("Ключ\x1b]0;x\a=1\r")), "Ключ\\x1B]0;x\\x07=1\\x0D");
}

// "\xNN" back to its byte; what a reader of the log would make of a field.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 2, "\\x") == 0 && i + 4 <= s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

TEST(PeerText, WhatAReaderWouldObeyIsShownAndEveryResultReadsBackToOneText) {
  const std::string cyrillic = Utf8ToCp1251("Привет, мир");
  struct Case {
    std::string in, escaped, peer;
  } cases[] = {
      // A window title, then a cleared screen (a hostile SOCKS5 name).
      {"evil\x1b]2;owned\a\x1b[2J.example", "evil\\x1B]2;owned\\x07\\x1B[2J.example",
       "evil\\x1B]2;owned\\x07\\x1B[2J.example"},
      // A DNS label holding a line end would start a forged line.
      {"a\nFORGED LINE\r", "a\\x0AFORGED LINE\\x0D", "a\\x0AFORGED LINE\\x0D"},
      {std::string("\0\x7f\x98", 3), "\\x00\\x7F\\x98", "\\x00\\x7F\\x98"},
      // UTF-8 CSI: two letters in Windows-1251, a control to whoever reads
      // the file as UTF-8.
      {"x\xC2\x9B" "2J", "x\xC2\x9B" "2J", "x\\xC2\\x9B2J"},
      // A right-to-left override turns "exe.txt" around on screen; the other
      // embeddings, overrides and isolates, and the line and paragraph
      // separators, likewise.
      {"a\xE2\x80\xAEtxt.exe", "a\xE2\x80\xAEtxt.exe", "a\\xE2\\x80\\xAEtxt.exe"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD",
       "\\xE2\\x80\\xAA\\xE2\\x80\\xAB\\xE2\\x80\\xAC\\xE2\\x80\\xAD"},
      {"\xE2\x81\xA6\xE2\x81\xA9", "\xE2\x81\xA6\xE2\x81\xA9", "\\xE2\\x81\\xA6\\xE2\\x81\\xA9"},
      {"1\xE2\x80\xA8" "2\xE2\x80\xA9", "1\xE2\x80\xA8" "2\xE2\x80\xA9", "1\\xE2\\x80\\xA82\\xE2\\x80\\xA9"},
      // A client's own "\x0A" must not read as an escaped line end.
      {"\\x0A", "\\x0A", "\\x5Cx0A"},
      // Bytes 0x80..0x9F outside any UTF-8 character: C1 controls to an
      // 8-bit terminal; a lone 0xC2 at the end and before a blank stays.
      {"\x80\x9F\xC2 \x85", "\x80\x9F\xC2 \x85", "\\x80\\x9F\xC2 \\x85"},
      {"a\xC2", "a\xC2", "a\xC2"},
      {"\xE2\x80x", "\xE2\x80x", "\xE2\\x80x"},  // broken off: its lead stays, the rest is lone
      // Printable: Cyrillic of either encoding (UTF-8 continuation bytes of
      // 0x80..0x9F included), a letter just past the marks, UTF-8 NBSP.
      {cyrillic, cyrillic, cyrillic},
      {"Привет", "Привет", "Привет"},
      {"\xE2\x80\xAF\xE2\x81\xA5\xE2\x80\xA7", "\xE2\x80\xAF\xE2\x81\xA5\xE2\x80\xA7",
       "\xE2\x80\xAF\xE2\x81\xA5\xE2\x80\xA7"},
      {"\xC2\xA0", "\xC2\xA0", "\xC2\xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeControls(c.in), c.escaped);
    EXPECT_EQ(PeerText(c.in), c.peer);
    EXPECT_EQ(Unescape(c.peer), c.in);
  }
  // Any byte pair and triple: one reading back, nothing left to obey.
  for (int a = 0; a < 256; ++a) {
    for (int b : {0x20, 0x5C, 0x80, 0x98, 0xA8, 0xAE, 0xE2}) {
      for (int c : {0x80, 0x81, 0x9B, 0xA6, 0xAE, 0xBF}) {
        const std::string bytes = Byte(a) + Byte(b) + Byte(c);
        EXPECT_EQ(Unescape(PeerText(bytes)), bytes);
      }
    }
  }
  const std::string shown = PeerText("\xE2\x80\xAE\xC2\x85\x85\x1B\\" + Utf8ToCp1251("ИЯ") + "Иван");
  EXPECT_EQ(shown.find_first_of("\x1B\x85\x98"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\xE2\x80\xAE"), std::string::npos) << shown;
}

TEST(FromSystem, TheSystemsEncodingBecomesWindows1251) {
  const std::string utf8 = "Операция не позволена";
  const std::string cp = Utf8ToCp1251(utf8);
  EXPECT_EQ(FromSystem(utf8, "UTF-8"), cp);
  EXPECT_EQ(FromSystem(*Iconv("KOI8-R", "UTF-8", utf8), "KOI8-R"), cp);
  EXPECT_EQ(FromSystem(cp, "CP1251"), cp);
  EXPECT_EQ(FromSystem("plain", "UTF-8"), "plain");
  // Under the C locale a file name in UTF-8 is still read as UTF-8.
  EXPECT_EQ(FromSystem("/home/иван", "ANSI_X3.4-1968"), Utf8ToCp1251("/home/иван"));
}

// The numbers must not follow LC_NUMERIC: run them under a locale whose
// decimal separator is a comma.
class CommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::setlocale(LC_ALL, "ru_RU.UTF-8"), nullptr)
        << "the locale ru_RU.UTF-8 is needed (localedef -i ru_RU -f UTF-8 ru_RU.UTF-8)";
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(CommaLocale, ParseInt64) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12a", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t v = 12345;
    EXPECT_EQ(ParseInt64(c.text, v), c.value.has_value());
    EXPECT_EQ(v, c.value.value_or(12345));
  }
}

TEST_F(CommaLocale, ParseDouble) {
  struct Case {
    std::string text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"1.5", 1.5},
      {"-0.25", -0.25},
      {"+3", 3.0},
      {"5.", 5.0},
      {".5", 0.5},
      {"38000.25", 38000.25},
      {"0." + std::string(400, '0') + "1", 0.0},  // below the smallest double
      {"1" + std::string(400, '0'), std::nullopt},  // above the largest
      {"1,5", std::nullopt},
      {"inf", std::nullopt},
      {"-infinity", std::nullopt},
      {"nan", std::nullopt},
      {"1e5", std::nullopt},
      {"0x1p3", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    double v = 12345;
    EXPECT_EQ(ParseDouble(c.text, v), c.value.has_value());
    EXPECT_EQ(v, c.value.value_or(12345));
  }
}

TEST_F(CommaLocale, Formatting) {
  EXPECT_EQ(FormatFixed(2.5, 2), "2.50");
  EXPECT_EQ(FormatFixed(38000.25, 4), "38000.2500");
  EXPECT_EQ(FormatFixed(10, 0), "10");
  EXPECT_EQ(FormatFixed(-1.75, 1), "-1.8");
  EXPECT_EQ(FormatFixed(-0.001, 2), "0.00");
  EXPECT_EQ(FormatDouble(0.1), "0.1");
  EXPECT_EQ(FormatDouble(-2.5), "-2.5");
  EXPECT_EQ(FormatDouble(100), "100");
  EXPECT_EQ(FormatDouble(1e21), "1000000000000000000000");
  for (double v : {0.1, 1.0 / 3, -123456.789, 5e-324, 1.7976931348623157e308, 2.0 / 3 * 1e-10}) {
    SCOPED_TRACE(v);
    double back = 0;
    std::string text = FormatDouble(v);
    EXPECT_EQ(text.find(','), std::string::npos);
    ASSERT_TRUE(ParseDouble(text, back)) << text;
    EXPECT_EQ(back, v);
  }
}

}  // namespace
}  // namespace qv::text

namespace qv::text {
namespace {

class RussianLocale : public CommaLocale {};

// strerror speaks the locale's Russian in UTF-8; the program's texts are
// Windows-1251, and each kind of message is read as what it is.
TEST_F(RussianLocale, SystemErrorTextsAreReadInTheLocalesEncoding) {
  ASSERT_STREQ(std::strerror(EPERM), "Операция не позволена") << "glibc's Russian messages are needed";
  EXPECT_EQ(ErrorText(std::system_error(EPERM, std::generic_category(), "rename")),
            Utf8ToCp1251("rename: Операция не позволена"));
  EXPECT_EQ(ErrorText(std::runtime_error(Utf8ToCp1251("Ошибка"))), Utf8ToCp1251("Ошибка"));
  EXPECT_EQ(ForTerminal(FromSystem(std::strerror(EACCES))), "Отказано в доступе");
}

}  // namespace
}  // namespace qv::text
