/*
 * Tests the text scanners over string_view: NextLine finds where a message head ends, CopyWord and
 * NextWord take blank-separated words, NextCsvItem splits header lists with quoted items,
 * SkipPrefix advances on a case-blind match and StrCopyN copies a bounded prefix. NextWord,
 * NextCsvItem and SkipPrefix move the view passed to them, so repeated calls walk a line.
 */
#include "core/scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

constexpr size_t npos = std::string_view::npos;

TEST(NextLine, FindsTheEndOfTheHead) {
  struct Case {
    std::string buf;
    size_t end;
  };
  // The result is the offset just past the blank line, where the body starts, or npos while that
  // line is incomplete. The first head is 27 bytes, so 27; a trailing CR may still get its LF, so
  // it is not yet an end, while a CR followed by another byte ends the head at 16.
  const Case cases[] = {
      {"GET / HTTP/1.0\r\nHost: a\r\n\r\nBODY", 27},
      {"GET / HTTP/1.0\nHost: a\n\nBODY", 24},
      {"HTTP/1.0 200 OK\r\n\r\n", 19},
      {"GET / HTTP/1.0\r\nHost: a\r\n", npos},
      {"GET / HTTP/1.0\r\nHost: a\r\n\r", npos},  // its LF may follow
      {"GET / HTTP/1.0\n\rX", 16},               // a lone CR line still ends it
      {"no line end at all", npos},
      {"", npos},
      {"\n\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buf);
    EXPECT_EQ(NextLine(c.buf), c.end);
  }
}

TEST(NextLine, HeadArrivingInPieces) {
  // Every split of the head, the CR/LF of the blank line included, reports
  // the end only once the whole blank line is in.
  for (const std::string head : {"GET http://a/ HTTP/1.0\r\nHost: a\r\nAccept: */*\r\n\r\n",
                                 "HTTP/1.0 200 OK\nServer: x\n\n"}) {
    const std::string wire = head + "BODY";
    // Every prefix length from 0 to the whole wire is tried, and the body bytes after the head
    // must not move the reported end.
    for (size_t got = 0; got <= wire.size(); ++got) {
      SCOPED_TRACE(got);
      const size_t end = NextLine(std::string_view(wire).substr(0, got));
      if (got < head.size())
        EXPECT_EQ(end, npos);
      else
        EXPECT_EQ(end, head.size());
    }
  }
}

TEST(ScanWords, CopyWordAndNextWord) {
  EXPECT_EQ(CopyWord("  GET /index.html HTTP/1.0", 100), "GET");
  EXPECT_EQ(CopyWord("\tword\r\nnext", 100), "word");
  // The limit truncates the word, and a limit of 0 gives an empty string.
  EXPECT_EQ(CopyWord("longword", 4), "long");
  EXPECT_EQ(CopyWord("   ", 10), "");
  EXPECT_EQ(CopyWord("abc", 0), "");

  std::string_view line = "drwxr-xr-x   2 ftp  ftp   4096 Nov  6 08:49 my dir\r\n";
  std::vector<std::string> words;
  // NextWord consumes a word and the blanks after it; at "\r\n" it returns empty and leaves the
  // view in place.
  for (int i = 0; i < 8; ++i) words.push_back(NextWord(line));
  EXPECT_EQ(words, (std::vector<std::string>{"drwxr-xr-x", "2", "ftp", "ftp", "4096", "Nov", "6",
                                            "08:49"}));
  EXPECT_EQ(line, "my dir\r\n");  // the name starts after the blanks
  EXPECT_EQ(NextWord(line), "my");
  EXPECT_EQ(NextWord(line), "dir");
  EXPECT_EQ(line, "\r\n");
  EXPECT_EQ(NextWord(line), "");  // stops at the line end
  EXPECT_EQ(line, "\r\n");
}

TEST(NextCsvItem, HeaderValues) {
  struct Case {
    std::string value;
    std::vector<std::string> items;
  };
  // Commas inside quotes do not split, quotes around a whole item are removed but W/"..." keeps
  // its own, an unclosed quote takes the rest, an empty item between commas is kept, blanks around
  // items drop, and CR ends the value.
  const Case cases[] = {
      {"no-cache, max-age=0,private", {"no-cache", "max-age=0", "private"}},
      {"\"xyzzy\", \"r2d2,xxxx\" , W/\"c3piozzzz\"", {"xyzzy", "r2d2,xxxx", "W/\"c3piozzzz\""}},
      {"  \"etag-1\"\r\nNext: x", {"etag-1"}},
      {"\"unclosed", {"unclosed"}},
      {"a,,b", {"a", "", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string_view cursor = c.value;
    std::vector<std::string> items;
    // The loop stops at the CR the scanner leaves in place, and at ten items so a cursor that
    // stopped advancing cannot spin forever.
    while (!cursor.empty() && cursor[0] != '\r' && items.size() < 10)
      items.push_back(NextCsvItem(cursor));
    EXPECT_EQ(items, c.items);
  }
}

TEST(SkipPrefix, CaseBlindAndOnlyOnMatch) {
  std::string_view cursor = "Content-LENGTH: 42";
  // A failed match leaves the cursor untouched, a match removes exactly the prefix length, and an
  // empty prefix always matches.
  EXPECT_FALSE(SkipPrefix(cursor, "content-type:"));
  EXPECT_EQ(cursor, "Content-LENGTH: 42");
  EXPECT_TRUE(SkipPrefix(cursor, "content-length:"));
  EXPECT_EQ(cursor, " 42");
  EXPECT_FALSE(SkipPrefix(cursor, " 42 and more"));
  EXPECT_EQ(cursor, " 42");
  EXPECT_TRUE(SkipPrefix(cursor, ""));

  std::string_view cyr = "\xD2\xE5\xEA\xF1\xF2";  // Текст
  // Case folding covers high bytes too: a two-byte prefix in mixed case matches and exactly two
  // bytes are removed.
  EXPECT_TRUE(SkipPrefix(cyr, "\xF2\xC5"));         // тЕ
  EXPECT_EQ(cyr, "\xEA\xF1\xF2");
}

TEST(StrCopyN, Bounded) {
  // At most n characters are copied; a shorter source comes back whole.
  EXPECT_EQ(StrCopyN("abcdef", 3), "abc");
  EXPECT_EQ(StrCopyN("ab", 3), "ab");
  EXPECT_EQ(StrCopyN("ab", 0), "");
}

}  // namespace
}  // namespace qv
