#include "core/logs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <vector>

#include "core/monitor.h"
#include "core/settings.h"
#include "core/timeutil.h"
#include "core/url.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace qv {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Formatted for every line: arithmetic, not gmtime_r (a lock per call).
struct tm BreakDown(int64_t t) { return BreakDownSeconds(t); }

// Two digits of v (0..99) at out; formatted by hand, as every line needs it.
char* TwoDigits(char* out, int v) {
  out[0] = static_cast<char>('0' + v / 10 % 10);
  out[1] = static_cast<char>('0' + v % 10);
  return out + 2;
}

std::string DailyName(int64_t t, const char* extension) {
  const struct tm p = BreakDown(t);
  char buf[9];
  char* at = TwoDigits(buf, p.tm_mday);
  *at++ = '-';
  at = TwoDigits(at, p.tm_mon + 1);
  *at++ = '-';
  at = TwoDigits(at, p.tm_year % 100);
  return std::string(buf, at) + "-Quorvane." + extension;
}

std::string Decimal(int64_t v) { return std::to_string(v); }

// Name, login, address, date and time, then the counters (the money ones
// only in the log line, not on the monitor).
std::string SessionFields(const t_session& s, uint32_t clientIp, int64_t t, bool withMoney) {
  const t_user* u = s.User;
  std::string line = LogField(u ? std::string_view(u->Name) : std::string_view(), true);
  line += ", " + LogField(u ? std::string_view(u->Login) : std::string_view(), true);
  line += ", " + net::FormatAddress(clientIp);
  line += ", " + FormatLogStamp(t);
  const t_counters& c = s.Counters;
  line += ", " + Decimal(c.TimeMs) + ", " + Decimal(c.BytesIn) + ", " + Decimal(c.BytesOut);
  if (withMoney) line += ", " + Decimal(c.Money) + ", " + Decimal(c.MoneyNat);
  return line;
}

// Digits at i, at most 9 of them counted (longer runs saturate and so fail
// the date check); false when there are none.
bool ReadNumber(const std::string& s, size_t& i, int& out) {
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  out = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
    if (out < 100'000'000) out = out * 10 + (s[i] - '0');
  return true;
}

// The day number of a daily log's name, or -1 when the name gives no date.
int64_t DayOfLogName(const std::string& name) {
  int day = 0, month = 0, year = 0;
  size_t i = 0;
  if (!ReadNumber(name, i, day)) return -1;
  ++i;
  if (!ReadNumber(name, i, month)) return -1;
  ++i;
  if (!ReadNumber(name, i, year)) return -1;
  if (month < 1 || month > 12 || day < 1 || day > 31 || year > 7999) return -1;
  struct tm parts {};
  parts.tm_year = 100 + year;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  const time_t at = timegm(&parts);
  // timegm moves 31 April on to 1 May: such a name is no date.
  if (parts.tm_mday != day || parts.tm_mon != month - 1) return -1;
  return LocalDay(static_cast<int64_t>(at));
}

bool IsDailyLogName(const std::string& name) {
  static constexpr std::string_view kLog = "-Quorvane.log", kSessions = "-Quorvane.lgs";
  if (name.empty() || name[0] == '.' || name.size() <= kLog.size()) return false;
  const std::string_view tail = std::string_view(name).substr(name.size() - kLog.size());
  return text::SameText(tail, kLog) || text::SameText(tail, kSessions);
}

}  // namespace

std::string LogDir() { return paths::ExeDir() + "/Logging"; }

std::string RequestLogName(int64_t t) { return DailyName(t, "log"); }
std::string SessionLogName(int64_t t) { return DailyName(t, "lgs"); }

int64_t LocalDay(int64_t t) { return t >= 0 ? t / kSecondsPerDay : (t - (kSecondsPerDay - 1)) / kSecondsPerDay; }
int64_t LocalDayStart(int64_t day) { return day * kSecondsPerDay; }

std::string FormatLogStamp(int64_t t) {
  const struct tm p = BreakDown(t);
  char buf[18];
  char* at = TwoDigits(buf, p.tm_mon + 1);
  *at++ = '.';
  at = TwoDigits(at, p.tm_mday);
  *at++ = '.';
  at = TwoDigits(at, p.tm_year % 100);
  *at++ = ',';
  *at++ = ' ';
  at = TwoDigits(at, p.tm_hour);
  *at++ = ':';
  at = TwoDigits(at, p.tm_min);
  *at++ = ':';
  at = TwoDigits(at, p.tm_sec);
  return std::string(buf, at);
}

std::string LogField(std::string_view text, bool dashWhenEmpty) {
  if (text.empty() && dashWhenEmpty) return "-";
  std::string out(text);
  for (char& ch : out)
    if (ch == '\r' || ch == '\n' || ch == ',') ch = '_';
  return out;
}

std::string MaskUrlPassword(std::string_view url) {
  const UrlAuthority a = FindUrlAuthority(url);
  if (!a.hasCredentials()) return std::string(url);
  const size_t colon = url.substr(a.begin, a.host - a.begin).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, a.begin + colon + 1));
  out += "***";
  out += url.substr(a.host - 1);
  return out;
}

std::string LogPeerField(std::string_view text) { return text::PeerText(LogField(text)); }

std::string LogUrl(std::string_view url) {
  std::string out = MaskUrlPassword(url);
  for (char& ch : out)
    if (ch == '\r' || ch == '\n') ch = '_';
  return text::PeerText(out);
}

namespace {

// The day's logs stay open between lines: with every descriptor taken by
// connections, a file opened per line would lose the line. A file replaced
// or removed meanwhile is opened again.
struct OpenLog {
  std::string path;
  int fd;
  dev_t dev;
  ino_t ino;
  off_t end;  // where our last write ended (it ended a line); -1 unknown
};
constexpr size_t kOpenLogs = 4;  // both logs of the day and of the day before

std::mutex& OpenLogsMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::vector<OpenLog>& OpenLogs() {
  static auto* logs = new std::vector<OpenLog>;
  return *logs;
}

// Under OpenLogsMutex(). The open file of path and its size now; null when
// it cannot be opened.
OpenLog* LogFile(const std::string& path, off_t& size) {
  std::vector<OpenLog>& logs = OpenLogs();
  struct stat st {};
  const bool exists = stat(path.c_str(), &st) == 0;
  for (auto it = logs.begin(); it != logs.end(); ++it) {
    if (it->path != path) continue;
    if (exists && it->ino == st.st_ino && it->dev == st.st_dev) {
      size = st.st_size;
      return &*it;
    }
    close(it->fd);
    logs.erase(it);
    break;
  }
  const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return nullptr;
  }
  if (logs.size() >= kOpenLogs) {
    close(logs.front().fd);
    logs.erase(logs.begin());
  }
  logs.push_back({path, fd, st.st_dev, st.st_ino, -1});
  size = st.st_size;
  return &logs.back();
}

bool WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Bytes appended whole or not at all: a short write (a full disk) is cut
// back off. `size` is the file's size before and after.
bool WriteWhole(int fd, std::string_view bytes, off_t& size) {
  if (WriteAll(fd, bytes)) {
    size += static_cast<off_t>(bytes.size());
    return true;
  }
  while (ftruncate(fd, size) != 0 && errno == EINTR) {
  }
  return false;
}

// Whole lines (each closed by CR LF, none inside) appended to the file with
// one write; when that fails, one write per line, so what fits is kept. The
// count of lines written.
size_t WriteLogLines(const std::string& path, std::string_view lines) {
  if (lines.empty()) return 0;
  std::lock_guard<std::mutex> lock(OpenLogsMutex());
  off_t size = 0;
  OpenLog* log = LogFile(path, size);
  if (!log) return 0;
  // A file cut short by someone else (or an older program) gets its line
  // ended first, so the next line is never glued to the cut one. Its tail is
  // read only when the file is not as our last write left it (through the
  // same descriptor, hence read-write).
  char tail[2] = {};
  bool endFirst = size > 0 && size != log->end &&
                  (size < 2 || pread(log->fd, tail, 2, size - 2) != 2 || tail[0] != '\r' || tail[1] != '\n');
  log->end = -1;
  // One write, so a reader never sees two lines mixed.
  if (WriteWhole(log->fd, endFirst ? "\r\n" + std::string(lines) : lines, size)) {
    log->end = size;
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
  }
  size_t written = 0;
  size_t at = 0;
  bool several = false;
  for (size_t next; (next = lines.find('\n', at)) != std::string_view::npos; at = next + 1) {
    const std::string_view line = lines.substr(at, next + 1 - at);
    if (at == 0 && next + 1 == lines.size()) break;  // a single line failed already
    several = true;
    if (WriteWhole(log->fd, endFirst ? "\r\n" + std::string(line) : line, size)) {
      ++written;
      endFirst = false;
    }
  }
  if (several && !endFirst) log->end = size;
  return written;
}

// A line as written: CR and LF inside become "_", CR LF closes it.
void AddLogLine(std::string& bytes, std::string_view line) {
  const size_t from = bytes.size();
  bytes += line;
  for (size_t i = from; i < bytes.size(); ++i)
    if (bytes[i] == '\r' || bytes[i] == '\n') bytes[i] = '_';
  bytes += "\r\n";
}

// The lines of the main thread's current drain, per file in the order they
// came; written when the drain ends.
struct PendingLog {
  std::string path;
  std::string bytes;
};
std::vector<PendingLog>& PendingLogs() {
  static auto* pending = new std::vector<PendingLog>;
  return *pending;
}

void FlushPendingLogs() {
  std::vector<PendingLog>& pending = PendingLogs();
  for (PendingLog& p : pending) {
    try {
      WriteLogLines(p.path, p.bytes);
    } catch (...) {  // no memory for the path of a reopened file: those lines are lost
    }
  }
  pending.clear();
}

// Inside a drain the line waits for the drain's end, with the others of
// its file; elsewhere it is written now.
void AppendOrGather(const std::string& path, std::string_view line) {
  if (!MainDrain::Active()) {
    AppendLogLine(path, line);
    return;
  }
  static const bool registered = (MainDrain::AddFlush(FlushPendingLogs), true);
  (void)registered;
  std::vector<PendingLog>& pending = PendingLogs();
  auto it = std::find_if(pending.begin(), pending.end(), [&](const PendingLog& p) { return p.path == path; });
  if (it == pending.end()) {
    pending.push_back({path, {}});
    it = pending.end() - 1;
  }
  AddLogLine(it->bytes, line);
}

}  // namespace

size_t AppendLogLines(const std::string& path, const std::vector<std::string>& lines) {
  std::string bytes;
  for (const std::string& line : lines) AddLogLine(bytes, line);
  return WriteLogLines(path, bytes);
}

bool AppendLogLine(const std::string& path, std::string_view line) {
  std::string bytes;
  AddLogLine(bytes, line);
  return WriteLogLines(path, bytes) == 1;
}

void AppendSessionLog(std::string_view line, int64_t t) { AppendOrGather(LogDir() + "/" + SessionLogName(t), line); }

void AppendRequestLog(std::string_view line, int64_t t) { AppendOrGather(LogDir() + "/" + RequestLogName(t), line); }

std::string FormatRequestLine(const RequestLogEntry& e) {
  std::string line = LogField(e.Kind);
  line += ", " + LogField(e.Name, true);
  line += ", " + LogField(e.Login, true);
  line += ", " + net::FormatAddress(e.ClientIp);
  line += ", " + FormatLogStamp(e.Start);
  line += ", " + LogPeerField(e.Host);
  line += ", " + Decimal(e.DurationMs) + ", " + Decimal(e.RecvBytes) + ", " + Decimal(e.SentBytes);
  line += ", " + LogUrl(e.Url);
  return line;
}

std::string FormatSessionLine(const t_session& s, uint32_t clientIp, int64_t t) {
  return SessionFields(s, clientIp, t, true);
}

std::string FormatSessionMonitorLine(const t_session& s, uint32_t clientIp, int64_t t) {
  return "CLOSE_SESSION, " + SessionFields(s, clientIp, t, false);
}

void LogSessionClose(t_client& client, int index, int64_t notAfter) {
  if (index < 0 || static_cast<size_t>(index) >= client.Sessions.size()) return;
  t_session* s = client.Sessions[static_cast<size_t>(index)].get();
  if (!s || s->LastTick == 0) return;
  const int64_t t = std::min(LocalNow() - s->Counters.TimeMs / 1000, notAfter);
  const std::string line = FormatSessionLine(*s, client.Ip, t);
  const std::string monitor = FormatSessionMonitorLine(*s, client.Ip, t);
  s->Counters = t_counters{};
  AddMonitorLine(monitor);
  AppendSessionLog(line, t);
}

void PurgeOldLogs(const std::string& dir, int32_t keepDays, int64_t today) {
  if (keepDays <= 0) return;
  const int64_t todayDay = LocalDay(today);
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (!IsDailyLogName(name)) continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const int64_t day = DayOfLogName(name);
    if (day < 0) continue;
    if (todayDay - day > keepDays) unlink(path.c_str());
  }
  closedir(d);
}

void PurgeOldLogs() { PurgeOldLogs(LogDir(), Settings()->KeepLogDays(), LocalNow()); }

}  // namespace qv
