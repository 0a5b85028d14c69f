/*
 * Checks how users and groups are written as 38-field semicolon values and how they are read back
 * into the shared records. The side sections [EMails], [UsersAddr], [Filters], [FiltersW] and
 * [Tickets] are matched by login without regard to case, or by a g-prefixed group key. The tests
 * cover field positions, save-and-load round trips, damaged and old values, and the 500-record
 * limits. They also cover reloading from another file with InspectConfigFile and ApplyConfigFile,
 * which change only records that already exist and report what they took, skipped or could not
 * find.
 */
#include "core/config/config_users.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "core/config/config_rules.h"
#include "core/config/config_settings.h"
#include "core/url_filter.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "unit/core/config/config_support.h"

namespace qv {
namespace {

using qv::testing::Cp;

// A schedule with hours 1 to 24 open on all seven days, each day ending with '/'.
const std::string kAllHours = "1-24/1-24/1-24/1-24/1-24/1-24/1-24/";

// Turns on hours from to to (counted from 1, inclusive) on one day, which is counted from 0.
// Hours(1, 9, 18) is written as "/9-18//////".
t_schedule Hours(int day, int from, int to) {
  t_schedule t{};
  for (int h = from; h <= to; ++h) t[day][h - 1] = 1;
  return t;
}

// The fields users and groups share.
template <class R>
void ExpectSameCommon(const R& a, const R& b) {
  EXPECT_EQ(a.Name, b.Name);
  EXPECT_EQ(a.MaxMonthMin, b.MaxMonthMin);
  EXPECT_EQ(a.MaxMonthMb, b.MaxMonthMb);
  EXPECT_EQ(a.MaxDayMin, b.MaxDayMin);
  EXPECT_EQ(a.MaxDayMb, b.MaxDayMb);
  EXPECT_EQ(a.PostDaily, b.PostDaily);
  EXPECT_EQ(a.PostMonthly, b.PostMonthly);
  EXPECT_EQ(a.Schedule, b.Schedule);
  EXPECT_EQ(a.SpeedNorm, b.SpeedNorm);
  EXPECT_EQ(a.SpeedEx, b.SpeedEx);
  EXPECT_EQ(a.CountReqTraffic, b.CountReqTraffic);
  EXPECT_EQ(a.CountAnsTraffic, b.CountAnsTraffic);
  EXPECT_EQ(a.AddRest, b.AddRest);
  EXPECT_EQ(a.UsersAddr, b.UsersAddr);
  EXPECT_EQ(a.Filters, b.Filters);
  EXPECT_EQ(a.FiltersW, b.FiltersW);
}

// Every field of the user a value stores; Group and Deleted are not stored.
void ExpectSameUser(const conf_user& a, const conf_user& b) {
  // Group and Deleted are left out because they are not stored.
  ExpectSameCommon(a, b);
  EXPECT_EQ(a.Login, b.Login);
  EXPECT_EQ(a.Password, b.Password);
  EXPECT_EQ(a.PostEmail, b.PostEmail);
  EXPECT_EQ(a.GroupId, b.GroupId);
  EXPECT_EQ(a.Admin, b.Admin);
  EXPECT_EQ(a.Disabled, b.Disabled);
  EXPECT_EQ(a.AuthByIp, b.AuthByIp);
  EXPECT_EQ(a.EMails, b.EMails);
}

// Together with the shared fields, these are every group field the value stores.
void ExpectSameGroup(const tagGroupUsers& a, const tagGroupUsers& b) {
  ExpectSameCommon(a, b);
  EXPECT_EQ(a.Id, b.Id);
  EXPECT_EQ(a.PriceInMb, b.PriceInMb);
  EXPECT_EQ(a.PriceOutMb, b.PriceOutMb);
  EXPECT_EQ(a.PriceHour, b.PriceHour);
  EXPECT_EQ(a.Kurs, b.Kurs);
  EXPECT_EQ(a.IdleClient, b.IdleClient);
}

// One field of a record value: its number, how to set it to something
// other than its default, and the text it is then written as.
template <class R>
struct FieldCase {
  // The field's position in the value, from 0.
  int field;
  std::function<void(R&)> set;
  std::string text;
};

// Built once and kept in a function-local static. Each setter changes exactly one field, so
// together they cover user fields 0 to 37.
const std::vector<FieldCase<conf_user>>& UserFieldTable() {
  using U = conf_user;
  static const std::vector<FieldCase<U>> table = {
      {0, [](U& u) { u.Name = Cp("Иван Петров"); }, Cp("Иван Петров")},
      {1, [](U& u) { u.Password = "p; w"; }, ScramblePassword("p; w", kDefaultScrambleConstant)},
      {2, [](U& u) { u.PostEmail = "ivan@example.com"; }, "ivan@example.com"},
      {3, [](U& u) { u.AddRest.MaxDoc = 1.5; }, "1.5"},
      {4, [](U& u) { u.MaxMonthMin = 2.25; }, "2.25"},
      {5, [](U& u) { u.MaxMonthMb = 3.75; }, "3.75"},
      {6, [](U& u) { u.MaxDayMin = 4.5; }, "4.5"},
      {7, [](U& u) { u.MaxDayMb = 5.25; }, "5.25"},
      {8, [](U& u) { u.PostDaily = 1; }, "1"},
      {9, [](U& u) { u.PostMonthly = 1; }, "1"},
      {10, [](U& u) { u.Schedule = Hours(1, 9, 18); }, "/9-18//////"},
      {11, [](U& u) { u.SpeedNorm = 6.5; }, "6.5"},
      {12, [](U& u) { u.SpeedEx = 7.75; }, "7.75"},
      {13, [](U& u) { u.GroupId = 3; }, "3"},
      {14, [](U& u) { u.Admin = 1; }, "1"},
      {15, [](U& u) { u.Disabled = 1; }, "1"},
      {16, [](U& u) { u.AuthByIp = 1; }, "1"},
      {17, [](U& u) { u.AddRest.DisableProto[kProtoHttp] = 1; }, "1"},
      {18, [](U& u) { u.AddRest.DisableProto[kProtoFtp] = 1; }, "1"},
      {19, [](U& u) { u.AddRest.DisableProto[kProtoSmtp] = 1; }, "1"},
      {20, [](U& u) { u.AddRest.DisableProto[kProtoPop3] = 1; }, "1"},
      {21, [](U& u) { u.AddRest.DisableProto[kProtoSocks5] = 1; }, "1"},
      {22, [](U& u) { u.AddRest.DisableProto[kProtoPortMap] = 1; }, "1"},
      {23, [](U& u) { u.AddRest.EnEnding = 1; }, "1"},
      {24, [](U& u) { u.AddRest.TransAuth = 1; }, "1"},
      {25, [](U& u) { u.AddRest.CachTraffic = 1; }, "1"},
      {26, [](U& u) { u.AddRest.Ticket = 1; }, "1"},
      {27, [](U& u) { u.AddRest.SpeedTraffLim = 8.5; }, "8.5"},
      {28, [](U& u) { u.AddRest.SpeedTraff = 9.25; }, "9.25"},
      {29, [](U& u) { u.CountReqTraffic = 1; }, "1"},
      {30, [](U& u) { u.CountAnsTraffic = 1; }, "1"},
      {31, [](U& u) { u.AddRest.RestrictProto[kProtoHttp] = 1; }, "1"},
      {32, [](U& u) { u.AddRest.RestrictProto[kProtoFtp] = 1; }, "1"},
      {33, [](U& u) { u.AddRest.RestrictProto[kProtoSmtp] = 1; }, "1"},
      {34, [](U& u) { u.AddRest.RestrictProto[kProtoPop3] = 1; }, "1"},
      {35, [](U& u) { u.AddRest.RestrictProto[kProtoSocks5] = 1; }, "1"},
      {36, [](U& u) { u.AddRest.RestrictProto[kProtoPortMap] = 1; }, "1"},
      {37, [](U& u) { u.AddRest.DialUpDisabled = 1; }, "1"},
  };
  // Returns the same table on every call; the save-and-load test reuses it to set all fields at
  // once.
  return table;
}

const std::vector<FieldCase<tagGroupUsers>>& GroupFieldTable() {
  using G = tagGroupUsers;
  // Field 1 has no entry: no shown group member is written there, and the default group writes it
  // empty.
  static const std::vector<FieldCase<G>> table = {
      {0, [](G& g) { g.Name = Cp("Бухгалтерия"); }, Cp("Бухгалтерия")},
      {2, [](G& g) { g.AddRest.MaxDoc = 1.5; }, "1.5"},
      {3, [](G& g) { g.MaxMonthMin = 2.25; }, "2.25"},
      {4, [](G& g) { g.MaxMonthMb = 3.75; }, "3.75"},
      {5, [](G& g) { g.MaxDayMin = 4.5; }, "4.5"},
      {6, [](G& g) { g.MaxDayMb = 5.25; }, "5.25"},
      {7, [](G& g) { g.PostDaily = 1; }, "1"},
      {8, [](G& g) { g.PostMonthly = 1; }, "1"},
      {9, [](G& g) { g.Schedule = Hours(2, 8, 8); }, "//8/////"},
      {10, [](G& g) { g.SpeedNorm = 6.5; }, "6.5"},
      {11, [](G& g) { g.SpeedEx = 7.75; }, "7.75"},
      {12, [](G& g) { g.PriceInMb = 0.125; }, "0.125"},
      {13, [](G& g) { g.PriceOutMb = 0.375; }, "0.375"},
      {14, [](G& g) { g.PriceHour = 1.625; }, "1.625"},
      {15, [](G& g) { g.Kurs = 28.75; }, "28.75"},
      {16, [](G& g) { g.IdleClient = -600; }, "-600"},
      {17, [](G& g) { g.CountReqTraffic = 1; }, "1"},
      {18, [](G& g) { g.CountAnsTraffic = 1; }, "1"},
      {19, [](G& g) { g.AddRest.RestrictProto[kProtoHttp] = 1; }, "1"},
      {20, [](G& g) { g.AddRest.RestrictProto[kProtoFtp] = 1; }, "1"},
      {21, [](G& g) { g.AddRest.RestrictProto[kProtoSmtp] = 1; }, "1"},
      {22, [](G& g) { g.AddRest.RestrictProto[kProtoPop3] = 1; }, "1"},
      {23, [](G& g) { g.AddRest.RestrictProto[kProtoSocks5] = 1; }, "1"},
      {24, [](G& g) { g.AddRest.RestrictProto[kProtoPortMap] = 1; }, "1"},
      {25, [](G& g) { g.AddRest.SpeedTraffLim = 8.5; }, "8.5"},
      {26, [](G& g) { g.AddRest.SpeedTraff = 9.25; }, "9.25"},
      {27, [](G& g) { g.AddRest.DisableProto[kProtoHttp] = 1; }, "1"},
      {28, [](G& g) { g.AddRest.DisableProto[kProtoFtp] = 1; }, "1"},
      {29, [](G& g) { g.AddRest.DisableProto[kProtoSmtp] = 1; }, "1"},
      {30, [](G& g) { g.AddRest.DisableProto[kProtoPop3] = 1; }, "1"},
      {31, [](G& g) { g.AddRest.DisableProto[kProtoSocks5] = 1; }, "1"},
      {32, [](G& g) { g.AddRest.DisableProto[kProtoPortMap] = 1; }, "1"},
      {33, [](G& g) { g.AddRest.EnEnding = 1; }, "1"},
      {34, [](G& g) { g.AddRest.TransAuth = 1; }, "1"},
      {35, [](G& g) { g.AddRest.CachTraffic = 1; }, "1"},
      {36, [](G& g) { g.AddRest.Ticket = 1; }, "1"},
      {37, [](G& g) { g.AddRest.DialUpDisabled = 1; }, "1"},
  };
  return table;
}

// Each field alone lands at its own number and nowhere else.
template <class R>
void ExpectFieldPositions(const std::vector<FieldCase<R>>& table, R base,
                          const std::function<std::string(const R&)>& format) {
  // The base record's own text gives the expected value of every field that is not being changed.
  const std::string plain = format(base);
  for (const auto& c : table) {
    SCOPED_TRACE("field " + std::to_string(c.field));
    R r = base;
    c.set(r);
    std::string value = format(r);
    // Every value ends with a semicolon, and position 38 is empty, so a value has exactly 38
    // fields.
    EXPECT_EQ(value.back(), ';');
    EXPECT_EQ(GetListField(value, 38), "");
    // Each of the 38 positions is compared one by one. Only the changed field may differ from the
    // base, so a field written at the wrong number would make two positions fail.
    for (int n = 0; n < 38; ++n)
      EXPECT_EQ(GetListField(value, n), n == c.field ? c.text : GetListField(plain, n)) << "at " << n;
  }
}

// Adds a helper to make groups exist in memory without going through the file.
class ConfigUsers : public qv::testing::ConfigDirTest {
 protected:
  // Bare groups in memory, as if loaded.
  void AddGroups(SharedRecords& r, std::initializer_list<uint32_t> ids) {
    // Only the id is set. That is enough for a user's GroupId to find the group and link its Group
    // pointer.
    for (uint32_t id : ids) {
      auto g = std::make_unique<tagGroupUsers>();
      g->Id = id;
      r.GroupsList.push_back(std::move(g));
    }
  }
};

TEST_F(ConfigUsers, EveryUserFieldHasItsNumber) {
  conf_user base;
  base.Login = "ivan";
  // With nothing set but the login, the value is all empties and zeros. The exceptions are field
  // 1, which reads "*", and the schedule field, which reads seven empty days.
  EXPECT_EQ(FormatUser(base), "; *; ; 0; 0; 0; 0; 0; 0; 0; ///////; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; "
                              "0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0;");
  ExpectFieldPositions<conf_user>(UserFieldTable(), base, [](const conf_user& u) { return FormatUser(u); });
}

TEST_F(ConfigUsers, EveryGroupFieldHasItsNumber) {
  tagGroupUsers base;
  base.Id = 3;
  // The base group has id 3, which does not appear in its own value. The id belongs to the key.
  ExpectFieldPositions<tagGroupUsers>(GroupFieldTable(), base, [](const tagGroupUsers& g) { return FormatGroup(g); });
}

TEST_F(ConfigUsers, UserWithEveryFieldSetSurvivesSaveAndLoad) {
  SharedRecords r;
  AddGroups(r, {0, 3});
  conf_user u;
  u.Login = Cp("Иван");
  // Every setter from the table is applied to one user, so all 38 fields hold non-default values
  // at once.
  for (const auto& c : UserFieldTable()) c.set(u);
  u.PostDaily = 0;  // flags on both sides of a neighbour
  u.AddRest.DisableProto[kProtoSmtp] = 0;
  u.AddRest.RestrictProto[kProtoSocks5] = 0;
  ASSERT_TRUE(SaveUser(u));
  // The side sections are written by hand, with the trailing blank an editor leaves.
  ASSERT_TRUE(WritePrivateProfileString("EMails", u.Login, "a@x; b@x; ", kIniFile));
  ASSERT_TRUE(WritePrivateProfileString("UsersAddr", u.Login, "10.0.0.1-10.0.0.2; ", kIniFile));
  ASSERT_TRUE(SaveFilters(u.Login, "1; 0; 0, *.mp3, 0; ", "1; 0; 1, intranet, 0; "));
  u.EMails = "a@x; b@x;";  // the file trims the last blank
  u.UsersAddr = "10.0.0.1-10.0.0.2;";
  u.Filters = "1; 0; 0, *.mp3, 0;";
  u.FiltersW = "1; 0; 1, intranet, 0;";

  conf_user back;
  back.Login = u.Login;
  // Deleted is set before loading to show that a successful load clears it.
  back.Deleted = 1;
  ASSERT_TRUE(LoadUser(back, kIniFile, r));
  ExpectSameUser(back, u);
  // GroupId 3 from field 13 links the loaded user to group 3 of the records.
  EXPECT_EQ(back.Group, r.FindGroup(3));
  EXPECT_EQ(back.Deleted, 0);
  // Saving what was read writes the same text.
  std::string file = Ini();
  // Saving the loaded record writes the same bytes. Nothing in it reads back differently from what
  // it wrote.
  ASSERT_TRUE(SaveUser(back));
  EXPECT_EQ(Ini(), file);
}

TEST_F(ConfigUsers, GroupWithEveryFieldSetSurvivesSaveAndLoad) {
  tagGroupUsers g;
  g.Id = 3;
  for (const auto& c : GroupFieldTable()) c.set(g);
  g.PostMonthly = 0;
  g.AddRest.RestrictProto[kProtoFtp] = 0;
  g.AddRest.DisableProto[kProtoPop3] = 0;
  ASSERT_TRUE(SaveGroup(g));
  // A group's side entries live under GroupSideKey(3), while its own value is under the
  // eight-digit key "00000003".
  ASSERT_TRUE(SaveFilters(GroupSideKey(3), "1; 0; 3, exe, 1;", ""));
  ASSERT_TRUE(WritePrivateProfileString("UsersAddr", "g00000003", "10.0.1.1-10.0.1.9;", kIniFile));
  g.Filters = "1; 0; 3, exe, 1;";
  g.UsersAddr = "10.0.1.1-10.0.1.9;";

  tagGroupUsers back;
  back.Id = 3;
  back.Deleted = 1;
  ASSERT_TRUE(LoadGroup(back));
  ExpectSameGroup(back, g);
  EXPECT_EQ(back.Deleted, 0);
  // The group value starts with the name, an empty field 1 and then MaxDoc.
  EXPECT_NE(Ini().find("\r\n00000003=" + Cp("Бухгалтерия") + "; ; 1.5; "), std::string::npos);
}

TEST_F(ConfigUsers, TextsCannotShiftTheFieldsAfterThemAndBadLoginsAreNotWritten) {
  SharedRecords r;
  AddGroups(r, {0});
  conf_user u;
  u.Login = "ann";
  // The semicolons in Name and PostEmail would split the value into extra fields.
  u.Name = "Ann; Smith";
  u.PostEmail = "a@x;b@x";
  u.Password = "pw;\t ";
  u.MaxDayMb = 7;
  ASSERT_TRUE(SaveUser(u));
  conf_user back;
  back.Login = "ann";
  ASSERT_TRUE(LoadUser(back, kIniFile, r));
  // Those semicolons come back as commas, so MaxDayMb stays at its own position and reads 7.
  EXPECT_EQ(back.Name, "Ann, Smith");
  EXPECT_EQ(back.PostEmail, "a@x,b@x");
  // The password is scrambled when written, so its semicolon, tab and trailing space all come back
  // unchanged.
  EXPECT_EQ(back.Password, "pw;\t ");
  EXPECT_EQ(back.MaxDayMb, 7);

  std::string before = Ini();
  ::testing::internal::CaptureStderr();
  // Each of these logins is refused: a slash, a comma, "..", a leading blank and a trailing blank.
  for (const char* bad : {"a/b", "x,y", "..", " lead", "trail "}) {
    u.Login = bad;
    EXPECT_FALSE(SaveUser(u)) << bad;
  }
  // The refusal is reported on stderr and names the login.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("a/b"), std::string::npos);
  // No refused save wrote anything.
  EXPECT_EQ(Ini(), before);
}

TEST_F(ConfigUsers, MissingGroupZeroIsCreatedWithTheDefaultText) {
  // The default group text: "Default", an empty field 1, zeros, all hours open, then fields 17 and
  // 18 at 1, followed by nineteen zeros for fields 19 to 37.
  std::string defaultValue = "Default; ; 0; 0; 0; 0; 0; 0; 0; " + kAllHours + "; 0; 0; 0; 0; 0; 0; 0; 1; 1;";
  for (int i = 19; i <= 37; ++i) defaultValue += " 0;";
  EXPECT_EQ(FormatGroup(MakeDefaultGroup()), defaultValue);

  {
    SharedRecords r;
    // With no [Groups] section, loading creates group 0 "Default" and writes it to the file.
    LoadGroups(r);
    ASSERT_EQ(r.GroupsList.size(), 1u);
    EXPECT_EQ(r.GroupsList[0]->Id, 0u);
    EXPECT_EQ(r.GroupsList[0]->Name, "Default");
    EXPECT_EQ(Ini(), "[Groups]\r\n00000000=" + defaultValue + "\r\n");
  }
  {
    // The file has a group but no group 0.
    PutIni(Crlf({"[Groups]", "00000007=Seven; ; 0; 0; 0; 0; 0; 0; 0; " + kAllHours + ";"}));
    SharedRecords r;
    LoadGroups(r);
    ASSERT_EQ(r.GroupsList.size(), 2u);
    EXPECT_EQ(r.GroupsList[0]->Id, 7u);
    EXPECT_EQ(r.GroupsList[0]->Name, "Seven");
    // The missing group 0 is added after the loaded groups, both in the list and at the end of the
    // section.
    EXPECT_EQ(r.GroupsList[1]->Id, 0u);
    EXPECT_EQ(Ini(), Crlf({"[Groups]", "00000007=Seven; ; 0; 0; 0; 0; 0; 0; 0; " + kAllHours + ";",
                           "00000000=" + defaultValue}));
  }
}

// Saves and removals of group 7 go to "00000007"; a hand-written key "7"
// read as group 7 would bring the old values back at the next start.
TEST_F(ConfigUsers, GroupKeysOtherThanEightDigitsAreLeftOut) {
  // Only "00000004" has exactly eight digits. Both "7" and the seven-digit "0000003" are skipped.
  PutIni(Crlf({"[Groups]", "7=Seven; ; 0; 0; 0; 0; 0; 0; 0; " + kAllHours + ";", "0000003=Three;",
               "00000004=Four;"}));
  SharedRecords r;
  ::testing::internal::CaptureStderr();
  LoadGroups(r);
  std::string err = ::testing::internal::GetCapturedStderr();
  // Each skipped key is reported with its section and its key in quotes.
  EXPECT_NE(err.find("[Groups] \"7\""), std::string::npos) << err;
  EXPECT_NE(err.find("[Groups] \"0000003\""), std::string::npos) << err;
  ASSERT_EQ(r.GroupsList.size(), 2u);
  EXPECT_EQ(r.GroupsList[0]->Id, 4u);
  EXPECT_EQ(r.GroupsList[1]->Id, 0u);
  // The key "7" gives no group 7.
  EXPECT_EQ(r.FindGroup(7), nullptr);
}

TEST_F(ConfigUsers, OldUserValuesAndUnknownGroups) {
  // A value of only 16 fields, with group 99, which does not exist.
  const std::string sixteen = "N; *; ; 0; 0; 0; 0; 0; 0; 0; " + kAllHours + "; 0; 0; 99; 0; 0;";
  PutIni(Crlf({"[Users]", "192.168.0.5=" + sixteen, "john=" + sixteen, "10.0.0.9=" + sixteen + " 0;"}));
  SharedRecords r;
  AddGroups(r, {0});
  LoadUsers(r);
  ASSERT_EQ(r.UsersList.size(), 3u);
  // When field 16 is missing and the key is an IP address, AuthByIp is set.
  EXPECT_EQ(r.UsersList[0]->AuthByIp, 1);
  EXPECT_EQ(r.UsersList[1]->AuthByIp, 0);
  EXPECT_EQ(r.UsersList[2]->AuthByIp, 0);  // the field is there and says 0
  for (const auto& u : r.UsersList) {
    // The unknown group 99 falls back to group 0 in memory.
    EXPECT_EQ(u->GroupId, 0u);
    EXPECT_EQ(u->Group, r.FindGroup(0));
    EXPECT_EQ(u->Deleted, 0);
  }
  // The file keeps the old group id until the user is saved.
  EXPECT_NE(Ini().find("john=" + sixteen), std::string::npos);
}

TEST_F(ConfigUsers, CyrillicLoginInDifferentCasesAcrossSections) {
  const std::string ivan = Cp("Иван"), IVAN = Cp("ИВАН"), iVAN = Cp("иВАН"), ivan_lower = Cp("иван");
  // The same login is written in different cases under each side section. [Emails] also differs in
  // case from [EMails], and the lookup still finds it.
  PutIni(Crlf({"[Groups]", "00000000=" + FormatGroup(MakeDefaultGroup()), "[Users]",
               ivan + "=" + Cp("Иван Петров") + "; " + ScramblePassword("x", kDefaultScrambleConstant) +
                   "; ; 0; 0; 0; 0; 0; 0; 0; " + kAllHours + "; 0; 0; 0; 0; 0; 0;",
               "[Emails]", IVAN + "=ivan@example.com; ", "[UsersAddr]", iVAN + "=10.0.0.5-10.0.0.5;", "[Filters]",
               Cp("ИВан") + "=1; 0; 1, ads, 0;", "[FiltersW]", ivan_lower + "=1; 0; 0, *, 0;", "[Tickets]",
               ivan_lower + "=4; 1; 1; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0;", "[BlackList]", IVAN + "=old; "}));
  SharedRecords r;
  // A record from before, under another case, is the one filled.
  t_user* before = r.FindOrAddUser(IVAN);
  // The record created beforehand under "ИВАН" is filled in place; no second user is added.
  LoadGroups(r);
  LoadUsers(r);
  ASSERT_EQ(r.UsersList.size(), 1u);
  t_user* u = r.UsersList[0].get();
  EXPECT_EQ(u, before);
  EXPECT_EQ(u->Deleted, 0);
  EXPECT_EQ(u->Name, Cp("Иван Петров"));
  EXPECT_EQ(u->Password, "x");
  EXPECT_EQ(u->EMails, "ivan@example.com;");
  EXPECT_EQ(u->UsersAddr, "10.0.0.5-10.0.0.5;");
  // The old [BlackList] entry replaced the [Filters] one at start-up.
  EXPECT_EQ(u->Filters, "1; 0; 1, old;");
  EXPECT_EQ(u->FiltersW, "1; 0; 0, *, 0;");
  EXPECT_EQ(u->PrepaidTicket.HasTicket, 1);
  EXPECT_EQ(u->PrepaidTicket.TicketId, 4);
  // Looking up the all-lowercase form finds the same record, so case folding covers Cyrillic
  // letters in this encoding.
  EXPECT_EQ(r.FindOrAddUser(ivan_lower), u);
}

TEST_F(ConfigUsers, ReloadFromAnotherFileChangesOnlyWhatItHolds) {
  // Fields are cut off early: field 3, MaxDoc, holds the number after the first empty fields.
  PutIni(Crlf({"[Groups]", "00000000=Default; ; 0; 0; 0; 0; 0; 0; 0; " + kAllHours + ";",
               "00000005=Five; ; 0; 0; 0; 0; 0; 0; 0; " + kAllHours + ";", "[Users]", "ann=Ann; *; ; 1;",
               "bob=Bob; *; ; 2;", "gone=Gone; *; ; 3;"}));
  SharedRecords r;
  LoadGroups(r);
  LoadUsers(r);
  ASSERT_EQ(r.UsersList.size(), 3u);
  t_user* ann = r.FindOrAddUser("ann");
  t_user* bob = r.FindOrAddUser("bob");
  t_user* gone = r.FindOrAddUser("gone");
  gone->Deleted = 1;  // removed in the editor since
  tagGroupUsers* five = r.FindGroup(5);

  // The other file has ann in another case, a deleted user, a user who does not exist yet, and an
  // e-mail entry for ann.
  Put("other.ini", Crlf({"[Groups]", "00000005=Renamed; ; 0; 0; 0; 0; 0; 0; 0; " + kAllHours + ";", "[Users]",
                         "ANN=Ann2; *; ; 9;", "gone=Back; *; ; 4;", "newcomer=New; *;", "[Emails]", "ann=a@b;"}));
  conf_user bobBefore = *bob;
  ApplyConfigFile(PathOf("other.ini"), r);
  // The counts do not change: the newcomer is not added and no group is created.
  EXPECT_EQ(r.UsersList.size(), 3u);
  EXPECT_EQ(r.GroupsList.size(), 2u);
  EXPECT_EQ(ann->Name, "Ann2");
  // The "9" in field 3 is read into MaxDoc.
  EXPECT_EQ(ann->AddRest.MaxDoc, 9);
  EXPECT_EQ(ann->EMails, "a@b;");
  ExpectSameUser(*bob, bobBefore);  // not in that file
  EXPECT_EQ(bob->Deleted, 0);
  EXPECT_EQ(gone->Name, "Gone");  // deleted records are not read
  EXPECT_EQ(gone->Deleted, 1);
  EXPECT_EQ(five->Name, "Renamed");
  // Group 0 is not in the other file, so it keeps its name.
  EXPECT_EQ(r.FindGroup(0)->Name, "Default");
}

// A reload takes only what the other file holds: a key it lacks, or fields
// missing at the end of a value, leave the running values; a key it holds
// empty empties them.
TEST_F(ConfigUsers, AReloadTakesOnlyWhatTheFileHoldsAndSaysWhat) {
  // ann has values in every side section, and group 5 has an address entry under its side key.
  PutIni(Crlf({"[Groups]", "00000000=Default; ; 0; 0; 0; 0; 0; 0; 0; " + kAllHours + ";",
               "00000005=Five; ; 0; 0; 0; 0; 12; 0; 0; 9-18/; 0; 0; 0; 0; 0; 2; 60; 1; 1;", "[Users]",
               "ann=Ann; secret; ann@post; 0; 0; 0; 0; 5; 1; 0; 9-18/; 64; 0; 5; 0; 0; 0;", "bob=Bob; pw; ; 1;",
               "[EMails]", "ann=a@lan; ", "[UsersAddr]", "ann=10.0.0.1; ", "g00000005=10.5.0.0-10.5.0.255; ",
               "[Filters]", "ann=1; 0; 1, ads, 0; ", "[FiltersW]", "ann=1; 0; 1, ok, 0; "}));
  SharedRecords r;
  LoadGroups(r);
  LoadUsers(r);
  t_user* ann = r.FindOrAddUser("ann");
  tagGroupUsers* five = r.FindGroup(5);
  ASSERT_EQ(ann->Password, "secret");
  conf_user annBefore = *ann;
  tagGroupUsers fiveBefore = *five;

  // ann: a new name, nothing after it; an empty allow list; no e-mails,
  // addresses or deny list for her. Group 5: a name and a document size.
  Put("other.ini", Crlf({"[Users]", "Ann=Anna", "ghost=Ghost; x;", "[FiltersW]", "ann=", "[UsersAddr]",
                         "bob=10.9.9.9; ", "[Groups]", "00000005=Fifth; ; 3;", "00000042=Nobody;"}));
  // InspectConfigFile and ApplyConfigFile both read this path.
  const std::string other = PathOf("other.ini");
  // A copy of bob taken before the reload. His address entry in the other file must not change
  // him.
  const conf_user bobBefore = *r.FindOrAddUser("bob");
  // Looking first changes nothing; both say the same.
  const ConfigFileImport looked = InspectConfigFile(other, r);
  // After the inspection, ann and group 5 are unchanged.
  ExpectSameUser(*ann, annBefore);
  ExpectSameGroup(*five, fiveBefore);
  // The report from the inspection and the report from applying the file are checked with the same
  // expectations, so the two cannot drift apart.
  for (const ConfigFileImport& said : {looked, ApplyConfigFile(other, r)}) {
    EXPECT_EQ(said.users, 1u);  // bob has no [Users] value there: his address is not taken
    EXPECT_EQ(said.groups, 1u);
    EXPECT_EQ(said.unknown, 2u);  // ghost and group 42, neither added
    // Only the sections the other file both holds and uses are listed.
    EXPECT_EQ(said.sections, (std::vector<std::string_view>{"Users", "Groups", "FiltersW"}));
    // Held but skipped is not missing.
    EXPECT_EQ(said.absent, (std::vector<std::string_view>{"Filters", "EMails"}));
    // UsersAddr lost one entry, bob's, because he has no [Users] value in that file. That is why
    // UsersAddr is skipped rather than absent.
    EXPECT_EQ(said.skipped, (std::vector<std::pair<std::string_view, size_t>>{{"UsersAddr", 1}}));
  }
  // The ghost user and group 42 were not added.
  EXPECT_EQ(r.UsersList.size(), 2u);
  EXPECT_EQ(r.GroupsList.size(), 2u);

  conf_user annNow = annBefore;
  annNow.Name = "Anna";
  annNow.FiltersW.clear();
  // "Anna" has no fields after the name, so the running values of every later field stay. The
  // empty FiltersW key empties her allow list.
  ExpectSameUser(*ann, annNow);  // the password, schedule, limits and lists stay
  tagGroupUsers fiveNow = fiveBefore;
  fiveNow.Name = "Fifth";
  fiveNow.AddRest.MaxDoc = 3;
  ExpectSameGroup(*five, fiveNow);
  ExpectSameUser(*r.FindOrAddUser("bob"), bobBefore);
}

// The running file imported back: its global lists are no one's, and a
// user deleted since it was written is counted once, as a record the
// program lacks, not again for each of his side entries. An entry that no
// record of the file owns is still counted.
TEST_F(ConfigUsers, TheRunningFileImportedBackCountsOnlyTheEntriesNoRecordOfItOwns) {
  PutIni(Crlf({"[Groups]", "00000000=Default; ; 0; 0; 0; 0; 0; 0; 0; " + kAllHours + ";", "[Users]", "ann=Ann; pw;",
               "bob=Bob; pw;", "[EMails]", "bob=b@lan; ", "carl=c@lan; ", "[UsersAddr]", "bob=10.0.0.2; ", "[Filters]",
               "Global=1; 0; 1, ads, 0; ", "bob=1; 0; 1, x, 0; ", "[FiltersW]", "global=1; 0; 1, ok, 0; "}));
  SharedRecords r;
  LoadGroups(r);
  LoadUsers(r);
  // bob is deleted in memory after the file was loaded, so the file still holds him.
  r.FindOrAddUser("bob")->Deleted = 1;
  const std::string ini = PathOf("Quorvane.ini");
  // The running file is imported back into the records it was loaded into.
  for (const ConfigFileImport& said : {InspectConfigFile(ini, r), ApplyConfigFile(ini, r)}) {
    EXPECT_EQ(said.users, 1u);
    EXPECT_EQ(said.unknown, 1u);  // bob
    EXPECT_EQ(said.skipped, (std::vector<std::pair<std::string_view, size_t>>{{"EMails", 1}}));  // carl
  }
}

TEST_F(ConfigUsers, DamagedValuesLoadWithDefaultsAndLoseNoOtherEntry) {
  // a has damaged numbers and a schedule out of range. One line has no '='. c is empty, bad/name
  // has a slash, and d has only a name. The port mapping has letters in both ports.
  PutIni(Crlf({"[Users]", "a=A; *; ; abc; 1x; ; ; ; 1; 0; 25-99/; x; ; 7;", "no equals sign here",
               "b=B; *; ; 1; 2; 3; 4; 5; 0; 1; 9-10/;", "c=", "bad/name=X;", "d=D",
               "[PortMapping]", "Web=0; 0.0.0.0; 0.0.0.0; 0.0.0.0; eighty; h; 8o; 0; ; 0; 0;"}));
  SharedRecords r;
  ::testing::internal::CaptureStderr();
  LoadGroups(r);
  LoadUsers(r);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The login with a slash is named on stderr.
  EXPECT_NE(err.find("bad/name"), std::string::npos);
  ASSERT_EQ(r.GroupsList.size(), 1u);  // no [Groups]: the default group
  ASSERT_EQ(r.UsersList.size(), 4u);

  t_user* a = r.FindOrAddUser("a");
  EXPECT_EQ(a->Deleted, 0);
  // "abc" reads as 0, while "1x" keeps its leading 1.
  EXPECT_EQ(a->AddRest.MaxDoc, 0);
  EXPECT_EQ(a->MaxMonthMin, 1);
  EXPECT_EQ(a->PostDaily, 1);
  // "25-99/" lies outside hours 1 to 24, so no hour of the schedule is set.
  EXPECT_EQ(a->Schedule, t_schedule{});
  EXPECT_EQ(a->GroupId, 0u);  // group 7 does not exist
  EXPECT_EQ(a->Group, r.FindGroup(0));
  t_user* b = r.FindOrAddUser("b");
  EXPECT_EQ(b->MaxDayMb, 5);
  EXPECT_EQ(b->PostMonthly, 1);
  EXPECT_EQ(b->Schedule, Hours(0, 9, 10));
  // The empty value still makes a record, which is why there are four users, but it is marked
  // deleted.
  EXPECT_EQ(r.FindOrAddUser("c")->Deleted, 1);  // an empty value is no user
  t_user* d = r.FindOrAddUser("d");
  EXPECT_EQ(d->Deleted, 0);
  EXPECT_EQ(d->Name, "D");
  // A value with only the name gives an empty schedule, not all hours open.
  EXPECT_EQ(d->Schedule, t_schedule{});

  auto maps = ReadPortMaps();
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0]->ListenPort, 0);
  // "eighty" reads as 0, while "8o" keeps its leading 8.
  EXPECT_EQ(maps[0]->DestPort, 8);
}

TEST_F(ConfigUsers, AtMost500GroupsAndUsersAndTheRestNamed) {
  std::string file = "[Groups]\r\n";
  // Two groups more than the limit, and three more users plus one more with a control character.
  for (int i = 1; i <= 502; ++i) file += GroupKey(i) + "=G" + std::to_string(i) + ";\r\n";
  file += "[Users]\r\n";
  for (int i = 1; i <= 503; ++i) file += "u" + std::to_string(i) + "=U;\r\n";
  file += "u\x1B[2J=U;\r\n";  // a key that would clear the terminal
  PutIni(file);
  SharedRecords r;
  ::testing::internal::CaptureStderr();
  LoadGroups(r);
  LoadUsers(r);
  std::string err = ::testing::internal::GetCapturedStderr();
  // 500 groups are read, and group 0 is added after them.
  EXPECT_EQ(r.GroupsList.size(), 501u);  // 500 and the default group
  EXPECT_EQ(r.GroupsList.back()->Id, 0u);
  EXPECT_EQ(r.UsersList.size(), 500u);
  EXPECT_EQ(r.UsersList.back()->Login, "u500");
  EXPECT_NE(err.find("[Groups]"), std::string::npos);
  // The keys left out are listed after their section, separated by commas.
  EXPECT_NE(err.find("00000501, 00000502"), std::string::npos);
  // The escape byte of the key is printed as the text \x1B.
  EXPECT_NE(err.find("u501, u502, u503, u\\x1B[2J"), std::string::npos);
  // No raw escape byte reaches stderr.
  EXPECT_EQ(err.find('\x1B'), std::string::npos);
}

// A configuration written by hand: loading it and saving everything back
// gives the same bytes; a change touches its own line only.
TEST_F(ConfigUsers, HandWrittenFileSurvivesLoadAndSave) {
  const std::string petrov = Cp("Петров"), admins = Cp("Администраторы");
  // A full file with a comment line, an empty line, every section the program reads, Windows-1251
  // texts, and an unknown section at the end.
  const std::vector<std::string> lines = {
      "; Quorvane gateway",
      "[System]",
      "HttpPort=8080",
      "EnableFtp=1",
      "InInterface=192.168.0.1;",
      "",
      "[Groups]",
      "00000000=Default; ; 0; 0; 0; 0; 0; 0; 0; " + kAllHours +
          "; 0; 0; 0; 0; 0; 0; 0; 1; 1; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0;",
      "00000002=" + admins + "; ; 10; 600; 1024.5; 60; 100; 1; 0; 9-18,20/9-18/9-18/9-18/9-18///; 64; 8; 0.125; "
                             "0.25; 1.5; 28.75; 300; 1; 0; 1; 0; 0; 0; 0; 0; 5; 16; 0; 0; 1; 0; 0; 0; 1; 0; 0; 0; 1;",
      "[Users]",
      petrov + "=" + Cp("Пётр Петров") + "; " + ScramblePassword(Cp("пароль"), kDefaultScrambleConstant) +
          "; petrov@example.com; 0; 0; 500; 0; 20; 1; 1; " + kAllHours +
          "; 0; 0; 2; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 1; 0; 0; 1; 1; 0; 0; 0; 0; 0; 0; 0;",
      "192.168.0.7=" + Cp("Принтер") + "; *; ; 0; 0; 0; 0; 0; 0; 0; " + kAllHours +
          "; 0; 0; 0; 0; 0; 1; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 0; 1; 1; 0; 0; 0; 0; 0; 0; 0;",
      "[EMails]",
      petrov + "=petrov@example.com; p@example.com;",
      "[UsersAddr]",
      "g00000002=192.168.0.1-192.168.0.99;",
      "[Filters]",
      "Global=1; 0; 3, exe, 0; 0, *.mp3, 1;",
      petrov + "=1; 0; 1, " + Cp("соцсеть") + ".*, 0;",
      "[FiltersW]",
      "g00000002=1; 0; 1, intranet, 0;",
      "[PortMapping]",
      "Mail=0; 0.0.0.0; 0.0.0.0; 0.0.0.0; 2525; 10.0.0.2; 25; 0; ; 0; 0;",
      "Dns=2; 192.168.0.1; 192.168.0.99; 192.168.0.1; 53; 8.8.8.8; 53; 1; " + petrov + "; 1; 1;",
      "[PostRelays]",
      "example.com=smtp.example.com; 25; pop.example.com; 110; 0;",
      "[Tickets]",
      petrov + "=12; 45000.5; 45001.125; 0; 1048576; 0; 0; 0; 0; 2048; 0; 0; 0;",
      "[Unknown]",
      "kept=as it was",
  };
  std::string original;
  // Lines end with CR LF, as the program writes them.
  for (const auto& l : lines) original += l + "\r\n";
  PutIni(original);

  SharedRecords r;
  LoadGroups(r);
  LoadUsers(r);
  LoadPortMaps(r);
  LoadPostRelays(r);
  // Everything the program reads at start-up is loaded, including [System] through ReadSettings.
  LoadGlobalFilters(r);
  SysSettings s = ReadSettings();
  ASSERT_EQ(r.GroupsList.size(), 2u);
  ASSERT_EQ(r.UsersList.size(), 2u);
  t_user* p = r.UsersList[0].get();
  EXPECT_EQ(p->Login, petrov);
  EXPECT_EQ(p->Password, Cp("пароль"));
  EXPECT_EQ(p->Group, r.FindGroup(2));
  EXPECT_EQ(p->Group->Name, admins);
  EXPECT_EQ(p->Group->PriceInMb, 0.125);
  // "9-18,20" on the first day sets hour 20, which is index 19.
  EXPECT_EQ(p->Group->Schedule[0][19], 1);
  EXPECT_EQ(p->Group->FiltersW, "1; 0; 1, intranet, 0;");
  EXPECT_EQ(p->Group->UsersAddr, "192.168.0.1-192.168.0.99;");
  EXPECT_EQ(p->PrepaidTicket.Set.BytesIn, 1048576);
  EXPECT_EQ(ParseFilterList(p->Filters).Entries.at(0).Text, Cp("соцсеть") + ".*");
  EXPECT_EQ(r.UsersList[1]->AuthByIp, 1);
  EXPECT_EQ(r.PortMapList.at(1)->UserLogin, petrov);
  EXPECT_EQ(r.GlobalFilters, "1; 0; 3, exe, 0; 0, *.mp3, 1;");
  EXPECT_EQ(s.InInterfaceList, std::vector<std::string>{"192.168.0.1"});
  EXPECT_EQ(s.EnableFtp, 1);

  // Everything written back: not a byte changes, and the file is not even
  // replaced.
  ino_t inode = Inode();
  // Every record is saved back through the same functions the program uses.
  for (const auto& g : r.GroupsList) ASSERT_TRUE(SaveGroup(*g));
  for (const auto& u : r.UsersList) ASSERT_TRUE(SaveUser(*u));
  ASSERT_TRUE(SavePortMaps(r.PortMapList));
  ASSERT_TRUE(SavePostRelays(r.PostRelayList));
  ASSERT_TRUE(SaveAllTickets(r));
  ASSERT_TRUE(SaveFilters(kGlobalFiltersKey, r.GlobalFilters, r.GlobalFiltersW));
  // Every byte is the same, including the comment, the empty line and the unknown section.
  EXPECT_EQ(Ini(), original);
  // The inode is unchanged: none of the saves replaced the file.
  EXPECT_EQ(Inode(), inode);

  // One change: its line alone differs.
  p->MaxDayMb = 25;
  // Only field 7 changes, from 20 to 25.
  ASSERT_TRUE(SaveUser(*p));
  std::string changed = original;
  size_t at = changed.find("; 500; 0; 20; ");
  ASSERT_NE(at, std::string::npos);
  // The 14 replaced characters have the same length, so the rest of the file lines up byte for
  // byte.
  changed.replace(at, 14, "; 500; 0; 25; ");
  EXPECT_EQ(Ini(), changed);
}

TEST_F(ConfigUsers, LongValuesComeBackWholeAtTheNextStartAndFromAnotherFile) {
  // What the editor and an import accept, however long: a 3,000-entry
  // filter list, names, address and e-mail lists, [System] texts and lists.
  std::string filters = "1; 0; ";
  // Each of the 3000 entries is about 30 bytes, so the list is far past 64 KB.
  for (int i = 0; i < 3000; ++i) filters += "0, *ads" + std::to_string(i) + ".example/*, 0; ";
  ASSERT_GT(filters.size(), 65535u);
  const std::string name = Cp("Отдел продаж ") + std::string(2000, 'x');
  std::string mails, addrs;
  std::vector<std::string> hosts;
  for (int i = 0; i < 2000; ++i) {
    mails += "user" + std::to_string(i) + "@example.org; ";
    addrs += "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "; ";
    hosts.push_back("host" + std::to_string(i) + ".intranet.example");
  }
  hosts.push_back(std::string(5000, 'h'));
  for (std::string* s : {&filters, &mails, &addrs}) s->pop_back();  // written trimmed, as the editor writes
  // The e-mail list is over 32767 bytes.
  ASSERT_GT(mails.size(), 32767u);

  tagGroupUsers group = MakeDefaultGroup();
  group.Name = name;
  conf_user user;
  user.Login = "ivan";
  user.Name = name;
  user.PostEmail = std::string(1500, 'p') + "@example.org";
  user.Schedule = Hours(0, 1, 24);
  ASSERT_TRUE(SaveGroup(group));
  ASSERT_TRUE(SaveUser(user));
  // The same long list is written as both the deny and the allow list for the group, the user and
  // the global key.
  ASSERT_TRUE(SaveFilters(GroupSideKey(0), filters, filters));
  ASSERT_TRUE(SaveFilters("ivan", filters, filters));
  ASSERT_TRUE(SaveFilters(kGlobalFiltersKey, filters, filters));
  ASSERT_TRUE(WritePrivateProfileString("EMails", "ivan", mails, kIniFile));
  ASSERT_TRUE(WritePrivateProfileString("UsersAddr", "ivan", addrs, kIniFile));
  // UsersAddrs and LocalHosts in [System] get the long address list and the host list, which ends
  // with a 5000-byte name.
  ASSERT_TRUE(WriteSysStr("UsersAddrs", addrs));
  ASSERT_TRUE(WriteSysList("LocalHosts", hosts));

  // Checks that every long value came back whole, without being cut at any length.
  const auto expectWhole = [&](const SharedRecords& r) {
    const tagGroupUsers* g = r.FindGroup(0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Name, name);
    EXPECT_EQ(g->Filters, filters);
    const t_user* u = r.UsersList.at(0).get();
    EXPECT_EQ(u->Name, name);
    EXPECT_EQ(u->PostEmail, user.PostEmail);
    EXPECT_EQ(u->Filters, filters);
    EXPECT_EQ(u->FiltersW, filters);
    EXPECT_EQ(u->EMails, mails);
    EXPECT_EQ(u->UsersAddr, addrs);
  };
  // A fresh SharedRecords stands for the next start.
  SharedRecords r;  // the next start
  LoadGroups(r);
  LoadUsers(r);
  LoadGlobalFilters(r);
  expectWhole(r);
  EXPECT_EQ(r.GlobalFilters, filters);
  const FilterList global = ParseFilterList(r.GlobalFilters);
  // All 3000 entries parse, up to the last one.
  ASSERT_EQ(global.Entries.size(), 3000u);
  EXPECT_EQ(global.Entries.back().Text, "*ads2999.example/*");
  const SysSettings s = ReadSettings();
  EXPECT_EQ(s.UsersAddrs, addrs);
  EXPECT_EQ(s.LocalHostsList, hosts);

  // The same file imported or hot-swapped in.
  ASSERT_EQ(rename(PathOf("Quorvane.ini").c_str(), PathOf("other.ini").c_str()), 0);
  // Two values are changed in memory, so the reload has to bring them back from the other file.
  r.UsersList.at(0)->Name = "changed";
  r.FindGroup(0)->Filters.clear();
  // The renamed file is applied as another file, over the running records.
  ApplyConfigFile(PathOf("other.ini"), r);
  expectWhole(r);
}

TEST_F(ConfigUsers, AFileImportedOrHotSwappedIsNotKeptParsed) {
  PutIni(Crlf({"[Groups]", "00000000=Default; ; 0; 0; 0; 0; 0; 0; 0; " + kAllHours + ";", "[Users]", "ann=Ann;"}));
  SharedRecords r;
  LoadGroups(r);
  LoadUsers(r);
  Put("other.ini", Crlf({"[Users]", "ann=Ann2;"}));
  ApplyConfigFile(PathOf("other.ini"), r);
  EXPECT_EQ(r.FindOrAddUser("ann")->Name, "Ann2");
  // After the reload, only the main ini file is in the parse cache; other.ini was read and not
  // kept.
  EXPECT_EQ(profile_testing::ParsedFiles(), std::vector<std::string>{ProfilePath(kIniFile)});
}

// What the access check matches follows the lists through a start and
// through a reload from another file (hot swap and import alike).
TEST_F(ConfigUsers, TheListsMatchedFollowAStartAndAReload) {
  // Compiles one filter string into slot 5 of a list set and asks whether a plain http URL for the
  // host is refused.
  const auto denies = [](const FilterString& f, std::string_view host) {
    CompiledFilters lists;
    lists[5] = f.Compiled();
    return !UrlFiltersAllow("http://" + std::string(host) + "/", lists);
  };
  // The global list, ann's list and the group's list each deny a different host.
  PutIni(Crlf({"[Groups]", "00000000=Default; ; 0; 0; 0; 0; 0; 0; 0; " + kAllHours + ";", "[Users]", "ann=Ann;",
               "[Filters]", "Global=1; 0; 1, g1.test, 0;", "ann=1; 0; 1, a1.test, 0;", "g00000000=1; 0; 1, d1.test, 0;"}));
  SharedRecords r;
  LoadGroups(r);
  LoadUsers(r);
  LoadGlobalFilters(r);
  t_user* ann = r.FindOrAddUser("ann");
  tagGroupUsers* group = r.FindGroup(0);
  EXPECT_TRUE(denies(ann->Filters, "a1.test"));
  EXPECT_TRUE(denies(group->Filters, "d1.test"));
  EXPECT_TRUE(denies(r.GlobalFilters, "g1.test"));

  // The other file replaces ann's deny list and gives her an allow list. Its empty group key
  // empties the group's deny list. It has no Global key.
  Put("other.ini", Crlf({"[Groups]", "00000000=Default; ; 0; 0; 0; 0; 0; 0; 0; " + kAllHours + ";", "[Users]",
                         "ann=Ann;", "[Filters]", "ann=1; 0; 1, a2.test, 0;", "g00000000=", "[FiltersW]",
                         "ann=1; 0; 0, *, 0;"}));
  ApplyConfigFile(PathOf("other.ini"), r);
  // The old a1.test entry no longer matches, so the reloaded list replaced the old one rather than
  // adding to it.
  EXPECT_FALSE(denies(ann->Filters, "a1.test"));
  EXPECT_TRUE(denies(ann->Filters, "a2.test"));
  EXPECT_TRUE(denies(ann->FiltersW, "any.test"));
  // The empty "g00000000=" in the other file emptied the group's list, so d1.test is no longer
  // denied.
  EXPECT_FALSE(denies(group->Filters, "d1.test"));  // emptied
}

}  // namespace
}  // namespace qv
