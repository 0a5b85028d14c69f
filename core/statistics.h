// Statistics from the daily logs: the rebuild of the users' counters from
// the session logs, and the rows per host, URL, day or hour that the
// statistics windows and the web statistics page show.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace qv {

// What a long read reports while it runs, and how it is stopped. The
// window's progress dialog implements it; Block may process window messages,
// but must not run the one-second housekeeping (a session line written then
// could miss the rebuild). Sizes are bytes.
class StatProgress {
 public:
  virtual ~StatProgress() = default;
  // The read begins; total = the sizes of the files it will read.
  virtual void Begin(int64_t total) {}
  // A file is opened.
  virtual void File(const std::string& path, int64_t size) {}
  // A block of the file was read.
  virtual void Block(int64_t bytes) {}
  // Asked before each day and each line (the site reader) or each file (the
  // rebuild); true stops the read.
  virtual bool Cancelled() { return false; }
  // The read is over (also after a cancel).
  virtual void End() {}
};

// Without a window: counts what was read; Cancel() may be called from any
// thread.
class HeadlessProgress : public StatProgress {
 public:
  void Begin(int64_t total) override { total_ = total; }
  void Block(int64_t bytes) override { done_ += bytes; }
  bool Cancelled() override { return cancel_.load(); }
  void Cancel() { cancel_.store(true); }
  int64_t Total() const { return total_; }
  int64_t Done() const { return done_; }

 private:
  std::atomic<bool> cancel_{false};
  int64_t total_ = 0;
  int64_t done_ = 0;
};

// Whose lines a reader takes.
struct StatWho {
  int Kind = 0;  // 1 a user, 2 a group, 3 everybody; 0 nothing at all
  const t_user* User = nullptr;          // Kind 1
  const tagGroupUsers* Group = nullptr;  // Kind 2
};

// Rebuilds the users' counters from the session logs: mode 0 StatMonth and
// StatDay over the accounting month, 1 StatDay over today, 2 StatRange over
// the days of rangeStart..rangeEnd (window date-times). Logins no user has
// become users marked Deleted. Modes 0 and 1 add what the live sessions
// collected since their last log line. The logs are read without the users
// lock; the counters are replaced under it. False, with nothing changed,
// for another mode, while another rebuild runs, or when cancelled.
bool RecalcStatistics(int mode, StatProgress* progress = nullptr, double rangeStart = 0,
                      double rangeEnd = 0);

// Rows per host of the request logs of start..end, or (urlLevel) per URL of
// the given host, of every host when host is empty. When start and end lie
// on one day and start has a time of day, only that hour counts, each
// request by the part of its duration inside it. Appends the rows in order
// of first appearance, then the total row.
void ReadSitesStat(bool urlLevel, const StatWho& who, StatProgress* progress, std::vector<st>& list,
                   std::string_view host, double start, double end);
// Rows per day of the session logs of start..end (days without traffic are
// left out), then the total row; the hours of the day when start and end lie
// on one day. Safe from a connection thread. A progress that is cancelled
// stops the read before its next day; the list is then incomplete.
void ReadDaysStat(const StatWho& who, std::vector<st>& list, double start, double end,
                  StatProgress* progress = nullptr);
// Rows per hour of one day's session log (hours without traffic are left
// out), then the total row; a session is split over the hours it spans.
void ReadHoursStat(const StatWho& who, std::vector<st>& list, double day);

// How day and hour rows are named. The default is "dd.mm.yyyy" for a day
// (hour < 0 or 0) and "dd.mm.yyyy h:00:00" for another hour; the window may
// install the system's date and time formats.
using StatRowNamer = std::string (*)(int64_t day, int hour);
std::string DefaultStatRowName(int64_t day, int hour);
void SetStatRowNamer(StatRowNamer namer);

// The total row's name.
inline constexpr int kStatTotalText = 813;

}  // namespace qv
