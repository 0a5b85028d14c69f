#include "proxy/identify.h"

#include "core/settings.h"
#include "platform/net.h"

namespace qv {

bool IsInInterface(const TProxyThread&, uint32_t localIp) {
  const auto settings = Settings();
  if (settings->InInterfaceList.empty()) return true;
  for (const std::string& item : settings->InInterfaceList) {
    if (!item.empty() && net::InetAddr(item) == localIp) return true;
  }
  return false;
}

}  // namespace qv
