/*
 * Copies the shared cache list under hMutexCache into a private byte buffer and builds rows whose
 * URLs point into that buffer, so the page can draw, sort and search without holding the lock.
 * RankCacheUrls must run on a snapshot's rows before SortCacheRows, whose integer keys use each
 * row's UrlRank in place of its URL. The other functions format cells and the two statistics
 * lines, write an object's body to a view file in the cache folder, and invalidate a live record
 * under the same lock.
 */
#include "main/pages/cache/cache_rows.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <climits>
#include <ctime>
#include <memory>

#include "core/accounting.h"
#include "core/cache_traffic.h"
#include "core/config/config_values.h"
#include "core/logs.h"
#include "core/strings.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "proxy/cache/cach_list.h"

namespace qv {
namespace {

// URLs whose part before any "?" is this long or longer get no view file.
constexpr size_t kMaxViewUrl = 260;
constexpr std::string_view kViewPrefix = "~view";

// Types a desktop viewer shows as documents; none of them runs as a program.
constexpr std::string_view kDocumentTypes[] = {
    "htm", "html", "txt", "css", "xml", "json", "csv", "pdf", "rtf", "png", "jpg", "jpeg", "gif", "bmp", "ico",
    "webp", "tif", "tiff", "mp3", "mp4", "m4a", "ogg", "oga", "ogv", "webm", "wav", "avi", "mpg", "mpeg", "flac",
    "zip", "gz", "tgz", "tar", "tar.gz", "bz2", "xz", "7z", "rar", "doc", "docx", "xls", "xlsx", "ppt", "pptx",
    "odt", "ods", "odp", "djvu", "epub"};

// Columns 1..5 map to a row's fields; column 0 and any other column give 0, so those rows tie on
// value and are ordered by URL.
int64_t FieldValue(int col, const CacheRow& r) {
  switch (col) {
    case 1: return r.BodyLength;
    case 2: return r.Date;
    case 3: return r.Stored;
    case 4: return r.LastUse;
    case 5: return r.Expires;
    default: return 0;
  }
}

// Removes every entry named "~view." plus anything after it; a folder that cannot be opened is
// left alone.
void DeleteOldViewFiles(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.substr(0, kViewPrefix.size() + 1) == "~view.") unlink((dir + "/" + std::string(name)).c_str());
  }
  closedir(d);
}

// Fails when the open fails (including on a symbolic link), the path is not a regular file, or a
// read errors; on failure `out` may already hold part of the file.
bool ReadFile(const std::string& path, std::string& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[65536];
  for (ssize_t n; ok && (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) ok = false;
    else out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

}  // namespace

CacheSnapshot CopyCacheList() {
  CacheSnapshot copy;
  size_t size = 0;
  int64_t valid = 0;
  {
    // Only the byte copy and the two counts happen under the lock; rows are built after it is
    // released.
    Guard lock(hMutexCache);
    size = CachList().Used();
    valid = CachList().ValidCount();
    // Not zero-filled: every byte is copied over at once.
    copy.Bytes.reset(new uint8_t[std::max<size_t>(size, 1)]);
    if (size) std::memcpy(copy.Bytes.get(), CachList().Data(), size);
  }
  copy.Rows.reserve(static_cast<size_t>(valid));
  for (size_t off = 0; off + kCachMinRecord <= size;) {
    const uint8_t* rec = copy.Bytes.get() + off;
    const size_t len = RecLength(rec);
    // A zero length or a record running past the copied bytes ends the walk, since the next
    // record's start cannot be found.
    if (len == 0 || off + len > size) break;
    off += len;
    const std::string_view url = RecUrl(rec);
    // Rows are made only for records that have a URL.
    if (url.empty()) continue;
    const t_cach e = DecodeCachFixed(rec);
    copy.Rows.push_back({url, e.FileId, e.BodyLength, e.Date, e.Stored, e.LastUse, e.Expires});
  }
  return copy;
}

int CompareCacheRows(int col, const CacheRow* a, const CacheRow* b) {
  if (!a || !b) return 0;
  if (col >= 1 && col <= 5) {
    // The difference is b minus a, so larger values sort first: a BodyLength of 500 against 200
    // gives d = -300 and returns -1, placing a first.
    const int64_t d = FieldValue(col, *b) - FieldValue(col, *a);
    if (d != 0) return d < 0 ? -1 : 1;
  }
  const int c = a->Url.compare(b->Url);  // compares as unsigned bytes
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

namespace {

struct UrlKey {
  uint64_t Bytes;  // eight bytes of the URL from the depth sorted at, the first highest
  CacheRow* Row;
};

// Loads bytes so the first is most significant, making integer order match byte order. For "ab" at
// depth 0 the key is 0x6162000000000000.
uint64_t EightBytes(std::string_view url, size_t depth) {
  if (depth + 8 <= url.size()) {
    uint64_t k;
    std::memcpy(&k, url.data() + depth, 8);
    if constexpr (std::endian::native == std::endian::little) k = __builtin_bswap64(k);
    return k;  // the first byte highest
  }
  // A URL never holds NUL: its end compares below every byte.
  uint64_t k = 0;
  for (size_t i = depth; i < depth + 8; ++i) k = k << 8 | (i < url.size() ? static_cast<unsigned char>(url[i]) : 0);
  return k;
}

// Sorts rows whose URLs agree in their first `depth` bytes. URLs of a cache
// share long starts (a host and a path), which comparisons of whole URLs
// read again and again: here the range's common start is skipped and the
// rest sorted eight bytes at a time, as integers.
void SortUrlsFrom(UrlKey* a, size_t n, size_t depth) {
  // Small ranges are sorted directly on the URL suffixes.
  constexpr size_t kFew = 32;
  if (n < kFew) {
    std::sort(a, a + n, [depth](const UrlKey& x, const UrlKey& y) {
      return x.Row->Url.substr(std::min(depth, x.Row->Url.size())) < y.Row->Url.substr(std::min(depth, y.Row->Url.size()));
    });
    return;
  }
  const std::string_view first = a[0].Row->Url;
  // Starts with the rest of the first URL and shrinks to the prefix that every URL in the range
  // shares.
  size_t common = first.size() - depth;
  for (size_t i = 1; i < n && common > 0; ++i) {
    const std::string_view url = a[i].Row->Url.substr(depth);
    if (url.size() >= common && std::memcmp(url.data(), first.data() + depth, common) == 0) continue;
    const auto end = url.begin() + static_cast<ptrdiff_t>(std::min(common, url.size()));
    common = static_cast<size_t>(std::mismatch(url.begin(), end, first.begin() + static_cast<ptrdiff_t>(depth)).first -
                                 url.begin());
  }
  depth += common;
  for (size_t i = 0; i < n; ++i) a[i].Bytes = EightBytes(a[i].Row->Url, depth);
  std::sort(a, a + n, [](const UrlKey& x, const UrlKey& y) { return x.Bytes < y.Bytes; });
  for (size_t i = 0, j; i < n; i = j) {
    for (j = i + 1; j < n && a[j].Bytes == a[i].Bytes;) ++j;
    // Equal eight bytes ending before their last are equal URLs.
    if (j - i > 1 && (a[i].Bytes & 0xFF) != 0) SortUrlsFrom(a + i, j - i, depth + 8);
  }
}

}  // namespace

void RankCacheUrls(std::vector<CacheRow>& rows) {
  std::vector<UrlKey> byUrl(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) byUrl[i].Row = &rows[i];
  SortUrlsFrom(byUrl.data(), byUrl.size(), 0);
  uint32_t rank = 0;
  for (size_t i = 0; i < byUrl.size(); ++i) {
    // Equal URLs share a rank: "a", "a", "b" become 0, 0, 1.
    if (i > 0 && byUrl[i].Row->Url != byUrl[i - 1].Row->Url) ++rank;
    byUrl[i].Row->UrlRank = rank;
  }
}

void SortCacheRows(int col, std::vector<void*>& rows) {
  // Larger values first: the key holds the value's distance below the
  // largest int32; the rank below it breaks ties as the URL would.
  std::vector<std::pair<uint64_t, void*>> keyed(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = *static_cast<const CacheRow*>(rows[i]);
    // A BodyLength of 200 gives 2147483447 and 100 gives 2147483547, so 200 sorts first. -1 still
    // fits in the upper 32 bits. Column 0 uses 0 here, leaving pure rank order.
    const uint64_t high = col >= 1 && col <= 5 ? static_cast<uint64_t>(int64_t{INT32_MAX} - FieldValue(col, r)) : 0;
    keyed[i] = {high << 32 | r.UrlRank, rows[i]};
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = keyed[i].second;
}

std::string CacheTimeText(int32_t t) {
  if (t == 0 || t == -1) return "-";
  // Stored as UTC; shown as stored, with no zone shift.
  const time_t when = t;
  struct tm parts {};
  gmtime_r(&when, &parts);
  char text[100];
  // If strftime produces nothing, the cell shows "-".
  return strftime(text, sizeof text, "%d/%m/%y %X", &parts) ? text : "-";
}

std::string CacheCellText(int col, const CacheRow& row) {
  switch (col) {
    case 0: return text::PeerText(MaskUrlPassword(row.Url));
    case 1: return std::to_string(row.BodyLength);
    case 2: return CacheTimeText(row.Date);
    case 3: return CacheTimeText(row.Stored);
    case 4: return CacheTimeText(row.LastUse);
    case 5: return CacheTimeText(row.Expires);
    default: return {};
  }
}

std::string ViewExtension(std::string_view url) {
  url = url.substr(0, url.find('?'));
  const size_t slash = url.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  const size_t dot = last.find('.');
  if (dot == std::string_view::npos) return ".bin";
  const std::string ext = text::LowerCase(last.substr(dot + 1));
  for (std::string_view known : kDocumentTypes)
    if (ext == known) return "." + ext;
  return ".bin";
}

std::optional<std::string_view> StoredBody(std::string_view file) {
  for (size_t nl = file.find('\n'); nl != std::string_view::npos; nl = file.find('\n', nl + 1)) {
    if (nl + 1 < file.size() && file[nl + 1] == '\n') return file.substr(nl + 2);
    // For "H: v\r\n\r\nBODY" the first newline is at 5, followed by "\r\n", so the body starts at
    // 8 ("BODY").
    if (nl + 2 < file.size() + 1 && file.substr(nl + 1, 2) == "\r\n") return file.substr(nl + 3);
  }
  return std::nullopt;
}

std::optional<std::string> WriteViewFile(const CacheRow& row) {
  const std::string dir = CachDir();
  // Clearing old view files first lets the exclusive create below succeed with the same name each
  // time.
  DeleteOldViewFiles(dir);
  const std::string_view url = std::string_view(row.Url).substr(0, row.Url.find('?'));
  if (url.size() >= kMaxViewUrl) return std::nullopt;
  std::string content;
  if (!ReadFile(CachFileName(row.FileId), content)) return std::nullopt;
  const std::optional<std::string_view> body = StoredBody(content);
  if (!body) return std::nullopt;
  const std::string path = dir + "/" + std::string(kViewPrefix) + ViewExtension(row.Url);
  // O_EXCL with O_NOFOLLOW fails rather than writing through an existing entry at this path.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  size_t done = 0;
  while (done < body->size()) {
    const ssize_t n = write(fd, body->data() + done, body->size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == body->size();
  close(fd);
  // A short write leaves no partial view file behind.
  if (!ok) {
    unlink(path.c_str());
    return std::nullopt;
  }
  return path;
}

bool InvalidateCacheUrl(std::string_view url) {
  Guard lock(hMutexCache);
  // The lookup and the invalidation share one hold of the lock, so `rec` cannot be dropped between
  // them.
  uint8_t* rec = CachListFind(url);
  if (!rec) return false;
  CachList().Invalidate(rec);  // marks the list dirty too
  return true;
}

std::string CacheTrafficText() {
  const int64_t internet = CacheTraffic.Internet.load(), cache = CacheTraffic.Cache.load();
  std::string text = LoadStr(1190) + FormatTraffic(kUnitMb, false, internet) + LoadStr(1191) +
                     FormatTraffic(kUnitMb, false, cache) + LoadStr(1192);
  // Skipped when both counters are zero, which would otherwise divide by zero. For example,
  // internet 300 and cache 100 show "(25%)".
  if (internet + cache != 0)
    text += " (" + FloatToStr2(static_cast<double>(cache) * 100.0 / static_cast<double>(internet + cache)) + "%)";
  return text;
}

std::string CacheDiskText() {
  int64_t count = 0, bytes = 0;
  {
    Guard lock(hMutexCache);
    // Both values are read under one lock so they describe the same moment. Bytes are shown in MiB
    // (divided by 1048576).
    count = CachList().ValidCount();
    bytes = CachList().ValidBytes();
  }
  return LoadStr(1193) + std::to_string(count) + "; " + LoadStr(1194) +
         FloatToStr2(static_cast<double>(bytes) / 1048576.0) + LoadStr(1192);
}

}  // namespace qv
