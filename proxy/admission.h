// Who gets a connection slot. A connection that has not identified itself
// (no request, login or answer yet) is closed after a while. When every slot
// is held and one address holds more than half of them, a newcomer from
// another address takes the slot of that address's longest idle connection,
// and the address itself gets no more: one address cannot keep the others
// out, and an address holding less is never cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qv {

class TProxyThread;

// How long a connection may stay unidentified: 60 s, or the whole seconds of
// QUORVANE_IDENTIFY_SECONDS (tests shorten it), read once.
int64_t IdentifyLimitTicks();

// True while c has not identified itself: an HTTP request head not yet
// complete, an FTP control connection without its server, SMTP before MAIL
// FROM, POP3 before USER, SOCKS5 before its request (a UDP association has
// made its request), a UDP mapping flow its destination never answered.
bool AwaitsIdentification(const TProxyThread& c);

// c has named its user or destination (the identification's own step, before
// any look-up or connect that may take a while).
void MarkIdentified(TProxyThread& c);
// Once per turn on c's own thread: notes c's identification, or stops c when
// it has waited too long for it.
void WatchIdentification(TProxyThread& c);

// A live connection as the choice of a slot sees it.
struct SlotHolder {
  uint32_t ip = 0;
  int64_t lastActive = 0;  // PerfCounter of its last transfer
  bool cuttable = true;    // stopping it gives its slot back
};

// The address holding more than half of the slots among holders, if any.
std::optional<uint32_t> SlotHog(const std::vector<SlotHolder>& holders);
// The longest idle cuttable connection of `ip`; -1 when it has none.
ptrdiff_t LongestIdleOf(const std::vector<SlotHolder>& holders, uint32_t ip);

// With hMutexUsers held: whether a newcomer may be taken in while every slot
// is held, that is whether one address holds more than half of them.
bool AnySlotToFree();
// With hMutexUsers held, every slot taken and `newcomer` in ConnList: stops
// the longest idle connection of the address holding more than half of the
// others. False when that address is the newcomer's own: the newcomer is
// refused. True, stopping nothing, when no address holds that many any more.
bool FreeSlotFor(const TProxyThread& newcomer);

}  // namespace qv
