// The program's life around the gateway, shared by the windowed program and
// the windowless host: one copy per runtime folder and per configuration,
// the main-thread executor, the start, the main loop and the orderly stop.
#pragma once

#include <functional>
#include <string>

#include "platform/mainloop.h"

namespace qv {

class Gateway;

struct EntryHooks {
  // A second copy: the refusal's text (Windows-1251), after it went to
  // standard error.
  std::function<void(const std::string& text)> refused;
  // After the gateway started, before the loop runs (the window is made here).
  std::function<void(Gateway&)> started;
  // After the orderly stop, before the executor closes (the window goes here).
  std::function<void()> stopped;
};

// Runs the gateway on `loop` (made on this, the main, thread) and returns the
// program's exit code. Starts the console queues when nobody did.
int RunProgram(MainLoop& loop, const EntryHooks& hooks = {});

// From here on standard output and error never hold the program: lines that
// nobody reads are dropped, counted and the count said later
// (platform/console.h). Later calls change nothing.
void StartConsoleQueues();

}  // namespace qv
