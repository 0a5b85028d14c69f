#include "proxy/destination.h"

#include "core/records.h"
#include "core/settings.h"
#include "core/url.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "proxy/access.h"
#include "proxy/connection.h"
#include "proxy/identify.h"
#include "proxy/listener.h"

namespace qv {
namespace {

// The DNS forwarder listens on this port only.
constexpr int kDnsPort = 53;

bool IsTcpServicePort(const SysSettings& s, int port) {
  if (s.EnableHTTP) {
    for (int i = 0; i < kMaxHttpPorts; ++i) {
      const int item = HttpPortItem(s.HttpPort, i);
      if (item == 0) break;
      if (item == port) return true;
    }
  }
  return (s.EnableFtp && s.FtpPort == port) || (s.EnablePost && (s.SmtpPort == port || s.Pop3Port == port)) ||
         (s.EnableSocks5 && s.Socks5Port == port);
}

}  // namespace

bool IsOwnAddress(uint32_t ip) {
  // The first byte in memory is the first octet.
  const uint8_t first = reinterpret_cast<const uint8_t*>(&ip)[0];
  if (first == 127 || first == 0) return true;
  for (const uint32_t own : net::LocalAddresses(true)) {
    if (own == ip) return true;
  }
  return false;
}

bool IsGatewayServicePort(uint32_t ip, int port, bool udp) {
  if (ip == net::kNoAddress || !net::ValidPort(port)) return false;
  // The port first: the interfaces are read only for one of ours.
  bool ours = false;
  const auto settings = Settings();
  if (udp ? settings->EnableDns && port == kDnsPort : IsTcpServicePort(*settings, port)) {
    ours = true;
  } else {
    RecursiveGuard lock(Records().hMutexUsers);
    for (const auto& rule : Records().PortMapList) {
      if (!rule->Disabled && (rule->Udp != 0) == udp && rule->ListenPort == port) ours = true;
    }
  }
  return ours && IsOwnAddress(ip);
}

DestinationCheck CheckDestination(TProxyThread& c, const DestinationAsk& ask) {
  std::string host(ask.host);
  // A port named apart leaves no room for one in the name.
  if (!NormalizeHostText(host) || (ask.port >= 0 && host.find(':') != std::string::npos))
    return DestinationCheck::kBadHost;
  // The filters read the Url: it names the destination before the check.
  c.SetHost(host);
  c.SetUrl(ask.url ? ask.url(host) : host);
  c.LocalDest = 0;
  c.ServerIp = net::kNoAddress;
  if (ask.port >= 0) c.ServerPort = ask.port;
  if (!ask.datagram) IdentifyUser(c);
  ResolveTarget(c, host);
  if (IsGatewayServicePort(c.ServerIp, c.ServerPort, ask.datagram)) return DestinationCheck::kOwnService;
  if (!c.LocalDest && !c.Session) return DestinationCheck::kNoUser;
  if (ask.datagram) return c.LocalDest || AccessRefusal(c, 0) == 0 ? DestinationCheck::kAdmitted : DestinationCheck::kRefused;
  CheckAccess(c, 0);
  return c.ServerDone.load() ? DestinationCheck::kRefused : DestinationCheck::kAdmitted;
}

}  // namespace qv
