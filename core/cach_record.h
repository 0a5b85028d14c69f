// One object of the HTTP cache as the cache list holds it, in memory and in
// "cache.lst": a fixed part of 74 bytes, then the URL and the ETag, each
// ended by a NUL. Little-endian, no padding. The layout is a stored file
// format: a cache folder must survive upgrades, so it never changes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

// The fixed part. Times are UTC seconds since 1970.
struct t_cach {
  uint16_t RecLength = 0;    // the whole record: 76 + URL + ETag; 0 marks a damaged list
  int32_t FileId = 0;        // object file "%.8X.ch"
  int32_t LastUse = 0;       // last store or use; eviction order
  int32_t Stored = 0;        // stored or last revalidated
  int32_t Date = -1;         // the answer's Date, -1 = none
  int32_t Age = -1;          // the answer's Age, -1 = none
  int32_t MaxAge = -1;       // the answer's max-age, -1 = none
  int32_t Expires = -1;      // the answer's Expires, -1 = none
  int32_t LastModified = 0;  // the answer's Last-Modified, 0 = none
  uint8_t MustRevalidate = 0;
  uint16_t HeaderLength = 0;  // the stored head at the start of the object file
  uint8_t Touched = 0;        // set whenever the object is stored, served or revalidated
  int32_t FileSize = -1;      // as the cache thread last found it; -1 = not seen
  int32_t BodyLength = 0;
};

inline constexpr size_t kCachFixedSize = 74;
// A record with an empty URL and no ETag.
inline constexpr size_t kCachMinRecord = kCachFixedSize + 2;

// The 74 bytes of the fixed part (the reserved bytes zero).
void EncodeCachFixed(const t_cach& e, uint8_t* out);
t_cach DecodeCachFixed(const uint8_t* in);

// Little-endian fields at any offset.
int32_t GetLe32(const uint8_t* p);
void PutLe32(uint8_t* p, int32_t v);
uint16_t GetLe16(const uint8_t* p);
void PutLe16(uint8_t* p, uint16_t v);

// A 64-bit time or size held to the 32-bit range of a record field.
int32_t ClampI32(int64_t v);

}  // namespace qv
