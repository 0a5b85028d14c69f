#include "core/url_filter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/config/config_rules.h"
#include "core/match.h"

namespace qv {
namespace {

using Strings = std::array<std::string, 6>;

// The matcher the compiled form replaced: every string parsed on each call,
// every entry matched in turn.
bool ParsedEachTime(std::string_view url, const Strings& lists) {
  const FilterSubjects s = MakeFilterSubjects(url);
  for (size_t i = 0; i < lists.size(); ++i) {
    const FilterList list = ParseFilterList(lists[i]);
    if (!list.Active()) continue;
    for (const tagFilterCnf& e : list.Entries) {
      if (e.Off) continue;
      const std::string& subject = e.Type == 0 ? s.Url : e.Type == 1 ? s.Host : e.Type == 2 ? s.Resource : s.Extension;
      if (MatchWildcard(e.Text, subject)) return i % 2 == 0;
    }
  }
  return true;
}

bool Compiled(std::string_view url, const Strings& lists) {
  CompiledFilters compiled;
  for (size_t i = 0; i < lists.size(); ++i) compiled[i] = FilterString(lists[i]).Compiled();
  return UrlFiltersAllow(url, compiled);
}

// A deny string of one entry of the type, on its own.
bool Denies(int type, const std::string& pattern, std::string_view url) {
  Strings lists;
  lists[5] = "1; 0; " + std::to_string(type) + ", " + pattern + ", 0; ";
  return !Compiled(url, lists);
}

// Every shape the compiled form sorts patterns into, with the old rule's
// answer (MatchWildcard, case-blind over Windows-1251, "*" backtracking).
TEST(CompiledFilter, EachShapeOfPatternAnswersAsTheWildcardDoes) {
  struct Case {
    int type;
    const char* pattern;
    const char* url;
    bool match;
  } const cases[] = {
      // exact
      {1, "ads.example.org", "http://ads.example.org/x", true},
      {1, "ads.example.org", "http://ads.example.org.evil.test/", false},
      {1, "ADS.Example.ORG", "http://ads.EXAMPLE.org/", true},
      {1, "\xCF\xD0\xC8\xCC\xC5\xD0.\xD0\xD4", "http://\xEF\xF0\xE8\xEC\xE5\xF0.\xF0\xF4/", true},  // ПРИМЕР.РФ
      {2, "", "http://site.test", true},  // an empty resource
      {2, "", "http://site.test/", false},
      // "*text"
      {1, "*.example.org", "http://a.b.example.org/", true},
      {1, "*.example.org", "http://example.org/", false},
      {0, "*.exe", "http://mirror.exe-files.org/setup.exe", true},
      {0, "*.exe", "http://mirror.exe-files.org/setup.exe?x=1", true},
      {0, "*.exe", "http://site.test/get?f=a.exe", false},
      {3, "**.mp3", "http://site.test/a.mp3", true},
      // "text*"
      {0, "http://ads.*", "http://ads.site.test/banner", true},
      {0, "http://ads.*", "https://ads.site.test/", false},
      {2, "/private/*", "http://site.test/private/", true},
      // "*text*"
      {0, "*banner*", "http://site.test/img/BANNER.gif", true},
      {0, "*banner*", "http://site.test/?banner", false},
      {1, "*", "site.test:443", true},
      {2, "*", "http://site.test", true},
      // the rest, matched as before
      {1, "ads.*.org", "http://ads.ads.example.org/", true},
      {2, "*a?b/?", "http://site.test/aab/c", true},
      {0, "*.ex?", "http://site.test/setup.ex", false},
      {1, "a*b*c", "http://axbyc/", true},
      {1, "a*b*c", "http://axbyd/", false},
      {1, "?", "http://a/", true},
      {1, "*?", "http://site.test:80/", true},
      {1, "site.test", "http://user:pw@site.test:8080/", true},
  };
  for (const Case& c : cases) {
    const FilterSubjects s = MakeFilterSubjects(c.url);
    const std::string* subjects[] = {&s.Url, &s.Host, &s.Resource, &s.Extension};
    const std::string what = std::to_string(c.type) + " " + c.pattern + " " + c.url;
    EXPECT_EQ(MatchWildcard(c.pattern, *subjects[c.type]), c.match) << what;
    EXPECT_EQ(Denies(c.type, c.pattern, c.url), c.match) << what;
  }
}

std::string Pick(std::mt19937& rng, std::string_view from, size_t most) {
  std::string out;
  for (size_t n = std::uniform_int_distribution<size_t>(0, most)(rng); n > 0; --n)
    out += from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  return out;
}

// Random strings and URLs over a small alphabet (so that entries match
// often), letters in both cases of both alphabets: the compiled form and
// the matcher it replaced agree on every one.
TEST(CompiledFilter, AgreesWithTheMatcherItReplacedOverRandomLists) {
  std::mt19937 rng(20261216);
  constexpr std::string_view kLetters = "abAB.\xC0\xE0\xA8\xB8";  // А а Ё ё
  const auto chance = [&rng](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  const auto url = [&] {
    std::string u = chance(80) ? "http://" : "";
    if (chance(10)) u += "u:p@";
    u += Pick(rng, kLetters, 6);
    if (chance(20)) u += ":8080";
    if (chance(80)) u += "/" + Pick(rng, "ab./A\xC0\xE0", 8);
    if (chance(20)) u += "?" + Pick(rng, "a.b/", 4);
    return u;
  };
  int denied = 0, allowed = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    const std::string target = url();
    Strings lists;
    for (std::string& list : lists) {
      if (chance(40)) continue;
      list = chance(10) ? "0; 0; " : chance(5) ? "x; " : "1; 0; ";
      for (int n = std::uniform_int_distribution<int>(0, 6)(rng); n > 0; --n) {
        std::string pattern;
        if (chance(50)) {
          // A piece of a URL, with wildcards let into it.
          const std::string from = url();
          const size_t at = std::uniform_int_distribution<size_t>(0, from.size())(rng);
          pattern = from.substr(at, std::uniform_int_distribution<size_t>(0, 8)(rng));
          if (chance(50)) pattern.insert(0, "*");
          if (chance(50)) pattern += "*";
          if (!pattern.empty() && chance(20))
            pattern[std::uniform_int_distribution<size_t>(0, pattern.size() - 1)(rng)] = '?';
        } else {
          pattern = Pick(rng, "ab.*?\xC0\xE0/", 6);
        }
        const int type = chance(3) ? 7 : std::uniform_int_distribution<int>(0, 3)(rng);
        list += std::to_string(type) + ", " + pattern + ", " + (chance(15) ? "1" : "0") + "; ";
      }
    }
    const bool want = ParsedEachTime(target, lists);
    (want ? allowed : denied)++;
    ASSERT_EQ(Compiled(target, lists), want) << target << "\n" << lists[0] << "\n" << lists[1] << "\n" << lists[2]
                                              << "\n" << lists[3] << "\n" << lists[4] << "\n" << lists[5];
  }
  // Both answers were put to the test many times.
  EXPECT_GT(denied, 2000);
  EXPECT_GT(allowed, 2000);
}

// Many patterns of several "*" in one list, against longer paths: every
// pattern waits for its next run at once, and the list answers as the
// wildcard tried entry by entry does.
TEST(CompiledFilter, ManyPatternsOfSeveralStarsAnswerAsTheWildcardDoes) {
  std::mt19937 rng(5612);
  const auto number = [&rng](size_t most) { return std::uniform_int_distribution<size_t>(0, most)(rng); };
  int matched = 0;
  for (int trial = 0; trial < 400; ++trial) {
    std::vector<std::string> patterns;
    std::string list = "1; 0; ";
    for (size_t n = 1 + number(40); n > 0; --n) {
      std::string p = number(3) == 0 ? "" : Pick(rng, "ab/", 3);
      for (size_t stars = 1 + number(4); stars > 0; --stars) p += "*" + Pick(rng, "aab/", 1 + number(3));
      if (number(2) == 0) p += "*";
      if (number(8) == 0) p[number(p.size() - 1)] = '?';
      patterns.push_back(p);
      list += "2, " + p + ", 0; ";
    }
    CompiledFilters lists;
    lists[5] = CompileFilter(list);
    for (int u = 0; u < 50; ++u) {
      const std::string resource = "/" + Pick(rng, "ab/aB", 40);
      bool want = false;
      for (const std::string& p : patterns) want = want || MatchWildcard(p, resource);
      matched += want;
      ASSERT_EQ(!UrlFiltersAllow("http://h" + resource, lists), want) << resource << "\n" << list;
    }
  }
  EXPECT_GT(matched, 2000);
  EXPECT_LT(matched, 18000);
}

// The list of a hostile URL's figure: a path of one run repeated many times
// against thousands of patterns made of that run, each still matching where
// it should.
TEST(CompiledFilter, ALongListOfLikePatternsStillMatchesEachOne) {
  std::string list = "1; 0; ";
  for (int i = 0; i < 5000; ++i) {
    const std::string n = std::to_string(i);
    list += "0, */pixel" + n + ".gif*, 0; 0, */pix/pix*/pixel" + n + "*.png, 0; 0, http://h/*/pixel" + n + "/*?, 0; ";
  }
  CompiledFilters lists;
  lists[5] = CompileFilter(list);
  std::string pix;
  while (pix.size() < 7600) pix += "/pix";
  const auto denied = [&lists](const std::string& url) { return !UrlFiltersAllow(url, lists); };
  EXPECT_FALSE(denied("http://h" + pix));
  EXPECT_FALSE(denied("http://h" + pix + "/pixel5000.gif"));
  EXPECT_TRUE(denied("http://h" + pix + "/pixel4999.gif"));
  EXPECT_TRUE(denied("http://h" + pix + "/pixel17.gif?q"));
  EXPECT_TRUE(denied("http://h/pix/pix/a/pixel123/b.png"));
  EXPECT_FALSE(denied("http://h/pix/pix/a/pixel123.pn"));
  EXPECT_FALSE(denied("http://h/pixel123/pix/pix/b.png"));
  EXPECT_TRUE(denied("http://h/a/pixel77/b"));
  EXPECT_FALSE(denied("http://h/a/pixel77/"));
  EXPECT_FALSE(denied("http://g/a/pixel77/b"));
}

// A public block list's size, mixing the shapes: its last entry blocks as
// its first does, and a host it does not list passes.
TEST(CompiledFilter, ALongListBlocksToItsLastEntry) {
  std::string list = "1; 0; ";
  for (int i = 0; i < 30000; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0: list += "1, ads" + n + ".example.org, 0; "; break;
      case 1: list += "1, *.track" + n + ".test, 0; "; break;
      case 2: list += "0, http://pop" + n + ".test/*, 0; "; break;
      default: list += "0, *banner" + n + "x*, 0; "; break;
    }
  }
  list += "1, last.example.org, 0; ";
  Strings lists;
  lists[5] = list;
  EXPECT_FALSE(Compiled("http://last.example.org/", lists));
  EXPECT_FALSE(Compiled("http://ads0.example.org/", lists));
  EXPECT_FALSE(Compiled("http://x.track29997.test/", lists));
  EXPECT_FALSE(Compiled("http://pop29998.test/a", lists));
  EXPECT_FALSE(Compiled("http://site.test/banner29999x.gif", lists));
  EXPECT_TRUE(Compiled("http://track29997.test/", lists));
  EXPECT_TRUE(Compiled("http://site.test/banner29999.gif", lists));
  EXPECT_TRUE(Compiled("http://example.org/", lists));
}

// The compiled form follows the text through every kind of change.
TEST(CompiledFilter, FollowsEveryAssignmentOfItsString) {
  const auto denies = [](const FilterString& f, std::string_view url) {
    CompiledFilters lists;
    lists[5] = f.Compiled();
    return !UrlFiltersAllow(url, lists);
  };
  FilterString f = "1; 0; 1, a.test, 0; ";
  EXPECT_TRUE(denies(f, "http://a.test/"));
  f = std::string("1; 0; 1, b.test, 0; ");
  EXPECT_FALSE(denies(f, "http://a.test/"));
  EXPECT_TRUE(denies(f, "http://b.test/"));
  const FilterString copy = f;
  f = "0; 0; 1, b.test, 0; ";  // switched off
  EXPECT_FALSE(denies(f, "http://b.test/"));
  EXPECT_EQ(f.Compiled(), nullptr);
  EXPECT_TRUE(denies(copy, "http://b.test/"));  // a copy keeps its own
  FilterString moved = std::move(f);
  EXPECT_EQ(moved, "0; 0; 1, b.test, 0; ");
  moved = copy;
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.Compiled(), nullptr);
  // Only switched-off entries: nothing to match.
  EXPECT_EQ(FilterString("1; 0; 1, b.test, 1; ").Compiled(), nullptr);
}

}  // namespace
}  // namespace qv
