// Prepaid tickets as the administrator changes them: typed amounts turned
// into the record's units, opening, adding to, replacing and closing a
// user's ticket, and the event lines of the monitor and of the ticket log
// Logging/Quorvane.lgt. No Qt here; the ticket editor calls these.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/config_values.h"
#include "core/records.h"

namespace qv {

// Event kinds and their texts.
enum TicketEventKind { kOpenTicket = 0, kAddTicket = 1, kCloseTicket = 3 };
const char* TicketEventText(int kind);

// The five amounts in the editor's row order.
enum TicketItem { kItemBytesOut, kItemBytesIn, kItemTime, kItemMoney, kItemMoneyNat };
inline constexpr int kTicketItems = 5;
using TicketAmounts = std::array<int64_t, kTicketItems>;
int64_t& TicketItemOf(t_counters& c, int item);
int64_t TicketItemOf(const t_counters& c, int item);

// A typed amount (MB, minutes, money units), read with 2 decimals, in the
// record's units (bytes, ms, money x 1000 x BytesPerMb), truncated toward
// zero. Nothing when it does not fit in 64 bits.
std::optional<int64_t> TicketUnits(int item, double typed);
// An amount edit's text in the record's units: an empty text is 0; the time
// row also takes "h:mm:ss" and "h:mm" (as the bought column shows it)
// besides plain minutes. Nothing when the text is no such number or the
// value does not fit.
std::optional<int64_t> ParseTicketAmount(int item, std::string_view text);
// The bought column's text of an item: traffic in MB, time as h:mm:ss,
// money with 2 decimals.
std::string FormatTicketItem(int item, int64_t v);

// A window date-time (days since 30 December 1899) of local seconds, and the
// local seconds of one.
double TicketDateTime(int64_t localSeconds);
int64_t LocalSecondsOfDateTime(double dateTime);
// "dd.mm.yy, hh:mm:ss, ": a date field and a time field, each closed by ", ".
std::string FormatTicketStamp(double dateTime);

// The lines of an event stamped `now` (a window date-time), without CR LF.
std::string FormatTicketMonitorLine(int kind, std::string_view login, double now);
std::string FormatTicketLogLine(int kind, std::string_view login, double now, const t_ticket& ticket);
// ExeDir()/Logging/Quorvane.lgt.
std::string TicketLogPath();
// Copies the user's login and ticket under hMutexUsers, then shows the
// monitor line and appends the log line (one write; a line that cannot be
// written is put on standard error instead).
void LogTicketEvent(int kind, const t_user& user, double now);

// The user's login and ticket, copied under hMutexUsers.
struct TicketCopy {
  std::string Login;
  std::string Name;
  uint8_t WorksByTicket = 0;
  t_ticket Ticket;
  t_counters Remains;  // TicketRemains
};
TicketCopy CopyTicket(const t_user& user);

// What an Apply did.
enum class TicketApplyResult {
  kDone,
  kSaveFailed,     // done, but [Tickets] could not be written (the 10-second save retries)
  kTooLarge,       // refused: an item would pass 64 bits or turn negative (`item` says which)
  kNumberFailed,   // refused: [System] CurIdTicket could not be written, no ticket opened
  kNoNumberLeft,   // refused: CurIdTicket holds the last number a ticket can have
};
struct TicketApplyOutcome {
  TicketApplyResult Result = TicketApplyResult::kDone;
  int Item = -1;
  int Kind = kAddTicket;
};
// Apply: adds the amounts to what was bought (`replace`: they become what
// was bought). A user without an open ticket gets one first: the next
// number is written to [System] CurIdTicket before anything changes.
// Saves [Tickets] and logs the event. Main thread.
TicketApplyOutcome ApplyTicket(t_user& user, const TicketAmounts& amounts, bool replace, int64_t localNow,
                               std::string_view file = kIniFile);
// Close: the closing line (with the amounts as they were), the ticket
// zeroed, its [Tickets] key removed. False when the key could not be removed
// now; it stays owed and SaveAllTickets removes it.
bool CloseTicket(t_user& user, int64_t localNow, std::string_view file = kIniFile);

}  // namespace qv
