#include "main/pages/tree/tree_rows.h"

#include <algorithm>
#include <mutex>

#include "core/live.h"
#include "core/logs.h"
#include "core/records.h"
#include "core/timeutil.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "proxy/connection.h"

namespace qv {
namespace {

constexpr int kClientX = 10;   // the client's vertical connector
constexpr int kSessionX = 26;  // the session's

// Walks the tree in drawing order, keeping the rows in [first, end).
class TreeWalk {
 public:
  TreeWalk(int first, int end, int64_t now, TreeSnapshot& out) : first_(first), end_(end), now_(now), out_(out) {}

  void Client(const t_client& c) {
    const int self = r_;
    if (Add()) {
      TreeRow& row = out_.Rows.emplace_back();
      row.Level = kTreeClient;
      row.ClientSerial = c.Serial;
      row.Text = ClientRowText(c.Ip, c.IdleSeconds);
      row.Grey = c.IdleSeconds < 0;
    }
    int lastChild = -1;
    for (const auto& s : c.Sessions) {
      if (!s) continue;
      lastChild = r_;
      Session(c, *s);
    }
    for (const TProxyThread* conn : c.UserlessConns) {
      lastChild = r_;
      Connection(c.Serial, 0, *conn, true);
    }
    if (lastChild >= 0) Connector(kClientX, self + 1, lastChild);
  }

 private:
  bool Add() {
    const bool in = r_ >= first_ && r_ < end_;
    ++r_;
    return in;
  }
  void Session(const t_client& c, const t_session& s) {
    if (Add()) {
      TreeRow& row = out_.Rows.emplace_back();
      row.Level = kTreeSession;
      row.ClientSerial = c.Serial;
      row.SessionSerial = s.Serial;
      const int64_t idle = s.Conns.empty() && s.LastTick != 0 ? ElapsedMs(now_, s.LastTick) / 1000 : 0;
      row.Text = SessionRowText(s.User ? s.User->Name : std::string(), s.User ? s.User->Login : std::string(),
                                s.Counters.BytesOut, s.Counters.BytesIn, s.Counters.TimeMs / 1000 + idle, idle);
      row.Grey = s.CloseRequest != 0;
    }
    const int firstConn = r_;
    for (const TProxyThread* conn : s.Conns) Connection(c.Serial, s.Serial, *conn, false);
    if (r_ > firstConn) Connector(kSessionX, firstConn, r_ - 1);
  }
  void Connection(uint64_t client, uint64_t session, const TProxyThread& conn, bool userless) {
    if (!Add()) return;
    TreeRow& row = out_.Rows.emplace_back();
    row.Level = kTreeConnection;
    row.Userless = userless;
    row.ClientSerial = client;
    row.SessionSerial = session;
    row.ConnSerial = conn.Serial;
    row.Text = ConnectionRowText(conn.GetProtocol(), conn.SentBytes.load(), conn.RecvBytes.load(), conn.GetUrl());
  }
  void Connector(int x, int from, int to) {
    if (to < first_ || from >= end_) return;
    out_.Connectors.push_back({x, from - first_, to - first_});
  }

  int r_ = 0;
  int first_, end_;
  int64_t now_;
  TreeSnapshot& out_;
};

t_client* FindClient(uint64_t serial) {
  for (const auto& c : Live().ClientsList)
    if (c->Serial == serial) return c.get();
  return nullptr;
}

void StopEach(const std::vector<TProxyThread*>& conns) {
  for (TProxyThread* conn : conns) conn->StopConnection();
}

}  // namespace

std::string ClientRowText(uint32_t ip, int32_t idleSeconds) {
  return net::FormatAddress(ip) + ", idle=" + (idleSeconds < 0 ? std::string("-1") : SecondsToHms(idleSeconds));
}

std::string SessionRowText(const std::string& name, const std::string& login, int64_t bytesOut, int64_t bytesIn,
                           int64_t timeSeconds, int64_t idleSeconds) {
  return name + " (" + login + "), " + std::to_string(bytesOut) + "/" + std::to_string(bytesIn) +
         ", time=" + SecondsToHms(timeSeconds) + ", idle=" + SecondsToHms(idleSeconds);
}

std::string ConnectionRowText(const std::string& protocol, int64_t sent, int64_t received, const std::string& url) {
  // Both come from the client (an HTTP method, a host, a path): shown, never obeyed.
  return text::PeerText(protocol) + ", " + std::to_string(sent) + "/" + std::to_string(received) + ", " +
         text::PeerText(MaskUrlPassword(url));
}

std::optional<TreeSnapshot> CopyTree(int first, int count, int64_t now, bool tryOnly) {
  RecursiveMutex& mu = Records().hMutexUsers;
  std::unique_lock<RecursiveMutex> lock(mu, std::defer_lock);
  if (tryOnly) {
    if (!lock.try_lock()) return std::nullopt;
  } else {
    lock.lock();
  }
  TreeSnapshot snap;
  for (const auto& c : Live().ClientsList) {
    ++snap.Total;
    for (const auto& s : c->Sessions)
      if (s) snap.Total += 1 + static_cast<int>(s->Conns.size());
    snap.Total += static_cast<int>(c->UserlessConns.size());
  }
  snap.First = std::clamp(first, 0, std::max(snap.Total - count, 0));
  snap.Rows.reserve(static_cast<size_t>(std::max(count, 0)));
  TreeWalk walk(snap.First, snap.First + count, now, snap);
  for (const auto& c : Live().ClientsList) walk.Client(*c);
  return snap;
}

bool CutOffClient(uint64_t client) {
  RecursiveGuard lock(Records().hMutexUsers);
  t_client* c = FindClient(client);
  if (!c) return false;
  c->IdleSeconds = -1;
  for (const auto& s : c->Sessions) {
    if (!s) continue;
    s->CloseRequest = 1;
    StopEach(s->Conns);
  }
  StopEach(c->UserlessConns);
  Live().TreeDirty.store(true);
  return true;
}

bool EndClientSession(uint64_t client, uint64_t session) {
  RecursiveGuard lock(Records().hMutexUsers);
  t_client* c = FindClient(client);
  if (!c) return false;
  for (const auto& s : c->Sessions)
    if (s && s->Serial == session) {
      s->CloseRequest = 1;
      StopEach(s->Conns);
      Live().TreeDirty.store(true);
      return true;
    }
  return false;
}

bool BreakConnection(uint64_t conn) {
  RecursiveGuard lock(Records().hMutexUsers);
  for (TProxyThread* c : Live().ConnList)
    if (c->Serial == conn) {
      c->StopConnection();
      return true;
    }
  return false;
}

}  // namespace qv
