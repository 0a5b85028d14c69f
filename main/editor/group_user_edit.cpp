/*
 * Gives the group and user pages their record work without any control: comparing a user's shared
 * fields with its group, picking a new group id, the two count refusals, building the ProfileWrite
 * batches that an Apply or a deletion hands to the file, and changing the live records in
 * SharedRecords. The functions that read or change live records take hMutexUsers themselves
 * through a RecursiveGuard. The exceptions are UserDiffersFromGroup and CopyGroupLimitsToUser,
 * which are given their records, and NextGroupId, the count refusals and GroupHasUsers, which take
 * no lock and leave it to their callers. The pages build and write a batch first, and they change
 * the live records only after the write is accepted.
 */
#include "main/editor/group_user_edit.h"

#include <algorithm>

#include "core/config/config_rules.h"
#include "core/config/config_users.h"
#include "core/config/config_values.h"
#include "core/live.h"
#include "platform/profile.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace qv {

namespace {

// Section names used only here. kFiltersSection, kFiltersWSection and kTicketsSection come from
// the included config headers.
constexpr const char* kGroupsSection = "Groups";
constexpr const char* kUsersSection = "Users";
constexpr const char* kEMailsSection = "EMails";
constexpr const char* kUsersAddrSection = "UsersAddr";

// Values are written without the blanks around them (a list's final "; ").
ProfileWrite Put(std::string_view section, const std::string& key, const std::string& value) {
  return {std::string(section), key, std::string(TrimBlanks(value))};
}
// Differs from Put only by the empty value and the trailing true. The two delete builders are made
// only of these.
ProfileWrite Erase(std::string_view section, const std::string& key) {
  return {std::string(section), key, {}, true};
}

// The shared set, walked once for comparing and once for copying.
template <class U, class G, class F>
void ForSharedFields(U& u, G& g, F&& f) {
  // Eleven pairs, used the same way by both callers. A field added here is at once compared in
  // UserDiffersFromGroup and copied by CopyGroupLimitsToUser. AddRest goes as a whole, so any
  // difference in any restriction counts.
  f(u.PostDaily, g.PostDaily);
  f(u.PostMonthly, g.PostMonthly);
  f(u.CountReqTraffic, g.CountReqTraffic);
  f(u.CountAnsTraffic, g.CountAnsTraffic);
  f(u.MaxMonthMin, g.MaxMonthMin);
  f(u.MaxMonthMb, g.MaxMonthMb);
  f(u.MaxDayMin, g.MaxDayMin);
  f(u.MaxDayMb, g.MaxDayMb);
  f(u.SpeedNorm, g.SpeedNorm);
  f(u.SpeedEx, g.SpeedEx);
  f(u.AddRest, g.AddRest);
}

}  // namespace

void CopyGroupConfig(tagGroupUsers& dst, const tagGroupUsers& src) {
  // The running group's own state is saved, the whole record is assigned, and the saved state is
  // put back. Any member of tagGroupUsers that is not saved here, window pointers aside, is taken
  // from src.
  const t_counters totals = dst.Totals;
  const t_speed_history history = dst.SpeedHistory;
  TForm3* stat = dst.StatForm;
  TForm4* speed = dst.SpeedForm;
  const uint8_t deleted = dst.Deleted;
  dst = src;
  dst.Totals = totals;
  dst.SpeedHistory = history;
  dst.StatForm = stat;
  dst.SpeedForm = speed;
  dst.Deleted = deleted;
}

// The copy is made with CopyGroupConfig onto a fresh record. Its totals, speed history, windows
// and Deleted are therefore those of a default tagGroupUsers, not the live group's.
std::optional<tagGroupUsers> GroupCopy(uint32_t id, SharedRecords& r) {
  RecursiveGuard lock(r.hMutexUsers);
  const tagGroupUsers* g = r.FindGroup(id);
  if (!g) return std::nullopt;
  tagGroupUsers copy;
  CopyGroupConfig(copy, *g);
  return copy;
}

bool UserDiffersFromGroup(const conf_user& user, const tagGroupUsers* group) {
  // A user whose GroupId finds no group counts as not differing, so no mark is shown for it.
  if (!group) return false;
  bool differs = false;
  // Each pair is compared with ==. Once one pair differs, || skips the remaining comparisons, but
  // the walk still visits every pair.
  ForSharedFields(user, *group, [&](const auto& a, const auto& b) { differs = differs || !(a == b); });
  return differs;
}

std::map<std::string, bool> UsersDifferingFromGroups(SharedRecords& r, std::optional<uint32_t> group) {
  std::map<std::string, bool> differs;
  RecursiveGuard lock(r.hMutexUsers);
  // FindGroup is called per user, because without a group filter the users of several groups are
  // walked.
  for (const auto& u : r.UsersList)
    if (!u->Deleted && (!group || u->GroupId == *group))
      differs[u->Login] = UserDiffersFromGroup(*u, r.FindGroup(u->GroupId));
  return differs;
}

void CopyGroupLimitsToUser(conf_user& user, const tagGroupUsers& group) {
  ForSharedFields(user, group, [](auto& a, const auto& b) { a = b; });
}

uint32_t NextGroupId(const SharedRecords& r) {
  uint32_t top = 0;
  // Example: live ids 1 and 4 plus a retired 7 give 8. kNoGroupId is skipped so it never raises
  // the top. With no groups at all the result is 1.
  for (const auto* list : {&r.GroupsList, &r.RetiredGroups})
    for (const auto& g : *list)
      if (g->Id != kNoGroupId) top = std::max(top, g->Id);
  return top + 1;
}

const char* GroupCountRefusal(const SharedRecords& r) {
  // Counts GroupsList as it stands. Retired groups live in RetiredGroups and do not count.
  return r.GroupsList.size() >= kMaxGroups ? "Групп не может быть больше 500." : nullptr;
}

const char* UserCountRefusal(const SharedRecords& r) {
  // Deleted users stay in UsersList, so only those not deleted count against kMaxUsers.
  const auto live = std::count_if(r.UsersList.begin(), r.UsersList.end(), [](const auto& u) { return !u->Deleted; });
  return static_cast<size_t>(live) >= kMaxUsers ? "Пользователей не может быть больше 500." : nullptr;
}

std::vector<ProfileWrite> GroupWrites(const tagGroupUsers& group) {
  // The filter, FiltersW and address lists are written under GroupSideKey, and the record line
  // under GroupKey in [Groups]. All four keys derive from the same id, as GroupDeleteWrites
  // expects.
  const std::string side = GroupSideKey(group.Id);
  return {Put(kFiltersSection, side, group.Filters), Put(kFiltersWSection, side, group.FiltersW),
          Put(kUsersAddrSection, side, group.UsersAddr), Put(kGroupsSection, GroupKey(group.Id), FormatGroup(group))};
}

std::vector<ProfileWrite> UserWrites(const conf_user& user) {
  const std::string& key = user.Login;
  std::vector<ProfileWrite> writes;
  // A key the file spells otherwise (left by a deleted user whose login a
  // new user takes again) would keep its old spelling when written over:
  // it goes, and the user's own spelling is written in its place. The
  // ticket is not the page's: its value moves to the new spelling as it is.
  const std::string_view sections[] = {kFiltersSection, kFiltersWSection, kEMailsSection,
                                       kUsersAddrSection, kUsersSection, kTicketsSection};
  const auto read = GetPrivateProfileSections(
      {sections[0], sections[1], sections[2], sections[3], sections[4], sections[5]}, kIniFile);
  // Example: the file holds "ABC" in [Filters] and the login is "abc". "ABC" is erased and "abc"
  // is put below. An exact match is left alone, since the writes below replace it.
  for (size_t i = 0; i < std::size(sections); ++i)
    for (const auto& [k, value] : read[i]) {
      if (k == key || !text::SameText(k, key)) continue;
      writes.push_back(Erase(sections[i], k));
      // Only the ticket keeps its value. It is written again under the login's spelling, while the
      // other sections get fresh values from the Put list below.
      if (sections[i] == kTicketsSection) writes.push_back(Put(kTicketsSection, key, value));
    }
  // These Puts come after the erasures in the batch, so each fresh key is written after its old
  // spelling was removed.
  writes.insert(writes.end(), {Put(kFiltersSection, key, user.Filters), Put(kFiltersWSection, key, user.FiltersW),
                               Put(kEMailsSection, key, user.EMails), Put(kUsersAddrSection, key, user.UsersAddr),
                               Put(kUsersSection, key, FormatUser(user))});
  return writes;
}

std::vector<ProfileWrite> GroupDeleteWrites(uint32_t id) {
  const std::string side = GroupSideKey(id);
  return {Erase(kGroupsSection, GroupKey(id)), Erase(kFiltersSection, side), Erase(kFiltersWSection, side),
          Erase(kUsersAddrSection, side)};
}

std::vector<ProfileWrite> UserDeleteWrites(const std::string& login) {
  // UserWrites also writes [EMails] and [UsersAddr], and may move a ticket. Only three sections
  // are erased here.
  return {Erase(kUsersSection, login), Erase(kFiltersSection, login), Erase(kFiltersWSection, login)};
}

tagGroupUsers* StoreGroup(const tagGroupUsers& edit, bool isNew, SharedRecords& r) {
  RecursiveGuard lock(r.hMutexUsers);
  // When the record is not new but no live group has edit.Id any more, a fresh record is appended
  // all the same. The result is therefore never null.
  tagGroupUsers* live = isNew ? nullptr : r.FindGroup(edit.Id);
  if (!live) {
    auto group = std::make_unique<tagGroupUsers>();
    live = group.get();
    r.GroupsList.push_back(std::move(group));
  }
  CopyGroupConfig(*live, edit);
  return live;
}

t_user* StoreUser(const conf_user& edit, SharedRecords& r) {
  RecursiveGuard lock(r.hMutexUsers);
  // FindOrAddUser may give null; then nothing is stored.
  t_user* u = r.FindOrAddUser(edit.Login);
  if (!u) return nullptr;
  // Only the conf_user part is assigned, so the members t_user adds keep their values.
  static_cast<conf_user&>(*u) = edit;
  // Group is null when GroupId names no live group. Clearing Deleted revives a record left by an
  // earlier deletion of the same login.
  u->Group = r.FindGroup(edit.GroupId);
  u->Deleted = 0;
  return u;
}

void MarkUserDeleted(const std::string& login, SharedRecords& r) {
  RecursiveGuard lock(r.hMutexUsers);
  for (auto& u : r.UsersList) {
    // Logins compare without case, and every matching record not yet deleted is marked. The
    // sessions of each are flagged while the users lock is held.
    if (u->Deleted || !text::SameText(u->Login, login)) continue;
    u->Deleted = 1;
    for (auto& client : Live().ClientsList)
      for (auto& s : client->Sessions)
        if (s->User == u.get()) s->CloseRequest = 1;
  }
  // TreeDirty is set even when no user matched.
  Live().TreeDirty.store(true);
}

void RemoveGroup(uint32_t id, SharedRecords& r) {
  RecursiveGuard lock(r.hMutexUsers);
  // An unknown id does nothing.
  if (tagGroupUsers* g = r.FindGroup(id)) r.RetireGroup(g);
}

std::optional<std::string> LiveUserPassword(const std::string& login, SharedRecords& r) {
  RecursiveGuard lock(r.hMutexUsers);
  for (const auto& u : r.UsersList)
    if (!u->Deleted && text::SameText(u->Login, login)) return u->Password;
  return std::nullopt;
}

void CopyGroupLimitsToLiveUser(const conf_user& written, SharedRecords& r) {
  RecursiveGuard lock(r.hMutexUsers);
  for (auto& u : r.UsersList)
    if (!u->Deleted && text::SameText(u->Login, written.Login)) {
      // Only the shared fields and the password change; the rest of the live record stays. A user
      // whose group is gone gets the password alone.
      if (const tagGroupUsers* g = r.FindGroup(u->GroupId)) CopyGroupLimitsToUser(*u, *g);
      u->Password = written.Password;
    }
}

bool GroupHasUsers(uint32_t id, const SharedRecords& r) {
  // Takes no lock of its own, unlike the lookups above.
  return std::any_of(r.UsersList.begin(), r.UsersList.end(),
                     [id](const auto& u) { return !u->Deleted && u->GroupId == id; });
}

}  // namespace qv
