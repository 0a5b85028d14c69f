#include "proxy/clients.h"

#include <algorithm>

#include "core/accounting.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "proxy/connection.h"
#include "proxy/request_log.h"

namespace qv {
namespace {

void Erase(std::vector<TProxyThread*>& list, TProxyThread* c) {
  list.erase(std::remove(list.begin(), list.end(), c), list.end());
}

// Out of the session's or the client's list; true when the session lost its
// last connection.
bool Unfile(TProxyThread& c) {
  bool lastOfSession = false;
  if (!c.Session) {
    if (c.Client) Erase(c.Client->UserlessConns, &c);
  } else {
    Erase(c.Session->Conns, &c);
    lastOfSession = c.Session->Conns.empty();
  }
  if (c.Client) --c.Client->ConnCount;
  return lastOfSession;
}

}  // namespace

void AttachClient(TProxyThread& c) {
  auto& clients = Live().ClientsList;
  auto it = std::find_if(clients.begin(), clients.end(), [&](const auto& cl) { return cl->Ip == c.ClientIp; });
  if (it == clients.end()) {
    auto client = std::make_unique<t_client>();
    client->Ip = c.ClientIp;
    clients.push_back(std::move(client));
    it = clients.end() - 1;
  }
  c.Client = it->get();
  ++c.Client->ConnCount;
}

void AttachSession(TProxyThread& c, t_user* user) {
  RecursiveGuard lock(Records().hMutexUsers);
  if (user && c.Client) {
    auto& sessions = c.Client->Sessions;
    // A session asked to close takes no new connections: the user's next
    // connection opens a new session, and the old one ends with its last.
    auto it = std::find_if(sessions.begin(), sessions.end(),
                           [&](const auto& s) { return s && s->User == user && !s->CloseRequest; });
    if (it == sessions.end()) {
      auto session = std::make_unique<t_session>();
      session->User = user;
      session->Speed = user->SpeedNorm;
      sessions.push_back(std::move(session));
      it = sessions.end() - 1;
      user->SessionIps.push_back(c.Client->Ip);
    }
    c.Session = it->get();
  }
  AttachConnection(c);
}

void AttachConnection(TProxyThread& c) {
  if (c.Session) {
    c.Session->Conns.push_back(&c);
  } else if (c.Client) {
    c.Client->UserlessConns.push_back(&c);
  }
  Live().TreeDirty.store(true);
}

void ConnectionEnded(TProxyThread& c) {
  c.EndTick.store(PerfCounter());
  c.EndTime.store(LocalNow());
  RequestLogEntry e;
  bool logged = false;
  {
    // One short hold for all the end needs (workers take this lock for
    // every charge): the line is formatted and written after it.
    RecursiveGuard lock(Records().hMutexUsers);
    RemoveConnection(c);
    if (Unfile(c) && c.Session) AccountTime(*c.Session, c.EndTick.load());
    logged = TakeRequestPeriod(c, e);
  }
  Live().TreeDirty.store(true);
  if (logged) WriteRequestLine(c, e);
}

void ForgetConnection(TProxyThread& c) {
  Unfile(c);
  c.Client = nullptr;
  c.Session = nullptr;
  Live().TreeDirty.store(true);
}

}  // namespace qv
