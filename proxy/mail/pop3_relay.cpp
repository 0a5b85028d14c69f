#include "proxy/mail/pop3_relay.h"

#include <string>

#include "core/settings.h"
#include "core/strings.h"
#include "proxy/connection.h"
#include "proxy/mail/mail_lines.h"
#include "proxy/mail/mail_relay.h"

namespace qv {
namespace {

constexpr int kGreeting = 439;
constexpr int kBadCommand = 440;
constexpr int kNoLimiter = 441;
constexpr int kNoAddress = 442;
constexpr int kUnauthorized = 443;
constexpr int kConnectFailed = 445;

void Refuse(TProxyThread& c, int id) { mail::RefuseMail(c, id, kPop3Done); }

bool Pop3Greeting(TProxyThread& c) {
  c.ReplyText(LoadStr(kGreeting));
  return true;
}

void Pop3UserLine(TProxyThread& c, const std::string& line) {
  // Clients ask for the capabilities first and go on with USER when the
  // answer is "-ERR"; ending the connection there would lock them out.
  if (mail::HasCommand(line, "capa")) {
    c.QueueTextToClient(LoadStr(kBadCommand));
    return;
  }
  if (!mail::HasCommand(line, "user")) return Refuse(c, kBadCommand);
  const mail::Pop3Login login = mail::ParsePop3User(line, Settings()->PostLimiter);
  switch (login.Status) {
    case mail::Pop3Login::kNoLimiter: return Refuse(c, kNoLimiter);
    case mail::Pop3Login::kEmptyAddress: return Refuse(c, kNoAddress);
    case mail::Pop3Login::kMailboxTooLong: return Refuse(c, kBadCommand);
    case mail::Pop3Login::kOk: break;
  }
  c.ProxyLogin = login.Address;
  if (!mail::ReachMailServer(c, true, kUnauthorized, kConnectFailed, kPop3Done)) return;
  c.RemoteLogin = "USER " + login.Mailbox + "\r\n";
  c.ProtoState = kPop3WaitGreeting;
}

bool Pop3ClientInput(TProxyThread& c) {
  if (mail::DropAfterEnd(c, kPop3Done)) return true;
  std::string line;
  while (c.ProtoState == kPop3WaitUser && mail::TakeClientLine(c, kBadCommand, kPop3Done, line))
    Pop3UserLine(c, line);
  // Nothing of the client's may reach the server before the relay's USER.
  if (c.ProtoState == kPop3Relay) c.QueueToServer(c.ClientIn.data(), c.ClientInCount);
  return true;
}

void Pop3ServerInput(TProxyThread& c) {
  if (c.ProtoState == kPop3WaitGreeting) {
    const std::string_view in(c.ServerIn.data(), static_cast<size_t>(c.ServerInCount));
    if (mail::LineLength(in) == 0) {
      if (in.size() == kIoBufferSize || c.ServerEof) Refuse(c, kConnectFailed);
      return;
    }
    // A greeting that is not "+OK" gets nothing from the relay.
    if (in.front() != '+') return Refuse(c, kConnectFailed);
    c.ServerInCount = 0;  // the client has had the relay's own greeting
    mail::QueueTextToServer(c, c.RemoteLogin);
    c.ProtoState = kPop3Relay;
    return;
  }
  mail::PassServerInput(c, c.ProtoState == kPop3Relay);
}

// The server closed before its greeting.
void Pop3ServerClosed(TProxyThread& c) {
  if (c.ProtoState == kPop3WaitGreeting) Refuse(c, kConnectFailed);
}

// A server that stalls before its greeting.
void Pop3EachTurn(TProxyThread& c) {
  if (c.ProtoState == kPop3WaitGreeting && mail::ServerAnswerOverdue(c)) Refuse(c, kConnectFailed);
}

}  // namespace

const ServiceRow kPop3Service = {
    .ConnType = kConnPop3,
    .Greeting = Pop3Greeting,
    .ClientInput = Pop3ClientInput,
    .ServerInput = Pop3ServerInput,
    .EachTurn = Pop3EachTurn,
    .EndOfAnswer = Pop3ServerClosed,
};

}  // namespace qv
