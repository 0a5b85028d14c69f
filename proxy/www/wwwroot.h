// The gateway's own small web site on the HTTP proxy ports.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class TProxyThread;

// True when the request is addressed to the gateway itself: the host name
// "quorvane" (any case, any port), or one of this machine's addresses (each
// local address, the whole loopback net, 0.0.0.0/8; numeric hosts reach
// here in their dotted form) on one of the HTTP proxy ports. Such a request must never be forwarded, or
// the gateway would call itself over and over.
bool IsSelfRequest(const TProxyThread& c);

// What a request path names beneath wwwroot.
struct WwwPath {
  std::string Name;         // segments joined by "/"; "index.html" for the root
  std::string FirstFolder;  // the first segment when more follow it, else empty
  std::string Query;        // after "?", "null" when empty; without the LF
};

// Splits a request path ("/a/b.html?q"): segments by "/" or "\" after
// %-decoding, empty and "." segments skipped. Nothing for a path that does
// not start with "/", or that holds a ".." segment or a NUL.
std::optional<WwwPath> ParseWwwPath(std::string_view path);

// The real path of `name` beneath `root` when it is a regular file there,
// links followed but none leading out of root; empty otherwise.
std::string ResolveBeneath(const std::string& root, const std::string& name);

// What follows the last dot of a name's last component ("/" separated);
// empty without one.
std::string_view FileExtension(std::string_view name);

// The Content-Type for a file name, by its extension.
std::string_view ContentTypeOf(std::string_view name);

struct CgiLimits {
  std::chrono::milliseconds Time{std::chrono::seconds(10)};
  size_t Output = 4 << 20;
};

// Runs `program` with `input` on its standard input and returns what it
// wrote to its standard output. A program that cannot start gives nothing;
// one that runs past a limit is killed with what it wrote so far (the
// output cut at the limit). The program is always reaped. `stop` is asked
// now and then and ends the run early when it says so.
std::string RunCgi(const std::string& program, std::string_view input, const CgiLimits& limits,
                   bool (*stop)(const void*) = nullptr, const void* stopArg = nullptr);

// Answers a request addressed to the gateway itself: a template page, a
// CGI program's output or a file streamed by the connection's loop.
void ServeWwwroot(TProxyThread& c);

}  // namespace qv
