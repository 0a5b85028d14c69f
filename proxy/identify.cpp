#include "proxy/identify.h"

#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/config/config_values.h"
#include "core/iprange.h"
#include "core/match.h"
#include "core/scan.h"
#include "core/secret.h"
#include "core/settings.h"
#include "core/timeutil.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "proxy/admission.h"
#include "proxy/clients.h"
#include "proxy/connection.h"

namespace qv {
namespace {

constexpr size_t kMaxHostName = 1023;

// The MAC text of an address-identified user as a number; nothing when it
// is not wholly hexadecimal.
std::optional<uint64_t> MacNumber(std::string_view text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (const char ch : text) {
    const int d = HexDigit(ch);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

// The client's MAC address from the ARP table, read once per identification.
class ClientMac {
 public:
  explicit ClientMac(uint32_t ip) : ip_(ip) {}
  std::optional<uint64_t> Get() {
    if (!read_) {
      read_ = true;
      std::array<uint8_t, 6> bytes{};
      if (GetMacAddress(bytes, ip_, false, paths::ArpTablePath())) {
        uint64_t v = 0;
        for (size_t i = 0; i < bytes.size(); ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
        mac_ = v;
      }
    }
    return mac_;
  }

 private:
  uint32_t ip_;
  bool read_ = false;
  std::optional<uint64_t> mac_;
};

bool IpUserMatches(const t_user& u, uint32_t clientIp, ClientMac& mac) {
  const uint32_t ip = net::InetAddr(u.Login);
  if (ip == net::kNoAddress || ip != clientIp) return false;
  if (u.Password.empty()) return true;
  const std::optional<uint64_t> wanted = MacNumber(u.Password);
  if (!wanted || *wanted == 0) return false;
  const std::optional<uint64_t> found = mac.Get();
  return found && *found == *wanted;
}

// What a client sent to log in: as it came, or its Windows-1251 reading.
struct Credentials {
  std::string_view login, password;
};

// Current browsers and clients send logins in UTF-8, while the users' are
// Windows-1251: credentials that are UTF-8 of Windows-1251 characters are
// read as those too. Nothing when that reading is the same as they came.
std::optional<std::pair<std::string, std::string>> Cp1251Reading(std::string_view login, std::string_view password) {
  std::string l = text::FromUtf8IfWhole(login), p = text::FromUtf8IfWhole(password);
  if (l == login && p == password) return std::nullopt;
  return std::make_pair(std::move(l), std::move(p));
}

bool NameAndPasswordMatch(const t_user& u, const Credentials& cr) {
  return !u.AuthByIp && text::SameText(u.Login, cr.login) &&
         (u.Password.empty() || SecretEquals(cr.password, u.Password));
}

bool LoginMatches(const t_user& u, const TProxyThread& c, const Credentials& cr) {
  switch (c.ConnType) {
    case kConnSmtp:
    case kConnPop3:
      for (const std::string& mail : SplitWords(u.EMails)) {
        if (text::SameText(mail, cr.login)) return true;
      }
      return false;
    case kConnPortMapTcp:
    case kConnPortMapUdp:
      return u.Login == cr.login;
    default:
      return NameAndPasswordMatch(u, cr);
  }
}

// The first user in list order that the credentials name; the last user
// known by the client's address in `byAddress`.
t_user* WalkUsers(const TProxyThread& c, const Credentials& cr, ClientMac& mac, t_user** byAddress) {
  for (const auto& entry : Records().UsersList) {
    t_user& u = *entry;
    if (u.Login.empty() || u.Deleted || u.Disabled) continue;
    if (u.AuthByIp) {
      if (byAddress && IpUserMatches(u, c.ClientIp, mac)) *byAddress = &u;
    } else if (LoginMatches(u, c, cr)) {
      return &u;
    }
  }
  return nullptr;
}

// A dotted address is used as it is; anything else is a name to look up.
bool IsDottedAddress(std::string_view name) {
  if (name.empty()) return false;
  for (const char ch : name) {
    if (!(ch == '.' || (ch >= '0' && ch <= '9'))) return false;
  }
  return net::InetAddr(name) != net::kNoAddress;
}

uint32_t LookUp(TProxyThread& c, const std::string& name) {
  const net::Resolved r = net::Resolve(name, [&c] { return StopAsked(c); });
  return r ? r.ip : net::kNoAddress;
}

// The line is needed and down: whether this connection may have it dialled.
bool MayDial(const TProxyThread& c) {
  if (!DialerRunning.load() || !c.Session) return false;
  RecursiveGuard lock(Records().hMutexUsers);
  return c.Session->User && !c.Session->User->AddRest.DialUpDisabled;
}

bool LineNeeded(const SysSettings& s) { return s.EnableDialUp && !DialUpLineUp.load(); }

// Waits for the dialler's next attempt, bounded, watching the stop flags.
void WaitForDialUp(TProxyThread& c) {
  c.WaitDialUp.store(1);
  const int64_t start = PerfCounter();
  while (c.WaitDialUp.load() && !StopAsked(c) && DialerRunning.load() &&
         ElapsedMs(PerfCounter(), start) < kDialUpWaitMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  c.WaitDialUp.store(0);
}

}  // namespace

bool ScheduleAllowsNow(const t_schedule& schedule) {
  const time_t local = static_cast<time_t>(LocalNow());
  struct tm tm {};
  gmtime_r(&local, &tm);
  const int day = (tm.tm_wday + 6) % 7;
  return schedule[static_cast<size_t>(day)][static_cast<size_t>(tm.tm_hour)] != 0;
}

bool CredentialsIdentify(const t_user& u, std::string_view login, std::string_view password) {
  if (NameAndPasswordMatch(u, {login, password})) return true;
  const auto cp = Cp1251Reading(login, password);
  return cp && NameAndPasswordMatch(u, {cp->first, cp->second});
}

void IdentifyUser(TProxyThread& c) {
  MarkIdentified(c);
  RecursiveGuard lock(Records().hMutexUsers);
  AttachSession(c, FindUser(c));
}

t_user* FindUser(const TProxyThread& c) {
  RecursiveGuard lock(Records().hMutexUsers);
  ClientMac mac(c.ClientIp);
  t_user* byAddress = nullptr;
  t_user* taken = WalkUsers(c, {c.ProxyLogin, c.ProxyPassword}, mac, &byAddress);
  // The Windows-1251 reading only where the credentials as they came named
  // nobody: a user they name exactly always goes first. SMTP's sender and a
  // port mapping's rule are no credentials a client typed.
  const bool typed = c.ConnType != kConnSmtp && c.ConnType != kConnPortMapTcp && c.ConnType != kConnPortMapUdp;
  if (!taken && typed) {
    if (const auto cp = Cp1251Reading(c.ProxyLogin, c.ProxyPassword))
      taken = WalkUsers(c, {cp->first, cp->second}, mac, nullptr);
  }
  if (!taken && byAddress && ScheduleAllowsNow(byAddress->Schedule)) taken = byAddress;
  return taken;
}

void ResolveTarget(TProxyThread& c, std::string_view hostText) {
  const auto settings = Settings();
  const size_t colon = hostText.find(':');
  const std::string name(hostText.substr(0, std::min(colon, kMaxHostName)));
  if (text::SameText(name, "Quorvane")) {
    c.LocalDest = 1;
    return;
  }
  int64_t port = 0;
  if (colon != std::string_view::npos) {
    for (size_t i = colon + 1; i < hostText.size() && hostText[i] >= '0' && hostText[i] <= '9'; ++i) {
      port = port * 10 + (hostText[i] - '0');
      if (port > 65535) return;  // no such port: the destination stays unknown
    }
  }
  if (port != 0) {
    c.ServerPort = static_cast<int32_t>(port);
  } else if (c.ConnType == kConnHttp) {
    const std::string url = c.GetUrl();
    c.ServerPort = text::SameText(std::string_view(url).substr(0, 4), "ftp:") ? 21 : 80;
  } else if (c.ConnType == kConnHttpFtpData || c.ConnType == kConnFtp) {
    c.ServerPort = 21;
  }

  uint32_t ip = net::kNoAddress;
  if (IsDottedAddress(name)) {
    ip = net::InetAddr(name);
  } else if (LineNeeded(*settings)) {
    if (settings->DialUpCheckNecessity) ip = LookUp(c, name);
    if (ip == net::kNoAddress) {
      if (!MayDial(c)) return;
      WaitForDialUp(c);
      ip = LookUp(c, name);
    }
  } else {
    ip = LookUp(c, name);
  }
  if (ip == net::kNoAddress) return;
  c.ServerIp = ip;

  const std::string dotted = net::FormatAddress(ip);
  for (const std::string& pattern : settings->LocalHostsList) {
    if (!pattern.empty() && (MatchWildcard(pattern, name) || MatchWildcard(pattern, dotted))) {
      c.LocalDest = 1;
      break;
    }
  }
}

int ConnectTarget(TProxyThread& c) {
  const auto settings = Settings();
  const bool lineNeeded = LineNeeded(*settings);
  if (c.ServerIp == net::kNoAddress) {
    // The look-up stopped short because nobody may dial for this connection.
    return lineNeeded && !MayDial(c) ? kConnectNeedsDialUp : kConnectUnreachable;
  }
  c.ServerSocket.close();
  const auto stop = [&c] { return StopAsked(c); };
  if (lineNeeded) {
    if (settings->DialUpCheckNecessity) {
      net::Connected first = net::Connect(c.ServerIp, c.ServerPort, stop);
      if (first) {
        c.ServerSocket = std::move(first.socket);
        return kConnectOk;
      }
    }
    if (!MayDial(c)) return kConnectNeedsDialUp;
    WaitForDialUp(c);
  }
  net::Connected r = net::Connect(c.ServerIp, c.ServerPort, stop);
  if (!r) return IsDescriptorShortage(r.error) ? kConnectNoDescriptor : kConnectUnreachable;
  c.ServerSocket = std::move(r.socket);
  return kConnectOk;
}

bool IsInInterface(const TProxyThread&, uint32_t localIp) { return IsIntranetAddress(*Settings(), localIp); }

bool IsIntranetAddress(const SysSettings& settings, uint32_t localIp) {
  if (settings.InInterfaceList.empty()) return true;
  for (const std::string& item : settings.InInterfaceList) {
    if (!item.empty() && net::InetAddr(item) == localIp) return true;
  }
  return false;
}

}  // namespace qv
