// The answer-head reader of the cache's store step on arbitrary bytes: the
// stored head stays within the input's lines, always ends with its blank
// line, and never keeps the lines a stored copy must not replay.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "proxy/cache/cache_rules.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool StartsWith(std::string_view line, std::string_view name) {
  return line.size() >= name.size() && qv::text::SameText(line.substr(0, name.size()), name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool cachCookie = data[0] & 1;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t end = qv::AnswerHeadEnd(in);
  const std::string_view head = end == std::string_view::npos ? in : in.substr(0, end);
  const qv::AnswerHead a = qv::ParseAnswerHead(head, cachCookie);
  Check(a.Stored.size() >= 2 && a.Stored.compare(a.Stored.size() - 2, 2, "\r\n") == 0);
  Check(a.Stored.size() <= head.size() + 2 * (head.size() + 1) + 2);
  Check(a.ETag.size() <= head.size());
  Check(a.Status >= 0 && a.Status <= 999);
  if (a.Status != 200) Check(a.NoStore);
  // No Date, Age or Set-Cookie line is ever kept (the status line aside).
  std::string_view rest = a.Stored;
  bool first = true;
  while (!rest.empty()) {
    const size_t nl = rest.find("\r\n");
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 2);
    if (!first)
      Check(!StartsWith(line, "date:") && !StartsWith(line, "age:") && !StartsWith(line, "set-cookie:"));
    first = false;
  }
  return 0;
}
