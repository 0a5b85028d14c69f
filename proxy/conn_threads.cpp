#include "proxy/conn_threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "core/fatal.h"
#include "core/live.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "proxy/admission.h"
#include "proxy/clients.h"
#include "proxy/connection.h"

namespace qv {
namespace {

// A new thread costs more than the whole exchange of a small object, so a
// thread waits this long for its next connection, up to this many at once.
constexpr int kMaxIdleThreads = 128;
constexpr auto kIdleLife = std::chrono::seconds(5);
// How long a listening socket is set aside when every slot is taken, and when
// no descriptor is free; its clients wait in the system's backlog meanwhile.
constexpr int64_t kFullPauseMs = 10;
constexpr int64_t kExhaustedPauseMs = 100;

struct Listening {
  int fd = -1;
  uint8_t type = 0;
  uint64_t tag = 0;                      // what its reports carry
  std::atomic<int64_t> pausedUntil{0};  // PerfCounter; 0: watched
};

struct Threads {
  std::mutex mu;
  std::condition_variable left;
  std::deque<TProxyThread*> work;  // connections handed over
  int idle = 0;                    // threads waiting, or started to wait
  bool dismissing = false;         // nobody starts waiting while it is set
  net::SharedWait wait;
  // A thread holds it shared from a socket's report to the end of its
  // accept, so a socket is closed only once nobody accepts on it.
  std::shared_mutex listenMu;
  std::vector<std::unique_ptr<Listening>> listening;
  uint64_t lastTag = 0;
  std::atomic<int> listeningCount{0};
};

// Never destroyed: a waiting thread may outlive the static objects at exit.
Threads& Pool() {
  static auto* pool = new Threads;
  return *pool;
}

void ThreadBody(TProxyThread* conn);

// Starts a thread that begins by waiting; the caller counted it idle.
void StartWaiter() {
  try {
    StartThread([] { ThreadBody(nullptr); });
  } catch (const std::system_error&) {
    // The listener's next turn tries again.
    Threads& p = Pool();
    std::lock_guard<std::mutex> lk(p.mu);
    if (--p.idle == 0) p.left.notify_all();
  }
}

// Under p.mu: one thread stops waiting. True when another must be started
// (counted already), so clients and handed-over work always find a waiter.
bool StopWaitingLocked(Threads& p) {
  --p.idle;
  if (p.idle == 0 && !p.dismissing && (p.listeningCount.load() > 0 || !p.work.empty())) {
    ++p.idle;
    return true;
  }
  if (p.idle == 0) p.left.notify_all();
  return false;
}

void Pause(Listening& l, int64_t ms) {
  l.pausedUntil.store(std::max<int64_t>(PerfCounter() + ms * PerfFrequency / 1000, 1));
}

// A listening socket was reported: its client's connection, or nullptr when
// the socket is gone, set aside, or another thread took the client.
TProxyThread* AcceptReported(Threads& p, uint64_t tag) {
  std::shared_lock<std::shared_mutex> lk(p.listenMu);
  Listening* l = nullptr;
  for (auto& e : p.listening) {
    if (e->tag == tag) l = e.get();
  }
  if (!l) return nullptr;
  const std::optional<bool> full = SlotForNewcomer();
  if (!full) {
    Pause(*l, kFullPauseMs);
    return nullptr;
  }
  TProxyThread* conn = nullptr;
  try {
    conn = AdmitConnection(l->type, l->fd, nullptr, *full);
  } catch (...) {
    p.wait.Rearm(l->fd, l->tag);
    throw;
  }
  // The next client goes to another waiting thread.
  if (conn && conn->OutOfDescriptors) {
    Pause(*l, kExhaustedPauseMs);  // let some close first
  } else {
    p.wait.Rearm(l->fd, l->tag);
  }
  return conn;
}

// Called counted idle; returns not counted: the next connection, or nullptr
// when the thread leaves.
TProxyThread* WaitForConnection(Threads& p) {
  using Clock = std::chrono::steady_clock;
  auto lifeEnd = Clock::now() + kIdleLife;
  for (;;) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(lifeEnd - Clock::now()).count();
    const std::optional<uint64_t> tag = p.wait.Wait(static_cast<int>(std::max<int64_t>(ms, 0)));
    TProxyThread* conn = nullptr;
    bool spare = false;
    if (!tag) {
      if (Clock::now() < lifeEnd) continue;
      std::lock_guard<std::mutex> lk(p.mu);
      // The last waiter stays while there are sockets to accept on.
      if (!p.dismissing && p.idle == 1 && p.listeningCount.load() > 0) {
        lifeEnd = Clock::now() + kIdleLife;
        continue;
      }
      if (--p.idle == 0) p.left.notify_all();
      return nullptr;
    }
    if (*tag == net::SharedWait::kWoken) {
      bool leave = false;
      {
        std::lock_guard<std::mutex> lk(p.mu);
        // Work handed over is always taken, even by a dismissed thread.
        if (!p.work.empty()) {
          conn = p.work.front();
          p.work.pop_front();
        } else {
          leave = p.dismissing;
        }
        // The rest of the work, or the dismissal, goes on to the next waiter.
        if (!p.work.empty() || p.dismissing) p.wait.Wake();
        if (conn || leave) spare = StopWaitingLocked(p);
      }
      p.wait.RearmWake();
      if (spare) StartWaiter();
      if (conn || leave) return conn;
      continue;
    }
    try {
      conn = AcceptReported(p, *tag);
    } catch (...) {
      ReportException(std::current_exception(), "SerSockThread", 13);
    }
    if (!conn) continue;
    {
      std::lock_guard<std::mutex> lk(p.mu);
      spare = StopWaitingLocked(p);
    }
    if (spare) StartWaiter();
    return conn;
  }
}

void ThreadBody(TProxyThread* conn) {
  Threads& p = Pool();
  // A connection's thread sleeps and wakes at every turn of its exchange;
  // preempting whoever runs at each wake-up cost a fifth of the throughput.
  ScheduleAsBatch();
  for (;;) {
    if (conn) {
      TProxyThread::ConnThreadProc(conn);
      std::lock_guard<std::mutex> lk(p.mu);
      if (p.idle >= kMaxIdleThreads || p.dismissing) return;
      ++p.idle;
    }
    conn = WaitForConnection(p);
    if (!conn) return;
  }
}

// A waiting thread is started when none waits.
void EnsureWaiter() {
  Threads& p = Pool();
  bool spare = false;
  {
    std::lock_guard<std::mutex> lk(p.mu);
    if (p.idle == 0 && !p.dismissing && p.listeningCount.load() > 0) {
      ++p.idle;
      spare = true;
    }
  }
  if (spare) StartWaiter();
}

}  // namespace

std::optional<bool> SlotForNewcomer() {
  RecursiveGuard lock(Records().hMutexUsers);
  const bool full = Live().ConnList.size() >= kMaxConnections;
  if (full && !AnySlotToFree()) return std::nullopt;
  return full;
}

TProxyThread* AdmitConnection(uint8_t type, int listenSocket, std::shared_ptr<tagPortMapCnf> rule, bool full) {
  // Counted first, so a stop waiting for the last connection waits for this
  // one too; the accept and its look-ups run outside the users lock, which
  // every worker takes to charge.
  Live().ConnThreads.fetch_add(1);
  TProxyThread* conn = nullptr;
  try {
    conn = new TProxyThread(type, listenSocket, std::move(rule));
  } catch (...) {
    Live().ConnThreads.fetch_sub(1);
    throw;
  }
  RecursiveGuard lock(Records().hMutexUsers);
  Live().ConnList.push_back(conn);
  // Every slot was taken: the address holding most of them gives one up,
  // unless the client is of that address.
  if (full && !conn->StopRequest.load() && !FreeSlotFor(*conn)) {
    DiscardConnection(conn);
    return nullptr;
  }
  return conn;
}

void DiscardConnection(TProxyThread* conn) {
  RecursiveGuard lock(Records().hMutexUsers);
  auto& list = Live().ConnList;
  list.erase(std::remove(list.begin(), list.end(), conn), list.end());
  ForgetConnection(*conn);
  delete conn;
  Live().ConnThreads.fetch_sub(1);
}

void StartConnectionThread(TProxyThread* conn) {
  Threads& p = Pool();
  {
    std::unique_lock<std::mutex> lk(p.mu);
    if (p.idle > static_cast<int>(p.work.size())) {
      p.work.push_back(conn);
      lk.unlock();
      p.wait.Wake();
      return;
    }
  }
  StartThread([conn] { ThreadBody(conn); });
}

void DismissIdleConnectionThreads() {
  Threads& p = Pool();
  std::unique_lock<std::mutex> lk(p.mu);
  p.dismissing = true;
  p.wait.Wake();
  p.left.wait(lk, [&] { return p.idle == 0 && p.work.empty(); });
  p.dismissing = false;
}

bool AcceptOnIdleThreads(int listenSocket, uint8_t type) {
  Threads& p = Pool();
  {
    std::unique_lock<std::shared_mutex> lk(p.listenMu);
    auto l = std::make_unique<Listening>();
    l->fd = listenSocket;
    l->type = type;
    l->tag = ++p.lastTag;
    if (!p.wait.Add(listenSocket, l->tag)) return false;
    p.listening.push_back(std::move(l));
    p.listeningCount.fetch_add(1);
  }
  EnsureWaiter();
  return true;
}

void StopAcceptingOn(int listenSocket) {
  Threads& p = Pool();
  std::unique_lock<std::shared_mutex> lk(p.listenMu);
  auto& list = p.listening;
  const auto it = std::find_if(list.begin(), list.end(), [&](const auto& l) { return l->fd == listenSocket; });
  if (it == list.end()) return;
  p.wait.Remove(listenSocket);
  list.erase(it);
  p.listeningCount.fetch_sub(1);
}

bool ResumeAccepting() {
  Threads& p = Pool();
  bool anyPaused = false;
  {
    std::shared_lock<std::shared_mutex> lk(p.listenMu);
    const int64_t now = PerfCounter();
    for (auto& l : p.listening) {
      int64_t until = l->pausedUntil.load();
      if (until == 0) continue;
      if (now >= until && l->pausedUntil.compare_exchange_strong(until, 0)) {
        p.wait.Rearm(l->fd, l->tag);
      } else {
        anyPaused = true;
      }
    }
  }
  EnsureWaiter();
  return anyPaused;
}

}  // namespace qv
