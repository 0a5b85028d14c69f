#include "proxy/request_log.h"

#include "core/logs.h"
#include "core/monitor.h"
#include "core/timeutil.h"
#include "platform/sync.h"
#include "proxy/connection.h"

namespace qv {

std::string RequestLogKind(uint8_t connType, std::string_view protocol, int* monitorFlag) {
  struct Kind {
    const char* name;
    int flag;
  };
  static constexpr Kind kKinds[] = {
      {"HTTP", kMonitorHttp}, {"HTTP_FTP_DATA", kMonitorHttp}, {"FTP_COMM", kMonitorFtp},
      {"FTP_DATA", kMonitorFtp}, {"SMTP", kMonitorSmtp},       {"POP3", kMonitorPop3},
      {"Socks5", kMonitorSocks5},
  };
  int flag = -1;
  std::string kind = "?";
  if (connType < std::size(kKinds)) {
    kind = kKinds[connType].name;
    flag = kKinds[connType].flag;
  } else if (connType == kConnPortMapTcp || connType == kConnPortMapUdp) {
    kind = std::string(protocol);
    flag = kMonitorPortMap;
  }
  if (monitorFlag) *monitorFlag = flag;
  return kind;
}

bool TakeRequestPeriod(TProxyThread& c, RequestLogEntry& e) {
  if (!c.Session || c.LocalDest) return false;
  if (const t_user* u = c.Session->User) {
    e.Name = u->Name;
    e.Login = u->Login;
  }
  e.DurationMs = ElapsedMs(c.EndTick.exchange(0), c.StartTick.exchange(0));
  // Taken and emptied in one step: bytes the connection adds meanwhile
  // belong to the next line, so none is counted twice or lost.
  e.RecvBytes = c.RecvBytes.exchange(0);
  e.SentBytes = c.SentBytes.exchange(0);
  return true;
}

void WriteRequestLine(TProxyThread& c, RequestLogEntry& e) {
  int flag = -1;
  e.Kind = RequestLogKind(c.ConnType, c.GetProtocol(), &flag);
  e.ClientIp = c.ClientIp;
  e.Host = c.GetHost();
  e.Url = c.GetUrl();
  e.Start = c.EndTime.load() - e.DurationMs / 1000;
  const std::string line = FormatRequestLine(e);
  AppendRequestLog(line, e.Start);
  if (flag >= 0 && MonitorFlags[flag].load()) AddMonitorLine(line);
}

void LogRequest(TProxyThread& c) {
  RequestLogEntry e;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    if (!TakeRequestPeriod(c, e)) return;
  }
  WriteRequestLine(c, e);
}

}  // namespace qv
