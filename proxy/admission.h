// Who gets a connection slot. A connection that has not identified itself
// (no request, login or answer yet) is closed after a while. When every slot
// is held, a newcomer whose address holds nothing, or at least two fewer
// connections than the address holding the most, takes that address's
// longest idle connection; the newcomer of an address holding the most, or
// one fewer, is refused. So no handful of addresses can keep another out, no address is
// cut while it holds no more than the newcomer's own with the newcomer, and
// an address that lost one does not take it back from another. A UDP flow
// is soft state, made again by its next datagram: it gives way before any
// TCP connection, and a new one takes no TCP connection that moved data in
// the last 10 s (its datagram is dropped).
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
  bool flow = false;       // a UDP mapping flow
  bool moved = true;       // moved anything since it was made
};

// While every slot is held (holders without the newcomer): the index of the
// connection a newcomer of `ip` takes the slot of; -1 to take it in over the
// ceiling with nothing to cut (the slots are no longer all held, or the
// addresses holding the most have nothing that can be stopped); nullopt to
// refuse it. A new flow takes no TCP connection that moved data at or after
// `busySince`.
std::optional<ptrdiff_t> SlotToFree(const std::vector<SlotHolder>& holders, uint32_t ip, bool flow,
                                    int64_t busySince);

// With hMutexUsers held: whether a newcomer may be taken in while every slot
// is held, that is whether some connection could give its slot up.
bool AnySlotToFree();
// With hMutexUsers held, every slot taken and `newcomer` in ConnList: stops
// the connection whose slot the newcomer takes. False when the newcomer is
// refused.
bool FreeSlotFor(const TProxyThread& newcomer);

}  // namespace qv
