// A private program folder with its "Logging" folder, a hand-driven clock
// and the monitor lines caught, for the tests of the logs and of the
// housekeeping. The shared tables are emptied afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "core/live.h"
#include "core/monitor.h"
#include "core/records.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "unit/platform/profile_support.h"

namespace qv::testing {

// Seconds of a calendar time on the clock the logs are written in.
inline int64_t At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  struct tm parts {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return static_cast<int64_t>(timegm(&parts));
}

class LogDirTest : public ProfileDirTest {
 protected:
  void SetUp() override {
    ProfileDirTest::SetUp();
    setenv("QUORVANE_HOME", dir_.c_str(), 1);
    ASSERT_EQ(mkdir(PathOf("Logging").c_str(), 0755), 0);
    SetTestClock(&clock_);
    SetMonitorSink([this](const std::string& line) { monitor_.push_back(line); });
  }
  void TearDown() override {
    SetMonitorSink({});
    SetTestClock(nullptr);
    {
      RecursiveGuard lock(Records().hMutexUsers);
      Live().ClientsList.clear();
      Records().UsersList.clear();
      Records().GroupsList.clear();
    }
    unsetenv("QUORVANE_HOME");
    ProfileDirTest::TearDown();
  }

  // The lines of a log file, without their CR LF; a last piece without
  // CR LF is kept as it is, so a test sees it.
  std::vector<std::string> LogLines(const std::string& name) const {
    const std::string bytes = Get("Logging/" + name);
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < bytes.size()) {
      const size_t end = bytes.find("\r\n", from);
      if (end == std::string::npos) {
        lines.push_back(bytes.substr(from));
        break;
      }
      lines.push_back(bytes.substr(from, end - from));
      from = end + 2;
    }
    return lines;
  }

  // A group and a user of it in the shared tables.
  tagGroupUsers& AddGroup(uint32_t id, int32_t idleClient) {
    auto g = std::make_unique<tagGroupUsers>(MakeDefaultGroup());
    g->Id = id;
    g->IdleClient = idleClient;
    Records().GroupsList.push_back(std::move(g));
    return *Records().GroupsList.back();
  }
  t_user& AddUser(const std::string& login, const std::string& name = "", uint32_t groupId = 0) {
    auto u = std::make_unique<t_user>();
    u->Login = login;
    u->Name = name;
    u->GroupId = groupId;
    u->Group = Records().FindGroup(groupId);
    Records().UsersList.push_back(std::move(u));
    return *Records().UsersList.back();
  }
  // A client of the live tree with one session of `user` per call.
  t_client& AddClient(uint32_t ip) {
    auto c = std::make_unique<t_client>();
    c->Ip = ip;
    Live().ClientsList.push_back(std::move(c));
    return *Live().ClientsList.back();
  }
  t_session& AddSession(t_client& client, t_user& user) {
    auto s = std::make_unique<t_session>();
    s->User = &user;
    client.Sessions.push_back(std::move(s));
    user.SessionIps.push_back(client.Ip);
    return *client.Sessions.back();
  }

  TestClock clock_{At(2026, 3, 5, 14, 0, 0)};
  std::vector<std::string> monitor_;
};

}  // namespace qv::testing
