#include "proxy/access.h"

#include "core/accounting.h"
#include "core/config/config_rules.h"
#include "core/iprange.h"
#include "core/live.h"
#include "core/match.h"
#include "core/settings.h"
#include "core/strings.h"
#include "core/url.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "proxy/connection.h"
#include "proxy/identify.h"
#include "proxy/limits.h"
#include "proxy/http/reply_pages.h"

namespace qv {
namespace {

constexpr size_t kMaxFilterUrl = 8191;

// Refusal strings of the dialogue services.
constexpr int kFtpRefusal = 436;
constexpr int kSmtpRefusal = 438;
constexpr int kPop3Refusal = 444;

// The caller holds hMutexUsers.
int Refusal(const TProxyThread& c, uint8_t stage) {
  const t_user* u = c.Session ? c.Session->User : nullptr;
  if (!u) return 0;
  const tagGroupUsers* g = Records().FindGroup(u->GroupId);
  const ProtoIndex proto = ProtoIndexOf(c.ConnType);
  const bool restricted = u->AddRest.RestrictProto[proto] != 0;
  if (!TicketAllows(*u)) return kDeniedTicket;
  if (stage == 1) {
    const double mb = static_cast<double>(Settings()->BytesPerMb());
    if (!restricted && u->AddRest.MaxDoc != 0 && c.ContentLength != -1 &&
        static_cast<double>(c.ContentLength) / mb > u->AddRest.MaxDoc)
      return kDeniedDocSize;
    return 0;
  }
  if (u->Disabled || u->Deleted) return kDeniedUser;
  if (u->AddRest.DisableProto[proto]) return kDeniedService;
  if (!IpInRanges(c.ClientIp, u->UsersAddr)) return kDeniedAddress;
  if (g && !IpInRanges(c.ClientIp, g->UsersAddr)) return kDeniedAddress;
  if (!restricted && (!ScheduleAllowsNow(u->Schedule) || (g && !ScheduleAllowsNow(g->Schedule))))
    return kDeniedHours;
  if (!CheckUrlFilters(c)) return kDeniedUrl;
  // A user with a SpeedEx is slowed down at its limits instead.
  if (u->SpeedEx == 0 && !restricted) return LimitReason(*u);
  return 0;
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
  int reason;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    reason = Refusal(c, stage);
    // The session's time starts with its first admitted connection.
    if (reason == 0 && c.Session->LastTick == 0) c.Session->LastTick = c.StartTick.load();
  }
  if (reason == 0) return;
  // An answer refused by its head: what its request moved is not charged.
  if (stage == 1) TakeBackCharges(c);
  SendRefusal(c, reason);
}

int AccessRefusal(const TProxyThread& c, uint8_t stage) {
  RecursiveGuard lock(Records().hMutexUsers);
  return Refusal(c, stage);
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

FilterSubjects MakeFilterSubjects(std::string_view url) {
  FilterSubjects s;
  const std::string whole = text::LowerCase(url.substr(0, kMaxFilterUrl));
  // The host the request goes to, found as the proxy finds it: a "?" in the
  // credentials must not move it.
  const UrlAuthority a = FindUrlAuthority(whole);
  std::string_view host = std::string_view(whole).substr(a.host, a.end - a.host);
  // The port would let "*.example.org" miss its own host.
  s.Host.assign(host.substr(0, host.find(':')));
  s.Url = whole.substr(0, whole.find('?'));
  if (a.end < whole.size()) s.Resource = whole.substr(a.end, whole.find('?', a.end) - a.end);
  const size_t dot = s.Resource.find('.');
  if (dot != std::string::npos) s.Extension = s.Resource.substr(dot);
  return s;
}

bool UrlFiltersAllow(std::string_view url, const FilterStrings& lists) {
  const FilterSubjects s = MakeFilterSubjects(url);
  const std::string empty;
  for (size_t i = 0; i < lists.size(); ++i) {
    const FilterList list = ParseFilterList(lists[i]);
    if (!list.Active()) continue;
    for (const tagFilterCnf& e : list.Entries) {
      if (e.Off) continue;
      const std::string& subject = e.Type == 0   ? s.Url
                                   : e.Type == 1 ? s.Host
                                   : e.Type == 2 ? s.Resource
                                   : e.Type == 3 ? s.Extension
                                                 : empty;
      if (MatchWildcard(e.Text, subject)) return i % 2 == 0;  // allow lists are the even ones
    }
  }
  return true;
}

bool CheckUrlFilters(const TProxyThread& c) {
  if (!c.Session) return true;
  const std::string url = c.GetUrl();
  SharedRecords& r = Records();
  RecursiveGuard lock(r.hMutexUsers);
  const t_user* u = c.Session->User;
  if (!u) return true;
  const tagGroupUsers* g = r.FindGroup(u->GroupId);
  const FilterStrings lists = {u->FiltersW,
                               u->Filters,
                               g ? std::string_view(g->FiltersW) : std::string_view(),
                               g ? std::string_view(g->Filters) : std::string_view(),
                               r.GlobalFiltersW,
                               r.GlobalFilters};
  return UrlFiltersAllow(url, lists);
}

}  // namespace qv
