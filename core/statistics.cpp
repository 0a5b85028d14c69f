/*
 * Turns the daily session and request logs into per-user counters and into display rows. A
 * Selector built from a StatWho decides which lines count. ReadLog streams each day's file line by
 * line through a callback. Rows are collected in a vector, with a text map from key to position,
 * so they keep their order of first appearance. Finish then appends the rows with their shares,
 * followed by the total row. RecalcStatistics reads every file first and touches the users'
 * counters only afterwards, under hMutexUsers. The atomic g_rebuilding lets only one rebuild run
 * at a time.
 */
#include "core/statistics.h"

#include <cstdio>
#include <string>
#include <unordered_map>

#include "core/config/config_values.h"
#include "core/live.h"
#include "core/settings.h"
#include "core/statlog.h"
#include "core/strings.h"
#include "platform/text.h"

namespace qv {
namespace {

using namespace statlog;

// A transparent hash together with std::equal_to<> lets find() take a string_view directly, so no
// std::string is built for each log line looked up.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// The namer is atomic so that the window can install one while a reader on another thread loads
// it.
std::atomic<StatRowNamer> g_namer{&DefaultStatRowName};
std::atomic<bool> g_rebuilding{false};

// A do-nothing progress for callers that pass none. Each thread has its own, so its state is never
// shared.
StatProgress& Quiet() {
  thread_local StatProgress none;
  return none;
}

// Which lines a reader takes, fixed when it starts: the logins are copied
// under the users lock, so a connection thread may read too.
class Selector {
 public:
  // A user or group kind without its pointer becomes kind -1, for which Takes refuses every line.
  explicit Selector(const StatWho& who) : kind_(who.Kind) {
    RecursiveGuard lock(Records().hMutexUsers);
    if (kind_ == 1) {
      if (who.User) login_ = who.User->Login;
      else kind_ = -1;
    } else if (kind_ == 2) {
      if (!who.Group) {
        kind_ = -1;
        return;
      }
      group_ = who.Group->Id;
      // The first user of a login decides, deleted users included.
      for (const auto& u : Records().UsersList) groupOf_.try_emplace(u->Login, u->GroupId);
    }
  }
  // Whether a session line may be taken, from its login field alone: the
  // one user's window skips the others' lines without parsing them.
  bool MayTakeSession(std::string_view line) const {
    if (kind_ == 3) return true;
    // Only the first two fields are split, and the second one is taken as the login.
    std::string_view head[2];
    SplitLogFields(line, head, 2);
    return Takes(head[1]);
  }
  bool Takes(std::string_view login) const {
    switch (kind_) {
      case 1: return login == login_;
      case 2: {
        auto it = groupOf_.find(login);
        return it != groupOf_.end() && it->second == group_;
      }
      case 3: return true;
      default: return false;
    }
  }

 private:
  int kind_;
  std::string login_;
  uint32_t group_ = 0;
  TextMap<uint32_t> groupOf_;
};

// Reads the lines of one log file; false when it does not open.
template <class OnLine>
bool ReadLog(const std::string& path, StatProgress& progress, OnLine&& onLine) {
  LogFile file(path);
  if (!file.IsOpen()) return false;
  progress.File(path, file.Size());
  LineReader reader([&file](char* buf, size_t room) { return file.Read(buf, room); },
                    [&progress](size_t n) { progress.Block(static_cast<int64_t>(n)); });
  std::string_view line;
  while (reader.Next(line))
    if (!onLine(line)) break;
  return true;
}

int64_t SizeOfLogs(int64_t first, int64_t last, std::string (*pathOf)(int64_t)) {
  int64_t total = 0;
  // Both ends are included. When first > last, the total is 0.
  for (int64_t day = first; day <= last; ++day) AddTo(total, FileSize(pathOf(day)));
  return total;
}

void AddRow(st& row, int64_t timeMs, int64_t bytesIn, int64_t bytesOut) {
  AddTo(row.TimeMs, timeMs);
  AddTo(row.BytesIn, bytesIn);
  AddTo(row.BytesOut, bytesOut);
}

bool Empty(const st& row) { return row.TimeMs == 0 && row.BytesIn == 0 && row.BytesOut == 0; }

// Shares of the rows, then the rows and the total row onto the list.
void Finish(std::vector<st>& rows, st total, std::vector<st>& list) {
  // A share is the percentage of incoming bytes. Example: 250 of 1000 gives 25.0. When the total
  // is zero, every share is 0.
  for (st& r : rows)
    r.Share = total.BytesIn != 0 ? static_cast<double>(r.BytesIn) / static_cast<double>(total.BytesIn) * 100.0 : 0.0;
  total.Name = LoadStr(kStatTotalText);
  total.Share = 100;
  list.reserve(list.size() + rows.size() + 1);
  for (st& r : rows) list.push_back(std::move(r));
  list.push_back(std::move(total));
}

// A login that may become a new user: one the configuration could hold.
bool UsableNewLogin(std::string_view login) {
  // Control characters (below 0x20, and DEL) rule a login out before the configuration's own name
  // check.
  for (unsigned char c : login)
    if (c < 0x20 || c == 0x7F) return false;
  return NameRefusal(login) == nullptr;
}

t_user* FindUser(std::string_view login) {
  // The comparison is case-blind, unlike the byte-exact totals index. Logins that differ only in
  // case are summed separately and may then land on one user.
  for (const auto& u : Records().UsersList)
    if (text::SameText(u->Login, login)) return u.get();
  return nullptr;
}

// What the session logs hold per login, before it is applied.
struct LoginTotals {
  std::string Login;
  t_counters Period;
  t_counters Today;
};

}  // namespace

std::string DefaultStatRowName(int64_t day, int hour) {
  const Date d = DateOf(day);
  char buf[48];
  if (hour <= 0)
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", d.Day, d.Month, d.Year);
  else
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %d:00:00", d.Day, d.Month, d.Year, hour);
  return buf;
}

void SetStatRowNamer(StatRowNamer namer) { g_namer.store(namer ? namer : &DefaultStatRowName); }

bool RecalcStatistics(int mode, StatProgress* progress, double rangeStart, double rangeEnd) {
  if (mode < 0 || mode > 2) return false;
  // exchange returns the previous flag. When it was already true, another rebuild owns it, and
  // this call returns without touching the flag. From here on, Done clears the flag on every
  // return.
  if (g_rebuilding.exchange(true)) return false;
  struct Done {
    ~Done() { g_rebuilding.store(false); }
  } done;
  StatProgress& pr = progress ? *progress : Quiet();

  const int64_t today = Today();
  int64_t first = today, last = today;
  if (mode == 0) {
    const int b = Settings()->AccountingDay();
    Date start = DateOf(today);
    // This finds the start of the accounting month. Example: today is 5 March with b = 10, so 5 <
    // 10 and the start is 10 February. On 5 January it becomes 10 December of the previous year.
    // AccountingDay is at most 20, so the day exists in every month.
    if (start.Day < b && --start.Month == 0) {
      start.Month = 12;
      --start.Year;
    }
    start.Day = b;
    first = DayOf(start);
  } else if (mode == 2) {
    // Only the day parts of the range are used; both days are read whole.
    first = MomentOf(rangeStart).Day;
    last = MomentOf(rangeEnd).Day;
  }

  // Read everything first, without the lock: no connection waits on a file.
  pr.Begin(SizeOfLogs(first, last, &SessionLogPath));
  std::vector<LoginTotals> totals;
  TextMap<size_t> index;
  bool cancelled = false;
  for (int64_t day = first; day <= last; ++day) {
    // Cancellation is checked once per day's file. Breaking out here leaves the users' counters
    // untouched.
    if (pr.Cancelled()) {
      cancelled = true;
      break;
    }
    // Only mode 0 keeps a separate Today sum. Mode 1 reads today alone, so its Period already is
    // the day.
    const bool isToday = mode == 0 && day == today;
    ReadLog(SessionLogPath(day), pr, [&](std::string_view line) {
      const SessionRecord rec = ParseSessionLine(line);
      if (rec.Login.empty()) return true;  // dial-up events
      auto it = index.find(rec.Login);
      if (it == index.end()) {
        // The index holds positions in totals, so each login keeps one entry in order of first
        // appearance.
        it = index.emplace(std::string(rec.Login), totals.size()).first;
        totals.push_back({std::string(rec.Login), {}, {}});
      }
      LoginTotals& t = totals[it->second];
      AddTo(t.Period, rec.C);
      if (isToday) AddTo(t.Today, rec.C);
      return true;
    });
  }
  if (cancelled) {
    pr.End();
    return false;
  }

  {
    // Zeroing and re-adding under one hold: a charge made while the files
    // were read is in the live sessions' counters, which are added below.
    SharedRecords& recs = Records();
    RecursiveGuard lock(recs.hMutexUsers);
    for (const auto& u : recs.UsersList) {
      // Each mode zeroes exactly the counters it refills below. Mode 0 zeroes both month and day,
      // and mode 1 zeroes only the day.
      if (mode == 0) u->StatMonth = {};
      if (mode <= 1) u->StatDay = {};
      if (mode == 2) u->StatRange = {};
    }
    for (const LoginTotals& t : totals) {
      // A login that passes UsableNewLogin may be added as a user. Any other login is applied only
      // to a user who already exists.
      t_user* u = UsableNewLogin(t.Login) ? recs.FindOrAddUser(t.Login) : FindUser(t.Login);
      if (!u) continue;  // damaged text, not a login
      if (mode == 0) {
        AddTo(u->StatMonth, t.Period);
        AddTo(u->StatDay, t.Today);
      } else if (mode == 1) {
        AddTo(u->StatDay, t.Period);
      } else {
        AddTo(u->StatRange, t.Period);
      }
    }
    if (mode <= 1) {
      // The live sessions' counters go into day and month only. A range rebuild (mode 2) leaves
      // them out.
      for (const auto& client : Live().ClientsList)
        for (const auto& s : client->Sessions) {
          if (!s || !s->User) continue;
          AddTo(s->User->StatDay, s->Counters);
          if (mode == 0) AddTo(s->User->StatMonth, s->Counters);
        }
    }
  }
  pr.End();
  return true;
}

void ReadSitesStat(bool urlLevel, const StatWho& who, StatProgress* progress, std::vector<st>& list,
                   std::string_view host, double start, double end) {
  // Kind 0 appends nothing to the list, not even a total row.
  if (who.Kind == 0) return;
  StatProgress& pr = progress ? *progress : Quiet();
  const Selector sel(who);
  const Moment from = MomentOf(start), to = MomentOf(end);
  // One hour of one day: each request counts by its part inside it.
  const bool window = from.Day == to.Day && from.Ms != 0;
  // The window is [from.Ms, from.Ms + one hour). Example: a start at 14:00 counts 14:00–15:00.
  const int64_t w0 = from.Ms, w1 = from.Ms + kMsPerHour;

  std::vector<st> rows;
  TextMap<size_t> index;
  st total;
  pr.Begin(SizeOfLogs(from.Day, to.Day, &RequestLogPath));
  for (int64_t day = from.Day; day <= to.Day && !pr.Cancelled(); ++day) {
    ReadLog(RequestLogPath(day), pr, [&](std::string_view line) {
      // Returning false ends this file's read loop. The outer loop's check then stops the
      // following days.
      if (pr.Cancelled()) return false;
      const RequestRecord rec = ParseRequestLine(line);
      if (!sel.Takes(rec.Login)) return true;
      // The start's time of day applies only to the first day's lines. The end's time of day is
      // not applied.
      if (day == from.Day && rec.StartMs < from.Ms) return true;
      // The host filter applies only at URL level; host rows always cover every host.
      if (urlLevel && !host.empty() && rec.Host != host) return true;
      int64_t ms = rec.DurationMs, in = rec.BytesIn, out = rec.BytesOut;
      if (window) {
        const Overlap o = OverlapOf(rec.StartMs, rec.DurationMs, w0, w1);
        if (!o.In) return true;
        // Time and both byte counts are scaled by the same overlap, so a request keeps its
        // proportions within the hour.
        ms = ShareOf(ms, o.Ms, rec.DurationMs);
        in = ShareOf(in, o.Ms, rec.DurationMs);
        out = ShareOf(out, o.Ms, rec.DurationMs);
      }
      // The row key is the request's URL at URL level, and its host otherwise.
      const std::string_view key = urlLevel ? rec.Url : rec.Host;
      auto it = index.find(key);
      if (it == index.end()) {
        it = index.emplace(std::string(key), rows.size()).first;
        rows.push_back(st{std::string(key)});
      }
      AddRow(rows[it->second], ms, in, out);
      AddRow(total, ms, in, out);
      return true;
    });
  }
  pr.End();
  Finish(rows, std::move(total), list);
}

void ReadDaysStat(const StatWho& who, std::vector<st>& list, double start, double end, StatProgress* progress) {
  const Moment from = MomentOf(start), to = MomentOf(end);
  // A single day goes to the hour rows. Progress is not passed on there.
  if (from.Day == to.Day) {
    ReadHoursStat(who, list, start);
    return;
  }
  if (who.Kind == 0) return;
  const Selector sel(who);
  const StatRowNamer namer = g_namer.load();
  std::vector<st> rows;
  st total;
  for (int64_t day = from.Day; day <= to.Day; ++day) {
    if (progress && progress->Cancelled()) return;
    st row{namer(day, -1)};
    // File progress goes to the quiet sink. The caller's progress is asked only whether to cancel,
    // once per day.
    const bool opened = ReadLog(SessionLogPath(day), Quiet(), [&](std::string_view line) {
      // The cheap login check comes first, so lines of other users are never fully parsed.
      if (!sel.MayTakeSession(line)) return true;
      const SessionRecord rec = ParseSessionLine(line);
      if (!sel.Takes(rec.Login)) return true;
      if (day == from.Day && rec.StartMs < from.Ms) return true;
      AddRow(row, rec.C.TimeMs, rec.C.BytesIn, rec.C.BytesOut);
      AddRow(total, rec.C.TimeMs, rec.C.BytesIn, rec.C.BytesOut);
      return true;
    });
    // A day whose file is missing, or that has no counted traffic, gets no row. Its lines still
    // went into the total, so the total is the sum of the rows shown.
    if (opened && !Empty(row)) rows.push_back(std::move(row));
  }
  Finish(rows, std::move(total), list);
}

void ReadHoursStat(const StatWho& who, std::vector<st>& list, double day) {
  if (who.Kind == 0) return;
  const Selector sel(who);
  const Moment at = MomentOf(day);
  const StatRowNamer namer = g_namer.load();
  std::vector<st> hours;
  st total;
  // All 24 rows are created and named up front, so that hours[h] can be indexed directly.
  for (int h = 0; h < 24; ++h) hours.push_back(st{namer(at.Day, h)});
  ReadLog(SessionLogPath(at.Day), Quiet(), [&](std::string_view line) {
    const SessionRecord rec = ParseSessionLine(line);
    if (!sel.Takes(rec.Login)) return true;
    // Sessions that started before the given time of day are skipped.
    if (rec.StartMs < at.Ms) return true;
    const t_counters& c = rec.C;
    for (int h = 0; h < 24; ++h) {
      // Each hour is a fixed window of the day. Example: a session from 13:30 lasting one hour
      // puts 30 minutes into hour 13 and 30 minutes into hour 14, and its bytes are split the same
      // way.
      const Overlap o = OverlapOf(rec.StartMs, c.TimeMs, h * kMsPerHour, (h + 1) * kMsPerHour);
      if (!o.In) continue;
      AddRow(hours[h], o.Ms, ShareOf(c.BytesIn, o.Ms, c.TimeMs), ShareOf(c.BytesOut, o.Ms, c.TimeMs));
    }
    // Whatever runs past midnight is in the total only.
    AddRow(total, c.TimeMs, c.BytesIn, c.BytesOut);
    return true;
  });
  std::vector<st> rows;
  // Hours with no traffic are dropped only now, after every session was spread over the hours.
  for (st& h : hours)
    if (!Empty(h)) rows.push_back(std::move(h));
  Finish(rows, std::move(total), list);
}

}  // namespace qv
