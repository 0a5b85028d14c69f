// What a connection's user may still do while it runs, and the server-side
// transfers, which count and charge every byte and hold the speeds: one
// token bucket per session, shared by all connections of one user on one
// client, and one per connection once it has moved the user's threshold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/clock.h"
#include "platform/net.h"

namespace qv {

class TProxyThread;

// A bucket's slot: 100 ms of the performance counter.
inline constexpr int64_t kSlotTicks = PerfFrequency / 10;

// Once per turn, before the wait: ends the connection of a user who may no
// longer work, ends or slows one over its limits, and ends a UDP port
// mapping idle for more than 8 s. The user's records are read at most every
// 100 ms or every 64 KB moved, so a busy connection takes no lock per turn.
void WatchLimits(TProxyThread& c);

// The server socket is readable / writable.
void RecvFromServer(TProxyThread& c);
void SendToServer(TProxyThread& c);

// One move of at most `most` bytes between the server and the connection,
// done by `io` (given the amount it may move) under the session's and the
// connection's buckets; what moved is counted and charged to the user.
enum class Direction { kFromServer, kToServer };
net::IoResult ServerTransfer(TProxyThread& c, Direction d, size_t most,
                             const std::function<net::IoResult(size_t)>& io);

// n bytes moved between the server and the connection outside
// ServerTransfer (datagrams, which no bucket slows): counted and charged.
void CountServerBytes(TProxyThread& c, Direction d, int64_t n);

// Takes what the connection's current request has moved so far back off its
// session, user and ticket, and out of its counters: a refused answer is
// neither charged nor logged.
void TakeBackCharges(TProxyThread& c);

// Bytes per slot of a bucket of `speed` KB/s: at least 1.
int32_t BytesPerSlot(double speed);

// n bytes were just moved (-1: nothing moved). When the bucket runs dry it
// is refilled for the next slot, and the caller sleeps until that slot
// begins (the very first time the slot clock just starts).
// ThrottleSession: the caller holds c.Session->Mutex; the speed is the
// session's. ThrottleConnection: the connection's own bucket.
void ThrottleSession(TProxyThread& c, int64_t n);
void ThrottleConnection(TProxyThread& c, int64_t n);

}  // namespace qv
