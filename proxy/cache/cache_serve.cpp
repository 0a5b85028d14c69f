#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/accounting.h"
#include "core/cache_traffic.h"
#include "core/records.h"
#include "core/strings.h"
#include "core/timeutil.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "proxy/cache/cach_list.h"
#include "proxy/cache/cache.h"
#include "proxy/cache/cache_rules.h"
#include "proxy/connection.h"

namespace qv {
namespace {

constexpr int kStrNotModified = 403;
constexpr int kStrPreconditionFailed = 409;
// A served object moves through ClientOut in pieces this large.
constexpr size_t kServeChunk = 64 * 1024;

// Offsets of the fields a use of a record changes.
constexpr size_t kOffLastUse = 6, kOffTouched = 37;

void Charge(TProxyThread& c, int64_t n) {
  CacheTraffic.Cache.fetch_add(n);
  if (!c.CacheCharge || !c.Session) return;
  AccountIn(c.Session, n);
  c.RecvBytes.fetch_add(n);  // so the request's log line says what was charged
}

// The rest of the forwarded head, asking the server whether the stored
// copy is still good. False when it does not fit (the request then goes on
// as it is).
bool QueueRevalidation(TProxyThread& c, int32_t lastModified, std::string_view etag) {
  std::string tail = "If-Modified-Since: " + FormatHttpDate(lastModified) + "\r\n";
  if (!etag.empty()) tail += "If-None-Match: \"" + std::string(etag) + "\"\r\n";
  tail += "Connection: close\r\n\r\n";
  if (tail.size() > kIoBufferSize - static_cast<size_t>(c.ServerOutCount)) return false;
  std::memcpy(c.ServerOut.data() + c.ServerOutCount, tail.data(), tail.size());
  c.ServerOutCount += static_cast<int32_t>(tail.size());
  c.ProtoState = 2;
  return true;
}

bool ReadFully(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Queues the stored head with its Date, Age and warning, and opens the body
// for SendFileChunk. False when the object file is missing, or not the
// size its record says (the request then goes to the server).
bool ServeObject(TProxyThread& c, const t_cach& e, const Freshness& f) {
  const int fd = open(CachFileName(e.FileId).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  std::string head(e.HeaderLength, '\0');
  if (fstat(fd, &st) != 0 || st.st_size != int64_t{e.HeaderLength} + e.BodyLength || e.HeaderLength < 2 ||
      !ReadFully(fd, head.data(), head.size())) {
    close(fd);
    return false;
  }
  head.resize(head.size() - 2);
  head += "Date: " + FormatHttpDate(f.BaseDate) + "\r\n";
  head += "Age: " + std::to_string(static_cast<uint32_t>(f.Age)) + "\r\n";
  if (f.Warning != kNoWarning) head += LoadStr(f.Warning);
  head += "\r\n";
  {
    RecursiveGuard lock(Records().hMutexUsers);
    const t_user* u = c.Session ? c.Session->User : nullptr;
    c.CacheCharge = u && u->AddRest.CachTraffic && !c.LocalDest;
  }
  // Room for the whole body of a small object (and one byte more, so its
  // first read already sees the end), for 64 KB of a large one.
  c.ClientOut.reserve(c.ClientOut.size() + head.size() +
                      std::min<size_t>(kServeChunk, static_cast<size_t>(std::max(e.BodyLength, 0)) + 1));
  c.QueueTextToClient(head);
  Charge(c, static_cast<int64_t>(head.size()));
  c.SendFile = fd;
  c.WwwFile = 0;
  return true;
}

}  // namespace

void CacheLookup(TProxyThread& c) {
  if (c.NoCache || c.NoStore) return;
  const std::string url = c.GetUrl();
  const int64_t now = UtcNow();
  const CacheDirectives d{c.ReqMaxAge, c.ReqMaxStale, c.ReqMinFresh};
  t_cach e;
  Freshness f;
  CondAnswer answer;
  {
    Guard lock(hMutexCache);
    uint8_t* rec = CachListFind(url);
    if (!rec) return;
    e = DecodeCachFixed(rec);
    f = JudgeFreshness(e, now, d, c.ProtoState == 3);
    if (!f.Fresh) {
      if (c.ProtoState == 1000) QueueRevalidation(c, e.LastModified, RecETag(rec));
      return;
    }
    PutLe32(rec + kOffLastUse, ClampI32(now));
    rec[kOffTouched] = 1;
    CachList().UsesDirty = true;
    answer = JudgeConditionals(RecETag(rec), e.LastModified, c.ReqETag, c.ReqNoneMatch, c.ReqDate, c.ReqUnmodified);
  }
  if (answer != CondAnswer::kServe) {
    c.QueueTextToClient(LoadStr(answer == CondAnswer::kNotModified ? kStrNotModified : kStrPreconditionFailed));
    c.ServerDone.store(1);
    return;
  }
  ServeObject(c, e, f);
}

void RevalidateStep(TProxyThread& c) {
  const std::string_view in(c.ServerIn.data(), static_cast<size_t>(c.ServerInCount));
  const size_t end = AnswerHeadEnd(in);
  if (end == std::string_view::npos) {
    if (!c.ServerDone.load() && c.ServerInCount < static_cast<int32_t>(kIoBufferSize)) return;
    c.ProtoState = 1000;  // relayed as it is
    c.ForwardToClient(c.ServerIn.data(), c.ServerInCount);
    return;
  }
  c.ProtoState = 1000;
  const AnswerHead a = ParseAnswerHead(in.substr(0, end), true);
  bool refreshed = false;
  if (a.Status == 304) {
    const int64_t now = UtcNow();
    const std::string url = c.GetUrl();
    Guard lock(hMutexCache);
    if (uint8_t* rec = CachListFind(url)) {
      t_cach e = DecodeCachFixed(rec);
      if (a.Entry.Date != -1) e.Date = a.Entry.Date;
      if (a.Entry.Age != -1) e.Age = a.Entry.Age;
      if (a.Entry.Expires != -1) e.Expires = a.Entry.Expires;
      if (a.Entry.LastModified != 0) e.LastModified = a.Entry.LastModified;
      e.Stored = e.LastUse = ClampI32(now);
      e.Touched = 1;
      EncodeCachFixed(e, rec);
      CachList().Dirty = true;
      refreshed = true;
    }
  }
  if (!refreshed) {  // a full answer (or a 304 for a copy gone meanwhile)
    c.ForwardToClient(c.ServerIn.data(), c.ServerInCount);
    return;
  }
  c.ProtoState = 3;
  c.ServerDone.store(1);
  c.ServerInCount = 0;
  CacheLookup(c);
  c.NoStore = 1;
}

void SendFileChunk(TProxyThread& c) {
  if (c.SendFile < 0) return;
  const size_t room = c.ClientOutRoom();
  if (room == 0) return;
  const size_t old = c.ClientOut.size();
  c.ClientOut.resize(old + room);
  ssize_t n;
  do {
    n = read(c.SendFile, c.ClientOut.data() + old, room);
  } while (n < 0 && errno == EINTR);
  c.ClientOut.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  if (n > 0 && !c.WwwFile) Charge(c, n);
  if (n < 0 || static_cast<size_t>(n) < room) {
    close(c.SendFile);
    c.SendFile = -1;
    c.ServerDone.store(1);
  }
}

}  // namespace qv
