// The threads that run connections, one at a time each. Between connections
// a thread waits a while for the next one: a client of a service's listening
// socket, which it accepts itself, or a connection handed to it. A client
// thus costs one wake-up, not the listener's and then a worker's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/records.h"

namespace qv {

class TProxyThread;

// Whether a newcomer may be admitted: nothing when every slot is taken and
// none can be freed (its client waits in the system's backlog), else
// whether every slot was taken. Takes hMutexUsers.
std::optional<bool> SlotForNewcomer();
// The connection of a client waiting on listenSocket (the constructor takes
// and checks it), counted in ConnThreads and entered in ConnList. `full`:
// every slot was taken, so the address holding most of them gives one up;
// nullptr when the client is of that address itself (it has been closed).
// Throws what the constructor throws, counted back.
TProxyThread* AdmitConnection(uint8_t type, int listenSocket, std::shared_ptr<tagPortMapCnf> rule, bool full);
// A connection admitted but never run (refused a slot, or no thread could be
// had): out of ConnList and the tree, deleted (its client closed) and counted
// back. Takes hMutexUsers.
void DiscardConnection(TProxyThread* conn);

// Runs ConnThreadProc(conn) on a waiting thread, or on a new one when none
// waits. Throws std::system_error when no thread can be had.
void StartConnectionThread(TProxyThread* conn);
// Sends the waiting threads away and returns once they have left; threads
// still running a connection leave after it.
void DismissIdleConnectionThreads();

// Waiting threads take the clients of this listening socket of service
// `type` (one that AcceptClientOn serves) from now on. False when the
// system has no room to watch it.
bool AcceptOnIdleThreads(int listenSocket, uint8_t type);
// Returns once no thread uses the socket any more: it may be closed then.
void StopAcceptingOn(int listenSocket);
// The listener's turn: sockets set aside while every slot was taken (or no
// descriptor was free) are taken up again once their pause is over, and a
// thread is started when none waits. True while some are set aside.
bool ResumeAccepting();

}  // namespace qv
