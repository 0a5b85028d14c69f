#include "main/entry.h"

#include <exception>

#include "core/strings.h"
#include "main/gateway.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace qv {

int RunProgram(MainLoop& loop, const EntryHooks& hooks) {
  try {
    InstanceLock instance("Quor Vane");
    // Tickets and counters are written back to Quorvane.ini: one copy per
    // configuration too, whoever runs it.
    InstanceLock data(".Quorvane", paths::ProfileDir());
    if (!instance.Acquired() || !data.Acquired()) {
      const std::string text = LoadStr(960);  // the program is already running
      WriteErrorLine(text::Cp1251ToUtf8(text));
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
    WriteErrorLine("Quorvane: " + text::Cp1251ToUtf8(e.what()));
    return 1;
  }
}

}  // namespace qv
