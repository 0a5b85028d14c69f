/*
 * Keeps the cache list as records packed back to back in one growable buffer, with two hash maps
 * from URL and from file id to a record's offset, and running totals of the records that still
 * have a URL. Append, Invalidate, Refill and RemoveIf keep the maps and totals in step and set
 * Dirty; RemoveIf rebuilds both with Reindex because compaction moves offsets. FileImage and
 * LoadImage turn the buffer into the saved file and back, and a load is taken only after the sum
 * and every record length have been checked. The free functions name, create, lock and delete
 * object files, and write the list file through a temporary file and a rename.
 */
#include "proxy/cache/cach_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/scan.h"
#include "platform/paths.h"

namespace qv {
namespace {

// Byte offsets within the 256-byte header of the format mark, the eight-byte save time and the
// record sum, as FileImage writes them.
constexpr size_t kOffMark = 80, kOffSavedAt = 84, kOffSum = 92;
// The largest length the 16-bit RecLength field can hold; Append refuses longer records.
constexpr size_t kMaxRecord = 0xFFFF;

// A file is made and locked, or opened and tried, under this lock, so the
// scan never finds a new object file before its writer has locked it.
Mutex g_fileMutex;

// The length of the NUL-terminated text at p within n bytes; n when it has
// no NUL there.
size_t TextLength(const uint8_t* p, size_t n) {
  const void* nul = std::memchr(p, 0, n);
  return nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : n;
}

// The opened flag separates a file that could not be opened from one that opened but is not a
// regular file, so LoadCachList can leave the list clean in the first case and dirty in the
// second. O_NOFOLLOW refuses a symbolic link as the last path element.
bool ReadWholeFile(const std::string& path, std::string& out, bool& opened) {
  opened = false;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  opened = true;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = read(fd, out.data() + got, out.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);  // a short read fails the checks of the image
  }
  close(fd);
  return ok;
}

}  // namespace

std::string_view RecUrl(const uint8_t* rec) {
  // The URL starts right after the fixed part, and its NUL is searched for only within the record,
  // so a record without one yields all of its remaining bytes.
  const size_t room = RecLength(rec) - kCachFixedSize;
  return {reinterpret_cast<const char*>(rec + kCachFixedSize), TextLength(rec + kCachFixedSize, room)};
}

std::string_view RecETag(const uint8_t* rec) {
  // The ETag follows the URL's NUL terminator, hence the +1.
  const size_t url = RecUrl(rec).size() + 1;
  const size_t room = RecLength(rec) - kCachFixedSize - url;
  const uint8_t* p = rec + kCachFixedSize + url;
  return {reinterpret_cast<const char*>(p), TextLength(p, room)};
}

int32_t CachListSum(const uint8_t* data, size_t n) {
  uint32_t sum = 0;
  // Each byte is sign-extended before it is added, so 0xFF adds -1 and 0x7F adds 127; adding in
  // uint32_t wraps modulo 2^32 instead of overflowing a signed int.
  for (size_t i = 0; i < n; ++i) sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(data[i])));
  return static_cast<int32_t>(sum);
}

TCachList::TCachList() { Clear(false); }

void TCachList::Clear(bool dirty) {
  buffer_ = std::make_unique<uint8_t[]>(kCachListMinCapacity);
  capacity_ = kCachListMinCapacity;
  used_ = 0;
  byUrl_.clear();
  byId_.clear();
  validCount_ = validBytes_ = 0;
  Dirty = dirty;
  UsesDirty = false;
}

void TCachList::Reallocate(size_t capacity) {
  auto fresh = std::make_unique<uint8_t[]>(capacity);
  std::memcpy(fresh.get(), buffer_.get(), used_);
  buffer_ = std::move(fresh);
  capacity_ = capacity;
}

uint8_t* TCachList::Reserve(size_t n) {
  // The buffer also grows when the new bytes would fill it exactly: with capacity 16000, used
  // 15990 and n 10, it becomes 15990 + 10 + 1600 = 17600 bytes.
  if (used_ + n >= capacity_) Reallocate(used_ + n + capacity_ / 10);
  uint8_t* p = buffer_.get() + used_;
  // This zeroing is what gives Append's URL and ETag their NUL terminators.
  std::memset(p, 0, n);
  used_ += n;
  return p;
}

uint8_t* TCachList::Find(std::string_view url) {
  // Invalidated records have an empty URL and are not in byUrl_, so an empty URL never matches.
  if (url.empty()) return nullptr;
  const auto it = byUrl_.find(std::string(url));
  return it == byUrl_.end() ? nullptr : buffer_.get() + it->second;
}

uint8_t* TCachList::FindId(int32_t id) {
  const auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : buffer_.get() + it->second;
}

void TCachList::CountRecord(const uint8_t* rec, int sign) {
  // Only records that still have a URL are counted, so callers subtract a record before its URL is
  // emptied or its fixed part rewritten, and add it back afterwards.
  if (RecUrl(rec).empty()) return;
  validCount_ += sign;
  validBytes_ += sign * int64_t{DecodeCachFixed(rec).BodyLength};
}

void TCachList::IndexRecord(size_t offset) {
  const uint8_t* rec = buffer_.get() + offset;
  // The file id sits at byte 2 of the record. emplace leaves an existing entry in place, so each
  // map keeps the first record of an id or URL.
  byId_.emplace(GetLe32(rec + 2), offset);
  const std::string_view url = RecUrl(rec);
  if (!url.empty()) byUrl_.emplace(std::string(url), offset);
}

void TCachList::Reindex() {
  byUrl_.clear();
  byId_.clear();
  validCount_ = validBytes_ = 0;
  // The walk advances by each record's stored length, so it relies on every length being at least
  // a minimal record, as LoadImage checks and Append sets.
  for (size_t off = 0; off < used_; off += RecLength(buffer_.get() + off)) {
    IndexRecord(off);
    CountRecord(buffer_.get() + off, 1);
  }
}

uint8_t* TCachList::Append(const t_cach& fixed, std::string_view url, std::string_view etag) {
  const size_t length = kCachMinRecord + url.size() + etag.size();
  // A NUL inside the URL or ETag would cut it short when it is read back, and an empty URL marks
  // an invalidated record.
  if (url.empty() || length > kMaxRecord || url.find('\0') != std::string_view::npos ||
      etag.find('\0') != std::string_view::npos)
    return nullptr;
  const size_t offset = used_;
  // The offset is taken before Reserve, which may move the buffer; IndexRecord stores offsets, not
  // pointers.
  uint8_t* rec = Reserve(length);
  t_cach e = fixed;
  e.RecLength = static_cast<uint16_t>(length);
  EncodeCachFixed(e, rec);
  std::memcpy(rec + kCachFixedSize, url.data(), url.size());
  // The ETag goes one byte past the end of the URL, so the zeroed byte between them ends the URL.
  std::memcpy(rec + kCachFixedSize + url.size() + 1, etag.data(), etag.size());
  // A newer record of the URL takes the place of the old one in the index.
  const auto it = byUrl_.find(std::string(url));
  if (it != byUrl_.end()) byUrl_.erase(it);
  // Because the old URL entry was erased first, IndexRecord's emplace installs this record for the
  // URL; for a repeated file id, the earlier record stays in byId_.
  IndexRecord(offset);
  CountRecord(rec, 1);
  Dirty = true;
  return rec;
}

void TCachList::Invalidate(uint8_t* rec) {
  const std::string_view url = RecUrl(rec);
  if (url.empty()) return;
  // The record is counted out before its URL is zeroed, since CountRecord ignores records without
  // a URL.
  CountRecord(rec, -1);
  const auto it = byUrl_.find(std::string(url));
  // The entry is erased only when the index points at this record; an older duplicate of the URL
  // was never indexed.
  if (it != byUrl_.end() && buffer_.get() + it->second == rec) byUrl_.erase(it);
  // The record stays in byId_, so DeleteIdleCachFile keeps its file until RemoveIf drops the
  // record.
  std::memset(rec + kCachFixedSize, 0, url.size());
  Dirty = true;
}

void TCachList::Refill(uint8_t* rec, const t_cach& fixed) {
  const int32_t oldId = GetLe32(rec + 2);
  const auto it = byId_.find(oldId);
  // As with the URL in Invalidate, the id entry is removed only when it belongs to this record.
  if (it != byId_.end() && buffer_.get() + it->second == rec) byId_.erase(it);
  t_cach e = fixed;
  // The length is kept because the URL and ETag do not change: the record is rewritten in place,
  // and byUrl_ needs no update.
  e.RecLength = RecLength(rec);
  // Counting the record out and back in moves validBytes_ from the old body length to the new one.
  CountRecord(rec, -1);
  EncodeCachFixed(e, rec);
  CountRecord(rec, 1);
  byId_.emplace(e.FileId, static_cast<size_t>(rec - buffer_.get()));
  Dirty = true;
}

void TCachList::ForEach(const std::function<void(uint8_t* rec)>& fn) {
  // The next offset is read from the record's length after fn returns, so fn must leave RecLength
  // unchanged.
  for (size_t off = 0; off < used_; off += RecLength(buffer_.get() + off)) fn(buffer_.get() + off);
}

size_t TCachList::RemoveIf(const std::function<bool(const uint8_t* rec)>& drop) {
  size_t to = 0, removed = 0;
  // Compacts in place, with to trailing from; memmove is needed because a kept record may overlap
  // its new position. drop always sees each record at its original offset, before any later record
  // is moved.
  for (size_t from = 0; from < used_;) {
    const size_t n = RecLength(buffer_.get() + from);
    if (drop(buffer_.get() + from)) {
      ++removed;
    } else {
      if (to != from) std::memmove(buffer_.get() + to, buffer_.get() + from, n);
      to += n;
    }
    from += n;
  }
  // With nothing removed, the buffer, the maps and Dirty are left untouched.
  if (removed == 0) return 0;
  used_ = to;
  // The offsets of every record after the first removed one have changed, so both maps and the
  // totals are rebuilt.
  Reindex();
  Dirty = true;
  return removed;
}

void TCachList::Shrink() {
  // With capacity 40000 and 10000 used, 10000 + 8000 < 40000, so the buffer drops to max(11000,
  // 16000) = 16000; at 80 % use or more it stays as it is.
  if (capacity_ <= kCachListMinCapacity || used_ + capacity_ / 5 >= capacity_) return;
  Reallocate(std::max(used_ + used_ / 10, kCachListMinCapacity));
}

std::string TCachList::FileImage(double savedAt) const {
  // Header bytes that are not written below stay zero.
  std::string image(kCachListHeaderSize + used_, '\0');
  auto* p = reinterpret_cast<uint8_t*>(image.data());
  std::memcpy(p, kCachListSignature.data(), kCachListSignature.size());
  PutLe32(p + kOffMark, kCachListMark);
  uint64_t bits = 0;
  static_assert(sizeof bits == sizeof savedAt);
  std::memcpy(&bits, &savedAt, sizeof bits);
  // The double's bit pattern is stored little-endian, whatever the host byte order.
  for (int i = 0; i < 8; ++i) p[kOffSavedAt + i] = static_cast<uint8_t>(bits >> (8 * i));
  if (used_) std::memcpy(p + kCachListHeaderSize, buffer_.get(), used_);
  // The sum covers only the records, taken after they have been copied into the image.
  PutLe32(p + kOffSum, CachListSum(p + kCachListHeaderSize, used_));
  return image;
}

bool TCachList::LoadImage(std::string_view image) {
  const auto* p = reinterpret_cast<const uint8_t*>(image.data());
  // n is the size of the record area, and 0 for an image shorter than the header; the mark is read
  // only after the size check has passed.
  const size_t n = image.size() < kCachListHeaderSize ? 0 : image.size() - kCachListHeaderSize;
  bool ok = image.size() >= kCachListHeaderSize && GetLe32(p + kOffMark) == kCachListMark &&
            CachListSum(p + kCachListHeaderSize, n) == GetLe32(p + kOffSum);
  // Every record must hold together: a length that leaves room for its two
  // texts and stays inside the area (a zero length marks a damaged list).
  for (size_t off = 0; ok && off < n;) {
    const uint8_t* rec = p + kCachListHeaderSize + off;
    // With fewer than two bytes left, the length is taken as 0, which fails the next check.
    const size_t len = off + 2 <= n ? GetLe16(rec) : 0;
    if (len < kCachMinRecord || len > n - off) {
      ok = false;
      break;
    }
    const size_t url = TextLength(rec + kCachFixedSize, len - kCachFixedSize);
    // The URL's NUL must leave at least one byte after it, and the ETag's NUL must fall inside the
    // record. For a length of the fixed part + 5 holding "ab", NUL, "x", NUL: url is 2 and 3 < 5;
    // the ETag room is 2, and its length 1 < 2.
    ok = url + 1 < len - kCachFixedSize && TextLength(rec + kCachFixedSize + url + 1, len - kCachFixedSize - url - 1) <
                                                len - kCachFixedSize - url - 1;
    off += len;
  }
  if (!ok) {
    // Marking the list dirty makes the next save replace the damaged file with the empty list.
    Clear(true);
    return false;
  }
  // Cleared first so that a list which had grown starts again from the smallest buffer.
  Clear(false);
  if (n) std::memcpy(Reserve(n), p + kCachListHeaderSize, n);
  Reindex();
  return true;
}

TCachList& CachList() {
  static TCachList* list = new TCachList;  // connections may outlive static destruction
  return *list;
}

std::string CachDir() { return paths::ExeDir() + "/cache"; }

std::string CachFileName(int32_t id) {
  char name[16];
  // Writes eight uppercase hexadecimal digits of the id taken as unsigned, so -1 becomes
  // FFFFFFFF.ch; 16 bytes hold the slash, the digits, the extension and the NUL.
  std::snprintf(name, sizeof name, "/%.8X.ch", static_cast<uint32_t>(id));
  return CachDir() + name;
}

bool ObjectFileId(std::string_view name, int32_t& id) {
  // Four to eleven characters leave one to eight digits, which always fit in 32 bits.
  if (name.size() < 4 || name.size() > 11 || name.substr(name.size() - 3) != ".ch") return false;
  uint32_t v = 0;
  for (const char ch : name.substr(0, name.size() - 3)) {
    const int d = HexDigit(ch);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  id = static_cast<int32_t>(v);
  return true;
}

int64_t NextUnusedCachId() {
  int64_t next = 0;
  DIR* dir = opendir(CachDir().c_str());
  if (!dir) return next;
  while (const dirent* de = readdir(dir)) {
    int32_t id = 0;
    // Ids are compared as unsigned and the result is 64-bit, so FFFFFFFF gives 4294967296 without
    // wrapping.
    if (ObjectFileId(de->d_name, id)) next = std::max<int64_t>(next, int64_t{static_cast<uint32_t>(id)} + 1);
  }
  closedir(dir);
  return next;
}

void DeleteCachFile(int32_t id) { unlink(CachFileName(id).c_str()); }

int CreateCachFile(int32_t id) {
  const std::string path = CachFileName(id);
  Guard lock(g_fileMutex);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  // The exclusive lock is held until the writer closes fd, and it is what DeleteIdleCachFile tests
  // for; when it cannot be had at once, the file is given up.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool DeleteIdleCachFile(const std::string& path, int32_t id, bool named) {
  int fd;
  {
    Guard lock(g_fileMutex);
    // The file is opened only to take the lock; both the lock and fd are held until after the
    // unlink.
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {  // its writer still has it
      close(fd);
      return false;
    }
  }
  // A writer enters its record before it lets the file go, so a record made
  // since the scan looked is seen here.
  bool keep = false;
  // g_fileMutex has already been released here, so it and hMutexCache are never held together.
  if (named) {
    Guard lock(hMutexCache);
    keep = CachList().FindId(id) != nullptr;
  }
  // The unlink happens while the lock is still held, so a CreateCachFile of the same id in the
  // meantime fails its flock.
  const bool deleted = !keep && unlink(path.c_str()) == 0;
  close(fd);
  return deleted;
}

void LoadCachList(TCachList& list, const std::string& folder) {
  std::string image;
  bool opened = false;
  const bool read = ReadWholeFile(folder + "/cache.lst", image, opened);
  // A file that could not be opened, whether missing or not, leaves the list empty and clean.
  if (!opened) {
    list.Clear(false);
    return;
  }
  if (!read) {
    // The file opened but could not be read as a regular file, so the list is emptied and marked
    // dirty.
    list.Clear(true);
    return;
  }
  list.LoadImage(image);
}

bool WriteCachListFile(const std::string& folder, const std::string& image) {
  const std::string path = folder + "/cache.lst";
  const std::string temp = path + ".tmp";
  // The image is written under a temporary name, so the old list stays whole until the rename.
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < image.size()) {
    const ssize_t n = write(fd, image.data() + done, image.size() - done);
    // A write error or a zero-byte write stops the loop; done then falls short, and the save
    // fails.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The data is flushed to disk before the rename, so the renamed file holds the whole image.
  const bool ok = done == image.size() && fdatasync(fd) == 0;
  if (close(fd) != 0 || !ok || rename(temp.c_str(), path.c_str()) != 0) {
    // Any failure removes the temporary file and leaves the old cache.lst as it was.
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace qv
