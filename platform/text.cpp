#include "platform/text.h"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

namespace qv::text {

namespace {

// Unicode of the bytes 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F in order.
// 0x98 has no character and stands for U+0098 so that every byte survives.
constexpr std::array<char16_t, 64> kHigh = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

constexpr char16_t ToUnicode(unsigned char b) {
  if (b < 0x80) return b;
  if (b >= 0xC0) return static_cast<char16_t>(0x0410 + (b - 0xC0));
  return kHigh[b - 0x80];
}

// Code point -> byte for the non-ASCII part, sorted by code point.
struct Reverse {
  std::array<std::pair<char16_t, unsigned char>, 128> map{};
  Reverse() {
    for (int b = 0x80; b < 0x100; ++b)
      map[b - 0x80] = {ToUnicode(static_cast<unsigned char>(b)), static_cast<unsigned char>(b)};
    std::sort(map.begin(), map.end());
  }
};

char FromUnicode(char32_t cp) {
  if (cp < 0x80) return static_cast<char>(cp);
  if (cp >= 0x0410 && cp <= 0x044F) return static_cast<char>(0xC0 + (cp - 0x0410));
  static const Reverse rev;
  auto it = std::lower_bound(rev.map.begin(), rev.map.end(), std::pair<char16_t, unsigned char>{},
                             [cp](const auto& e, const auto&) { return e.first < cp; });
  if (it != rev.map.end() && it->first == cp) return static_cast<char>(it->second);
  return '?';
}

// Case pairs beyond ASCII and А..я: (upper, lower).
constexpr std::pair<unsigned char, unsigned char> kCasePairs[] = {
    {0x80, 0x90}, {0x81, 0x83}, {0x8A, 0x9A}, {0x8C, 0x9C}, {0x8D, 0x9D}, {0x8E, 0x9E},
    {0x8F, 0x9F}, {0xA1, 0xA2}, {0xA3, 0xBC}, {0xA5, 0xB4}, {0xA8, 0xB8}, {0xAA, 0xBA},
    {0xAF, 0xBF}, {0xB2, 0xB3}, {0xBD, 0xBE},
};

struct CaseTables {
  std::array<unsigned char, 256> upper{}, lower{};
  CaseTables() {
    for (int b = 0; b < 256; ++b) upper[b] = lower[b] = static_cast<unsigned char>(b);
    auto pair = [this](int up, int low) {
      upper[low] = static_cast<unsigned char>(up);
      lower[up] = static_cast<unsigned char>(low);
    };
    for (int b = 'A'; b <= 'Z'; ++b) pair(b, b + 32);
    for (int b = 0xC0; b <= 0xDF; ++b) pair(b, b + 32);
    for (auto [up, low] : kCasePairs) pair(up, low);
  }
};

const CaseTables& Cases() {
  static const CaseTables t;
  return t;
}

// Sort weight of a byte for CompareText: the lower-case byte, with ё placed
// right after е as Russian readers expect.
unsigned Weight(unsigned char b) {
  unsigned char l = Cases().lower[b];
  if (l == 0xB8) return 0xE5 * 2 + 1;
  return l * 2u;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One character of UTF-8 at s[i] (a byte of 0x80 or above): `len` bytes,
// its code point when `ok`. A sequence that breaks off is `len` bytes up to
// where it broke; an overlong form, a surrogate or a value past U+10FFFF is
// not ok; a byte that starts nothing is one byte, not ok.
struct Utf8Char {
  size_t len = 1;
  bool ok = false;
  char32_t cp = 0;
};

Utf8Char DecodeUtf8At(std::string_view s, size_t i) {
  const unsigned char b = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t cp, min;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return {};
  }
  size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const unsigned char cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) break;
    cp = (cp << 6) | (cb & 0x3F);
  }
  if (k < len) return {k, false, 0};  // the byte that broke it starts afresh
  const bool ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
  return {len, ok, cp};
}

// KOI8-R bytes of а..я (Windows-1251 0xE0..0xFF); the capitals are 0x20 higher.
constexpr std::array<unsigned char, 32> kKoiLower = {
    0xC1, 0xC2, 0xD7, 0xC7, 0xC4, 0xC5, 0xD6, 0xDA, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0,
    0xD2, 0xD3, 0xD4, 0xD5, 0xC6, 0xC8, 0xC3, 0xDE, 0xDB, 0xDD, 0xDF, 0xD9, 0xD8, 0xDC, 0xC0, 0xD1,
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Removes a leading "+" or "-"; true for "-".
bool TakeSign(std::string_view& s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
  bool neg = s[0] == '-';
  s.remove_prefix(1);
  return neg;
}

}  // namespace

char ToUpper(char c) { return static_cast<char>(Cases().upper[static_cast<unsigned char>(c)]); }
char ToLower(char c) { return static_cast<char>(Cases().lower[static_cast<unsigned char>(c)]); }

std::string UpperCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = ToUpper(c);
  return r;
}

std::string LowerCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = ToLower(c);
  return r;
}

int CompareText(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned wa = Weight(static_cast<unsigned char>(a[i]));
    unsigned wb = Weight(static_cast<unsigned char>(b[i]));
    if (wa != wb) return wa < wb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

void AppendCompareKey(std::string& out, std::string_view s) {
  // Each byte's weight ranked among all weights: fewer than 256 of them.
  static const std::array<unsigned char, 256> rank = [] {
    std::array<unsigned, 256> weights{};
    for (int b = 0; b < 256; ++b) weights[b] = Weight(static_cast<unsigned char>(b));
    std::array<unsigned, 256> sorted = weights;
    std::sort(sorted.begin(), sorted.end());
    const auto end = std::unique(sorted.begin(), sorted.end());
    std::array<unsigned char, 256> r{};
    for (int b = 0; b < 256; ++b)
      r[b] = static_cast<unsigned char>(std::lower_bound(sorted.begin(), end, weights[b]) - sorted.begin());
    return r;
  }();
  const size_t at = out.size();
  out.resize(at + s.size());
  for (size_t i = 0; i < s.size(); ++i) out[at + i] = static_cast<char>(rank[static_cast<unsigned char>(s[i])]);
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto& lower = Cases().lower;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower[static_cast<unsigned char>(a[i])] != lower[static_cast<unsigned char>(b[i])]) return false;
  return true;
}

size_t FindText(std::string_view haystack, std::string_view needle, size_t from) {
  if (from > haystack.size() || needle.size() > haystack.size() - from) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= haystack.size(); ++i)
    if (SameText(haystack.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

std::string Cp1251ToUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) AppendUtf8(out, ToUnicode(static_cast<unsigned char>(c)));
  return out;
}

std::string FromUtf8IfWhole(std::string_view s) {
  std::string cp = Utf8ToCp1251(s);
  if (Cp1251ToUtf8(cp) != s) cp.assign(s);
  return cp;
}

std::string Utf8ToCp1251(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const Utf8Char u = DecodeUtf8At(s, i);
    out += u.ok ? FromUnicode(u.cp) : '?';
    i += u.len;
  }
  return out;
}

std::u16string Cp1251ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (char c : s) out += ToUnicode(static_cast<unsigned char>(c));
  return out;
}

std::string Utf16ToCp1251(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      ++i;  // a pair is one character, and none beyond the BMP is in the table
      out += '?';
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out += '?';
    } else {
      out += FromUnicode(u);
    }
  }
  return out;
}

size_t FirstOutsideCp1251(std::u16string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    if ((u >= 0xD800 && u <= 0xDFFF) || (u != u'?' && FromUnicode(u) == '?')) return i;
  }
  return std::u16string_view::npos;
}

std::string Cp1251ToKoi8r(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b == 0xA8) b = 0xC5;  // Ё -> Е
    if (b == 0xB8) b = 0xE5;  // ё -> е
    if (b >= 0xE0)
      c = static_cast<char>(kKoiLower[b - 0xE0]);
    else if (b >= 0xC0)
      c = static_cast<char>(kKoiLower[b - 0xC0] + 0x20);
  }
  return out;
}

namespace {

bool IsControl(unsigned char b) { return b < 0x20 || b == 0x7F || b == 0x98; }

// Characters a UTF-8 reader would obey or that rearrange what it shows: the
// C1 controls, the line and paragraph separators, and the bidirectional
// embeddings, overrides and isolates.
bool IsHiddenUnicode(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void AppendEscaped(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// `peer`: a peer's bytes, which may be UTF-8 or Windows-1251 (see PeerText).
std::string Escape(std::string_view s, bool peer) {
  // Most fields need nothing, and are copied as they are: a peer's plain
  // ASCII, or our own text without a control byte (Cyrillic included).
  if (std::all_of(s.begin(), s.end(), [peer](char ch) {
        const auto b = static_cast<unsigned char>(ch);
        return peer ? b >= 0x20 && b < 0x7F && b != '\\' : !IsControl(b);
      }))
    return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  size_t inChar = 0;  // continuation bytes left of a well-formed UTF-8 character
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const bool continuation = inChar > 0;
    if (continuation) --inChar;
    if (peer && !continuation && b >= 0x80) {
      const Utf8Char u = DecodeUtf8At(s, i);
      if (u.ok && IsHiddenUnicode(u.cp)) {
        for (size_t k = 0; k < u.len; ++k) AppendEscaped(out, static_cast<unsigned char>(s[i + k]));
        i += u.len - 1;
        continue;
      }
      if (u.ok) {
        inChar = u.len - 1;
      } else if (b <= 0x9F) {
        // A byte of no UTF-8 character: a C1 control to an 8-bit terminal.
        AppendEscaped(out, b);
        continue;
      }
    }
    if (IsControl(b) || (peer && b == '\\'))
      AppendEscaped(out, b);
    else
      out += static_cast<char>(b);
  }
  return out;
}

}  // namespace

std::string EscapeControls(std::string_view s) { return Escape(s, false); }

std::string PeerText(std::string_view s) { return Escape(s, true); }

std::string ForTerminal(std::string_view s) { return Cp1251ToUtf8(EscapeControls(s)); }

std::string FromSystem(std::string_view s, std::string_view codeset) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(s);
  const std::string set(codeset.empty() ? std::string_view(nl_langinfo(CODESET)) : codeset);
  if (SameText(set, "UTF-8") || SameText(set, "UTF8")) return Utf8ToCp1251(s);
  if (SameText(set, "CP1251") || SameText(set, "WINDOWS-1251")) return std::string(s);
  // The C locale's ASCII cannot hold these bytes: a file name or a text of
  // another program, UTF-8 on any current system.
  if (SameText(set, "ANSI_X3.4-1968") || SameText(set, "ASCII")) return FromUtf8IfWhole(s);
  const iconv_t cd = iconv_open("CP1251", set.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return FromUtf8IfWhole(s);
  std::string in(s), out(s.size() * 2 + 8, '\0');
  char* from = in.data();
  size_t fromLeft = in.size();
  char* to = out.data();
  size_t toLeft = out.size();
  while (fromLeft > 0) {
    if (iconv(cd, &from, &fromLeft, &to, &toLeft) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG || toLeft == 0) break;
    // A byte that is no character here, or one Windows-1251 lacks.
    *to++ = '?';
    --toLeft;
    ++from;
    --fromLeft;
  }
  iconv_close(cd);
  out.resize(out.size() - toLeft);
  return out;
}

std::string ErrorText(const std::exception& e) {
  if (dynamic_cast<const std::system_error*>(&e)) return FromSystem(e.what());
  return e.what();
}

bool ParseInt64(std::string_view s, int64_t& out) {
  bool neg = TakeSign(s);
  if (s.empty() || !std::all_of(s.begin(), s.end(), IsDigit)) return false;
  uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (char c : s) {
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool ParseDouble(std::string_view s, double& out) {
  bool neg = TakeSign(s);
  // Checked by hand: from_chars would also take "inf", "nan" and exponents.
  size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  if (whole.empty() && frac.empty()) return false;
  if (!std::all_of(whole.begin(), whole.end(), IsDigit) || !std::all_of(frac.begin(), frac.end(), IsDigit))
    return false;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    if (whole.find_first_not_of('0') != std::string_view::npos) return false;  // too large
    v = 0;                                                                       // too small
  } else if (ec != std::errc{} || ptr != s.data() + s.size()) {
    return false;
  }
  out = neg ? -v : v;
  return true;
}

std::string FormatFixed(double v, int decimals) {
  char buf[400];
  decimals = std::clamp(decimals, 0, 30);
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (ec != std::errc{}) return std::string{};
  std::string r(buf, ptr);
  // "-0.00" for a tiny negative number reads as zero, so it shows as zero.
  if (r[0] == '-' && r.find_first_not_of("-0.") == std::string::npos) r.erase(0, 1);
  return r;
}

std::string FormatDouble(double v) {
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc{}) return std::string{};
  return std::string(buf, ptr);
}

}  // namespace qv::text
