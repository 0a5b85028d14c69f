#include "main/pages/cache/cache_rows.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/accounting.h"
#include "core/cache_traffic.h"
#include "core/config/config_values.h"
#include "core/strings.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "proxy/cache/cach_list.h"

namespace qv {
namespace {

constexpr size_t kMaxViewUrl = 260;
constexpr std::string_view kViewPrefix = "~view";

// Types a desktop viewer shows as documents; none of them runs as a program.
constexpr std::string_view kDocumentTypes[] = {
    "htm", "html", "txt", "css", "xml", "json", "csv", "pdf", "rtf", "png", "jpg", "jpeg", "gif", "bmp", "ico",
    "webp", "tif", "tiff", "mp3", "mp4", "m4a", "ogg", "oga", "ogv", "webm", "wav", "avi", "mpg", "mpeg", "flac",
    "zip", "gz", "tgz", "tar", "tar.gz", "bz2", "xz", "7z", "rar", "doc", "docx", "xls", "xlsx", "ppt", "pptx",
    "odt", "ods", "odp", "djvu", "epub"};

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

void DeleteOldViewFiles(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.substr(0, kViewPrefix.size() + 1) == "~view.") unlink((dir + "/" + std::string(name)).c_str());
  }
  closedir(d);
}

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

std::vector<CacheRow> CopyCacheList() {
  std::unique_ptr<uint8_t[]> copy;
  size_t size = 0;
  {
    Guard lock(hMutexCache);
    size = CachList().Used();
    copy = std::make_unique<uint8_t[]>(std::max<size_t>(size, 1));
    if (size) std::memcpy(copy.get(), CachList().Data(), size);
  }
  std::vector<CacheRow> rows;
  for (size_t off = 0; off + kCachMinRecord <= size;) {
    const uint8_t* rec = copy.get() + off;
    const size_t len = RecLength(rec);
    if (len == 0 || off + len > size) break;
    off += len;
    const std::string_view url = RecUrl(rec);
    if (url.empty()) continue;
    const t_cach e = DecodeCachFixed(rec);
    rows.push_back({std::string(url), e.FileId, e.BodyLength, e.Date, e.Stored, e.LastUse, e.Expires});
  }
  return rows;
}

int CompareCacheRows(int col, const CacheRow* a, const CacheRow* b) {
  if (!a || !b) return 0;
  if (col >= 1 && col <= 5) {
    const int64_t d = FieldValue(col, *b) - FieldValue(col, *a);
    if (d != 0) return d < 0 ? -1 : 1;
  }
  const int c = a->Url.compare(b->Url);  // std::string compares as unsigned bytes
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string CacheTimeText(int32_t t) {
  if (t == 0 || t == -1) return "-";
  // Stored as UTC; shown as stored, with no zone shift.
  const time_t when = t;
  struct tm parts {};
  gmtime_r(&when, &parts);
  char text[100];
  return strftime(text, sizeof text, "%d/%m/%y %X", &parts) ? text : "-";
}

std::string CacheCellText(int col, const CacheRow& row) {
  switch (col) {
    case 0: return row.Url;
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
    if (nl + 2 < file.size() + 1 && file.substr(nl + 1, 2) == "\r\n") return file.substr(nl + 3);
  }
  return std::nullopt;
}

std::optional<std::string> WriteViewFile(const CacheRow& row) {
  const std::string dir = CachDir();
  DeleteOldViewFiles(dir);
  const std::string_view url = std::string_view(row.Url).substr(0, row.Url.find('?'));
  if (url.size() >= kMaxViewUrl) return std::nullopt;
  std::string content;
  if (!ReadFile(CachFileName(row.FileId), content)) return std::nullopt;
  const std::optional<std::string_view> body = StoredBody(content);
  if (!body) return std::nullopt;
  const std::string path = dir + "/" + std::string(kViewPrefix) + ViewExtension(row.Url);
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
  if (!ok) {
    unlink(path.c_str());
    return std::nullopt;
  }
  return path;
}

bool InvalidateCacheUrl(const std::string& url) {
  Guard lock(hMutexCache);
  uint8_t* rec = CachListFind(url);
  if (!rec) return false;
  CachList().Invalidate(rec);  // marks the list dirty too
  return true;
}

std::string CacheTrafficText() {
  const int64_t internet = CacheTraffic.Internet.load(), cache = CacheTraffic.Cache.load();
  std::string text = LoadStr(1190) + FormatTraffic(kUnitMb, false, internet) + LoadStr(1191) +
                     FormatTraffic(kUnitMb, false, cache) + LoadStr(1192);
  if (internet + cache != 0)
    text += " (" + FloatToStr2(static_cast<double>(cache) * 100.0 / static_cast<double>(internet + cache)) + "%)";
  return text;
}

std::string CacheDiskText() {
  int64_t count = 0, bytes = 0;
  {
    Guard lock(hMutexCache);
    count = CachList().ValidCount();
    bytes = CachList().ValidBytes();
  }
  return LoadStr(1193) + std::to_string(count) + "; " + LoadStr(1194) +
         FloatToStr2(static_cast<double>(bytes) / 1048576.0) + LoadStr(1192);
}

}  // namespace qv
