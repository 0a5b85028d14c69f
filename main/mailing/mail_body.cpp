#include "main/mailing/mail_body.h"

#include <array>
#include <fstream>
#include <iterator>

#include "core/accounting.h"
#include "core/settings.h"
#include "core/statlog.h"
#include "core/timeutil.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace qv {
namespace {

enum Placeholder {
  kLogin, kDisplName, kStartDate, kEndDate, kCurDate, kCurTime, kTimeDay, kTimeMonth,
  kSendDayBt, kSendDayKb, kSendDayMb, kSendDay, kSendMonthBt, kSendMonthKb, kSendMonthMb, kSendMonth,
  kRecvDayBt, kRecvDayKb, kRecvDayMb, kRecvDay, kRecvMonthBt, kRecvMonthKb, kRecvMonthMb, kRecvMonth,
  kMoneyCurrDay, kMoneyCurrMonth, kMoneyRoublDay, kMoneyRoublMonth, kAdminName, kAdminEmail, kCount
};

// In the order they are tried at each position: a name that is the start
// of a longer one comes after it.
constexpr std::array<std::string_view, kCount> kNames = {
    "%LOGIN",           "%DISPL_NAME",       "%START_DATE",        "%END_DATE",
    "%CUR_DATE",        "%CUR_TIME",         "%TIME_DAY",          "%TIME_MONTH",
    "%SEND_DAY_BT",     "%SEND_DAY_KB",      "%SEND_DAY_MB",       "%SEND_DAY",
    "%SEND_MONTH_BT",   "%SEND_MONTH_KB",    "%SEND_MONTH_MB",     "%SEND_MONTH",
    "%RECEIVED_DAY_BT", "%RECEIVED_DAY_KB",  "%RECEIVED_DAY_MB",   "%RECEIVED_DAY",
    "%RECEIVED_MONTH_BT", "%RECEIVED_MONTH_KB", "%RECEIVED_MONTH_MB", "%RECEIVED_MONTH",
    "%MONEY_CURR_DAY",  "%MONEY_CURR_MONTH", "%MONEY_ROUBL_DAY",   "%MONEY_ROUBL_MONTH",
    "%ADMIN_NAME",      "%ADMIN_EMAIL",
};

// The four traffic units of each byte counter, in the table's order.
constexpr int kUnits[] = {kUnitBytes, kUnitKb, kUnitMb, kUnitKbMb};

int64_t LocalDayOf(int64_t local) { return statlog::DayOfLocalSeconds(local) - statlog::kUnixEpochDay; }

std::string DayText(int64_t day) { return FormatLocalDate(day * 86400); }

std::string Value(int p, const MailUser& u, int64_t local, const MailPeriod& period, const SysSettings& s) {
  if (p >= kSendDayBt && p <= kRecvMonth) {
    const int block = (p - kSendDayBt) / 4;
    const t_counters& c = (block % 2 == 0) ? u.StatDay : u.StatMonth;
    const int64_t bytes = block < 2 ? c.BytesOut : c.BytesIn;
    return FormatTraffic(kUnits[(p - kSendDayBt) % 4], true, bytes);
  }
  switch (p) {
    case kLogin: return u.Login;
    case kDisplName: return u.Name;
    case kStartDate: return DayText(period.Start);
    case kEndDate: return DayText(period.End);
    case kCurDate: return FormatLocalDate(u.FiguresAt ? u.FiguresAt : local);
    case kCurTime: return FormatLocalTime(u.FiguresAt ? u.FiguresAt : local);
    case kTimeDay: return MsToHms(u.StatDay.TimeMs);
    case kTimeMonth: return MsToHms(u.StatMonth.TimeMs);
    case kMoneyCurrDay: return FormatMoney(u.StatDay.Money);
    case kMoneyCurrMonth: return FormatMoney(u.StatMonth.Money);
    case kMoneyRoublDay: return FormatMoney(u.StatDay.MoneyNat);
    case kMoneyRoublMonth: return FormatMoney(u.StatMonth.MoneyNat);
    case kAdminName: return s.NameAdmin;
    case kAdminEmail: return s.EMailAdmin;
    default: return {};
  }
}

bool ReadWhole(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

// A login that could name a file outside the folder takes the default.
bool UsableAsFileName(const std::string& login) {
  return !login.empty() && login[0] != '.' && login.find('/') == std::string::npos &&
         login.find('\0') == std::string::npos;
}

}  // namespace

MailUser CopyMailUser(const t_user& user, int64_t local) {
  MailUser m;
  m.Login = user.Login;
  m.Name = user.Name;
  m.PostEmail = user.PostEmail;
  m.PostDaily = user.PostDaily;
  m.PostMonthly = user.PostMonthly;
  m.Deleted = user.Deleted != 0;
  if (user.ClosedDate == LetterPeriod(local, Settings()->AccountingDay()).End) {
    m.StatDay = user.ClosedDay;
    m.StatMonth = user.ClosedMonth;
    m.FiguresAt = user.ClosedAt;
  } else {
    m.StatDay = user.StatDay;
    m.StatMonth = user.StatMonth;
    m.FiguresAt = LocalNow();
  }
  return m;
}

MailPeriod LetterPeriod(int64_t local, int accountingDay) {
  const int64_t secondOfDay = ((local % 86400) + 86400) % 86400;
  int64_t end = LocalDayOf(local);
  if (secondOfDay < 60) --end;  // made at 00:00: the day that has just ended
  const statlog::Date e = statlog::DateOf(end + statlog::kUnixEpochDay);
  statlog::Date start{e.Year, e.Month, accountingDay};
  if (accountingDay > e.Day && --start.Month == 0) {
    start.Month = 12;
    --start.Year;
  }
  return {statlog::DayOf(start) - statlog::kUnixEpochDay, end};
}

std::string ExpandMailTemplate(std::string_view text, const MailUser& user, int64_t local) {
  text = text.substr(0, text.find('\0'));
  const auto settings = Settings();
  const MailPeriod period = LetterPeriod(local, settings->AccountingDay());
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    bool matched = false;
    if (text[pos] == '%') {
      for (int p = 0; p < kCount; ++p) {
        const std::string_view name = kNames[static_cast<size_t>(p)];
        if (pos + name.size() > text.size() || !text::SameText(text.substr(pos, name.size()), name)) continue;
        out += Value(p, user, local, period, *settings);
        pos += name.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += text[pos++];
  }
  return out;
}

std::string BuildMailBody(const MailUser& user, int64_t local) {
  const std::string forms = paths::ExeDir() + "/Forms/";
  std::string text;
  // File names cross to the system as UTF-8, as the administrator types them.
  const bool own = UsableAsFileName(user.Login) && ReadWhole(forms + text::Cp1251ToUtf8(user.Login) + ".fem", text);
  if (!own && !ReadWhole(forms + "default.fem", text)) return {};
  return ExpandMailTemplate(text, user, local);
}

}  // namespace qv
