#include "core/match.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(MatchWildcard, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.Example.COM", "mail.example.com", true},
      {"ftp.*", "ftp", false},
      {"?", "", false},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "aXbYc", true},
      {"*", "", true},
      {"*", "anything at all", true},
      {"a*", "abc", true},
      {"a*", "ba", false},
      // A "*" has to try later occurrences of what follows it.
      {"*b", "abab", true},
      {"*.mp3", "a.mp3", true},
      {"*.mp3", "a.mp3.mp3", true},
      {"*.exe", "http://mirror.exe-files.org/setup.exe", true},
      {"*.exe", "http://mirror.exe-files.org/setup.zip", false},
      {"*/ads/*", "http://example.com/x/ads/banner.gif", true},
      {"http://*.example.com/*", "http://www.example.com/", true},
      {"http://*.example.com/*", "http://example.com/", false},
      {"*ab*ab*", "aabab", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"??", "\xE9\xF6", true},  // one byte per Windows-1251 letter
      {"*?", "", false},
      {"***", "", true},
      {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      // Case is folded through the Windows-1251 table, Cyrillic included.
      {"*\xEF\xF0\xE8\xEC\xE5\xF0*", "HTTP://SITE/\xCF\xD0\xC8\xCC\xC5\xD0.HTML", true},  // *пример*
      {"\xB8\xEB\xEA\xE0", "\xA8\xCB\xCA\xC0", true},                                // ёлка / ЁЛКА
      {"\xB8", "\xE5", false},                                                         // ё is not е
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(MatchWildcard(c.pattern, c.text), c.match);
  }
}

TEST(MatchWildcard, LongTextsStayFast) {
  // A backtracking matcher that recurses per "*" would take ages here.
  const std::string text(20000, 'a');
  EXPECT_FALSE(MatchWildcard("*a*a*a*a*a*a*a*a*a*a*b", text));
  EXPECT_TRUE(MatchWildcard("*a*a*a*a*a*a*a*a*a*a*", text));
}

TEST(CompareNames, CaseBlindThenByCase) {
  EXPECT_LT(CompareNames("alpha", "Beta"), 0);
  EXPECT_GT(CompareNames("BETA", "alpha"), 0);
  EXPECT_LT(CompareNames("abc", "abcd"), 0);
  EXPECT_EQ(CompareNames("Same", "Same"), 0);
  // Equal but for case: ordered, never 0, and consistently both ways.
  EXPECT_NE(CompareNames("Bob", "bob"), 0);
  EXPECT_EQ(CompareNames("Bob", "bob"), -CompareNames("bob", "Bob"));
  // Cyrillic: Анна < борис < ВЕРА whatever the case.
  EXPECT_LT(CompareNames("\xC0\xED\xED\xE0", "\xE1\xEE\xF0\xE8\xF1"), 0);
  EXPECT_LT(CompareNames("\xE1\xEE\xF0\xE8\xF1", "\xC2\xC5\xD0\xC0"), 0);
}

}  // namespace
}  // namespace qv
