#include "core/monitor.h"

#include <unistd.h>

#include <mutex>

#include "platform/text.h"

namespace qv {
namespace {

std::mutex g_mu;
std::function<void(const std::string&)> g_sink;

}  // namespace

void SetMonitorSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_sink = std::move(sink);
}

void AddMonitorLine(const std::string& text) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    sink = g_sink;
  }
  if (sink) sink(text);
  // One write per line, so lines never interleave with other output.
  const std::string line = text::Cp1251ToUtf8(text) + "\n";
  (void)!write(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace qv
