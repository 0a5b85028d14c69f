// The remote-access layer over a stand-in pppd (a shell script): entries
// from the peers folder, result codes from its exit status, a live link from
// its pid file, and hang-up ending only a daemon of our own links.
#include "platform/ras.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "unit/platform/profile_support.h"

namespace qv::testing {
namespace {

class RasTest : public ProfileDirTest {
 protected:
  void SetUp() override {
    ProfileDirTest::SetUp();
    paths_.pppd = PathOf("pppd");
    paths_.peers = PathOf("peers");
    paths_.runDir = PathOf("run");
    mkdir(paths_.peers.c_str(), 0755);
    mkdir(paths_.runDir.c_str(), 0755);
    Put("peers/isp", "/dev/ttyS0\n");
    Put("peers/backup", "/dev/ttyS1\n");
    Put("peers/.hidden", "x\n");
  }
  void Script(const std::string& body) {
    Put("pppd", "#!/bin/sh\n" + body);
    chmod(paths_.pppd.c_str(), 0755);
  }
  ras::PppPaths paths_;
};

TEST_F(RasTest, MissingPppdIsAMissingLayer) { EXPECT_EQ(ras::LoadRasApi(paths_), nullptr); }

TEST_F(RasTest, EntriesAreThePeerFiles) {
  Script("exit 0\n");
  auto api = ras::LoadRasApi(paths_);
  ASSERT_NE(api, nullptr);
  std::vector<std::string> names;
  EXPECT_EQ(api->RasEnumEntries(names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"backup", "isp"}));
}

TEST_F(RasTest, ExitStatusesAndBadEntriesGiveTheirCodes) {
  Script("cat > \"$(dirname \"$0\")/password\"\necho \"$@\" > \"$(dirname \"$0\")/args\"\nexit 8\n");
  auto api = ras::LoadRasApi(paths_);
  ras::RasHandle h = 0;
  EXPECT_EQ(api->RasDial("isp", "du", "pw 1", h, {}), ras::kLineBusy);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(Get("password"), "pw 1");
  EXPECT_EQ(Get("args"), "call isp updetach linkname quorvane-isp user du plugin passwordfd.so passwordfd 0\n");
  for (const char* bad : {"../isp", ".hidden", "-isp", "none", "is p", ""})
    EXPECT_EQ(api->RasDial(bad, "", "", h, {}), ras::kCannotFindEntry) << bad;
  EXPECT_FALSE(api->RasGetErrorString(ras::kLineBusy).empty());
}

TEST_F(RasTest, ALinkIsKnownByItsPidFileAndHungUp) {
  // The stand-in leaves a daemon behind and names loopback as its interface.
  Script("sleep 60 </dev/null >/dev/null 2>&1 &\nprintf '%s\\nlo\\n' $! > \"" + paths_.runDir +
         "/ppp-quorvane-isp.pid\"\nexit 0\n");
  auto api = ras::LoadRasApi(paths_);
  ras::RasHandle h = 0;
  ASSERT_EQ(api->RasDial("isp", "", "", h, {}), 0u);
  ASSERT_GT(h, 0);
  uint32_t state = 0;
  api->RasGetConnectStatus(h, state);
  EXPECT_EQ(state, ras::kConnected);  // loopback is up, in CI's namespace too
  std::vector<ras::RasConnection> live;
  api->RasEnumConnections(live);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].entry, "isp");
  EXPECT_EQ(live[0].handle, h);
  // A second dial of a live entry: the line is in use.
  ras::RasHandle again = 0;
  EXPECT_EQ(api->RasDial("isp", "", "", again, {}), ras::kPortNotAvailable);
  // A pid that is none of our links is never signalled.
  EXPECT_EQ(api->RasHangUp(getpid()), 0u);
  EXPECT_EQ(api->RasHangUp(h), 0u);
  api->RasGetConnectStatus(h, state);
  EXPECT_EQ(state, ras::kDisconnected);
}

TEST_F(RasTest, AStopEndsADialThatHangs) {
  Script("exec sleep 60\n");
  auto api = ras::LoadRasApi(paths_);
  ras::RasHandle h = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api->RasDial("isp", "", "", h, [] { return true; }), ras::kUserDisconnection);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace qv::testing
