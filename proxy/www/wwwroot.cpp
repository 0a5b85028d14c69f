/*
 * Serves the gateway's own small web site from the wwwroot folder beside the executable. A request
 * path is %-decoded and split into segments, resolved to a real regular file beneath that root,
 * and guarded by the session's user when it lies in the admin folder. It is then answered in one
 * of three ways: a ".exe" file runs as a CGI program with the query on its standard input, a
 * top-level HTML page goes through the template filler, and any other file is opened and handed to
 * the connection to stream. Every answer queued here itself is followed by setting ServerDone.
 */
#include "proxy/www/wwwroot.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "core/records.h"
#include "core/settings.h"
#include "core/strings.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "proxy/connection.h"
#include "proxy/destination.h"
#include "proxy/http/reply_pages.h"
#include "proxy/http/templates.h"
#include "proxy/listener.h"

namespace qv {
namespace {

constexpr int kPageOk = 402;           // 200 with Pragma and the blank line
constexpr int kAdminsOnlyMessage = 496;

// Value of one hex digit in either case, or -1; 'b' gives 11.
int HexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Turns each "%" followed by two hex digits into that byte, so "%2F" becomes "/"; a "%" without
// two digits, as in "%4" or "%zz", is kept as written.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound makes sure both digits exist: for "%41" at i = 0, 2 < 3 holds.
    const int hi = s[i] == '%' && i + 2 < s.size() ? HexDigit(s[i + 1]) : -1;
    const int lo = hi >= 0 ? HexDigit(s[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Empty when the path does not exist or cannot be resolved.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string WwwRoot() { return paths::ExeDir() + "/wwwroot"; }

// Matches RunCgi's stop callback; the pointer must be a TProxyThread.
bool ConnectionStopped(const void* c) { return StopAsked(*static_cast<const TProxyThread*>(c)); }

// The head of a file answer: string 402 with a Content-Type before its blank line.
std::string FileHead(std::string_view name) {
  std::string head = LoadStr(kPageOk);
  // The Content-Type goes after the last header, before the final blank line; a head without a
  // blank line is returned unchanged.
  const size_t blank = head.rfind("\r\n\r\n");
  if (blank != std::string::npos)
    head.insert(blank + 2, "Content-Type: " + std::string(ContentTypeOf(name)) + "\r\n");
  return head;
}

}  // namespace

bool IsSelfRequest(const TProxyThread& c) {
  const std::string host = c.GetHost();
  // Only the part before the first colon is compared, so "QUORVANE:8080" matches; a host without a
  // colon is compared whole.
  if (text::SameText(std::string_view(host).substr(0, host.find(':')), "quorvane")) return true;
  if (c.ServerIp == net::kNoAddress) return false;
  const auto settings = Settings();
  // The port list ends at its first zero; the address is checked only when the request's port is
  // one of these.
  for (int i = 0; i < kMaxHttpPorts; ++i) {
    const int port = HttpPortItem(settings->HttpPort, i);
    if (port == 0) break;
    if (port == c.ServerPort) return IsOwnAddress(c.ServerIp);
  }
  return false;
}

std::optional<WwwPath> ParseWwwPath(std::string_view path) {
  const size_t end = path.find_first_of("?\r\n");
  const std::string_view raw = path.substr(0, end);
  if (raw.empty() || raw[0] != '/') return std::nullopt;
  WwwPath out;
  if (end != std::string_view::npos && path[end] == '?') {
    const std::string_view q = path.substr(end + 1);
    out.Query = std::string(q.substr(0, q.find_first_of("\r\n")));
  }
  // An absent query and an empty one both become "null".
  if (out.Query.empty()) out.Query = "null";
  // Decoding comes before splitting, so "%2F" and "%5C" separate segments and "%2E%2E" is refused
  // as "..".
  const std::string decoded = PercentDecode(raw);
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string_view> segments;
  size_t pos = 0;
  // "<=" lets the segment after the last separator be taken: "/a//b/" gives "a" and "b".
  while (pos <= decoded.size()) {
    size_t next = decoded.find_first_of("/\\", pos);
    if (next == std::string::npos) next = decoded.size();
    const std::string_view seg = std::string_view(decoded).substr(pos, next - pos);
    if (seg == "..") return std::nullopt;
    if (!seg.empty() && seg != ".") segments.push_back(seg);
    pos = next + 1;
  }
  // "/admin/x" gives FirstFolder "admin"; "/admin" alone gives Name "admin" and no folder.
  if (segments.size() > 1) out.FirstFolder = std::string(segments[0]);
  for (const std::string_view seg : segments) {
    if (!out.Name.empty()) out.Name += '/';
    out.Name += seg;
  }
  if (out.Name.empty()) out.Name = "index.html";
  return out;
}

std::string ResolveBeneath(const std::string& root, const std::string& name) {
  const std::string realRoot = RealPath(root);
  if (realRoot.empty()) return {};
  const std::string real = RealPath(root + "/" + name);
  // The real path must start with the real root followed by "/": for root "/srv/wwwroot",
  // "/srv/wwwroot2/x" and the root itself are refused.
  if (real.size() <= realRoot.size() + 1 || real.compare(0, realRoot.size(), realRoot) != 0 ||
      real[realRoot.size()] != '/')
    return {};
  struct stat st {};
  // Only a regular file is served; folders and devices give empty.
  if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return real;
}

std::string_view FileExtension(std::string_view name) {
  const size_t slash = name.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // At the last dot: "report.v2.exe" is a program, not a file of type "v2.exe".
  const size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot + 1);
}

std::string_view ContentTypeOf(std::string_view name) {
  // The extension is lowercased first, so "A.PNG" gets image/png.
  const std::string e = text::LowerCase(FileExtension(name));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"htm", "text/html"},         {"html", "text/html"},        {"txt", "text/plain"},
      {"css", "text/css"},          {"js", "text/javascript"},    {"json", "application/json"},
      {"xml", "text/xml"},          {"png", "image/png"},         {"gif", "image/gif"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},       {"ico", "image/x-icon"},
      {"svg", "image/svg+xml"},     {"pdf", "application/pdf"},   {"zip", "application/zip"},
  };
  for (const auto& [x, type] : kTypes)
    if (e == x) return type;
  return "application/octet-stream";
}

std::string RunCgi(const std::string& program, std::string_view input, const CgiLimits& limits,
                   bool (*stop)(const void*), const void* stopArg) {
  SpawnOptions options;
  options.argv = {program};
  // Nothing of the gateway's own environment reaches the program.
  options.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C"};
  std::optional<ChildProcess> child;
  try {
    child.emplace(ChildProcess::Spawn(options));
  } catch (const std::system_error&) {
    return {};
  }
  // One deadline covers the whole run, writing and reading together.
  const auto deadline = std::chrono::steady_clock::now() + limits.Time;
  std::string out;
  size_t written = 0;
  bool overrun = false;
  char buf[4096];
  // Runs until the program's output is closed or a limit ends it.
  while (child->StdoutFd() >= 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (stop && stop(stopArg))) {
      overrun = true;
      break;
    }
    // The input goes as the program takes it; a program that does not read
    // it all just gets the rest dropped.
    pollfd fds[2] = {{child->StdoutFd(), POLLIN, 0}, {child->StdinFd(), POLLOUT, 0}};
    // Standard input is polled only while it is still open.
    const int nfds = child->StdinFd() >= 0 ? 2 : 1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // Waits at most about 101 ms and never 0 ms, so the deadline and the stop callback are checked
    // often; a poll error other than EINTR ends the loop.
    if (poll(fds, nfds, static_cast<int>(std::min<int64_t>(left, 100) + 1)) < 0 && errno != EINTR) break;
    if (nfds == 2 && fds[1].revents) {
      const ssize_t n = write(child->StdinFd(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // Closing standard input once all input is written, or after a hard error, lets the program
      // see the end of its input.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) child->CloseStdin();
    }
    if (fds[0].revents) {
      const ssize_t n = read(child->StdoutFd(), buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        // Output is kept at exactly the limit.
        if (out.size() > limits.Output) {
          out.resize(limits.Output);
          overrun = true;
          break;
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        child->CloseStdout();
      }
    }
  }
  child->CloseStdin();
  child->CloseStdout();
  // A program that closed its output but goes on is given a moment, then ended.
  if (overrun || !child->Wait(std::chrono::milliseconds(200))) child->Kill();
  return out;
}

void ServeWwwroot(TProxyThread& c) {
  c.LocalDest = 1;
  c.NoStore = 1;
  c.ClientOut.clear();
  // Pending output and unread input are dropped before any answer is queued.
  c.ClientInCount = 0;
  const std::optional<WwwPath> path = ParseWwwPath(c.Path);
  if (!path) {
    SendReplyPage(c, kPageNotFound, "");
    return;
  }
  const std::string root = WwwRoot();
  const std::string file = ResolveBeneath(root, path->Name);
  // The folder as it lies on disk, so a link into "admin" is guarded too.
  std::string folder = path->FirstFolder;
  if (!file.empty()) {
    // For "admin/x.html" on disk, rel's first segment gives folder "admin".
    const std::string rel = file.substr(RealPath(root).size() + 1);
    const size_t slash = rel.find('/');
    // A request that names "admin" stays guarded even when its file resolves elsewhere.
    if (slash != std::string::npos && !text::SameText(folder, "admin")) folder = rel.substr(0, slash);
  }
  if (text::SameText(folder, "admin")) {
    bool known = false, admin = false;
    {
      // The user's record is read under the users' mutex.
      RecursiveGuard lock(Records().hMutexUsers);
      known = c.Session && c.Session->User;
      admin = known && c.Session->User->Admin != 0;
    }
    if (!known) {
      SendReplyPage(c, kPageWwwAuthenticate, "");
      return;
    }
    if (!admin) {
      SendReplyPage(c, kPageText, GetMessageText(kAdminsOnlyMessage));
      return;
    }
  }
  // The admin guard comes first, so an unidentified client gets the same answer under admin
  // whether the file exists or not.
  if (file.empty()) {
    SendReplyPage(c, kPageNotFound, "");
    return;
  }
  const std::string_view ext = FileExtension(path->Name);
  // The extension is not lowercased here, so "X.EXE" is served as a file, not run.
  if (ext == "exe") {
    // The query and an LF are the program's input; its output follows the page head with no
    // Content-Type added.
    const std::string output = RunCgi(file, path->Query + "\n", CgiLimits{}, ConnectionStopped, &c);
    c.QueueTextToClient(LoadStr(kPageOk));
    c.QueueTextToClient(output);
    c.ServerDone.store(1);
    return;
  }
  // Only HTML pages outside any folder are filled as templates.
  if ((ext == "htm" || ext == "html") && path->FirstFolder.empty()) {
    std::string page;
    // A true result answers with the authentication page instead.
    if (FillTemplate(c, path->Name, page, nullptr)) {
      SendReplyPage(c, kPageWwwAuthenticate, "");
      return;
    }
    c.QueueTextToClient(FileHead(path->Name));
    c.QueueTextToClient(page);
    c.ServerDone.store(1);
    return;
  }
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    SendReplyPage(c, kPageNotFound, "");
    return;
  }
  c.QueueTextToClient(FileHead(path->Name));
  // The open descriptor goes to the connection, which streams the file after the head.
  c.SendFile = fd;
  c.WwwFile = 1;
  c.ServerDone.store(1);
}

}  // namespace qv
