// The live tree's operations: a connection joins its client when accepted
// and its user's session when identified; at its end the main thread takes
// it out of both, charges the session's time and logs the request.
#pragma once

#include "core/live.h"

namespace qv {

class TProxyThread;

// Caller holds hMutexUsers. Finds or makes the client of c.ClientIp, stores
// it in c.Client and counts the connection.
void AttachClient(TProxyThread& c);
// Takes hMutexUsers. Finds or makes the session of `user` (may be null) on
// c's client, stores it in c.Session and files the connection under it, or
// under the client's connections without a user.
void AttachSession(TProxyThread& c, t_user* user);
// Caller holds hMutexUsers. Files c under its session or its client.
void AttachConnection(TProxyThread& c);
// Main thread, at the end of a connection: takes it out of ConnList, its
// client and session (charging the session's time), and logs the request.
// Takes hMutexUsers once.
void ConnectionEnded(TProxyThread& c);
// Caller holds hMutexUsers. Takes c out of its client and session without
// charging or logging: for a connection whose thread could not start.
void ForgetConnection(TProxyThread& c);

}  // namespace qv
