// A private program folder per test: "Quorvane.ini" and the program's own
// files resolve there while the fixture lives.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "unit/platform/profile_support.h"

namespace qv::testing {

class ConfigDirTest : public ProfileDirTest {
 protected:
  void SetUp() override {
    ProfileDirTest::SetUp();
    setenv("QUORVANE_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QUORVANE_HOME");
    ProfileDirTest::TearDown();
  }

  // Windows-1251 lines ended by CR LF.
  static std::string Crlf(std::initializer_list<std::string> lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
  }
  std::string Ini() const { return Get("Quorvane.ini"); }
  void PutIni(const std::string& bytes) const { Put("Quorvane.ini", bytes); }
  // Modification stamp, to tell whether the file was replaced.
  struct timespec Stamp(const std::string& name = "Quorvane.ini") const {
    struct stat st {};
    ::stat(PathOf(name).c_str(), &st);
    return st.st_mtim;
  }
  ino_t Inode(const std::string& name = "Quorvane.ini") const {
    struct stat st {};
    ::stat(PathOf(name).c_str(), &st);
    return st.st_ino;
  }
};

}  // namespace qv::testing
