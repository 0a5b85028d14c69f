/*
 * Maps [Groups] and [Users] values onto group and user records through two field tables, and reads
 * each record's keys in [Filters], [FiltersW], [UsersAddr] and [EMails] along with it. Start-up
 * loading collects the valid keys and moves older filter lists. It then builds records from one
 * snapshot of the file, and only after that takes hMutexUsers to install them. A reload from
 * another file walks the records already held and fills them (or copies of them) only from what
 * that file holds. It counts the sections taken, absent and skipped. FillGroup and FillUser serve
 * every read path, and a null `took` selects the start-up behaviour.
 */
#include "core/config/config_users.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

#include "core/config/config_record.h"
#include "core/config/config_rules.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace qv {

namespace {

constexpr std::string_view kGroupsSection = "Groups";
constexpr std::string_view kUsersSection = "Users";
constexpr std::string_view kEMailsSection = "EMails";
constexpr std::string_view kUsersAddrSection = "UsersAddr";
// Index of AuthByIp in kUserFields, counting from 0; FillUser uses it to spot values written
// before that field existed.
constexpr int kAuthByIpField = 16;

using F = FieldFormat;

// Accessors for one protocol slot of DisableProto or RestrictProto, so the tables can list each
// slot as its own field.
template <class R, int I>
FieldRef Disable(R& r) { return &r.AddRest.DisableProto[I]; }
template <class R, int I>
FieldRef Restrict(R& r) { return &r.AddRest.RestrictProto[I]; }

using G = tagGroupUsers;
// The fields of a [Groups] value in stored order. FormatGroup and FillGroup both walk this table,
// so reordering or inserting an entry changes how every existing value is read. Entry 1 is Skip: a
// position kept in the value with no field behind it.
const FieldDef<G> kGroupFields[] = {
    {F::Text, [](G& g) -> FieldRef { return &g.Name; }},
    {F::Skip, [](G&) -> FieldRef { return {}; }},
    {F::Real2, [](G& g) -> FieldRef { return &g.AddRest.MaxDoc; }},
    {F::Real2, [](G& g) -> FieldRef { return &g.MaxMonthMin; }},
    {F::Real2, [](G& g) -> FieldRef { return &g.MaxMonthMb; }},
    {F::Real2, [](G& g) -> FieldRef { return &g.MaxDayMin; }},
    {F::Real2, [](G& g) -> FieldRef { return &g.MaxDayMb; }},
    {F::Flag, [](G& g) -> FieldRef { return &g.PostDaily; }},
    {F::Flag, [](G& g) -> FieldRef { return &g.PostMonthly; }},
    {F::Schedule, [](G& g) -> FieldRef { return &g.Schedule; }},
    {F::Real2, [](G& g) -> FieldRef { return &g.SpeedNorm; }},
    {F::Real2, [](G& g) -> FieldRef { return &g.SpeedEx; }},
    {F::Real3, [](G& g) -> FieldRef { return &g.PriceInMb; }},
    {F::Real3, [](G& g) -> FieldRef { return &g.PriceOutMb; }},
    {F::Real3, [](G& g) -> FieldRef { return &g.PriceHour; }},
    {F::Real2, [](G& g) -> FieldRef { return &g.Kurs; }},
    {F::Int, [](G& g) -> FieldRef { return &g.IdleClient; }},
    {F::Flag, [](G& g) -> FieldRef { return &g.CountReqTraffic; }},
    {F::Flag, [](G& g) -> FieldRef { return &g.CountAnsTraffic; }},
    {F::Flag, Restrict<G, kProtoHttp>},
    {F::Flag, Restrict<G, kProtoFtp>},
    {F::Flag, Restrict<G, kProtoSmtp>},
    {F::Flag, Restrict<G, kProtoPop3>},
    {F::Flag, Restrict<G, kProtoSocks5>},
    {F::Flag, Restrict<G, kProtoPortMap>},
    {F::Real2, [](G& g) -> FieldRef { return &g.AddRest.SpeedTraffLim; }},
    {F::Real2, [](G& g) -> FieldRef { return &g.AddRest.SpeedTraff; }},
    {F::Flag, Disable<G, kProtoHttp>},
    {F::Flag, Disable<G, kProtoFtp>},
    {F::Flag, Disable<G, kProtoSmtp>},
    {F::Flag, Disable<G, kProtoPop3>},
    {F::Flag, Disable<G, kProtoSocks5>},
    {F::Flag, Disable<G, kProtoPortMap>},
    {F::Flag, [](G& g) -> FieldRef { return &g.AddRest.EnEnding; }},
    {F::Flag, [](G& g) -> FieldRef { return &g.AddRest.TransAuth; }},
    {F::Flag, [](G& g) -> FieldRef { return &g.AddRest.CachTraffic; }},
    {F::Flag, [](G& g) -> FieldRef { return &g.AddRest.Ticket; }},
    {F::Flag, [](G& g) -> FieldRef { return &g.AddRest.DialUpDisabled; }},
};
// Pins the table length, so a changed count fails the build.
static_assert(std::size(kGroupFields) == 38);

using U = conf_user;
// The [Users] layout holds the password, e-mail and group id, and orders its protocol and traffic
// fields differently from groups, so the two tables cannot be shared.
const FieldDef<U> kUserFields[] = {
    {F::Text, [](U& u) -> FieldRef { return &u.Name; }},
    {F::Password, [](U& u) -> FieldRef { return &u.Password; }},
    {F::Text, [](U& u) -> FieldRef { return &u.PostEmail; }},
    {F::Real2, [](U& u) -> FieldRef { return &u.AddRest.MaxDoc; }},
    {F::Real2, [](U& u) -> FieldRef { return &u.MaxMonthMin; }},
    {F::Real2, [](U& u) -> FieldRef { return &u.MaxMonthMb; }},
    {F::Real2, [](U& u) -> FieldRef { return &u.MaxDayMin; }},
    {F::Real2, [](U& u) -> FieldRef { return &u.MaxDayMb; }},
    {F::Flag, [](U& u) -> FieldRef { return &u.PostDaily; }},
    {F::Flag, [](U& u) -> FieldRef { return &u.PostMonthly; }},
    {F::Schedule, [](U& u) -> FieldRef { return &u.Schedule; }},
    {F::Real2, [](U& u) -> FieldRef { return &u.SpeedNorm; }},
    {F::Real2, [](U& u) -> FieldRef { return &u.SpeedEx; }},
    {F::SignedId, [](U& u) -> FieldRef { return &u.GroupId; }},
    {F::Flag, [](U& u) -> FieldRef { return &u.Admin; }},
    {F::Flag, [](U& u) -> FieldRef { return &u.Disabled; }},
    {F::Flag, [](U& u) -> FieldRef { return &u.AuthByIp; }},  // kAuthByIpField
    {F::Flag, Disable<U, kProtoHttp>},
    {F::Flag, Disable<U, kProtoFtp>},
    {F::Flag, Disable<U, kProtoSmtp>},
    {F::Flag, Disable<U, kProtoPop3>},
    {F::Flag, Disable<U, kProtoSocks5>},
    {F::Flag, Disable<U, kProtoPortMap>},
    {F::Flag, [](U& u) -> FieldRef { return &u.AddRest.EnEnding; }},
    {F::Flag, [](U& u) -> FieldRef { return &u.AddRest.TransAuth; }},
    {F::Flag, [](U& u) -> FieldRef { return &u.AddRest.CachTraffic; }},
    {F::Flag, [](U& u) -> FieldRef { return &u.AddRest.Ticket; }},
    {F::Real2, [](U& u) -> FieldRef { return &u.AddRest.SpeedTraffLim; }},
    {F::Real2, [](U& u) -> FieldRef { return &u.AddRest.SpeedTraff; }},
    {F::Flag, [](U& u) -> FieldRef { return &u.CountReqTraffic; }},
    {F::Flag, [](U& u) -> FieldRef { return &u.CountAnsTraffic; }},
    {F::Flag, Restrict<U, kProtoHttp>},
    {F::Flag, Restrict<U, kProtoFtp>},
    {F::Flag, Restrict<U, kProtoSmtp>},
    {F::Flag, Restrict<U, kProtoPop3>},
    {F::Flag, Restrict<U, kProtoSocks5>},
    {F::Flag, Restrict<U, kProtoPortMap>},
    {F::Flag, [](U& u) -> FieldRef { return &u.AddRest.DialUpDisabled; }},
};
static_assert(std::size(kUserFields) == 38);

// The sections a group or user is read from, read once.
ProfileSnapshot SnapshotOf(std::string_view file) {
  return ProfileSnapshot(std::string(file), {kGroupsSection, kUsersSection, kEMailsSection, kUsersAddrSection,
                                             kFiltersSection, kFiltersWSection});
}

// The sections a reload took a value from (bits in kRecordSections order).
enum : unsigned { kTookUsers = 1, kTookGroups = 2, kTookFilters = 4, kTookFiltersW = 8, kTookEMails = 16,
                  // Each bit is 1 shifted by the section's index in kRecordSections; ReloadFrom
                  // relies on this when it turns `took` back into section names.
                  kTookUsersAddr = 32 };

// How many fields a record value holds: each is followed by ";", the last
// one perhaps by nothing.
size_t FieldCount(std::string_view value) {
  // Worked: "a;b;c" has two semicolons and a non-blank tail, giving 3; "a;b;" and "a;b; " give 2;
  // an empty value gives 0.
  size_t n = static_cast<size_t>(std::count(value.begin(), value.end(), ';'));
  const size_t last = value.rfind(';');
  const std::string_view tail = last == std::string_view::npos ? value : value.substr(last + 1);
  if (tail.find_first_not_of(" \t") != std::string_view::npos) ++n;
  return n;
}

// One value beside a record. At start-up (`took` null) a missing key reads
// as empty; a reload reads only the keys the file holds and notes the
// section, so a file without them blanks nothing.
template <class Text>
void SideValue(ProfileSnapshot& src, std::string_view section, const std::string& key, Text& out, unsigned* took,
               unsigned bit) {
  if (took) {
    if (!src.Has(section, key)) return;
    *took |= bit;
  }
  out = src.Get(section, key);
}

void SideKeys(ProfileSnapshot& src, const std::string& key, FilterString& deny, FilterString& allow,
              std::string& addr, unsigned* took) {
  SideValue(src, kFiltersSection, key, deny, took, kTookFilters);
  SideValue(src, kFiltersWSection, key, allow, took, kTookFiltersW);
  SideValue(src, kUsersAddrSection, key, addr, took, kTookUsersAddr);
}

// A reload (`took` given) reads only the fields the value holds.
bool FillGroup(tagGroupUsers& g, std::string_view value, ProfileSnapshot& src, unsigned* took = nullptr) {
  // An empty value counts as no record: the group is left exactly as it was and the caller gets
  // false.
  if (value.empty()) return false;
  // At start-up every table field is parsed; on a reload only as many as FieldCount finds, so
  // fields missing from the end keep their running values. Groups always use
  // kDefaultScrambleConstant, as FormatGroup does.
  ParseRecord<G>(value, g, kGroupFields, kDefaultScrambleConstant, took ? FieldCount(value) : SIZE_MAX);
  if (took) *took |= kTookGroups;
  SideKeys(src, GroupSideKey(g.Id), g.Filters, g.FiltersW, g.UsersAddr, took);
  // Reading a value clears the deleted mark.
  g.Deleted = 0;
  return true;
}

bool FillUser(conf_user& u, std::string_view value, ProfileSnapshot& src, SharedRecords& r, uint8_t scramble,
              unsigned* took = nullptr) {
  if (value.empty()) return false;
  const size_t fields = took ? FieldCount(value) : SIZE_MAX;
  ParseRecord<U>(value, u, kUserFields, scramble, fields);
  // Values written before the field existed: a login that is an address
  // means identification by address.
  if (fields > kAuthByIpField && GetListField(value, kAuthByIpField).empty())
    u.AuthByIp = net::InetAddr(u.Login) != net::kNoAddress;
  // An id naming no loaded group falls back to group 0, and GroupId is reset so a later save
  // writes 0.
  u.Group = r.FindGroup(u.GroupId);
  if (!u.Group) {
    u.GroupId = 0;
    u.Group = r.FindGroup(0);
  }
  if (took) *took |= kTookUsers;
  SideKeys(src, u.Login, u.Filters, u.FiltersW, u.UsersAddr, took);
  SideValue(src, kEMailsSection, u.Login, u.EMails, took, kTookEMails);
  u.Deleted = 0;
  return true;
}

// A reload from another file; `apply` false reads into copies, so only the
// account of what would be taken comes back.
ConfigFileImport ReloadFrom(std::string_view file, SharedRecords& r, bool apply) {
  // The snapshot is taken before hMutexUsers, so the file is not read while the lock is held.
  ProfileSnapshot src = SnapshotOf(file);
  const uint8_t scramble = ScrambleConstant();
  ConfigFileImport result;
  unsigned took = 0;
  RecursiveGuard lock(r.hMutexUsers);
  std::set<std::string> known;  // folded keys of the records read
  for (auto& g : r.GroupsList) {
    tagGroupUsers scratch;
    // With apply false the group is copied, so FillGroup starts from the running values; the copy
    // is thrown away and only the counts remain.
    if (!apply) scratch = *g;
    if (FillGroup(apply ? *g : scratch, src.Get(kGroupsSection, GroupKey(g->Id)), src, &took)) {
      ++result.groups;
      known.insert("g" + GroupKey(g->Id));
    }
  }
  for (auto& u : r.UsersList) {
    // Deleted users are neither filled nor added to `known`, so a file entry for one counts as
    // unknown.
    if (u->Deleted) continue;
    conf_user scratch = *u;
    if (FillUser(apply ? *u : scratch, src.Get(kUsersSection, u->Login), src, r, scramble, &took)) {
      ++result.users;
      // Logins are folded to lower case here and in the file-side sets, so matching ignores case.
      // Group keys are used as GroupKey writes them.
      known.insert("u" + text::LowerCase(u->Login));
    }
  }
  // A side key is read only with its record: the entries of people the
  // file's [Users] and [Groups] do not give are skipped, and said so. Those
  // of a record the file gives and the program lacks are counted once, with
  // the record (`unknown`); the global lists are no one's.
  std::set<std::string> logins, sides;  // folded side keys of the file's records
  for (const auto& [key, value] : src.Entries(kUsersSection))
    if (!value.empty()) logins.insert(text::LowerCase(key));
  for (const auto& [key, value] : src.Entries(kGroupsSection))
    if (!value.empty()) sides.insert(text::LowerCase("g" + std::string(key)));
  for (std::string_view section : kRecordSections) {
    const auto& entries = src.Entries(section);
    // An empty section is reported absent; for [Users] and [Groups] nothing more is done in this
    // loop.
    if (entries.empty()) result.absent.push_back(section);
    if (section == kUsersSection || section == kGroupsSection) continue;
    const bool filters = section == kFiltersSection || section == kFiltersWSection;
    size_t skipped = 0;
    for (const auto& [key, value] : entries) {
      const std::string folded = text::LowerCase(key);
      if (filters && text::SameText(key, kGlobalFiltersKey)) continue;
      // An [EMails] key counts as owned only under a login; the other sections also accept a
      // "g"-prefixed group key. Example: with [Users] holding "Bob", [EMails] "bob" is kept and
      // "g00000003" is skipped.
      if (!logins.count(folded) && (section == kEMailsSection || !sides.count(folded))) ++skipped;
    }
    if (skipped) result.skipped.emplace_back(section, skipped);
  }
  for (const auto& [key, value] : src.Entries(kGroupsSection))
    if (!value.empty() && !known.count("g" + std::string(key))) ++result.unknown;
  for (const auto& [key, value] : src.Entries(kUsersSection))
    if (!value.empty() && !known.count("u" + text::LowerCase(key))) ++result.unknown;
  // Turns the `took` bits back into names, in kRecordSections order.
  for (size_t i = 0; i < std::size(kRecordSections); ++i)
    if (took & (1u << i)) result.sections.push_back(kRecordSections[i]);
  return result;
}

// One line on standard error naming the keys beyond the limit.
void ReportDropped(std::string_view section, size_t limit, const std::vector<std::string>& dropped) {
  if (dropped.empty()) return;
  // Example: 25 dropped keys name the first 20 and end with " and 5 more".
  constexpr size_t kNamed = 20;
  std::string line = "Quorvane: configuration [" + std::string(section) + "] holds more than " +
                     std::to_string(limit) + " entries; left out:";
  for (size_t i = 0; i < dropped.size() && i < kNamed; ++i) line += (i ? ", " : " ") + text::ForTerminal(dropped[i]);
  if (dropped.size() > kNamed) line += " and " + std::to_string(dropped.size() - kNamed) + " more";
  WriteErrorLine(line);
}

// The group id a [Groups] key names; false for a key that is not the
// group's number as GroupKey writes it. A key such as "7" would be read, but
// every later save and removal goes to "00000007", and at the next start the
// first of the two keys would bring the old values back.
bool GroupIdOf(std::string_view key, uint32_t& id) {
  // Ten digits at most keeps v well inside uint64_t before the range check.
  if (key.empty() || key.size() > 10) return false;
  uint64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // The id must be below kNoGroupId and must render back to the very same key. "00000007" gives 7,
  // while "7" and "000000007" are refused; ids of nine or more digits pass because GroupKey writes
  // them without extra zeros.
  if (v >= kNoGroupId || key != GroupKey(static_cast<uint32_t>(v))) return false;
  id = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

std::string GroupKey(uint32_t id) {
  char buf[16];
  // "%.8u" pads to at least eight digits: 3 becomes "00000003", and 123456789 stays as it is. 16
  // bytes hold any 32-bit value with its terminator.
  std::snprintf(buf, sizeof buf, "%.8u", id);
  return buf;
}

std::string GroupSideKey(uint32_t id) { return "g" + GroupKey(id); }

std::string FormatGroup(const tagGroupUsers& group) {
  return FormatRecord<G>(group, kGroupFields, kDefaultScrambleConstant);
}

// Users are written with the running scramble constant, the one LoadUsers and LoadUser read
// passwords with.
std::string FormatUser(const conf_user& user) { return FormatRecord<U>(user, kUserFields, ScrambleConstant()); }

void LoadGroups(SharedRecords& r) {
  struct Found {
    uint32_t id;
    std::string value;
  };
  std::vector<Found> found;
  std::vector<std::string> dropped;
  for (auto& [key, value] : GetPrivateProfileSection(kGroupsSection, kIniFile)) {
    uint32_t id = 0;
    // Keys not in GroupKey's form are named and skipped before the limit check, so they never use
    // up one of the kMaxGroups places.
    if (!GroupIdOf(key, id)) {
      ReportSkipped(kGroupsSection, key, "the key is not a group number of eight digits");
      continue;
    }
    if (found.size() >= kMaxGroups) {
      dropped.push_back(key);
      continue;
    }
    found.push_back({id, std::move(value)});
  }
  ReportDropped(kGroupsSection, kMaxGroups, dropped);

  {
    // The batch covers every filter move and ends before SnapshotOf, so the snapshot reads the
    // file as the moves left it.
    ProfileBatch batch(kIniFile);
    for (const auto& f : found) MoveOldFilters(GroupSideKey(f.id));
  }
  ProfileSnapshot src = SnapshotOf(kIniFile);
  std::vector<std::unique_ptr<tagGroupUsers>> groups;
  bool haveDefault = false;
  // Records are built without the users lock; the old groups stay in place until the swap below.
  for (const auto& f : found) {
    auto g = std::make_unique<tagGroupUsers>();
    g->Id = f.id;
    FillGroup(*g, f.value, src);
    haveDefault = haveDefault || f.id == 0;
    groups.push_back(std::move(g));
  }
  // Without group 0 the default group is added and written at once, so the fallback to group 0 in
  // FillUser has a group to find.
  if (!haveDefault) {
    groups.push_back(std::make_unique<tagGroupUsers>(MakeDefaultGroup()));
    SaveGroup(*groups.back(), kIniFile);
  }

  RecursiveGuard lock(r.hMutexUsers);
  // Old groups are retired and the new list installed while hMutexUsers is held.
  r.RetireAllGroups();
  r.GroupsList = std::move(groups);
}

bool LoadGroup(tagGroupUsers& group, std::string_view file) {
  ProfileSnapshot src = SnapshotOf(file);
  return FillGroup(group, src.Get(kGroupsSection, GroupKey(group.Id)), src);
}

bool SaveGroup(const tagGroupUsers& group, std::string_view file) {
  return WritePrivateProfileString(kGroupsSection, GroupKey(group.Id), FormatGroup(group), file);
}

void LoadUsers(SharedRecords& r) {
  std::vector<std::pair<std::string, std::string>> found;
  std::vector<std::string> dropped;
  for (auto& [login, value] : GetPrivateProfileSection(kUsersSection, kIniFile)) {
    // Logins that NameRefusal rejects are skipped here, the same check SaveUser applies.
    if (const char* why = NameRefusal(login)) {
      ReportSkipped(kUsersSection, login, why);
      continue;
    }
    if (found.size() >= kMaxUsers) {
      dropped.push_back(login);
      continue;
    }
    found.emplace_back(login, std::move(value));
  }
  ReportDropped(kUsersSection, kMaxUsers, dropped);

  {
    ProfileBatch batch(kIniFile);
    for (const auto& f : found) MoveOldFilters(f.first);
  }
  ProfileSnapshot src = SnapshotOf(kIniFile);
  src.Entries(kTicketsSection);
  // The scramble constant is read once, before the lock, for every password below.
  uint8_t scramble = ScrambleConstant();

  RecursiveGuard lock(r.hMutexUsers);
  // Everyone is first marked deleted, and FillUser clears the mark for each login with a non-empty
  // value. A user whose value is empty is still found or added, but stays marked.
  for (auto& u : r.UsersList) u->Deleted = 1;
  for (const auto& [login, value] : found) {
    t_user* u = r.FindOrAddUser(login);
    FillUser(*u, value, src, r, scramble);
    // The ticket is read for every login taken, whether or not FillUser succeeded.
    ParseTicket(src.Get(kTicketsSection, u->Login), u->PrepaidTicket);
  }
}

bool LoadUser(conf_user& user, std::string_view file, SharedRecords& r) {
  ProfileSnapshot src = SnapshotOf(file);
  return FillUser(user, src.Get(kUsersSection, user.Login), src, r, ScrambleConstant());
}

void TakeHandPassword(conf_user& user) {
  constexpr int kPasswordField = 1;
  const WholeFileValue read = GetWholeProfileString(kUsersSection, user.Login, kIniFile);
  // Returns unless the read covered a whole file and the value reaches field 1: "bob;secret" has
  // two fields and is used, while "bob;" has one and is not.
  if (!read.whole || !read.value || FieldCount(*read.value) <= kPasswordField) return;
  // The running password is replaced only when WholePassword yields one.
  if (auto plain = WholePassword(GetListField(*read.value, kPasswordField))) user.Password = std::move(*plain);
}

bool SaveUser(const conf_user& user, std::string_view file) {
  if (const char* why = NameRefusal(user.Login)) {
    ReportSkipped(kUsersSection, user.Login, why);
    return false;
  }
  return WritePrivateProfileString(kUsersSection, user.Login, FormatUser(user), file);
}

ConfigFileImport ApplyConfigFile(std::string_view file, SharedRecords& r) {
  ConfigFileImport result = ReloadFrom(file, r, true);
  // The file was read once, in pieces as many as its lines: the memory goes
  // back to the system, not only to the heap.
  ReleaseFreeMemory();
  return result;
}

ConfigFileImport InspectConfigFile(std::string_view file, SharedRecords& r) {
  // Memory is released here as in ApplyConfigFile, since the file was read the same way.
  ConfigFileImport result = ReloadFrom(file, r, false);
  ReleaseFreeMemory();
  return result;
}

}  // namespace qv
