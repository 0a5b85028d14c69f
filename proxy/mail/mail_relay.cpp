/*
 * Implements what the SMTP and POP3 relays share, each helper acting on one TProxyThread's
 * buffers, counters and state. Client input is a byte array whose first ClientInCount bytes are
 * valid: TakeClientLine copies a whole line out and ConsumeClientIn shifts the rest down.
 * RefuseMail puts a connection into the caller's done state and DropAfterEnd keeps it silent
 * afterwards. ReachMailServer leaves it connected with WaitSince set, the start
 * ServerAnswerOverdue measures from.
 */
#include "proxy/mail/mail_relay.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/records.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "proxy/access.h"
#include "proxy/connection.h"
#include "proxy/identify.h"
#include "proxy/mail/mail_lines.h"

namespace qv::mail {

void ConsumeClientIn(TProxyThread& c, size_t n) {
  const size_t count = static_cast<size_t>(c.ClientInCount);
  // n is clamped to the count, so asking for more than is held empties the buffer; memmove because
  // source and destination overlap.
  n = std::min(n, count);
  std::memmove(c.ClientIn.data(), c.ClientIn.data() + n, count - n);
  c.ClientInCount = static_cast<int32_t>(count - n);
}

void QueueTextToServer(TProxyThread& c, std::string_view text) {
  std::string copy(text);
  auto count = static_cast<int32_t>(copy.size());
  c.QueueToServer(copy.data(), count);
}

void RefuseMail(TProxyThread& c, int id, int doneState) {
  // Both inputs are cleared first so nothing already received is acted on after the refusal.
  c.ClientInCount = 0;
  c.ServerInCount = 0;
  c.QueueTextToClient(LoadStr(id));
  c.ServerDone.store(1);
  c.ProtoState = doneState;
}

bool ServerAnswerOverdue(const TProxyThread& c) {
  // WaitSince 0 means no wait is running, so such a connection is never overdue.
  return c.WaitSince != 0 && ElapsedMs(PerfCounter(), c.WaitSince) > kServerAnswerMs;
}

bool TakeClientLine(TProxyThread& c, int tooLong, int doneState, std::string& line) {
  const std::string_view in(c.ClientIn.data(), static_cast<size_t>(c.ClientInCount));
  const size_t n = LineLength(in);
  if (n == 0) {
    // A line that cannot fit the buffer is never going to be whole.
    if (in.size() == kIoBufferSize) RefuseMail(c, tooLong, doneState);
    return false;
  }
  line.assign(in.substr(0, n));
  ConsumeClientIn(c, n);
  return true;
}

bool DropAfterEnd(TProxyThread& c, int doneState) {
  if (!c.ServerDone.load() && c.ProtoState != doneState) return false;
  c.ClientInCount = 0;
  return true;
}

void PassServerInput(TProxyThread& c, bool relaying) {
  if (relaying) {
    c.ForwardToClient(c.ServerIn.data(), c.ServerInCount);
  } else {
    c.ServerInCount = 0;
  }
}

bool ReachMailServer(TProxyThread& c, bool pop3, int unauthorized, int failed, int doneState) {
  IdentifyUser(c);
  MailServer server;
  {
    // The editor replaces the rules under this lock.
    RecursiveGuard lock(Records().hMutexUsers);
    // The host is copied into MailServer's own string, so it stays valid after the lock is
    // released.
    server = ChooseMailServer(Records().PostRelayList, c.ProxyLogin, pop3);
  }
  c.ServerPort = server.Port;
  c.SetHost(server.Host);
  c.SetUrl(server.Host);
  if (!server.Host.empty()) ResolveTarget(c, server.Host);
  // This check runs even when no host was chosen, so an address with neither a server nor a user
  // is refused as unauthorized rather than failed.
  if (!c.LocalDest && !c.Session) {
    RefuseMail(c, unauthorized, doneState);
    return false;
  }
  CheckAccess(c, 0);
  // CheckAccess reports its refusal through ServerDone, so only the state is moved here.
  if (c.ServerDone.load()) {
    c.ProtoState = doneState;
    return false;
  }
  // A rule's port reaches this point unchecked, hence the range test.
  if (server.Host.empty() || c.ServerPort < 1 || c.ServerPort > 65535 || ConnectTarget(c) != kConnectOk) {
    RefuseMail(c, failed, doneState);
    return false;
  }
  // Timing starts only after a successful connect.
  c.WaitSince = PerfCounter();
  return true;
}

}  // namespace qv::mail
