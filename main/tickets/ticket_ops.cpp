#include "main/tickets/ticket_ops.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "core/accounting.h"
#include "core/config/config_rules.h"
#include "core/logs.h"
#include "core/monitor.h"
#include "core/settings.h"
#include "core/statlog.h"
#include "core/timeutil.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace qv {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Record units of one typed unit of the item.
int64_t UnitsPerTyped(int item) {
  switch (item) {
    case kItemBytesOut:
    case kItemBytesIn: return Settings()->BytesPerMb();
    case kItemTime: return 60 * 1000;
    default: return Settings()->BytesPerMb() * 1000;
  }
}

std::optional<int64_t> Fits(__int128 v) {
  if (v > kMax || v < std::numeric_limits<int64_t>::min()) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Digits only, at least one; nothing else.
std::optional<int64_t> Digits(std::string_view s) {
  if (s.empty() || s.size() > 12) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "h:mm:ss" or "h:mm" (minutes and seconds below 60) in ms.
std::optional<int64_t> ParseHms(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  const size_t c1 = s.find(':');
  const size_t c2 = s.find(':', c1 + 1);
  const auto h = Digits(s.substr(0, c1));
  const auto m = Digits(s.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1));
  const auto sec = c2 == std::string_view::npos ? std::optional<int64_t>(0) : Digits(s.substr(c2 + 1));
  if (!h || !m || !sec || *m > 59 || *sec > 59) return std::nullopt;
  return Fits(static_cast<__int128>(*h) * 3'600'000 + *m * 60'000 + *sec * 1000);
}

}  // namespace

const char* TicketEventText(int kind) {
  switch (kind) {
    case kOpenTicket: return "OPEN_TICKET";
    case kCloseTicket: return "CLOSE_TICKET";
    default: return "ADD_TICKET";
  }
}

int64_t& TicketItemOf(t_counters& c, int item) {
  switch (item) {
    case kItemBytesOut: return c.BytesOut;
    case kItemBytesIn: return c.BytesIn;
    case kItemTime: return c.TimeMs;
    case kItemMoney: return c.Money;
    default: return c.MoneyNat;
  }
}

int64_t TicketItemOf(const t_counters& c, int item) { return TicketItemOf(const_cast<t_counters&>(c), item); }

std::optional<int64_t> TicketUnits(int item, double typed) {
  // In hundredths, so 1.5 MB and 0.29 minutes come out exact.
  if (!(std::fabs(typed) < 9e16)) return std::nullopt;
  const __int128 cents = std::llround(typed * 100.0);
  return Fits(cents * UnitsPerTyped(item) / 100);
}

std::optional<int64_t> ParseTicketAmount(int item, std::string_view text) {
  if (item == kItemTime && text.find(':') != std::string_view::npos) return ParseHms(text);
  const auto typed = EditTextToFloat(text);
  if (!typed) return std::nullopt;
  return TicketUnits(item, *typed);
}

std::string FormatTicketItem(int item, int64_t v) {
  switch (item) {
    case kItemBytesOut:
    case kItemBytesIn: return FormatTraffic(kUnitMb, false, v);
    case kItemTime: return MsToHms(v);
    default: return FormatMoney(v);
  }
}

double TicketDateTime(int64_t localSeconds) {
  const int64_t day = statlog::DayOfLocalSeconds(localSeconds);
  return statlog::DateTimeOf(day, (localSeconds - (day - statlog::kUnixEpochDay) * 86400) * 1000);
}

int64_t LocalSecondsOfDateTime(double dateTime) {
  const statlog::Moment m = statlog::MomentOf(dateTime);
  return (m.Day - statlog::kUnixEpochDay) * 86400 + m.Ms / 1000;
}

std::string FormatTicketStamp(double dateTime) {
  const statlog::Moment m = statlog::MomentOf(dateTime);
  const statlog::Date d = statlog::DateOf(m.Day);
  const int64_t s = m.Ms / 1000;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%02d, %02d:%02d:%02d, ", d.Day, d.Month, d.Year % 100,
                static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
  return buf;
}

std::string FormatTicketMonitorLine(int kind, std::string_view login, double now) {
  return std::string(TicketEventText(kind)) + ", " + LogField(login) + ", " + FormatTicketStamp(now);
}

std::string FormatTicketLogLine(int kind, std::string_view login, double now, const t_ticket& t) {
  std::string line = FormatTicketMonitorLine(kind, login, now) + FormatTicketStamp(t.DateOpen) +
                     FormatTicketStamp(t.DateModified);
  const auto n = [](int64_t v) { return std::to_string(v); };
  // The two separators after the bought money items carry no blank.
  line += n(t.Set.BytesOut) + ", " + n(t.Set.BytesIn) + ", " + n(t.Set.TimeMs) + ", " + n(t.Set.Money) + "," +
          n(t.Set.MoneyNat) + "," + n(t.Cur.BytesOut) + ", " + n(t.Cur.BytesIn) + ", " + n(t.Cur.TimeMs) + ", " +
          n(t.Cur.Money) + ", " + n(t.Cur.MoneyNat) + ", ";
  return line;
}

std::string TicketLogPath() { return LogDir() + "/Quorvane.lgt"; }

TicketCopy CopyTicket(const t_user& user) {
  RecursiveGuard lock(Records().hMutexUsers);
  return {user.Login, user.Name, user.AddRest.Ticket, user.PrepaidTicket, TicketRemains(user)};
}

void LogTicketEvent(int kind, const t_user& user, double now) {
  const TicketCopy copy = CopyTicket(user);
  AddMonitorLine(FormatTicketMonitorLine(kind, copy.Login, now));
  const std::string path = TicketLogPath(), line = FormatTicketLogLine(kind, copy.Login, now, copy.Ticket);
  // The only record of the event besides the monitor: never lost unsaid.
  if (!AppendLogLine(path, line))
    WriteErrorLine("Quorvane: not written to " + text::ForTerminal(path) + ": " + text::ForTerminal(line));
}

TicketApplyOutcome ApplyTicket(t_user& user, const TicketAmounts& amounts, bool replace, int64_t localNow,
                               std::string_view file) {
  TicketApplyOutcome out;
  TicketAmounts next{};
  bool opening = false;
  {
    // Only this thread changes Set; the lock keeps the read whole.
    RecursiveGuard lock(Records().hMutexUsers);
    const t_ticket& t = user.PrepaidTicket;
    opening = !t.HasTicket;
    for (int i = 0; i < kTicketItems; ++i) {
      const int64_t base = replace || opening ? 0 : TicketItemOf(t.Set, i);
      const __int128 sum = static_cast<__int128>(base) + amounts[i];
      if (sum < 0 || sum > kMax) {
        out.Result = TicketApplyResult::kTooLarge;
        out.Item = i;
        return out;
      }
      next[i] = static_cast<int64_t>(sum);
    }
  }
  int32_t id = 0;
  if (opening) {
    // The number is on disk before it is given, so a restart never gives it again.
    // Numbers are never given twice, so the last one ends the numbering.
    const int64_t n = CurIdTicket().load() + 1;
    if (n > std::numeric_limits<int32_t>::max()) {
      out.Result = TicketApplyResult::kNoNumberLeft;
      return out;
    }
    if (!WriteSysStr("CurIdTicket", std::to_string(n), file)) {
      WriteErrorLine("Quorvane: CurIdTicket=" + std::to_string(n) + " not written to " + text::ForTerminal(file) +
                     ": no ticket opened");
      out.Result = TicketApplyResult::kNumberFailed;
      return out;
    }
    CurIdTicket().store(n);
    id = static_cast<int32_t>(n);
    out.Kind = kOpenTicket;
  }
  const double now = TicketDateTime(localNow);
  std::string login;
  t_ticket saved;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    t_ticket& t = user.PrepaidTicket;
    if (opening) {
      t.HasTicket = 1;
      t.TicketId = id;
      t.DateOpen = now;
      user.TicketKeyOwed = 0;  // the key gets the new ticket
    }
    t.DateModified = now;
    for (int i = 0; i < kTicketItems; ++i) TicketItemOf(t.Set, i) = next[i];
    login = user.Login;
    saved = t;
  }
  if (!SaveTicket(login, saved, file)) out.Result = TicketApplyResult::kSaveFailed;
  LogTicketEvent(out.Kind, user, now);
  return out;
}

bool CloseTicket(t_user& user, int64_t localNow, std::string_view file) {
  LogTicketEvent(kCloseTicket, user, TicketDateTime(localNow));
  std::string login;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    user.PrepaidTicket = t_ticket{};
    // Owed until the key is gone: the periodic save removes it when this
    // write fails, else the ticket would come back open at the next start.
    user.TicketKeyOwed = 1;
    login = user.Login;
  }
  if (!SaveTicket(login, t_ticket{}, file)) return false;
  RecursiveGuard lock(Records().hMutexUsers);
  if (!user.PrepaidTicket.HasTicket) user.TicketKeyOwed = 0;
  return true;
}

}  // namespace qv
