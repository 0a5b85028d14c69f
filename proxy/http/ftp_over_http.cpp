#include "proxy/http/ftp_over_http.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/scan.h"
#include "core/settings.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "core/url.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/text.h"
#include "proxy/cache/cache.h"
#include "proxy/connection.h"
#include "proxy/ftp/data_channel.h"
#include "proxy/ftp/ftp_lines.h"
#include "proxy/http/http_request.h"
#include "proxy/http/reply_pages.h"
#include "proxy/http/templates.h"

namespace qv {
namespace {

enum : int32_t {
  kGreeting = 10, kLogin = 11, kPassive = 12, kPort = 13, kDirectory = 14, kBinary = 15, kTransfer = 16,
  kListing = 17, kListed = 18, kFailed = 23,
};

constexpr int kPageOk = 402;
constexpr int kFtpErrorMessage = 425;
// How long the server may take over a reply before the dialogue fails.
constexpr int64_t kFtpAnswerMs = 30'000;
// Rows wait while this much of the page is still unsent.
constexpr size_t kListingBacklog = 64 * 1024;

struct FtpHttpState : ServiceState {
  net::Socket control;   // kept open while the data connection is read
  net::Socket data;      // connected (passive) or listening (active)
  bool active = false;
  std::string tail;      // the listing page after its rows
  bool store = false;    // the listing page is kept in the cache
};

FtpHttpState& StateOf(TProxyThread& c) {
  auto* st = dynamic_cast<FtpHttpState*>(c.State.get());
  if (!st) {
    c.State = std::make_unique<FtpHttpState>();
    st = static_cast<FtpHttpState*>(c.State.get());
  }
  return *st;
}

// "%*s": blanks before a text shorter than `width`; a longer one whole.
std::string PadLeft(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

bool HasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// "%s" of the message replaced in turn; the texts are never read as formats.
std::string FillMessage(std::string format, const std::string (&texts)[3]) {
  size_t pos = 0;
  for (const std::string& t : texts) {
    pos = format.find("%s", pos);
    if (pos == std::string::npos) break;
    format.replace(pos, 2, t);
    pos += t.size();
  }
  return format;
}

void Fail(TProxyThread& c, std::string_view reply) {
  c.ProtoState = kFailed;
  // The data connection made for the transfer ends with it.
  StateOf(c).data.close();
  c.EndDataRecord();
  const std::string texts[3] = {HtmlEscape(c.GetHost()), HtmlEscape(c.FtpHttpCommand),
                                HtmlEscape(reply.substr(0, kIoBufferSize - 1))};
  c.ServerInCount = 0;
  SendReplyPage(c, kPageText, FillMessage(GetMessageText(kFtpErrorMessage), texts));
}

// A data connection that cannot be had: "not found", as for a server that
// cannot be reached.
bool NoDataChannel(TProxyThread& c) {
  c.ServerInCount = 0;
  SendReplyPage(c, kPageNotFound, "");
  c.ProtoState = kFailed;
  return true;
}

// False when the command did not fit (the connection is then stopped).
bool Send(TProxyThread& c, const std::string& command, std::string_view shown = {}) {
  c.FtpHttpCommand = shown.empty() ? std::string(ftp::LineText(command)) : std::string(shown);
  int32_t count = static_cast<int32_t>(command.size());
  if (count > static_cast<int32_t>(kIoBufferSize) - c.ServerOutCount) {
    c.StopConnection();
    return false;
  }
  std::string copy = command;
  c.QueueToServer(copy.data(), count);
  return true;
}

// A directory is listed from its own folder; a file is fetched in binary.
void PathDecision(TProxyThread& c) {
  if (!c.Path.empty() && c.Path.back() == '/') {
    Send(c, "CWD " + c.Path + "\r\n");
    c.ProtoState = kDirectory;
  } else {
    Send(c, "TYPE I\r\n");
    c.ProtoState = kBinary;
  }
}

// The data connection becomes the connection's server side; its bytes are
// the data record's from here on.
void StartTransfer(TProxyThread& c) {
  FtpHttpState& st = StateOf(c);
  st.control = std::move(c.ServerSocket);
  c.ServerSocket = std::move(st.data);
  c.AcceptServer = st.active ? 1 : 0;
  c.ServerIsData = true;
  c.ServerInCount = 0;
  if (c.ProtoState == kTransfer && c.FtpHttpCommand.rfind("RETR", 0) == 0) {
    // The file goes the way of any HTTP answer, behind its own head.
    const std::string head = LoadStr(kPageOk);
    std::memcpy(c.ServerIn.data(), head.data(), head.size());
    c.ServerInCount = static_cast<int32_t>(head.size());
    c.ProtoState = 1000;
    return;
  }
  std::string head;
  FillTemplate(c, "ftp_list.html", head, &st.tail);
  // A URL's password would be kept in the clear as the page's key in the
  // cache list: such listings are not kept.
  st.store = Settings()->CachFtpDir && !c.NoStore && !FindUrlAuthority(c.GetUrl()).hasCredentials();
  if (st.store && !CacheStoreText(c, head)) {
    c.ProtoState = kListed;  // refused by the answer's access check
    return;
  }
  c.QueueTextToClient(head);
  c.ProtoState = kListing;
}

// Text of the listing page: to the browser and, when kept, to the cache.
void QueueListing(TProxyThread& c, const std::string& text) {
  if (StateOf(c).store && c.CacheState == 1) CacheStoreText(c, text);
  c.QueueTextToClient(text);
}

void ListingRows(TProxyThread& c, bool all) {
  const int64_t kbPerMb = Settings()->KbPerMbValue();
  std::string_view in(c.ServerIn.data(), static_cast<size_t>(c.ServerInCount));
  size_t used = 0;
  while (c.ClientOut.size() < kListingBacklog) {
    size_t n = ftp::LineLength(in.substr(used));
    if (n == 0 && all) n = in.size() - used;
    if (n == 0) break;
    if (const auto e = ParseListingLine(in.substr(used, n))) QueueListing(c, ListingRow(c.Path, *e, kbPerMb));
    used += n;
  }
  // A line longer than the buffer is no listing line.
  if (used == 0 && c.ServerInCount == static_cast<int32_t>(kIoBufferSize)) used = in.size();
  std::memmove(c.ServerIn.data(), c.ServerIn.data() + used, in.size() - used);
  c.ServerInCount -= static_cast<int32_t>(used);
}

// Acts on one final reply line; false when the dialogue failed.
bool OnReply(TProxyThread& c, int code, std::string_view line) {
  FtpHttpState& st = StateOf(c);
  switch (c.ProtoState) {
    case kGreeting:
      if (code != 220) return false;
      Send(c, "USER " + c.RemoteLogin + "\r\n");
      c.ProtoState = kLogin;
      return true;
    case kLogin:
      if (code == 331) return Send(c, "PASS " + c.RemotePassword + "\r\n", "PASS ****"), true;
      if (code != 230) return false;
      Send(c, "PASV\r\n");
      c.ProtoState = kPassive;
      return true;
    case kPassive: {
      const auto at = code == 227 ? ftp::ParsePassiveReply(line) : std::nullopt;
      if (at) {
        // Always the control connection's server: a reply naming another
        // host cannot send the gateway elsewhere.
        net::Connected r = net::Connect(c.ServerIp, at->port, [&c] { return StopAsked(c); });
        if (!r) return NoDataChannel(c);
        st.data = std::move(r.socket);
        st.active = false;
        OpenDataRecord(c);
        PathDecision(c);
        return true;
      }
      const auto own = net::LocalEndpoint(c.ServerSocket);
      net::Opened l = own ? net::ListenAnyPort(own->ip, 1) : net::Opened{};
      const auto listening = l ? net::LocalEndpoint(l.socket) : std::nullopt;
      if (!listening) return NoDataChannel(c);
      st.data = std::move(l.socket);
      st.active = true;
      OpenDataRecord(c);
      Send(c, ftp::PortCommand(*listening));
      c.ProtoState = kPort;
      return true;
    }
    case kPort:
      if (code != 200) return false;
      PathDecision(c);
      return true;
    case kDirectory:
      if (code == 250) return Send(c, "PWD\r\n"), true;
      if (code != 257) return false;
      if (const auto dir = ftp::ParsePwdReply(line)) c.Path = *dir;
      Send(c, "LIST\r\n");
      c.ProtoState = kTransfer;
      return true;
    case kBinary:
      if (code != 200) return false;
      Send(c, "RETR " + c.Path + "\r\n");
      c.ProtoState = kTransfer;
      return true;
    case kTransfer:
      if (code != 125 && code != 150 && code != 226) return false;
      StartTransfer(c);
      return true;
    default:
      return true;
  }
}

// The data record of c: broken from the window, it ends the transfer as a
// data channel's own end would (what it still held is dropped); otherwise
// it ends once the server side is done and what came is passed on.
void WatchDataRecord(TProxyThread& c) {
  if (!c.DataRecord) return;
  if (c.DataRecord->StopRequest.load()) {
    if (c.ServerIsData) c.ServerInCount = 0;
    c.ServerDone.store(1);
  }
  if (c.ServerDone.load() && (c.ServerInCount == 0 || c.ClientDone)) c.EndDataRecord();
}

}  // namespace

std::optional<ListingEntry> ParseListingLine(std::string_view line) {
  ListingEntry e;
  const auto rest = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return std::string(s.substr(0, s.find_first_of("\r\n")));
  };
  if (!line.empty() && (line[0] == 'd' || line[0] == '-' || line[0] == 'l')) {
    std::string_view cursor = line;
    for (int i = 0; i < 4; ++i) NextWord(cursor);
    e.Size = NextWord(cursor);
    e.Month = NextWord(cursor);
    e.Day = NextWord(cursor);
    e.Time = NextWord(cursor);
    e.Name = rest(cursor);
    e.Dir = line[0] == 'd';
    if (line[0] == 'l') e.Name = e.Name.substr(0, e.Name.find(" -> "));
  } else {
    std::string_view cursor = line;
    e.Month = NextWord(cursor);
    e.Time = NextWord(cursor);
    e.Size = NextWord(cursor);
    e.Name = rest(cursor);
    if (text::SameText(e.Size, "<dir>")) {
      e.Dir = true;
      e.Size.clear();
    }
  }
  if (e.Name.empty()) return std::nullopt;
  return e;
}

std::string ListingRow(std::string_view path, const ListingEntry& e, int64_t kbPerMb) {
  // The link as a URL path: the characters that would end or change it are
  // escaped, and so is every byte above ASCII, so the link names the
  // server's own bytes whatever the page's charset makes of them.
  std::string href;
  for (const char ch : std::string(path) + e.Name) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '%' || ch == '#' || ch == '?' || ch == ' ' || ch == '"' || byte < 0x20 || byte >= 0x80) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", byte);
      href += buf;
    } else {
      href += ch;
    }
  }
  href = HtmlEscape(href);
  // Servers today send UTF-8 names; the page is Windows-1251.
  const std::string shown = text::FromUtf8IfWhole(e.Name);
  const std::string name = HtmlEscape(shown);
  const int fillWidth = 40 - static_cast<int>(shown.size()) - (e.Dir ? 2 : 0);
  const std::string fill(fillWidth > 0 ? static_cast<size_t>(fillWidth) : 0, ' ');
  // The date columns are minimum widths: a longer value ("07:08AM") is
  // shown whole.
  const std::string date = PadLeft(HtmlEscape(e.Month), 9) + PadLeft(HtmlEscape(e.Day), 3) +
                           PadLeft(HtmlEscape(e.Time), 6) + "\r\n";
  if (e.Dir) return "<a href=\"" + href + "/\">[" + name + "]</A>" + fill + "Directory" + date;
  int64_t bytes = 0;
  if (!text::ParseInt64(e.Size, bytes) || bytes < 0) bytes = 0;
  const int64_t kb = bytes / 1024;
  char size[32];
  if (kb / kbPerMb != 0) {
    std::snprintf(size, sizeof size, "%.2fM", static_cast<double>(kb) / static_cast<double>(kbPerMb));
  } else {
    std::snprintf(size, sizeof size, "%lldK", static_cast<long long>(kb));
  }
  return "<a href=\"" + href + "\">" + name + "</A>" + fill + PadLeft(size, 9) + date;
}

void FtpHttpStep(TProxyThread& c) {
  if (c.ProtoState == kListing) {
    ListingRows(c, c.ServerEof != 0);
    return;
  }
  if (c.ProtoState == kFailed || c.ProtoState == kListed) {
    c.ServerInCount = 0;
    return;
  }
  if (c.ProtoState == kGreeting && c.FtpHttpCommand.empty()) {
    c.Path = UrlDecode(c.Path.substr(0, c.Path.find_first_of("?;")));
    // Nothing from the URL may add a command of its own.
    if (HasLineBreakOrNul(c.Path) || HasLineBreakOrNul(c.RemoteLogin) || HasLineBreakOrNul(c.RemotePassword)) {
      c.ProtoState = kFailed;
      c.ServerInCount = 0;
      SendReplyPage(c, kPageBadRequest, "");
      return;
    }
  }
  while (c.ProtoState >= kGreeting && c.ProtoState <= kTransfer && c.ServerInCount > 0) {
    const std::string_view in(c.ServerIn.data(), static_cast<size_t>(c.ServerInCount));
    const size_t n = ftp::LineLength(in);
    if (n == 0) {
      if (c.ServerInCount == static_cast<int32_t>(kIoBufferSize)) Fail(c, in);
      return;
    }
    const std::string line(in.substr(0, n));
    std::memmove(c.ServerIn.data(), c.ServerIn.data() + n, in.size() - n);
    c.ServerInCount -= static_cast<int32_t>(n);
    const ftp::ReplyCode r = ftp::ParseReplyCode(line);
    if (!r.Final()) continue;  // the lines before a reply's last one
    c.WaitSince = PerfCounter();
    if (!OnReply(c, r.code, line)) {
      Fail(c, ftp::LineText(line));
      return;
    }
  }
}

void FtpHttpTurn(TProxyThread& c) {
  WatchDataRecord(c);
  if (c.ProtoState < kGreeting || c.ProtoState > kTransfer || c.ServerDone.load()) {
    c.WaitSince = 0;
    return;
  }
  const int64_t now = PerfCounter();
  if (c.WaitSince == 0) c.WaitSince = now;
  if (ElapsedMs(now, c.WaitSince) > kFtpAnswerMs) Fail(c, "-");
}

void FtpListingEnd(TProxyThread& c) {
  if (c.ProtoState != kListing) return;
  QueueListing(c, StateOf(c).tail);
  c.ProtoState = kListed;
}

}  // namespace qv
