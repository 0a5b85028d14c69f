// Hotswap: tells the running Quorvane to read its users and groups again
// from the INI file given. The path travels in a block of the program's
// own, named in the message; the block is released on every path.
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "platform/ipc.h"
#include "platform/process.h"

namespace {

constexpr std::string_view kHead =
    "Hotswap.exe path_ini_file\r\n"
    "\r\n"
    "The utility of \"hot\" loading of a configuration Quorvane.\r\n";

}  // namespace

int main(int argc, char** argv) {
  qv::SetUpProcess();
  if (argc != 2) {
    qv::WriteOut(std::string(kHead) + "It is necessary to specify a way to a file of a configuration.");
    return 1;
  }
  auto program = qv::ipc::Client::FindMainWindow();
  if (!program) {
    qv::WriteOut(std::string(kHead) + "The loaded copy of the application Quorvane is not found.");
    return 1;
  }
  // The path as given, with its NUL: the program never gets a partial one.
  const std::string path = std::string(argv[1]) + '\0';
  if (const auto block = program->Alloc(path.size())) {
    if (program->Write(*block, 0, path)) {
      program->Send(qv::ipc::WM_CONFIGRELOAD, 0, *block);
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    program->Free(*block);  // also freed by the program when we hang up
  }
  return 0;
}
