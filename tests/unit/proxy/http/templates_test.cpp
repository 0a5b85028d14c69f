/*
 * Checks ExpandTemplate, which expands variables found case-insensitively in a template into a
 * head, and, when a tail pointer is given, puts everything after %CONTENT% into that tail. Values
 * come from a TemplateData holding the request, the local time and an optional user, and text from
 * outside is HTML-escaped. It returns true when the template names a user variable but no user is
 * set, which the page code uses to ask for a login instead.
 */
#include "proxy/http/templates.h"

#include <gtest/gtest.h>

#include <string>

#include "core/settings.h"
#include "core/strings.h"
#include "unit/core/logs_support.h"

namespace qv {
namespace {

struct Expanded {
  bool needsUser;
  std::string head, tail;
};

// Passing withTail as false hands ExpandTemplate a null tail, so %CONTENT% is dropped and
// everything stays in the head.
Expanded Expand(std::string_view text, const TemplateData& d, bool withTail = true) {
  Expanded e;
  e.needsUser = ExpandTemplate(text, d, e.head, withTail ? &e.tail : nullptr);
  return e;
}

// A fixed request and clock make dates and hosts predictable: 2026-03-05 14:07:09 prints as
// 05.03.2026 and 14:07:09.
TemplateData Request() {
  TemplateData d;
  d.Host = "site.test:8080";
  d.Path = "/a?b=1";
  d.LocalTime = testing::At(2026, 3, 5, 14, 7, 9);
  return d;
}

TEST(ExpandTemplate, ContentSplitsHeadFromTail) {
  const TemplateData d = Request();
  Expanded e = Expand("<p>%CONTENT%</p>", d);
  EXPECT_EQ(e.head, "<p>");
  EXPECT_EQ(e.tail, "</p>");
  e = Expand("<p>%content%</p>", d, false);  // without a tail the variable just goes
  EXPECT_EQ(e.head, "<p></p>");
  e = Expand("no variables", d);
  EXPECT_EQ(e.head, "no variables");
  EXPECT_EQ(e.tail, "");
}

// Two variables written back to back are both expanded only when the second lies later in the
// variable table, as the CUR_DATE/HOST pair shows; an unclosed name or a lone percent sign stays
// as it is.
TEST(ExpandTemplate, RequestValuesDatesAndTheTableOrderOfNeighbours) {
  const TemplateData d = Request();
  struct Case {
    const char* text;
    const char* out;
  } const cases[] = {
      {"%HOST% %url%", "site.test:8080 /a?b=1"},
      {"[%CUR_DATE% %Cur_Time%]", "[05.03.2026 14:07:09]"},
      {"%CUR_DATE%%HOST%", "05.03.2026site.test:8080"},  // the second comes later in the table
      {"%HOST%%CUR_DATE%", "site.test:8080%CUR_DATE%"},  // ... or stays as text
      {"x%URL%", "x/a?b=1"},
      {"%HOST", "%HOST"},
      {"100%", "100%"},
  };
  for (const Case& c : cases) EXPECT_EQ(Expand(c.text, d).head, c.out) << c.text;
}

// Host, user name and login all pass through escaping: < > " & ' become &lt; &gt; &quot; &amp;
// &#39;.
TEST(ExpandTemplate, OutsideTextsAreEscaped) {
  TemplateData d = Request();
  d.Host = "<script>\"x\"&'y'";
  t_user u;
  u.Name = "<b>Ivan</b>";
  u.Login = "a&b";
  d.User = &u;
  EXPECT_EQ(Expand("%HOST%|%USER_NAME%|%USER_LOGIN%", d).head,
            "&lt;script&gt;&quot;x&quot;&amp;&#39;y&#39;|&lt;b&gt;Ivan&lt;/b&gt;|a&amp;b");
}

// Any user variable, whatever its letter case and whatever sits beside it, sets the flag; request
// and date variables alone leave it false.
TEST(ExpandTemplate, AUserVariableWithoutAUserAsksForOne) {
  const TemplateData d = Request();
  for (const char* text : {"%USER_NAME%", "a %CONTENT% %STAT_MON_TIME%", "%table_stat_days%"})
    EXPECT_TRUE(Expand(text, d).needsUser) << text;
  EXPECT_FALSE(Expand("%HOST% %URL% %CUR_DATE%", d).needsUser);
}

TEST(ExpandTemplate, TheUsersLimitsStatisticsAndHours) {
  // Statistics: 3,725,000 ms in a day is 3725 s, shown as 1:02:05; 1,572,864 bytes sent is 1536
  // KB, or 1.5 MB; 2048 bytes received is 2 KB, rounding to 0 MB; the two money counts read as
  // divided by 1,048,576,000, giving 1 and 1.5.
  SetSettings(nullptr);  // 1024 KB per MB, no correction
  tagGroupUsers g = MakeDefaultGroup();
  g.Id = 5;
  g.Schedule[0][3] = 0;  // the group closes Monday 3:00
  Records().GroupsList.push_back(std::make_unique<tagGroupUsers>(g));
  t_user u;
  u.GroupId = 5;
  u.Name = "Ivan";
  u.AddRest.MaxDoc = 1.5;
  u.MaxDayMin = 90;
  u.MaxMonthMb = 0;
  u.SpeedNorm = 0.125;
  u.StatDay = {3'725'000, 1'572'864, 2048, 1'048'576'000, 1'572'864'000};
  // 90,000,000 ms is 90,000 s, shown as 25:00:00, because hours are not folded into days.
  u.StatMonth.TimeMs = 90'000'000;
  for (auto& day : u.Schedule) day.fill(1);
  u.Schedule[6][23] = 0;
  TemplateData d = Request();
  d.User = &u;
  d.StatDaysTable = "<tr><td>rows";
  EXPECT_EQ(Expand("%REST_DOC%|%REST_DAY_TIME%|%REST_MON_MB%|%REST_SPEED_NORM%", d).head, "1.5|90|0|0.125");
  EXPECT_EQ(Expand("%STAT_DAY_TIME%|%STAT_DAY_SEND%|%STAT_DAY_RECEIVED%|%STAT_DAY_MONEY_C%|%STAT_DAY_MONEY_R%", d).head,
            "1:02:05|1536 (1.5)|2 (0)|1|1.5");
  EXPECT_EQ(Expand("%STAT_MON_TIME%|%TABLE_STAT_DAYS%", d).head, "25:00:00|<tr><td>rows");

  // The work table opens with a header row of hours 0 to 23, then a row per day; an hour gets +
  // only when both the user and its group allow it, so Monday 3:00 (group) and Sunday 23:00 (user)
  // are the two minus signs among 168.
  const std::string table = Expand("%TABLE_WORK_TIME%", d).head;
  std::string header = "<tr><td>";
  for (int h = 0; h < 24; ++h) header += "<td>" + std::to_string(h);
  EXPECT_EQ(table.rfind(header, 0), 0u);
  const std::string monday = "<tr><td>" + LoadStr(455) + "<td>+<td>+<td>+<td>-<td>+";
  EXPECT_NE(table.find(monday), std::string::npos) << table;
  EXPECT_EQ(table.substr(table.size() - 10), "<td>+<td>-");  // Sunday 23:00
  EXPECT_EQ(std::count(table.begin(), table.end(), '+'), 7 * 24 - 2);

  u.GroupId = 99;  // without its group no hour is allowed
  const std::string none = Expand("%TABLE_WORK_TIME%", d).head;
  EXPECT_EQ(std::count(none.begin(), none.end(), '+'), 0);
  // Takes group 5 out of the shared records again so later tests do not find it.
  Records().RetireAllGroups();
}

}  // namespace
}  // namespace qv
