#include "core/settings.h"

#include <atomic>
#include <mutex>

namespace qv {
namespace {

std::mutex g_mu;
std::shared_ptr<const SysSettings> g_live = std::make_shared<const SysSettings>();
// Bumped with every change: a thread looks at the shared copy (and its
// mutex) only when it moved, not on each of the many reads of a connection.
std::atomic<uint64_t> g_generation{1};

}  // namespace

std::shared_ptr<const SysSettings> Settings() {
  struct Seen {
    uint64_t generation = 0;
    std::shared_ptr<const SysSettings> settings;
  };
  thread_local Seen seen;
  if (seen.generation != g_generation.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lk(g_mu);
    seen.settings = g_live;
    seen.generation = g_generation.load(std::memory_order_relaxed);
  }
  return seen.settings;
}

void SetSettings(std::shared_ptr<const SysSettings> settings) {
  if (!settings) settings = std::make_shared<const SysSettings>();
  std::lock_guard<std::mutex> lk(g_mu);
  g_live.swap(settings);
  g_generation.fetch_add(1, std::memory_order_release);
}

std::atomic<int64_t>& CurIdCach() {
  static std::atomic<int64_t> v{0};
  return v;
}

std::atomic<int64_t>& CurIdTicket() {
  static std::atomic<int64_t> v{0};
  return v;
}

}  // namespace qv
