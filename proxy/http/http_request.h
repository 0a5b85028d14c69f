// The HTTP proxy's request: one request head per connection, taken apart,
// its user identified, its destination resolved and checked, and then
// refused, answered, tunnelled or forwarded as HTTP/1.1 with
// "Connection: close".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class TProxyThread;

// The longest request head that fits the client buffer, and the longest
// forwarded one that fits the server buffer.
inline constexpr size_t kMaxRequestHead = 8192;

// What a request head says.
struct HttpRequestHead {
  std::string Method;  // at most 154 bytes
  std::string Url;     // absolute; an origin-form target is rebuilt with the Host header
  std::string Host;    // "name[:port]", at most 511 bytes
  std::string Path;    // "/" when the URL has none
  bool LoginMarker = false;  // the URL ended in "%login%"
  // "user:password@" of the URL, decoded, for the FTP server.
  std::string RemoteLogin = "anonymous", RemotePassword = "-";
  // Basic credentials of Proxy-Authorization and of Authorization.
  std::string ProxyLogin, ProxyPassword;
  std::string AuthLogin, AuthPassword;
  uint8_t ReqAuthorization = 0;
  uint8_t NoStore = 0, NoCache = 0;
  int64_t ReqDate = -1;
  std::string ReqETag;
  uint8_t ReqUnmodified = 0, ReqNoneMatch = 0;
  int32_t ReqMaxAge = -1, ReqMaxStale = -1, ReqMinFresh = -1;
  // The head announces a body (a length other than 0, or a transfer coding).
  bool Body = false;
  // Header lines to forward as they came, without their line ends; the
  // Host line is not among them (the forwarded one is made from Host).
  std::vector<std::string> Forward;
  std::vector<int> AuthorizationLines;  // indexes in Forward
};

// Takes a complete head apart (up to and including its blank line).
// `cachCookie`: a Cookie header leaves the answer storable. False for a
// malformed request line, a request without host, or an origin-form
// target without a Host header (or with control bytes in it), a header line
// holding a NUL or a bare CR, or a numeric host that is no address. A
// numeric host comes out in its dotted form ("0x7f000002" is "127.0.0.2"),
// in Url and Host alike.
bool ParseRequestHead(std::string_view head, bool cachCookie, HttpRequestHead& out);

// State 0 of an HTTP connection, with client input waiting: -1 while the
// head is not complete (after a 1 ms pause), 0 once the request was
// handled. A head that cannot fit the buffer, or a malformed one, is
// answered with page 6.
int ParseHttpRequest(TProxyThread& c);

// The main loop's step for state 0: the request, then the connection to the
// server (or its parent proxy). False while the head is not complete (the
// turn ends there).
bool HttpRequestStep(TProxyThread& c);

// In state 1000: appends the request's conditions, "Connection: close" and
// the blank line to the forwarded head.
void AddConditionalHeaders(TProxyThread& c);

// "Basic <base64>" (scheme case-blind) into login and password (each at
// most 1023 bytes); any other scheme leaves both as they are.
void ParseBasicAuth(std::string_view value, std::string& login, std::string& password);

// "%XY" becomes the byte 0xXY and "+" a blank; a "%" without two hex
// digits stays as it is. At most 8192 bytes come out.
std::string UrlDecode(std::string_view text);

}  // namespace qv
