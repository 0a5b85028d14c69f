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

// A datagram's source may be forged: it cuts no TCP connection that moved
// data this lately.
constexpr int64_t kBusySeconds = 10;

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

namespace {

// The idlest cuttable holder that `candidate` accepts; -1 when none.
template <typename Candidate>
ptrdiff_t Idlest(const std::vector<SlotHolder>& holders, Candidate candidate) {
  ptrdiff_t victim = -1;
  for (size_t i = 0; i < holders.size(); ++i) {
    const auto& h = holders[i];
    if (!h.cuttable || !candidate(h)) continue;
    if (victim < 0 || h.lastActive < holders[static_cast<size_t>(victim)].lastActive)
      victim = static_cast<ptrdiff_t>(i);
  }
  return victim;
}

// How many connections each address holds, and the most any holds.
struct Held {
  std::unordered_map<uint32_t, size_t> of;
  size_t most = 0;
  size_t Of(uint32_t ip) const {
    const auto it = of.find(ip);
    return it == of.end() ? 0 : it->second;
  }
};

Held Count(const std::vector<SlotHolder>& holders, bool flowsOnly) {
  Held held;
  for (const auto& h : holders)
    if (!flowsOnly || h.flow) held.most = std::max(held.most, ++held.of[h.ip]);
  return held;
}

// The idlest flow of source ip, or -1.
ptrdiff_t IdlestFlowOf(const std::vector<SlotHolder>& holders, uint32_t ip) {
  return Idlest(holders, [&](const SlotHolder& h) { return h.flow && h.ip == ip; });
}

// The idlest connection (of those that count) of the addresses holding the most.
ptrdiff_t IdlestOfTheMost(const std::vector<SlotHolder>& holders, const Held& held, bool flowsOnly) {
  return Idlest(holders, [&](const SlotHolder& h) { return (!flowsOnly || h.flow) && held.Of(h.ip) == held.most; });
}

// Whether c carried any data since it was made (a turn that saw its socket
// ready for nothing is no data).
bool Moved(const TProxyThread& c) {
  return c.SentBytes.load(std::memory_order_relaxed) != 0 || c.RecvBytes.load(std::memory_order_relaxed) != 0;
}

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
    bool moved = Moved(*c);
    if (const TProxyThread* child = c->Child.load()) {
      active = std::max(active, child->LastActive.load(std::memory_order_relaxed));
      moved = moved || Moved(*child);
    }
    // The data of an ftp:// download has no thread of its own: its HTTP
    // connection is the one to stop.
    holders.push_back(
        {c->ClientIp, active, c->ConnType != kConnHttpFtpData, c->ConnType == kConnPortMapUdp, moved});
    conns.push_back(c);
  }
  return holders;
}

}  // namespace

std::optional<ptrdiff_t> SlotToFree(const std::vector<SlotHolder>& holders, uint32_t ip, bool flow,
                                    int64_t busySince) {
  // Newcomers meanwhile took none, or some ended: over the ceiling until the
  // next one ends.
  if (holders.size() < kMaxConnections) return -1;
  const Held all = Count(holders, false);
  const Held flows = Count(holders, true);
  size_t flowCount = 0;
  for (const auto& [address, n] : flows.of) flowCount += n;
  const ptrdiff_t idlestFlow = Idlest(holders, [](const SlotHolder& h) { return h.flow; });
  const size_t own = all.Of(ip);
  if (own >= all.most) {
    // The newcomer of an address holding the most is refused; but flows from
    // many sources, each holding one, outnumbering it give way to its TCP,
    // and its own flows do too (its count stays).
    if (flow) return std::nullopt;
    if (own < flowCount) return idlestFlow;
    const ptrdiff_t ownFlow = IdlestFlowOf(holders, ip);
    if (ownFlow < 0) return std::nullopt;
    return ownFlow;
  }
  if (flowCount == 0) {
    // Counted with the newcomer, its address would then hold as many as the
    // one cut: whoever lost a connection would take one back, round and
    // round, each time cutting someone's download. An address holding
    // nothing still gets one.
    if (own != 0 && own + 1 >= all.most) return std::nullopt;
    const ptrdiff_t idlest = IdlestOfTheMost(holders, all, false);
    if (!flow || idlest < 0) return idlest;
    // A new flow takes only a connection that is quiet: else the address cut
    // would take a flow's slot back with its reconnect, and the next forged
    // source cut another of its downloads, round and round.
    const ptrdiff_t quiet = Idlest(holders, [&](const SlotHolder& h) {
      return all.Of(h.ip) == all.most && (!h.moved || h.lastActive < busySince);
    });
    if (quiet < 0) return std::nullopt;
    return quiet;
  }
  // A flow's next datagram makes it again: a TCP newcomer takes one first.
  if (!flow) return idlestFlow;
  // A new flow, from a source that may be forged, takes no TCP connection's
  // slot while a flow holds one: a flow of the source holding the most flows,
  // its own when that is its source (a resolver asks from a new port each time).
  if (flows.Of(ip) >= flows.most) return IdlestFlowOf(holders, ip);
  return IdlestOfTheMost(holders, flows, true);
}

bool AnySlotToFree() {
  std::vector<TProxyThread*> conns;
  const auto holders = Holders(nullptr, conns);
  // A newcomer of an address holding nothing yet would be taken in.
  return holders.size() < kMaxConnections ||
         std::any_of(holders.begin(), holders.end(), [](const SlotHolder& h) { return h.cuttable; });
}

bool FreeSlotFor(const TProxyThread& newcomer) {
  std::vector<TProxyThread*> conns;
  const auto holders = Holders(&newcomer, conns);
  const auto victim = SlotToFree(holders, newcomer.ClientIp, newcomer.ConnType == kConnPortMapUdp,
                                 PerfCounter() - kBusySeconds * PerfFrequency);
  if (!victim) return false;
  if (*victim >= 0) conns[static_cast<size_t>(*victim)]->StopConnection();
  return true;
}

}  // namespace qv
