// The log line readers on arbitrary bytes: the lines must not depend on how
// the file arrives in blocks, and every field read and every split of a
// record over the hours must stay within its bounds.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/statlog.h"

namespace {

using namespace qv::statlog;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Reads the whole text through a LineReader whose source hands out at most chunk bytes per call,
// so two calls with different chunks show whether the lines depend on where the blocks end.
std::vector<std::string> Lines(const std::string& data, size_t chunk) {
  size_t pos = 0;
  LineReader reader([&](char* buf, size_t room) {
    // Bounded by the reader's room, the chunk and what is left, so pos never passes the end; e.g.
    // 10 bytes with chunk 4 arrive as 4, 4, 2, then 0.
    const size_t n = std::min({room, chunk, data.size() - pos});
    std::memcpy(buf, data.data() + pos, n);
    pos += n;
    return n;
  });
  std::vector<std::string> lines;
  std::string_view line;
  while (reader.Next(line)) lines.emplace_back(line);
  return lines;
}

// Negating INT64_MIN would overflow, so it maps to INT64_MAX and magnitudes compare without that
// overflow.
int64_t Abs(int64_t v) { return v == INT64_MIN ? INT64_MAX : (v < 0 ? -v : v); }

// Splits one record over the day's 24 hours and checks the overlaps and shares: with a positive
// duration each overlap lies in (0, kMsPerHour] and their sum never exceeds the duration;
// otherwise at most one hour may claim the record.
void CheckSplit(int64_t start, int64_t duration, int64_t value) {
  int64_t msSum = 0;
  int spans = 0;
  for (int h = 0; h < 24; ++h) {
    const Overlap o = OverlapOf(start, duration, h * kMsPerHour, (h + 1) * kMsPerHour);
    if (!o.In) continue;
    ++spans;
    AddTo(msSum, o.Ms);
    // Whatever rounding ShareOf uses, no hour's part may exceed the whole value in magnitude.
    const int64_t part = ShareOf(value, o.Ms, duration);
    Check(Abs(part) <= Abs(value));
    if (duration > 0) Check(o.Ms > 0 && o.Ms <= kMsPerHour);
  }
  if (duration > 0) Check(msSum <= duration);
  else Check(spans <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Taken first, so the rest of the input is the file itself; chunk lies in 1 to kReadBlock.
  const size_t chunk = in.ConsumeIntegralInRange<size_t>(1, kReadBlock);
  const std::string file = in.ConsumeRemainingBytesAsString();

  // Lines read in whole blocks are the reference that the fuzzer's cut must match.
  const std::vector<std::string> lines = Lines(file, kReadBlock);
  Check(Lines(file, chunk) == lines);
  for (const std::string& line : lines) {
    Check(line.size() < kMaxLine && line.find('\n') == std::string::npos);
    const SessionRecord s = ParseSessionLine(line);
    const RequestRecord r = ParseRequestLine(line);
    for (std::string_view f : {s.Login, r.Login, r.Host, r.Url})
      Check(f.find_first_of("\r\n,") == std::string_view::npos);
    // Start times must lie within one day, which CheckSplit's 24 hours cover.
    Check(s.StartMs >= 0 && s.StartMs < kMsPerDay && r.StartMs >= 0 && r.StartMs < kMsPerDay);
    CheckSplit(s.StartMs, s.C.TimeMs, s.C.BytesIn);
    CheckSplit(r.StartMs, r.DurationMs, r.BytesOut);
  }
  return 0;
}
