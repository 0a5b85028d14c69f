// Standard output and standard error, which nobody may be reading: a FIFO
// opened and left, a terminal paused with Ctrl+S, a pager that waits. The
// gateway must go on serving then, so from Start on a caller never waits for
// the reader: each stream has a queue that a thread of its own writes out.
// The queue takes what comes while the reader takes lines, however much at
// once (the lines of a main thread that was held for a while come in one
// piece), up to kQueueCap: a reader slower than the gateway writes (a
// terminal over a slow link) must not grow memory. Once the reader has taken
// nothing for kReaderStall, the bound is kQueueLimit. Lines past the bound
// are dropped and counted; once the stream takes lines again, a notice with
// the count comes first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qv::console {

enum class Stream { kOut, kErr };

// What the queue keeps for a reader that is away, what it keeps at most
// whatever the reader does (the lines of a main thread held for seconds fit
// in it), and how long a reader may take nothing before it counts as away.
inline constexpr size_t kQueueLimit = 256 * 1024;
inline constexpr size_t kQueueCap = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kReaderStall{5000};

// Whole lines, each ending in "\n". Before Start (the console tools, the
// tests) they are written at once, waiting for the reader; from Start on
// they are queued.
void Write(Stream stream, std::string_view lines);

// The gateway's start: both streams get their queue and writer thread.
// A notice is its prefix, the count of lines dropped and "\n" (UTF-8).
// Later calls change nothing.
void Start(std::string outNoticePrefix, std::string errNoticePrefix);

// Waits up to `bound` until both queues are written out, but no longer than
// `stall` while a reader takes nothing; false when the lines were not all
// taken (those left are then lost at exit).
bool Drain(std::chrono::milliseconds bound, std::chrono::milliseconds stall);

// The last words of a program that ends right after (the fatal-error
// report): queued even past the bound of the queue, then waited for up to
// `bound`, so a reader gets them when there is one.
void WriteLast(Stream stream, std::string_view lines, std::chrono::milliseconds bound);

// One queue and its writer thread on a descriptor that stays ours.
class QueuedWriter {
 public:
  // Lines that would take what waits (queued or being written) past `cap`
  // are dropped, and past `limit` while the descriptor has taken nothing
  // for `stall` with lines waiting.
  QueuedWriter(int fd, size_t limit, std::string noticePrefix, std::chrono::milliseconds stall = kReaderStall,
               size_t cap = kQueueCap);
  // Ends the thread; lines not yet written are lost.
  ~QueuedWriter();
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;

  // Never waits for the reader. The lines that fit are queued, the rest
  // dropped: false when any were; `force` queues them all.
  bool Write(std::string_view lines, bool force = false);
  // True once everything queued is written, within `bound`; false too when
  // the reader took nothing for `stall`.
  bool Drain(std::chrono::milliseconds bound, std::chrono::milliseconds stall);
  bool Drain(std::chrono::milliseconds bound) { return Drain(bound, bound); }
  // Lines dropped in all, notices aside.
  uint64_t DroppedTotal() const;
  // The memory the lines waiting hold: the queue's and the thread's buffers.
  size_t HeldBytes() const;

 private:
  void Run();
  // Under mu_: the notice of the lines dropped since the last one.
  void QueueNotice();
  // Under mu_: lines wait and the descriptor has taken none for stall_.
  bool ReaderAway(std::chrono::steady_clock::time_point now) const;
  // Writes bytes, a line per write where lines fit; false when the
  // descriptor refused them for good or the writer ends.
  bool WriteOut(std::string_view bytes);

  const int fd_;
  const size_t limit_;
  const size_t cap_;
  const std::string noticePrefix_;
  const std::chrono::milliseconds stall_;
  mutable std::mutex mu_;
  std::condition_variable wake_;     // lines queued, or the end
  std::condition_variable drained_;  // the queue emptied and was written
  std::string queue_;
  bool busy_ = false;  // the thread holds lines it is writing
  size_t inFlight_ = 0;  // of those, the bytes not yet taken: they wait too
  size_t inFlightCapacity_ = 0;  // what the thread's buffer holds allocated
  bool stop_ = false;
  uint64_t written_ = 0;  // bytes the descriptor took
  // When the descriptor last took bytes, or when lines came to an empty queue.
  std::chrono::steady_clock::time_point lastTaken_ = std::chrono::steady_clock::now();
  uint64_t dropped_ = 0;  // since the last notice
  uint64_t droppedTotal_ = 0;
  std::thread thread_;
};

}  // namespace qv::console
