#include "proxy/limits.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/accounting.h"
#include "core/cache_traffic.h"
#include "core/settings.h"
#include "core/timeutil.h"
#include "platform/sync.h"
#include "proxy/access.h"
#include "proxy/connection.h"
#include "proxy/identify.h"
#include "proxy/services.h"

namespace qv {
namespace {

constexpr int64_t kUdpIdleMs = 8000;
// How often a connection reads its user's records at most: a limit is
// noticed within this time or this many bytes.
constexpr int64_t kWatchTicks = kSlotTicks;
constexpr int64_t kWatchBytes = 64 * 1024;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void Throttle(int64_t& slotStart, int32_t& tokens, double speed, int64_t n) {
  if (n <= 0) return;
  tokens = n >= tokens ? 0 : tokens - static_cast<int32_t>(n);
  if (tokens > 0) return;
  tokens = BytesPerSlot(speed);
  int64_t now = PerfCounter();
  if (slotStart == 0) {
    slotStart = now;  // the slot clock starts with the first empty bucket
    return;
  }
  while (now - slotStart < kSlotTicks) {
    SleepMs(1);
    now = PerfCounter();
  }
  slotStart += (now - slotStart) / kSlotTicks * kSlotTicks;
}

// Past the user's per-connection threshold, the connection has a bucket of
// its own.
bool OwnBucket(const TProxyThread& c) {
  const TProxyThread& counted = c.ServerCounters();
  return c.ConnSpeed != 0 &&
         static_cast<double>(counted.SentBytes.load(std::memory_order_relaxed) +
                             counted.RecvBytes.load(std::memory_order_relaxed)) > c.ConnSpeedFrom;
}

// Takes t's counters back off c's session.
void TakeBack(const TProxyThread& c, TProxyThread& t) {
  const int64_t in = t.RecvBytes.exchange(0), out = t.SentBytes.exchange(0);
  if (c.LocalDest || !c.Session) return;
  if (in > 0) AccountIn(c.Session, -in);
  if (out > 0) AccountOut(c.Session, -out);
  if (t.ConnType == kConnHttp) CacheTraffic.Internet.fetch_sub(in);
}

// The session whose bucket applies, locked; none when its speed is free.
std::unique_lock<std::mutex> LockSessionBucket(t_session* s) {
  if (!s || s->Speed.load(std::memory_order_relaxed) == 0) return {};
  return std::unique_lock<std::mutex>(s->Mutex);
}

enum class Verdict { kGoOn, kEnd, kOverLimits };

}  // namespace

int32_t BytesPerSlot(double speed) {
  const double bytes = speed * 1024.0 / 10.0;
  if (!(bytes >= 1)) return 1;
  if (bytes >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(bytes);
}

void ThrottleSession(TProxyThread& c, int64_t n) {
  t_session& s = *c.Session;
  Throttle(s.SlotStart, s.Tokens, s.Speed.load(std::memory_order_relaxed), n);
}

void ThrottleConnection(TProxyThread& c, int64_t n) { Throttle(c.ConnSlotStart, c.ConnTokens, c.ConnSpeed, n); }

void WatchLimits(TProxyThread& c) {
  if (c.ConnType == kConnPortMapUdp) {
    const int64_t stamp = c.UdpStamp.load();
    if (stamp != 0 && ElapsedMs(PerfCounter(), stamp) > kUdpIdleMs) {
      c.ServerDone.store(1);
      return;
    }
  }
  if (c.LocalDest || !c.Session) return;
  const int64_t now = PerfCounter();
  // A data connection read through this one is held to the document size.
  const TProxyThread& counted = c.ServerCounters();
  const int64_t sent = counted.SentBytes.load(std::memory_order_relaxed);
  const int64_t recv = counted.RecvBytes.load(std::memory_order_relaxed);
  if (c.LimitsTick != 0 && now - c.LimitsTick < kWatchTicks && sent + recv - c.LimitsBytes < kWatchBytes) return;
  c.LimitsTick = now;
  c.LimitsBytes = sent + recv;

  const double mb = static_cast<double>(Settings()->BytesPerMb());
  Verdict verdict = Verdict::kGoOn;
  double slowTo = 0;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    const t_user* u = c.Session->User;
    if (!u) return;
    c.ConnSpeed = u->AddRest.SpeedTraff;
    c.ConnSpeedFrom = u->AddRest.SpeedTraffLim * mb;
    const tagGroupUsers* g = Records().FindGroup(u->GroupId);
    const double maxDoc = u->AddRest.MaxDoc;
    if (u->Disabled || u->Deleted || !TicketAllows(*u)) {
      verdict = Verdict::kEnd;
    } else if (u->AddRest.RestrictProto[ProtoIndexOf(c.ConnType)]) {
      verdict = Verdict::kGoOn;
    } else if (!ScheduleAllowsNow(u->Schedule) || (g && !ScheduleAllowsNow(g->Schedule))) {
      verdict = Verdict::kOverLimits;
    } else if (maxDoc != 0 && (static_cast<double>(sent) / mb > maxDoc || static_cast<double>(recv) / mb > maxDoc)) {
      verdict = Verdict::kOverLimits;
    } else if (LimitReason(*u) != 0) {
      // With a SpeedEx the user goes on slowly; without one the speed stays
      // as it is.
      if (u->SpeedEx != 0) slowTo = u->SpeedEx;
      else verdict = Verdict::kOverLimits;
    }
    if (verdict == Verdict::kOverLimits && u->AddRest.EnEnding) verdict = Verdict::kGoOn;
  }
  if (slowTo != 0) c.Session->Speed.store(slowTo);
  if (verdict != Verdict::kGoOn) c.ServerDone.store(1);
}

net::IoResult ServerTransfer(TProxyThread& c, Direction d, size_t most, const std::function<net::IoResult(size_t)>& io) {
  t_session* const session = c.LocalDest ? nullptr : c.Session;
  std::unique_lock<std::mutex> bucket = LockSessionBucket(session);
  const bool own = session && OwnBucket(c);
  size_t amount = most;
  if (bucket) amount = std::min(amount, static_cast<size_t>(std::max(session->Tokens, 0)));
  if (own) amount = std::min(amount, static_cast<size_t>(std::max(c.ConnTokens, 0)));
  if (amount == 0) amount = 1;
  const net::IoResult r = io(amount);
  const int64_t moved = r.ok() && r.bytes > 0 ? static_cast<int64_t>(r.bytes) : -1;
  if (bucket) {
    ThrottleSession(c, moved);
    bucket.unlock();
  }
  // Both buckets are charged: one that is never charged would stay empty
  // and let one byte through per send.
  if (own) ThrottleConnection(c, moved);
  if (moved > 0) CountServerBytes(c, d, moved);
  return r;
}

void CountServerBytes(TProxyThread& c, Direction d, int64_t n) {
  const bool in = d == Direction::kFromServer;
  // Once, on the record whose line they go to: a data connection read
  // through this one has its own.
  TProxyThread& counted = c.ServerCounters();
  (in ? counted.RecvBytes : counted.SentBytes).fetch_add(n);
  // The session pointer is set by this thread only, so it is read unlocked.
  if (c.Session) {
    AddSpeedSample(c.Session->User, n);
    if (!c.LocalDest) (in ? AccountIn : AccountOut)(c.Session, n);
  }
  if (in && counted.ConnType == kConnHttp && !c.LocalDest) CacheTraffic.Internet.fetch_add(n);
}

void TakeBackCharges(TProxyThread& c) {
  TakeBack(c, c);
  if (&c.ServerCounters() != &c) TakeBack(c, c.ServerCounters());
}

void RecvFromServer(TProxyThread& c) {
  const size_t room = kIoBufferSize - static_cast<size_t>(c.ServerInCount);
  if (room == 0) {
    SleepMs(1);
    return;
  }
  const net::IoResult r = ServerTransfer(c, Direction::kFromServer, room, [&c](size_t n) {
    return c.ServerSocket.Recv(c.ServerIn.data() + c.ServerInCount, n);
  });
  if (r.status == net::IoResult::kWouldBlock) return;
  if (r.status == net::IoResult::kClosed) {
    c.ServerEof = 1;
    c.ServerDone.store(1);
    return;
  }
  if (!r.ok()) {
    c.ServerDone.store(1);
    return;
  }
  c.ServerInCount += static_cast<int32_t>(r.bytes);
}

void SendToServer(TProxyThread& c) {
  if (c.ServerOutCount == 0) return;
  const net::IoResult r = ServerTransfer(c, Direction::kToServer, static_cast<size_t>(c.ServerOutCount),
                                         [&c](size_t n) { return c.ServerSocket.Send(c.ServerOut.data(), n); });
  if (r.status == net::IoResult::kWouldBlock) return;
  if (!r.ok()) {
    c.ServerOutCount = 0;
    c.ServerDone.store(1);
    return;
  }
  const size_t left = static_cast<size_t>(c.ServerOutCount) - r.bytes;
  std::memmove(c.ServerOut.data(), c.ServerOut.data() + r.bytes, left);
  c.ServerOutCount = static_cast<int32_t>(left);
}

}  // namespace qv
