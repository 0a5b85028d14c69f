// Basic credentials and Base64 on arbitrary bytes: bounded results, nothing
// read past the input, and what was encoded decodes to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "proxy/http/http_request.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // A header value as it came.
  std::string login = "x", password = "y";
  qv::ParseBasicAuth(in, login, password);
  Check(login.size() <= 1023 && password.size() <= 1023);
  Check(login.find('\0') == std::string::npos && password.find('\0') == std::string::npos);

  // The bytes as Base64 text, and as the credentials a client encoded.
  const std::string decoded = qv::Base64Decode(in);
  Check(decoded.size() <= in.size() * 3 / 4);
  Check(qv::Base64Decode(qv::Base64Encode(in)) == in);

  login = "x", password = "y";
  qv::ParseBasicAuth("bAsIc  " + qv::Base64Encode(in), login, password);
  const std::string_view sent = in.substr(0, in.find('\0'));
  const size_t colon = sent.find(':');
  if (colon == std::string_view::npos) {
    Check(login == sent.substr(0, 1023) && password.empty());
  } else {
    Check(login == sent.substr(0, std::min<size_t>(colon, 1023)));
    Check(password == sent.substr(colon + 1, 1023));
  }
  return 0;
}
