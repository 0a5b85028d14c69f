#include "proxy/services.h"

#include "proxy/connection.h"
#include "proxy/ftp/data_channel.h"
#include "proxy/ftp/ftp_proxy.h"
#include "proxy/http/http_service.h"
#include "proxy/mail/pop3_relay.h"
#include "proxy/mail/smtp_relay.h"
#include "proxy/portmap/portmap_service.h"
#include "proxy/socks/socks5_service.h"

namespace qv {
namespace {

// Each service adds its row here as it arrives.
const ServiceRow* const kRows[] = {
    &kHttpService,
    &kSmtpService,
    &kPop3Service,
    &kFtpService,
    &kFtpDataService,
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

bool AcceptDataConn(TProxyThread& c, net::Socket& s, bool serverSide) {
  net::Accepted a = net::Accept(s);
  if (a.status == net::Accepted::kAccepted) {
    const uint32_t expected = serverSide ? c.ServerIp : c.ClientIp;
    if (expected != net::kNoAddress && a.peer.ip != expected) return false;  // the stranger is closed
    s = std::move(a.socket);
    return true;
  }
  if (a.status == net::Accepted::kNothing || a.status == net::Accepted::kExhausted) return false;
  s.close();
  if (serverSide) c.ServerDone.store(1);
  return true;
}

}  // namespace qv
