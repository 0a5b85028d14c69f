/*
 * Tests the cache's HTTP rules: parsing an answer head into the fields kept in a record and the
 * head stored with the object, and which answers are marked not to be stored. It also covers
 * freshness with age, request directives and warnings, conditional request headers, and the
 * largest object size allowed by the settings. Tables of cases run in loops, and each failure is
 * tagged with its case's description or head.
 */
#include "proxy/cache/cache_rules.h"

#include <gtest/gtest.h>

#include "core/timeutil.h"

namespace qv {
namespace {

TEST(AnswerHead, StoredHeadAndRecordFields) {
  const AnswerHead a = ParseAnswerHead(
      "HTTP/1.1 200 OK\r\n"
      "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
      "Cache-Control: public, max-age=120, must-revalidate\r\n"
      "Age: 7\r\n"
      "Content-Length: 1234\r\n"
      "ETag: \"v1\"\r\n"
      "Expires: Sun, 06 Nov 1994 09:49:37 GMT\r\n"
      "Last-Modified: Sat, 05 Nov 1994 08:49:37 GMT\r\n"
      "Set-Cookie: a=b\r\n"
      " folded=cookie\r\n"
      "X-Other: kept\r\n"
      "\r\n",
      true);
  EXPECT_TRUE(a.Http);
  EXPECT_EQ(a.Status, 200);
  EXPECT_FALSE(a.NoStore);
  EXPECT_TRUE(a.Public);
  // 784111777 is the Date header in seconds since the Unix epoch; Expires is one hour later and
  // Last-Modified one day earlier.
  EXPECT_EQ(a.Entry.Date, 784111777);
  EXPECT_EQ(a.Entry.Age, 7);
  EXPECT_EQ(a.Entry.MaxAge, 120);
  EXPECT_EQ(a.Entry.MustRevalidate, 1);
  EXPECT_EQ(a.Entry.Expires, 784111777 + 3600);
  EXPECT_EQ(a.Entry.LastModified, 784111777 - 86400);
  EXPECT_EQ(a.ContentLength, 1234);
  // The ETag is kept without its surrounding quotes.
  EXPECT_EQ(a.ETag, "v1");
  // The stored head drops Date, Age, and the Set-Cookie line with its folded continuation, and
  // keeps the other lines in order.
  EXPECT_EQ(a.Stored,
            "HTTP/1.1 200 OK\r\n"
            "Cache-Control: public, max-age=120, must-revalidate\r\n"
            "Content-Length: 1234\r\n"
            "ETag: \"v1\"\r\n"
            "Expires: Sun, 06 Nov 1994 09:49:37 GMT\r\n"
            "Last-Modified: Sat, 05 Nov 1994 08:49:37 GMT\r\n"
            "X-Other: kept\r\n"
            "\r\n");
}

TEST(AnswerHead, WhatKeepsAnAnswerOutOfTheCache) {
  struct Case {
    const char* head;
    bool cachCookie;
    bool noStore;
  } const cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", false, false},
      {"HTTP/1.1 200 OK\nServer: x\n\n", false, false},
      {"HTTP/1.1 404 Not Found\r\n\r\n", false, true},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", false, true},
      {"HTTP/1.1 200 OK\r\nCache-Control: private\r\n\r\n", false, true},
      {"HTTP/1.1 200 OK\r\ncache-control: max-age=5, No-Store\r\n\r\n", false, true},
      {"HTTP/1.1 200 OK\r\nCache-Control: no-cache=\"x\"\r\n\r\n", false, true},
      {"HTTP/1.1 200 OK\r\nPragma: no-cache\r\n\r\n", false, true},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: a=b\r\n\r\n", false, true},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: a=b\r\n\r\n", true, false},
      // The cache has one copy per URL: an answer that varies is not kept.
      {"HTTP/1.1 200 OK\r\nVary: Accept-Encoding\r\nContent-Encoding: gzip\r\n\r\n", false, true},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: a=b\r\nvary: Cookie\r\n\r\n", true, true},
      {"HTTP/1.1 200 OK\r\nVARY: *\r\n\r\n", false, true},
      {"HTTP/1.1 200 OK\r\nX-Vary: Cookie\r\n\r\n", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseAnswerHead(c.head, c.cachCookie).NoStore, c.noStore) << c.head;
}

TEST(AnswerHead, OddValues) {
  // A length too large for int64 clamps to INT64_MAX, while a non-number or a different header
  // name leaves -1.
  EXPECT_EQ(ParseAnswerHead("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", false).ContentLength,
            INT64_MAX);
  EXPECT_EQ(ParseAnswerHead("HTTP/1.1 200 OK\r\nContent-Length: none\r\n\r\n", false).ContentLength, -1);
  EXPECT_EQ(ParseAnswerHead("HTTP/1.1 200 OK\r\nX-Content-Length: 5\r\n\r\n", false).ContentLength, -1);
  // An Expires that is no date means already expired.
  EXPECT_EQ(ParseAnswerHead("HTTP/1.1 200 OK\r\nExpires: 0\r\n\r\n", false).Entry.Expires, 0);
  // With no Expires header the field is -1, unlike the 0 an unreadable value gives.
  EXPECT_EQ(ParseAnswerHead("HTTP/1.1 200 OK\r\n\r\n", false).Entry.Expires, -1);
  // A first line that is not an HTTP status line sets Http false.
  EXPECT_FALSE(ParseAnswerHead("SSH-2.0\r\n\r\n", false).Http);
  // From a list only the first entry is kept, as it stands, weak prefix and quotes included.
  EXPECT_EQ(ParseAnswerHead("HTTP/1.1 200 OK\r\nETag: W/\"x\", \"y\"\r\n\r\n", false).ETag, "W/\"x\"");
}

TEST(Freshness, TableWithAClock) {
  constexpr int64_t kNow = 1'000'000;
  // A record stored 100 s ago.
  const auto rec = [](int32_t maxAge, int32_t expires, int32_t lastModified, int32_t date = -1, int32_t age = -1,
                      uint8_t mustRevalidate = 0) {
    t_cach e;
    e.Stored = kNow - 100;
    e.MaxAge = maxAge;
    e.Expires = expires;
    e.LastModified = lastModified;
    e.Date = date;
    e.Age = age;
    e.MustRevalidate = mustRevalidate;
    return e;
  };
  // Max-stale adds to the lifetime: 70 + 30 covers age 100 but 50 + 30 does not; min-fresh adds to
  // the age: 100 + 60 exceeds 150 but meets 160.
  struct Case {
    const char* what;
    t_cach e;
    // The request's max-age, max-stale and min-fresh in that order; -1 means absent, and a
    // max-stale of 0 stands for one sent without a value.
    CacheDirectives d;
    bool fresh;
    // Now minus Stored, plus the answer's Age header when given: 100 + 60 = 160, past a max-age of
    // 150.
    int64_t age;
    // A warning is reported when max-stale is used even if the copy is still judged stale.
    int warning;
  } const cases[] = {
      {"max-age covers it", rec(200, -1, 0), {}, true, 100, kNoWarning},
      {"max-age passed", rec(99, -1, 0), {}, false, 100, kNoWarning},
      {"max-age just reached", rec(100, -1, 0), {}, true, 100, kNoWarning},
      {"Expires this very second", rec(-1, kNow, 0, kNow - 100), {}, true, 100, kNoWarning},
      {"max-age 0 never fresh", rec(0, -1, 0), {}, false, 100, kNoWarning},
      {"the answer's Age counts", rec(150, -1, 0, -1, 60), {}, false, 160, kNoWarning},
      {"Expires from the Date", rec(-1, kNow + 50, 0, kNow - 100), {}, true, 100, kNoWarning},
      {"Expires already past", rec(-1, 0, 0), {}, false, 100, kNoWarning},
      {"a tenth of the time since Last-Modified", rec(-1, -1, kNow - 100 - 2000), {}, true, 100, kNoWarning},
      {"that tenth too short", rec(-1, -1, kNow - 100 - 500), {}, false, 100, kNoWarning},
      {"a long heuristic warns", rec(-1, -1, kNow - 100 - 864000), {}, true, 100, kWarningHeuristic},
      {"nothing known: a day, with the warning", rec(-1, -1, 0), {}, true, 100, kWarningHeuristic},
      {"the request's max-age 0", rec(200, -1, 0), {0, -1, -1}, false, 100, kNoWarning},
      {"the request's max-age wins", rec(10, -1, 0), {500, -1, -1}, true, 100, kNoWarning},
      {"min-fresh asks for more", rec(150, -1, 0), {-1, -1, 60}, false, 100, kNoWarning},
      {"min-fresh met exactly", rec(160, -1, 0), {-1, -1, 60}, true, 100, kNoWarning},
      {"max-stale up to the age", rec(70, -1, 0), {-1, 30, -1}, true, 100, kWarningStale},
      {"max-stale accepts a little", rec(80, -1, 0), {-1, 30, -1}, true, 100, kWarningStale},
      {"max-stale not enough", rec(50, -1, 0), {-1, 30, -1}, false, 100, kWarningStale},
      {"max-stale without value takes anything", rec(1, -1, 0), {-1, 0, -1}, true, 100, kWarningStale},
      {"must-revalidate ignores max-stale", rec(50, -1, 0, -1, -1, 1), {-1, 1000, -1}, false, 100, kNoWarning},
  };
  // With no max-age or Expires, the lifetime is a tenth of the time between Last-Modified and
  // Stored: 2000 s gives 200, enough for age 100, while 500 gives only 50. A tenth of 864000 is a
  // day and draws the heuristic warning, and so does the case where nothing is known.
  for (const Case& c : cases) {
    // Expires counts from Date: kNow + 50 minus kNow - 100 is a 150 s lifetime.
    const Freshness f = JudgeFreshness(c.e, kNow, c.d, false);
    EXPECT_EQ(f.Fresh, c.fresh) << c.what;
    EXPECT_EQ(f.Age, c.age) << c.what;
    EXPECT_EQ(f.Warning, c.warning) << c.what;
  }
  // Date and Age sent with the copy; a copy just confirmed is fresh.
  const Freshness f = JudgeFreshness(rec(0, -1, 0, kNow - 130), kNow, {0, -1, -1}, true);
  EXPECT_TRUE(f.Fresh);
  EXPECT_EQ(f.BaseDate, kNow - 130);
  // Without a Date, BaseDate falls back to Stored.
  EXPECT_EQ(JudgeFreshness(rec(0, -1, 0), kNow, {}, false).BaseDate, kNow - 100);
  t_cach justStored = rec(3600, -1, 0);
  justStored.Stored = kNow;
  EXPECT_FALSE(JudgeFreshness(justStored, kNow, {0, -1, -1}, false).Fresh);  // max-age=0 always asks
  t_cach future = rec(10, -1, 0);
  future.Stored = kNow + 50;  // the clock went back
  EXPECT_EQ(JudgeFreshness(future, kNow, {}, false).Age, 0);
}

TEST(Conditionals, Table) {
  constexpr int64_t kModified = 5000;
  struct Case {
    const char* what;
    const char* etag;
    // True sends etag as If-None-Match, false as If-Match.
    bool noneMatch;
    int64_t date;
    // True makes date an If-Unmodified-Since, false an If-Modified-Since; -1 sends no date.
    bool unmodified;
    CondAnswer answer;
  } const cases[] = {
      {"none", "", false, -1, false, CondAnswer::kServe},
      {"If-None-Match equal", "abc", true, -1, false, CondAnswer::kNotModified},
      {"If-None-Match other case", "ABC", true, -1, false, CondAnswer::kNotModified},
      {"If-None-Match *", "*", true, -1, false, CondAnswer::kNotModified},
      {"If-None-Match differs", "xyz", true, -1, false, CondAnswer::kServe},
      {"If-Match equal", "abc", false, -1, false, CondAnswer::kServe},
      {"If-Match differs", "xyz", false, -1, false, CondAnswer::kPreconditionFailed},
      {"If-Modified-Since at the date", "", false, kModified, false, CondAnswer::kNotModified},
      {"If-Modified-Since later", "", false, kModified + 1, false, CondAnswer::kNotModified},
      {"If-Modified-Since earlier", "", false, kModified - 1, false, CondAnswer::kServe},
      {"tag says modified, date not", "xyz", true, kModified + 1, false, CondAnswer::kServe},
      {"If-Unmodified-Since earlier", "", false, kModified - 1, true, CondAnswer::kPreconditionFailed},
      {"If-Unmodified-Since at the date", "", false, kModified, true, CondAnswer::kServe},
  };
  // The copy's tag is abc and its Last-Modified 5000; If-None-Match matches tags in any case and *
  // matches anything, and a tag that differs means serve even when the date alone would mean not
  // modified.
  for (const Case& c : cases)
    EXPECT_EQ(JudgeConditionals("abc", kModified, c.etag, c.noneMatch, c.date, c.unmodified), c.answer) << c.what;
}

TEST(MaxObjectBytes, MegabytesOfKbPerMb) {
  SysSettings s;
  s.CachLengthMax = 0.1;
  // The limit is CachLengthMax times KbPerMb times 1024, cut to whole bytes: 0.1 * 1024 * 1024 =
  // 104857.6 gives 104857, and 2 * 1000 * 1024 = 2048000; a huge setting is capped at INT32_MAX.
  EXPECT_EQ(MaxObjectBytes(s), 104857);
  s.KbPerMb = 1000;
  s.CachLengthMax = 2;
  EXPECT_EQ(MaxObjectBytes(s), 2048000);
  s.CachLengthMax = 1e9;
  EXPECT_EQ(MaxObjectBytes(s), INT32_MAX);
}

}  // namespace
}  // namespace qv
