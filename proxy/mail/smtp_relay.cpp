#include "proxy/mail/smtp_relay.h"

#include <string>

#include "core/strings.h"
#include "proxy/connection.h"
#include "proxy/mail/mail_lines.h"
#include "proxy/mail/mail_relay.h"

namespace qv {
namespace {

constexpr int kGreeting = 450;
constexpr int kHeloAnswer = 451;
constexpr int kBadCommand = 447;
constexpr int kUnauthorized = 452;
constexpr int kConnectFailed = 453;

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

bool SmtpClientInput(TProxyThread& c) {
  if (mail::DropAfterEnd(c, kSmtpDone)) return true;
  std::string line;
  while ((c.ProtoState == kSmtpWaitHelo || c.ProtoState == kSmtpWaitMailFrom) &&
         mail::TakeClientLine(c, kBadCommand, kSmtpDone, line))
    SmtpClientLine(c, line);
  if (c.ProtoState == kSmtpRelay) c.QueueToServer(c.ClientIn.data(), c.ClientInCount);
  return true;  // while the server greets and answers, the client's input waits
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
    return;
  }
  mail::PassServerInput(c, c.ProtoState == kSmtpRelay);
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
