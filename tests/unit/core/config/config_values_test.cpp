#include "core/config/config_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "unit/core/config/config_support.h"

namespace qv {
namespace {

using Items = std::vector<std::string>;

TEST(ConfigNumbers, FloatToStrTrimDropsTrailingZerosAndPoint) {
  struct Case {
    int decimals;
    double x;
    const char* text;
  } cases[] = {
      {2, 10, "10"},        {2, 0.5, "0.5"},      {3, 0.125, "0.125"}, {4, 38000.25, "38000.25"},
      {2, 2.5, "2.5"},      {3, 3, "3"},          {2, 0, "0"},         {2, -0.001, "0"},
      {2, 1.005e3, "1005"}, {2, -12.3456, "-12.35"}, {3, 1e-9, "0"},    {2, NAN, "0"},
      {2, INFINITY, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToStrTrim(c.decimals, c.x), c.text) << c.x;
}

TEST(ConfigNumbers, LeadingConversionsReadWhatCDoes) {
  struct Case {
    const char* text;
    int32_t i;
    double f;
  } cases[] = {
      {"", 0, 0},           {"abc", 0, 0},        {"  42xyz", 42, 42},  {"-7", -7, -7},
      {"+3.75", 3, 3.75},   {"2e3", 2, 2000},     {".5", 0, 0.5},       {"1,5", 1, 1},
      {"99999999999", INT32_MAX, 99999999999.0}, {"-99999999999", INT32_MIN, -99999999999.0},
      {"1e999", 1, 0},      {"inf", 0, 0},        {"- 5", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AtoI(c.text), c.i) << c.text;
    EXPECT_EQ(AtoF(c.text), c.f) << c.text;
  }
  EXPECT_EQ(AtoI64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(AtoI64("99999999999999999999"), INT64_MAX);
  EXPECT_EQ(AtoI64(" 1234567890123;"), 1234567890123);
}

TEST(ConfigNumbers, EditTextsAreWholeNumbersOrRefused) {
  EXPECT_EQ(EditTextToInt(""), 0);
  EXPECT_EQ(EditTextToInt(" -12"), -12);
  EXPECT_EQ(EditTextToInt("5x"), std::nullopt);
  EXPECT_EQ(EditTextToInt("2147483648"), std::nullopt);
  EXPECT_EQ(EditTextToFloat(""), 0.0);
  EXPECT_EQ(EditTextToFloat("1.25"), 1.25);
  EXPECT_EQ(EditTextToFloat("1,25"), std::nullopt);
  EXPECT_EQ(EditTextToFloat("nan"), std::nullopt);
  EXPECT_EQ(EditTextToFloat("1e999"), std::nullopt);
  EXPECT_EQ(EditTextToIp(""), 0u);
  EXPECT_EQ(EditTextToIp("255.255.255.255"), kInvalidIp);
  EXPECT_EQ(EditTextToIp("10.0.0.1"), 0x0100000Au);
}

TEST(ConfigLists, FieldsOfListAndCsvValues) {
  struct Case {
    const char* value;
    int n;
    const char* field;
  } list[] = {
      {"a; b; c;", 1, "b"}, {"a; b; c;", 3, ""}, {" x ;", 0, "x "}, {"a", 0, "a"},
      {"a;;c", 1, ""},      {"a;  \tc d ", 1, "c d "},                {"", 5, ""},
  };
  for (const auto& c : list) EXPECT_EQ(GetListField(c.value, c.n), c.field) << c.value << " #" << c.n;
  EXPECT_EQ(GetListField(std::string(2000, 'x'), 0).size(), 2000u);  // whole, however long

  EXPECT_EQ(GetCsvField("10:00, user ,host\r\nnext,line", 1), "user ");
  EXPECT_EQ(GetCsvField("a,b\r\nc,d", 2), "");
  EXPECT_EQ(GetCsvField("a,b\n", 1), "b");
}

TEST(ConfigLists, SplittingAndJoining) {
  EXPECT_EQ(SplitListValue("a; ;b;  c"), (Items{"a", "b", "c"}));
  EXPECT_EQ(SplitListValue("a ; b;"), (Items{"a ", "b"}));
  EXPECT_EQ(SplitListValue(""), Items{});
  EXPECT_EQ(SplitListValue(std::string(5000, 'q'))[0].size(), 5000u);

  EXPECT_EQ(StrToListItems("a; ; b; "), (Items{"a", "", "b"}));
  EXPECT_EQ(StrToListItems(""), Items{});
  EXPECT_EQ(StrToListItems("  a;;b"), (Items{"  a", "", "b"}));

  EXPECT_EQ(SplitWords("a; b"), (Items{"a", "b"}));
  EXPECT_EQ(SplitWords("  a b;c ;; "), (Items{"a", "b", "c"}));

  EXPECT_EQ(ListItemsToStr({"a", "b"}), "a; b; ");
  EXPECT_EQ(ListItemsToSysValue({"a", "b"}), "a; b;");
  EXPECT_EQ(ListItemsToSysValue({}), "");
  EXPECT_EQ(JoinRecord({"a", "", "c"}), "a; ; c;");
  EXPECT_EQ(RecordText("x;y\r\nz"), "x,y  z");
}

t_schedule Table(std::initializer_list<std::tuple<int, int, int>> allowed) {
  t_schedule t{};
  for (auto [day, from, to] : allowed)
    for (int h = from; h <= to; ++h) t[day][h - 1] = 1;
  return t;
}

TEST(ConfigSchedule, TextAndTableAgree) {
  const t_schedule all = Table({{0, 1, 24}, {1, 1, 24}, {2, 1, 24}, {3, 1, 24}, {4, 1, 24}, {5, 1, 24}, {6, 1, 24}});
  struct Case {
    const char* text;
    t_schedule table;
    const char* formatted;  // FormatSchedule of the table
  } cases[] = {
      {"1-24/1-24/1-24/1-24/1-24/1-24/1-24/", all, "1-24/1-24/1-24/1-24/1-24/1-24/1-24/"},
      {"", {}, "///////"},
      {"8-17,20/", Table({{0, 8, 17}, {0, 20, 20}}), "8-17,20///////"},
      {"9-18,20///////", Table({{0, 9, 18}, {0, 20, 20}}), "9-18,20///////"},
      {"//////24/", Table({{6, 24, 24}}), "//////24/"},
      {"/3/", Table({{1, 3, 3}}), "/3//////"},
      // Hours outside 1..24 are ignored, the rest of the text is read.
      {"25-99/1-2/", Table({{1, 1, 2}}), "/1-2//////"},
      {"0-5,7/8/", Table({{1, 8, 8}}), "/8//////"},
      {"20-30,2/4/", Table({{0, 2, 2}, {1, 4, 4}}), "2/4//////"},
      {"-3/5/", Table({{1, 5, 5}}), "/5//////"},
      {"18-9/", {}, "///////"},
      // A malformed item skips to its day's "/"; another character ends all.
      {"5-x,7/6/", Table({{1, 6, 6}}), "/6//////"},
      {"5;6/7/", Table({{0, 5, 5}}), "5///////"},
      {"1/2/3/4/5/6/7/8/", Table({{0, 1, 1}, {1, 2, 2}, {2, 3, 3}, {3, 4, 4}, {4, 5, 5}, {5, 6, 6}, {6, 7, 7}}),
       "1/2/3/4/5/6/7/"},
      {"99999999999999999999/1/", Table({{1, 1, 1}}), "/1//////"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    t_schedule parsed;
    parsed[3][3] = 7;  // cleared by the parse
    ParseSchedule(c.text, parsed);
    EXPECT_EQ(parsed, c.table);
    EXPECT_EQ(FormatSchedule(c.table), c.formatted);
  }
}

TEST(ConfigSchedule, FormatStartsRunsOnlyAtOneAndNeverWritesPast24) {
  t_schedule t{};
  t[0][0] = 2;  // not exactly 1: starts nothing
  t[0][1] = 1;
  t[0][2] = 5;  // continues the run
  t[0][23] = 1;
  t[6][22] = 1;
  t[6][23] = 1;
  EXPECT_EQ(FormatSchedule(t), "2-3,24//////23-24/");
}

// Every byte a password can hold comes back through the file, alone and
// after other characters (where the file's trimming would bite).
class ConfigPasswords : public qv::testing::ConfigDirTest {};

TEST_F(ConfigPasswords, EveryTypableByteSurvivesAFileWriteAndRead) {
  {
    ProfileBatch batch(kIniFile);
    for (int b = 32; b <= 255; ++b) {
      std::string c(1, static_cast<char>(b));
      ASSERT_TRUE(WriteSysPassword("Alone" + std::to_string(b), c));
      ASSERT_TRUE(WriteSysPassword("End" + std::to_string(b), "pass" + c));
    }
  }
  // A copy under another name is parsed afresh from its bytes.
  Put("copy.ini", Ini());
  for (int b = 32; b <= 255; ++b) {
    SCOPED_TRACE(b);
    std::string c(1, static_cast<char>(b));
    EXPECT_EQ(ReadSysPassword("Alone" + std::to_string(b), "copy.ini"), c);
    EXPECT_EQ(ReadSysPassword("End" + std::to_string(b), "copy.ini"), "pass" + c);
    std::string stored = ReadSysStr("End" + std::to_string(b), "", "copy.ini");
    ASSERT_EQ(stored.size(), 6u);
    EXPECT_EQ(stored[0], '*');
  }
}

TEST_F(ConfigPasswords, ScrambledBytesAvoidTheFileBreakersForEveryUsableConstant) {
  const std::string bad("\0;\r\n \t", 6);
  int usable = 0;
  for (int k = 0; k <= 255; ++k) {
    if (!UsableScrambleConstant(k)) continue;
    ++usable;
    for (int b = 0; b <= 255; ++b) {
      if (b >= 1 && b <= 6) continue;  // the escape bytes themselves
      std::string plain(1, static_cast<char>(b));
      std::string s = ScramblePassword(plain, static_cast<uint8_t>(k));
      ASSERT_EQ(s.size(), 2u);
      ASSERT_EQ(bad.find(s[1]), std::string::npos) << k << " " << b;
      ASSERT_EQ(UnscramblePassword(s, static_cast<uint8_t>(k)), plain) << k << " " << b;
    }
  }
  EXPECT_GT(usable, 200);
  EXPECT_TRUE(UsableScrambleConstant(kDefaultScrambleConstant));
  EXPECT_FALSE(UsableScrambleConstant(-1));
  EXPECT_FALSE(UsableScrambleConstant(256));
}

TEST_F(ConfigPasswords, PlainValuesAndTheConfiguredConstant) {
  EXPECT_EQ(ScramblePassword(""), "*");
  EXPECT_EQ(UnscramblePassword("*"), "");
  EXPECT_EQ(UnscramblePassword(""), "");
  EXPECT_EQ(UnscramblePassword("plain*text"), "plain*text");

  const std::string withDefault = ScramblePassword("secret");
  EXPECT_EQ(withDefault, ScramblePassword("secret", kDefaultScrambleConstant));
  // A usable constant of the file takes over; an unusable one is ignored.
  int other = kDefaultScrambleConstant ^ 0x10;
  ASSERT_TRUE(UsableScrambleConstant(other));
  ASSERT_TRUE(WriteSysInt("ScrambleConstant", other));
  EXPECT_NE(ScramblePassword("secret"), withDefault);
  EXPECT_EQ(UnscramblePassword(ScramblePassword("secret")), "secret");
  int unusable = 0;
  while (UsableScrambleConstant(unusable)) ++unusable;
  ASSERT_TRUE(WriteSysInt("ScrambleConstant", unusable));
  EXPECT_EQ(ScramblePassword("secret"), withDefault);
}

class ConfigSystem : public qv::testing::ConfigDirTest {};

TEST_F(ConfigSystem, ReadersOfSystemKeys) {
  PutIni(Crlf({"[System]", "Ip0=0.0.0.0", "IpEmpty=", "IpBad=10.0.0.x", "Ip=192.168.1.2", "F=2.5x", "FEmpty=",
               "FBad=abc", "I=12ab", "L=a; ;b;  c", "S=" + std::string(2000, 's')}));
  EXPECT_EQ(ReadSysIp("Ip0", "1.2.3.4"), kInvalidIp);
  EXPECT_EQ(ReadSysIp("IpEmpty", "1.2.3.4"), kInvalidIp);
  EXPECT_EQ(ReadSysIp("IpBad", ""), kInvalidIp);
  EXPECT_EQ(ReadSysIp("Missing", ""), kInvalidIp);
  EXPECT_EQ(ReadSysIp("Missing", "10.0.0.1"), 0x0100000Au);
  EXPECT_EQ(ReadSysIp("Ip", ""), 0x0201A8C0u);
  EXPECT_EQ(ReadSysFloat("F", 1), 2.5);
  EXPECT_EQ(ReadSysFloat("FEmpty", 10.0), 10.0);
  EXPECT_EQ(ReadSysFloat("FBad", 10.0), 0.0);
  EXPECT_EQ(ReadSysFloat("Missing", 0.1), 0.1);
  EXPECT_EQ(ReadSysInt("I", 5), 12);
  EXPECT_EQ(ReadSysInt("Missing", 5), 5);
  EXPECT_EQ(ReadSysList("L"), (Items{"a", "b", "c"}));
  EXPECT_EQ(ReadSysStr("S", "").size(), 2000u);
  EXPECT_EQ(ReadSysStr("Missing", "def"), "def");
}

TEST_F(ConfigSystem, WritersStoreTheFormattedValue) {
  EXPECT_EQ(SysKeyOf("EdHttpPort"), "HttpPort");
  EXPECT_EQ(SysKeyOf("CbEnableHTTP"), "EnableHTTP");
  EXPECT_EQ(SysKeyOf("LbInInterface"), "InInterface");
  EXPECT_EQ(SysKeyOf("CoDialUpConnection"), "DialUpConnection");

  ASSERT_TRUE(WriteSysIp("CascadeIP", 0));
  ASSERT_TRUE(WriteSysCheck("EnableFtp", true));
  ASSERT_TRUE(WriteSysInt("FtpPort", -21));
  ASSERT_TRUE(WriteSysFloat("CachSizeMax", 12.50));
  ASSERT_TRUE(WriteSysList("InInterface", {"10.0.0.1", "10.0.0.2"}));
  ASSERT_TRUE(WriteSysStr("PostLimiter", "#"));
  EXPECT_EQ(Ini(), Crlf({"[System]", "CascadeIP=0.0.0.0", "EnableFtp=1", "FtpPort=-21", "CachSizeMax=12.5",
                         "InInterface=10.0.0.1; 10.0.0.2;", "PostLimiter=#"}));
  struct stat st {};
  ASSERT_EQ(stat(PathOf("Quorvane.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConfigNames, KeysThatWouldBreakTheFileOrTheLogsAreRefused) {
  for (const char* ok : {"john", "192.168.0.5", "\xC8\xE2\xE0\xED", "a.b", "John Smith", "x]"})
    EXPECT_EQ(NameRefusal(ok), nullptr) << ok;
  for (const std::string& bad : std::vector<std::string>{"", "a=b", "a;b", "a,b", "a\rb", "a\nb", "[x", " x", "\tx", "x ", "x\t", "a/b", "a..b",
                          std::string("a\0b", 3)})
    EXPECT_NE(NameRefusal(bad), nullptr) << bad;
}

TEST(ConfigFile, ProblemsThatWouldMakeItReadAsEmptyAreNamed) {
  const std::string utf16("\xff\xfe[\0S\0y\0s\0t\0e\0m\0]\0\r\0\n\0", 20);
  EXPECT_NE(ConfigFileProblem(utf16).find("NUL"), std::string::npos);
  EXPECT_NE(ConfigFileProblem("[Sytsem]\r\nHttpPort=8080\r\n").find("no section"), std::string::npos);
  EXPECT_NE(ConfigFileProblem("HttpPort=8080\r\n").find("no section"), std::string::npos);
  for (const char* fine : {"", " \r\n\r\n", "; comment\r\n[groups]\r\n", "x=1\n  [ PortMapping]\n",
                           "[Other]\r\n[Users]\r\nivan=Ivan;\r\n"})
    EXPECT_EQ(ConfigFileProblem(fine), "") << fine;
}

}  // namespace
}  // namespace qv
