/*
 * Expands the HTML templates under wwwroot for the proxy's own pages: FillTemplate reads the file,
 * gathers the host, path, local time and the connection's user, and ExpandTemplate replaces each
 * case-blind %NAME% variable through Value. The text before %CONTENT% goes to the head and the
 * rest to the tail, so the caller can put its message between them. The day-statistics table is
 * read from the session logs before the users lock is taken. Every other user field is read while
 * that lock is held.
 */
#include "proxy/http/templates.h"

#include <time.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/accounting.h"
#include "core/config/config_values.h"
#include "core/settings.h"
#include "core/statistics.h"
#include "core/statlog.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "proxy/connection.h"

namespace qv {
namespace {

// Each value is the index of its name in kVarNames, and kVarCount sizes that array, so the two
// must stay in the same order.
enum Var {
  kContent, kCurDate, kCurTime, kUserName, kUserLogin, kHost, kUrl, kRestDoc, kRestDayTime,
  kRestDayMb, kRestMonTime, kRestMonMb, kRestSpeedNorm, kRestSpeedEx, kTableWorkTime,
  kStatDayTime, kStatDaySend, kStatDayReceived, kStatDayMoneyC, kStatDayMoneyR, kStatMonTime,
  kStatMonSend, kStatMonReceived, kStatMonMoneyC, kStatMonMoneyR, kTableStatDays, kVarCount
};

// In the order they are tried at each position.
constexpr std::array<std::string_view, kVarCount> kVarNames = {
    "%CONTENT%",          "%CUR_DATE%",        "%CUR_TIME%",          "%USER_NAME%",
    "%USER_LOGIN%",       "%HOST%",            "%URL%",               "%REST_DOC%",
    "%REST_DAY_TIME%",    "%REST_DAY_MB%",     "%REST_MON_TIME%",     "%REST_MON_MB%",
    "%REST_SPEED_NORM%",  "%REST_SPEED_EX%",   "%TABLE_WORK_TIME%",   "%STAT_DAY_TIME%",
    "%STAT_DAY_SEND%",    "%STAT_DAY_RECEIVED%", "%STAT_DAY_MONEY_C%", "%STAT_DAY_MONEY_R%",
    "%STAT_MON_TIME%",    "%STAT_MON_SEND%",   "%STAT_MON_RECEIVED%", "%STAT_MON_MONEY_C%",
    "%STAT_MON_MONEY_R%", "%TABLE_STAT_DAYS%",
};

constexpr int kDayNameText = 455;  // Monday; Sunday is 461
constexpr int kStatHeadTexts[] = {478, 479, 480, 481, 482};

// Shortest general form, up to 15 significant digits, with ".".
std::string General(double v) {
  char buf[64];
  // Precision 15 in general format gives 0.1 as "0.1" and 1e20 as "1e+20", since its exponent
  // reaches the precision; 64 bytes hold any such result.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
  return std::string(buf, r.ptr);
}

// The first row numbers the hours 0 to 23, and then one row follows for each day, named by string
// 455 plus its index.
std::string WorkTimeTable(const t_user& u) {
  const tagGroupUsers* group = FindGroup(u.GroupId);
  std::string out = "<tr><td>";
  for (int h = 0; h < 24; ++h) out += "<td>" + std::to_string(h);
  for (size_t d = 0; d < 7; ++d) {
    out += "<tr><td>" + LoadStr(kDayNameText + static_cast<int>(d));
    for (size_t h = 0; h < 24; ++h)
      out += (group && u.Schedule[d][h] && group->Schedule[d][h]) ? "<td>+" : "<td>-";
  }
  return out;
}

// The user's rows per day of the accounting month so far, read from the
// session logs (without the users lock).
std::string StatDaysTable(const t_user* user, int64_t local) {
  const auto t = [](int i) { return LoadStr(kStatHeadTexts[i]); };
  std::string out = "<tr><td>" + t(0) + "</td><td>" + t(1) + "</td><td>" + t(2) + " </td><td>" + t(3) +
                    " </td><td>" + t(4) + " </td></tr>";
  const int64_t today = statlog::DayOfLocalSeconds(local);
  statlog::Date first = statlog::DateOf(today);
  const int b = Settings()->AccountingDay();
  // The accounting month starts on day b of this month, or of the previous one when today comes
  // before it. On 3 March with b = 10 it starts on 10 February; in January the month wraps to
  // December of the year before.
  if (first.Day < b && --first.Month == 0) {
    first.Month = 12;
    --first.Year;
  }
  first.Day = b;
  // Adding 86400 keeps the remainder non-negative for times before the epoch. For local = 90061
  // the result is 3661 s, which is 3661000 ms.
  const int64_t msOfDay = (local % 86400 + 86400) % 86400 * 1000;
  std::vector<st> rows;
  ReadDaysStat(StatWho{1, user, nullptr}, rows, statlog::DateTimeOf(statlog::DayOf(first)),
               statlog::DateTimeOf(today, msOfDay));
  for (const st& r : rows) {
    out += "<tr><td>" + HtmlEscape(r.Name) + "<td>" + MsToHms(r.TimeMs) + "<td>" +
           FormatTraffic(kUnitKbMb, true, r.BytesOut) + "<td>" + FormatTraffic(kUnitKbMb, true, r.BytesIn) +
           "<td>" + FloatToStr2(r.Share);
  }
  return out;
}

// Every variable from %USER_NAME% onward reads the user, except %HOST% and %URL%. %CONTENT% and
// the current date and time need no user.
bool NeedsUser(int v) {
  return v >= kUserName && v != kHost && v != kUrl;
}

std::string Value(int v, const TemplateData& d) {
  const t_user* u = d.User;
  const auto traffic = [](int64_t bytes) { return FormatTraffic(kUnitKbMb, true, bytes); };
  switch (v) {
    case kCurDate: return FormatLocalDate(d.LocalTime);
    case kCurTime: return FormatLocalTime(d.LocalTime);
    case kUserName: return HtmlEscape(u->Name);
    case kUserLogin: return HtmlEscape(u->Login);
    case kHost: return HtmlEscape(d.Host);
    case kUrl: return HtmlEscape(text::FromUtf8IfWhole(d.Path));  // an FTP server's folder may be UTF-8
    case kRestDoc: return General(u->AddRest.MaxDoc);
    case kRestDayTime: return General(u->MaxDayMin);
    case kRestDayMb: return General(u->MaxDayMb);
    case kRestMonTime: return General(u->MaxMonthMin);
    case kRestMonMb: return General(u->MaxMonthMb);
    case kRestSpeedNorm: return General(u->SpeedNorm);
    case kRestSpeedEx: return General(u->SpeedEx);
    case kTableWorkTime: return WorkTimeTable(*u);
    case kStatDayTime: return MsToHms(u->StatDay.TimeMs);
    case kStatDaySend: return traffic(u->StatDay.BytesOut);
    case kStatDayReceived: return traffic(u->StatDay.BytesIn);
    case kStatDayMoneyC: return FormatMoney(u->StatDay.Money);
    case kStatDayMoneyR: return FormatMoney(u->StatDay.MoneyNat);
    case kStatMonTime: return MsToHms(u->StatMonth.TimeMs);
    case kStatMonSend: return traffic(u->StatMonth.BytesOut);
    case kStatMonReceived: return traffic(u->StatMonth.BytesIn);
    case kStatMonMoneyC: return FormatMoney(u->StatMonth.Money);
    case kStatMonMoneyR: return FormatMoney(u->StatMonth.MoneyNat);
    case kTableStatDays: return d.StatDaysTable;
    default: return "";
  }
}

bool ReadWhole(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

}  // namespace

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

bool ExpandTemplate(std::string_view text, const TemplateData& data, std::string& head,
                    std::string* tail) {
  head.clear();
  if (tail) tail->clear();
  std::string* out = &head;
  size_t pos = 0;
  while (pos < text.size()) {
    // Each variable in turn at the moving position; then one plain byte.
    for (int v = 0; v < kVarCount; ++v) {
      const std::string_view name = kVarNames[static_cast<size_t>(v)];
      if (pos + name.size() > text.size() || !text::SameText(text.substr(pos, name.size()), name))
        continue;
      pos += name.size();
      if (v == kContent) {
        // From here on, expanded text goes to the tail. Later %CONTENT% variables only switch to
        // it again.
        if (tail) out = tail;  // without a tail the variable just disappears
        continue;
      }
      // Returning here leaves partial output behind; FillTemplate clears it before reporting that
      // a user is needed.
      if (NeedsUser(v) && !data.User) return true;
      *out += Value(v, data);
    }
    // When no variable matched at this position, one byte is copied as it stands and the variables
    // are tried again at the next position.
    if (pos < text.size()) *out += text[pos++];
  }
  return false;
}

bool FillTemplate(TProxyThread& c, const std::string& name, std::string& head, std::string* tail) {
  head.clear();
  if (tail) tail->clear();
  std::string text;
  // An unreadable file gives false with an empty head and tail, so the caller's page goes without
  // a frame.
  if (!ReadWhole(paths::ExeDir() + "/wwwroot/" + name, text)) return false;
  TemplateData data;
  data.Host = c.GetHost();
  data.Path = c.Path;
  data.LocalTime = LocalNow();
  // The session and its user are this thread's to read; the logs are read
  // before the users lock is taken.
  const t_user* user = c.Session ? c.Session->User : nullptr;
  // The table is built only when there is a user and the template names the variable, so the
  // session logs are not read for other pages.
  if (user && text::FindText(text, kVarNames[kTableStatDays]) != std::string::npos)
    data.StatDaysTable = StatDaysTable(user, data.LocalTime);
  // The lock stays held through the expansion because Value reads the user's limits and
  // statistics.
  RecursiveGuard lock(Records().hMutexUsers);
  data.User = user;
  if (!ExpandTemplate(text, data, head, tail)) return false;
  // True means the template needs a user the connection lacks; the caller then builds a login page
  // instead.
  head.clear();
  if (tail) tail->clear();
  return true;
}

}  // namespace qv
