// The HTTP request head parser on arbitrary bytes: it never reads past its
// input, what it takes from the head can never split a line of the request
// it forwards, and a head that arrives in pieces ends where it would end
// had it arrived whole.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/scan.h"
#include "proxy/http/http_request.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool OneLine(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

// A forwarded header line holds a line feed only where a folded line goes
// on: after a CR and before a blank.
bool OneHeader(std::string_view s) {
  for (size_t i = s.find('\n'); i != std::string_view::npos; i = s.find('\n', i + 1)) {
    if (i == 0 || s[i - 1] != '\r' || i + 1 >= s.size() || (s[i + 1] != ' ' && s[i + 1] != '\t')) return false;
  }
  return !s.empty();
}

void CheckHead(std::string_view head, bool cachCookie) {
  qv::HttpRequestHead h;
  if (!qv::ParseRequestHead(head, cachCookie, h)) return;
  Check(!h.Method.empty() && h.Method.size() <= 154 && OneLine(h.Method));
  Check(!h.Host.empty() && h.Host.size() <= 511 && OneLine(h.Host));
  Check(!h.Path.empty() && OneLine(h.Path) && OneLine(h.Url) && h.Url.size() <= 8191);
  for (const int i : h.AuthorizationLines) Check(i >= 0 && i < static_cast<int>(h.Forward.size()));
  Check(h.ProxyLogin.size() <= 1023 && h.ProxyPassword.size() <= 1023);
  Check(h.AuthLogin.size() <= 1023 && h.AuthPassword.size() <= 1023);
  Check(h.RemoteLogin.size() <= 1023 && h.RemotePassword.size() <= 1023);
  for (const std::string& line : h.Forward) Check(OneHeader(line) && line.find('\0') == std::string::npos);
  for (const char ch : h.Host) Check(static_cast<unsigned char>(ch) >= 32 && ch != 127);
}

// The client buffer filled the way the connection fills it, piece by
// piece, looking for the head's end after each piece. The size of each
// piece comes from the byte it starts with, so the fuzzer steers the cuts.
size_t HeadEndInPieces(std::string_view stream) {
  std::array<char, qv::kMaxRequestHead> buffer;
  size_t count = 0, pos = 0;
  while (pos < stream.size() && count < buffer.size()) {
    const size_t piece = std::min({size_t{1} + static_cast<uint8_t>(stream[pos]) % 61, stream.size() - pos,
                                   buffer.size() - count});
    std::memcpy(buffer.data() + count, stream.data() + pos, piece);
    count += piece;
    pos += piece;
    const size_t end = qv::NextLine(std::string_view(buffer.data(), count));
    if (end != std::string_view::npos) return end;
  }
  return std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), std::min(size, qv::kMaxRequestHead));
  const size_t end = qv::NextLine(in);
  Check(end == std::string_view::npos || end <= in.size());
  Check(HeadEndInPieces(in) == end);
  if (end != std::string_view::npos) CheckHead(in.substr(0, end), in.size() % 2);
  return 0;
}
