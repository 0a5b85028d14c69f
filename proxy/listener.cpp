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
#include "proxy/admission.h"
#include "proxy/clients.h"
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

}  // namespace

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

bool TSerSockThread::OpenService(net::Socket& slot, const char* name, int port, int backlog) {
  net::Opened o = net::Listen(net::kAnyAddress, port, backlog);
  const bool ok = o.socket.valid();
  if (ok) slot = std::move(o.socket);
  PostListenerLine(SocketLine(name, port, ok));
  return ok;
}

void TSerSockThread::OpenMissing() {
  const auto settings = Settings();
  if (HttpCount == 0 && settings->EnableHTTP) {
    for (int i = 0; i < kMaxHttpPorts; ++i) {
      const int port = HttpPortItem(settings->HttpPort, i);
      if (port == 0) break;
      if (OpenService(HttpSockets[HttpCount], "HTTP", port, kServiceBacklog)) ++HttpCount;
    }
  }
  if (!FtpSocket.valid() && settings->EnableFtp && settings->FtpPort != 0)
    OpenService(FtpSocket, "FTP", settings->FtpPort, kServiceBacklog);
  if (!SmtpSocket.valid() && settings->EnablePost && settings->SmtpPort != 0)
    OpenService(SmtpSocket, "SMTP", settings->SmtpPort, kServiceBacklog);
  if (!Pop3Socket.valid() && settings->EnablePost && settings->Pop3Port != 0)
    OpenService(Pop3Socket, "POP3", settings->Pop3Port, kServiceBacklog);
  if (!Socks5Socket.valid() && settings->EnableSocks5 && settings->Socks5Port != 0)
    OpenService(Socks5Socket, "SOCKS5", settings->Socks5Port, kServiceBacklog);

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
  std::vector<std::shared_ptr<tagPortMapCnf>> rules;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    for (auto& rule : Records().PortMapList)
      if (rule->ListenSocket != -1) rules.push_back(rule);
  }
  const bool anyService = HttpCount > 0 || FtpSocket.valid() || SmtpSocket.valid() || Pop3Socket.valid() ||
                          Socks5Socket.valid();
  if (!anyService && rules.empty()) {
    SleepMs(100);
    return;
  }
  net::WaitSet wait;
  for (int i = 0; i < HttpCount; ++i) wait.Add(HttpSockets[i], net::kRead);
  const size_t iFtp = wait.Add(FtpSocket, net::kRead);
  const size_t iSmtp = wait.Add(SmtpSocket, net::kRead);
  const size_t iPop3 = wait.Add(Pop3Socket, net::kRead);
  const size_t iSocks = wait.Add(Socks5Socket, net::kRead);
  const size_t iRules = wait.size();
  for (auto& rule : rules) wait.Add(rule->ListenSocket.load(), net::kRead);

  Step = 11;
  if (wait.Wait(100) <= 0) return;
  bool full = false;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    full = Live().ConnList.size() >= kMaxConnections;
    if (full && !AnySlotToFree()) {
      // Pending clients wait in the system's backlog.
      SleepMs(10);
      return;
    }
  }

  Step = 12;
  int socket = -1;
  uint8_t type = 0;
  std::shared_ptr<tagPortMapCnf> rule;
  for (int i = 0; i < HttpCount && socket < 0; ++i) {
    if (wait.Ready(static_cast<size_t>(i)) & net::kRead) {
      socket = HttpSockets[i].fd();
      type = kConnHttp;
    }
  }
  const struct {
    size_t index;
    const net::Socket* sock;
    uint8_t type;
  } singles[] = {{iFtp, &FtpSocket, kConnFtp},
                 {iSmtp, &SmtpSocket, kConnSmtp},
                 {iPop3, &Pop3Socket, kConnPop3},
                 {iSocks, &Socks5Socket, kConnSocks5}};
  for (const auto& single : singles) {
    if (socket < 0 && (wait.Ready(single.index) & net::kRead)) {
      socket = single.sock->fd();
      type = single.type;
    }
  }
  if (socket < 0) {
    for (size_t k = 0; k < rules.size(); ++k) {
      if (!(wait.Ready(iRules + k) & net::kRead)) continue;
      if (rules[k]->Udp && HandDatagramToFlow(*rules[k])) continue;
      socket = rules[k]->ListenSocket;
      type = rules[k]->Udp ? kConnPortMapUdp : kConnPortMapTcp;
      rule = rules[k];
    }
  }
  if (socket >= 0) CreateConnection(type, socket, std::move(rule), full);
}

void TSerSockThread::CreateConnection(uint8_t type, int socket, std::shared_ptr<tagPortMapCnf> rule, bool full) {
  Step = 13;
  // Counted first, so a stop waiting for the last connection waits for this
  // one too; the accept and its look-ups run outside the users lock, which
  // every worker takes to charge.
  Live().ConnThreads.fetch_add(1);
  TProxyThread* conn = nullptr;
  try {
    conn = new TProxyThread(type, socket, std::move(rule));
  } catch (...) {
    Live().ConnThreads.fetch_sub(1);
    throw;
  }
  {
    RecursiveGuard lock(Records().hMutexUsers);
    Live().ConnList.push_back(conn);
    // Every slot was taken: an idle, unidentified connection gives up its own.
    if (full && !conn->StopRequest.load()) FreeSlotFor(*conn);
  }
  const bool exhausted = conn->OutOfDescriptors;
  try {
    StartConnectionThread(conn);
  } catch (const std::system_error&) {
    // No thread to be had: the client is closed and forgotten.
    RecursiveGuard lock(Records().hMutexUsers);
    auto& list = Live().ConnList;
    list.erase(std::remove(list.begin(), list.end(), conn), list.end());
    ForgetConnection(*conn);
    delete conn;
    Live().ConnThreads.fetch_sub(1);
    SleepMs(10);
  }
  if (exhausted) SleepMs(100);  // out of descriptors: let some close first
}

void TSerSockThread::CloseListeners() {
  const bool all = StopRequest.load();
  const int32_t mask = RestartMask.exchange(0);
  if (all || (mask & kRestartHttp)) {
    for (auto& s : HttpSockets) s.close();
    HttpCount = 0;
  }
  if (all || (mask & kRestartFtp)) FtpSocket.close();
  if (all || (mask & kRestartSmtp)) SmtpSocket.close();
  if (all || (mask & kRestartPop3)) Pop3Socket.close();
  if (all || (mask & kRestartSocks5)) Socks5Socket.close();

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

void TSerSockThread::PostListenerLine(const std::string& text) {
  RunOnMainThread([text] { AddMonitorLine(text); });
}

}  // namespace qv
