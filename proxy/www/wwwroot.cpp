#include "proxy/www/wwwroot.h"

#include "core/settings.h"
#include "platform/net.h"
#include "platform/text.h"
#include "proxy/connection.h"
#include "proxy/listener.h"
#include "proxy/http/reply_pages.h"

namespace qv {
namespace {

bool IsOwnAddress(uint32_t ip) {
  // The whole loopback network, and 0.0.0.0/8, which a connect takes to this
  // machine too; the first byte in memory is the first octet.
  const uint8_t first = reinterpret_cast<const uint8_t*>(&ip)[0];
  if (first == 127 || first == 0) return true;
  for (const uint32_t own : net::LocalAddresses(true)) {
    if (own == ip) return true;
  }
  return false;
}

}  // namespace

bool IsSelfRequest(const TProxyThread& c) {
  const std::string host = c.GetHost();
  if (text::SameText(std::string_view(host).substr(0, host.find(':')), "quorvane")) return true;
  if (c.ServerIp == net::kNoAddress) return false;
  const auto settings = Settings();
  for (int i = 0; i < kMaxHttpPorts; ++i) {
    const int port = HttpPortItem(settings->HttpPort, i);
    if (port == 0) break;
    if (port == c.ServerPort) return IsOwnAddress(c.ServerIp);
  }
  return false;
}

void ServeWwwroot(TProxyThread& c) {
  c.LocalDest = 1;
  c.NoStore = 1;
  SendReplyPage(c, kPageNotFound, "");
}

}  // namespace qv
