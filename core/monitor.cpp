#include "core/monitor.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/console.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace qv {
namespace {

std::mutex g_mu;
std::function<void(const std::string&)> g_sink;

// The lines of the main thread's current drain; shown when it ends.
std::vector<std::string>& PendingLines() {
  static auto* lines = new std::vector<std::string>;
  return *lines;
}

std::function<void(const std::string&)> Sink() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_sink;
}

void Show(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  // A line is one event whatever a client put into it: a control byte is
  // shown, never obeyed, by the page and the terminal alike.
  std::vector<std::string> shown;
  shown.reserve(lines.size());
  for (const std::string& line : lines) shown.push_back(text::EscapeControls(line));
  // The window's monitor gets them; standard output always does.
  if (const auto sink = Sink()) {
    for (const std::string& line : shown) sink(line);
  }
  // One write for them all, so they never interleave with other output; it
  // is queued, never waited for (nobody may be reading).
  std::string out;
  for (const std::string& line : shown) {
    // Most lines are plain ASCII, the same in both encodings.
    if (std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      out += line;
    else
      out += text::Cp1251ToUtf8(line);
    out += '\n';
  }
  console::Write(console::Stream::kOut, out);
}

void FlushPendingLines() {
  std::vector<std::string> lines;
  lines.swap(PendingLines());
  try {
    Show(lines);
  } catch (...) {  // a sink's failure is not the drain's
  }
}

}  // namespace

void SetMonitorSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_sink = std::move(sink);
}

void AddMonitorLine(const std::string& text) {
  if (MainDrain::Active()) {
    static const bool registered = (MainDrain::AddFlush(FlushPendingLines), true);
    (void)registered;
    PendingLines().push_back(text);
    return;
  }
  Show({text});
}

}  // namespace qv
