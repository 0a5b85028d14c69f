#include "platform/console.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace qv::console {
namespace {

// The thread looks whether it should end this often while the reader is away.
constexpr int kPollMs = 200;
// A buffer larger than this is given back once written out: a burst's room
// is not kept for good.
constexpr size_t kKeptBuffer = 64 * 1024;

std::atomic<QueuedWriter*> g_writers[2] = {nullptr, nullptr};

int Descriptor(Stream stream) { return stream == Stream::kOut ? STDOUT_FILENO : STDERR_FILENO; }

QueuedWriter* WriterOf(Stream stream) { return g_writers[stream == Stream::kOut ? 0 : 1].load(); }

// Before Start: at once, in one write where the descriptor takes it whole.
void WriteNow(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

size_t CountLines(std::string_view bytes) {
  const size_t n = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  return n == 0 ? 1 : n;
}

}  // namespace

QueuedWriter::QueuedWriter(int fd, size_t limit, std::string noticePrefix, std::chrono::milliseconds stall,
                           size_t cap)
    : fd_(fd), limit_(limit), cap_(cap), noticePrefix_(std::move(noticePrefix)), stall_(stall) {
  thread_ = std::thread([this] { Run(); });
}

QueuedWriter::~QueuedWriter() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void QueuedWriter::QueueNotice() {
  if (dropped_ == 0) return;
  queue_ += noticePrefix_ + std::to_string(dropped_) + "\n";
  dropped_ = 0;
}

bool QueuedWriter::ReaderAway(std::chrono::steady_clock::time_point now) const {
  return (busy_ || !queue_.empty()) && now - lastTaken_ >= stall_;
}

bool QueuedWriter::Write(std::string_view lines, bool force) {
  if (lines.empty()) return true;
  size_t take = lines.size();
  {
    std::lock_guard<std::mutex> lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (!force) {
      const size_t notice = dropped_ ? noticePrefix_.size() + 24 : 0;
      const size_t waiting = queue_.size() + inFlight_ + notice;
      const size_t bound = ReaderAway(now) ? std::min(limit_, cap_) : cap_;
      const size_t room = waiting < bound ? bound - waiting : 0;
      // The whole lines that fit; the rest are dropped.
      if (take > room) take = lines.substr(0, room).rfind('\n') + 1;  // npos + 1 == 0
    }
    if (take > 0) {
      if (!busy_ && queue_.empty()) lastTaken_ = now;  // the wait for the reader starts now
      QueueNotice();
      // Grown as usual, but never past the cap: the room held stays bounded.
      const size_t need = queue_.size() + take;
      if (need > queue_.capacity()) {
        // Reserved from empty: a string's own reserve may double past it.
        std::string grown;
        grown.reserve(std::max(need, std::min(2 * queue_.capacity(), cap_)));
        grown.append(queue_);
        queue_.swap(grown);
      }
      queue_.append(lines.substr(0, take));
    }
    if (take < lines.size()) {
      const size_t n = CountLines(lines.substr(take));
      dropped_ += n;
      droppedTotal_ += n;
    }
  }
  if (take > 0) wake_.notify_one();
  return take == lines.size();
}

bool QueuedWriter::Drain(std::chrono::milliseconds bound, std::chrono::milliseconds stall) {
  const auto end = std::chrono::steady_clock::now() + bound;
  std::unique_lock<std::mutex> lk(mu_);
  auto done = [this] { return queue_.empty() && !busy_; };
  for (;;) {
    const uint64_t before = written_;
    const auto until = std::min(end, std::chrono::steady_clock::now() + stall);
    if (drained_.wait_until(lk, until, done)) return true;
    if (std::chrono::steady_clock::now() >= end || written_ == before) return false;
  }
}

uint64_t QueuedWriter::DroppedTotal() const {
  std::lock_guard<std::mutex> lk(mu_);
  return droppedTotal_;
}

size_t QueuedWriter::HeldBytes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return queue_.capacity() + inFlightCapacity_;
}

void QueuedWriter::Run() {
  std::string bytes;
  for (;;) {
    if (bytes.capacity() > kKeptBuffer) std::string().swap(bytes);
    {
      std::unique_lock<std::mutex> lk(mu_);
      busy_ = false;
      inFlight_ = 0;
      inFlightCapacity_ = bytes.capacity();
      // Everything went out: the reader is back, and hears what it missed.
      if (queue_.empty()) QueueNotice();
      if (queue_.empty()) drained_.notify_all();
      wake_.wait(lk, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      bytes.clear();
      bytes.swap(queue_);
      busy_ = true;
      inFlight_ = bytes.size();
      inFlightCapacity_ = bytes.capacity();
    }
    if (!WriteOut(bytes)) {
      std::lock_guard<std::mutex> lk(mu_);
      if (stop_) return;
    }
  }
}

bool QueuedWriter::WriteOut(std::string_view bytes) {
  while (!bytes.empty()) {
    // Whole lines up to PIPE_BUF bytes: a pipe that says it has room takes
    // them without waiting, and in one piece, so another program's lines on
    // the same pipe never cut ours.
    size_t piece = std::min(bytes.size(), static_cast<size_t>(PIPE_BUF));
    if (piece < bytes.size()) {
      const size_t end = bytes.substr(0, piece).rfind('\n');
      if (end != std::string_view::npos) piece = end + 1;
    }
    pollfd p{fd_, POLLOUT, 0};
    const int ready = ::poll(&p, 1, kPollMs);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) {
      std::lock_guard<std::mutex> lk(mu_);
      if (stop_) return false;
      continue;
    }
    if (p.revents & (POLLERR | POLLNVAL)) return false;
    const ssize_t n = ::write(fd_, bytes.data(), piece);
    if (n < 0) {
      // Another holder of the descriptor may have made it non-blocking.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;  // the reader is gone for good (EPIPE) or the descriptor is
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    std::lock_guard<std::mutex> lk(mu_);
    written_ += static_cast<uint64_t>(n);
    inFlight_ -= static_cast<size_t>(n);
    lastTaken_ = std::chrono::steady_clock::now();
  }
  return true;
}

void Write(Stream stream, std::string_view lines) {
  if (QueuedWriter* w = WriterOf(stream)) {
    w->Write(lines);
    return;
  }
  WriteNow(Descriptor(stream), lines);
}

void Start(std::string outNoticePrefix, std::string errNoticePrefix) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // They live until the program ends: a thread may still be waiting for a
    // reader when it does.
    g_writers[0].store(new QueuedWriter(STDOUT_FILENO, kQueueLimit, std::move(outNoticePrefix)));
    g_writers[1].store(new QueuedWriter(STDERR_FILENO, kQueueLimit, std::move(errNoticePrefix)));
  });
}

bool Drain(std::chrono::milliseconds bound, std::chrono::milliseconds stall) {
  const auto end = std::chrono::steady_clock::now() + bound;
  bool all = true;
  for (auto& slot : g_writers) {
    QueuedWriter* w = slot.load();
    if (!w) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    all = w->Drain(std::max(left, std::chrono::milliseconds(0)), stall) && all;
  }
  return all;
}

void WriteLast(Stream stream, std::string_view lines, std::chrono::milliseconds bound) {
  if (QueuedWriter* w = WriterOf(stream)) {
    w->Write(lines, true);
    w->Drain(bound);
    return;
  }
  WriteNow(Descriptor(stream), lines);
}

}  // namespace qv::console
