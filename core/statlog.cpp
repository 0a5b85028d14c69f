/*
 * Reads the daily logs back: day numbers in the window's count from 30 December 1899 convert to
 * and from civil dates and local seconds, and a day maps to its log path. LineReader cuts LF-ended
 * lines out of any byte source, such as LogFile::Read. SplitLogFields and the Parse functions then
 * turn a line into field views. OverlapOf, ShareOf and AddTo apportion a record's counters over a
 * span and sum them, saturating instead of overflowing. The parsed records hold views into the
 * line they were given, so with LineReader they last only until its next Next call.
 */
#include "core/statlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/config/config_values.h"
#include "core/logs.h"
#include "core/timeutil.h"
#include "platform/clock.h"

namespace qv::statlog {
namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// Rounds toward negative infinity, so FloorDiv(-1, 86400) is -1 where plain division gives 0, and
// a moment before the epoch lands on the day before; b must not be 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Local seconds at the start of a day.
int64_t LocalSecondsOf(int64_t day) { return LocalDayStart(day - kUnixEpochDay); }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Saturates ShareOf's 128-bit quotient to the int64_t range.
int64_t Clamp128(__int128 v) {
  if (v > kInt64Max) return kInt64Max;
  if (v < kInt64Min) return kInt64Min;
  return static_cast<int64_t>(v);
}

}  // namespace

// Shifts DaysFromCivil's count from 1970 into the window's count, so {1970, 1, 1} gives 0 + 25569
// = 25569.
int64_t DayOf(const Date& d) { return DaysFromCivil(d.Year, d.Month, d.Day) + kUnixEpochDay; }

Date DateOf(int64_t day) {
  // The inverse of DaysFromCivil: adding 719468 puts z = 0 on 1 March 0000, so each leap day is
  // the last day of its shifted year; day 25569 gives z 719468, era 4, doe 135080, yoe 369, doy
  // 306, mp 10, which is 1 January 1970.
  const int64_t z = day - kUnixEpochDay + 719468;
  // FloorDiv so that days before year 0 still get an era whose doe lies in 0..146096.
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Removes the leap days of the 4-, 100- and 400-year cycles, so yoe lies in 0..399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March (0..11) by the 153-days-per-five-months pattern of month lengths.
  const int64_t mp = (5 * doy + 2) / 153;
  Date r;
  r.Day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  r.Month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February count as months 11 and 12 of the shifted year, so they belong to the next
  // civil year.
  r.Year = static_cast<int>(yoe + era * 400 + (r.Month <= 2));
  return r;
}

// FloorDiv so that negative local seconds map to the earlier day, not to the epoch day.
int64_t DayOfLocalSeconds(int64_t local) { return FloorDiv(local, 86400) + kUnixEpochDay; }

int64_t Today() { return DayOfLocalSeconds(LocalNow()); }

Moment MomentOf(double dateTime) {
  static const int64_t kFirst = DayOf({1900, 1, 1}) * kMsPerDay;
  static const int64_t kLast = (DayOf({9999, 12, 31}) + 1) * kMsPerDay - 1;
  int64_t ms = kFirst;
  // Clamping is tested in days before llround, so a huge value or infinity is never converted; NaN
  // fails both tests and keeps kFirst. For example, 25569.5 gives ms 2,209,204,800,000, so Day
  // 25569 and Ms 43,200,000 (noon).
  if (dateTime >= static_cast<double>(kLast) / kMsPerDay)
    ms = kLast;
  else if (dateTime > static_cast<double>(kFirst) / kMsPerDay)
    ms = std::llround(dateTime * kMsPerDay);
  Moment m;
  // Ms ends in 0..kMsPerDay-1 because the day is floored.
  m.Day = FloorDiv(ms, kMsPerDay);
  m.Ms = ms - m.Day * kMsPerDay;
  return m;
}

double DateTimeOf(int64_t day, int64_t ms) {
  return static_cast<double>(day) + static_cast<double>(ms) / kMsPerDay;
}

// The file name is built from the local seconds at the start of that day.
std::string RequestLogPath(int64_t day) { return LogDir() + "/" + RequestLogName(LocalSecondsOf(day)); }
std::string SessionLogPath(int64_t day) { return LogDir() + "/" + SessionLogName(LocalSecondsOf(day)); }

int64_t FileSize(const std::string& path) {
  struct stat s {};
  // A directory, a device or a failed stat reads the same as an empty file.
  if (::stat(path.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) return 0;
  return static_cast<int64_t>(s.st_size);
}

// ---- lines -------------------------------------------------------------------

LineReader::LineReader(ReadFn read, std::function<void(size_t)> onBlock, size_t maxLine)
    : read_(std::move(read)),
      onBlock_(std::move(onBlock)),
      maxLine_(std::max<size_t>(maxLine, 2)),
      buf_(std::min(kReadBlock, maxLine_)) {}

bool LineReader::Next(std::string_view& line) {
  for (;;) {
    // Only the bytes not searched before are searched, so a long line delivered over many reads is
    // searched once.
    if (scanned_ < end_) {
      const void* lf = std::memchr(buf_.data() + scanned_, '\n', end_ - scanned_);
      if (lf) {
        const size_t pos = static_cast<size_t>(static_cast<const char*>(lf) - buf_.data());
        const size_t from = begin_;
        // Both marks move past the LF; the view returned excludes the LF but keeps any CR.
        begin_ = scanned_ = pos + 1;
        // In skipping mode the bytes before this LF are the tail of an over-long line, so they are
        // dropped and nothing is returned.
        if (skipping_) {
          skipping_ = false;  // the end of the over-long line
          continue;
        }
        line = std::string_view(buf_.data() + from, pos - from);
        return true;
      }
      scanned_ = end_;
    }
    // eof_ is set only after a read returns 0; any bytes left in [begin_, end_) were never ended
    // by an LF and are not returned.
    if (eof_) return false;
    if (begin_ > 0) {
      // Moving the unread part to the front overwrites the bytes of the line returned by the
      // previous call.
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      scanned_ = end_;
      begin_ = 0;
    }
    // Reaching here, begin_ is 0 and scanned_ equals end_, so a full buffer holds no LF. It
    // doubles from kReadBlock (8192, 16384, ...) up to maxLine_, and only then skipping starts.
    if (end_ == buf_.size()) {
      if (skipping_ || buf_.size() >= maxLine_) {
        // No LF within the longest line: drop what we have of it and read
        // on to its end.
        skipping_ = true;
        // The part of the over-long line held so far is discarded, and reading goes on until its
        // LF.
        end_ = scanned_ = 0;
      } else {
        buf_.resize(std::min(buf_.size() * 2, maxLine_));
      }
    }
    // Each read asks for at most kReadBlock bytes, even when the buffer has more room.
    const size_t n = read_(buf_.data() + end_, std::min(kReadBlock, buf_.size() - end_));
    if (n == 0) {
      eof_ = true;
      // LogFile::Read also returns 0 on an error, so an error ends the lines like an end of file.
      return false;
    }
    if (onBlock_) onBlock_(n);
    end_ += n;
  }
}

LogFile::LogFile(const std::string& path) {
  // Non-blocking, so a FIFO of that name cannot hold the reader.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // A failed open leaves fd_ at -1, after which Read and Size return 0.
  if (fd_ < 0) return;
  struct stat s {};
  // Only a regular file is kept open; anything else is closed again at once.
  if (::fstat(fd_, &s) != 0 || !S_ISREG(s.st_mode)) {
    ::close(fd_);
    fd_ = -1;
  }
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t LogFile::Size() const {
  struct stat s {};
  // fstat on the open descriptor reports the size now, including what others have appended since
  // the open.
  return fd_ >= 0 && ::fstat(fd_, &s) == 0 ? static_cast<int64_t>(s.st_size) : 0;
}

size_t LogFile::Read(char* buf, size_t room) {
  if (fd_ < 0) return 0;
  for (;;) {
    // A read interrupted by a signal is retried; any other failure returns 0.
    const ssize_t n = ::read(fd_, buf, room);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return 0;
  }
}

// ---- fields ------------------------------------------------------------------

void SplitLogFields(std::string_view line, std::string_view* fields, size_t count) {
  // Text after the first CR or LF takes no part in the fields.
  const size_t eol = line.find_first_of("\r\n");
  if (eol != std::string_view::npos) line = line.substr(0, eol);
  size_t pos = 0;
  for (size_t i = 0; i < count; ++i) {
    // pos goes past the line's end only after a field that had no comma, so later fields are
    // empty. For example, "a," with count 3 gives "a", "" and "". Trailing blanks stay in a field.
    if (pos > line.size()) {
      fields[i] = {};
      continue;
    }
    size_t start = pos;
    while (start < line.size() && IsBlank(line[start])) ++start;
    size_t comma = line.find(',', start);
    const size_t end = comma == std::string_view::npos ? line.size() : comma;
    fields[i] = line.substr(start, end - start);
    pos = comma == std::string_view::npos ? line.size() + 1 : comma + 1;
  }
}

int64_t LogNumber(std::string_view field) { return AtoI64(field); }

int64_t LogTimeOfDay(std::string_view field) {
  while (!field.empty() && IsBlank(field.back())) field.remove_suffix(1);
  int parts[3] = {0, 0, 0};
  int count = 0;
  size_t i = 0;
  for (;;) {
    int digits = 0;
    int v = 0;
    // Each part takes at most two digits, so a third digit then fails the ':' test. For example,
    // "9:05:30" gives 32,730,000 ms, and "12:3" gives 43,380,000.
    while (i < field.size() && field[i] >= '0' && field[i] <= '9' && digits < 2) {
      v = v * 10 + (field[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0) return 0;
    parts[count++] = v;
    if (i == field.size()) break;
    // A fourth part, or any character but ':' after a part, makes the whole field unreadable.
    if (field[i] != ':' || count == 3) return 0;
    ++i;
  }
  // A single part such as "5" gives 0. So does "0:00", the same value as an unreadable field.
  if (count < 2 || parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return 0;
  return (parts[0] * 3600LL + parts[1] * 60LL + parts[2]) * 1000;
}

SessionRecord ParseSessionLine(std::string_view line) {
  std::string_view f[10];
  SplitLogFields(line, f, std::size(f));
  SessionRecord r;
  // The views point into `line`; fields 0, 2 and 3 are not used.
  r.Login = f[1];
  r.StartMs = LogTimeOfDay(f[4]);
  r.C.TimeMs = LogNumber(f[5]);
  r.C.BytesIn = LogNumber(f[6]);
  r.C.BytesOut = LogNumber(f[7]);
  r.C.Money = LogNumber(f[8]);
  r.C.MoneyNat = LogNumber(f[9]);
  return r;
}

RequestRecord ParseRequestLine(std::string_view line) {
  std::string_view f[11];
  SplitLogFields(line, f, std::size(f));
  RequestRecord r;
  // Fields 0, 1, 3 and 4 are not used; the views point into `line`.
  r.Login = f[2];
  r.StartMs = LogTimeOfDay(f[5]);
  r.Host = f[6];
  r.DurationMs = LogNumber(f[7]);
  r.BytesIn = LogNumber(f[8]);
  r.BytesOut = LogNumber(f[9]);
  r.Url = f[10];
  return r;
}

// ---- spans -------------------------------------------------------------------

Overlap OverlapOf(int64_t start, int64_t duration, int64_t lo, int64_t hi) {
  Overlap o;
  // The test is half-open, so a start exactly at hi belongs to the next span.
  if (duration <= 0) {
    o.In = start >= lo && start < hi;
    o.Ms = o.In ? duration : 0;
    return o;
  }
  int64_t end;
  // A record whose end would overflow is taken to run to the largest int64_t.
  if (__builtin_add_overflow(start, duration, &end)) end = kInt64Max;
  // For example, start 3,500,000 with duration 200,000 against the hour [3,600,000, 7,200,000)
  // gives a 3,600,000, b 3,700,000 and Ms 100,000.
  const int64_t a = std::max(start, lo);
  const int64_t b = std::min(end, hi);
  if (a < b) {
    o.In = true;
    o.Ms = b - a;
  }
  return o;
}

int64_t ShareOf(int64_t v, int64_t ms, int64_t duration) {
  if (duration <= 0) return v;
  // The 128-bit product cannot overflow. For example, v 1000 bytes, ms 100,000 and duration
  // 200,000 give 500.
  return Clamp128(static_cast<__int128>(v) * ms / duration);
}

void AddTo(int64_t& sum, int64_t v) {
  // An overflow can only go in the direction of v's sign, which picks the end to hold at.
  if (__builtin_add_overflow(sum, v, &sum)) sum = v < 0 ? kInt64Min : kInt64Max;
}

void AddTo(t_counters& sum, const t_counters& v) {
  // Each counter saturates on its own.
  AddTo(sum.TimeMs, v.TimeMs);
  AddTo(sum.BytesIn, v.BytesIn);
  AddTo(sum.BytesOut, v.BytesOut);
  AddTo(sum.Money, v.Money);
  AddTo(sum.MoneyNat, v.MoneyNat);
}

}  // namespace qv::statlog
