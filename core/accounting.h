// Charging what the connections do to sessions, users and tickets, and the
// read side: counted traffic, tickets, and the texts of traffic and money.
// Sums saturate at the ends of int64 instead of wrapping.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "core/live.h"
#include "core/records.h"

namespace qv {

// Set by every charge; the users page re-sorts when it finds it set.
inline std::atomic<bool> StatsChanged{false};

// Charges n bytes sent to (Out) or received from (In) the server to the
// session, the user's day and month and, with the user's Ticket flag, its
// ticket, priced by the user's group. A null session is ignored. Takes
// hMutexUsers itself.
void AccountOut(t_session* session, int64_t n);
void AccountIn(t_session* session, int64_t n);

// Charges the session's time from LastTick up to now (PerfCounter reading)
// and moves LastTick there; nothing while LastTick is 0, nothing when now is
// not after LastTick. The caller holds hMutexUsers.
void AccountTime(t_session& session, int64_t now);

// Adds n bytes to the current second of the user's, its group's and the
// total speed history. A null user updates only the total. No lock.
void AddSpeedSample(t_user* user, int64_t n);

// v plus CorrectTraffic percent of it (truncated toward zero).
int64_t ApplyCorrectTraffic(int64_t v);

// The bytes that count toward the user's limits today and this month: the
// directions its group counts, corrected. (0, 0) without a group. The caller
// holds hMutexUsers for consistent values.
std::pair<int64_t, int64_t> GetCountedTraffic(const t_user& user);

// Whether the user's prepaid ticket still allows work (true for users
// without the Ticket flag). The caller holds hMutexUsers.
bool TicketAllows(const t_user& user);
// What is left of each bought amount (negative when overdrawn);
// kCounterNotSet where nothing was bought.
t_counters TicketRemains(const t_user& user);

// The counters a user shows in a period of the users page: 0 month, 1 day,
// 2 the date range, 3 the ticket's used amounts, 4 what is left of it.
t_counters PeriodCounters(const t_user& user, int period);
// A row's share of the total money in whole percent, as numbers are written
// on screen; empty when the total is 0. The product cannot overflow.
std::string ShareText(int64_t money, int64_t total);
// The shown name of a user: its Name, or its Login when that is empty.
const std::string& DisplayName(const t_user& user);

// Traffic display units.
enum TrafficUnit { kUnitKbMb = 0, kUnitBytes = 1, kUnitKb = 2, kUnitMb = 3 };
// A byte count as text in the unit ("1536 (1.5)" for 1.5 MB in unit 0);
// empty for kCounterNotSet or an unknown unit.
std::string FormatTraffic(int unit, bool correct, int64_t v);
// A money counter in whole units with at most 2 decimals; empty for
// kCounterNotSet.
std::string FormatMoney(int64_t v);

}  // namespace qv
