// Charging what the connections do to sessions, users and tickets.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/live.h"
#include "core/records.h"

namespace qv {

// Set by every charge; the users page re-sorts when it finds it set.
inline std::atomic<bool> StatsChanged{false};

// Charges the session's time from LastTick up to now (PerfCounter reading)
// and moves LastTick there; nothing while LastTick is 0, nothing when now is
// not after LastTick. The caller holds hMutexUsers.
void AccountTime(t_session& session, int64_t now);

}  // namespace qv
