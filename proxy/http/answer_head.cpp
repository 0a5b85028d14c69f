/*
 * Holds back each chunk of an HTTP answer until the head's blank line has arrived, then reads
 * Content-Length and runs the answer's access check before anything is forwarded. CacheState
 * carries the decision between calls.
 */
#include "proxy/http/answer_head.h"

#include <cstdint>
#include <chrono>
#include <thread>

#include "platform/text.h"
#include "proxy/access.h"
#include "proxy/connection.h"

namespace qv {
namespace {

// Where the head's blank line ends; npos while there is none.
size_t HeadEnd(std::string_view s) {
  // Whichever blank line comes first ends the head. A missing one is npos, the largest value, so
  // it never wins. For "A\n\nB\r\n\r\n" lf is 1 and crlf is 4, giving 1+2=3.
  const size_t crlf = s.find("\r\n\r\n");
  const size_t lf = s.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  return crlf < lf ? crlf + 4 : lf + 2;
}

bool StartsWithText(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::SameText(s.substr(0, prefix.size()), prefix);
}

}  // namespace

int64_t AnswerContentLength(std::string_view head) {
  constexpr std::string_view kName = "content-length:";
  // Starting after the first newline skips the status line. A trailing '\r' stays in the line but
  // stops the digit loop.
  size_t pos = head.find('\n');
  while (pos != std::string_view::npos) {
    std::string_view line = head.substr(pos + 1);
    const size_t next = line.find('\n');
    line = line.substr(0, next);
    pos = next == std::string_view::npos ? next : pos + 1 + next;
    // Only the first Content-Length header counts.
    if (!StartsWithText(line, kName)) continue;
    line.remove_prefix(kName.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // A value that does not start with a digit counts as no length.
    if (line.empty() || line.front() < '0' || line.front() > '9') return -1;
    int64_t v = 0;
    for (size_t i = 0; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      // Saturates before v*10+9 could overflow.
      if (v > (INT64_MAX - 9) / 10) return INT64_MAX;  // larger than any limit
      v = v * 10 + (line[i] - '0');
    }
    return v;
  }
  return -1;
}

bool AnswerHeadStep(TProxyThread& c, char* buffer, int32_t& count) {
  if (c.CacheState == -2) {
    count = 0;  // refused: none of the answer goes out
    return false;
  }
  if (c.CacheState != 0) return true;
  const std::string_view chunk(buffer, static_cast<size_t>(count));
  const size_t end = HeadEnd(chunk);
  if (end == std::string_view::npos) {
    // No head end is coming, so the answer is relayed uncached.
    if (c.ServerDone.load() || c.ServerInCount >= static_cast<int32_t>(kIoBufferSize)) {
      c.NoStore = 1;
      c.CacheState = -1;
      return true;
    }
    // The chunk and its count are left as they are and seen again on the next call.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return false;
  }
  if (!StartsWithText(chunk, "http")) {
    c.NoStore = 1;
    c.CacheState = -1;
    return true;
  }
  c.CacheState = 1;
  c.ContentLength = AnswerContentLength(chunk.substr(0, end));
  // A refusal shows up as ServerDone turning on during CheckAccess. Reading it beforehand keeps an
  // earlier server close from being taken for a refusal.
  const bool serverDone = c.ServerDone.load();  // the server may have closed already
  CheckAccess(c, 1);
  if (serverDone || !c.ServerDone.load()) return true;
  c.CacheState = -2;
  c.NoStore = 1;
  count = 0;
  return false;
}

}  // namespace qv
