#include "proxy/http/http_request.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "core/base64.h"
#include "core/scan.h"
#include "core/settings.h"
#include "core/timeutil.h"
#include "core/url.h"
#include "platform/net.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "proxy/access.h"
#include "proxy/cache/cache.h"
#include "proxy/connection.h"
#include "proxy/destination.h"
#include "proxy/identify.h"
#include "proxy/http/reply_pages.h"
#include "proxy/http/http_service.h"
#include "proxy/www/wwwroot.h"

namespace qv {
namespace {

constexpr size_t kMaxMethod = 154;
constexpr size_t kMaxUrl = 8191;
constexpr size_t kMaxHost = 511;
constexpr size_t kMaxCredential = 1023;
constexpr size_t kMaxDecoded = 8192;
constexpr std::string_view kLoginMarker = "%login%";

// The request headers the proxy looks at, tried in this order as
// case-blind prefixes.
enum HeaderKind {
  kCacheControl, kConnection, kPragma, kAuthorization, kHostHeader, kIfModifiedSince, kIfMatch,
  kIfNoneMatch, kIfUnmodifiedSince, kProxyConnection, kProxyAuthorization, kCookie, kContentLength,
  kTransferEncoding, kOtherHeader
};
struct HeaderRule {
  std::string_view name;
  bool forwarded;
};
constexpr HeaderRule kHeaderRules[] = {
    {"cache-control:", true},     {"connection:", false},     {"pragma:", true},
    {"authorization:", true},     {"host:", false},           {"if-modified-since:", false},
    {"if-match:", false},         {"if-none-match:", false},  {"if-unmodified-since:", false},
    {"proxy-connection:", false}, {"proxy-authorization:", false}, {"cookie:", true},
    {"content-length:", true},    {"transfer-encoding:", true},
};

bool IsTokenChar(char ch) {
  return ch > 32 && ch < 127 && !std::strchr("()<>@,;:\\\"/[]?={}", ch);
}

bool HasControl(std::string_view s) {
  for (const char ch : s) {
    if (static_cast<unsigned char>(ch) < 32 || ch == 127) return true;
  }
  return false;
}

std::string_view StripCr(std::string_view line) {
  return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
}

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

void ParseCacheControl(std::string_view value, HttpRequestHead& h) {
  while (!value.empty()) {
    const size_t before = value.size();
    const std::string item = NextCsvItem(value);
    std::string_view it = item;
    if (SkipPrefix(it, "no-cach")) h.NoCache = 1;
    else if (SkipPrefix(it, "no-store")) h.NoStore = 1;
    else if (SkipPrefix(it, "max-age")) h.ReqMaxAge = DirectiveValue(it);
    else if (SkipPrefix(it, "max-stale")) h.ReqMaxStale = DirectiveValue(it);
    else if (SkipPrefix(it, "min-fresh")) h.ReqMinFresh = DirectiveValue(it);
    if (value.size() == before) break;
  }
}

// Host and path of a URL; "user:password@" before the host is taken out.
// False when there is no usable host.
bool SplitUrl(std::string_view url, HttpRequestHead& h) {
  const UrlAuthority a = FindUrlAuthority(url);
  if (a.begin == 0 && url.substr(0, 1) == "/") return false;
  if (a.hasCredentials()) {
    const std::string_view credentials = url.substr(a.begin, a.host - 1 - a.begin);
    const size_t colon = credentials.find(':');
    h.RemoteLogin = UrlDecode(credentials.substr(0, colon)).substr(0, kMaxCredential);
    if (colon != std::string_view::npos)
      h.RemotePassword = UrlDecode(credentials.substr(colon + 1)).substr(0, kMaxCredential);
  }
  const std::string_view host = url.substr(a.host, a.end - a.host);
  if (host.empty() || host.size() > kMaxHost) return false;
  h.Host.assign(host);
  h.Path = a.end < url.size() ? std::string(url.substr(a.end)) : "/";
  return true;
}

// A numeric host in its one dotted form, in the URL too: the filters, the
// logs and the connect all read it from there. False for a numeric host
// that is no address.
bool NormalizeUrlHost(HttpRequestHead& h) {
  std::string host = h.Host;
  if (!NormalizeHostText(host)) return false;
  h.Url.replace(FindUrlAuthority(h.Url).host, h.Host.size(), host);
  h.Host = std::move(host);
  return true;
}

// "METHOD url HTTP/x.y": false when it is not that.
bool ParseRequestLine(std::string_view line, HttpRequestHead& h) {
  if (HasControl(line)) return false;
  size_t i = 0;
  while (i < line.size() && !IsBlank(line[i])) ++i;
  const std::string_view method = line.substr(0, i);
  if (method.empty() || method.size() > kMaxMethod) return false;
  for (const char ch : method) {
    if (!IsTokenChar(ch)) return false;
  }
  std::string_view rest = SkipBlanks(line.substr(i));
  i = 0;
  while (i < rest.size() && !IsBlank(rest[i])) ++i;
  std::string_view url = rest.substr(0, i);
  if (url.size() > kLoginMarker.size() && url.substr(url.size() - kLoginMarker.size()) == kLoginMarker) {
    h.LoginMarker = true;
    url.remove_suffix(kLoginMarker.size());
  }
  if (url.empty() || url.size() > kMaxUrl) return false;
  rest = SkipBlanks(rest.substr(i));
  if (!SkipPrefix(rest, "HTTP/") || rest.empty()) return false;
  while (!rest.empty() && !IsBlank(rest.front())) rest.remove_prefix(1);
  if (!SkipBlanks(rest).empty()) return false;
  h.Method.assign(method);
  h.Url.assign(url);
  return true;
}

// Whether an Authorization line carries Basic credentials that identify
// the user: they are the gateway's, in any letter case of the login.
bool IsGatewayAuthorization(const t_user& u, std::string_view line) {
  std::string login, password;
  SkipPrefix(line, "authorization:");
  ParseBasicAuth(SkipBlanks(line), login, password);
  return !login.empty() && CredentialsIdentify(u, login, password);
}

// The head as it goes to the server, without its conditions and blank
// line (AddConditionalHeaders ends it). The lines marked in `drop` stay.
std::string ForwardedHead(const HttpRequestHead& h, bool toParent, const std::vector<bool>& drop,
                          const std::string& parentCredentials) {
  std::string out = h.Method + " " + (toParent ? h.Url : h.Path) + " HTTP/1.1\r\n";
  out += "Host: " + h.Host + "\r\n";
  for (size_t i = 0; i < h.Forward.size(); ++i) {
    if (!drop[i]) out += h.Forward[i] + "\r\n";
  }
  if (!parentCredentials.empty())
    out += "Proxy-Authorization: Basic " + Base64Encode(parentCredentials) + "\r\n";
  return out;
}

std::string ConditionalHeaders(const TProxyThread& c) {
  std::string out;
  if (c.ReqDate != -1)
    out += std::string(c.ReqUnmodified ? "If-Unmodified-Since: " : "If-Modified-Since: ") +
           FormatHttpDate(c.ReqDate) + "\r\n";
  if (!c.ReqETag.empty())
    out += std::string(c.ReqNoneMatch ? "If-None-Match: \"" : "If-Match: \"") + c.ReqETag + "\"\r\n";
  return out + "Connection: close\r\n\r\n";
}

void DropFromClientIn(TProxyThread& c, size_t n) {
  const size_t left = static_cast<size_t>(c.ClientInCount) - n;
  std::memmove(c.ClientIn.data(), c.ClientIn.data() + n, left);
  c.ClientInCount = static_cast<int32_t>(left);
}

void Refuse(TProxyThread& c, int page) { SendReplyPage(c, page, ""); }

// A failed connect is answered with the page of its number.
static_assert(int{kConnectUnreachable} == int{kPageNotFound} && int{kConnectNeedsDialUp} == int{kPageNoDialUp} &&
              int{kConnectNoDescriptor} == int{kPageBusy});

}  // namespace

void ParseBasicAuth(std::string_view value, std::string& login, std::string& password) {
  if (!SkipPrefix(value, "basic")) return;
  std::string decoded = Base64Decode(SkipBlanks(value));
  decoded.resize(std::min(decoded.find('\0'), decoded.size()));
  const size_t colon = decoded.find(':');
  login = decoded.substr(0, std::min(colon, kMaxCredential));
  password = colon == std::string::npos ? "" : decoded.substr(colon + 1, kMaxCredential);
}

std::string UrlDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size() && out.size() < kMaxDecoded; ++i) {
    const char ch = text[i];
    if (ch == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += ch == '+' ? ' ' : ch;
    }
  }
  return out;
}

bool ParseRequestHead(std::string_view head, bool cachCookie, HttpRequestHead& h) {
  size_t pos = head.find('\n');
  if (pos == std::string_view::npos || !ParseRequestLine(StripCr(head.substr(0, pos)), h)) return false;
  std::string hostHeader;
  bool lastForwarded = false;
  while (++pos < head.size()) {
    const size_t end = std::min(head.find('\n', pos), head.size());
    const std::string_view line = StripCr(head.substr(pos, end - pos));
    pos = end;
    if (line.empty()) break;
    // A NUL or a CR inside a line would go on to the server as it came, and
    // a server may read it as the end of the line.
    if (line.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos) return false;
    if (IsBlank(line.front())) {  // a folded continuation of the previous header
      if (lastForwarded) h.Forward.back() += "\r\n" + std::string(line);
      continue;
    }
    int kind = kOtherHeader;
    std::string_view value = line;
    for (int k = 0; k < kOtherHeader; ++k) {
      if (SkipPrefix(value, kHeaderRules[k].name)) {
        kind = k;
        break;
      }
    }
    value = SkipBlanks(value);
    switch (kind) {
      case kCacheControl: ParseCacheControl(value, h); break;
      case kPragma:
        if (value.size() >= 7 && text::SameText(value.substr(0, 7), "no-cach")) h.NoCache = 1;
        break;
      case kAuthorization:
        ParseBasicAuth(value, h.AuthLogin, h.AuthPassword);
        h.ReqAuthorization = 1;
        h.AuthorizationLines.push_back(static_cast<int>(h.Forward.size()));
        break;
      case kHostHeader:
        if (hostHeader.empty()) hostHeader = CopyWord(value, kMaxHost + 1);
        break;
      case kIfModifiedSince: h.ReqDate = ParseHttpDate(value); break;
      case kIfUnmodifiedSince:
        h.ReqDate = ParseHttpDate(value);
        h.ReqUnmodified = 1;
        break;
      case kIfMatch:
      case kIfNoneMatch:
        h.ReqETag = NextCsvItem(value);
        if (kind == kIfNoneMatch) h.ReqNoneMatch = 1;
        break;
      case kProxyAuthorization: ParseBasicAuth(value, h.ProxyLogin, h.ProxyPassword); break;
      case kCookie:
        if (!cachCookie) h.NoStore = 1;
        break;
      case kContentLength:
        if (value.find_first_not_of("0 \t") != std::string_view::npos) h.Body = true;
        break;
      case kTransferEncoding: h.Body = true; break;
      default: break;
    }
    lastForwarded = kind == kOtherHeader || kHeaderRules[kind].forwarded;
    if (lastForwarded) h.Forward.emplace_back(line);
  }
  if (h.Url.front() == '/' && h.Url.compare(0, 2, "//") != 0) {
    // Origin form: the absolute URL is rebuilt from the Host header, so that
    // everything after this sees the same host.
    // Its bytes go into the forwarded head, the log and the console.
    if (hostHeader.empty() || HasControl(hostHeader)) return false;
    h.Url = "http://" + hostHeader + h.Url;
    if (h.Url.size() > kMaxUrl) return false;
  }
  return SplitUrl(h.Url, h) && NormalizeUrlHost(h);
}

int ParseHttpRequest(TProxyThread& c) {
  const std::string_view in(c.ClientIn.data(), static_cast<size_t>(c.ClientInCount));
  const size_t headEnd = NextLine(in);
  if (headEnd == std::string_view::npos && static_cast<size_t>(c.ClientInCount) < kMaxRequestHead) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return -1;
  }
  const auto settings = Settings();
  c.ProtoState = 1;
  c.ReqMaxAge = c.ReqMaxStale = c.ReqMinFresh = -1;
  c.ReqDate = -1;
  if (!settings->EnableCach || settings->CachTimeStored == 0) c.NoCache = c.NoStore = 1;

  HttpRequestHead h;
  if (headEnd == std::string_view::npos || !ParseRequestHead(in.substr(0, headEnd), settings->CachCookie, h)) {
    Refuse(c, kPageBadRequest);
    return 0;
  }
  c.ClientSaidAll = !h.Body && headEnd == static_cast<size_t>(c.ClientInCount);
  c.SetProtocol(h.Method);
  c.SetUrl(h.Url);
  c.SetHost(h.Host);
  c.Path = h.Path;
  c.RemoteLogin = h.RemoteLogin;
  c.RemotePassword = h.RemotePassword;
  c.ReqAuthorization = h.ReqAuthorization;
  c.NoStore |= h.NoStore;
  c.NoCache |= h.NoCache;
  c.ReqDate = h.ReqDate;
  c.ReqETag = h.ReqETag;
  c.ReqUnmodified = h.ReqUnmodified;
  c.ReqNoneMatch = h.ReqNoneMatch;
  c.ReqMaxAge = h.ReqMaxAge;
  c.ReqMaxStale = h.ReqMaxStale;
  c.ReqMinFresh = h.ReqMinFresh;
  c.ProxyLogin = h.ProxyLogin;
  c.ProxyPassword = h.ProxyPassword;
  const bool byAuthorization = c.ProxyLogin.empty() && !h.AuthLogin.empty();
  if (byAuthorization) {
    c.ProxyLogin = h.AuthLogin;
    c.ProxyPassword = h.AuthPassword;
  }

  IdentifyUser(c);
  bool byAddress = false;
  std::string parentCredentials;
  // When Authorization credentials named the user, every Authorization line
  // that names it (its login in any letter case) is the gateway's; the
  // site's own (another scheme, other credentials) go on.
  std::vector<bool> gatewayLines(h.Forward.size());
  {
    RecursiveGuard lock(Records().hMutexUsers);
    const t_user* u = c.Session ? c.Session->User : nullptr;
    if (u) {
      byAddress = u->AuthByIp;
      if (settings->EnableParentProxy && u->AddRest.TransAuth) parentCredentials = u->Login + ":" + u->Password;
      for (const int i : byAuthorization ? h.AuthorizationLines : std::vector<int>())
        gatewayLines[static_cast<size_t>(i)] = IsGatewayAuthorization(*u, h.Forward[static_cast<size_t>(i)]);
    }
  }
  if (byAddress && h.LoginMarker) {
    // A user of a shared address asks to log in by name.
    Refuse(c, kPageAuthenticate);
    return 0;
  }
  if (settings->EnableParentProxy && parentCredentials.empty() && settings->EnableParentProxyAut)
    parentCredentials = settings->ParentProxyUser + ":" + settings->ParentProxyPassword;
  const std::string forwarded = ForwardedHead(h, settings->EnableParentProxy, gatewayLines, parentCredentials);

  ResolveTarget(c, h.Host);
  if (IsSelfRequest(c)) ServeWwwroot(c);
  if (c.ServerDone.load() || c.SendFile >= 0) return 0;
  // Through a tunnel to its own SOCKS5 or FTP port, the client would come
  // back as the gateway's own address, and be taken for its user.
  if (IsGatewayServicePort(c.ServerIp, c.ServerPort, false)) {
    Refuse(c, kPageNotFound);
    return 0;
  }
  if (!c.LocalDest && !c.Session) {
    Refuse(c, kPageAuthenticate);
    return 0;
  }
  CheckAccess(c, 0);
  if (c.ServerDone.load()) return 0;

  if ((h.Path.find('?') != std::string::npos && !settings->CachGetWithPar) ||
      !text::SameText(h.Method, "get") || (c.LocalDest && !settings->CachLocalHosts))
    c.NoStore = 1;

  const bool toParent = settings->EnableParentProxy;
  if (!toParent && text::SameText(std::string_view(h.Url).substr(0, 4), "ftp:")) {
    if (settings->EnableFtpHttp && FtpOverHttpOffered()) {
      c.ProtoState = 10;
      c.ClientInCount = 0;
    } else {
      Refuse(c, kPageNoFtp);
    }
    return 0;
  }
  if (!toParent && h.Method.size() >= 7 && text::SameText(std::string_view(h.Method).substr(0, 7), "connect")) {
    c.ProtoState = 1001;
    c.ClientSaidAll = false;  // a tunnel's client talks on
    DropFromClientIn(c, headEnd);
    SendReplyPage(c, kPageEstablished, "");
    return 0;
  }
  // The whole head, its conditions and blank line included, must fit the
  // server buffer: a head cut short would be another request.
  if (forwarded.size() + ConditionalHeaders(c).size() > kIoBufferSize - static_cast<size_t>(c.ServerOutCount)) {
    Refuse(c, kPageBadRequest);
    return 0;
  }
  c.ProtoState = 1000;
  std::memcpy(c.ServerOut.data() + c.ServerOutCount, forwarded.data(), forwarded.size());
  c.ServerOutCount += static_cast<int32_t>(forwarded.size());
  DropFromClientIn(c, headEnd);
  return 0;
}

void AddConditionalHeaders(TProxyThread& c) {
  if (c.ProtoState != 1000) return;
  const std::string tail = ConditionalHeaders(c);
  const size_t room = kIoBufferSize - static_cast<size_t>(c.ServerOutCount);
  if (tail.size() > room) return;  // never happens: the request was measured with it
  std::memcpy(c.ServerOut.data() + c.ServerOutCount, tail.data(), tail.size());
  c.ServerOutCount += static_cast<int32_t>(tail.size());
}

bool HttpRequestStep(TProxyThread& c) {
  if (ParseHttpRequest(c) != 0) return false;
  if (!c.ServerDone.load()) CacheLookup(c);
  if (c.ServerDone.load() || c.SendFile >= 0) return true;
  AddConditionalHeaders(c);
  const auto settings = Settings();
  if (settings->EnableParentProxy && settings->CascadeIP != kInvalidIp) {
    c.ServerIp = settings->CascadeIP;
    c.ServerPort = settings->CascadePort;
  }
  const int result = ConnectTarget(c);
  if (result != kConnectOk) SendReplyPage(c, result, "");
  return true;
}

}  // namespace qv
