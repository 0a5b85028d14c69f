// Entry of the gateway: one instance per runtime folder, the gateway's start,
// its main loop and its orderly stop on SIGTERM, SIGINT or SIGHUP.
#include <cstdio>
#include <exception>

#include "core/strings.h"
#include "main/gateway.h"
#include "platform/mainloop.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace {

void PrintError(const std::string& text1251) {
  const std::string line = qv::text::Cp1251ToUtf8(text1251) + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

int main() {
  qv::SetUpProcess();
  try {
    qv::InstanceLock instance("Quor Vane");
    // Tickets and counters are written back to Quorvane.ini: one copy per
    // configuration too, whoever runs it.
    qv::InstanceLock data(".Quorvane", qv::paths::ProfileDir());
    if (!instance.Acquired() || !data.Acquired()) {
      PrintError(qv::LoadStr(960));  // the program is already running
      return 1;
    }
    qv::MainLoop loop;
    // Workers reach the main thread through the loop only while it exists.
    struct ExecutorScope {
      explicit ExecutorScope(qv::MainLoop& l) { qv::SetMainThreadExecutor(&l); }
      ~ExecutorScope() { qv::SetMainThreadExecutor(nullptr); }
    } executor(loop);
    int code = 0;
    {
      qv::Gateway gateway(loop);
      gateway.Start();
      code = gateway.Run();
      // Tickets that could not be saved are lost: the stop is no success.
      if (!gateway.Stop() && code == 0) code = 1;
    }
    loop.Close();
    return code;
  } catch (const std::exception& e) {
    PrintError(std::string("Quorvane: ") + e.what());
    return 1;
  }
}
