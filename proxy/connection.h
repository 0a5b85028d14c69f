// One live connection of any service: both sides with their buffers, the
// protocol state, the user's session and client, counters and times. It runs
// on a thread of its own; its main loop moves bytes and hands each piece of
// input to the protocol step of its service.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/cach_record.h"
#include "core/live.h"
#include "core/records.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace qv {

struct SpliceRelay;
struct ServiceRow;

// ConnType values.
enum : uint8_t {
  kConnHttp = 0,
  kConnHttpFtpData = 1,
  kConnFtp = 2,
  kConnFtpData = 3,
  kConnSmtp = 4,
  kConnPop3 = 5,
  kConnSocks5 = 6,
  kConnPortMapTcp = 7,
  kConnPortMapUdp = 8,
};

// What a service keeps of a connection beyond the fields below.
struct ServiceState {
  virtual ~ServiceState() = default;
};

// Live connections at which the listener stops accepting.
inline constexpr size_t kMaxConnections = 500;
inline constexpr size_t kIoBufferSize = 8192;
// Replies the gateway queues for a client beyond which it stops reading that
// client (and acting on what it sent) until they are sent.
inline constexpr size_t kReplyBacklog = 64 * 1024;
// How long a finished connection reads and drops what its client still sends.
inline constexpr int64_t kLingerTicks = 2 * PerfFrequency;

class TProxyThread {
 public:
  // Called with hMutexUsers held. Types 0, 2, 4, 5, 6 accept their client on
  // `listenSocket` and check it; 7 and 8 take it through the port-mapping
  // accept step; 1 and 3 are filled by their creator.
  TProxyThread(uint8_t type, int listenSocket, std::shared_ptr<tagPortMapCnf> rule = nullptr);
  // Runs with hMutexUsers held, unless the connection was unlinked already
  // (RemoveConnection).
  ~TProxyThread();
  TProxyThread(const TProxyThread&) = delete;
  TProxyThread& operator=(const TProxyThread&) = delete;

  // The thread body: the main loop, then the end step on the main thread,
  // which also takes the connection out of ConnList and deletes it. The
  // connection must be in ConnList before the thread starts.
  static void ConnThreadProc(TProxyThread* conn);

  void StopConnection() { StopRequest.store(true); }
  void NoteActivity() { LastActive.store(PerfCounter(), std::memory_order_relaxed); }
  // Ends DataRecord, if any, the way every connection ends: unlinked here,
  // then its end step on the main thread, which files it out and logs it.
  void EndDataRecord();
  // The record whose counters the server side's bytes go to.
  TProxyThread& ServerCounters() { return ServerIsData && DataRecord ? *DataRecord : *this; }
  const TProxyThread& ServerCounters() const { return ServerIsData && DataRecord ? *DataRecord : *this; }
  // Caller holds hMutexUsers: the links between a connection and its data
  // channel are cut, and the partner told to end.
  void Unlink();
  // Its own thread, once the connection's loop has ended: closes the
  // sockets, pipes and files and frees the state that no other thread uses.
  void ReleaseOwnResources();
  // Runs fn on the main thread and waits for it.
  void SyncCallConnection(const std::function<void()>& fn);

  // Client-side transfers and queues.
  void RecvFromClient();
  void SendToClient();
  void ForwardToClient(char* buffer, int32_t& count);
  void QueueTextToClient(std::string_view text);
  // The free room of ClientOut that ForwardToClient may fill.
  size_t ClientOutRoom() const { return ClientOut.capacity() - ClientOut.size(); }
  void ReplyText(std::string_view text);
  void QueueToServer(char* buffer, int32_t& count);

  // Texts that other threads read (the window, the logs): under TextMutex.
  std::string GetHost() const;
  std::string GetUrl() const;
  std::string GetProtocol() const;
  void SetHost(std::string_view host);
  void SetUrl(std::string_view url);
  void SetProtocol(std::string_view protocol);

  const uint64_t Serial = NextSerial();
  // Set once the client has identified itself (request, login, an answer to
  // a flow): until then the connection is closed at the identification limit.
  std::atomic<bool> Identified{false};
  // PerfCounter of the last turn that moved something: when every slot is
  // taken, the longest idle connection of an address holding most of them
  // gives its slot up.
  std::atomic<int64_t> LastActive{0};
  int32_t Step = 0;
  std::atomic<bool> StopRequest{false};
  int32_t ProtoState = 0;
  TProxyThread* Parent = nullptr;  // under hMutexUsers
  // Changed under hMutexUsers; atomic so a turn can ask whether there is
  // one without that lock.
  std::atomic<TProxyThread*> Child{nullptr};
  // A data connection this connection's thread reads itself (FTP over
  // HTTP): a connection of its own in the tree and the logs, linked as
  // Child, but with no thread or socket (OpenDataRecord, proxy/ftp). Only
  // this thread uses the pointer and ends the record, so it stays valid.
  TProxyThread* DataRecord = nullptr;
  // The server side is DataRecord's data socket now: its bytes are counted
  // and charged on DataRecord.
  bool ServerIsData = false;
  uint8_t AcceptServer = 0;
  uint8_t AcceptClient = 0;
  std::string FtpHttpCommand;
  std::string ListingTail;

  net::Socket ClientSocket;
  // Type 8: a copy of the rule's UDP socket that answers leave from (only
  // the listener reads the rule's socket), and the listener's end of the
  // pipe that hands this client's datagrams over (UdpSocket is ours).
  net::Socket RuleSocket;
  net::Socket UdpFeed;
  // The buffers are read only up to their counts: left unfilled, so a
  // connection does not begin by clearing 24 KB.
  std::array<char, kIoBufferSize> ClientIn;
  int32_t ClientInCount = 0;
  std::string ClientOut;  // its capacity is the room ForwardToClient may fill
  uint8_t ClientDone = 0;
  // The client has sent all it will (a request without a body, nothing after
  // it): with nothing unread, its side closes at once after the answer.
  bool ClientSaidAll = false;
  int32_t UdpPeerPort = 0;

  net::Socket ServerSocket;
  uint32_t ServerIp = net::kNoAddress;
  int32_t ServerPort = 0;
  std::array<char, kIoBufferSize> ServerIn;
  int32_t ServerInCount = 0;
  std::array<char, kIoBufferSize> ServerOut;
  int32_t ServerOutCount = 0;
  std::atomic<uint8_t> ServerDone{0};  // the partner's destructor sets it
  uint8_t ServerEof = 0;
  net::Socket UdpSocket;

  int32_t CacheState = 0;
  int64_t BodyCount = 0;
  int CacheFile = -1;
  int SendFile = -1;
  uint8_t WwwFile = 0;
  t_cach CacheEntry;        // the record of the answer being stored
  uint8_t CacheCharge = 0;  // bytes served from the cache are charged to the user
  std::atomic<uint8_t> WaitDialUp{0};
  uint32_t ClientIp = net::kNoAddress;
  uint32_t LocalIp = net::kNoAddress;  // the address the client reached us on
  const uint8_t ConnType;
  const ServiceRow* const Service;  // nullptr: a service not offered yet
  int64_t ConnSlotStart = 0;
  int32_t ConnTokens = 0;
  // The user's limits as WatchLimits last read them, so no transfer reads a record.
  int64_t LimitsTick = 0;
  int64_t LimitsBytes = 0;   // SentBytes + RecvBytes then
  double ConnSpeed = 0;      // KB/s of the connection's own bucket, 0 = none
  double ConnSpeedFrom = 0;  // once the connection has moved more bytes than this
  // Times and counters read by the main thread under hMutexUsers.
  std::atomic<int64_t> StartTick{0};
  std::atomic<int64_t> EndTick{0};
  std::atomic<int64_t> EndTime{0};
  std::atomic<int64_t> SentBytes{0};
  std::atomic<int64_t> RecvBytes{0};
  t_client* Client = nullptr;    // under hMutexUsers
  t_session* Session = nullptr;  // under hMutexUsers; set once by identification
  uint8_t LocalDest = 0;
  std::string Path;
  std::string ProxyLogin, ProxyPassword;
  std::string RemoteLogin = "anonymous", RemotePassword = "-";
  uint8_t ReqAuthorization = 0, NoStore = 0, NoCache = 0;
  int64_t ReqDate = -1;
  std::string ReqETag;
  uint8_t ReqUnmodified = 0, ReqNoneMatch = 0;
  int32_t ReqMaxAge = -1, ReqMaxStale = -1, ReqMinFresh = -1;
  int64_t ContentLength = -1;
  std::string RespETag;
  std::shared_ptr<tagPortMapCnf> Rule;  // a copy outlives the rule's removal
  std::atomic<int64_t> UdpStamp{0};
  // When a dialogue service began waiting for its server's answer; 0 = not waiting.
  int64_t WaitSince = 0;
  // Set once a tunnel moves its bytes through kernel pipes.
  std::unique_ptr<SpliceRelay> Relay;
  bool RelayUnavailable = false;  // no pipes could be had: the buffers go on
  // The accept found no free descriptor: the listener backs off a little.
  bool OutOfDescriptors = false;
  // The service's own state; used by the connection's thread only.
  std::unique_ptr<ServiceState> State;
  // Once everything is sent: the client's input is read and dropped until
  // then (PerfCounter), so a client still sending gets its answer, not a reset.
  int64_t LingerUntil = 0;

 private:
  void RunConnection();
  // Hands the connection's end step (ConnectionEnded, then its deletion) to
  // the main thread.
  static void PostEnd(TProxyThread* conn);
  void Turn();
  // False when the turn ends here (an HTTP head not complete yet).
  bool DispatchClientInput();
  // The wait and the moves of a turn through the connection's buffers. False
  // when the turn ends here.
  bool BufferedTurn();
  bool HasChild() const;
  bool RelayHoldsForClient() const;
  // True while the client side, with nothing left to send, lingers.
  bool Lingering();
  // The client has said all and nothing of it is left to read here: once
  // the answer is out, the connection closes.
  bool ClientHasSaidAll() const { return ClientSaidAll && LingerUntil == 0 && ClientInCount == 0; }
  bool RelayHoldsForServer() const;
  // Too many replies wait for a client that is not reading them.
  bool RepliesPiledUp() const;
  void DispatchServerInput();
  void AcceptClientOn(int listenSocket);

  // Sides known ready to read or write (net::kRead and net::kWrite of the
  // client; the server's shifted left by 4), and the turns since the last
  // real wait.
  static constexpr int kMaxTurnsWithoutWait = 8;
  unsigned ReadyHint = 0;
  int TurnsWithoutWait = 0;
  int HintedClientFd = -1, HintedServerFd = -1;  // the sockets hinted as new

  mutable std::mutex TextMutex;
  std::string Protocol;  // at most 154 bytes
  std::string Host;      // at most 511 bytes
  std::string Url;
};

// Caller holds hMutexUsers. Takes c out of ConnList and unlinks it; it may
// then be deleted without the lock.
void RemoveConnection(TProxyThread& c);

// True when the connection's stop or the program's stop was asked.
inline bool StopAsked(const TProxyThread& c) { return c.StopRequest.load() || StopAll.load(); }

}  // namespace qv
