#include "proxy/dns/dns_thread.h"

#include <sys/socket.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <system_error>

#include "core/config/config_values.h"
#include "core/fatal.h"
#include "core/iprange.h"
#include "core/monitor.h"
#include "core/strings.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/text.h"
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
// Datagrams taken per wait and question.
constexpr int kAnswerBurst = 8;

constexpr int kOpenErrorText = 980;
constexpr int kBindErrorText = 981;
constexpr int kAnswerSendErrorText = 982;
constexpr int kForwardSendErrorText = 983;

// Dotted text of an address in network order; returns its length. The
// monitor writes one or two per datagram: printf was a tenth of the time
// of an answer from the cache.
size_t FormatAddress(uint32_t ip, char (&out)[16]) {
  uint8_t b[4];
  memcpy(b, &ip, 4);
  size_t n = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned v = b[i];
    if (v >= 100) out[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) out[n++] = static_cast<char>('0' + v / 10 % 10);
    out[n++] = static_cast<char>('0' + v % 10);
    if (i < 3) out[n++] = '.';
  }
  return n;
}

}  // namespace

int FairShareVictim(const t_dns_query* queries, int count, uint32_t clientIp) {
  int mine = 0;
  for (int i = 0; i < count; ++i) mine += queries[i].ClientIp == clientIp;
  // The address holding the most (the first one seen among equals); the
  // count runs only when the table is full.
  int most = 0;
  uint32_t holder = 0;
  for (int i = 0; i < count; ++i) {
    int n = 0;
    for (int j = 0; j < count; ++j) n += queries[j].ClientIp == queries[i].ClientIp;
    if (n > most) {
      most = n;
      holder = queries[i].ClientIp;
    }
  }
  // Taking one from an address only one ahead would just swap the roles.
  if (mine + 1 >= most) return -1;
  int victim = -1;
  for (int i = 0; i < count; ++i)
    if (queries[i].ClientIp == holder && (victim < 0 || queries[i].SentAt < queries[victim].SentAt)) victim = i;
  return victim;
}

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

TDnsThread::TDnsThread()
    : DnsSyncText(std::make_shared<LogQueue>()),
      queries_(new uint8_t[kQueryBurst * dns::kQuerySize]),
      answer_(new uint8_t[dns::kAnswerSize]),
      replies_(new uint8_t[dns::kAnswerSize]) {
  query_ = queries_.get();
  for (int& q : slotQuery_) q = -1;
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  epoll_event wake{EPOLLIN, {.u32 = kWakeTag}};
  if (epoll_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &wake) != 0) {
    const int e = errno;
    close(wakeFd_);
    if (epoll_ >= 0) close(epoll_);
    throw std::system_error(e, std::generic_category(), "epoll");
  }
}

TDnsThread::~TDnsThread() {
  if (wakeFd_ >= 0) close(wakeFd_);
  if (epoll_ >= 0) close(epoll_);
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
      logLength_ = 0;
      if (OpenSockets()) Serve();
      socket_.close();
      while (DnsQueryCount > 0) RemoveQuery(DnsQueryCount - 1);
      CloseUpstreams(false);
      outgoingCount_ = repliesUsed_ = 0;
      if (!terminated_.load()) Sleep(kReopenPauseMs);
    }
  } catch (...) {
    terminated_.store(true);
    socket_.close();
    while (DnsQueryCount > 0) RemoveQuery(DnsQueryCount - 1);
    CloseUpstreams(false);
    ReportException(std::current_exception(), "DnsThread", Step);
  }
  DnsCache.reset();
  // Last: the owner frees the object once it sees this.
  stopped_.store(true);
}

bool TDnsThread::OpenSockets() {
  Step = 3;
  net::Opened local = net::OpenUdpWithLocal(net::kAnyAddress, kPort);
  if (!local) {
    const bool bindFailed = local.error == EADDRINUSE || local.error == EACCES || local.error == EADDRNOTAVAIL;
    PostDnsLog(LoadStr(bindFailed ? kBindErrorText : kOpenErrorText));
    return false;
  }
  socket_ = std::move(local.socket);
  epoll_event clients{EPOLLIN, {.u32 = kClientsTag}};
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, socket_.fd(), &clients) != 0) {
    PostDnsLog(LoadStr(kOpenErrorText));
    return false;
  }
  return true;
}

bool TDnsThread::Serve() {
  while (!terminated_.load()) {
    Step = 4;
    const auto settings = Settings();
    if (!settings->EnableDns) return true;
    // Every socket is registered once and events_ has room for all, so a
    // wait reports each one that has something queued.
    const int maxEvents = static_cast<int>(std::size(events_));
    const int settled = settlingCount_;
    int ready = epoll_wait(epoll_, events_, maxEvents, 0);
    if (ready == 0) {  // idle for now: the monitor gets what has gathered
      FlushDnsLog();
      ready = epoll_wait(epoll_, events_, maxEvents, kIdleWaitMs);
      if (ready == 0) {
        SettleSlots(settled);
        CloseUpstreams(true);
      }
    }
    if (ready <= 0) {
      PurgeDns(PerfCounter(), *settings);
      continue;
    }
    // The answers first, then the queries, which may take the slots that
    // the answers gave back.
    bool queries = false;
    for (int i = 0; i < ready; ++i) {
      const uint32_t tag = events_[i].data.u32;
      if (tag == kWakeTag) continue;  // woken to end: the loop's test ends it
      if (tag == kClientsTag) queries = true;
      else if (!ReadAnswers(static_cast<int>(tag - kFirstSlotTag), *settings)) return false;
    }
    SettleSlots(settled);
    if (queries && !ReadQueries(*settings)) return false;
    if (!SendReplies()) return false;
    HandOverDnsLog();
  }
  return true;
}

bool TDnsThread::ReadQueries(const SysSettings& settings) {
  net::LocalDatagram got[kQueryBurst];
  net::IoResult io;
  const size_t n = net::RecvManyFromLocal(socket_, queries_.get(), dns::kQuerySize, got, kQueryBurst, io);
  for (size_t i = 0; i < n; ++i) {
    const net::Datagram& d = got[i].datagram;
    query_ = queries_.get() + i * dns::kQuerySize;
    // A query longer than the buffer is not handled, never relayed cut.
    if (!d.truncated && d.io.bytes >= 1 && !HandleQuery(d.io.bytes, d.from, got[i].localIp, settings))
      return false;
    EndDnsLine();
  }
  return true;
}

bool TDnsThread::ReadAnswers(int slot, const SysSettings& settings) {
  const net::SocketRef upstream(upstream_[slot]);
  const int index = slotQuery_[slot];
  if (index < 0) {  // given back: what came before that is for nobody
    net::DropQueued(upstream);
    return true;
  }
  // Every datagram queued on the socket; the question may be answered (and
  // its port given back) by any of them.
  for (int n = 0; n < kAnswerBurst; ++n) {
    const net::Datagram d = net::RecvFrom(upstream, answer_.get(), dns::kAnswerSize);
    // Junk or an error: the question waits on, for its answer or the
    // client's retry.
    if (d.io.status == net::IoResult::kWouldBlock) return true;
    if (!d.io.ok() || d.truncated || d.io.bytes < 1) continue;
    bool sendFailed = false;
    const bool taken = HandleAnswer(index, d.io.bytes, d.from, settings, sendFailed);
    EndDnsLine();
    if (sendFailed) return false;
    if (taken) return true;
  }
  return true;
}

bool TDnsThread::HandleQuery(size_t length, net::Endpoint from, uint32_t localIp, const SysSettings& settings) {
  Step = 5;
  dns::Header header;
  // Answers are taken only on the sockets the servers were asked from; no
  // reply can go to port 0 (its failed send would stop the service).
  if (from.port == 0 || !dns::ReadHeader(query_, length, header) || header.IsAnswer() || header.qdcount == 0)
    return true;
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
    if (DnsQueryCount == kMaxQueries) {
      // One address asking names its servers never answer must not keep
      // every other client out for the questions' whole life.
      const int victim = FairShareVictim(DnsQueries, DnsQueryCount, from.ip);
      if (victim < 0) return true;
      RemoveQuery(victim);
    }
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
    q.Server = 0;
    q.Slot = TakeSlot();
    if (q.Slot < 0) {
      RemoveQuery(index);
      PostDnsLog(LoadStr(kOpenErrorText));
      return true;
    }
    slotQuery_[q.Slot] = index;
  }
  t_dns_query& q = DnsQueries[index];
  q.SentAt = now;
  const uint32_t server = GetDnsServer(settings.DnsServer, q.ServerIndex);
  if (server == 0) {  // no server to ask
    RemoveQuery(index);
    return true;
  }
  // Another server: a new port, and nothing of the last one's.
  if (server != q.Server) {
    if (q.Server != 0) {
      ReleasePort(q.Slot);
      if (upstream_[q.Slot].valid()) net::DropQueued(upstream_[q.Slot]);
    }
    q.Server = server;
  }
  dns::Put16(query_, q.OwnId);
  const net::IoResult sent = net::SendTo(upstream_[q.Slot], query_, length, net::Endpoint{q.Server, kPort});
  if (sent.status == net::IoResult::kError) {
    // Only this question's socket failed: it closes, the clients' socket
    // serves on.
    RemoveQuery(index);
    PostDnsLog(LoadStr(kForwardSendErrorText));
    return true;
  }
  AddDnsLog(", forvard to ");
  AddDnsLogAddress(q.Server);
  return true;
}

int TDnsThread::TakeSlot() {
  int slot;
  if (freeCount_ > 0) {
    slot = freeSlots_[--freeCount_];
  } else if (slots_ < kMaxSlots) {
    slot = slots_++;
  } else if (settlingCount_ > 0) {  // cannot be while the waits keep up
    slot = settlingSlots_[--settlingCount_];
    if (upstream_[slot].valid()) net::DropQueued(upstream_[slot]);
  } else {
    return -1;
  }
  if (!upstream_[slot].valid()) {
    // Left unbound: at its first send the system binds it to a random port of
    // its ephemeral range (ip_local_port_range), drawn anew for each question.
    // Not connected either: every answer's sender is checked anyway, and
    // each system call here costs every forwarded question.
    net::Socket s(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    epoll_event e{EPOLLIN, {.u32 = kFirstSlotTag + static_cast<uint32_t>(slot)}};
    if (!s.valid() || epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd(), &e) != 0) {
      freeSlots_[freeCount_++] = slot;
      return -1;
    }
    upstream_[slot] = std::move(s);
  }
  return slot;
}

void TDnsThread::GiveBackSlot(int slot) {
  ReleasePort(slot);
  slotQuery_[slot] = -1;
  settlingSlots_[settlingCount_++] = slot;
}

void TDnsThread::ReleasePort(int slot) {
  // A socket that cannot give its port back is not used again.
  if (upstream_[slot].valid() && !net::ReleaseUdpPort(upstream_[slot])) upstream_[slot].close();
}

void TDnsThread::SettleSlots(int settled) {
  settled = std::min(settled, settlingCount_);
  for (int i = 0; i < settled; ++i) freeSlots_[freeCount_++] = settlingSlots_[i];
  settlingCount_ -= settled;
  std::copy(settlingSlots_ + settled, settlingSlots_ + settled + settlingCount_, settlingSlots_);
}

void TDnsThread::CloseUpstreams(bool idleOnly) {
  // Idle, the sockets have no ports: closing them frees only descriptors.
  if (idleOnly) {
    for (int i = 0; i < freeCount_; ++i) upstream_[freeSlots_[i]].close();
    return;
  }
  for (int i = 0; i < slots_; ++i) upstream_[i].close();
  slots_ = freeCount_ = settlingCount_ = 0;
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
        AddDnsLogName(host);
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
        else AddDnsLogName(found.name);
        sendFailed = !SendToClient(reply_, reply.Finish(true), from, localIp);
        return true;
      }
    }
  }
  return false;
}

bool TDnsThread::SendToClient(const uint8_t* data, size_t length, net::Endpoint to, uint32_t localIp) {
  if ((outgoingCount_ == kReplyBurst || repliesUsed_ + length > dns::kAnswerSize) && !SendReplies()) return false;
  uint8_t* copy = replies_.get() + repliesUsed_;
  memcpy(copy, data, length);
  repliesUsed_ += length;
  outgoing_[outgoingCount_++] = net::OutDatagram{copy, length, to, localIp};
  return true;
}

bool TDnsThread::SendReplies() {
  if (outgoingCount_ == 0) return true;
  // A full send buffer loses a datagram only, as a network would; the
  // client asks again.
  const net::IoResult sent = net::SendManyFrom(socket_, outgoing_, outgoingCount_);
  outgoingCount_ = repliesUsed_ = 0;
  if (sent.status != net::IoResult::kError) return true;
  PostDnsLog(LoadStr(kAnswerSendErrorText));
  return false;
}

bool TDnsThread::HandleAnswer(int index, size_t length, net::Endpoint from, const SysSettings& settings,
                              bool& sendFailed) {
  Step = 7;
  const uint8_t* packet = answer_.get();
  dns::Header header;
  if (!dns::ReadHeader(packet, length, header) || !header.IsAnswer()) return false;
  dns::Question question;
  if (!dns::ReadQuestions(packet, length, header, question) ||
      !dns::RecordsWhole(packet, length, header, question))
    return false;

  AddDnsLogQuestion("DNS_ANSWER, from ", from.ip, question);
  AddDnsLog(" = ");

  const t_dns_query& waiting = DnsQueries[index];
  if (waiting.OwnId != header.id || waiting.name() != question.name.view() || waiting.Server != from.ip ||
      from.port != kPort)
    return false;
  const net::Endpoint client{waiting.ClientIp, waiting.ClientPort};
  const uint32_t localIp = waiting.LocalIp;
  dns::Put16(answer_.get(), waiting.ClientId);
  RemoveQuery(index);
  if (!SendToClient(packet, length, client, localIp)) {
    sendFailed = true;
    return true;
  }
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
  // The last one takes the place: the order of the waiting does not count.
  const int last = DnsQueryCount - 1;
  if (DnsQueries[index].Slot >= 0) GiveBackSlot(DnsQueries[index].Slot);
  if (index != last) {
    t_dns_query& to = DnsQueries[index];
    t_dns_query& from = DnsQueries[last];
    to.ClientIp = from.ClientIp;
    to.ClientPort = from.ClientPort;
    to.ClientId = from.ClientId;
    to.LocalIp = from.LocalIp;
    memcpy(to.Name, from.Name, from.NameLength + 1u);
    to.NameLength = from.NameLength;
    to.SentAt = from.SentAt;
    to.OwnId = from.OwnId;
    to.ServerIndex = from.ServerIndex;
    to.Server = from.Server;
    to.Slot = from.Slot;
    if (to.Slot >= 0) slotQuery_[to.Slot] = index;
  }
  DnsQueries[last].Slot = -1;
  DnsQueryCount = last;
}

uint32_t TDnsThread::NextRandom() {
  if (randomLeft_ == 0) {
    if (getrandom(randomPool_, sizeof randomPool_, 0) != static_cast<ssize_t>(sizeof randomPool_))
      throw std::system_error(errno, std::generic_category(), "getrandom");
    randomLeft_ = sizeof randomPool_ / sizeof randomPool_[0];
  }
  return randomPool_[--randomLeft_];
}

uint16_t TDnsThread::NextOwnId() {
  for (;;) {
    const uint16_t id = static_cast<uint16_t>(NextRandom());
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
  if (!MonitorFlags[kMonitorDns].load(std::memory_order_relaxed)) return;
  char text[16];
  AddDnsLog(std::string_view(text, FormatAddress(ip, text)));
}

void TDnsThread::AddDnsLogName(std::string_view name) {
  if (!MonitorFlags[kMonitorDns].load(std::memory_order_relaxed)) return;
  AddDnsLog(text::PeerText(name));
}

void TDnsThread::AddDnsLogType(uint16_t type) { AddDnsLog(dns::TypeName(type)); }

void TDnsThread::AddDnsLogQuestion(std::string_view kind, uint32_t from, const dns::Question& question) {
  AddDnsLog(kind);
  AddDnsLogAddress(from);
  AddDnsLog(", '");
  AddDnsLogType(question.type);
  AddDnsLog("'-");
  AddDnsLogName(question.name.view());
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
  logBatch_.push_back(text);
  if (logBatch_.size() >= kLogBatch) HandOverDnsLog();
}

void TDnsThread::EndDnsLine() {
  if (logLength_ == 0) return;
  PostDnsLog(std::string(DnsLogLine, logLength_));
  logLength_ = 0;
}

void TDnsThread::HandOverDnsLog() {
  // A wait on the main thread for every datagram would cap the forwarder at
  // the main thread's pace: lines gather while datagrams keep coming and go
  // over in batches, in order, once the socket is idle or a batch is full;
  // only a backlog makes this thread wait.
  if (logBatch_.empty()) return;
  size_t pending = 0;
  {
    Guard lock(DnsSyncText->mu);
    std::vector<std::string>& lines = DnsSyncText->lines;
    if (lines.empty()) lines.swap(logBatch_);
    else lines.insert(lines.end(), std::make_move_iterator(logBatch_.begin()), std::make_move_iterator(logBatch_.end()));
    pending = lines.size();
  }
  logBatch_.clear();
  if (pending >= kMaxPendingLines) {
    const std::shared_ptr<LogQueue> q = DnsSyncText;
    if (!RunOnMainThread([q] { LogQueue::Flush(q); })) DropDnsLog();
  } else if (pending >= kLogBatch) {
    PostDnsBatch();
  }
}

void TDnsThread::FlushDnsLog() {
  HandOverDnsLog();
  PostDnsBatch();
}

void TDnsThread::PostDnsBatch() {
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
