#include "core/settings.h"

#include <mutex>

namespace qv {
namespace {

std::mutex g_mu;
std::shared_ptr<const SysSettings> g_live = std::make_shared<const SysSettings>();

}  // namespace

std::shared_ptr<const SysSettings> Settings() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_live;
}

void SetSettings(std::shared_ptr<const SysSettings> settings) {
  if (!settings) settings = std::make_shared<const SysSettings>();
  std::lock_guard<std::mutex> lk(g_mu);
  g_live.swap(settings);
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
