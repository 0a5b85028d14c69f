// Reading the daily request and session logs back: their names by day, the
// lines of a file, the fields of a line, and how a record that spans time is
// split over an hour or a window. Nothing here takes a lock or touches the
// shared tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace qv::statlog {

inline constexpr int64_t kMsPerHour = 3'600'000;
inline constexpr int64_t kMsPerDay = 86'400'000;
// Day numbers count from 30 December 1899, as the window's dates do;
// 1 January 1970 is day 25569.
inline constexpr int64_t kUnixEpochDay = 25569;

struct Date {
  int Year = 1899;
  int Month = 12;
  int Day = 30;
};
int64_t DayOf(const Date& d);
Date DateOf(int64_t day);
// The local day of local seconds.
int64_t DayOfLocalSeconds(int64_t local);
// Today by LocalNow().
int64_t Today();

// A date-time of the window (days since 30 December 1899, time of day as
// the fraction) as a day and whole milliseconds of that day, rounded to the
// nearest millisecond. Values outside 1 January 1900 .. 31 December 9999 are
// held at those ends; NaN gives the first.
struct Moment {
  int64_t Day = 0;
  int64_t Ms = 0;
};
Moment MomentOf(double dateTime);
double DateTimeOf(int64_t day, int64_t ms = 0);

// Path of a day's log: ExeDir()/Logging/"dd-mm-yy-Quorvane.log" (requests)
// or ".lgs" (sessions).
std::string RequestLogPath(int64_t day);
std::string SessionLogPath(int64_t day);
// Size of the file, 0 when it is missing.
int64_t FileSize(const std::string& path);

// The size of each read, and of the buffer at first.
inline constexpr size_t kReadBlock = 8192;
// Longest line taken, LF included. The gateway writes none near it (a URL
// of a whole request head with every byte shown as "\xNN" is some 33 KB): a
// longer one is a damaged file, passed over whole, and the lines after it
// are read.
inline constexpr size_t kMaxLine = 16 << 20;

// Splits what `read` delivers into lines ended by LF, reading kReadBlock
// bytes at a time into a buffer that grows to hold the longest line. The
// text before each LF is a line (CR included); a last line without LF is not
// taken.
class LineReader {
 public:
  // Fills the buffer and returns the number of bytes put there; 0 at the end.
  using ReadFn = std::function<size_t(char* buf, size_t room)>;
  // `onBlock` hears of every block read, with its size.
  explicit LineReader(ReadFn read, std::function<void(size_t)> onBlock = {}, size_t maxLine = kMaxLine);
  // The next line; valid until the next call. False at the end.
  bool Next(std::string_view& line);

 private:
  ReadFn read_;
  std::function<void(size_t)> onBlock_;
  const size_t maxLine_;
  std::vector<char> buf_;
  size_t begin_ = 0;    // unread part: [begin_, end_)
  size_t scanned_ = 0;  // [begin_, scanned_) holds no LF
  size_t end_ = 0;
  bool skipping_ = false;  // inside a line longer than maxLine_
  bool eof_ = false;
};

// A log file opened for reading; others may go on appending to it.
class LogFile {
 public:
  explicit LogFile(const std::string& path);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  bool IsOpen() const { return fd_ >= 0; }
  int64_t Size() const;
  // Reads `room` bytes at most; 0 at the end or on an error.
  size_t Read(char* buf, size_t room);

 private:
  int fd_ = -1;
};

// Fields 0..count-1 of a log line: each skips its leading blanks and runs
// to the next "," or the end, whatever its length; the line ends at its
// first CR or LF. Missing fields are empty.
void SplitLogFields(std::string_view line, std::string_view* fields, size_t count);

// A number field: leading digits with a sign, 0 when there are none,
// saturated at the 64-bit range.
int64_t LogNumber(std::string_view field);
// "h:m:s" or "h:m" as milliseconds since midnight; 0 when unreadable.
int64_t LogTimeOfDay(std::string_view field);

// The fields of a session-log line the statistics use.
struct SessionRecord {
  std::string_view Login;  // field 1
  int64_t StartMs = 0;     // field 4
  t_counters C;            // fields 5..9
};
SessionRecord ParseSessionLine(std::string_view line);

// The fields of a request-log line the statistics use.
struct RequestRecord {
  std::string_view Login;  // field 2
  int64_t StartMs = 0;     // field 5
  std::string_view Host;   // field 6
  int64_t DurationMs = 0;  // field 7
  int64_t BytesIn = 0;     // field 8
  int64_t BytesOut = 0;    // field 9
  std::string_view Url;    // field 10
};
RequestRecord ParseRequestLine(std::string_view line);

// How much of a record [start, start + duration) lies in [lo, hi). A record
// of no (or a negative) duration lies whole in the span of its start, with
// Ms = its duration.
struct Overlap {
  bool In = false;
  int64_t Ms = 0;
};
Overlap OverlapOf(int64_t start, int64_t duration, int64_t lo, int64_t hi);
// The part of v that an overlap of ms carries: v * ms / duration, truncated
// toward zero and computed without overflow; v whole when duration <= 0.
int64_t ShareOf(int64_t v, int64_t ms, int64_t duration);
// Adds without overflow, held at the 64-bit range.
void AddTo(int64_t& sum, int64_t v);
void AddTo(t_counters& sum, const t_counters& v);

}  // namespace qv::statlog
