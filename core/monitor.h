// The live monitor's lines. They go to standard output in UTF-8, one per
// line, so an administrator running the gateway in a terminal or under
// systemd sees them, and to the window's monitor page when one listens.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace qv {

// Which services' lines the monitor takes; each producer tests its own flag.
// All on at start, never saved.
enum MonitorFlag { kMonitorHttp, kMonitorFtp, kMonitorSmtp, kMonitorPop3, kMonitorSocks5, kMonitorPortMap, kMonitorDns };
inline constexpr int kMonitorFlagCount = 7;
inline std::atomic<bool> MonitorFlags[kMonitorFlagCount] = {true, true, true, true, true, true, true};

// Main thread. Text is Windows-1251; a control byte in it is shown as
// "\xNN" (text::EscapeControls), so a line stays one line. Inside a drain
// of the main thread's queue (MainDrain) the lines gather and are shown when
// it ends, on standard output with one write, which never waits for a reader.
void AddMonitorLine(const std::string& text);

// Who gets each line besides standard output (the window's monitor page);
// an empty function leaves standard output alone.
void SetMonitorSink(std::function<void(const std::string&)> sink);

}  // namespace qv
