// Whether the identified user may reach its destination: rights, address
// ranges, schedules, URL filters, limits and the prepaid ticket.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/records.h"
#include "core/url_filter.h"

namespace qv {

class TProxyThread;

// Refusal reasons: the numbers of their texts in "messages.txt".
enum : int {
  kDeniedUser = 486,       // disabled or deleted
  kDeniedMonthMb = 487,
  kDeniedMonthMin = 488,
  kDeniedDayMb = 489,
  kDeniedDayMin = 490,
  kDeniedHours = 491,      // the user's or the group's schedule
  kDeniedDocSize = 492,
  kDeniedUrl = 493,
  kDeniedService = 494,
  kDeniedAddress = 495,    // outside the user's or the group's ranges
  kDeniedTicket = 497,
};

// The DisableProto / RestrictProto index of a connection type.
ProtoIndex ProtoIndexOf(uint8_t connType);

// Stage 0 for a new request or connection, 1 for the head of an HTTP
// answer. An admission starts the session's time; a refusal answers the
// client in the service's way and sets ServerDone and LocalDest, so the
// connection is neither charged, logged nor checked again. Local
// destinations, connections without a session and finished ones are not
// checked.
void CheckAccess(TProxyThread& c, uint8_t stage);

// The reason CheckAccess would give, 0 when it admits. Takes hMutexUsers.
int AccessRefusal(const TProxyThread& c, uint8_t stage);

// Answers a refused client: the restrictions page with the reason's text
// for HTTP, the service's refusal line for FTP, SMTP and POP3, nothing for
// the others; then ends the connection without charging it.
void SendRefusal(TProxyThread& c, int reason);

// The limit the user is over, 0 for none: of month traffic, month time, day
// traffic and day time (each 0 = no limit), the last one exceeded. The
// caller holds hMutexUsers.
int LimitReason(const t_user& user);

// The six filter strings compiled on each call: for tests and one-off checks.
using FilterStrings = std::array<std::string_view, 6>;
bool UrlFiltersAllow(std::string_view url, const FilterStrings& lists);

}  // namespace qv
