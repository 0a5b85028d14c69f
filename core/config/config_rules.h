// Port-mapping and mail-relay rules, URL filter strings and prepaid tickets
// in "Quorvane.ini".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config_values.h"
#include "core/records.h"

namespace qv {

// ---- [PortMapping] and [PostRelays] ------------------------------------

// Every entry of [PortMapping] in file order, keyed by rule name. A name
// that cannot be a key is left out with a line on standard error; a port
// outside 0..65535 reads as 0 (refused where used).
std::vector<std::shared_ptr<tagPortMapCnf>> ReadPortMaps(std::string_view file = kIniFile);
// ReadPortMaps of "Quorvane.ini" into PortMapList (replaced as a whole).
void LoadPortMaps(SharedRecords& r = Records());
// The value of a rule.
std::string FormatPortMap(const tagPortMapCnf& rule);
// Makes [PortMapping] hold exactly these rules, in one file replace; keys
// kept keep their place. False when a name is refused or the write fails.
bool SavePortMaps(const std::vector<std::shared_ptr<tagPortMapCnf>>& rules, std::string_view file = kIniFile);

// The same for [PostRelays], keyed by the domain (lower-cased on reading).
std::vector<tagPostRelayCnf> ReadPostRelays(std::string_view file = kIniFile);
void LoadPostRelays(SharedRecords& r = Records());
std::string FormatPostRelay(const tagPostRelayCnf& rule);
bool SavePostRelays(const std::vector<tagPostRelayCnf>& rules, std::string_view file = kIniFile);

// ---- URL filter strings ----------------------------------------------------

// A filter string "E; 0; T, pattern, O; T, pattern, O; ...".
struct FilterList {
  bool HasNumber = false;  // the string begins with the number E
  bool Enabled = false;    // E is not 0
  std::vector<tagFilterCnf> Entries;
  // Whether the access check evaluates it.
  bool Active() const { return HasNumber && Enabled != 0; }
};

// Reads a filter string. Unreadable entries, and entries of a type other
// than 0..3, are left out; the rest is kept.
FilterList ParseFilterList(std::string_view s);
// "E; 0; " and "T, pattern, O; " per entry.
std::string FormatFilterList(bool enabled, const std::vector<tagFilterCnf>& entries);
// The same, piece by piece, for a list held otherwise: the header, then
// each entry appended.
std::string FilterListHeader(bool enabled);
void AppendFilterEntry(std::string& out, const tagFilterCnf& entry);

inline constexpr std::string_view kFiltersSection = "Filters";    // deny lists
inline constexpr std::string_view kFiltersWSection = "FiltersW";  // allow lists
// The key of the global lists in [Filters] and [FiltersW].
inline constexpr std::string_view kGlobalFiltersKey = "Global";

// The one-time move of an older configuration's lists into [Filters] key
// of "Quorvane.ini": [System] "Filter" for "Global", else [BlackList] key.
// Writes the file; run at start-up only, before any lock is taken.
void MoveOldFilters(std::string_view key);
// [Filters] key and [FiltersW] key of the file ("" when missing).
void LoadFilters(std::string_view key, std::string& deny, std::string& allow, std::string_view file = kIniFile);
// Writes both strings; an empty one removes its key.
bool SaveFilters(std::string_view key, std::string_view deny, std::string_view allow,
                 std::string_view file = kIniFile);
// Start-up: MoveOldFilters and LoadFilters of "Global" into the records.
void LoadGlobalFilters(SharedRecords& r = Records());

// ---- [Tickets] ---------------------------------------------------------------

inline constexpr std::string_view kTicketsSection = "Tickets";

void ParseTicket(std::string_view value, t_ticket& ticket);
std::string FormatTicket(const t_ticket& ticket);
// Zeroes the user's ticket, then reads [Tickets] Login; an empty or missing
// value means no ticket.
void LoadTicket(t_user& user, std::string_view file = kIniFile);
// Writes [Tickets] Login; a user without an open ticket loses the key.
bool SaveTicket(const t_user& user, std::string_view file = kIniFile);
// The same from a copy taken under the users lock.
bool SaveTicket(std::string_view login, const t_ticket& ticket, std::string_view file = kIniFile);
// The tickets of every user not deleted, working by ticket and holding one,
// and the removal of every key still owed by a closed ticket: taken under
// the users lock, written after it in one file replace (none when nothing
// changed). False when the write failed; the owed removals then stay owed.
bool SaveAllTickets(SharedRecords& r = Records(), std::string_view file = kIniFile);
// One line on standard error for each ticket SaveAllTickets would write
// (what is left of it, and its line of the file) and each closed ticket
// whose key stays: what a stop that could not write them loses.
void SayUnsavedTickets(SharedRecords& r = Records(), std::string_view file = kIniFile);

}  // namespace qv
