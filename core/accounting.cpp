#include "core/accounting.h"

#include <cmath>

#include "core/settings.h"
#include "core/timeutil.h"

namespace qv {
namespace {

// The four counters one charge of a session reaches.
template <class F>
void ChargeAll(t_session& s, F&& add) {
  add(s.Counters);
  t_user* u = s.User;
  if (!u) return;
  add(u->StatDay);
  add(u->StatMonth);
  if (u->AddRest.Ticket) add(u->PrepaidTicket.Cur);
}

}  // namespace

void AccountTime(t_session& session, int64_t now) {
  if (session.LastTick == 0 || now <= session.LastTick) return;
  const int64_t ms = ElapsedMs(now, session.LastTick);
  ChargeAll(session, [ms](t_counters& c) { c.TimeMs += ms; });
  const tagGroupUsers* group = session.User ? FindGroup(session.User->GroupId) : nullptr;
  if (group) {
    const int64_t scaled = ms * 1024 * Settings()->KbPerMbValue();
    const int64_t money = static_cast<int64_t>(std::trunc(static_cast<double>(scaled) * group->PriceHour / 3600.0));
    const int64_t nat = static_cast<int64_t>(std::trunc(static_cast<double>(money) * group->Kurs));
    ChargeAll(session, [money, nat](t_counters& c) {
      c.Money += money;
      c.MoneyNat += nat;
    });
  }
  session.LastTick = now;
  StatsChanged.store(true);
}

}  // namespace qv
