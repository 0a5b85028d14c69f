// The plain records every part of the gateway shares (users, groups, rules,
// tickets, counters) and the tables that hold them. Field names are the ones
// the configuration file, the logs and the windows are written against.
// Texts are Windows-1251 bytes.
#pragma once

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/url_filter.h"
#include "platform/sync.h"

namespace qv {

// The statistics and speed windows of a user or group; the records only
// point at them.
class TForm3;
class TForm4;

// An atomic field that a record can still be copied with: a copy takes the
// value as it is at that moment. For the few fields that one thread writes
// while another reads them without the users lock.
template <class T>
class AtomicField : public std::atomic<T> {
 public:
  AtomicField() noexcept : std::atomic<T>(T{}) {}
  AtomicField(T v) noexcept : std::atomic<T>(v) {}
  AtomicField(const AtomicField& o) noexcept : std::atomic<T>(o.load()) {}
  AtomicField& operator=(const AtomicField& o) noexcept {
    this->store(o.load());
    return *this;
  }
  using std::atomic<T>::operator=;
};

// A counter holding this value is "not set" and is shown as an empty text.
inline constexpr int64_t kCounterNotSet = INT64_MIN;

// The counters of one period.
struct t_counters {
  int64_t TimeMs = 0;    // connection time, ms
  int64_t BytesOut = 0;  // client -> server
  int64_t BytesIn = 0;   // server -> client
  int64_t Money = 0;     // conventional units x 1000 x 1024 x KbPerMb
  int64_t MoneyNat = 0;  // national currency, same scale
  bool operator==(const t_counters&) const = default;
};

// Per-second byte counts of the last 300 seconds, index 0 = the second in
// progress, -1 = no data. Element 0 is added to by every connection thread
// and taken by the one-second shift, hence atomics.
inline constexpr int kSpeedHistoryLength = 300;
using t_speed_history = std::array<AtomicField<int32_t>, kSpeedHistoryLength>;
void FillSpeedHistory(t_speed_history& h, int32_t value);

// Service order of DisableProto and RestrictProto.
enum ProtoIndex { kProtoHttp, kProtoFtp, kProtoSmtp, kProtoPop3, kProtoSocks5, kProtoPortMap };
inline constexpr int kProtoCount = 6;

// Additional restrictions of a user or a group.
struct t_add_rest {
  std::array<uint8_t, kProtoCount> DisableProto{};   // 1 = service not allowed
  std::array<uint8_t, kProtoCount> RestrictProto{};  // 1 = still allowed past a limit
  double MaxDoc = 0;         // largest document, MB; 0 = no limit
  double SpeedTraffLim = 0;  // MB per connection before SpeedTraff applies
  double SpeedTraff = 0;     // KB/s past SpeedTraffLim; 0 = no limit
  uint8_t EnEnding = 0;
  uint8_t TransAuth = 0;
  uint8_t CachTraffic = 0;
  uint8_t Ticket = 0;
  uint8_t DialUpDisabled = 0;
  bool operator==(const t_add_rest&) const = default;
};

// Allowed hours: [day 0 = Monday .. 6 = Sunday][hour 0..23], 1 = allowed.
using t_schedule = std::array<std::array<uint8_t, 24>, 7>;

struct tagGroupUsers;

// A user's configuration; the editor copies it as a whole.
struct conf_user {
  uint32_t GroupId = 0;
  std::string Name;
  uint8_t Disabled = 0;
  uint8_t Admin = 0;
  std::string Login;     // for AuthByIp users the dotted client address
  std::string Password;  // plain; for AuthByIp users the MAC as 12 hex digits or empty
  uint8_t AuthByIp = 0;
  std::string EMails;     // each followed by "; "
  std::string PostEmail;
  uint8_t PostDaily = 0;
  uint8_t PostMonthly = 0;
  t_schedule Schedule{};
  FilterString Filters;   // deny URL filter string
  FilterString FiltersW;  // allow URL filter string
  uint8_t CountReqTraffic = 0;
  uint8_t CountAnsTraffic = 0;
  double MaxMonthMb = 0;
  double MaxMonthMin = 0;
  double MaxDayMb = 0;
  double MaxDayMin = 0;
  double SpeedNorm = 0;
  double SpeedEx = 0;
  std::string UsersAddr;  // "first-last; " ranges
  t_add_rest AddRest;
  // Resolved from GroupId when the user is read; never stored. Groups are
  // never freed while the program runs, so the pointer stays valid.
  tagGroupUsers* Group = nullptr;
  uint8_t Deleted = 0;  // not (or no longer) in the configuration
};

// A prepaid ticket.
struct t_ticket {
  uint8_t HasTicket = 0;
  int32_t TicketId = 0;
  double DateOpen = 0;      // days since 30 December 1899, time as fraction
  double DateModified = 0;
  t_counters Set;  // bought; an item 0 = no limit for it
  t_counters Cur;  // used
};

// One user as held in UsersList.
struct t_user : conf_user {
  t_counters StatMonth;
  t_counters StatDay;
  t_counters StatRange;
  t_ticket PrepaidTicket;
  // The ticket was closed but its [Tickets] key is still to be removed.
  uint8_t TicketKeyOwed = 0;
  // The day and month counters as the last day roll-over found them before
  // it cleared them, for letters that report that day after it: the local
  // day (days since 1970) they were of, and the local time they were read.
  t_counters ClosedDay;
  t_counters ClosedMonth;
  int64_t ClosedDate = INT64_MIN;
  int64_t ClosedAt = 0;
  std::vector<uint32_t> SessionIps;  // network order
  t_speed_history SpeedHistory{};
  TForm3* StatForm = nullptr;
  TForm4* SpeedForm = nullptr;
};

// Id of a group not yet given one (a new group in the editor).
inline constexpr uint32_t kNoGroupId = 0xFFFFFFFFu;

// One group as held in GroupsList.
struct tagGroupUsers {
  uint32_t Id = 0;  // 0 = the default group
  std::string Name;
  uint8_t PostDaily = 0;
  uint8_t PostMonthly = 0;
  t_schedule Schedule{};
  FilterString Filters;
  FilterString FiltersW;
  double PriceInMb = 0;
  double PriceOutMb = 0;
  double PriceHour = 0;
  double Kurs = 0;
  int32_t IdleClient = 0;
  uint8_t CountReqTraffic = 0;
  uint8_t CountAnsTraffic = 0;
  double MaxMonthMb = 0;
  double MaxMonthMin = 0;
  double MaxDayMb = 0;
  double MaxDayMin = 0;
  double SpeedNorm = 0;
  double SpeedEx = 0;
  std::string UsersAddr;
  t_add_rest AddRest;
  t_counters Totals;
  t_speed_history SpeedHistory{};  // starts at 0, not -1
  TForm3* StatForm = nullptr;
  TForm4* SpeedForm = nullptr;
  uint8_t Deleted = 0;
};

// The group made when the configuration has no group 0.
tagGroupUsers MakeDefaultGroup();

// One port-mapping rule.
struct tagPortMapCnf {
  std::string Name;
  uint8_t Udp = 0;
  uint8_t SourceType = 0;  // 0 any, 1 inside UsersAddrs, 2 inside SourceFrom..SourceTo
  uint32_t SourceFrom = 0;  // network order
  uint32_t SourceTo = 0;
  uint32_t ListenIp = 0;  // 0 = any
  uint16_t ListenPort = 0;
  std::string DestHost;
  uint16_t DestPort = 0;
  uint8_t AuthByClient = 0;
  std::string UserLogin;
  uint8_t Disabled = 0;
  // Written by the listener, read by connections and the editor.
  AtomicField<int32_t> ListenSocket{-1};  // -1 = to be opened
};

// One mail-relay rule.
struct tagPostRelayCnf {
  std::string Domain;  // lower case
  std::string SmtpHost;
  uint16_t SmtpPort = 0;
  std::string PopHost;
  uint16_t PopPort = 0;
  uint8_t Disabled = 0;
};

// One entry of a URL filter list while it is edited.
struct tagFilterCnf {
  std::string Text;
  uint8_t Type = 0;  // 0 URL, 1 Host, 2 Resource, 3 Extension
  uint8_t Off = 0;
};

// One queued e-mail.
struct q_mail {
  std::string Address;
  std::string Body;
};

// One line of the live monitor.
struct tagMonitorS {
  std::string Text;
  int32_t Width = 0;  // pixels; 0 when added while the window was hidden
};

// One statistics row of the log readers.
struct st {
  std::string Name;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t TimeMs = 0;
  double Share = 0;  // percent of the total row's BytesIn
};

// The tables shared by every thread. UsersList, GroupsList, PortMapList and
// PostRelayList and the users' and groups' fields are changed only under
// hMutexUsers, and walked under it by any thread but the main one.
// MailQueue is the main thread's alone.
struct SharedRecords {
  RecursiveMutex hMutexUsers;

  // Users are never removed while the program runs (a removed user stays,
  // marked Deleted), so a t_user* stays valid.
  std::vector<std::unique_ptr<t_user>> UsersList;
  std::vector<std::unique_ptr<tagGroupUsers>> GroupsList;
  // Groups taken out of GroupsList; kept so no Group pointer dangles.
  std::vector<std::unique_ptr<tagGroupUsers>> RetiredGroups;
  // Replaced as a whole by the editor; a connection keeps its own reference
  // to the rule it came from.
  std::vector<std::shared_ptr<tagPortMapCnf>> PortMapList;
  std::vector<tagPostRelayCnf> PostRelayList;
  // The global deny and allow URL filter strings; replaced, never edited.
  FilterString GlobalFilters;
  FilterString GlobalFiltersW;
  std::deque<q_mail> MailQueue;
  t_speed_history TotalSpeedHistory;  // every entry -1 at start

  SharedRecords();
  SharedRecords(const SharedRecords&) = delete;
  SharedRecords& operator=(const SharedRecords&) = delete;

  // First group of GroupsList with this id; nullptr when none (no fallback
  // to group 0).
  tagGroupUsers* FindGroup(uint32_t id) const;
  // First user whose Login equals login case-blind, deleted ones included;
  // else a new record (marked Deleted, no group) appended. nullptr for an
  // empty login. Takes no lock.
  t_user* FindOrAddUser(std::string_view login);
  // Takes the group out of GroupsList without freeing it and marks it
  // Deleted; users still pointing at it keep a valid record.
  void RetireGroup(tagGroupUsers* group);
  // Empties GroupsList the same way.
  void RetireAllGroups();
};

// The program's tables. Never destroyed, so threads still running at exit
// never see them go.
SharedRecords& Records();

// The two look-ups on the program's tables.
tagGroupUsers* FindGroup(uint32_t id);
t_user* FindOrAddUser(std::string_view login);

}  // namespace qv
