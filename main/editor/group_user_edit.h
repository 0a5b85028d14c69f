// What the group and user pages do to the records and the file, without
// their controls: the comparisons with a user's group, the checks of a new
// login, the keys one Apply writes (one batch) and the changes of the live
// records under the users lock, which the services see at their next step.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config_settings.h"
#include "core/records.h"

namespace qv {

// Id..AddRest of `src` into `dst`; its totals, speed history, windows and
// Deleted stay.
void CopyGroupConfig(tagGroupUsers& dst, const tagGroupUsers& src);

// The set a user shares with its group: mailing and traffic flags, limits,
// speeds and every restriction. Reals compare exactly.
bool UserDiffersFromGroup(const conf_user& user, const tagGroupUsers* group);
// UserDiffersFromGroup of every user not deleted (of `group` alone when
// given), by login, taken under the users lock.
std::map<std::string, bool> UsersDifferingFromGroups(SharedRecords& r, std::optional<uint32_t> group = std::nullopt);
// A copy of the live group's configuration, taken under the users lock;
// nothing when no group has the id.
std::optional<tagGroupUsers> GroupCopy(uint32_t id, SharedRecords& r);
void CopyGroupLimitsToUser(conf_user& user, const tagGroupUsers& group);

// One above every id of this run, retired groups included, so a deleted
// group's id (and its statistics) never comes back under another group.
uint32_t NextGroupId(const SharedRecords& r);

// Why a group or user cannot be added: more would not be read at the next
// start. nullptr when it can.
const char* GroupCountRefusal(const SharedRecords& r);
const char* UserCountRefusal(const SharedRecords& r);

// The keys of one Apply of a group or a user.
std::vector<ProfileWrite> GroupWrites(const tagGroupUsers& group);
std::vector<ProfileWrite> UserWrites(const conf_user& user);
// The keys a deletion removes: a group's all four; a user's [Users],
// [Filters] and [FiltersW] (its e-mails, addresses and ticket stay).
std::vector<ProfileWrite> GroupDeleteWrites(uint32_t id);
std::vector<ProfileWrite> UserDeleteWrites(const std::string& login);

// Under the users lock. A new group (Id given) is appended; else the live
// group of that id takes the configuration. Returns the live record.
tagGroupUsers* StoreGroup(const tagGroupUsers& edit, bool isNew, SharedRecords& r);
// The record of the login (a deleted one is revived) takes the whole
// configuration; its counters and ticket stay.
t_user* StoreUser(const conf_user& edit, SharedRecords& r);
// Marks the user deleted and asks each of its sessions to end; its
// connections end at their next check.
void MarkUserDeleted(const std::string& login, SharedRecords& r);
// Takes the group out (its record is retired, never freed).
void RemoveGroup(uint32_t id, SharedRecords& r);
// The password the live user (by login) runs with; nothing when no live
// user has the login.
std::optional<std::string> LiveUserPassword(const std::string& login, SharedRecords& r);
// The group's limits into the live user (by login), under the lock, and the
// password its record was written with (see TakeHandPassword).
void CopyGroupLimitsToLiveUser(const conf_user& written, SharedRecords& r);

// Whether a live (not deleted) user of the group exists.
bool GroupHasUsers(uint32_t id, const SharedRecords& r);

}  // namespace qv
