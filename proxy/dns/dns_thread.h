// The DNS forwarder: one thread serving UDP port 53 of every local address.
// It answers A and PTR questions from its answer cache and the HOSTS file,
// forwards everything else to the servers of "DnsServer" from a socket of
// its own (random query ids), relays their answers and caches the
// addresses they carry for the name that was asked.
#pragma once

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
  std::string_view name() const { return {Name, NameLength}; }
};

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
  // False on a failed send (the sockets are then reopened).
  bool HandleQuery(size_t length, net::Endpoint from, uint32_t localIp, const SysSettings& settings);
  bool HandleAnswer(size_t length, net::Endpoint from, const SysSettings& settings);
  bool AnswerHere(const dns::Header& header, const dns::Question& question, net::Endpoint from,
                  uint32_t localIp, const SysSettings& settings, bool& sendFailed);
  bool SendToClient(const uint8_t* data, size_t length, net::Endpoint to, uint32_t localIp);
  void CacheAnswer(size_t length, const dns::Header& header, const dns::Question& question,
                   const SysSettings& settings);
  void PurgeDns(int64_t now, const SysSettings& settings);
  void PurgeQueries(int64_t now);
  void RemoveQuery(int index);
  uint16_t NextOwnId();
  // Waits ms unless terminated first; false when terminated.
  bool Sleep(int ms);

  // The monitor line of the current datagram.
  void AddDnsLog(std::string_view text);
  void AddDnsLogAddress(uint32_t ip);
  void AddDnsLogType(uint16_t type);
  // "<kind><address>, '<type>'-<name>"
  void AddDnsLogQuestion(std::string_view kind, uint32_t from, const dns::Question& question);
  void PostDnsLog(const std::string& text);
  // Hands the gathered lines to the main thread unless a batch is on its way.
  void FlushDnsLog();
  void DropDnsLog();

  std::atomic<bool> terminated_{false};
  std::atomic<bool> stopped_{false};
  int wakeFd_ = -1;

  net::Socket socket_;    // port 53: the clients' queries
  net::Socket upstream_;  // the servers' answers
  net::WaitSet wait_;

  t_dns_query DnsQueries[kMaxQueries];
  int32_t DnsQueryCount = 0;
  std::unique_ptr<dns::TDnsCache> DnsCache;  // while the thread body runs
  // Lines handed to the main thread, which writes them in batches.
  struct LogQueue;
  std::shared_ptr<LogQueue> DnsSyncText;
  char DnsLogLine[255] = {};
  size_t logLength_ = 0;

  uint8_t query_[dns::kQuerySize];
  uint8_t reply_[dns::kQuerySize];
  std::unique_ptr<uint8_t[]> answer_;  // kAnswerSize bytes
  uint16_t idPool_[64];
  size_t idLeft_ = 0;
};

// The server of list item index of "DnsServer" as an address; an empty item
// restarts the list (index set to 0). 0 when that item is no address either.
uint32_t GetDnsServer(const std::string& list, uint16_t& index);

}  // namespace qv
