// The exported workbooks read back with openpyxl (python3 read_workbook.py).
#include "main/export/excel_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "core/settings.h"
#include "core/strings.h"
#include "platform/text.h"
#include "unit/core/logs_support.h"

namespace qv {
namespace {

using testing::Cp;

// Bytes in a megabyte; with the default traffic unit 3 * kMb / 2 is exported as "1536 (1.5)", i.e.
// 1536 and, in brackets, 1.5.
constexpr int64_t kMb = 1024 * 1024;
// With the fixture's counters 75 * kMoney shows as 75 and 5 * kMoney / 2 as "2.5у.е.".
constexpr int64_t kMoney = kMb * 1000;  // one money unit

// What openpyxl reads: "sheet", "merged", "width X" and cell coordinates.
struct Book {
  // Keyed by cell coordinate ("A6"), "sheet", "sheets", "margins" or "width A"; later lines with
  // the same key overwrite earlier ones.
  std::map<std::string, std::string> facts;
  // Merged ranges such as "A1:F1", in the order the script prints them.
  std::vector<std::string> merged;
  // A missing key is inserted with an empty value, so an absent cell compares equal to "", but the
  // lookup also adds an entry that a later whole-map comparison would see.
  const std::string& operator[](const std::string& key) { return facts[key]; }
};

// Runs the reader script on the workbook, collects everything it prints and splits each line at
// its first space into a key and the rest.
Book Read(const std::string& path) {
  // Debian's python3, which has python3-openpyxl, before any other on PATH.
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  // Stderr is merged into the output so that a script failure shows its message in the failed
  // expectation below.
  const std::string cmd = python + " " QV_TEST_SOURCE_DIR "/tests/unit/main/export/read_workbook.py '" + path + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  // Reads until fread returns 0; if popen failed, the output and so the returned Book stay empty.
  for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (p) {
    // A non-zero exit status fails the test and prints what the script wrote.
    EXPECT_EQ(pclose(p), 0) << out;
  }
  Book book;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t sp = line.find(' ');
    // A line without a space becomes a key with an empty value.
    std::string key = line.substr(0, sp), rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    // "width A 24.14" is stored as key "width A" with value "24.14", keeping the column letter in
    // the key.
    if (key == "merged") book.merged.push_back(rest);
    else if (key == "width") book.facts["width " + rest.substr(0, rest.find(' '))] = rest.substr(rest.find(' ') + 1);
    else book.facts[key] = rest;
  }
  return book;
}

// Builds the line the script prints for one cell; the bools appear as 0 or 1.
std::string Cell(const std::string& value, bool bold, const char* h, const char* v, bool wrap, const char* format,
                 const char* borders) {
  return "value=" + value + " bold=" + std::to_string(bold) + " h=" + h + " v=" + v + " wrap=" + std::to_string(wrap) +
         " format=" + format + " borders=" + borders;
}
// A body cell of text format with left, right and bottom borders.
std::string Body(const std::string& value, const char* borders = "LRB") {
  // Not bold, left-aligned, no vertical alignment and no wrap.
  return Cell(value, false, "left", "None", false, "@", borders);
}

class ExcelExportTest : public testing::LogDirTest {
 protected:
  // Builds one group holding two users under the users mutex; the group totals are the users'
  // sums, e.g. received 3 + 1 = 4 MB and the fifth counter 75 + 225 = 300 money units.
  void SetUp() override {
    LogDirTest::SetUp();
    SetSettings(std::make_shared<SysSettings>());
    RecursiveGuard lock(Records().hMutexUsers);
    group_ = &AddGroup(0, 60);
    group_->Name = Cp("Офис");
    ivan_ = &AddUser("ivan", Cp("Иван"));
    ivan_->StatMonth = {3'723'000, 3 * kMb / 2, 3 * kMb, 5 * kMoney / 2, 75 * kMoney};
    // An empty display name, so the export falls back to the login "anon".
    anon_ = &AddUser("anon", "");
    anon_->StatMonth = {0, 0, kMb, 15 * kMoney / 2, 225 * kMoney};
    group_->Totals = {3'723'000, 3 * kMb / 2, 4 * kMb, 10 * kMoney, 300 * kMoney};
    grand_ = group_->Totals;
  }
  // Group heading, two users, group total and grand total, which land on sheet rows 6, 7, 8, 9 and
  // 11, with row 10 left empty after the group.
  std::vector<UserRowRef> PageRows() const {
    return {{kRowGroup, nullptr, group_, nullptr},
            {kRowUser, ivan_, nullptr, nullptr},
            {kRowUser, anon_, nullptr, nullptr},
            {kRowGroupTotal, nullptr, group_, nullptr},
            {kRowGrandTotal, nullptr, nullptr, &grand_}};
  }
  // Fails the test, showing the returned error, when no path comes back.
  std::string Write(const UsersExport& e) {
    std::string error;
    const std::string path = WriteUsersWorkbook(e, &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
  }

  // Point into the shared records, not owned by the fixture.
  tagGroupUsers* group_ = nullptr;
  t_user* ivan_ = nullptr;
  t_user* anon_ = nullptr;
  // The grand-total row refers to this copy of the group totals by address.
  t_counters grand_;
};

TEST_F(ExcelExportTest, TheUsersPageWithGroupsAndTotalsAsTheWorkbookHoldsIt) {
  const std::string path = Write(CopyUsersExport(PageRows(), 0, 0, "01.03.2026", "05.03.2026"));
  EXPECT_EQ(path, dir_ + "/Export/users-2026-03-05-140000.xlsx");
  struct stat s {};
  ASSERT_EQ(stat(path.c_str(), &s), 0);
  // Only the owner may read and write the workbook.
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  // Exactly one entry in the folder, so nothing written on the way to the final file remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/Export"), {}), 1);  // no temporary left

  Book book = Read(path);
  EXPECT_EQ(book["sheets"], "1");
  EXPECT_EQ(book["sheet"], "Пользователи");
  // The title, the caption and the one group heading each span columns A to F.
  EXPECT_EQ(book.merged, (std::vector<std::string>{"A1:F1", "A3:F3", "A6:F6"}));
  const std::pair<const char*, double> widths[] = {{"A", 23.43}, {"B", 10.57}, {"C", 13.29},
                                                   {"D", 13.29}, {"E", 13.29}, {"F", 9.29}};
  for (const auto& [col, width] : widths) {
    // The file keeps the width with the font's padding added.
    const double stored = std::stod(book[std::string("width ") + col]);
    // Each stored width is about 0.71 above the intended one, within 0.02.
    EXPECT_NEAR(stored - width, 0.71, 0.02) << col;
  }
  // The script quotes string values in single quotes and prints None for an empty cell.
  EXPECT_EQ(book["A1"], Cell("'Quor Vane V2.8     05.03.2026 14:00:00'", false, "left", "None", false, "General", "-"));
  EXPECT_EQ(book["A3"], Cell("'Траффик c 01.03.2026 по 05.03.2026'", true, "center", "None", false, "General", "-"));
  const char* heads[] = {"Группы/пользователи", "Время", "Отправл.", "Получено", "Деньги", "Рейтинг"};
  for (int c = 0; c < 6; ++c)
    EXPECT_EQ(book[std::string(1, char('A' + c)) + "5"],
              Cell(std::string("'") + heads[c] + "'", false, "center", "center", true, "General", "RTB"));
  // The group heading: merged, border on top.
  EXPECT_EQ(book["A6"], Body("'Офис'", "LRTB"));
  // 3'723'000 ms gives 1:02:03, and the rating is the user's share of the grand total's fifth
  // counter: 75 of 300 is 25, and anon's 225 of 300 is 75.
  const std::string ivan[] = {"'Иван'", "'1:02:03'", "'1536 (1.5)'", "'3072 (3)'", "'75 (2.5у.е.)'", "'25'"};
  const std::string anon[] = {"'anon'", "'0:00:00'", "'0 (0)'", "'1024 (1)'", "'225 (7.5у.е.)'", "'75'"};
  const std::string group[] = {"'Итого:'", "'1:02:03'", "'1536 (1.5)'", "'4096 (4)'", "'300 (10у.е.)'", "'100'"};
  for (int c = 0; c < 6; ++c) {
    const std::string col(1, char('A' + c));
    EXPECT_EQ(book[col + "7"], Body(ivan[c])) << col;
    EXPECT_EQ(book[col + "8"], Body(anon[c])) << col;  // no name: its login
    EXPECT_EQ(book[col + "9"], Body(group[c])) << col;
    EXPECT_EQ(book[col + "10"], "") << col;  // the empty row after a group
    // The grand total repeats the group figures, since there is one group, but with a top border.
    EXPECT_EQ(book[col + "11"], Body(group[c], "LRTB")) << col;
  }
}

TEST_F(ExcelExportTest, TicketPeriodsAndSharesThatWouldPassSixtyFourBits) {
  {
    RecursiveGuard lock(Records().hMutexUsers);
    // A ticket of 10 MB received with 4 MB used, so 6 remains and is shown in the "Получено"
    // column D.
    ivan_->AddRest.Ticket = 1;
    ivan_->PrepaidTicket.HasTicket = 1;
    ivan_->PrepaidTicket.Set.BytesIn = 10 * kMb;
    ivan_->PrepaidTicket.Cur.BytesIn = 4 * kMb;
  }
  const std::vector<UserRowRef> one = {{kRowUser, ivan_, nullptr, nullptr}};
  // With arguments 4 and 3 the sheet shows what is left in open tickets.
  Book left = Read(Write(CopyUsersExport(one, 4, 3, "-", "-")));
  EXPECT_EQ(left["A3"], Cell("'Осталось в открытых абонементах'", true, "center", "None", false, "General", "-"));
  // Nothing bought: empty cells (text format and borders only); no share.
  const std::string remains[] = {"'Иван'", "None", "None", "'6'", "None", "None"};
  for (int c = 0; c < 6; ++c) EXPECT_EQ(left[std::string(1, char('A' + c)) + "6"], Body(remains[c])) << c;
  // Arguments 3 and 3 switch the caption to traffic by open tickets.
  EXPECT_EQ(Read(Write(CopyUsersExport(one, 3, 3, "-", "-")))["A3"],
            Cell("'Траффик по открытым абонементам'", true, "center", "None", false, "General", "-"));

  // Shares of huge amounts: 100 x Money passes 2^63.
  {
    RecursiveGuard lock(Records().hMutexUsers);
    // 100 × 3e17 is 3e19, past 2^63 (about 9.2e18), yet the share must come out as 300 of 900,
    // i.e. 33.
    ivan_->StatDay.Money = 300'000'000'000'000'000;
    grand_.Money = 900'000'000'000'000'000;
  }
  Book huge = Read(Write(CopyUsersExport({one[0], {kRowGrandTotal, nullptr, nullptr, &grand_}}, 1, 0, "a", "b")));
  EXPECT_EQ(huge["F6"], Body("'33'"));
  EXPECT_EQ(huge["F7"], Body("'100'", "LRTB"));
}

TEST_F(ExcelExportTest, AStatisticsViewWithoutRowsStillHasItsTotalRow) {
  StatisticsExport e;
  e.Caption = Cp("Статистика пользователя \"Иван\" за 05.03.2026");
  // Level 1 gives the host headings; level 0 below gives "День" and "Время".
  e.Level = 1;
  e.TrafficUnit = 3;
  // A total of zeros prints "-" as its speed and "0%" as its share.
  e.TotalRow = {Cp("Итого:"), 0, 0, 0, 0};
  std::string error;
  Book empty = Read(WriteStatisticsWorkbook(e, &error));
  EXPECT_EQ(empty["sheet"], "Статистика");
  EXPECT_EQ(empty.merged, (std::vector<std::string>{"A1:E1", "A3:E3"}));
  EXPECT_NEAR(std::stod(empty["width A"]) - 35.14, 0.71, 0.02);
  EXPECT_NEAR(std::stod(empty["width E"]) - 9.29, 0.71, 0.02);
  EXPECT_EQ(empty["A3"], Cell("'Статистика пользователя \"Иван\" за 05.03.2026'", true, "center", "None", false,
                              "General", "-"));
  const char* heads[] = {"Имя хоста", "Скорость", "Отправлено", "Получено", "Рейтинг"};
  for (int c = 0; c < 5; ++c)
    EXPECT_EQ(empty[std::string(1, char('A' + c)) + "5"],
              Cell(std::string("'") + heads[c] + "'", false, "center", "center", true, "General", "RTB"));
  const std::string total[] = {"'Итого:'", "'-'", "'0'", "'0'", "'0%'"};
  for (int c = 0; c < 5; ++c) EXPECT_EQ(empty[std::string(1, char('A' + c)) + "6"], Body(total[c])) << c;
  // This view has five columns, so nothing is written in F.
  EXPECT_EQ(empty["F6"], "");

  e.Level = 0;
  // With traffic unit 3, 2 * kMb shows as 2 and kMb / 2 as 0.5, 7'200'000 ms as 2:00:00, and
  // 66.666 is rounded to 66.67%.
  e.Rows = {{"05.03.2026", 2 * kMb, kMb / 2, 7'200'000, 66.666}, {"06.03.2026", kMb, 0, 0, 33.333}};
  e.TotalRow = {Cp("Итого:"), 3 * kMb, kMb / 2, 7'200'000, 100};
  Book days = Read(WriteStatisticsWorkbook(e, &error));
  EXPECT_EQ(days["A5"], Cell("'День'", false, "center", "center", true, "General", "RTB"));
  EXPECT_EQ(days["B5"], Cell("'Время'", false, "center", "center", true, "General", "RTB"));
  const std::string rows[3][5] = {{"'05.03.2026'", "'2:00:00'", "'0.5'", "'2'", "'66.67%'"},
                                  {"'06.03.2026'", "'0:00:00'", "'0'", "'1'", "'33.33%'"},
                                  {"'Итого:'", "'2:00:00'", "'0.5'", "'3'", "'100%'"}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 5; ++c)
      EXPECT_EQ(days[std::string(1, char('A' + c)) + std::to_string(6 + r)], Body(rows[r][c])) << r << c;
  // 1,024,000 bytes over 1000 ms reads as 1000.
  EXPECT_EQ(StatSpeedText({"h", 1024 * 1000, 0, 1000, 0}), "1000");

  // A URL of the logs longer than a cell holds: the cell has its first
  // 32,767 characters (Cyrillic, two bytes each in UTF-8); the figures stay.
  e.Level = 2;
  std::string letters;
  // 40,000 letters, more than the 32,767 characters a cell takes.
  for (int i = 0; i < 40000; ++i) letters += "я";
  e.Rows = {{"http://h/" + Cp(letters), kMb, kMb, 1000, 100}};
  Book urls = Read(WriteStatisticsWorkbook(e, &error));
  const std::string shown = "value='http://h/" + letters.substr(0, 2 * (32767 - 9)) + "' ";
  EXPECT_EQ(urls["A6"].substr(0, shown.size()), shown);
  // The figures of the row still come out, with kMb shown as 1.
  EXPECT_EQ(urls["D6"], Body("'1'"));
}

// The window runs under the desktop's locale (Qt takes it from the
// environment): a comma-decimal one must not reach the file's numbers.
TEST_F(ExcelExportTest, UnderACommaDecimalLocaleTheWorkbookIsTheSame) {
  const UsersExport users = CopyUsersExport(PageRows(), 0, 0, "01.03.2026", "05.03.2026");
  StatisticsExport stats;
  stats.Caption = "stats";
  stats.Rows = {{"h", 2 * kMb, kMb / 2, 7'200'000, 66.666}};
  stats.TotalRow = {Cp("Итого:"), 2 * kMb, kMb / 2, 7'200'000, 100};
  std::string error;
  // Reference workbooks written under the test's default locale.
  Book usersC = Read(Write(users)), statsC = Read(WriteStatisticsWorkbook(stats, &error));

  // Restores the previous locale even when an ASSERT below returns early.
  struct LocaleScope {
    // Copied because the string setlocale returns may be overwritten by its next call.
    std::string saved = std::setlocale(LC_ALL, nullptr);
    ~LocaleScope() { std::setlocale(LC_ALL, saved.c_str()); }
  } scope;
  ASSERT_NE(std::setlocale(LC_ALL, "ru_RU.UTF-8"), nullptr)
      << "the locale ru_RU.UTF-8 is needed (localedef -i ru_RU -f UTF-8 ru_RU.UTF-8)";
  // Checks that the locale really uses a comma, otherwise the test proves nothing.
  ASSERT_EQ(*std::localeconv()->decimal_point, ',');
  const std::string usersPath = Write(users), statsPath = WriteStatisticsWorkbook(stats, &error);
  // Restored before reading, since std::stod below would stop at the dot of "24.14" under a comma
  // locale.
  std::setlocale(LC_ALL, scope.saved.c_str());

  Book usersRu = Read(usersPath), statsRu = Read(statsPath);
  // Page margins written with dots, not commas.
  EXPECT_EQ(usersRu["margins"], "0.70 0.70 0.75 0.75 0.30 0.30");
  EXPECT_NEAR(std::stod(usersRu["width A"]) - 23.43, 0.71, 0.02);
  EXPECT_NEAR(std::stod(statsRu["width A"]) - 35.14, 0.71, 0.02);
  // Every cell, width and margin must match the reference written before.
  EXPECT_EQ(usersRu.facts, usersC.facts);
  EXPECT_EQ(usersRu.merged, usersC.merged);
  EXPECT_EQ(statsRu.facts, statsC.facts);
}

TEST_F(ExcelExportTest, AFolderThatCannotBeWrittenGivesNoFileAndNamesAreNeverReused) {
  const UsersExport e = CopyUsersExport(PageRows(), 0, 0, "a", "b");
  // Two writes of the same export at the same time.
  const std::string first = Write(e), second = Write(e);
  // The second one gets a "-2" suffix instead of replacing the first.
  EXPECT_EQ(second, dir_ + "/Export/users-2026-03-05-140000-2.xlsx");
  EXPECT_NE(first, second);
  std::filesystem::remove_all(dir_ + "/Export");
  // A regular file named Export blocks creation of the folder.
  Put("Export", "a file where the folder should be");
  std::string error;
  // Failure gives an empty path and a non-empty message.
  EXPECT_EQ(WriteUsersWorkbook(e, &error), "");
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace qv
