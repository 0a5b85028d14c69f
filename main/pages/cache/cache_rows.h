// The cache page's data: a private copy of the cache list taken under
// hMutexCache (the page draws, sorts and searches it without the lock), the
// order of its columns, and the view of an object: its body written to a
// file of its own that the desktop's viewer opens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct CacheRow {
  std::string Url;
  int32_t FileId = 0;
  int32_t BodyLength = 0;
  int32_t Date = -1;
  int32_t Stored = 0;
  int32_t LastUse = 0;
  int32_t Expires = -1;
};

inline constexpr int kCacheColumns = 6;

// The records with a URL, in list order. Only the byte copy is made under
// the lock.
std::vector<CacheRow> CopyCacheList();

// Order of column `col`: columns 1..5 larger values first, then (and for
// column 0) the URLs byte by byte.
int CompareCacheRows(int col, const CacheRow* a, const CacheRow* b);
// The text of a cell.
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
bool InvalidateCacheUrl(const std::string& url);

// The statistics lines.
std::string CacheTrafficText();
std::string CacheDiskText();

}  // namespace qv
