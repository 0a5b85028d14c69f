// The cache page's data: a private copy of the cache list taken under
// hMutexCache (the page draws, sorts and searches it without the lock), the
// order of its columns, and the view of an object: its body written to a
// file of its own that the desktop's viewer opens.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct CacheRow {
  std::string_view Url;  // into the copy of the list it came from
  int32_t FileId = 0;
  int32_t BodyLength = 0;
  int32_t Date = -1;
  int32_t Stored = 0;
  int32_t LastUse = 0;
  int32_t Expires = -1;
  uint32_t UrlRank = 0;  // its place in the order by URL (SortCacheRows)
};

inline constexpr int kCacheColumns = 6;

// The page's private copy of the list: the records' bytes and a row for each
// record with a URL, in list order. Only the byte copy is made under the
// lock; the rows' URLs point into it, so a row costs no allocation of its
// own.
struct CacheSnapshot {
  std::unique_ptr<uint8_t[]> Bytes;
  std::vector<CacheRow> Rows;
};
CacheSnapshot CopyCacheList();

// Order of column `col`: columns 1..5 larger values first, then (and for
// column 0) the URLs byte by byte.
int CompareCacheRows(int col, const CacheRow* a, const CacheRow* b);
// Gives every row its UrlRank: one sort by URL per snapshot.
void RankCacheUrls(std::vector<CacheRow>& rows);
// Puts rows (CacheRow pointers) of ranked rows in the order of
// CompareCacheRows for column `col`, by integer keys: the value, then the
// URL's rank instead of the URL.
void SortCacheRows(int col, std::vector<void*>& rows);
// The text of a cell; a URL as the other pages show a client's text: its
// password masked and its control bytes as "\xNN".
std::string CacheCellText(int col, const CacheRow& row);
// A time cell: "-" for 0 and -1, else "dd/mm/yy" and the time.
std::string CacheTimeText(int32_t t);

// The view file's extension: the URL's last segment (before any "?") from
// its first "." on, when that is one of the known document types; else
// ".bin". A program is never made runnable this way.
std::string ViewExtension(std::string_view url);
// The body of a stored object file: after its first empty line; nothing
// when it has none.
std::optional<std::string_view> StoredBody(std::string_view file);
// Writes the body of the object for `url` into "<cache folder>/~view.EXT"
// (old view files deleted first), mode 0600; its path, or nothing when the
// URL is too long or the object cannot be read or the file written.
std::optional<std::string> WriteViewFile(const CacheRow& row);

// Marks the live record of the URL invalid (the cache thread then drops it
// and deletes its file). False when the list no longer holds it.
bool InvalidateCacheUrl(std::string_view url);

// The statistics lines.
std::string CacheTrafficText();
std::string CacheDiskText();

}  // namespace qv
