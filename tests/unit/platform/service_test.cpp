#include <gtest/gtest.h>

#include <string>

#include "platform/service.h"

namespace qv::service {
namespace {

TEST(UnitText, QuotesValuesTheWaySystemdReadsThem) {
  UnitSettings s;
  s.program = "/opt/my gate/100%/$HOME/a\"b\\c/Daemonize";
  s.environment = {{"QUORVANE_HOME", "/srv/q 50%"}, {"QUORVANE_INI_DIR", "/etc/$q"}};
  const std::string text = UnitText(s);
  // Specifiers doubled everywhere, variables only where systemd expands them.
  EXPECT_NE(text.find("\nExecStart=\"/opt/my gate/100%%/$$HOME/a\\\"b\\\\c/Daemonize\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nEnvironment=\"QUORVANE_HOME=/srv/q 50%%\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nEnvironment=\"QUORVANE_INI_DIR=/etc/$q\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("User="), std::string::npos);  // root
  s.user = "quorvane";
  EXPECT_NE(UnitText(s).find("\nUser=quorvane\n"), std::string::npos);
}

TEST(UnitText, RefusesWhatWouldBreakTheFile) {
  const UnitSettings cases[] = {
      {"/opt/a\nExecStartPre=/bin/evil", {}, ""},
      {"/opt/a", {{"QUORVANE_HOME", "/x\r\n[Service]"}}, ""},
      {"/opt/a", {}, "root\nUser=x"},
      {"/opt/a", {}, "a b"},
  };
  for (const auto& s : cases) EXPECT_EQ(UnitText(s), "") << s.program << s.user;
}

}  // namespace
}  // namespace qv::service
