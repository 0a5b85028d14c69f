#include "main/entry.h"

#include <chrono>
#include <exception>
#include <string>

#include "core/strings.h"
#include "main/gateway.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace qv {
namespace {

constexpr int kDroppedLinesText = 2000;
// What the end waits for readers of its last lines: a reader that reads
// gets them all (within a bound), one that takes nothing for a moment is
// away and must not hold the stop.
constexpr std::chrono::milliseconds kLastLinesWait{2000}, kReaderAway{100};

}  // namespace

void StartConsoleQueues() {
  // The notice names both cases lines are dropped: nobody read for that
  // time, or the reader fell behind by the whole queue.
  std::string said = text::Cp1251ToUtf8(LoadStr(kDroppedLinesText)) + " ";
  const auto stall = std::chrono::duration_cast<std::chrono::seconds>(console::kReaderStall);
  if (const size_t at = said.find("%1"); at != std::string::npos) said.replace(at, 2, std::to_string(stall.count()));
  console::Start(said, "Quorvane: " + said);
}

int RunProgram(MainLoop& loop, const EntryHooks& hooks) {
  StartConsoleQueues();
  struct LastLines {
    ~LastLines() { console::Drain(kLastLinesWait, kReaderAway); }
  } lastLines;
  try {
    InstanceLock instance("Quor Vane");
    // Tickets and counters are written back to Quorvane.ini: one copy per
    // configuration too, whoever runs it.
    InstanceLock data(".Quorvane", paths::ProfileDir());
    if (!instance.Acquired() || !data.Acquired()) {
      const std::string text = LoadStr(960);  // the program is already running
      WriteErrorLine(text::ForTerminal(text));
      if (hooks.refused) hooks.refused(text);
      return 1;
    }
    // Workers reach the main thread through the loop only while it exists.
    struct ExecutorScope {
      explicit ExecutorScope(MainLoop& l) { SetMainThreadExecutor(&l); }
      ~ExecutorScope() { SetMainThreadExecutor(nullptr); }
    } executor(loop);
    int code = 0;
    {
      Gateway gateway(loop);
      gateway.Start();
      if (hooks.started) hooks.started(gateway);
      code = gateway.Run();
      // Tickets that could not be saved are lost: the stop is no success.
      if (!gateway.Stop() && code == 0) code = 1;
      if (hooks.stopped) hooks.stopped();
    }
    loop.Close();
    return code;
  } catch (const std::exception& e) {
    WriteErrorLine("Quorvane: " + text::ForTerminal(text::ErrorText(e)));
    return 1;
  }
}

}  // namespace qv
