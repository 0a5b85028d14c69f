// Who gets a connection slot. A connection that has not identified itself
// (no request, login or answer yet) is closed after a while, and when every
// slot is held, a newcomer takes the slot of an idle, unidentified
// connection of the address holding the most, so one address cannot keep
// the others out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv {

class TProxyThread;

// How long a connection may stay unidentified: 60 s, or the whole seconds of
// QUORVANE_IDENTIFY_SECONDS (tests shorten it), read once.
int64_t IdentifyLimitTicks();
// An unidentified connection younger than this is not idle yet: it may be
// sending its request right now.
int64_t IdleGraceTicks();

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
  bool idle = false;  // unidentified and past the grace
  int64_t since = 0;  // StartTick
};

// The connection that gives up its slot: the longest idle one of the
// address holding the most connections among those that have an idle one;
// -1 when none is idle.
ptrdiff_t PickSlotVictim(const std::vector<SlotHolder>& holders);

// With hMutexUsers held, every slot taken and `newcomer` admitted: stops the
// connection PickSlotVictim names among the others. False when none is idle.
bool FreeSlotFor(const TProxyThread& newcomer);
// With hMutexUsers held: whether some connection would give up its slot.
bool AnySlotToFree();

}  // namespace qv
