/*
 * Answers the cache's questions from text and record fields alone: which answer headers matter,
 * which head lines the object file keeps, whether an answer may be stored, how fresh a stored copy
 * is, and how a client's conditions are met. ParseAnswerHead walks the head line by line, matching
 * each header against the case-blind prefix table and filling an AnswerHead. JudgeFreshness and
 * JudgeConditionals then work from a decoded record plus the request's directives and conditions.
 */
#include "proxy/cache/cache_rules.h"

#include <climits>

#include "core/scan.h"
#include "core/timeutil.h"
#include "platform/text.h"

namespace qv {
namespace {

// The answer headers the cache reads, as case-blind prefixes.
enum AnswerHeader {
  // The order must match kAnswerHeaders; kOther doubles as the table's length and as the kind of
  // any unmatched header.
  kCacheControl, kDate, kPragma, kAge, kContentLength, kETag, kExpires, kLastModified, kSetCookie, kVary, kOther
};
constexpr std::string_view kAnswerHeaders[] = {
    "cache-control:", "date:", "pragma:", "age:", "content-length:", "etag:", "expires:", "last-modified:", "set-cookie:",
    "vary:",
};

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

// Skips leading blanks and reads digits up to the first non-digit, so "  42;x" gives 42. No
// leading digit gives -1.
int64_t DecimalValue(std::string_view s) {
  s = SkipBlanks(s);
  if (s.empty() || s.front() < '0' || s.front() > '9') return -1;
  int64_t v = 0;
  for (size_t i = 0; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // (INT64_MAX - 9) / 10 is the largest v for which v * 10 + 9 still fits.
    if (v > (INT64_MAX - 9) / 10) return INT64_MAX;  // larger than any limit
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Items match by prefix, so "max-age=60" reaches DirectiveValue with "=60" left. The size check
// ends the loop if NextCsvItem consumed nothing.
void ReadCacheControl(std::string_view value, AnswerHead& a) {
  while (!value.empty()) {
    const size_t before = value.size();
    const std::string item = NextCsvItem(value);
    std::string_view it = item;
    if (SkipPrefix(it, "public")) a.Public = true;
    else if (SkipPrefix(it, "private") || SkipPrefix(it, "no-cache") || SkipPrefix(it, "no-store")) a.NoStore = true;
    else if (SkipPrefix(it, "must-revalidate")) a.Entry.MustRevalidate = 1;
    else if (SkipPrefix(it, "max-age")) a.Entry.MaxAge = DirectiveValue(it);
    if (value.size() == before) break;
  }
}

// Reads the number after the first space, so "HTTP/1.1 304 Not Modified" gives 304. A missing or
// out-of-range number gives 0, which ParseAnswerHead then marks NoStore.
int StatusOf(std::string_view line) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return 0;
  const int64_t v = DecimalValue(line.substr(blank + 1));
  return v < 0 || v > 999 ? 0 : static_cast<int>(v);
}

}  // namespace

// For example, CachLengthMax 2 with KbPerMbValue 1024 gives 2097152 bytes. The negated test also
// turns NaN into 0.
int64_t MaxObjectBytes(const SysSettings& s) {
  const double bytes = s.CachLengthMax * 1024.0 * static_cast<double>(s.KbPerMbValue());
  if (!(bytes > 0)) return 0;
  return bytes >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int64_t>(bytes);
}

// npos is larger than any found offset, so the earlier terminator wins. For example, "HTTP/1.1 200
// OK\r\n\r\nbody" finds CR LF CR LF at 15 and returns 19.
size_t AnswerHeadEnd(std::string_view s) {
  const size_t crlf = s.find("\r\n\r\n");
  const size_t lf = s.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  return crlf < lf ? crlf + 4 : lf + 2;
}

AnswerHead ParseAnswerHead(std::string_view head, bool cachCookie) {
  AnswerHead a;
  a.Http = head.size() >= 4 && text::SameText(head.substr(0, 4), "http");
  bool first = true, keep = true;
  while (!head.empty()) {
    const size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (first) {
      first = false;
      a.Status = StatusOf(line);
      a.Stored.append(line).append("\r\n");
      continue;
    }
    // keep still holds the verdict on the previous header, so a continuation of a dropped Date,
    // Age or Set-Cookie is dropped too.
    if (IsBlank(line.front())) {  // a folded line belongs to the header above
      if (keep) a.Stored.append(line).append("\r\n");
      continue;
    }
    int kind = kOther;
    std::string_view value = line;
    for (int k = 0; k < kOther; ++k) {
      if (SkipPrefix(value, kAnswerHeaders[k])) {
        kind = k;
        break;
      }
    }
    value = SkipBlanks(value);
    keep = kind != kDate && kind != kAge && kind != kSetCookie;
    switch (kind) {
      case kCacheControl: ReadCacheControl(value, a); break;
      case kDate: a.Entry.Date = ClampI32(ParseHttpDate(value)); break;
      case kPragma:
        if (value.size() >= 7 && text::SameText(value.substr(0, 7), "no-cach")) a.NoStore = true;
        break;
      case kAge: a.Entry.Age = ClampI32(DecimalValue(value)); break;
      case kContentLength: a.ContentLength = DecimalValue(value); break;
      case kETag: {
        std::string_view cursor = value;
        a.ETag = NextCsvItem(cursor);
        break;
      }
      case kExpires: {
        // A date that cannot be read ("0", "-1") means already expired.
        const int64_t t = ParseHttpDate(value);
        a.Entry.Expires = t < 0 ? 0 : ClampI32(t);
        break;
      }
      // An unreadable date becomes 0, which JudgeFreshness treats as having no Last-Modified.
      case kLastModified: a.Entry.LastModified = ClampI32(std::max<int64_t>(ParseHttpDate(value), 0)); break;
      case kSetCookie:
        if (!cachCookie) a.NoStore = true;
        break;
      case kVary:
        // The answer differs by request headers the cache list has no key
        // for (a gzip body, another user's page): never kept.
        a.NoStore = true;
        break;
      default: break;
    }
    if (keep) a.Stored.append(line).append("\r\n");
  }
  // Stored ends with the blank line, so its size, including this CR LF, is what becomes
  // HeaderLength.
  a.Stored.append("\r\n");
  if (a.Status != 200) a.NoStore = true;
  return a;
}

// Lifetime comes from the request's max-age, else the stored max-age, else Expires minus BaseDate,
// else a tenth of the time since modification, else one day. With base 10000 and LastModified 9000
// that is 100 s. With LastModified 0 it is 86400, which carries the heuristic warning.
Freshness JudgeFreshness(const t_cach& e, int64_t now, const CacheDirectives& d, bool revalidated) {
  Freshness f;
  f.BaseDate = e.Date != -1 ? e.Date : e.Stored;
  f.Age = std::max<int64_t>(now - e.Stored, 0) + (e.Age != -1 ? e.Age : 0);
  if (revalidated) return f;
  int64_t lifetime;
  if (d.MaxAge != -1) {
    lifetime = d.MaxAge;
  } else if (e.MaxAge != -1) {
    lifetime = e.MaxAge;
  } else if (e.Expires != -1) {
    lifetime = int64_t{e.Expires} - f.BaseDate;
  } else {
    lifetime = e.LastModified > 0 ? static_cast<int64_t>(static_cast<double>(f.BaseDate - e.LastModified) * 0.1) : 86400;
    if (lifetime >= 86400) f.Warning = kWarningHeuristic;
  }
  if (lifetime < 0) lifetime = 0;
  // min-fresh ages the copy, so it must stay fresh that much longer.
  const int64_t age = f.Age + (d.MinFresh != -1 ? d.MinFresh : 0);
  bool anyStaleness = false;
  // must-revalidate ignores max-stale. max-stale=0 accepts a copy however stale it is.
  if (d.MaxStale != -1 && !e.MustRevalidate) {
    f.Warning = kWarningStale;
    anyStaleness = d.MaxStale == 0;
    lifetime += d.MaxStale;
  }
  // Stale only once the age is past the lifetime; a lifetime of 0
  // (max-age=0, an Expires already past) is never fresh, not even in the
  // second the copy was stored.
  f.Fresh = anyStaleness || (lifetime > 0 && lifetime >= age);
  return f;
}

// An If-Match with no matching tag fails with 412. If-None-Match gives 304 on a match, or forces a
// full answer otherwise. If-Modified-Since gives 304 when the copy is no newer, unless a tag
// already forced a full answer. If-Unmodified-Since fails when the copy is newer.
CondAnswer JudgeConditionals(std::string_view storedETag, int64_t lastModified, std::string_view etag,
                             bool noneMatch, int64_t date, bool unmodified) {
  bool notModified = false, modified = false;
  if (!etag.empty()) {
    bool match = etag == "*";
    for (std::string_view cursor = etag; !match && !cursor.empty();) {
      const size_t before = cursor.size();
      match = text::SameText(NextCsvItem(cursor), storedETag);
      // This stops the loop when NextCsvItem consumed nothing.
      if (cursor.size() == before) break;
    }
    if (!noneMatch && !match) return CondAnswer::kPreconditionFailed;
    if (noneMatch) (match ? notModified : modified) = true;
  }
  if (date != -1) {
    if (!unmodified) {
      notModified = date >= lastModified && !modified;
    } else if (date < lastModified) {
      return CondAnswer::kPreconditionFailed;
    }
  }
  return notModified ? CondAnswer::kNotModified : CondAnswer::kServe;
}

}  // namespace qv
