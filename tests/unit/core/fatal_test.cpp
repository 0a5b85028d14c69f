#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <stdexcept>
#include <system_error>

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

// A system error's text is the locale's; the report shows it readable, not
// taken for Windows-1251 and encoded a second time.
TEST(FatalReportDeathTest, ASystemErrorIsReportedReadableUnderARussianLocale) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_NE(std::setlocale(LC_ALL, "ru_RU.UTF-8"), nullptr) << "the locale ru_RU.UTF-8 is needed";
  EXPECT_EXIT(ReportException(Thrown([] { throw std::system_error(EACCES, std::generic_category(), "open x"); }),
                              "Main", 3),
              ::testing::ExitedWithCode(3), "^Exception: 'open x: Отказано в доступе' in module 'Main' Line=3\n$");
  std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace qv
