#include "proxy/services.h"

#include "proxy/connection.h"
#include "proxy/http/http_service.h"
#include "proxy/portmap/portmap_service.h"
#include "proxy/socks/socks5_service.h"

namespace qv {
namespace {

// Each service adds its row here as it arrives.
const ServiceRow* const kRows[] = {
    &kHttpService,
    &kSocks5Service,
    &kPortMapTcpService,
    &kPortMapUdpService,
};

}  // namespace

const ServiceRow* FindService(uint8_t connType) {
  for (const ServiceRow* row : kRows)
    if (row->ConnType == connType) return row;
  return nullptr;
}

void AcceptDataConn(TProxyThread& c, net::Socket& s, bool serverSide) {
  net::Accepted a = net::Accept(s);
  if (a.status == net::Accepted::kAccepted) {
    s = std::move(a.socket);
    return;
  }
  s.close();
  if (serverSide) c.ServerDone.store(1);
}

}  // namespace qv
