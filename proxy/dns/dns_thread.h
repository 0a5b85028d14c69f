// The DNS forwarder: one thread serving UDP port 53 of every local address.
// It answers A and PTR questions from its answer cache and the HOSTS file,
// forwards everything else to the servers of "DnsServer", relays their
// answers and caches the addresses they carry for the name that was asked.
// Each forwarded question leaves from a socket of its own on a random port
// with a random id, so a forged answer must guess both. The sockets are
// kept for later questions, but each gives its port back when its question
// is answered or dropped and gets a new random one at its next send.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "platform/net.h"
#include "proxy/dns/dns_cache.h"
#include "proxy/dns/dns_message.h"

namespace qv {

// One forwarded query waiting for its answer.
struct t_dns_query {
  uint32_t ClientIp = 0;    // network order
  uint16_t ClientPort = 0;  // host order
  uint16_t ClientId = 0;
  uint32_t LocalIp = 0;  // the address the client asked; the answer leaves from it
  char Name[dns::kMaxName + 1] = {};
  uint16_t NameLength = 0;
  int64_t SentAt = 0;  // performance counter at the last forwarding
  uint16_t OwnId = 0;  // the id towards the server
  uint16_t ServerIndex = 0;
  uint32_t Server = 0;  // the server asked last: only its answer counts
  int Slot = -1;        // its own socket among TDnsThread's upstream sockets
  std::string_view name() const { return {Name, NameLength}; }
};

// When the table is full and clientIp asks one more: the waiting question
// to drop so that no address keeps the others out, or -1 when clientIp
// already holds as many as any other address (its new question is the one
// dropped). The victim is the oldest question of the address that holds
// the most.
int FairShareVictim(const t_dns_query* queries, int count, uint32_t clientIp);

class TDnsThread {
 public:
  static constexpr int kPort = 53;
  static constexpr int kMaxQueries = 100;
  static constexpr int kMaxLogLine = 200;

  TDnsThread();
  ~TDnsThread();
  TDnsThread(const TDnsThread&) = delete;
  TDnsThread& operator=(const TDnsThread&) = delete;

  // Runs Execute on a thread of its own.
  void Start();
  // Any thread: asks the thread to end; it wakes at once.
  void Terminate();
  // True once the thread has ended; the owner may free the object then.
  bool IsStopped() const { return stopped_.load(); }

  std::atomic<int32_t> Step{0};

 private:
  void Execute();
  bool OpenSockets();
  // The serving loop; false when it ended on a failed send.
  bool Serve();
  // False when an answer to a client could not be sent (the sockets are then reopened).
  bool HandleQuery(size_t length, net::Endpoint from, uint32_t localIp, const SysSettings& settings);
  // Takes the queries waiting on the clients' socket; false on a failed send.
  bool ReadQueries(const SysSettings& settings);
  // Takes the answers waiting on upstream socket `slot`; false on a failed send.
  bool ReadAnswers(int slot, const SysSettings& settings);
  // True when the answer was the one query `index` waited for (it then
  // leaves the table); sendFailed when relaying it failed.
  bool HandleAnswer(int index, size_t length, net::Endpoint from, const SysSettings& settings, bool& sendFailed);
  // A socket for a new question, without a port yet (it gets one at its
  // first send); -1 when none could be opened.
  int TakeSlot();
  // The question leaves slot: its socket's port goes back to the system.
  void GiveBackSlot(int slot);
  void ReleasePort(int slot);
  // The slots given back before the last wait become free: what reached
  // their sockets before they lost their ports was shown by that wait and
  // has been dropped.
  void SettleSlots(int settled);
  void CloseUpstreams(bool idleOnly);
  bool AnswerHere(const dns::Header& header, const dns::Question& question, net::Endpoint from,
                  uint32_t localIp, const SysSettings& settings, bool& sendFailed);
  // Queues a datagram to a client; the queue goes in one call.
  bool SendToClient(const uint8_t* data, size_t length, net::Endpoint to, uint32_t localIp);
  bool SendReplies();
  void CacheAnswer(size_t length, const dns::Header& header, const dns::Question& question,
                   const SysSettings& settings);
  void PurgeDns(int64_t now, const SysSettings& settings);
  void PurgeQueries(int64_t now);
  void RemoveQuery(int index);
  uint16_t NextOwnId();
  uint32_t NextRandom();
  // Waits ms unless terminated first; false when terminated.
  bool Sleep(int ms);

  // The monitor line of the current datagram.
  void AddDnsLog(std::string_view text);
  void AddDnsLogAddress(uint32_t ip);
  // A name as a client or a server gave it: its control bytes (a LF in a
  // label would start a forged line) are shown, never obeyed.
  void AddDnsLogName(std::string_view name);
  void AddDnsLogType(uint16_t type);
  // "<kind><address>, '<type>'-<name>"
  void AddDnsLogQuestion(std::string_view kind, uint32_t from, const dns::Question& question);
  void PostDnsLog(const std::string& text);
  // The current datagram's line, when it has one, goes after the others.
  void EndDnsLine();
  // Moves the lines gathered here to the queue the main thread reads (one
  // lock for many lines); waits for the main thread only on a backlog.
  void HandOverDnsLog();
  // Hands the gathered lines to the main thread unless a batch is on its way.
  void FlushDnsLog();
  void PostDnsBatch();
  void DropDnsLog();

  std::atomic<bool> terminated_{false};
  std::atomic<bool> stopped_{false};
  int wakeFd_ = -1;

  net::Socket socket_;  // port 53: the clients' queries
  // The wait: the clients' socket, the wake-up and the upstream sockets,
  // tagged kClientsTag, kWakeTag and kFirstSlotTag + slot.
  static constexpr uint32_t kClientsTag = 0, kWakeTag = 1, kFirstSlotTag = 2;
  // Room for the slots that are given back but not yet free, too.
  static constexpr int kMaxSlots = 2 * kMaxQueries;
  int epoll_ = -1;
  epoll_event events_[kFirstSlotTag + kMaxSlots] = {};

  t_dns_query DnsQueries[kMaxQueries];
  int32_t DnsQueryCount = 0;
  // Every question holds a slot of its own; a slot's socket has a port only
  // while its question waits. A slot given back is reused once a wait has
  // shown whether anything reached it before, so nothing meant for one
  // question can be read as an answer to the next.
  net::Socket upstream_[kMaxSlots];
  int slotQuery_[kMaxSlots];  // the question holding each slot, or -1
  int slots_ = 0;             // slots in use so far
  int freeSlots_[kMaxSlots];
  int freeCount_ = 0;
  int settlingSlots_[kMaxSlots];  // given back, in order
  int settlingCount_ = 0;
  std::unique_ptr<dns::TDnsCache> DnsCache;  // while the thread body runs
  // Lines handed to the main thread, which writes them in batches.
  struct LogQueue;
  std::shared_ptr<LogQueue> DnsSyncText;
  char DnsLogLine[255] = {};
  size_t logLength_ = 0;
  std::vector<std::string> logBatch_;  // finished lines not yet handed over

  // Queries are taken in batches; query_ is the one being handled.
  static constexpr size_t kQueryBurst = 64;
  std::unique_ptr<uint8_t[]> queries_;  // kQueryBurst datagrams of kQuerySize
  uint8_t* query_ = nullptr;
  uint8_t reply_[dns::kQuerySize];
  std::unique_ptr<uint8_t[]> answer_;  // kAnswerSize bytes
  // The datagrams to clients not sent yet, copied to replies_ (kAnswerSize bytes).
  static constexpr size_t kReplyBurst = 64;
  std::unique_ptr<uint8_t[]> replies_;
  size_t repliesUsed_ = 0;
  net::OutDatagram outgoing_[kReplyBurst];
  size_t outgoingCount_ = 0;
  uint32_t randomPool_[64];
  size_t randomLeft_ = 0;
};

// The server of list item index of "DnsServer" as an address; an empty item
// restarts the list (index set to 0). 0 when that item is no address either.
uint32_t GetDnsServer(const std::string& list, uint16_t& index);

}  // namespace qv
