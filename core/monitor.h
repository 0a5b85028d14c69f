// The live monitor's lines. Until a window shows them, they go to standard
// output in UTF-8, one per line, so an administrator running the gateway in
// a terminal or under systemd sees them.
#pragma once

#include <functional>
#include <string>

namespace qv {

// Main thread. Text is Windows-1251.
void AddMonitorLine(const std::string& text);

// Where lines go instead of standard output (the window's monitor); an
// empty function restores standard output.
void SetMonitorSink(std::function<void(const std::string&)> sink);

}  // namespace qv
