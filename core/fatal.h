// The fatal-error report: an exception that reaches the outermost level of a
// long-running part ends the program at once, without the orderly stop,
// because the shared tables can no longer be trusted.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <string>

namespace qv {

// The silent abort: reported by nothing. A class derived from it is
// reported like any other exception.
class EAbort : public std::exception {
 public:
  const char* what() const noexcept override { return "Operation aborted"; }
};

// Set once a fatal error was reported; the orderly stop is then skipped.
inline std::atomic<bool> FatalExit{false};

// The report's text: "Exception: '<message>' in module '<module>' Line=<step>".
std::string FatalReportText(const std::string& message, const char* module, int step);

// Reports the exception being handled (call from a catch block) and ends the
// program with exit code 3: the text goes to standard error always, and to
// the box hook when one is set (a window exists). An exact EAbort returns
// without doing anything.
void ReportException(std::exception_ptr error, const char* module, int step);

// Where a window exists, it shows the report in a box captioned caption and
// returns when the box is closed.
using FatalBoxHook = std::function<void(const std::string& caption, const std::string& text)>;
void SetFatalBoxHook(FatalBoxHook hook);

}  // namespace qv
