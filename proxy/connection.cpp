#include "proxy/connection.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/fatal.h"
#include "core/iprange.h"
#include "core/settings.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "proxy/admission.h"
#include "proxy/clients.h"
#include "proxy/identify.h"
#include "proxy/limits.h"
#include "proxy/relay.h"
#include "proxy/services.h"

namespace qv {
namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A mapping's client whose service is not offered is taken off the rule's
// socket, or the listener would see it again and again.
void DropUnofferedClient(uint8_t type, int listenSocket) {
  const net::SocketRef listener(listenSocket);
  if (type == kConnPortMapUdp) {
    char drop[1];
    net::RecvFrom(listener, drop, sizeof drop);
  } else {
    net::Accept(listener);  // closed at once with nothing sent
  }
}

// States whose server input goes to the client as it is.
bool RelaysServerInput(int32_t s) { return s == 300 || s == 604 || s == 700 || s == 1000 || s == 1001; }

const char* ProtocolOfType(uint8_t type) {
  switch (type) {
    case kConnSmtp: return "SMTP";
    case kConnPop3: return "POP3";
    case kConnSocks5: return "SOCKS5";
    default: return "";
  }
}

}  // namespace

TProxyThread::TProxyThread(uint8_t type, int listenSocket, std::shared_ptr<tagPortMapCnf> rule)
    : ConnType(type), Service(FindService(type)), Rule(std::move(rule)) {
  StartTick.store(PerfCounter());
  LastActive.store(StartTick.load());
  ClientOut.reserve(kIoBufferSize);
  ProtoState = type * 100;
  Protocol = ProtocolOfType(type);
  // A data channel is made for a control connection that has identified itself.
  if (type == kConnHttpFtpData || type == kConnFtpData) Identified.store(true);
  switch (type) {
    case kConnHttp:
    case kConnFtp:
    case kConnSmtp:
    case kConnPop3:
    case kConnSocks5:
      AcceptClientOn(listenSocket);
      break;
    case kConnPortMapTcp:
    case kConnPortMapUdp:
      if (Service && Service->Accept) {
        if (!Service->Accept(*this, listenSocket)) StopConnection();
      } else {
        DropUnofferedClient(type, listenSocket);
        StopConnection();
      }
      break;
    default:
      break;  // data channels: their creator fills them
  }
}

void TProxyThread::AcceptClientOn(int listenSocket) {
  net::Accepted a = net::Accept(net::SocketRef(listenSocket));
  if (a.status != net::Accepted::kAccepted) {
    OutOfDescriptors = a.status == net::Accepted::kExhausted;
    StopConnection();
    return;
  }
  ClientSocket = std::move(a.socket);
  ClientIp = a.peer.ip;
  const auto local = net::LocalEndpoint(ClientSocket);
  if (!local) {
    StopConnection();
    return;
  }
  LocalIp = local->ip;
  const auto settings = Settings();
  // Refused clients are closed with nothing sent and never join the tree.
  if (!IpInRanges(ClientIp, settings->UsersAddrs) || !IsInInterface(*this, LocalIp)) {
    StopConnection();
    return;
  }
  RecursiveGuard lock(Records().hMutexUsers);
  AttachClient(*this);
  if (Client->IdleSeconds < 0) {
    StopConnection();
    return;
  }
  Client->IdleSeconds = 0;
}

TProxyThread::~TProxyThread() {
  Unlink();
  if (CacheFile >= 0) close(CacheFile);
  if (SendFile >= 0) close(SendFile);
}

void TProxyThread::Unlink() {
  if (TProxyThread* child = Child.exchange(nullptr)) {
    child->Parent = nullptr;
    child->ServerDone.store(1);
  }
  if (Parent) {
    Parent->Child.store(nullptr);
    if (ConnType == kConnHttpFtpData) Parent->ServerDone.store(1);
    Parent = nullptr;
  }
}

void TProxyThread::ReleaseOwnResources() {
  ClientSocket.close();
  ServerSocket.close();
  UdpSocket.close();
  RuleSocket.close();
  Relay.reset();
  State.reset();  // FTP over HTTP keeps its sockets there
  if (CacheFile >= 0) close(CacheFile);
  if (SendFile >= 0) close(SendFile);
  CacheFile = SendFile = -1;
}

void TProxyThread::ConnThreadProc(TProxyThread* conn) {
  try {
    conn->RunConnection();
  } catch (...) {
    ReportException(std::current_exception(), "ProxyThread", conn->Step);
  }
  // The data connection this one read ends before it, as its own would.
  conn->EndDataRecord();
  // What only this thread used is closed and freed here, off the main thread.
  conn->ReleaseOwnResources();
  conn->Step = 100;
  PostEnd(conn);
  Live().ConnThreads.fetch_sub(1);
}

void TProxyThread::PostEnd(TProxyThread* conn) {
  // The end step runs on the main thread, which then removes the connection;
  // this thread does not wait for it, so a busy main thread takes the ends of
  // many connections in one wake-up. With no main loop left it runs here.
  const auto end = [conn] {
    try {
      ConnectionEnded(*conn);
    } catch (...) {
      ReportException(std::current_exception(), "ProxyThread", conn->Step);
      RecursiveGuard lock(Records().hMutexUsers);
      RemoveConnection(*conn);
    }
    delete conn;  // out of every list and unlinked: no lock needed
  };
  if (!PostToMainThread(end)) end();
}

void TProxyThread::EndDataRecord() {
  TProxyThread* d = DataRecord;
  if (!d) return;
  DataRecord = nullptr;
  ServerIsData = false;
  {
    // Unlinked here, so its end leaves this connection's server side alone.
    RecursiveGuard lock(Records().hMutexUsers);
    if (Child == d) Child = nullptr;
    d->Parent = nullptr;
  }
  d->Step = 100;
  PostEnd(d);
}

void RemoveConnection(TProxyThread& c) {
  c.Unlink();
  auto& list = Live().ConnList;
  const auto it = std::find(list.begin(), list.end(), &c);
  if (it != list.end()) list.erase(it);
}

void TProxyThread::SyncCallConnection(const std::function<void()>& fn) {
  // With no main loop left to take it, the work is done here: it takes the
  // locks it needs itself.
  if (!RunOnMainThread(fn)) fn();
}

void TProxyThread::RunConnection() {
  Step = 1;
  if (!StopAsked(*this)) {
    Step = 2;
    // A service not offered yet closes its connections at once.
    if (!Service || (Service->Greeting && !Service->Greeting(*this))) StopConnection();
    Step = 3;
    while (!StopAsked(*this)) Turn();
  }
}

void TProxyThread::Turn() {
  Step = 10;
  if (ServerDone.load()) {
    // An answer the server has ended is committed by the end-of-answer step.
    if (CacheFile >= 0 && !ServerEof) {
      close(CacheFile);
      CacheFile = -1;
    }
    ServerSocket.close();
    // A side still waiting for its one connection is owed it, even empty;
    // Lingering comes last: it ends the sending side.
    if (ClientOut.empty() && !RelayHoldsForClient() && SendFile < 0 && !AcceptClient && !HasChild() && !Lingering())
      ClientDone = 1;
  }
  if (ClientDone) {
    if (SendFile >= 0) {
      close(SendFile);
      SendFile = -1;
    }
    ClientSocket.close();
    if (Relay) Relay->toClient.Drop();  // nobody will read them
    if (ServerOutCount == 0 && !RelayHoldsForServer() && !AcceptServer && (CacheFile < 0 || !Settings()->CachOffline))
      ServerDone.store(1);
  }
  const bool clientOpen = ClientSocket.valid() || (ConnType == kConnPortMapUdp && !ClientDone);
  if (!clientOpen && !ServerSocket.valid()) {
    // A data channel may still owe its control connection the last bytes.
    bool keep = false;
    if (ConnType == kConnHttpFtpData && ServerInCount > 0) {
      RecursiveGuard lock(Records().hMutexUsers);
      keep = Parent != nullptr;
    }
    if (!keep) {
      StopConnection();
      return;
    }
  }

  Step = 20;
  WatchIdentification(*this);
  if (StopRequest.load()) return;
  WatchLimits(*this);
  if (Service && Service->EachTurn) Service->EachTurn(*this);

  if (Relay || StartSpliceRelay(*this)) {
    Step = 35;
    if (!SpliceRelayTurn(*this)) {
      StopConnection();
      return;
    }
  } else if (!BufferedTurn()) {
    return;
  }

  Step = 70;
  if (ServerInCount == 0 && !RelayHoldsForClient() && ServerEof) {
    if (Service && Service->EndOfAnswer) Service->EndOfAnswer(*this);
    ServerEof = 0;
  }
}

bool TProxyThread::BufferedTurn() {
  Step = 30;
  // A side whose buffer is full is not read until there is room again.
  unsigned wantClient = 0, wantServer = 0;
  if (ClientSocket.valid()) {
    wantClient = net::kException;
    if ((ClientInCount < static_cast<int32_t>(kIoBufferSize) && !RepliesPiledUp()) || AcceptClient)
      wantClient |= net::kRead;
    if (!ClientOut.empty()) wantClient |= net::kWrite;
  }
  if (ServerSocket.valid()) {
    wantServer = net::kException;
    if (ServerInCount < static_cast<int32_t>(kIoBufferSize) || AcceptServer) wantServer |= net::kRead;
    if (ServerOutCount > 0) wantServer |= net::kWrite;
  }
  // Readiness is remembered per side: what the last wait reported, for as
  // long as each receive fills its buffer and each send empties its queue.
  // While a side with work is known ready, the turn goes on without a wait,
  // so a steady transfer costs a receive and a send per buffer instead of
  // also a wait and a yield; every few turns the real wait looks at
  // everything again.
  const unsigned io = net::kRead | net::kWrite;
  // A socket new to the connection takes a first send at once (its buffer
  // is empty), and a client that speaks first has mostly sent its request
  // by the time it is accepted: both are tried before any wait.
  if (ClientSocket.valid() && ClientSocket.fd() != HintedClientFd) {
    HintedClientFd = ClientSocket.fd();
    ReadyHint |= net::kWrite | (ConnType == kConnHttp || ConnType == kConnSocks5 ? net::kRead : 0u);
  }
  if (ServerSocket.valid() && ServerSocket.fd() != HintedServerFd) {
    HintedServerFd = ServerSocket.fd();
    ReadyHint |= net::kWrite << 4;
  }
  unsigned rc = 0, rs = 0, ru = 0;
  int n = 0;
  const unsigned knownClient = ReadyHint & wantClient & io, knownServer = ReadyHint >> 4 & wantServer & io;
  if ((knownClient | knownServer) != 0 && TurnsWithoutWait < kMaxTurnsWithoutWait && !UdpSocket.valid()) {
    ++TurnsWithoutWait;
    rc = knownClient;
    rs = knownServer;
    n = 1;
  } else {
    TurnsWithoutWait = 0;
    net::WaitSet wait;
    size_t iClient = SIZE_MAX, iServer = SIZE_MAX, iUdp = SIZE_MAX;
    if (ClientSocket.valid()) iClient = wait.Add(ClientSocket, wantClient);
    if (ServerSocket.valid()) iServer = wait.Add(ServerSocket, wantServer);
    if (UdpSocket.valid()) iUdp = wait.Add(UdpSocket, net::kRead | net::kException);
    // A connection whose both sides are done takes what is at hand and
    // ends: it does not wait on a server that keeps its end open.
    const bool ending = ServerDone.load() && ClientDone;
    n = wait.size() ? wait.Wait(ending ? 0 : 100) : (SleepMs(10), 0);
    if (n > 0) {
      rc = iClient != SIZE_MAX ? wait.Ready(iClient) : 0;
      rs = iServer != SIZE_MAX ? wait.Ready(iServer) : 0;
      ru = iUdp != SIZE_MAX ? wait.Ready(iUdp) : 0;
    }
    if (n >= 0) {
      const unsigned asked = (wantClient & io) | (wantServer & io) << 4;
      ReadyHint = (ReadyHint & ~asked) | (rc & io) | (rs & io) << 4;
    }
  }
  // Only open, plain stream sides are remembered: never a listening socket
  // or a datagram side. A stale guess costs one receive or send that would
  // block, and is then dropped.
  if (AcceptClient || AcceptServer || ConnType == kConnPortMapUdp || UdpSocket.valid()) ReadyHint = 0;
  if (!ClientSocket.valid()) ReadyHint &= ~io;
  if (!ServerSocket.valid()) ReadyHint &= ~(io << 4);
  const auto keep = [this](unsigned bit, bool stillReady) {
    if (!stillReady) ReadyHint &= ~bit;
  };
  if (n < 0) {
    ServerDone.store(1);
    ClientDone = 1;
    SleepMs(10);
  } else if (n > 0) {
    Step = 40;
    NoteActivity();
    if (rc & net::kRead) {
      if (AcceptClient) {
        if (AcceptDataConn(*this, ClientSocket, false)) AcceptClient = 0;
      } else {
        RecvFromClient();
        keep(net::kRead, ClientInCount == static_cast<int32_t>(kIoBufferSize));
      }
    }
    if (rs & net::kRead) {
      if (AcceptServer) {
        if (Service && Service->AcceptServer) {
          // Cleared first: a service that turns a caller away sets it again.
          AcceptServer = 0;
          Service->AcceptServer(*this);
        } else if (AcceptDataConn(*this, ServerSocket, true)) {
          AcceptServer = 0;
        }
      } else if (ConnType == kConnPortMapUdp || UdpSocket.valid()) {
        if (Service && Service->DatagramFromTarget) {
          Service->DatagramFromTarget(*this);
        } else {
          ServerDone.store(1);
        }
      } else {
        RecvFromServer(*this);
        keep(net::kRead << 4, ServerInCount == static_cast<int32_t>(kIoBufferSize));
      }
    }
    if (ru & net::kRead) {
      if (Service && Service->UdpInput) {
        Service->UdpInput(*this);
      } else {
        UdpSocket.close();
      }
    }
    if ((rc & net::kWrite) && ClientSocket.valid()) {
      SendToClient();
      keep(net::kWrite, ClientOut.empty() && !ClientDone);
    }
    if ((rs & net::kWrite) && ServerSocket.valid()) {
      SendToServer(*this);
      keep(net::kWrite << 4, ServerOutCount == 0 && !ServerDone.load());
    }
    if ((rc & net::kException) || (rs & net::kException)) {
      StopConnection();
      return false;
    }
  }

  Step = 50;
  if (ClientInCount > 0 && !RepliesPiledUp() && !DispatchClientInput()) return false;
  Step = 60;
  if (ServerInCount > 0) DispatchServerInput();
  return true;
}

bool TProxyThread::HasChild() const {
  // The child's end clears the link from another thread.
  return Child.load() != nullptr;
}

bool TProxyThread::Lingering() {
  // A socket closed with unread input sends a reset, which can destroy the
  // answer before the client reads it (an upload refused by a page): the
  // sending side ends first, and what the client still sends is read and
  // dropped by the turns, for a short while or until it closes.
  if (!ClientSocket.valid() || ConnType == kConnPortMapUdp || ClientDone) return false;
  // Nothing more is coming: no reset to fear, and no wake-up spent waiting
  // for the client's close.
  if (ClientHasSaidAll() && net::UnreadBytes(ClientSocket) == 0) return false;
  const int64_t now = PerfCounter();
  if (LingerUntil == 0) {
    net::ShutdownSend(ClientSocket);
    LingerUntil = now + kLingerTicks;
  }
  ClientInCount = 0;  // nobody will take it
  return now < LingerUntil;
}

bool TProxyThread::RepliesPiledUp() const {
  // A plain relay queues only what fits ClientOut's room; the replies the
  // gateway writes itself are held back here, whatever the service.
  return !RelaysServerInput(ProtoState) && ClientOut.size() >= kReplyBacklog;
}

bool TProxyThread::RelayHoldsForClient() const { return Relay && Relay->toClient.held() > 0; }
bool TProxyThread::RelayHoldsForServer() const { return Relay && Relay->toServer.held() > 0; }

bool TProxyThread::DispatchClientInput() {
  const int32_t s = ProtoState;
  if (s == 300 || s == 700 || s == 1000 || s == 1001) {
    QueueToServer(ClientIn.data(), ClientInCount);
  } else if (Service && Service->ClientInput) {
    return Service->ClientInput(*this);
  } else {
    ClientInCount = 0;
  }
  return true;
}

void TProxyThread::DispatchServerInput() {
  if (RelaysServerInput(ProtoState)) {
    ForwardToClient(ServerIn.data(), ServerInCount);
  } else if (Service && Service->ServerInput) {
    Service->ServerInput(*this);
  } else {
    ServerInCount = 0;
  }
}

void TProxyThread::RecvFromClient() {
  const size_t room = kIoBufferSize - static_cast<size_t>(ClientInCount);
  if (room == 0) {
    SleepMs(10);
    return;
  }
  const net::IoResult r = ClientSocket.Recv(ClientIn.data() + ClientInCount, room);
  if (r.status == net::IoResult::kWouldBlock) return;
  if (!r.ok() || r.bytes == 0) {
    ClientDone = 1;
    return;
  }
  ClientInCount += static_cast<int32_t>(r.bytes);
  ClientSaidAll = false;
}

void TProxyThread::SendToClient() {
  if (ClientOut.empty()) return;
  // The end of an answer that the close follows: its FIN rides in the
  // answer's last segment instead of one of its own.
  const bool last = ServerDone.load() && ClientHasSaidAll();
  const net::IoResult r = ClientSocket.Send(ClientOut.data(), ClientOut.size(), last);
  if (r.status == net::IoResult::kWouldBlock) return;
  if (!r.ok()) {
    ClientDone = 1;
    ClientOut.clear();
    return;
  }
  ClientOut.erase(0, r.bytes);
}

void TProxyThread::ForwardToClient(char* buffer, int32_t& count) {
  if (ProtoState == 1000 && Service && Service->AnswerFilter && !Service->AnswerFilter(*this, buffer, count)) return;
  const size_t n = std::min(ClientOutRoom(), static_cast<size_t>(count));
  if (n > 0) {
    ClientOut.append(buffer, n);
    std::memmove(buffer, buffer + n, static_cast<size_t>(count) - n);
    count -= static_cast<int32_t>(n);
  }
  if (ClientDone) ClientOut.clear();
}

void TProxyThread::QueueTextToClient(std::string_view text) { ClientOut.append(text); }

void TProxyThread::ReplyText(std::string_view text) {
  ClientOut.clear();
  QueueTextToClient(text);
  ClientInCount = 0;
}

void TProxyThread::QueueToServer(char* buffer, int32_t& count) {
  const size_t room = kIoBufferSize - static_cast<size_t>(ServerOutCount);
  const size_t n = std::min(room, static_cast<size_t>(count));
  if (n == 0) return;
  std::memcpy(ServerOut.data() + ServerOutCount, buffer, n);
  ServerOutCount += static_cast<int32_t>(n);
  std::memmove(buffer, buffer + n, static_cast<size_t>(count) - n);
  count -= static_cast<int32_t>(n);
}

std::string TProxyThread::GetHost() const {
  std::lock_guard<std::mutex> lk(TextMutex);
  return Host;
}
std::string TProxyThread::GetUrl() const {
  std::lock_guard<std::mutex> lk(TextMutex);
  return Url;
}
std::string TProxyThread::GetProtocol() const {
  std::lock_guard<std::mutex> lk(TextMutex);
  return Protocol;
}
void TProxyThread::SetHost(std::string_view host) {
  std::lock_guard<std::mutex> lk(TextMutex);
  Host.assign(host.substr(0, 511));
}
void TProxyThread::SetUrl(std::string_view url) {
  std::lock_guard<std::mutex> lk(TextMutex);
  Url.assign(url);
}
void TProxyThread::SetProtocol(std::string_view protocol) {
  std::lock_guard<std::mutex> lk(TextMutex);
  Protocol.assign(protocol.substr(0, 154));
}

}  // namespace qv
