#include "proxy/ftp/ftp_proxy.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "core/records.h"
#include "core/scan.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "proxy/connection.h"
#include "proxy/destination.h"
#include "proxy/ftp/data_channel.h"
#include "proxy/ftp/ftp_lines.h"
#include "proxy/identify.h"
#include "proxy/service_state.h"

namespace qv {
namespace {

constexpr size_t kMaxLogin = 8191;
constexpr size_t kMaxHost = 511;
constexpr size_t kMaxFileName = 8190;
// Room a rewritten PORT or 227 line may need at most.
constexpr size_t kMaxRewritten = 40;

constexpr int kGreetingText = 430;
constexpr int kPasswordRequired = 431;
constexpr int kLoggedIn = 432;
constexpr int kNotLoggedIn = 433;
constexpr int kErrorText = 435;

// What the command awaiting its reply was, where the reply matters.
enum class Pending { kNone, kGreeting, kCwd, kCdup, kMkd, kOther };

struct FtpState : ServiceState {
  // A command (or the greeting) waits for its final reply; later commands
  // wait for it.
  bool awaiting = false;
  Pending pending = Pending::kNone;
  std::string argument;  // of a pending CWD
  // The code of the multi-line reply being skipped, 0 for none.
  int openReply = 0;
  // When waiting for the server's greeting began, 0 when not waiting.
  int64_t greetingSince = 0;
};

FtpState& StateOf(TProxyThread& c) { return ServiceStateOf<FtpState>(c); }

// "500 Error!", and the connection ends once the client has it.
void Refuse(TProxyThread& c) {
  c.ReplyText(LoadStr(kErrorText));
  c.ServerInCount = 0;
  c.ServerDone.store(1);
}

void Drop(std::array<char, kIoBufferSize>& buffer, int32_t& count, size_t n) {
  const size_t left = static_cast<size_t>(count) - n;
  std::memmove(buffer.data(), buffer.data() + n, left);
  count = static_cast<int32_t>(left);
}
void DropClientLine(TProxyThread& c, size_t n) { Drop(c.ClientIn, c.ClientInCount, n); }
void DropServerLine(TProxyThread& c, size_t n) { Drop(c.ServerIn, c.ServerInCount, n); }

bool QueueLineToServer(TProxyThread& c, std::string_view line) {
  if (line.size() > kIoBufferSize - static_cast<size_t>(c.ServerOutCount)) return false;
  std::memcpy(c.ServerOut.data() + c.ServerOutCount, line.data(), line.size());
  c.ServerOutCount += static_cast<int32_t>(line.size());
  return true;
}

// The current directory of c, and of its newest data channel.
void SetDirectory(TProxyThread& c, const std::string& dir) {
  c.Path = dir;
  c.SetUrl(ftp::FtpUrl(c.GetHost(), dir));
  RecursiveGuard lock(Records().hMutexUsers);
  if (TProxyThread* d = c.Child) {
    d->Path = dir;
    d->SetUrl(ftp::FtpUrl(d->GetHost(), dir));
  }
}

// The file the newest data channel carries.
void NameChannelFile(TProxyThread& c, std::string_view name) {
  RecursiveGuard lock(Records().hMutexUsers);
  if (TProxyThread* d = c.Child) {
    d->Path = ftp::JoinPath(d->Path, name.substr(0, kMaxFileName));
    d->SetUrl(ftp::FtpUrl(d->GetHost(), d->Path));
  }
}

std::string ControlUrl(std::string_view host) { return ftp::FtpUrl(host, "/"); }

// Identifies the user, checks the server `host` and connects to it. False
// when the connection ends (its reply is queued).
bool OpenServer(TProxyThread& c, std::string_view host) {
  c.SetProtocol("FTP_COMM");
  c.Path = "/";
  switch (CheckDestination(c, {.host = host.substr(0, kMaxHost), .url = ControlUrl})) {
    case DestinationCheck::kAdmitted: break;
    case DestinationCheck::kNoUser:
      c.ReplyText(LoadStr(kNotLoggedIn));
      c.ServerDone.store(1);
      return false;
    case DestinationCheck::kRefused: return false;  // the access check's reply is queued
    default:
      Refuse(c);
      return false;
  }
  if (ConnectTarget(c) != kConnectOk) {
    Refuse(c);
    return false;
  }
  return true;
}

// Commands the gateway answers itself: data connections it could not see
// (extended and long addresses) and TLS, which would hide the dialogue.
bool Unoffered(const std::string& cmd) {
  return cmd == "EPSV" || cmd == "EPRT" || cmd == "LPSV" || cmd == "LPRT" || cmd == "AUTH";
}

// One command line in the relay. False when it has to wait.
bool RelayCommand(TProxyThread& c, FtpState& st, const std::string& line) {
  if (std::max(line.size(), kMaxRewritten) > kIoBufferSize - static_cast<size_t>(c.ServerOutCount)) return false;
  const std::string cmd = ftp::CommandWord(line);
  const std::string_view arg = ftp::Argument(line);
  if (Unoffered(cmd)) {
    DropClientLine(c, line.size());
    c.QueueTextToClient(LoadStr(kErrorText));
    return true;
  }
  std::string out = line;
  Pending pending = Pending::kOther;
  if (cmd == "PORT") {
    // Data goes to the client's own address only, never to a third party.
    const auto offered = ftp::ParsePortCommand(line);
    if (!offered || offered->ip != c.ClientIp) {
      Refuse(c);
      return true;
    }
    const auto own = OpenDataChannel(c, {.fromServer = false, .port = offered->port, .listen = true});
    if (!own) {
      Refuse(c);
      return true;
    }
    out = ftp::PortCommand(*own);
  } else if (cmd == "PASV") {
    c.ProtoState = kFtpWaitPassive;
  } else if (cmd == "RETR" || cmd == "STOR" || cmd == "APPE") {
    NameChannelFile(c, arg);
  } else if (cmd == "CWD" || cmd == "XCWD") {
    pending = Pending::kCwd;
    st.argument.assign(arg);
  } else if (cmd == "CDUP" || cmd == "XCUP") {
    pending = Pending::kCdup;
  } else if (cmd == "MKD" || cmd == "XMKD") {
    pending = Pending::kMkd;
  }
  DropClientLine(c, line.size());
  QueueLineToServer(c, out);
  st.awaiting = true;
  st.pending = pending;
  return true;
}

// One complete client line. False when it has to wait.
bool ClientLine(TProxyThread& c, FtpState& st, const std::string& line) {
  const std::string cmd = ftp::CommandWord(line);
  const std::string_view arg = ftp::Argument(line);
  switch (c.ProtoState) {
    case kFtpWaitUser:
      if (cmd != "USER") break;
      DropClientLine(c, line.size());
      if (auto named = ftp::SplitUserAtHost(arg)) {
        c.RemoteLogin = named->login.substr(0, kMaxLogin);
        if (!OpenServer(c, named->host)) return true;
        c.ProtoState = kFtpWaitGreeting;
        st.greetingSince = PerfCounter();
      } else {
        c.ProxyLogin = CopyWord(arg, kMaxLogin);
        c.QueueTextToClient(LoadStr(kPasswordRequired));
        c.ProtoState = kFtpWaitPass;
      }
      return true;
    case kFtpWaitPass:
      if (cmd != "PASS") break;
      c.ProxyPassword = CopyWord(arg, kMaxLogin);
      DropClientLine(c, line.size());
      c.QueueTextToClient(LoadStr(kLoggedIn));
      c.ProtoState = kFtpWaitOpen;
      return true;
    case kFtpWaitOpen: {
      if (cmd != "OPEN" && cmd != "SITE") break;
      const std::string host = CopyWord(arg, kMaxHost);
      DropClientLine(c, line.size());
      if (!OpenServer(c, host)) return true;
      // The server's own greeting answers the command.
      c.ProtoState = kFtpRelay;
      st.awaiting = true;
      st.pending = Pending::kGreeting;
      st.greetingSince = PerfCounter();
      return true;
    }
    case kFtpRelay:
      return !st.awaiting && RelayCommand(c, st, line);
    default:
      return false;  // a reply is awaited first
  }
  Refuse(c);
  return true;
}

// One final reply line of the server. False when it has to wait.
bool ServerReply(TProxyThread& c, FtpState& st, const std::string& line, int code) {
  switch (c.ProtoState) {
    case kFtpWaitGreeting:
      st.greetingSince = 0;
      c.ProtoState = kFtpRelay;
      if (code == 220) {
        DropServerLine(c, line.size());
        if (!QueueLineToServer(c, "USER " + c.RemoteLogin + "\r\n")) {
          c.StopConnection();
          return false;
        }
        st.awaiting = true;
        st.pending = Pending::kOther;
        return true;
      }
      break;  // the server's refusal answers the client's USER
    case kFtpWaitPassive:
      c.ProtoState = kFtpRelay;
      break;
    case kFtpRelay:
      break;
    default:
      DropServerLine(c, line.size());  // no server yet: nothing can come
      return true;
  }
  if (!c.ClientOut.empty() && c.ClientOut.size() + std::max(line.size(), kMaxRewritten) > kIoBufferSize) return false;
  std::string out = line;
  if (code == 227) {
    // The data connection goes to the server's own address, whatever the
    // reply names.
    const auto offered = ftp::ParsePassiveReply(line);
    const auto own =
        offered ? OpenDataChannel(c, {.fromServer = true, .port = offered->port, .listen = true}) : std::nullopt;
    if (!own) {
      Refuse(c);
      return false;
    }
    out = ftp::PassiveReply(*own);
  } else if (code == 257 && st.pending != Pending::kMkd) {
    if (auto dir = ftp::ParsePwdReply(line)) SetDirectory(c, *dir);
  } else if (code == 250 && st.pending == Pending::kCwd) {
    SetDirectory(c, ftp::JoinDirectory(c.Path, st.argument));
  } else if (code == 250 && st.pending == Pending::kCdup) {
    SetDirectory(c, ftp::JoinDirectory(c.Path, ".."));
  }
  DropServerLine(c, line.size());
  c.QueueTextToClient(out);
  if (st.pending == Pending::kGreeting) st.greetingSince = 0;
  // A preliminary reply (1xx) lets commands through too: ABOR during a
  // transfer must not wait for its end.
  st.awaiting = false;
  st.pending = Pending::kNone;
  return true;
}

bool ClientInput(TProxyThread& c) {
  FtpClientStep(c);
  return true;
}

}  // namespace

bool FtpGreeting(TProxyThread& c) {
  c.State = std::make_unique<FtpState>();
  c.ReplyText(LoadStr(kGreetingText));
  return true;
}

void FtpClientStep(TProxyThread& c) {
  FtpState& st = StateOf(c);
  while (c.ClientInCount > 0 && !c.ServerDone.load() && !c.ClientDone && !StopAsked(c)) {
    const std::string_view in(c.ClientIn.data(), static_cast<size_t>(c.ClientInCount));
    const size_t n = ftp::LineLength(in);
    if (n == 0) {
      // A line longer than the whole buffer never ends.
      if (static_cast<size_t>(c.ClientInCount) == kIoBufferSize) Refuse(c);
      return;
    }
    if (!ClientLine(c, st, std::string(in.substr(0, n)))) return;
  }
}

void FtpServerStep(TProxyThread& c) {
  FtpState& st = StateOf(c);
  while (c.ServerInCount > 0 && !c.ServerDone.load() && !StopAsked(c)) {
    const std::string_view in(c.ServerIn.data(), static_cast<size_t>(c.ServerInCount));
    const size_t n = ftp::LineLength(in);
    if (n == 0) {
      if (static_cast<size_t>(c.ServerInCount) == kIoBufferSize) Refuse(c);
      break;
    }
    const std::string line(in.substr(0, n));
    const ftp::ReplyCode r = ftp::ParseReplyCode(line);
    // Only the final line of a reply reaches the client.
    bool final = false;
    if (st.openReply != 0) {
      final = r.code == st.openReply && r.sep != '-';
      if (final) st.openReply = 0;
    } else if (r.code >= 0 && r.sep == '-') {
      st.openReply = r.code;
    } else {
      final = r.Final();
    }
    if (!final) {
      DropServerLine(c, n);
      continue;
    }
    if (!ServerReply(c, st, line, r.code)) break;
  }
  // The commands that waited for this reply go on at once.
  if (c.ProtoState == kFtpRelay && !st.awaiting && c.ClientInCount > 0) FtpClientStep(c);
}

void FtpControlTurn(TProxyThread& c) {
  auto* st = dynamic_cast<FtpState*>(c.State.get());
  if (!st || st->greetingSince == 0 || c.ServerDone.load()) return;
  if (ElapsedMs(PerfCounter(), st->greetingSince) > kFtpGreetingWaitMs) {
    st->greetingSince = 0;
    Refuse(c);
  }
}

const ServiceRow kFtpService = {
    .ConnType = kConnFtp,
    .Greeting = FtpGreeting,
    .ClientInput = ClientInput,
    .ServerInput = FtpServerStep,
    .EachTurn = FtpControlTurn,
};

}  // namespace qv
