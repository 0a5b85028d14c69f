/*
 * Tests the compiled string table and its users: the parser of the table's text (a number, a tab
 * and an escaped text on each line), LoadStr, whose texts must all be Windows-1251, the CR LF ends
 * of the protocol replies, the splitting of list texts, LocalizeText's "#number" lookup and the
 * application caption built from the file version.
 */
#include "core/strings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/text.h"

namespace qv {
namespace {

// Splits on CR LF; whatever follows the last CR LF, even nothing, is the last item, so "a\r\n"
// gives "a" and "".
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t pos; (pos = s.find("\r\n", start)) != std::string::npos; start = pos + 2)
    out.push_back(s.substr(start, pos - start));
  out.push_back(s.substr(start));
  return out;
}

TEST(StringTable, CompiledTableHasNoFaultyLines) {
  std::vector<std::string> problems;
  auto table = ParseStringTable(StringTableSource(), &problems);
  // The message is only built when the check fails, so front() is only called on a list that is
  // not empty.
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_GT(table.size(), 300u);
}

TEST(StringTable, EveryTextIsWindows1251AndServedAsSuch) {
  for (const auto& [id, utf8] : ParseStringTable(StringTableSource())) {
    // The round trip through UTF-8 fails for any character with no Windows-1251 form.
    const std::string cp = text::Utf8ToCp1251(utf8);
    EXPECT_EQ(text::Cp1251ToUtf8(cp), utf8) << "text " << id << " has a character outside Windows-1251";
    EXPECT_LE(cp.size(), 1023u) << "text " << id;
    EXPECT_EQ(LoadStr(id), cp) << "text " << id;
  }
}

TEST(StringTable, ProtocolRepliesEndWithCrLf) {
  // Sent as they are by the HTTP, FTP, SMTP and POP3 services.
  const int replies[] = {400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 413, 414, 415, 416,
                         430, 431, 432, 433, 435, 436, 438, 439, 440, 441, 442, 443, 444,
                         445, 447, 450, 451, 452, 453};
  for (int id : replies) {
    const std::string s = LoadStr(id);
    // ASSERT stops the loop, so substr never runs on a text shorter than two bytes.
    ASSERT_GE(s.size(), 2u) << "text " << id;
    EXPECT_EQ(s.substr(s.size() - 2), "\r\n") << "text " << id;
  }
}

TEST(StringTable, ListTextsSplitIntoTheirItems) {
  EXPECT_EQ(Lines(LoadStr(977)), (std::vector<std::string>{"URL", "Host", "Resource", "Extension"}));
  EXPECT_EQ(Lines(LoadStr(995)).size(), 12u);
  EXPECT_EQ(Lines(LoadStr(152)).size(), 4u);
  EXPECT_EQ(Lines(LoadStr(927)).size(), 2u);
  EXPECT_EQ(Lines(LoadStr(1316)).size(), 3u);
}

TEST(StringTable, ParserKeepsGoodLinesAndReportsFaultyOnes) {
  struct Case {
    const char* name;
    std::string input;
    std::map<int, std::string> want;
    size_t problems;
  };
  // A faulty line is reported and left out while the lines around it are kept; for a repeated
  // number the first text stays.
  const Case cases[] = {
      {"escapes", "1\ta\\r\\nb\\tc\\\\d\n", {{1, "a\r\nb\tc\\d"}}, 0},
      {"blanks at the ends belong to the text", "2\t  x  \n", {{2, "  x  "}}, 0},
      {"comments, empty lines, CR LF", "# c\n\n3\tthree\r\n4\t\r\n", {{3, "three"}, {4, ""}}, 0},
      {"no final line end", "5\tend", {{5, "end"}}, 0},
      {"unknown escape", "6\ta\\qb\n7\tok\n", {{7, "ok"}}, 1},
      {"backslash at the end", "8\tab\\\n", {}, 1},
      {"no number", "x\ttext\n\ttext\n", {}, 2},
      {"blank instead of tab", "9 text\n", {}, 1},
      {"number out of range", "70000\ttext\n99999999999999999999\tt\n", {}, 2},
      {"second text of a number", "10\tfirst\n10\tsecond\n", {{10, "first"}}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> problems;
    EXPECT_EQ(ParseStringTable(c.input, &problems), c.want) << c.name;
    EXPECT_EQ(problems.size(), c.problems) << c.name;
  }
}

// Negative numbers, numbers with no entry and numbers past the table all give an empty text.
TEST(StringTable, MissingNumbersGiveEmptyText) {
  EXPECT_EQ(LoadStr(-1), "");
  EXPECT_EQ(LoadStr(19), "");
  EXPECT_EQ(LoadStr(1000000), "");
}

TEST(LocalizeText, HashAndNumberBecomeTheTableText) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Only a leading '#' is looked up; the digits run up to the first other character, so "#977
  // types" gives all of text 977, and "#" or "#abc" read as number 0.
  const Case cases[] = {
      {"#780", LoadStr(780)},
      {"#977 types", LoadStr(977)},
      {"#54x", LoadStr(54)},
      {"#", LoadStr(0)},
      {"#abc", LoadStr(0)},
      {"#19", ""},
      {"#99999999999999999999", ""},
      {"Name", "Name"},
      {" #780", " #780"},
      {"", ""},
  };
  // Pins text 780 to its known wording, so the cases above are checked against the real table.
  ASSERT_EQ(LoadStr(780), text::Utf8ToCp1251("Ошибка преобразования"));
  for (const Case& c : cases) EXPECT_EQ(LocalizeText(c.in), c.want) << c.in;
}

TEST(AppCaption, TitleFollowedByVersionInParentheses) {
  const std::string v = GetFileVersion();
  ASSERT_FALSE(v.empty());
  // The version must be made of digits and dots alone.
  EXPECT_EQ(v.find_first_not_of("0123456789."), std::string::npos) << v;
  EXPECT_EQ(GetAppCaption(), "Quor Vane V2.8 (" + v + ")");
}

}  // namespace
}  // namespace qv
