#include "proxy/http/ftp_over_http.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qv {
namespace {

TEST(ParseListingLine, UnixAndDosLines) {
  struct Case {
    const char* line;
    bool row;
    const char* name;
    const char* size;
    const char* month;
    const char* day;
    const char* time;
    bool dir;
  } const cases[] = {
      {"-rw-r--r--   1 owner group   3500000 Mar  5 10:00 big file.bin\r\n", true, "big file.bin", "3500000", "Mar",
       "5", "10:00", false},
      {"drwxr-xr-x 2 o g 4096 Jan 12  2024 pub\r\n", true, "pub", "4096", "Jan", "12", "2024", true},
      {"lrwxrwxrwx 1 o g 7 Jan 1 00:00 last -> target\n", true, "last", "7", "Jan", "1", "00:00", false},
      {"03-05-26  10:00AM       <DIR>          Folder\r\n", true, "Folder", "", "03-05-26", "", "10:00AM", true},
      {"03-05-26  10:00AM       <dir>          f\r\n", true, "f", "", "03-05-26", "", "10:00AM", true},
      {"03-05-26  10:00AM            1234 readme.txt\r\n", true, "readme.txt", "1234", "03-05-26", "", "10:00AM",
       false},
      {"total 12\r\n", false, "", "", "", "", "", false},
      {"\r\n", false, "", "", "", "", "", false},
      {"-rw-r--r-- 1 o g 5 Mar 5 10:00\r\n", false, "", "", "", "", "", false},
  };
  for (const Case& c : cases) {
    const auto e = ParseListingLine(c.line);
    ASSERT_EQ(e.has_value(), c.row) << c.line;
    if (!e) continue;
    EXPECT_EQ(e->Name, c.name) << c.line;
    EXPECT_EQ(e->Size, c.size) << c.line;
    EXPECT_EQ(e->Month, c.month) << c.line;
    EXPECT_EQ(e->Day, c.day) << c.line;
    EXPECT_EQ(e->Time, c.time) << c.line;
    EXPECT_EQ(e->Dir, c.dir) << c.line;
  }
}

TEST(ListingRow, SizesFillAndEscapes) {
  ListingEntry e{"a.bin", "3500000", "Mar", "5", "10:00", false};
  EXPECT_EQ(ListingRow("/pub/", e, 1024),
            "<a href=\"/pub/a.bin\">a.bin</A>" + std::string(35, ' ') + "    3.34M      Mar  5 10:00\r\n");
  e.Size = "500000";
  EXPECT_NE(ListingRow("/", e, 1024).find("     488K"), std::string::npos);
  e.Size = "500000";
  EXPECT_NE(ListingRow("/", e, 400).find("    1.22M"), std::string::npos);  // 488 KB of 400 KB megabytes
  e.Size = "junk";
  EXPECT_NE(ListingRow("/", e, 1024).find("       0K"), std::string::npos);

  const ListingEntry dir{"my <dir>", "", "Jan", "12", "2024", true};
  EXPECT_EQ(ListingRow("/p q/", dir, 1024), "<a href=\"/p%20q/my%20&lt;dir&gt;/\">[my &lt;dir&gt;]</A>" +
                                                std::string(30, ' ') + "Directory      Jan 12  2024\r\n");
  // A UTF-8 name is shown in the page's Windows-1251, linked by its own bytes;
  // a name in another charset is shown as it came.
  const ListingEntry utf8{"\xD0\xAF.txt", "1", "", "", "", false};
  EXPECT_EQ(ListingRow("/", utf8, 1024).rfind("<a href=\"/%D0%AF.txt\">\xDF.txt</A>" + std::string(35, ' ') + "       0K", 0),
            0u);  // the fill counts characters, not bytes
  const ListingEntry cp1251{"\xDF.txt", "1", "", "", "", false};
  EXPECT_EQ(ListingRow("/", cp1251, 1024).rfind("<a href=\"/%DF.txt\">\xDF.txt</A>", 0), 0u);
  // Widths are minimums: a DOS time or date longer than its column is whole.
  const struct {
    ListingEntry e;
    const char* tail;
  } wide[] = {
      {{"f.txt", "1234", "03-05-26", "", "07:08AM", false}, "       1K 03-05-26   07:08AM\r\n"},
      {{"Folder", "", "2026-03-05", "", "11:59PM", true}, "Directory2026-03-05   11:59PM\r\n"},
      {{"g", "1", "September", "123", "12:00:00", false}, "       0KSeptember12312:00:00\r\n"},
  };
  for (const auto& w : wide) {
    const std::string row = ListingRow("/", w.e, 1024);
    EXPECT_EQ(row.substr(row.size() - std::strlen(w.tail)), w.tail) << w.e.Name;
  }
  const ListingEntry longName{std::string(50, 'n'), "1", "", "", "", false};
  EXPECT_EQ(ListingRow("/", longName, 1024).find("</A>       0K"), 112u);  // no fill past 40 characters
}

}  // namespace
}  // namespace qv
