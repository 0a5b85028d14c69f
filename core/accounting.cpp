/*
 * Charges a session's traffic, time and money to its counters, keeping every sum saturated inside
 * int64 instead of wrapping. AccountIn, AccountOut and AccountTime add to the session's own
 * counters and, when it has a user, to that user's day and month counters and, with the ticket
 * restriction on, to the prepaid ticket's current counters. The user's group price then turns the
 * same amount into money, and the group rate turns that into national money. Byte charges run
 * under the users mutex and time charges take no lock here; both set StatsChanged afterwards.
 * Speed samples go lock-free into slot 0 of the user, group and total histories, and the remaining
 * functions read the counters for tickets, display and shares.
 */
#include "core/accounting.h"

#include <cmath>
#include <limits>

#include "core/config/config_values.h"
#include "core/settings.h"
#include "core/timeutil.h"
#include "platform/sync.h"

namespace qv {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Saturates a 128-bit result into int64; for example kMax + 1 gives kMax.
int64_t Clamp(__int128 v) {
  if (v > kMax) return kMax;
  if (v < kMin) return kMin;
  return static_cast<int64_t>(v);
}

// Truncation toward zero of a real, held inside int64 (NaN counts as 0).
int64_t TruncToInt64(double v) {
  if (std::isnan(v)) return 0;
  // The literal is 2^63 as a double; int64 max itself is not representable, so anything at or
  // above it maps to kMax, avoiding an undefined cast.
  if (v >= 9.2233720368547758e18) return kMax;
  if (v <= -9.2233720368547758e18) return kMin;
  return static_cast<int64_t>(std::trunc(v));
}

void Add(int64_t& counter, int64_t v) { counter = Clamp(static_cast<__int128>(counter) + v); }

// The four counters one charge of a session reaches.
template <class F>
void ChargeAll(t_session& s, F&& add) {
  add(s.Counters);
  t_user* u = s.User;
  if (!u) return;
  add(u->StatDay);
  add(u->StatMonth);
  // The ticket's current counters are charged only while the ticket restriction is on.
  if (u->AddRest.Ticket) add(u->PrepaidTicket.Cur);
}

void ChargeMoney(t_session& s, int64_t money, double kurs) {
  // The national amount is computed once and the same pair is added to every counter reached.
  const int64_t nat = TruncToInt64(static_cast<double>(money) * kurs);
  ChargeAll(s, [money, nat](t_counters& c) {
    Add(c.Money, money);
    Add(c.MoneyNat, nat);
  });
}

void AccountBytes(t_session* session, int64_t n, bool out) {
  // A null session charges nothing and leaves StatsChanged untouched.
  if (!session) return;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    ChargeAll(*session, [n, out](t_counters& c) { Add(out ? c.BytesOut : c.BytesIn, n); });
    // Without a user or a known group the bytes are still counted, but no money is charged.
    const tagGroupUsers* group = session->User ? FindGroup(session->User->GroupId) : nullptr;
    if (group) {
      // The price in thousandths: one byte at P per MB is worth trunc(P x 1000)
      // money units.
      const int64_t p = TruncToInt64((out ? group->PriceOutMb : group->PriceInMb) * 1000.0);
      // For example PriceInMb 2.5 gives p = 2500, and 1000 received bytes charge 2,500,000 money
      // units.
      ChargeMoney(*session, Clamp(static_cast<__int128>(p) * n), group->Kurs);
    }
  }
  // Set after the lock has been released.
  StatsChanged.store(true);
}

void AddSample(t_speed_history& h, int64_t n) {
  // n is clamped to 0..INT32_MAX, so a negative sample adds nothing.
  const int32_t add = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(n, 0), INT32_MAX));
  auto& cell = h[0];
  int32_t cur = cell.load();
  for (;;) {
    // A negative cell counts as 0 and the sum saturates at INT32_MAX. compare_exchange_weak
    // reloads cur on failure and may fail spuriously, hence the loop.
    const int64_t next = std::min<int64_t>(static_cast<int64_t>(cur < 0 ? 0 : cur) + add, INT32_MAX);
    if (cell.compare_exchange_weak(cur, static_cast<int32_t>(next))) return;
  }
}

}  // namespace

void AccountOut(t_session* session, int64_t n) { AccountBytes(session, n, true); }
void AccountIn(t_session* session, int64_t n) { AccountBytes(session, n, false); }

void AccountTime(t_session& session, int64_t now) {
  // A LastTick of 0, or a clock that has not moved forward, charges nothing and keeps LastTick, so
  // the next tick measures from the same point.
  if (session.LastTick == 0 || now <= session.LastTick) return;
  const int64_t ms = ElapsedMs(now, session.LastTick);
  ChargeAll(session, [ms](t_counters& c) { Add(c.TimeMs, ms); });
  const tagGroupUsers* group = session.User ? FindGroup(session.User->GroupId) : nullptr;
  if (group) {
    // Money is ms x BytesPerMb x PriceHour / 3600. With BytesPerMb B, one hour (3,600,000 ms) at
    // PriceHour 1 gives 1000 x B units, which FormatMoney shows as 1.00.
    const int64_t scaled = Clamp(static_cast<__int128>(ms) * Settings()->BytesPerMb());
    ChargeMoney(session, TruncToInt64(static_cast<double>(scaled) * group->PriceHour / 3600.0), group->Kurs);
  }
  session.LastTick = now;
  StatsChanged.store(true);
}

void AddSpeedSample(t_user* user, int64_t n) {
  if (user) {
    AddSample(user->SpeedHistory, n);
    // The group is reached through the user's Group pointer here, while charges look it up by
    // GroupId.
    if (user->Group) AddSample(user->Group->SpeedHistory, n);
  }
  AddSample(Records().TotalSpeedHistory, n);
}

int64_t ApplyCorrectTraffic(int64_t v) {
  const int32_t percent = Settings()->CorrectTraffic;
  // Percent may be negative and the division truncates toward zero: v 1000 gives 1100 at 10 and
  // 950 at -5.
  return Clamp(static_cast<__int128>(v) + static_cast<__int128>(v) * percent / 100);
}

std::pair<int64_t, int64_t> GetCountedTraffic(const t_user& user) {
  const tagGroupUsers* group = FindGroup(user.GroupId);
  // A user whose group is not found counts no traffic.
  if (!group) return {0, 0};
  int64_t day = 0, month = 0;
  if (group->CountReqTraffic) {
    Add(day, user.StatDay.BytesOut);
    Add(month, user.StatMonth.BytesOut);
  }
  if (group->CountAnsTraffic) {
    Add(day, user.StatDay.BytesIn);
    Add(month, user.StatMonth.BytesIn);
  }
  return {ApplyCorrectTraffic(day), ApplyCorrectTraffic(month)};
}

bool TicketAllows(const t_user& user) {
  if (!user.AddRest.Ticket) return true;
  const t_ticket& t = user.PrepaidTicket;
  if (!t.HasTicket) return false;
  // A limit of 0 means unlimited; a limit is used up once cur reaches it. Traffic is compared
  // after correction, time and money as counted.
  const auto used = [](int64_t set, int64_t cur) { return set != 0 && cur >= set; };
  return !(used(t.Set.BytesOut, ApplyCorrectTraffic(t.Cur.BytesOut)) ||
           used(t.Set.BytesIn, ApplyCorrectTraffic(t.Cur.BytesIn)) ||
           used(t.Set.TimeMs, t.Cur.TimeMs) || used(t.Set.Money, t.Cur.Money) ||
           used(t.Set.MoneyNat, t.Cur.MoneyNat));
}

t_counters TicketRemains(const t_user& user) {
  const t_ticket& t = user.PrepaidTicket;
  const auto left = [](int64_t set, int64_t cur) {
    // Unset limits give kCounterNotSet; an overspent limit gives a negative remainder.
    return set == 0 ? kCounterNotSet : Clamp(static_cast<__int128>(set) - cur);
  };
  t_counters r;
  r.BytesOut = left(t.Set.BytesOut, ApplyCorrectTraffic(t.Cur.BytesOut));
  r.BytesIn = left(t.Set.BytesIn, ApplyCorrectTraffic(t.Cur.BytesIn));
  r.TimeMs = left(t.Set.TimeMs, t.Cur.TimeMs);
  r.Money = left(t.Set.Money, t.Cur.Money);
  r.MoneyNat = left(t.Set.MoneyNat, t.Cur.MoneyNat);
  return r;
}

std::string FormatTraffic(int unit, bool correct, int64_t v) {
  // kCounterNotSet, used for unlimited ticket limits, shows as an empty cell.
  if (v == kCounterNotSet) return "";
  if (correct) v = ApplyCorrectTraffic(v);
  const double mb = static_cast<double>(v) / static_cast<double>(Settings()->BytesPerMb());
  switch (unit) {
    // Kilobytes truncate: 2047 bytes show as 1.
    case kUnitKbMb: return std::to_string(v / 1024) + " (" + FloatToStr2(mb) + ")";
    case kUnitBytes: return std::to_string(v);
    case kUnitKb: return std::to_string(v / 1024);
    case kUnitMb: return FloatToStr2(mb);
    default: return "";
  }
}

std::string FormatMoney(int64_t v) {
  if (v == kCounterNotSet) return "";
  return FloatToStr2(static_cast<double>(v) / (1000.0 * static_cast<double>(Settings()->BytesPerMb())));
}

t_counters PeriodCounters(const t_user& user, int period) {
  // Period 4 or any other value not listed gives the ticket's remainders.
  switch (period) {
    case 0: return user.StatMonth;
    case 1: return user.StatDay;
    case 2: return user.StatRange;
    case 3: return user.PrepaidTicket.Cur;
    default: return TicketRemains(user);
  }
}

std::string ShareText(int64_t money, int64_t total) {
  if (total == 0) return {};
  // A truncated whole percent computed in 128 bits so money x 100 cannot overflow; money 1 of
  // total 3 gives 33.
  const __int128 share = static_cast<__int128>(money) * 100 / total;
  return FloatToStr2(static_cast<double>(share));
}

const std::string& DisplayName(const t_user& user) { return user.Name.empty() ? user.Login : user.Name; }

}  // namespace qv
