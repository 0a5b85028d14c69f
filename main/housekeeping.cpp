#include "main/housekeeping.h"

#include <algorithm>
#include <climits>
#include <exception>

#include "core/accounting.h"
#include "core/config/config_rules.h"
#include "core/config/config_values.h"
#include "core/fatal.h"
#include "core/live.h"
#include "core/logs.h"
#include "core/records.h"
#include "core/settings.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "platform/sync.h"
#include "proxy/connection.h"
#include "proxy/request_log.h"

namespace qv {
namespace {

constexpr int64_t kTicketSaveSeconds = 10;
// A client without sessions and connections goes after this many idle seconds.
constexpr int32_t kClientIdleSeconds = 5;

int32_t ClampToInt32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Elements move one place on; element 0, which connection threads add to,
// is taken with one exchange.
void ShiftHistory(t_speed_history& h) {
  for (size_t i = h.size() - 1; i > 1; --i) h[i].store(h[i - 1].load());
  h[1].store(h[0].exchange(-1));
}

// True when a day of the month equal to `day` lies in (from, to].
bool AccountingDayBetween(int64_t from, int64_t to, int32_t day) {
  // Any 31 days in a row hold every day of the month up to 28.
  const int64_t first = std::max(from + 1, to - 30);
  for (int64_t d = first; d <= to; ++d) {
    const time_t t = static_cast<time_t>(d * 86400);
    struct tm parts {};
    gmtime_r(&t, &parts);
    if (parts.tm_mday == day) return true;
  }
  return false;
}

// Ends the session at `index`: its line, its address out of the user's
// list, the record freed (its place left empty). Caller holds hMutexUsers.
void EndSession(t_client& client, size_t index) {
  LogSessionClose(client, static_cast<int>(index));
  t_session& s = *client.Sessions[index];
  if (s.User) {
    auto& ips = s.User->SessionIps;
    auto it = std::find(ips.begin(), ips.end(), client.Ip);
    if (it != ips.end()) ips.erase(it);
  }
  client.Sessions[index].reset();
  StatsChanged.store(true);
}

int32_t IdleClientOf(const t_session& s) {
  const tagGroupUsers* g = s.User ? FindGroup(s.User->GroupId) : nullptr;
  if (!g) g = FindGroup(0);
  return g ? g->IdleClient : 0;
}

}  // namespace

std::chrono::milliseconds Housekeeping::Timer() {
  using std::chrono::milliseconds;
  if (running_) return milliseconds(10);
  running_ = true;
  milliseconds next(1000);
  int step = 3;
  try {
    if (tickBase_ == 0) tickBase_ = PerfCounter();
    step = 4;
    const int64_t now = PerfCounter();
    const int64_t seconds = ElapsedMs(now, tickBase_) / 1000;
    if (seconds > 0) {
      step = 5;
      tickBase_ += seconds * PerfFrequency;
      Second(now, seconds);
    } else if (seconds < 0) {
      tickBase_ = now;  // a counter that went back (a test clock) starts afresh
    }
    // After the second's work, which marks the tree dirty: its repaint comes
    // with the second, not with the next wake-up a second later.
    step = 2;
    if (timerHook_) next = timerHook_();
    next = std::min(next, UntilPastNextSecond(tickBase_));
  } catch (...) {
    running_ = false;
    ReportException(std::current_exception(), "Main", step);
    return milliseconds(1000);
  }
  running_ = false;
  return next;
}

void Housekeeping::Second(int64_t now, int64_t seconds) {
  status_ = BuildStatusText();
  if (secondHook_) secondHook_();
  const bool newDay = CheckDayChange();
  ShiftSpeedHistory();
  if (shiftHook_) shiftHook_(newDay);
  ClientPass(now, seconds);
  Live().TreeDirty.store(true);  // idle times move on: repainted on the next event
  ticketSaveSeconds_ += seconds;
  if (ticketSaveSeconds_ >= kTicketSaveSeconds) {
    ticketSaveSeconds_ = 0;
    SaveAllTickets();
  }
  // Changes an Apply left to write, or a file that lost its configuration.
  WriteOwedProfile(kIniFile);
}

std::string Housekeeping::BuildStatusText() const {
  size_t sessions = 0, conns = 0;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    for (const auto& c : Live().ClientsList) sessions += c->Sessions.size();
    conns = Live().ConnList.size();
  }
  int64_t sum = 0, k = 0;
  const auto& total = Records().TotalSpeedHistory;
  for (size_t i = 1; i < total.size(); ++i) {
    const int32_t v = total[i].load();
    if (v == -1) continue;
    sum += v;
    ++k;
  }
  std::string text = std::to_string(sessions) + LoadStr(29) + std::to_string(conns) + LoadStr(30);
  if (k > 0)
    text += LoadStr(31) + FloatToStr2(static_cast<double>(sum) / (static_cast<double>(k) * 1024.0)) + LoadStr(32);
  return text;
}

bool Housekeeping::CheckDayChange() {
  const int64_t tUs = LocalNowUs();
  const int64_t t = tUs / 1'000'000;
  const int64_t today = LocalDay(t);
  if (!lastDate_ || *lastDate_ >= today) {
    // The first check, or the clock set back: no roll-over.
    lastDate_ = today;
    return false;
  }
  const int64_t last = *lastDate_;
  lastDate_ = today;
  const int64_t q = PerfCounter();
  // The check may come a little after midnight (a busy machine): a request
  // still running is split at midnight itself, not at the check, to the
  // microsecond, so the new day's part starts at 00:00:00 and not a second on.
  const int64_t midnightUs = LocalDayStart(today) * 1'000'000;
  const int64_t split = q - std::max<int64_t>(tUs - midnightUs, 0) * PerfFrequency / 1'000'000;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    for (const auto& client : Live().ClientsList) {
      for (size_t i = 0; i < client->Sessions.size(); ++i) {
        t_session* s = client->Sessions[i].get();
        if (!s) continue;
        for (TProxyThread* c : s->Conns) {
          const int64_t at = std::max(split, c->StartTick.load());
          c->EndTick.store(at);
          c->EndTime.store((tUs - (q - at) * 1'000'000 / PerfFrequency) / 1'000'000);
          LogRequest(*c);
          c->StartTick.store(at);
          c->EndTick.store(at);
        }
        // The session's line goes to the day that ended, even when the
        // session was idle at midnight: a restart rebuilds each day's
        // counters from that day's lines.
        LogSessionClose(*client, static_cast<int>(i), LocalDayStart(today) - 1);
      }
    }
    const bool monthToo = AccountingDayBetween(last, today, Settings()->AccountingDay());
    for (const auto& u : Records().UsersList) {
      // A mailing at 00:00 comes after this and reports the day that ended.
      u->ClosedDay = u->StatDay;
      u->ClosedMonth = u->StatMonth;
      u->ClosedDate = last;
      u->ClosedAt = t;
      u->StatDay = t_counters{};
      if (monthToo) u->StatMonth = t_counters{};
    }
  }
  StatsChanged.store(true);
  PurgeOldLogs();
  return true;
}

void Housekeeping::ShiftSpeedHistory() {
  SharedRecords& r = Records();
  // The lists are walked under the lock (a user may be added meanwhile);
  // the histories themselves are atomics.
  RecursiveGuard lock(r.hMutexUsers);
  for (const auto& u : r.UsersList)
    if (!u->Deleted) ShiftHistory(u->SpeedHistory);
  for (const auto& g : r.GroupsList)
    if (!g->Deleted) ShiftHistory(g->SpeedHistory);
  ShiftHistory(r.TotalSpeedHistory);
}

void Housekeeping::ClientPass(int64_t now, int64_t seconds) {
  RecursiveGuard lock(Records().hMutexUsers);
  auto& clients = Live().ClientsList;
  for (auto& owned : clients) {
    t_client& client = *owned;
    if (client.Sessions.empty() && client.ConnCount == 0 && client.UserlessConns.empty() &&
        (client.IdleSeconds < 0 || client.IdleSeconds >= kClientIdleSeconds)) {
      owned.reset();
      StatsChanged.store(true);
      continue;
    }
    if (client.IdleSeconds >= 0)
      client.IdleSeconds = client.ConnCount > 0 ? 0 : ClampToInt32(client.IdleSeconds + seconds);
    for (size_t i = 0; i < client.Sessions.size(); ++i) {
      t_session& s = *client.Sessions[i];
      if (!s.Conns.empty()) {
        if (client.IdleSeconds >= 0) client.IdleSeconds = 0;
        AccountTime(s, tickBase_);
        continue;
      }
      const int32_t idleLimit = IdleClientOf(s);
      // A counter behind LastTick (never on the real clock) counts as no idle time.
      const int64_t idle = s.LastTick == 0 ? idleLimit : std::max<int64_t>(0, ElapsedMs(now, s.LastTick) / 1000);
      if (idle >= idleLimit || s.CloseRequest) {
        EndSession(client, i);
      } else if (idle < client.IdleSeconds) {
        client.IdleSeconds = ClampToInt32(idle);
      }
    }
    auto& sessions = client.Sessions;
    sessions.erase(std::remove(sessions.begin(), sessions.end(), nullptr), sessions.end());
  }
  clients.erase(std::remove(clients.begin(), clients.end(), nullptr), clients.end());
}

void CloseAllSessions() {
  RecursiveGuard lock(Records().hMutexUsers);
  auto& clients = Live().ClientsList;
  for (auto& client : clients)
    for (size_t i = 0; i < client->Sessions.size(); ++i) LogSessionClose(*client, static_cast<int>(i));
  clients.clear();
}

}  // namespace qv
