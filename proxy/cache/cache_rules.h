// The cache's rules without sockets or files: what an answer head says and
// whether it may be stored, how fresh a stored copy is at a given moment,
// and how a client's conditions are answered from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/cach_record.h"
#include "core/settings.h"

namespace qv {

// The largest object the cache keeps: CachLengthMax MB, held to what the
// 32-bit fields of a record can name.
int64_t MaxObjectBytes(const SysSettings& s);

// What a complete answer head (up to its blank line) says.
struct AnswerHead {
  bool Http = false;  // it begins with "http"
  int Status = 0;
  // Date, Age, MaxAge, Expires, LastModified, MustRevalidate; the rest as a
  // new record has them.
  t_cach Entry;
  int64_t ContentLength = -1;
  std::string ETag;       // without quotes
  // A status other than 200, private, no-cache, no-store, Pragma no-cache,
  // a cookie, a Vary.
  bool NoStore = false;
  bool Public = false;    // stored even for a request with credentials
  // The head as the object file keeps it: the status and header lines, each
  // with CR LF, without Date, Age and Set-Cookie, then CR LF.
  std::string Stored;
};

// `cachCookie`: an answer that sets a cookie may still be stored (its
// Set-Cookie lines never are).
AnswerHead ParseAnswerHead(std::string_view head, bool cachCookie);

// Where a head's blank line ends; npos while there is none.
size_t AnswerHeadEnd(std::string_view s);

// The request's cache directives, -1 = not given.
struct CacheDirectives {
  int32_t MaxAge = -1, MaxStale = -1, MinFresh = -1;
};

// Warnings a served copy may carry: string numbers.
enum : int { kNoWarning = 0, kWarningStale = 413, kWarningHeuristic = 414 };

struct Freshness {
  bool Fresh = true;
  int64_t Age = 0;       // sent in the Age header
  int64_t BaseDate = 0;  // sent in the Date header
  int Warning = kNoWarning;
};

// A stored copy at UTC second `now`. `revalidated`: the server has just
// confirmed it, so it is fresh without a lifetime.
Freshness JudgeFreshness(const t_cach& e, int64_t now, const CacheDirectives& d, bool revalidated);

enum class CondAnswer { kServe, kNotModified, kPreconditionFailed };

// The client's conditions against a stored copy. `etag` is the request's
// If-Match (or If-None-Match with `noneMatch`) tag; `date` its
// If-Modified-Since (or If-Unmodified-Since with `unmodified`), -1 = none.
CondAnswer JudgeConditionals(std::string_view storedETag, int64_t lastModified, std::string_view etag,
                             bool noneMatch, int64_t date, bool unmodified);

}  // namespace qv
