// The gateway without Qt, on the program's own loop: built on request only
// (bench/window compares its start-up and footprint with the window's).
#include "main/entry.h"
#include "platform/process.h"

int main() {
  qv::SetUpProcess();
  qv::MainLoop loop;
  return qv::RunProgram(loop);
}
