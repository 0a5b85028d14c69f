// The HTTP request head parser on arbitrary bytes: it never reads past its
// input, and what it takes from the head can never split a line of the
// request it forwards.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/scan.h"
#include "proxy/http_request.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), std::min(size, qv::kMaxRequestHead));
  const size_t end = qv::NextLine(in);
  qv::HttpRequestHead h;
  if (end != std::string_view::npos && qv::ParseRequestHead(in.substr(0, end), in.size() % 2, h)) {
    Check(!h.Method.empty() && h.Method.size() <= 154 && OneLine(h.Method));
    Check(!h.Host.empty() && h.Host.size() <= 511 && OneLine(h.Host));
    Check(!h.Path.empty() && OneLine(h.Path) && OneLine(h.Url) && h.Url.size() <= 8191);
    Check(h.AuthorizationLine < static_cast<int>(h.Forward.size()));
    for (const std::string& line : h.Forward) Check(OneHeader(line));
  }
  std::string login = "x", password = "y";
  qv::ParseBasicAuth(in, login, password);
  Check(login.size() <= 1023 && password.size() <= 1023);
  Check(qv::UrlDecode(in).size() <= 8192);
  return 0;
}
