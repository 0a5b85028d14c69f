#include "core/fatal.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "core/strings.h"
#include "platform/console.h"
#include "platform/text.h"

namespace qv {
namespace {

constexpr std::chrono::milliseconds kLastWordsWait{1500};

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
    message = text::ErrorText(e);
  } catch (const std::exception& e) {
    message = text::ErrorText(e);
  } catch (...) {
    message = "unknown exception";
  }
  const std::string text = FatalReportText(message, module, step);
  FatalExit.store(true);
  // The program ends right after: the report is waited for, a little, so
  // that a reader of standard error gets it when there is one.
  console::WriteLast(console::Stream::kErr, text::ForTerminal(text) + "\n", kLastWordsWait);
  FatalBoxHook hook;
  {
    std::lock_guard<std::mutex> lk(g_hookMu);
    hook = g_hook;
  }
  if (hook) hook(GetAppCaption(), text);
  std::_Exit(3);
}

}  // namespace qv
