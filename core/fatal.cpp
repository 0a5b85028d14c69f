#include "core/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "core/strings.h"
#include "platform/process.h"
#include "platform/text.h"

namespace qv {
namespace {

std::mutex g_hookMu;
FatalBoxHook g_hook;

}  // namespace

std::string FatalReportText(const std::string& message, const char* module, int step) {
  return "Exception: '" + message + "' in module '" + module + "' Line=" + std::to_string(step);
}

void SetFatalBoxHook(FatalBoxHook hook) {
  std::lock_guard<std::mutex> lk(g_hookMu);
  g_hook = std::move(hook);
}

void ReportException(std::exception_ptr error, const char* module, int step) {
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const EAbort& e) {
    if (typeid(e) == typeid(EAbort)) return;
    message = e.what();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "unknown exception";
  }
  const std::string text = FatalReportText(message, module, step);
  FatalExit.store(true);
  WriteErrorLine(text::Cp1251ToUtf8(text));
  FatalBoxHook hook;
  {
    std::lock_guard<std::mutex> lk(g_hookMu);
    hook = g_hook;
  }
  if (hook) hook(GetAppCaption(), text);
  std::_Exit(3);
}

}  // namespace qv
