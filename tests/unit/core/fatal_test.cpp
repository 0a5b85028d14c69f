#include <gtest/gtest.h>

#include <stdexcept>

#include "core/fatal.h"

namespace qv {
namespace {

class DerivedAbort : public EAbort {};

std::exception_ptr Thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(FatalReport, AnExactSilentAbortIsIgnored) {
  ReportException(Thrown([] { throw EAbort(); }), "Main", 1);
  EXPECT_FALSE(FatalExit.load());
}

TEST(FatalReportDeathTest, ReportsModuleAndStepOnStandardErrorAndEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ReportException(Thrown([] { throw std::runtime_error("Division by zero"); }), "SerSockThread", 12),
              ::testing::ExitedWithCode(3),
              "^Exception: 'Division by zero' in module 'SerSockThread' Line=12\n$");
  // A class derived from the silent abort is reported like any other.
  EXPECT_EXIT(ReportException(Thrown([] { throw DerivedAbort(); }), "ProxyThread", -4),
              ::testing::ExitedWithCode(3), "in module 'ProxyThread' Line=-4");
  EXPECT_EXIT(ReportException(Thrown([] { throw 42; }), "Main", 7), ::testing::ExitedWithCode(3),
              "Exception: 'unknown exception' in module 'Main' Line=7");
}

}  // namespace
}  // namespace qv
