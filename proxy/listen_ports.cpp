#include "proxy/listen_ports.h"

#include "proxy/dns/dns_thread.h"
#include "proxy/listener.h"

namespace qv {

std::vector<ListenedPort> ListenedPorts(const SysSettings& s, const std::vector<const tagPortMapCnf*>& rules) {
  std::vector<ListenedPort> ports;
  auto service = [&](bool on, const char* name, int port, bool udp = false) {
    if (on && port != 0) ports.push_back({name, false, udp, 0, port});
  };
  if (s.EnableHTTP)
    for (const int port : HttpPortList(s.HttpPort)) service(true, "HTTP", port);
  service(s.EnableFtp, "FTP", s.FtpPort);
  service(s.EnablePost, "SMTP", s.SmtpPort);
  service(s.EnablePost, "POP3", s.Pop3Port);
  service(s.EnableSocks5, "SOCKS5", s.Socks5Port);
  service(s.EnableDns, "DNS", TDnsThread::kPort, true);
  for (const tagPortMapCnf* rule : rules)
    if (!rule->Disabled) ports.push_back({rule->Name, true, rule->Udp != 0, rule->ListenIp, rule->ListenPort});
  return ports;
}

std::vector<std::pair<size_t, size_t>> PortClashes(const std::vector<ListenedPort>& ports) {
  std::vector<std::pair<size_t, size_t>> clashes;
  for (size_t i = 0; i < ports.size(); ++i)
    for (size_t j = i + 1; j < ports.size(); ++j) {
      const ListenedPort &a = ports[i], &b = ports[j];
      if (a.Udp == b.Udp && a.Port == b.Port && (a.Ip == b.Ip || a.Ip == 0 || b.Ip == 0)) clashes.emplace_back(i, j);
    }
  return clashes;
}

}  // namespace qv
