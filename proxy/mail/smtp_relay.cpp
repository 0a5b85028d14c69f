#include "proxy/mail/smtp_relay.h"

#include <string>

#include "core/records.h"
#include "core/strings.h"
#include "platform/sync.h"
#include "proxy/access.h"
#include "proxy/connection.h"
#include "proxy/identify.h"
#include "proxy/mail/mail_lines.h"
#include "proxy/mail/mail_relay.h"
#include "proxy/service_state.h"

namespace qv {
namespace {

constexpr int kGreeting = 450;
constexpr int kHeloAnswer = 451;
constexpr int kBadCommand = 447;
constexpr int kUnauthorized = 452;
constexpr int kConnectFailed = 453;
constexpr int kTrafficLimited = 438;

// What the relay follows of the dialogue once the server has it: one
// command at a time waits for its reply, so that every MAIL FROM is seen
// as a command and a DATA body is known for what it is.
struct SmtpState : ServiceState {
  bool awaiting = false;  // a command (first the replayed MAIL FROM) waits for its reply
  bool data = false;      // that command is DATA
  bool body = false;      // the server took DATA: its body passes as it is
  int bodyState = mail::kBodyStart;
  bool longLine = false;  // the rest of a command longer than the buffer passes on
  std::string replyHead;  // the start of the server's unfinished line
};

SmtpState& StateOf(TProxyThread& c) { return ServiceStateOf<SmtpState>(c); }

void Refuse(TProxyThread& c, int id) { mail::RefuseMail(c, id, kSmtpDone); }

bool WaitsForServer(const TProxyThread& c) {
  return c.ProtoState == kSmtpWaitGreeting || c.ProtoState == kSmtpWaitHeloAnswer;
}

bool SmtpGreeting(TProxyThread& c) {
  c.ReplyText(LoadStr(kGreeting));
  return true;
}

// One line of the client's, in the states where the relay answers it.
// Lines are taken one at a time, so a client that sends MAIL FROM right
// behind its EHLO is served too.
void SmtpClientLine(TProxyThread& c, const std::string& line) {
  if (c.ProtoState == kSmtpWaitHelo) {
    if (!mail::HasCommand(line, "helo") && !mail::HasCommand(line, "ehlo")) return Refuse(c, kBadCommand);
    c.RemoteLogin = line;
    c.QueueTextToClient(LoadStr(kHeloAnswer));
    c.ProtoState = kSmtpWaitMailFrom;
    return;
  }
  // RSET, NOOP, AUTH, RCPT, a second HELO: nothing the relay can answer.
  if (!mail::HasCommand(line, "mail from:")) return Refuse(c, kBadCommand);
  c.ProxyLogin = mail::MailFromAddress(line);
  c.RemotePassword = line;
  if (!mail::ReachMailServer(c, false, kUnauthorized, kConnectFailed, kSmtpDone)) return;
  c.ProtoState = kSmtpWaitGreeting;
}

// A MAIL FROM after the first is checked as the first was: its address
// must name the connection's own user (nobody, on a local server's
// connection), who must still be admitted. False once refused.
bool LaterSenderAdmitted(TProxyThread& c, std::string_view line) {
  c.ProxyLogin = mail::MailFromAddress(line);
  {
    RecursiveGuard lock(Records().hMutexUsers);
    const t_user* own = c.Session ? c.Session->User : nullptr;
    if (FindUser(c) != own) {
      Refuse(c, kUnauthorized);
      return false;
    }
  }
  // What the connection carried so far stays charged and logged.
  if (!c.LocalDest && AccessRefusal(c, 0) != 0) {
    Refuse(c, kTrafficLimited);
    return false;
  }
  return true;
}

// Moves n bytes of the client's input on to the server.
void PassClientBytes(TProxyThread& c, size_t n) {
  int32_t count = static_cast<int32_t>(n);
  const int32_t before = count;
  c.QueueToServer(c.ClientIn.data(), count);
  mail::ConsumeClientIn(c, static_cast<size_t>(before - count));
}

// The relay's client side: a body or an over-long line passes as it comes;
// a command waits until the previous one has its reply, then goes on unless
// it is a MAIL FROM that fails its check, or a command whose bytes the
// relay could no longer follow (BDAT chunks, TLS).
void RelayClientInput(TProxyThread& c, SmtpState& st) {
  while (c.ClientInCount > 0 && c.ProtoState == kSmtpRelay && !c.ServerDone.load()) {
    const std::string_view in(c.ClientIn.data(), static_cast<size_t>(c.ClientInCount));
    const size_t room = kIoBufferSize - static_cast<size_t>(c.ServerOutCount);
    if (st.body || st.longLine) {
      // Only what the server queue takes is looked at: it all goes on.
      const std::string_view piece = in.substr(0, room);
      if (piece.empty()) return;
      size_t end = std::string_view::npos;
      if (st.body) {
        end = mail::EndOfBody(piece, st.bodyState);
      } else if (const size_t n = mail::LineLength(piece); n != 0) {
        end = n;
      }
      PassClientBytes(c, end == std::string_view::npos ? piece.size() : end);
      if (end != std::string_view::npos) {
        st.body = st.longLine = false;
        st.awaiting = true;
      }
      continue;
    }
    if (st.awaiting) return;
    const size_t n = mail::LineLength(in);
    const std::string word = mail::CommandWord(in);
    if (word == "BDAT" || word == "STARTTLS") return Refuse(c, kBadCommand);
    if (n == 0) {
      if (in.size() < kIoBufferSize) return;  // the line's end comes later
      // Longer than the buffer: its start tells what it is.
      if (word == "MAIL" || word == "DATA") return Refuse(c, kBadCommand);
      st.longLine = true;
      continue;
    }
    if (n > room) return;
    if (word == "MAIL") {
      const std::string line(in.substr(0, n));
      if (!mail::HasCommand(line, "mail from:")) return Refuse(c, kBadCommand);
      if (!LaterSenderAdmitted(c, line)) return;
    }
    st.data = word == "DATA";
    PassClientBytes(c, n);
    st.awaiting = true;
  }
}

bool SmtpClientInput(TProxyThread& c) {
  if (mail::DropAfterEnd(c, kSmtpDone)) return true;
  std::string line;
  while ((c.ProtoState == kSmtpWaitHelo || c.ProtoState == kSmtpWaitMailFrom) &&
         mail::TakeClientLine(c, kBadCommand, kSmtpDone, line))
    SmtpClientLine(c, line);
  if (c.ProtoState == kSmtpRelay) RelayClientInput(c, StateOf(c));
  return true;  // while the server greets and answers, the client's input waits
}

// The relay's server side: everything goes to the client as it comes; the
// end of the reply awaited lets the next command go, and a 354 to DATA
// starts its body.
void RelayServerInput(TProxyThread& c, SmtpState& st) {
  const std::string in(c.ServerIn.data(), static_cast<size_t>(c.ServerInCount));
  c.ForwardToClient(c.ServerIn.data(), c.ServerInCount);
  const size_t passed = in.size() - static_cast<size_t>(c.ServerInCount);
  int code = 0;
  if (mail::EndedReplies(std::string_view(in).substr(0, passed), st.replyHead, code) == 0 || !st.awaiting) return;
  st.awaiting = false;
  if (st.data && code == 354) {
    st.body = true;
    st.bodyState = mail::kBodyStart;
  }
  st.data = false;
  RelayClientInput(c, st);
}

void SmtpServerInput(TProxyThread& c) {
  if (WaitsForServer(c)) {
    const std::string_view in(c.ServerIn.data(), static_cast<size_t>(c.ServerInCount));
    // A multi-line reply counts once its final line is in.
    if (mail::CompleteReply(in) == 0) {
      if (in.size() == kIoBufferSize || c.ServerEof) Refuse(c, kConnectFailed);
      return;
    }
    if (mail::ReplyCode(in) / 100 != 2) return Refuse(c, kConnectFailed);
    c.ServerInCount = 0;
    const bool greeted = c.ProtoState == kSmtpWaitGreeting;
    mail::QueueTextToServer(c, greeted ? c.RemoteLogin : c.RemotePassword);
    c.ProtoState = greeted ? kSmtpWaitHeloAnswer : kSmtpRelay;
    // The first thing the client hears is the answer to its MAIL FROM.
    if (!greeted) StateOf(c).awaiting = true;
    return;
  }
  if (c.ProtoState == kSmtpRelay) return RelayServerInput(c, StateOf(c));
  mail::PassServerInput(c, false);
}

// The server closed before it had greeted and answered HELO.
void SmtpServerClosed(TProxyThread& c) {
  if (WaitsForServer(c)) Refuse(c, kConnectFailed);
}

// A server that stalls before it has greeted and answered HELO.
void SmtpEachTurn(TProxyThread& c) {
  if (WaitsForServer(c) && mail::ServerAnswerOverdue(c)) Refuse(c, kConnectFailed);
}

}  // namespace

const ServiceRow kSmtpService = {
    .ConnType = kConnSmtp,
    .Greeting = SmtpGreeting,
    .ClientInput = SmtpClientInput,
    .ServerInput = SmtpServerInput,
    .EachTurn = SmtpEachTurn,
    .EndOfAnswer = SmtpServerClosed,
};

}  // namespace qv
