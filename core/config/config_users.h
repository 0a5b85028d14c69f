// Groups and users in the configuration file: [Groups], [Users] and the
// per-entity keys of [EMails], [UsersAddr], [Filters] and [FiltersW].
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config_values.h"
#include "core/records.h"

namespace qv {

inline constexpr size_t kMaxGroups = 500;
inline constexpr size_t kMaxUsers = 500;

// A group's [Groups] key: its id in eight digits ("00000003").
std::string GroupKey(uint32_t id);
// A group's key in [UsersAddr], [Filters] and [FiltersW]: "g" and GroupKey.
std::string GroupSideKey(uint32_t id);

// The record values.
std::string FormatGroup(const tagGroupUsers& group);
std::string FormatUser(const conf_user& user);

// Start-up: every [Groups] key of "Quorvane.ini" in file order (at most
// kMaxGroups; the rest named on standard error) becomes a group in
// GroupsList, whose old groups are retired. Without a group 0 the default
// group is added and written.
void LoadGroups(SharedRecords& r = Records());
// Reads the group's value (and its side keys) from the file; false, with
// the group unchanged, when the value is missing or empty.
bool LoadGroup(tagGroupUsers& group, std::string_view file = kIniFile);
bool SaveGroup(const tagGroupUsers& group, std::string_view file = kIniFile);

// Start-up: every [Users] key of "Quorvane.ini" in file order (at most
// kMaxUsers) is found or added in UsersList, read and given its ticket.
// Records not in the file stay, marked Deleted. Needs the groups.
void LoadUsers(SharedRecords& r = Records());
// Reads the user's value (and its side keys) from the file; false, with
// the user unchanged, when the value is missing or empty. The group is
// looked up in `r` (the caller holds its lock where workers run); an
// unknown group id becomes 0.
bool LoadUser(conf_user& user, std::string_view file = kIniFile, SharedRecords& r = Records());
// A record about to be written from the user's running copy takes the
// password (or MAC address) that the user's record in "Quorvane.ini" holds
// when it was edited by hand while the program runs: only from a whole file
// that no other program is writing and when it reads back whole (see
// ReadHandPassword). When in doubt, or when the record is missing or too
// short to hold it, the running one stays.
void TakeHandPassword(conf_user& user);
// False, writing nothing, for a login NameRefusal refuses.
bool SaveUser(const conf_user& user, std::string_view file = kIniFile);

// The sections a reload from another file reads, in this order.
inline constexpr std::string_view kRecordSections[] = {"Users", "Groups", "Filters", "FiltersW", "EMails", "UsersAddr"};

// What a reload took from a file: the users and groups read again, the
// entries of its [Users] and [Groups] that name no record here (none is
// added), and the sections of kRecordSections that gave a value, in that
// order; the sections of kRecordSections the file does not hold (or holds
// empty), and, for the other sections it holds, the entries skipped because
// no record of the file's [Users] and [Groups] owns them (the global lists
// of [Filters] and [FiltersW] are no one's and not counted).
struct ConfigFileImport {
  size_t users = 0;
  size_t groups = 0;
  size_t unknown = 0;
  std::vector<std::string_view> sections;
  std::vector<std::string_view> absent;
  std::vector<std::pair<std::string_view, size_t>> skipped;
};

// Reads every group and every user not deleted again from another file,
// adding and removing none, and only what that file holds: a key it lacks,
// or fields missing at the end of a record value, leave the running values
// as they are. The file is read before the users lock is taken, and nothing
// of it stays in memory afterwards.
ConfigFileImport ApplyConfigFile(std::string_view file, SharedRecords& r = Records());
// What ApplyConfigFile would take from the file; changes nothing.
ConfigFileImport InspectConfigFile(std::string_view file, SharedRecords& r = Records());

}  // namespace qv
