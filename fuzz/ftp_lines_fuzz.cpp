// The FTP proxy's line handling on arbitrary bytes: PORT commands, 227 and
// 257 replies, paths and the USER argument. What parses writes back to the
// same address and port; directories and paths stay absolute and bounded by
// their input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/ftp/ftp_lines.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::ftp;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t n = LineLength(in);
  Check(n <= in.size() && (n == 0 || in[n - 1] == '\n'));
  const std::string_view line = n ? in.substr(0, n) : in;

  if (const auto e = ParsePortCommand(line)) {
    Check(e->port != 0);
    Check(ParsePortCommand(PortCommand(*e)) == e);
    Check(ParsePassiveReply(PassiveReply(*e)) == e);
  }
  if (const auto e = ParsePassiveReply(line)) {
    Check(e->port != 0);
    Check(ParseHostPort(FormatHostPort(*e)) == e);
  }
  if (const auto dir = ParsePwdReply(line)) {
    Check(!dir->empty() && dir->front() == '/' && dir->back() == '/');
    Check(dir->size() <= line.size() + 2);
  }
  const ReplyCode r = ParseReplyCode(line);
  Check(r.code == -1 || (r.code >= 0 && r.code <= 999));

  const std::string word = CommandWord(line);
  Check(word.size() <= 8);
  const std::string_view arg = Argument(line);
  Check(arg.size() <= line.size());
  const std::string path = JoinPath("/pub/", arg);
  Check(!path.empty() && path.front() == '/' && path.size() <= arg.size() + 5);
  Check(path.find("/../") == std::string::npos && path.find("//") == std::string::npos);
  const std::string dir = JoinDirectory("/", arg);
  Check(dir.front() == '/' && dir.back() == '/');
  if (const auto named = SplitUserAtHost(arg)) Check(named->login.size() + named->host.size() + 1 == arg.size());
  return 0;
}
