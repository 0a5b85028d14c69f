#include "core/cach_record.h"

#include <climits>
#include <cstring>

namespace qv {
namespace {

// Offsets of the fields in a record.
enum : size_t {
  kOffRecLength = 0, kOffFileId = 2, kOffLastUse = 6, kOffStored = 10, kOffDate = 14, kOffAge = 18,
  kOffMaxAge = 22, kOffExpires = 26, kOffLastModified = 30, kOffMustRevalidate = 34, kOffHeaderLength = 35,
  kOffTouched = 37, kOffFileSize = 38, kOffBodyLength = 42,
};

}  // namespace

int32_t GetLe32(const uint8_t* p) {
  const uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  return static_cast<int32_t>(v);
}

void PutLe32(uint8_t* p, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}

uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

int32_t ClampI32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

void EncodeCachFixed(const t_cach& e, uint8_t* out) {
  std::memset(out, 0, kCachFixedSize);
  PutLe16(out + kOffRecLength, e.RecLength);
  PutLe32(out + kOffFileId, e.FileId);
  PutLe32(out + kOffLastUse, e.LastUse);
  PutLe32(out + kOffStored, e.Stored);
  PutLe32(out + kOffDate, e.Date);
  PutLe32(out + kOffAge, e.Age);
  PutLe32(out + kOffMaxAge, e.MaxAge);
  PutLe32(out + kOffExpires, e.Expires);
  PutLe32(out + kOffLastModified, e.LastModified);
  out[kOffMustRevalidate] = e.MustRevalidate;
  PutLe16(out + kOffHeaderLength, e.HeaderLength);
  out[kOffTouched] = e.Touched;
  PutLe32(out + kOffFileSize, e.FileSize);
  PutLe32(out + kOffBodyLength, e.BodyLength);
}

t_cach DecodeCachFixed(const uint8_t* in) {
  t_cach e;
  e.RecLength = GetLe16(in + kOffRecLength);
  e.FileId = GetLe32(in + kOffFileId);
  e.LastUse = GetLe32(in + kOffLastUse);
  e.Stored = GetLe32(in + kOffStored);
  e.Date = GetLe32(in + kOffDate);
  e.Age = GetLe32(in + kOffAge);
  e.MaxAge = GetLe32(in + kOffMaxAge);
  e.Expires = GetLe32(in + kOffExpires);
  e.LastModified = GetLe32(in + kOffLastModified);
  e.MustRevalidate = in[kOffMustRevalidate];
  e.HeaderLength = GetLe16(in + kOffHeaderLength);
  e.Touched = in[kOffTouched];
  e.FileSize = GetLe32(in + kOffFileSize);
  e.BodyLength = GetLe32(in + kOffBodyLength);
  return e;
}

}  // namespace qv
