// The request log: one line per finished request (or day's share of one) of
// a user to an outside destination.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/logs.h"

namespace qv {

class TProxyThread;

// Main thread. Writes the line of the connection's period since StartTick
// (bytes since the last line) to the log of the day the period started,
// shows it on the monitor when its service's flag is on, and starts a new
// period: StartTick, EndTick and the byte counters become 0. Takes
// hMutexUsers itself. Connections without a session and local destinations
// get no line.
void LogRequest(TProxyThread& c);

// The two halves of LogRequest, for a caller that holds hMutexUsers for
// more: under it, the user's texts and the period's figures are taken (the
// period restarts) into e; false when the connection gets no line. Then,
// without the lock, the line is completed, written and shown.
bool TakeRequestPeriod(TProxyThread& c, RequestLogEntry& e);
void WriteRequestLine(TProxyThread& c, RequestLogEntry& e);

// The kind field of a connection type: the service's name, or for a
// port mapping its rule's name (`protocol`); "?" for an unknown type.
// `monitorFlag` gets the MonitorFlags index, -1 for "?".
std::string RequestLogKind(uint8_t connType, std::string_view protocol, int* monitorFlag = nullptr);

}  // namespace qv
