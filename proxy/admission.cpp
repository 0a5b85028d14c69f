#include "proxy/admission.h"

#include <algorithm>
#include <cstdlib>

#include "core/live.h"
#include "platform/clock.h"
#include "proxy/connection.h"
#include "proxy/ftp/ftp_proxy.h"
#include "proxy/mail/pop3_relay.h"
#include "proxy/mail/smtp_relay.h"

namespace qv {
namespace {

constexpr int64_t kIdentifySeconds = 60;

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

std::optional<uint32_t> SlotHog(const std::vector<SlotHolder>& holders) {
  std::vector<uint32_t> ips;
  ips.reserve(holders.size());
  for (const auto& h : holders) ips.push_back(h.ip);
  std::sort(ips.begin(), ips.end());
  for (auto run = ips.begin(); run != ips.end();) {
    const auto next = std::upper_bound(run, ips.end(), *run);
    if (static_cast<size_t>(next - run) > kMaxConnections / 2) return *run;
    run = next;
  }
  return std::nullopt;
}

ptrdiff_t LongestIdleOf(const std::vector<SlotHolder>& holders, uint32_t ip) {
  ptrdiff_t victim = -1;
  for (size_t i = 0; i < holders.size(); ++i) {
    const auto& h = holders[i];
    if (h.ip != ip || !h.cuttable) continue;
    if (victim < 0 || h.lastActive < holders[static_cast<size_t>(victim)].lastActive)
      victim = static_cast<ptrdiff_t>(i);
  }
  return victim;
}

namespace {

// The live connections but `except`, with those already stopping left out:
// their slots are being given back.
std::vector<SlotHolder> Holders(const TProxyThread* except, std::vector<TProxyThread*>& conns) {
  std::vector<SlotHolder> holders;
  holders.reserve(Live().ConnList.size());
  conns.reserve(Live().ConnList.size());
  for (TProxyThread* c : Live().ConnList) {
    if (c == except || c->StopRequest.load()) continue;
    // A control connection is busy while its data channel moves bytes. The
    // links change and the partner is deleted only under the users lock.
    int64_t active = c->LastActive.load(std::memory_order_relaxed);
    if (const TProxyThread* child = c->Child.load())
      active = std::max(active, child->LastActive.load(std::memory_order_relaxed));
    // The data of an ftp:// download has no thread of its own: its HTTP
    // connection is the one to stop.
    holders.push_back({c->ClientIp, active, c->ConnType != kConnHttpFtpData});
    conns.push_back(c);
  }
  return holders;
}

}  // namespace

bool AnySlotToFree() {
  std::vector<TProxyThread*> conns;
  return SlotHog(Holders(nullptr, conns)).has_value();
}

bool FreeSlotFor(const TProxyThread& newcomer) {
  std::vector<TProxyThread*> conns;
  const auto holders = Holders(&newcomer, conns);
  const std::optional<uint32_t> hog = SlotHog(holders);
  // Newcomers meanwhile brought it down to half: this one is let in, over
  // the ceiling until a connection ends.
  if (!hog) return true;
  if (*hog == newcomer.ClientIp) return false;
  const ptrdiff_t victim = LongestIdleOf(holders, *hog);
  if (victim >= 0) conns[static_cast<size_t>(victim)]->StopConnection();
  return true;
}

}  // namespace qv
