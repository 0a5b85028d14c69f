// The parts of a URL that the proxy, its filters and its logs must all read
// the same way: where the authority ("user:password@host:port") lies, and
// the one form of a numeric host.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// Offsets into a URL. The authority follows the "//" that the URL's first
// "/" starts (else it starts the URL) and ends at the next "/": every
// reader of a URL ends the credentials at the same place, so a password
// holding "?" or "#" is masked where it is also taken out.
struct UrlAuthority {
  size_t begin = 0;
  size_t end = 0;
  size_t host = 0;  // after the last "@" of the authority, else begin
  bool hasCredentials() const { return host != begin; }
};
UrlAuthority FindUrlAuthority(std::string_view url);

// The URL as the gateway connects to it: scheme, host, port and path, with
// the credentials and the query taken out. The filters match this text, so
// neither "user@" nor a "?" before the host can hide the URL from them.
std::string UrlWithoutCredentialsAndQuery(std::string_view url);

// What a host name is to the address rules.
enum class HostKind {
  kName,     // a name to look up: left as it is
  kAddress,  // a numeric host, rewritten as "a.b.c.d"
  kInvalid,  // looks numeric but is no address ("1.2.3.4.5", "300.1.1.1")
};
// A host whose last label is a number (decimal, or hexadecimal after "0x")
// is an address in any of its spellings ("0177.0.0.2", "127.2",
// "0x7f000002", "127.000.000.002"): it is rewritten in place to its one
// dotted-quad form, so filters, logs and the connect all see the same host.
HostKind NormalizeHostName(std::string& name);

// The same for a host text "name[:port]" as a client names a destination:
// the name in its one form, the port as its number ("host:" has none).
// False (the text untouched) for a numeric name that is no address, no name
// or one holding "@", or a port that is not a number of 1 to 65535.
bool NormalizeHostText(std::string& hostText);

}  // namespace qv
