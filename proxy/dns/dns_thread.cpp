#include "proxy/dns/dns_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/config/config_values.h"
#include "core/fatal.h"
#include "core/iprange.h"
#include "core/monitor.h"
#include "core/strings.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "proxy/dns/dns_hosts.h"
#include "proxy/identify.h"

namespace qv {
namespace {

constexpr int kIdleWaitMs = 2000;
constexpr int kReopenPauseMs = 5000;
constexpr int kDisabledPollMs = 1000;
constexpr int64_t kQueryLifeSeconds = 30;
// Monitor lines not yet written before the thread waits for the main thread.
constexpr size_t kMaxPendingLines = 1000;
constexpr size_t kLogBatch = 100;

constexpr int kOpenErrorText = 980;
constexpr int kBindErrorText = 981;
constexpr int kAnswerSendErrorText = 982;
constexpr int kForwardSendErrorText = 983;

}  // namespace

uint32_t GetDnsServer(const std::string& list, uint16_t& index) {
  std::string field = GetListField(list, index);
  if (field.empty()) {
    index = 0;
    field = GetListField(list, 0);
  }
  const uint32_t ip = net::InetAddr(field);
  // 0 would reach this host itself, and the broadcast address everyone.
  return ip == net::kNoAddress ? 0 : ip;
}

TDnsThread::TDnsThread() : DnsSyncText(std::make_shared<LogQueue>()), answer_(new uint8_t[dns::kAnswerSize]) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

TDnsThread::~TDnsThread() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

void TDnsThread::Start() {
  StartThread([this] { Execute(); });
}

void TDnsThread::Terminate() {
  terminated_.store(true);
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

bool TDnsThread::Sleep(int ms) {
  FlushDnsLog();
  pollfd p{wakeFd_, POLLIN, 0};
  while (!terminated_.load()) {
    const int r = poll(&p, 1, ms);
    if (r == 0) return !terminated_.load();
    if (r < 0 && errno != EINTR) return !terminated_.load();
  }
  return false;
}

void TDnsThread::Execute() {
  try {
    Step = 1;
    DnsCache = std::make_unique<dns::TDnsCache>();
    while (!terminated_.load()) {
      Step = 2;
      if (!Settings()->EnableDns) {
        Sleep(kDisabledPollMs);
        continue;
      }
      DnsQueryCount = 0;
      logLength_ = 0;
      if (OpenSockets()) Serve();
      socket_.close();
      upstream_.close();
      if (!terminated_.load()) Sleep(kReopenPauseMs);
    }
  } catch (...) {
    terminated_.store(true);
    socket_.close();
    upstream_.close();
    ReportException(std::current_exception(), "DnsThread", Step);
  }
  DnsCache.reset();
  // Last: the owner frees the object once it sees this.
  stopped_.store(true);
}

bool TDnsThread::OpenSockets() {
  Step = 3;
  net::Opened upstream = net::OpenUdpAnyPort();
  if (!upstream) {
    PostDnsLog(LoadStr(kOpenErrorText));
    return false;
  }
  net::Opened local = net::OpenUdpWithLocal(net::kAnyAddress, kPort);
  if (!local) {
    const bool bindFailed = local.error == EADDRINUSE || local.error == EACCES || local.error == EADDRNOTAVAIL;
    PostDnsLog(LoadStr(bindFailed ? kBindErrorText : kOpenErrorText));
    return false;
  }
  upstream_ = std::move(upstream.socket);
  socket_ = std::move(local.socket);
  wait_.Clear();
  wait_.Add(socket_, net::kRead);
  wait_.Add(upstream_, net::kRead);
  wait_.Add(wakeFd_, net::kRead);
  return true;
}

bool TDnsThread::Serve() {
  while (!terminated_.load()) {
    Step = 4;
    const auto settings = Settings();
    if (!settings->EnableDns) return true;
    if (logLength_ > 0) {
      PostDnsLog(std::string(DnsLogLine, logLength_));
      logLength_ = 0;
    }
    int ready = wait_.Wait(0);
    if (ready == 0) {  // idle for now: the monitor gets what has gathered
      FlushDnsLog();
      ready = wait_.Wait(kIdleWaitMs);
    }
    if (ready <= 0) {
      PurgeDns(PerfCounter(), *settings);
      continue;
    }
    if (wait_.Ready(2) != 0) continue;  // woken to end
    if (wait_.Ready(0) != 0) {
      uint32_t localIp = 0;
      const net::Datagram d = net::RecvFromLocal(socket_, query_, sizeof query_, localIp);
      // A query longer than the buffer is not handled, never relayed cut.
      if (d.io.ok() && !d.truncated && d.io.bytes >= 1 &&
          !HandleQuery(d.io.bytes, d.from, localIp, *settings))
        return false;
    }
    if (wait_.Ready(1) != 0) {
      const net::Datagram d = net::RecvFrom(upstream_, answer_.get(), dns::kAnswerSize);
      if (d.io.ok() && !d.truncated && d.io.bytes >= 1 && !HandleAnswer(d.io.bytes, d.from, *settings))
        return false;
    }
  }
  return true;
}

bool TDnsThread::HandleQuery(size_t length, net::Endpoint from, uint32_t localIp, const SysSettings& settings) {
  Step = 5;
  dns::Header header;
  // Answers are taken only on the socket the servers were asked from.
  if (!dns::ReadHeader(query_, length, header) || header.IsAnswer() || header.qdcount == 0) return true;
  // Only clients the TCP services would admit.
  if (!IpInRanges(from.ip, settings.UsersAddrs) || !IsIntranetAddress(settings, localIp)) return true;
  dns::Question question;
  // Nothing cut short or unreadable goes on to a server.
  if (!dns::ReadQuestions(query_, length, header, question) ||
      !dns::RecordsWhole(query_, length, header, question))
    return true;

  AddDnsLogQuestion("DNS_QUEST, from ", from.ip, question);

  bool sendFailed = false;
  if (header.Opcode() == 0 && header.qdcount == 1 && question.cls == dns::kClassIN &&
      (question.type == dns::kTypeA || question.type == dns::kTypePTR) &&
      AnswerHere(header, question, from, localIp, settings, sendFailed))
    return !sendFailed;

  Step = 6;
  const int64_t now = PerfCounter();
  int index = -1;
  for (int i = 0; i < DnsQueryCount; ++i) {
    const t_dns_query& q = DnsQueries[i];
    if (q.ClientIp == from.ip && q.ClientPort == from.port && q.ClientId == header.id &&
        q.name() == question.name.view()) {
      index = i;
      break;
    }
  }
  if (index >= 0) {
    ++DnsQueries[index].ServerIndex;  // asked again: the next server
  } else {
    // Under steady traffic the idle purge never runs: lost answers must
    // not hold the table for ever.
    if (DnsQueryCount == kMaxQueries) PurgeQueries(now);
    if (DnsQueryCount == kMaxQueries) return true;
    index = DnsQueryCount++;
    t_dns_query& q = DnsQueries[index];
    q.ClientIp = from.ip;
    q.ClientPort = from.port;
    q.ClientId = header.id;
    q.LocalIp = localIp;
    memcpy(q.Name, question.name.text, question.name.length + 1);
    q.NameLength = static_cast<uint16_t>(question.name.length);
    q.OwnId = NextOwnId();
    q.ServerIndex = 0;
  }
  t_dns_query& q = DnsQueries[index];
  q.SentAt = now;
  q.Server = GetDnsServer(settings.DnsServer, q.ServerIndex);
  if (q.Server == 0) {  // no server to ask
    RemoveQuery(index);
    return true;
  }
  dns::Put16(query_, q.OwnId);
  const net::IoResult sent = net::SendTo(upstream_, query_, length, net::Endpoint{q.Server, kPort});
  if (sent.status == net::IoResult::kError) {
    PostDnsLog(LoadStr(kForwardSendErrorText));
    return false;
  }
  AddDnsLog(", forvard to ");
  AddDnsLogAddress(q.Server);
  return true;
}

bool TDnsThread::AnswerHere(const dns::Header&, const dns::Question& question, net::Endpoint from,
                            uint32_t localIp, const SysSettings& settings, bool& sendFailed) {
  // A reply made here must fit into the query's own size limit.
  dns::ReplyBuilder reply(reply_, sizeof reply_, query_, question.end);
  const std::string_view name = question.name.view();
  if (settings.EnableCachDns) {
    const int64_t now = PerfCounter();
    bool first = true;
    auto logFirst = [&] {
      if (first) AddDnsLog(", answer from cache: ");
      first = false;
    };
    if (question.type == dns::kTypeA) {
      DnsCache->ForName(name, now, [&](uint32_t ip, uint32_t ttl) {
        if (!reply.AddAddress(dns::kTypeA, ttl, ip)) return false;
        logFirst();
        AddDnsLogAddress(ip);
        AddDnsLog("; ");
        return true;
      });
    } else if (uint32_t ip; dns::ParsePtrName(name, ip)) {
      DnsCache->ForAddress(ip, now, [&](std::string_view host, uint32_t ttl) {
        if (!reply.AddName(dns::kTypePTR, ttl, host)) return true;  // a name too long for the reply
        logFirst();
        AddDnsLog(host);
        AddDnsLog("; ");
        return true;
      });
    }
    if (reply.Records() > 0) {
      sendFailed = !SendToClient(reply_, reply.Finish(false), from, localIp);
      return true;
    }
  }
  if (settings.EnableHostsDns) {
    dns::HostsAnswer found;
    if (dns::LookupHosts(settings.HostsFileName, settings.DomainSuffix, name, question.type, found)) {
      const bool added = question.type == dns::kTypeA ? reply.AddAddress(dns::kTypeA, 0, found.ip)
                                                      : reply.AddName(dns::kTypePTR, 0, found.name);
      if (added) {
        AddDnsLog(", answer from HOSTS: ");
        if (question.type == dns::kTypeA) AddDnsLogAddress(found.ip);
        else AddDnsLog(found.name);
        sendFailed = !SendToClient(reply_, reply.Finish(true), from, localIp);
        return true;
      }
    }
  }
  return false;
}

bool TDnsThread::SendToClient(const uint8_t* data, size_t length, net::Endpoint to, uint32_t localIp) {
  const net::IoResult sent = net::SendToFrom(socket_, data, length, to, localIp);
  // A full send buffer loses this datagram only, as a network would; the
  // client asks again.
  if (sent.status != net::IoResult::kError) return true;
  PostDnsLog(LoadStr(kAnswerSendErrorText));
  return false;
}

bool TDnsThread::HandleAnswer(size_t length, net::Endpoint from, const SysSettings& settings) {
  Step = 7;
  const uint8_t* packet = answer_.get();
  dns::Header header;
  if (!dns::ReadHeader(packet, length, header) || !header.IsAnswer()) return true;
  dns::Question question;
  if (!dns::ReadQuestions(packet, length, header, question) ||
      !dns::RecordsWhole(packet, length, header, question))
    return true;

  AddDnsLogQuestion("DNS_ANSWER, from ", from.ip, question);
  AddDnsLog(" = ");

  int index = -1;
  for (int i = 0; i < DnsQueryCount; ++i) {
    const t_dns_query& q = DnsQueries[i];
    if (q.OwnId == header.id && q.name() == question.name.view() && q.Server == from.ip && from.port == kPort) {
      index = i;
      break;
    }
  }
  if (index < 0) return true;
  const t_dns_query q = DnsQueries[index];
  RemoveQuery(index);
  dns::Put16(answer_.get(), q.ClientId);
  if (!SendToClient(packet, length, net::Endpoint{q.ClientIp, q.ClientPort}, q.LocalIp)) return false;
  if (header.Rcode() != 0) AddDnsLog("Error");

  if (header.Opcode() == 0 && header.Rcode() == 0 && header.RecursionAvailable() && header.qdcount == 1 &&
      question.type == dns::kTypeA && question.cls == dns::kClassIN)
    CacheAnswer(length, header, question, settings);
  return true;
}

void TDnsThread::CacheAnswer(size_t length, const dns::Header& header, const dns::Question& question,
                             const SysSettings& settings) {
  Step = 8;
  const int64_t now = PerfCounter();
  bool caching = settings.EnableCachDns != 0;
  bool purged = false;
  dns::RecordReader records(answer_.get(), length, header, question);
  dns::Record r;
  while (records.Next(r)) {
    if (r.type != dns::kTypeA || r.cls != dns::kClassIN || r.rdlength != 4) continue;
    uint32_t ip;
    memcpy(&ip, r.rdata, 4);
    AddDnsLogAddress(ip);
    AddDnsLog("; ");
    // Only what was asked: a server cannot plant addresses of other names.
    if (!caching || r.ttl == 0 || r.name.view() != question.name.view()) continue;
    if (DnsCache->Store(r.name.view(), ip, r.ttl, now)) continue;
    if (!purged) {  // full: make room from what has expired, once
      purged = true;
      DnsCache->Purge(now);
      if (DnsCache->Store(r.name.view(), ip, r.ttl, now)) continue;
    }
    caching = false;
  }
}

void TDnsThread::PurgeDns(int64_t now, const SysSettings& settings) {
  Step = 9;
  if (settings.EnableCachDns) DnsCache->Purge(now);
  else DnsCache->Clear();
  PurgeQueries(now);
}

void TDnsThread::PurgeQueries(int64_t now) {
  for (int i = 0; i < DnsQueryCount;) {
    if ((now - DnsQueries[i].SentAt) / PerfFrequency > kQueryLifeSeconds) RemoveQuery(i);
    else ++i;
  }
}

void TDnsThread::RemoveQuery(int index) {
  for (int i = index + 1; i < DnsQueryCount; ++i) DnsQueries[i - 1] = DnsQueries[i];
  --DnsQueryCount;
}

uint16_t TDnsThread::NextOwnId() {
  for (;;) {
    if (idLeft_ == 0) {
      if (getrandom(idPool_, sizeof idPool_, 0) != static_cast<ssize_t>(sizeof idPool_))
        throw std::system_error(errno, std::generic_category(), "getrandom");
      idLeft_ = sizeof idPool_ / sizeof idPool_[0];
    }
    const uint16_t id = idPool_[--idLeft_];
    bool used = false;
    for (int i = 0; i < DnsQueryCount && !used; ++i) used = DnsQueries[i].OwnId == id;
    if (!used) return id;
  }
}

void TDnsThread::AddDnsLog(std::string_view text) {
  if (!MonitorFlags[kMonitorDns].load(std::memory_order_relaxed)) return;
  if (logLength_ + text.size() > static_cast<size_t>(kMaxLogLine)) return;
  memcpy(DnsLogLine + logLength_, text.data(), text.size());
  logLength_ += text.size();
}

void TDnsThread::AddDnsLogAddress(uint32_t ip) {
  uint8_t b[4];
  memcpy(b, &ip, 4);
  char text[16];
  const int n = snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  AddDnsLog(std::string_view(text, static_cast<size_t>(n)));
}

void TDnsThread::AddDnsLogType(uint16_t type) { AddDnsLog(dns::TypeName(type)); }

void TDnsThread::AddDnsLogQuestion(std::string_view kind, uint32_t from, const dns::Question& question) {
  AddDnsLog(kind);
  AddDnsLogAddress(from);
  AddDnsLog(", '");
  AddDnsLogType(question.type);
  AddDnsLog("'-");
  AddDnsLog(question.name.view());
}

struct TDnsThread::LogQueue {
  Mutex mu;
  std::vector<std::string> lines;
  bool posted = false;  // a flush is queued on the main thread

  // Main thread: writes what has gathered.
  static void Flush(const std::shared_ptr<LogQueue>& q) {
    std::vector<std::string> lines;
    {
      Guard lock(q->mu);
      lines.swap(q->lines);
      q->posted = false;
    }
    for (const std::string& line : lines) AddMonitorLine(line);
  }
};

void TDnsThread::PostDnsLog(const std::string& text) {
  // A wait on the main thread for every datagram would cap the forwarder at
  // the main thread's pace: lines gather while datagrams keep coming and go
  // over in batches, in order, once the socket is idle or a batch is full;
  // only a backlog makes this thread wait.
  size_t pending = 0;
  {
    Guard lock(DnsSyncText->mu);
    DnsSyncText->lines.push_back(text);
    pending = DnsSyncText->lines.size();
  }
  if (pending >= kMaxPendingLines) {
    const std::shared_ptr<LogQueue> q = DnsSyncText;
    if (!RunOnMainThread([q] { LogQueue::Flush(q); })) DropDnsLog();
  } else if (pending >= kLogBatch) {
    FlushDnsLog();
  }
}

void TDnsThread::FlushDnsLog() {
  {
    Guard lock(DnsSyncText->mu);
    if (DnsSyncText->lines.empty() || DnsSyncText->posted) return;
    DnsSyncText->posted = true;
  }
  const std::shared_ptr<LogQueue> q = DnsSyncText;
  if (!PostToMainThread([q] { LogQueue::Flush(q); })) DropDnsLog();
}

void TDnsThread::DropDnsLog() {
  // No main loop: nobody would ever take them.
  Guard lock(DnsSyncText->mu);
  DnsSyncText->lines.clear();
  DnsSyncText->posted = false;
}

}  // namespace qv
