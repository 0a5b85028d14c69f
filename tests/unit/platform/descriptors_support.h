// For as long as it lives, the process cannot open one more descriptor: its
// limit of open files is set to the lowest free descriptor number.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

namespace qv::testing {

class NoSpareDescriptors {
 public:
  NoSpareDescriptors() {
    getrlimit(RLIMIT_NOFILE, &old_);
    const int lowest = dup(0);
    EXPECT_GE(lowest, 0);
    close(lowest);
    const rlimit none{static_cast<rlim_t>(lowest), old_.rlim_max};
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  }
  ~NoSpareDescriptors() { setrlimit(RLIMIT_NOFILE, &old_); }
  NoSpareDescriptors(const NoSpareDescriptors&) = delete;
  NoSpareDescriptors& operator=(const NoSpareDescriptors&) = delete;

 private:
  rlimit old_{};
};

}  // namespace qv::testing
