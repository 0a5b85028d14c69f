// URL decoding on arbitrary bytes: never longer than its input or its
// bound, and a fully escaped text decodes to the bytes it escaped.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/http/http_request.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789aBcDeF";
  std::string out;
  for (const char ch : s) {
    out += '%';
    out += kHex[static_cast<uint8_t>(ch) >> 4];
    out += kHex[static_cast<uint8_t>(ch) & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = qv::UrlDecode(in);
  Check(out.size() <= in.size() && out.size() <= 8192);
  if (in.find_first_of("%+") == std::string_view::npos) Check(out == in.substr(0, 8192));
  Check(qv::UrlDecode(Escape(in)) == in.substr(0, 8192));
  return 0;
}
