#include "proxy/admission.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include "core/live.h"
#include "platform/clock.h"
#include "proxy/connection.h"
#include "proxy/ftp/ftp_proxy.h"
#include "proxy/mail/pop3_relay.h"
#include "proxy/mail/smtp_relay.h"

namespace qv {
namespace {

constexpr int64_t kIdentifySeconds = 60;
constexpr int64_t kIdleGraceSeconds = 5;

// SOCKS5 states before the request (greeting, login, request).
constexpr int32_t kSocks5LastBeforeRequest = kConnSocks5 * 100 + 2;

}  // namespace

int64_t IdentifyLimitTicks() {
  static const int64_t ticks = [] {
    int64_t seconds = kIdentifySeconds;
    if (const char* v = std::getenv("QUORVANE_IDENTIFY_SECONDS")) {
      char* end = nullptr;
      const long n = std::strtol(v, &end, 10);
      if (end != v && *end == '\0' && n > 0 && n <= 86400) seconds = n;
    }
    return seconds * PerfFrequency;
  }();
  return ticks;
}

int64_t IdleGraceTicks() {
  // A shortened limit shortens the grace with it, never below a second.
  return std::min(kIdleGraceSeconds * PerfFrequency, std::max(IdentifyLimitTicks() / 2, PerfFrequency));
}

bool AwaitsIdentification(const TProxyThread& c) {
  const int32_t s = c.ProtoState;
  switch (c.ConnType) {
    case kConnHttp: return s == 0;
    case kConnFtp: return s == kFtpWaitUser || s == kFtpWaitPass || s == kFtpWaitOpen;
    case kConnSmtp: return s == kSmtpWaitHelo || s == kSmtpWaitMailFrom;
    case kConnPop3: return s == kPop3WaitUser;
    case kConnSocks5:
      // An association's connection stays in the request state, carrying nothing.
      return s < kSocks5LastBeforeRequest || (s == kSocks5LastBeforeRequest && !c.UdpSocket.valid());
    case kConnPortMapUdp: return c.RecvBytes.load() == 0;
    default: return false;  // data channels, TCP mappings: identified when made
  }
}

void MarkIdentified(TProxyThread& c) {
  // A flow is identified by its destination's answer, not by its rule.
  if (c.ConnType != kConnPortMapUdp) c.Identified.store(true);
}

void WatchIdentification(TProxyThread& c) {
  if (c.Identified.load()) return;
  if (!AwaitsIdentification(c)) {
    c.Identified.store(true);
  } else if (PerfCounter() - c.StartTick.load() > IdentifyLimitTicks()) {
    c.StopConnection();
  }
}

ptrdiff_t PickSlotVictim(const std::vector<SlotHolder>& holders) {
  std::unordered_map<uint32_t, size_t> held;
  for (const auto& h : holders) ++held[h.ip];
  ptrdiff_t victim = -1;
  size_t most = 0;
  for (size_t i = 0; i < holders.size(); ++i) {
    const auto& h = holders[i];
    if (!h.idle) continue;
    const size_t n = held[h.ip];
    if (victim < 0 || n > most || (n == most && h.since < holders[static_cast<size_t>(victim)].since)) {
      // Equal holdings: the longest idle of them, whichever address it is.
      victim = static_cast<ptrdiff_t>(i);
      most = n;
    }
  }
  return victim;
}

namespace {

// The live connections but `except`, with those already stopping left out:
// their slots are being given back.
std::vector<SlotHolder> Holders(const TProxyThread* except, std::vector<TProxyThread*>& conns) {
  const int64_t now = PerfCounter();
  std::vector<SlotHolder> holders;
  for (TProxyThread* c : Live().ConnList) {
    if (c == except || c->StopRequest.load()) continue;
    const int64_t since = c->StartTick.load();
    holders.push_back({c->ClientIp, !c->Identified.load() && now - since >= IdleGraceTicks(), since});
    conns.push_back(c);
  }
  return holders;
}

}  // namespace

bool FreeSlotFor(const TProxyThread& newcomer) {
  std::vector<TProxyThread*> conns;
  const ptrdiff_t victim = PickSlotVictim(Holders(&newcomer, conns));
  if (victim < 0) return false;
  conns[static_cast<size_t>(victim)]->StopConnection();
  return true;
}

bool AnySlotToFree() {
  std::vector<TProxyThread*> conns;
  for (const auto& h : Holders(nullptr, conns))
    if (h.idle) return true;
  return false;
}

}  // namespace qv
