// Entry of the gateway: one instance per runtime folder, the main loop, and
// an orderly end on SIGTERM or SIGINT.
#include <cstdio>
#include <exception>

#include "platform/mainloop.h"
#include "platform/process.h"
#include "platform/sync.h"

namespace {

// Shown when another copy already runs.
constexpr const char* kAlreadyRunning = "Программа уже запущена.";

}  // namespace

int main(int argc, char** argv) {
  qv::SetUpProcess();
  try {
    qv::InstanceLock instance("Quor Vane");
    if (!instance.Acquired()) {
      std::fprintf(stderr, "%s\n", kAlreadyRunning);
      return 1;
    }
    qv::MainLoop loop;
    qv::SetMainThreadExecutor(&loop);
    const int code = loop.Run();
    loop.Close();
    qv::SetMainThreadExecutor(nullptr);
    return code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Quorvane: %s\n", e.what());
    return 1;
  }
}
