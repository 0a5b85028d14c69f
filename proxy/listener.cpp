#include "proxy/listener.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/fatal.h"
#include "core/live.h"
#include "core/monitor.h"
#include "core/settings.h"
#include "core/strings.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "proxy/conn_threads.h"
#include "proxy/connection.h"
#include "proxy/portmap/portmap_service.h"

namespace qv {
namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Every service port queues as many clients as the system allows: with a
// short queue, a burst of clients overflows it, and each client whose
// connect is dropped waits a second for its retry.
constexpr int kServiceBacklog = 0x7FFFFFFF;

// String 704 with the service, the port and the outcome.
std::string SocketLine(const std::string& name, int port, bool ok) {
  const std::string fmt = LoadStr(704);
  char buf[1024];
  std::snprintf(buf, sizeof buf, fmt.c_str(), name.c_str(), static_cast<unsigned>(port), ok ? "Ok" : "Error!");
  return buf;
}

// No connection thread accepts on a service socket any more when it closes.
void CloseService(net::Socket& s) {
  if (s.valid()) StopAcceptingOn(s.fd());
  s.close();
}

}  // namespace

std::vector<int> HttpPortList(const std::string& list) {
  std::vector<int> ports;
  for (int i = 0; i < kMaxHttpPorts; ++i) {
    const int port = HttpPortItem(list, i);
    if (port == 0) break;
    ports.push_back(port);
  }
  return ports;
}

int HttpPortItem(const std::string& list, int i) {
  size_t pos = 0;
  for (int k = 0; k < i; ++k) {
    pos = list.find(';', pos);
    if (pos == std::string::npos) return 0;
    ++pos;
  }
  while (pos < list.size() && (list[pos] == ' ' || list[pos] == '\t')) ++pos;
  size_t end = list.find(';', pos);
  std::string item = list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
  int64_t v = 0;
  if (!text::ParseInt64(item, v) || v < 0 || v > 0x7FFFFFFF) return 0;
  return static_cast<int>(v);
}

TSerSockThread::TSerSockThread() {
  RecursiveGuard lock(Records().hMutexUsers);
  for (auto& rule : Records().PortMapList) rule->ListenSocket = -1;
}

TSerSockThread::~TSerSockThread() = default;

void TSerSockThread::Start() {
  StartThread([this] { ListenerProc(); });
}

void TSerSockThread::ListenerProc() {
  try {
    ListenLoop();
  } catch (...) {
    StopRequest.store(true);
    ReportException(std::current_exception(), "SerSockThread", Step);
  }
  DismissIdleConnectionThreads();
  // Last: the owner frees the listener once it sees this.
  Stopped.store(true);
}

void TSerSockThread::ListenLoop() {
  while (!StopRequest.load()) {
    Step = 1;
    OpenMissing();
    Step = 2;
    while (!StopRequest.load() && RestartMask.load() == 0) InnerTurn();
    Step = 3;
    CloseListeners();
  }
}

bool TSerSockThread::OpenService(net::Socket& slot, const char* name, int port, uint8_t type) {
  net::Opened o = net::Listen(net::kAnyAddress, port, kServiceBacklog);
  // An HTTP client speaks first: it is reported once its request arrives, so
  // the thread that takes it does not wait for it a second time.
  if (o.socket.valid() && type == kConnHttp) net::ReportOnFirstData(o.socket);
  // Its clients are taken by the threads that run connections.
  const bool ok = o.socket.valid() && AcceptOnIdleThreads(o.socket.fd(), type);
  if (ok) slot = std::move(o.socket);
  PostListenerLine(SocketLine(name, port, ok));
  return ok;
}

void TSerSockThread::OpenMissing() {
  const auto settings = Settings();
  if (settings->EnableHTTP) {
    // A port still open from before keeps its socket; a port listed twice
    // is opened twice, and the second fails.
    std::vector<int> open(HttpPorts.begin(), HttpPorts.begin() + HttpCount);
    for (const int port : HttpPortList(settings->HttpPort)) {
      if (const auto it = std::find(open.begin(), open.end(), port); it != open.end()) {
        open.erase(it);
      } else if (HttpCount < kMaxHttpPorts && OpenService(HttpSockets[HttpCount], "HTTP", port, kConnHttp)) {
        HttpPorts[HttpCount++] = port;
      }
    }
  }
  if (!FtpSocket.valid() && settings->EnableFtp && settings->FtpPort != 0)
    OpenService(FtpSocket, "FTP", settings->FtpPort, kConnFtp);
  if (!SmtpSocket.valid() && settings->EnablePost && settings->SmtpPort != 0)
    OpenService(SmtpSocket, "SMTP", settings->SmtpPort, kConnSmtp);
  if (!Pop3Socket.valid() && settings->EnablePost && settings->Pop3Port != 0)
    OpenService(Pop3Socket, "POP3", settings->Pop3Port, kConnPop3);
  if (!Socks5Socket.valid() && settings->EnableSocks5 && settings->Socks5Port != 0)
    OpenService(Socks5Socket, "SOCKS5", settings->Socks5Port, kConnSocks5);

  // The rules are walked under the users lock, the lines sent outside it.
  std::vector<std::shared_ptr<tagPortMapCnf>> todo;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    for (auto& rule : Records().PortMapList)
      if (rule->ListenSocket == -1 && !rule->Disabled) todo.push_back(rule);
  }
  for (auto& rule : todo) {
    OpenPortMapSocket(*rule);
    PostListenerLine(SocketLine(rule->Name, rule->ListenPort, rule->ListenSocket != -1));
  }
}

void TSerSockThread::OpenPortMapSocket(tagPortMapCnf& rule) {
  rule.ListenSocket = -1;
  net::Opened o = rule.Udp ? net::OpenUdp(rule.ListenIp, rule.ListenPort)
                           : net::Listen(rule.ListenIp, rule.ListenPort, kServiceBacklog);
  if (!o.socket.valid()) return;
  const int fd = o.socket.release();
  MapSockets.push_back(fd);
  rule.ListenSocket = fd;
}

void TSerSockThread::InnerTurn() {
  Step = 10;
  // The services' sockets wait on the connection threads; what is left here
  // is their pauses and the port mappings' sockets.
  const int waitMs = ResumeAccepting() ? 10 : 100;
  std::vector<std::shared_ptr<tagPortMapCnf>> rules;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    for (auto& rule : Records().PortMapList)
      if (rule->ListenSocket != -1) rules.push_back(rule);
  }
  if (rules.empty()) {
    SleepMs(waitMs);
    return;
  }
  net::WaitSet wait;
  for (auto& rule : rules) wait.Add(rule->ListenSocket.load(), net::kRead);

  Step = 11;
  if (wait.Wait(waitMs) <= 0) return;

  Step = 12;
  bool waiting = false;
  for (size_t k = 0; k < rules.size(); ++k) {
    if (!(wait.Ready(k) & net::kRead)) continue;
    // A datagram of a live flow needs no slot.
    if (rules[k]->Udp && HandDatagramToFlow(*rules[k])) continue;
    const std::optional<bool> full = SlotForNewcomer();
    if (!full) {
      // Every slot is held: a stream client waits in the backlog; a datagram
      // is dropped, or the rule's live flows would wait behind it.
      if (rules[k]->Udp) {
        char drop[1];
        net::RecvFrom(net::SocketRef(rules[k]->ListenSocket.load()), drop, sizeof drop);
      } else {
        waiting = true;
      }
      continue;
    }
    CreateConnection(rules[k]->Udp ? kConnPortMapUdp : kConnPortMapTcp, rules[k]->ListenSocket, rules[k], *full);
    return;
  }
  if (waiting) SleepMs(10);
}

void TSerSockThread::CreateConnection(uint8_t type, int socket, std::shared_ptr<tagPortMapCnf> rule, bool full) {
  Step = 13;
  TProxyThread* conn = AdmitConnection(type, socket, std::move(rule), full);
  if (!conn) return;
  const bool exhausted = conn->OutOfDescriptors;
  try {
    StartConnectionThread(conn);
  } catch (const std::system_error&) {
    // No thread to be had: the client is closed and forgotten.
    DiscardConnection(conn);
    SleepMs(10);
  }
  if (exhausted) SleepMs(100);  // out of descriptors: let some close first
}

void TSerSockThread::CloseListeners() {
  const bool all = StopRequest.load();
  const int32_t mask = RestartMask.exchange(0);
  if (all || (mask & kRestartHttp)) CloseUnlistedHttp(all);
  if (all || (mask & kRestartFtp)) CloseService(FtpSocket);
  if (all || (mask & kRestartSmtp)) CloseService(SmtpSocket);
  if (all || (mask & kRestartPop3)) CloseService(Pop3Socket);
  if (all || (mask & kRestartSocks5)) CloseService(Socks5Socket);

  RecursiveGuard lock(Records().hMutexUsers);
  auto held = [](int fd) {
    for (auto& rule : Records().PortMapList)
      if (rule->ListenSocket == fd) return true;
    return false;
  };
  std::vector<int> kept;
  for (int fd : MapSockets) {
    if (!all && held(fd)) {
      kept.push_back(fd);
    } else {
      for (auto& rule : Records().PortMapList)
        if (rule->ListenSocket == fd) rule->ListenSocket = -1;
      close(fd);
    }
  }
  MapSockets.swap(kept);
}

void TSerSockThread::CloseUnlistedHttp(bool all) {
  const auto settings = Settings();
  const std::vector<int> listed = all || !settings->EnableHTTP ? std::vector<int>{} : HttpPortList(settings->HttpPort);
  int kept = 0;
  for (int i = 0; i < HttpCount; ++i) {
    if (std::find(listed.begin(), listed.end(), HttpPorts[i]) == listed.end()) {
      CloseService(HttpSockets[i]);
      continue;
    }
    // Filled from index 0.
    if (kept != i) {
      HttpSockets[kept] = std::move(HttpSockets[i]);
      HttpPorts[kept] = HttpPorts[i];
    }
    ++kept;
  }
  HttpCount = kept;
}

void TSerSockThread::PostListenerLine(const std::string& text) {
  RunOnMainThread([text] { AddMonitorLine(text); });
}

}  // namespace qv
