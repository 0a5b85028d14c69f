#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/config/config_values.h"
#include "core/settings.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "proxy/access.h"
#include "proxy/cache/cach_list.h"
#include "proxy/cache/cache.h"
#include "proxy/cache/cache_rules.h"
#include "proxy/connection.h"

namespace qv {
namespace {

// Object ids are reserved in blocks: "CurIdCach" in the file holds the end of
// the block (the first id not reserved), written before any id of the block
// is handed out, so no id is given twice across a crash and a restart, and
// the file is written once per block rather than once per object.
constexpr int64_t kCachIdBlock = 4096;
// Ids are the 32-bit numbers the object files' names spell: the file holds
// the next one as 0 to 4294967295, and past the last the numbering wraps.
constexpr int64_t kCachIdSpace = int64_t{1} << 32;

struct CachIds {
  std::mutex mutex;
  std::condition_variable extended;
  int64_t next = 0;  // [next, end) reserved and not yet given
  int64_t end = 0;   // as CurIdCach holds it
  bool writing = false;
};
CachIds g_ids;

int32_t FileIdOf(int64_t id) { return static_cast<int32_t>(static_cast<uint32_t>(id)); }

// Writes the end of one more block with the lock let go, so ids still
// reserved go on being handed out meanwhile. A failed write still moves the
// end, as a failed write of each id did: the next block's write retries.
void ReserveCachIds(std::unique_lock<std::mutex>& lock) {
  const int64_t end = g_ids.end + kCachIdBlock;
  g_ids.writing = true;
  lock.unlock();
  WriteSysStr("CurIdCach", std::to_string(end % kCachIdSpace));
  lock.lock();
  g_ids.writing = false;
  g_ids.end = end;
  CurIdCach().store(end);
  g_ids.extended.notify_all();
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The object being written will not be complete: its file goes at once.
void DropObject(TProxyThread& c) {
  if (c.CacheFile < 0) return;
  DeleteCachFile(c.CacheEntry.FileId);
  close(c.CacheFile);
  c.CacheFile = -1;
}

// Body bytes of the answer that are about to go to the client.
void StoreBody(TProxyThread& c, const char* p, int64_t n) {
  c.BodyCount += n;
  // Complete even if the server keeps its connection.
  if (c.ContentLength != -1 && c.BodyCount >= c.ContentLength) {
    c.ServerDone.store(1);
    c.ServerEof = 1;
  }
  if (c.CacheFile < 0 || n == 0) return;
  if (c.CacheEntry.HeaderLength + c.BodyCount > MaxObjectBytes(*Settings()) ||
      !WriteAll(c.CacheFile, p, static_cast<size_t>(n)))
    DropObject(c);
}

// The answer head is whole: what it says, whether it may be stored, and the
// access check of the answer. False when that check refused it.
bool TakeHead(TProxyThread& c, std::string_view head, const char* body, int64_t bodyBytes) {
  const auto settings = Settings();
  AnswerHead a = ParseAnswerHead(head, settings->CachCookie);
  const int64_t now = UtcNow();
  a.Entry.LastUse = a.Entry.Stored = ClampI32(now);
  a.Entry.HeaderLength = static_cast<uint16_t>(std::min<size_t>(a.Stored.size(), UINT16_MAX));
  c.CacheEntry = a.Entry;
  c.ContentLength = a.ContentLength;
  c.RespETag = a.ETag;
  if (a.NoStore) c.NoStore = 1;
  if (a.Public) c.ReqAuthorization = 0;
  const int64_t maxBytes = MaxObjectBytes(*settings);
  const auto headBytes = static_cast<int64_t>(a.Stored.size());
  if ((c.ContentLength != -1 && c.ContentLength > maxBytes - headBytes) || headBytes > maxBytes ||
      headBytes > UINT16_MAX || c.ReqAuthorization)
    c.NoStore = 1;

  const bool serverDone = c.ServerDone.load();  // the server may have closed already
  CheckAccess(c, 1);
  if (!serverDone && c.ServerDone.load()) return false;

  if (!c.NoStore) {
    c.CacheEntry.FileId = TakeCachId();
    c.CacheFile = CreateCachFile(c.CacheEntry.FileId);
    if (c.CacheFile < 0) {
      c.NoStore = 1;
    } else if (!WriteAll(c.CacheFile, a.Stored.data(), a.Stored.size())) {
      DropObject(c);
    }
  }
  c.BodyCount = 0;
  StoreBody(c, body, bodyBytes);
  return true;
}

}  // namespace

int64_t ReadCurIdCach() {
  const std::string value = ReadSysStr("CurIdCach", "");
  const std::string_view digits = TrimBlanks(value);
  if (digits.empty()) return 0;
  int64_t n = 0;
  bool number = true;
  for (const char ch : digits) {
    if (ch < '0' || ch > '9' || n >= kCachIdSpace) {
      number = false;
      break;
    }
    n = n * 10 + (ch - '0');
  }
  if (number && n < kCachIdSpace) return n;
  // Numbering from 0 would give the ids of objects still stored.
  const int64_t next = NextUnusedCachId();
  ReportSkipped(kSystemSection, "CurIdCach",
                "\"" + text::ForTerminal(value) + "\" is no object number (0 to 4294967295): numbering goes on from " +
                    std::to_string(next) + ", past every object file");
  return next;
}

int32_t TakeCachId() {
  std::unique_lock lock(g_ids.mutex);
  // A value stored from the file (a start) begins a new reservation there.
  if (CurIdCach().load() != g_ids.end) g_ids.next = g_ids.end = CurIdCach().load();
  while (g_ids.next >= g_ids.end) {
    if (g_ids.writing) {
      g_ids.extended.wait(lock);
    } else {
      ReserveCachIds(lock);
    }
  }
  const int64_t id = g_ids.next++;
  // The next block is written while the rest of this one is handed out.
  if (!g_ids.writing && g_ids.end - g_ids.next <= kCachIdBlock / 2) ReserveCachIds(lock);
  return FileIdOf(id);
}

namespace {

// `moving` of the chunk's bytes go to the client now; `whole` says no more
// of the answer's head can follow.
bool StoreChunk(TProxyThread& c, const char* buffer, int32_t& count, int64_t moving, bool whole) {
  if (c.CacheState == -2) {
    count = 0;  // refused: none of the answer goes out
    return false;
  }
  if (c.CacheState == 1) {
    StoreBody(c, buffer, moving);
    return true;
  }
  if (c.CacheState != 0) return true;
  const std::string_view chunk(buffer, static_cast<size_t>(count));
  const size_t end = AnswerHeadEnd(chunk);
  if (end == std::string_view::npos) {
    if (whole || c.ServerDone.load() || c.ServerInCount >= static_cast<int32_t>(kIoBufferSize)) {
      c.NoStore = 1;
      c.CacheState = -1;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return false;
  }
  if (chunk.size() < 4 || !text::SameText(chunk.substr(0, 4), "http")) {
    c.NoStore = 1;
    c.CacheState = -1;
    return true;
  }
  if (moving < static_cast<int64_t>(end)) return false;  // the head goes out whole
  c.CacheState = 1;
  if (TakeHead(c, chunk.substr(0, end), buffer + end, moving - static_cast<int64_t>(end))) return true;
  c.CacheState = -2;
  c.NoStore = 1;
  count = 0;
  return false;
}

}  // namespace

bool CacheStoreStep(TProxyThread& c, char* buffer, int32_t& count) {
  // Only what goes to the client now is seen: the rest comes again.
  return StoreChunk(c, buffer, count, std::min<int64_t>(count, static_cast<int64_t>(c.ClientOutRoom())), false);
}

bool CacheStoreText(TProxyThread& c, std::string_view text) {
  auto count = static_cast<int32_t>(text.size());
  return StoreChunk(c, text.data(), count, count, true);
}

void CacheCommit(TProxyThread& c) {
  c.NoStore = 1;
  if (c.CacheFile < 0) return;
  if (c.ContentLength != -1 && c.ContentLength != c.BodyCount) {
    DropObject(c);
    return;
  }
  t_cach e = c.CacheEntry;
  e.Touched = 1;
  e.BodyLength = ClampI32(c.BodyCount);
  e.FileSize = ClampI32(e.HeaderLength + c.BodyCount);  // so a pass under way keeps it
  const std::string url = c.GetUrl();
  bool entered = true;
  {
    Guard lock(hMutexCache);
    TCachList& list = CachList();
    uint8_t* rec = CachListFind(url);
    if (rec && RecETag(rec) == c.RespETag) {
      list.Refill(rec, e);
    } else {
      if (rec) list.Invalidate(rec);
      entered = list.Append(e, url, c.RespETag) != nullptr;
    }
  }
  // The file is let go only now that a record names it: the scan never
  // sees it unnamed and unlocked.
  if (!entered) DeleteCachFile(e.FileId);
  close(c.CacheFile);
  c.CacheFile = -1;
}

}  // namespace qv
