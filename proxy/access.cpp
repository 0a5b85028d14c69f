#include "proxy/access.h"

#include "core/accounting.h"
#include "core/iprange.h"
#include "core/live.h"
#include "core/settings.h"
#include "core/strings.h"
#include "platform/sync.h"
#include "proxy/connection.h"
#include "proxy/identify.h"
#include "proxy/limits.h"
#include "proxy/http/reply_pages.h"

namespace qv {
namespace {

// Refusal strings of the dialogue services.
constexpr int kFtpRefusal = 436;
constexpr int kSmtpRefusal = 438;
constexpr int kPop3Refusal = 444;

// The filter strings of the user and its group, then the global ones. The
// caller holds hMutexUsers.
CompiledFilters FiltersOf(const t_user& u, const tagGroupUsers* g, const SharedRecords& r) {
  return {u.FiltersW.Compiled(),
          u.Filters.Compiled(),
          g ? g->FiltersW.Compiled() : nullptr,
          g ? g->Filters.Compiled() : nullptr,
          r.GlobalFiltersW.Compiled(),
          r.GlobalFilters.Compiled()};
}

// What the check reads under hMutexUsers. The URL filters, however long,
// are matched after the lock: their compiled forms never change once taken.
struct Reading {
  int before = 0;  // the reason of a check that comes before the filters
  int after = 0;   // the limits' reason, given only when the filters admit
  bool filters = false;
  CompiledFilters lists;
};

// The caller holds hMutexUsers.
Reading ReadUnderLock(const TProxyThread& c, uint8_t stage) {
  Reading out;
  const t_user* u = c.Session ? c.Session->User : nullptr;
  if (!u) return out;
  SharedRecords& r = Records();
  const tagGroupUsers* g = r.FindGroup(u->GroupId);
  const ProtoIndex proto = ProtoIndexOf(c.ConnType);
  const bool restricted = u->AddRest.RestrictProto[proto] != 0;
  auto refuse = [&out](int reason) {
    out.before = reason;
    return out;
  };
  if (!TicketAllows(*u)) return refuse(kDeniedTicket);
  if (stage == 1) {
    const double mb = static_cast<double>(Settings()->BytesPerMb());
    if (!restricted && u->AddRest.MaxDoc != 0 && c.ContentLength != -1 &&
        static_cast<double>(c.ContentLength) / mb > u->AddRest.MaxDoc)
      return refuse(kDeniedDocSize);
    return out;
  }
  if (u->Disabled || u->Deleted) return refuse(kDeniedUser);
  if (u->AddRest.DisableProto[proto]) return refuse(kDeniedService);
  if (!IpInRanges(c.ClientIp, u->UsersAddr)) return refuse(kDeniedAddress);
  if (g && !IpInRanges(c.ClientIp, g->UsersAddr)) return refuse(kDeniedAddress);
  if (!restricted && (!ScheduleAllowsNow(u->Schedule) || (g && !ScheduleAllowsNow(g->Schedule))))
    return refuse(kDeniedHours);
  out.lists = FiltersOf(*u, g, r);
  out.filters = AnyFilter(out.lists);
  // A user with a SpeedEx is slowed down at its limits instead.
  if (u->SpeedEx == 0 && !restricted) out.after = LimitReason(*u);
  return out;
}

// The reason of a reading, with the filters matched; no lock held.
int ReasonOf(const TProxyThread& c, const Reading& r) {
  if (r.before != 0) return r.before;
  if (r.filters && !UrlFiltersAllow(c.GetUrl(), r.lists)) return kDeniedUrl;
  return r.after;
}

}  // namespace

ProtoIndex ProtoIndexOf(uint8_t connType) {
  switch (connType) {
    case kConnHttp:
    case kConnHttpFtpData: return kProtoHttp;
    case kConnFtp:
    case kConnFtpData: return kProtoFtp;
    case kConnSmtp: return kProtoSmtp;
    case kConnPop3: return kProtoPop3;
    case kConnSocks5: return kProtoSocks5;
    default: return kProtoPortMap;
  }
}

void CheckAccess(TProxyThread& c, uint8_t stage) {
  if (c.LocalDest || !c.Session || c.ServerDone.load() || c.ClientDone) return;
  Reading reading;
  SharedRecords& r = Records();
  bool timeStarted;
  {
    RecursiveGuard lock(r.hMutexUsers);
    reading = ReadUnderLock(c, stage);
    timeStarted = c.Session->LastTick != 0;
  }
  const int reason = ReasonOf(c, reading);
  if (reason == 0) {
    // The session's time starts with its first admitted connection.
    if (!timeStarted) {
      RecursiveGuard lock(r.hMutexUsers);
      if (c.Session->LastTick == 0) c.Session->LastTick = c.StartTick.load();
    }
    return;
  }
  // An answer refused by its head: what its request moved is not charged.
  if (stage == 1) TakeBackCharges(c);
  SendRefusal(c, reason);
}

int AccessRefusal(const TProxyThread& c, uint8_t stage) {
  Reading reading;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    reading = ReadUnderLock(c, stage);
  }
  return ReasonOf(c, reading);
}

void SendRefusal(TProxyThread& c, int reason) {
  switch (c.ConnType) {
    case kConnHttp: SendReplyPage(c, kPageRestricted, GetMessageText(reason)); break;
    case kConnFtp: c.ReplyText(LoadStr(kFtpRefusal)); break;
    case kConnSmtp: c.ReplyText(LoadStr(kSmtpRefusal)); break;
    case kConnPop3: c.ReplyText(LoadStr(kPop3Refusal)); break;
    default: break;  // data channels, SOCKS5 and port mappings are just closed
  }
  c.ServerDone.store(1);
  c.LocalDest = 1;
}

int LimitReason(const t_user& u) {
  const double mb = static_cast<double>(Settings()->BytesPerMb());
  const auto [day, month] = GetCountedTraffic(u);
  constexpr double kMsPerMinute = 60000.0;
  int reason = 0;
  if (u.MaxMonthMb != 0 && static_cast<double>(month) / mb > u.MaxMonthMb) reason = kDeniedMonthMb;
  if (u.MaxMonthMin != 0 && static_cast<double>(u.StatMonth.TimeMs) / kMsPerMinute > u.MaxMonthMin)
    reason = kDeniedMonthMin;
  if (u.MaxDayMb != 0 && static_cast<double>(day) / mb > u.MaxDayMb) reason = kDeniedDayMb;
  if (u.MaxDayMin != 0 && static_cast<double>(u.StatDay.TimeMs) / kMsPerMinute > u.MaxDayMin)
    reason = kDeniedDayMin;
  return reason;
}

bool UrlFiltersAllow(std::string_view url, const FilterStrings& lists) {
  CompiledFilters compiled;
  for (size_t i = 0; i < lists.size(); ++i) compiled[i] = CompileFilter(lists[i]);
  return UrlFiltersAllow(url, compiled);
}

}  // namespace qv
