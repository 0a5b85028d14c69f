/*
 * Checks ExpandMailTemplate's placeholders and BuildMailBody's choice of template from the Forms
 * folder. The placeholders are the user's counters, the administrator's name and address, the
 * current date and time, and the accounting period, which follows DayOfMontCalc. The fixture gives
 * a MailUser fixed day counters and the settings an administrator; TearDown restores default
 * settings.
 */
#include "main/mailing/mail_body.h"

#include <sys/stat.h>

#include "core/settings.h"
#include "unit/core/logs_support.h"

namespace qv {
namespace {

using testing::At;
using testing::Cp;

class MailBodyTest : public testing::LogDirTest {
 protected:
  void SetUp() override {
    LogDirTest::SetUp();
    auto s = std::make_shared<SysSettings>();
    s->NameAdmin = Cp("Админ");
    s->EMailAdmin = "admin@lan";
    SetSettings(s);
    user_.Login = "ivan";
    user_.Name = Cp("Иван");
    // 1536 KB out gives %SEND_DAY_KB 1536, %SEND_DAY_MB 1.5 and %SEND_DAY_BT 1572864.
    user_.StatDay.BytesOut = 1536 * 1024;
    user_.StatDay.BytesIn = 2048;
    // 3,725,000 ms is 1 h 2 min 5 s, which %TIME_DAY shows as 1:02:05.
    user_.StatDay.TimeMs = 3'725'000;
    // A counter not set makes %SEND_MONTH expand to nothing.
    user_.StatMonth.BytesOut = kCounterNotSet;
    user_.StatDay.Money = 0;
  }
  void TearDown() override {
    SetSettings(std::make_shared<SysSettings>());
    LogDirTest::TearDown();
  }
  std::string Expand(const std::string& text, int64_t local = At(2026, 12, 15, 10, 0)) const {
    return ExpandMailTemplate(text, user_, local);
  }
  MailUser user_;
};

TEST_F(MailBodyTest, PlaceholdersAreCaseBlindLongestFirstAndEmptyValuesVanish) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Hi %login, bye", "Hi ivan, bye"},
      {"%LoGiN\r\n  %login", "ivan\r\n  ivan"},
      {"%SEND_DAY_KBx", "1536x"},
      {"%SEND_DAY_MB|%SEND_DAY_BT", "1.5|1572864"},
      {"%SEND_DAYx", "1536 (1.5)x"},
      {"%SEND_DAY_", "1536 (1.5)_"},
      {"[%SEND_MONTH]", "[]"},  // a counter not set
      {"%TIME_DAY", "1:02:05"},
      {"%ADMIN_NAME <%ADMIN_EMAIL>", Cp("Админ") + " <admin@lan>"},
      {"100%", "100%"},
      {"%%LOGIN%", "%ivan%"},
      {"50% off", "50% off"},
      {std::string("a%LOGIN\0%LOGIN", 14), "aivan"},  // the text ends at its NUL
      {"%CUR_DATE %CUR_TIME", "15.12.2026 10:00:00"},
  };
  // %SEND_DAY_KB is matched before %SEND_DAY, and a bare %SEND_DAY gives KB with MB in brackets; a
  // % with no known name stays as written.
  for (const Case& c : cases) EXPECT_EQ(Expand(c.text), c.want) << c.text;
}

TEST_F(MailBodyTest, AnEmptyNameLeavesItsNeighboursTogether) {
  user_.Name.clear();
  EXPECT_EQ(Expand("(%DISPL_NAME)"), "()");
  EXPECT_EQ(Expand("%DISPL_NAME%LOGIN"), "ivan");
}

TEST_F(MailBodyTest, PeriodEndsTodayOrYesterdayAtMidnightAndStartsOnTheAccountingDay) {
  struct Case {
    int64_t local;
    int day;
    std::string start, end;
  } cases[] = {
      {At(2026, 3, 1, 0, 0), 1, "01.02.2026", "28.02.2026"},   // built at 00:00 on the 1st
      {At(2026, 3, 1, 0, 1), 1, "01.03.2026", "01.03.2026"},
      {At(2026, 3, 5, 10, 0), 10, "10.02.2026", "05.03.2026"},  // the 10th is still ahead
      {At(2026, 1, 5, 10, 0), 10, "10.12.2025", "05.01.2026"},  // across the year
      {At(2026, 3, 15, 23, 30), 10, "10.03.2026", "15.03.2026"},
  };
  // At 00:00 on the 1st the period ends yesterday, 28.02, but a minute later it ends today. With
  // day 10 still ahead, it starts on the 10th of the month before.
  for (const Case& c : cases) {
    // Copies the current settings so the administrator fields stay set.
    auto s = std::make_shared<SysSettings>(*Settings());
    s->DayOfMontCalc = c.day;
    SetSettings(s);
    EXPECT_EQ(Expand("%START_DATE-%END_DATE", c.local), c.start + "-" + c.end) << c.start;
  }
}

TEST_F(MailBodyTest, TheUsersOwnTemplateComesBeforeTheDefaultAndNeitherGivesNothing) {
  const int64_t now = At(2026, 12, 15, 10, 0);
  EXPECT_EQ(BuildMailBody(user_, now), "");
  ASSERT_EQ(mkdir(PathOf("Forms").c_str(), 0755), 0);
  Put("Forms/default.fem", "default %LOGIN");
  EXPECT_EQ(BuildMailBody(user_, now), "default ivan");
  Put("Forms/ivan.fem", "own %LOGIN");
  EXPECT_EQ(BuildMailBody(user_, now), "own ivan");
  // A Cyrillic login's template is named as the administrator types it (UTF-8).
  user_.Login = Cp("пётр");
  Put("Forms/пётр.fem", "own %LOGIN");
  EXPECT_EQ(BuildMailBody(user_, now), "own " + Cp("пётр"));
  user_.Login = "../ivan";  // never a path out of the folder
  EXPECT_EQ(BuildMailBody(user_, now), "default ../ivan");
}

}  // namespace
}  // namespace qv
