// The dialler's turns against a scripted remote-access layer, on a test
// clock: when it dials, when it waits, when it hangs up, and what it logs.
#include "proxy/dialup/dialup_thread.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/live.h"
#include "core/logs.h"
#include "core/records.h"
#include "core/settings.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "proxy/connection.h"
#include "proxy/identify.h"
#include "unit/core/logs_support.h"

namespace qv::testing {
namespace {

// What the scripted layer saw, and what it answers.
struct Script {
  // Each dial takes the front result; once the queue is empty, every dial succeeds.
  std::deque<uint32_t> dialResults;  // one per dial; empty: 0
  // What the layer lists as connections already up, for the dialler to take over.
  std::vector<ras::RasConnection> live;
  // Reported as the line's status; false makes the line look dropped.
  bool connected = true;
  int dials = 0;
  int hangUps = 0;
  std::string lastUser, lastPassword;
};

// Scripted remote-access layer that writes into the shared Script, so a test reads counts and
// credentials after each turn.
class FakeRas final : public ras::RasApi {
 public:
  explicit FakeRas(Script& s) : s_(s) {}
  uint32_t RasEnumEntries(std::vector<std::string>& names) override {
    names = {"isp", "backup"};
    return 0;
  }
  uint32_t RasDial(const std::string&, const std::string& user, const std::string& password, ras::RasHandle& conn,
                   const std::function<bool()>&) override {
    ++s_.dials;
    s_.lastUser = user;
    s_.lastPassword = password;
    uint32_t r = 0;
    if (!s_.dialResults.empty()) {
      r = s_.dialResults.front();
      s_.dialResults.pop_front();
    }
    // A successful dial hands back handle 4242; a failed one leaves the handle 0.
    conn = r == 0 ? 4242 : 0;
    return r;
  }
  uint32_t RasGetConnectStatus(ras::RasHandle, uint32_t& state) override {
    state = s_.connected ? ras::kConnected : ras::kDisconnected;
    return 0;
  }
  uint32_t RasHangUp(ras::RasHandle) override {
    ++s_.hangUps;
    return 0;
  }
  uint32_t RasEnumConnections(std::vector<ras::RasConnection>& list) override {
    list = s_.live;
    return 0;
  }
  // Code 676 gets a readable text so the log line of a failed dial can be checked.
  std::string RasGetErrorString(uint32_t code) override { return code == 676 ? "The line is busy." : "error"; }

 private:
  Script& s_;
};

class DialUpTest : public LogDirTest {
 protected:
  // Dial-up to entry "isp" as user du, with a 30-second pause after a failed dial and a 60-second
  // idle limit.
  void SetUp() override {
    LogDirTest::SetUp();
    auto s = std::make_shared<SysSettings>();
    s->EnableDialUp = 1;
    s->DialUpConnection = "isp";
    s->DialUpUser = "du";
    s->DialUpPassword = "dial pass";
    s->DialUpWaitRepet = 30;
    s->DialUpIdleTime = 60;
    SetSettings(s);
  }
  void TearDown() override {
    // The dialler goes first, before the connections it scans and the flags it sets are cleared.
    thread_.reset();
    {
      RecursiveGuard lock(Records().hMutexUsers);
      for (TProxyThread* c : Live().ConnList) delete c;
      Live().ConnList.clear();
    }
    // Both flags are process-wide, so each test starts with the line down and no dialler running.
    DialUpLineUp.store(false);
    DialerRunning.store(false);
    SetSettings(nullptr);
    LogDirTest::TearDown();
  }
  // Settings are replaced whole: the current ones are copied, changed and installed again.
  void Change(const std::function<void(SysSettings&)>& f) {
    auto s = std::make_shared<SysSettings>(*Settings());
    f(*s);
    SetSettings(s);
  }
  // A connection in ConnList, waiting for the line or not.
  TProxyThread* AddConnection(bool waiting) {
    RecursiveGuard lock(Records().hMutexUsers);
    // An unconnected socket (-1); only the WaitDialUp flag matters to the dialler.
    auto* c = new TProxyThread(kConnHttpFtpData, -1);
    c->WaitDialUp.store(waiting ? 1 : 0);
    Live().ConnList.push_back(c);
    return c;
  }
  void EndConnections() {
    RecursiveGuard lock(Records().hMutexUsers);
    for (TProxyThread* c : Live().ConnList) delete c;
    Live().ConnList.clear();
  }
  void Seconds(int64_t s) { clock_.Advance(s * 1'000'000); }
  std::vector<std::string> SessionLog() { return LogLines(SessionLogName(LocalNow())); }

  Script script_;
  // The factory is how the dialler loads its layer; here each call returns a FakeRas over script_.
  std::unique_ptr<TDialUpThread> thread_ =
      std::make_unique<TDialUpThread>([this] { return std::make_unique<FakeRas>(script_); });
};

TEST_F(DialUpTest, AWaitingConnectionIsDialledForReleasedAndLogged) {
  // With nobody waiting, a turn dials nothing but still marks the dialler as running.
  EXPECT_EQ(thread_->Turn(), 100);
  EXPECT_EQ(script_.dials, 0);  // nobody waits
  EXPECT_TRUE(DialerRunning.load());
  TProxyThread* c = AddConnection(true);
  thread_->Turn();
  EXPECT_EQ(script_.dials, 1);
  EXPECT_EQ(script_.lastUser, "du");
  EXPECT_EQ(script_.lastPassword, "dial pass");
  EXPECT_EQ(c->WaitDialUp.load(), 0);
  EXPECT_TRUE(DialUpLineUp.load());
  const auto lines = SessionLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "DIALUP_CONNECT: OK, , , 03.05.26, 14:00:00, , , ");
  thread_->Turn();
  EXPECT_EQ(script_.dials, 1);  // the line is up: no second dial
}

TEST_F(DialUpTest, IdleLineHangsUpAfterIdleTimeAndANewConnectionKeepsIt) {
  AddConnection(true);
  thread_->Turn();
  EndConnections();
  Seconds(40);
  thread_->Turn();
  // A connection at 40 s restarts the idle count even though it is not waiting. After 60 more
  // seconds the line has been idle exactly 60 s, which is not over the limit; at 61 s it hangs up,
  // which is 101 s in and so logged at 14:01:41.
  AddConnection(false);  // a connection within the idle time keeps the line
  thread_->Turn();
  EndConnections();
  Seconds(60);
  thread_->Turn();
  EXPECT_EQ(script_.hangUps, 0);
  Seconds(1);
  thread_->Turn();
  EXPECT_EQ(script_.hangUps, 1);
  EXPECT_FALSE(DialUpLineUp.load());
  const auto lines = SessionLog();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("DIALUP_DISCONNECT, , , 03.05.26, 14:01:41", 0), 0u) << lines[1];
}

TEST_F(DialUpTest, AFailedDialWaitsItsPauseWhileConnectionsRemain) {
  script_.dialResults = {676, 676, 0};
  TProxyThread* c = AddConnection(true);
  thread_->Turn();
  EXPECT_EQ(script_.dials, 1);
  // Waiters are released after a failed dial too, so the test sets the flag again to keep one
  // waiting.
  EXPECT_EQ(c->WaitDialUp.load(), 0);  // released whatever the outcome
  c->WaitDialUp.store(1);
  Seconds(30);
  // The first turn after the pause has passed clears it, and only the next turn dials, so two
  // turns are needed.
  thread_->Turn();  // 30 whole seconds: not more than the pause
  thread_->Turn();
  EXPECT_EQ(script_.dials, 1);
  Seconds(1);
  thread_->Turn();  // the pause is forgotten
  thread_->Turn();  // and the next turn dials
  EXPECT_EQ(script_.dials, 2);
  // Once every connection has ended, the next request dials at once.
  EndConnections();
  // This turn sees no connections and drops the pause, so the next waiter is dialled without
  // waiting 30 s.
  thread_->Turn();
  AddConnection(true);
  thread_->Turn();
  EXPECT_EQ(script_.dials, 3);
  EXPECT_TRUE(DialUpLineUp.load());
  const auto lines = SessionLog();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("DIALUP_CONNECT: The line is busy., , , ", 0), 0u) << lines[0];
}

TEST_F(DialUpTest, ALineAlreadyUpIsTakenOver) {
  // The dial finds the port taken, and the live "isp" connection (handle 99) is adopted and logged
  // as OK.
  script_.dialResults = {ras::kPortNotAvailable};
  script_.live = {{77, "other"}, {99, "isp"}};
  AddConnection(true);
  thread_->Turn();
  EXPECT_TRUE(thread_->LineUp());
  EXPECT_EQ(SessionLog().at(0).rfind("DIALUP_CONNECT: OK", 0), 0u);
}

TEST_F(DialUpTest, ALineThatDropsIsReleasedWithoutALogLine) {
  AddConnection(true);
  thread_->Turn();
  // When the status reads disconnected, the turn hangs up the handle and logs nothing more.
  script_.connected = false;
  thread_->Turn();
  EXPECT_FALSE(thread_->LineUp());
  EXPECT_EQ(script_.hangUps, 1);
  EXPECT_EQ(SessionLog().size(), 1u);
}

TEST_F(DialUpTest, SwitchingDialUpOffHangsUpAtOnce) {
  AddConnection(true);
  thread_->Turn();
  // With dial-up switched off, the next turn hangs up and logs the disconnect.
  Change([](SysSettings& s) { s.EnableDialUp = 0; });
  thread_->Turn();
  EXPECT_FALSE(thread_->LineUp());
  EXPECT_EQ(SessionLog().back().rfind("DIALUP_DISCONNECT", 0), 0u);
}

TEST_F(DialUpTest, AMissingLayerIsReportedOnceAndNothingIsDialled) {
  int loads = 0;
  // The factory yields no layer; loads counts how often the dialler tries to load one.
  TDialUpThread missing([&loads] {
    ++loads;
    return std::unique_ptr<ras::RasApi>();
  });
  AddConnection(true);
  EXPECT_EQ(missing.Turn(), 500);
  EXPECT_EQ(missing.Turn(), 500);
  EXPECT_EQ(loads, 1);
  EXPECT_FALSE(DialerRunning.load());
  std::vector<std::string> names;
  EXPECT_FALSE(missing.GetRasEntries(names));
}

TEST_F(DialUpTest, EntriesComeFromTheLayerEvenWithDialUpOff) {
  Change([](SysSettings& s) { s.EnableDialUp = 0; });
  std::vector<std::string> names;
  EXPECT_TRUE(thread_->GetRasEntries(names));
  EXPECT_EQ(names, (std::vector<std::string>{"isp", "backup"}));
}

TEST_F(DialUpTest, TheRunningThreadHangsUpAtItsEnd) {
  AddConnection(true);
  thread_->Start();
  // Waits up to 500 × 10 ms for the running thread to bring the line up.
  for (int i = 0; i < 500 && !DialUpLineUp.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(DialUpLineUp.load());
  // Stop hangs up once and logs the disconnect before returning.
  thread_->Stop();
  EXPECT_FALSE(DialUpLineUp.load());
  EXPECT_EQ(script_.hangUps, 1);
  EXPECT_EQ(SessionLog().back().rfind("DIALUP_DISCONNECT", 0), 0u);
}

}  // namespace
}  // namespace qv::testing
