// The cache list: one variable-length record per cached object (see
// core/cach_record.h), back to back in one byte buffer shared by every
// connection and guarded by hMutexCache, with an index beside it (URL and
// file id to record) so a look-up costs the same with 100 objects or
// 100,000. Saved to and loaded from "cache.lst" in the cache folder: a
// 256-byte header (signature, format mark 280, save time, the signed byte
// sum of the records) and then the records as they stand in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/cach_record.h"
#include "platform/sync.h"

namespace qv {

inline constexpr size_t kCachListMinCapacity = 16000;
inline constexpr size_t kCachListHeaderSize = 256;
inline constexpr int32_t kCachListMark = 280;
inline constexpr std::string_view kCachListSignature = "It is CachList a file for Quorvane V2.8";

// Fields of a record in the buffer.
inline uint16_t RecLength(const uint8_t* rec) { return GetLe16(rec); }
std::string_view RecUrl(const uint8_t* rec);
std::string_view RecETag(const uint8_t* rec);

// Everything here runs with hMutexCache held, unless the list is private to
// its caller (tests, the benchmark).
class TCachList {
 public:
  TCachList();

  // The empty list (16000 bytes), marked dirty or not.
  void Clear(bool dirty);
  // Room for n more bytes at the end of the used part, zeroed; the buffer
  // grows to used + n + a tenth of its capacity when it must. The pointer is
  // good until the next call that may move the buffer.
  uint8_t* Reserve(size_t n);
  // The first record of the URL (exact, case matters), or nullptr.
  uint8_t* Find(std::string_view url);
  // The first record naming the object file, or nullptr.
  uint8_t* FindId(int32_t id);
  // Appends a record; nullptr when the URL and ETag do not fit a record.
  uint8_t* Append(const t_cach& fixed, std::string_view url, std::string_view etag);
  // Empties the record's URL: no look-up finds it any more; the cleaning
  // removes it and the scan then deletes its file.
  void Invalidate(uint8_t* rec);
  // Gives a record the fields of a new object of the same URL and ETag (its
  // old file is then named by nobody).
  void Refill(uint8_t* rec, const t_cach& fixed);
  // Every record in order.
  void ForEach(const std::function<void(uint8_t* rec)>& fn);
  // Removes the records `drop` picks, moving the rest down; their count.
  size_t RemoveIf(const std::function<bool(const uint8_t* rec)>& drop);
  // Gives back room when less than 80 % is used.
  void Shrink();

  // The whole of "cache.lst" with this save time (local, days since 30
  // December 1899).
  std::string FileImage(double savedAt) const;
  // Takes a "cache.lst" image; false, with the list emptied and dirty, when
  // it is damaged (short, wrong mark, wrong sum, a record that does not
  // hold together).
  bool LoadImage(std::string_view image);

  size_t Used() const { return used_; }
  size_t Capacity() const { return capacity_; }
  size_t Count() const { return byId_.size(); }
  // Records with a URL and the sum of their body lengths, kept as records
  // come and go, so the statistics never walk the list.
  int64_t ValidCount() const { return validCount_; }
  int64_t ValidBytes() const { return validBytes_; }
  const uint8_t* Data() const { return buffer_.get(); }
  bool Dirty = false;
  // Only the uses of records (LastUse) changed since the last save.
  bool UsesDirty = false;

 private:
  void Reindex();
  void IndexRecord(size_t offset);
  void Reallocate(size_t capacity);
  void CountRecord(const uint8_t* rec, int sign);

  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  size_t used_ = 0;
  // Offsets of the first record of each URL (valid ones only) and of each id.
  std::unordered_map<std::string, size_t> byUrl_;
  std::unordered_map<int32_t, size_t> byId_;
  int64_t validCount_ = 0;
  int64_t validBytes_ = 0;
};

// The signed byte sum of the records of a "cache.lst" (wrapping like the
// 32-bit field it is stored in).
int32_t CachListSum(const uint8_t* data, size_t n);

// The shared list and its lock. No other lock is taken while it is held.
inline Mutex hMutexCache;
TCachList& CachList();
// The shared list's Reserve and Find (hMutexCache held).
inline uint8_t* CachListReserve(size_t n) { return CachList().Reserve(n); }
inline uint8_t* CachListFind(std::string_view url) { return CachList().Find(url); }

// The cache folder: ExeDir()/cache.
std::string CachDir();
// "<cache folder>/%.8X.ch".
std::string CachFileName(int32_t id);
// The id of an object file name: 1 to 8 hexadecimal digits and ".ch".
// Other names are not the cache's and are left alone.
bool ObjectFileId(std::string_view name, int32_t& id);
// One past the highest id of the object files in the cache folder (ids as
// their names spell them, 0 to FFFFFFFF); 0 when there is none.
int64_t NextUnusedCachId();
// Deletes an object file (no lock needed).
void DeleteCachFile(int32_t id);
// Creates the object file of an id, empty, for writing; while its writer
// holds it open the scan leaves it alone. -1 when it cannot be made.
int CreateCachFile(int32_t id);
// Deletes an object file unless a connection is still writing it and, with
// `named`, unless a record of the shared list names it by then (takes
// hMutexCache for that). True when it was deleted.
bool DeleteIdleCachFile(const std::string& path, int32_t id, bool named);

// "cache.lst" of a folder into a list: a missing or unreadable file leaves
// it empty and clean; a damaged one empty and dirty.
void LoadCachList(TCachList& list, const std::string& folder);
// Writes the image to "cache.lst" in the folder through a temporary file
// and a rename, so a crash never leaves half a list. False when it failed.
bool WriteCachListFile(const std::string& folder, const std::string& image);

}  // namespace qv
