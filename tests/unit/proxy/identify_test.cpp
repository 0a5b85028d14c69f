/*
 * Checks IdentifyUser, which sets a connection's session user from its login and password, from
 * its client address and the MAC found in an ARP table, or, for mail services, from the user's
 * addresses. It also checks ResolveTarget, which turns a URL and host into the server address,
 * port and local flag, and ConnectTarget, which connects or reports why it cannot, dial-up
 * included. The fixtures fill the shared user records, point QUORVANE_ARP_TABLE at files they
 * write, swap in a test clock, and reset all of these after each test.
 */
#include "proxy/identify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/clock.h"
#include "platform/text.h"
#include "unit/core/logs_support.h"
#include "unit/platform/descriptors_support.h"
#include "unit/proxy/proxy_support.h"

namespace qv {
namespace {

using testing::ConnectionTest;

class IdentifyTest : public ConnectionTest {
 protected:
  void TearDown() override {
    // These are process-wide, so leaving them set would let one test's ARP file or clock leak into
    // the next.
    unsetenv("QUORVANE_ARP_TABLE");
    SetTestClock(nullptr);
    ConnectionTest::TearDown();
  }
  // Identifies a fresh connection object's credentials; the index of the
  // user taken, -1 for none.
  int Identify(const std::string& login, const std::string& password) {
    // Clearing Session first keeps an earlier call's match from standing in for this one.
    conn_->Session = nullptr;
    conn_->ProxyLogin = login;
    conn_->ProxyPassword = password;
    IdentifyUser(*conn_);
    // Returning an index into UsersList lets the cases name the expected user by the order it was
    // added.
    const t_user* u = SessionUser();
    const auto& users = Records().UsersList;
    for (size_t i = 0; i < users.size(); ++i)
      if (users[i].get() == u) return static_cast<int>(i);
    return -1;
  }
  t_user& AddIpUser(const std::string& ip, const std::string& mac) {
    t_user& u = AddUser(ip, mac);
    u.AuthByIp = 1;
    return u;
  }
  // An ARP table with the client's address.
  void ArpTable(const std::string& mac) {
    // The name carries the process id so test processes running at once do not overwrite one
    // another's table; the destructor deletes each file written.
    const std::string path = std::filesystem::temp_directory_path() / ("qv-arp-" + std::to_string(getpid()));
    std::ofstream(path) << "IP address       HW type     Flags       HW address            Mask     Device\n"
                        << "127.0.0.1        0x1         0x2         " << mac << "     *        eth0\n";
    setenv("QUORVANE_ARP_TABLE", path.c_str(), 1);
    files_.push_back(path);
  }
  ~IdentifyTest() override {
    for (const auto& f : files_) std::filesystem::remove(f);
  }
  std::vector<std::string> files_;
};

TEST_F(IdentifyTest, ByLoginAndPassword) {
  AddUser("ivan", "one");     // 0
  AddUser("IVAN", "one");     // 1: the first of two goes first
  AddUser("open", "");        // 2: found by its login alone
  t_user& off = AddUser("petr", "x");  // 3
  off.Disabled = 1;
  t_user& gone = AddUser("petr", "x");  // 4
  gone.Deleted = 1;
  AddUser("petr", "x");       // 5
  AddUser("", "");            // 6: never matches
  struct Case {
    std::string login, password;
    int user;
  } const cases[] = {
      {"ivan", "one", 0}, {"Ivan", "one", 0}, {"ivan", "One", -1}, {"ivan", "", -1},
      {"open", "anything", 2}, {"open", "", 2}, {"petr", "x", 5}, {"", "", -1}, {"nobody", "", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(Identify(c.login, c.password), c.user) << c.login << ":" << c.password;
}

TEST_F(IdentifyTest, Utf8CredentialsAreAlsoReadAsWindows1251) {
  using text::Utf8ToCp1251;
  AddUser(Utf8ToCp1251("иван"), Utf8ToCp1251("пароль"));  // 0
  AddUser(Utf8ToCp1251("г"), "x");                         // 1: "г" in UTF-8 is D0 B3 ...
  AddUser(Utf8ToCp1251("Рі"), "x");                        // 2: ... which is "Рі" in Windows-1251
  AddUser(Utf8ToCp1251("анна"), "");                       // 3
  AddUser(Utf8ToCp1251("ёж"), Utf8ToCp1251("ёлка"));       // 4
  AddIpUser("127.0.0.1", "");                              // 5
  struct Case {
    std::string login, password;
    int user;
  } const cases[] = {
      {"иван", "пароль", 0},                                      // both in UTF-8
      {"ИВАН", "пароль", 0},                                      // any letter case
      {Utf8ToCp1251("иван"), Utf8ToCp1251("пароль"), 0},          // as before
      {"иван", "Пароль", 5},                                      // a wrong password stays wrong
      {Utf8ToCp1251("иван"), "пароль", 0},                        // each read on its own
      {"ёж", "ёлка", 4},
      {"анна", "anything", 3},
      {"\xD0\xB3", "x", 2},  // what names a user exactly goes first, wherever it stands
      {"иван\xE4\xB8\xAD", "пароль", 5},  // a letter Windows-1251 lacks: no such login
  };
  for (const Case& c : cases) EXPECT_EQ(Identify(c.login, c.password), c.user) << c.login << ":" << c.password;
}

TEST_F(IdentifyTest, ByAddressTheLastCandidateAndOnlyWhenNoLoginMatched) {
  AddIpUser("127.0.0.1", "");      // 0
  AddIpUser("127.0.0.2", "");      // 1: another address
  AddIpUser("127.0.0.1", "");      // 2: the last candidate
  AddUser("ivan", "pw");           // 3
  EXPECT_EQ(Identify("", ""), 2);
  EXPECT_EQ(Identify("ivan", "pw"), 3);
  EXPECT_EQ(Identify("ivan", "bad"), 2);
  EXPECT_EQ(Identify("127.0.0.1", ""), 2);  // address users are never taken by login
}

TEST_F(IdentifyTest, ByAddressAndMacFromTheArpTable) {
  ArpTable("00:11:22:aa:bb:cc");
  struct Case {
    std::string mac;
    bool found;
  } const cases[] = {
      {"001122AABBCC", true}, {"001122aabbcc", true}, {"1122AABBCC", true},  // a number
      {"1122AABBCC00", false},
      {"001122AABBCD", false}, {"000000000000", false}, {"00:11:22:aa:bb:cc", false}, {"xyz", false},
  };
  for (const Case& c : cases) {
    {
      // The list is cleared under the users mutex, so each case sees only its one user, at index
      // 0.
      RecursiveGuard lock(Records().hMutexUsers);
      Records().UsersList.clear();
    }
    AddIpUser("127.0.0.1", c.mac);
    EXPECT_EQ(Identify("", ""), c.found ? 0 : -1) << c.mac;
  }
  unsetenv("QUORVANE_ARP_TABLE");
  ArpTable("00:11:22:aa:bb:cd");
  EXPECT_EQ(Identify("", ""), -1);
}

TEST_F(IdentifyTest, AnAddressUserOutsideItsHoursIsNotIdentified) {
  t_user& u = AddIpUser("127.0.0.1", "");
  u.Schedule[6][23] = 0;  // Sunday 23:00-24:00
  // The schedule is checked in local time: 23:30 UTC with no offset is Sunday 23:00, a closed
  // hour; 22:30 is open; an offset of one hour brings local time back to 23:30.
  TestClock clock(testing::At(2026, 3, 8, 23, 30), 0);  // a Sunday
  SetTestClock(&clock);
  EXPECT_EQ(Identify("", ""), -1);
  clock.SetUtc(testing::At(2026, 3, 8, 22, 30));
  EXPECT_EQ(Identify("", ""), 0);
  clock.SetUtcOffset(3600);  // local 23:30 again
  EXPECT_EQ(Identify("", ""), -1);
}

class MailIdentifyTest : public IdentifyTest {
 protected:
  MailIdentifyTest() { type_ = kConnSmtp; }
};

// For SMTP only the user's address list counts, split at semicolons and spaces and compared in any
// letter case; logins, passwords and bare domains match no one, and the sender's bytes are not
// converted from UTF-8.
TEST_F(MailIdentifyTest, MailServicesGoByTheUsersAddresses) {
  AddUser("ivan", "pw").EMails = "ivan@corp.test; Boss@Corp.test; ";
  AddUser("anna", "pw").EMails = "anna@corp.test anna2@corp.test; ";
  EXPECT_EQ(Identify("boss@corp.TEST", ""), 0);
  EXPECT_EQ(Identify("anna2@corp.test", ""), 1);
  EXPECT_EQ(Identify("ivan", "pw"), -1);
  EXPECT_EQ(Identify("corp.test", ""), -1);
  // The sender of a message is no login a client typed: taken as it came.
  AddUser("petr", "").EMails = text::Utf8ToCp1251("пётр@corp.test");
  EXPECT_EQ(Identify("пётр@corp.test", ""), -1);
  EXPECT_EQ(Identify(text::Utf8ToCp1251("пётр@corp.test"), ""), 2);
}

class Pop3IdentifyTest : public IdentifyTest {
 protected:
  Pop3IdentifyTest() { type_ = kConnPop3; }
};

// For POP3 a UTF-8 mailbox is also read as Windows-1251 and matches in any letter case, while a
// mere prefix of an address does not.
TEST_F(Pop3IdentifyTest, AMailboxAddressInUtf8IsAlsoReadAsWindows1251) {
  AddUser("petr", "").EMails = text::Utf8ToCp1251("пётр@corp.test; ");
  EXPECT_EQ(Identify("пётр@corp.test", ""), 0);
  EXPECT_EQ(Identify(text::Utf8ToCp1251("ПЁТР@corp.test"), ""), 0);
  EXPECT_EQ(Identify("пётр@corp.tes", ""), -1);
}

class TargetTest : public ConnectionTest {
 protected:
  void TearDown() override {
    // The dial-up flags are globals, so each test starts with no dialler and no line.
    DialerRunning.store(false);
    DialUpLineUp.store(false);
    ConnectionTest::TearDown();
  }
  void Resolve(const std::string& url, const std::string& host) {
    // Resetting the outputs before each call shows what ResolveTarget itself set.
    conn_->ServerIp = net::kNoAddress;
    conn_->ServerPort = 0;
    conn_->LocalDest = 0;
    conn_->SetUrl(url);
    ResolveTarget(*conn_, host);
  }
};

TEST_F(TargetTest, PortsAddressesAndLocalDestinations) {
  Configure([](SysSettings& s) { s.LocalHostsList = {"", "*.corp", "127.0.0.*", "local*"}; });
  const uint32_t lo = testing::Loopback();
  struct Case {
    std::string url, host;
    uint32_t ip;
    int port;
    uint8_t local;
  } const cases[] = {
      {"http://10.1.2.3/", "10.1.2.3", net::InetAddr("10.1.2.3"), 80, 0},
      {"http://10.1.2.3:8080/", "10.1.2.3:8080", net::InetAddr("10.1.2.3"), 8080, 0},
      {"http://10.1.2.3:0/", "10.1.2.3:0", net::InetAddr("10.1.2.3"), 80, 0},
      {"FTP://10.1.2.3/pub", "10.1.2.3", net::InetAddr("10.1.2.3"), 21, 0},
      {"ftp://10.1.2.3:2121/", "10.1.2.3:2121", net::InetAddr("10.1.2.3"), 2121, 0},
      {"http://127.0.0.1/", "127.0.0.1", lo, 80, 1},
      {"http://localhost/", "localhost", lo, 80, 1},
      {"http://quorvane/", "QUORVANE", net::kNoAddress, 0, 1},
      {"http://10.1.2.3:70000/", "10.1.2.3:70000", net::kNoAddress, 0, 0},
      {"http://no-such-host.invalid/", "no-such-host.invalid", net::kNoAddress, 80, 0},
  };
  for (const Case& c : cases) {
    Resolve(c.url, c.host);
    EXPECT_EQ(conn_->ServerIp, c.ip) << c.host;
    EXPECT_EQ(conn_->ServerPort, c.port) << c.host;
    EXPECT_EQ(conn_->LocalDest, c.local) << c.host;
  }
}

TEST_F(TargetTest, ConnectResults) {
  net::Opened server = net::ListenAnyPort(testing::Loopback(), 4);
  ASSERT_TRUE(server);
  const int open = net::LocalEndpoint(server.socket)->port;
  int closed = 0;
  {
    // Listening and then closing at the end of this block leaves a loopback port on which nothing
    // listens.
    net::Opened gone = net::ListenAnyPort(testing::Loopback(), 1);
    closed = net::LocalEndpoint(gone.socket)->port;
  }
  Resolve("http://x/", "127.0.0.1:" + std::to_string(open));
  EXPECT_EQ(ConnectTarget(*conn_), kConnectOk);
  EXPECT_TRUE(conn_->ServerSocket.valid());
  Resolve("http://x/", "127.0.0.1:" + std::to_string(closed));
  EXPECT_EQ(ConnectTarget(*conn_), kConnectUnreachable);
  EXPECT_FALSE(conn_->ServerSocket.valid());
  Resolve("http://x/", "no-such-host.invalid");
  EXPECT_EQ(ConnectTarget(*conn_), kConnectUnreachable);
  // No socket to be had is the gateway's shortage, not the server's absence.
  Resolve("http://x/", "127.0.0.1:" + std::to_string(open));
  // While this guard lives no descriptor can be opened, and ConnectTarget reports that as its own
  // shortage.
  testing::NoSpareDescriptors none;
  EXPECT_EQ(ConnectTarget(*conn_), kConnectNoDescriptor);
}

TEST_F(TargetTest, DialUpNeededButNotPossibleGivesEight) {
  Configure([](SysSettings& s) { s.EnableDialUp = 1; });
  net::Opened server = net::ListenAnyPort(testing::Loopback(), 4);
  const std::string host = "127.0.0.1:" + std::to_string(net::LocalEndpoint(server.socket)->port);
  Resolve("http://x/", host);
  // With dial-up enabled and no dialler running, even a reachable server gives
  // kConnectNeedsDialUp, as does an unresolvable host.
  EXPECT_EQ(ConnectTarget(*conn_), kConnectNeedsDialUp);  // no dialler runs
  Resolve("http://x/", "needs-the-line.invalid");
  EXPECT_EQ(ConnectTarget(*conn_), kConnectNeedsDialUp);

  // DialUpCheckNecessity lets a direct connection be tried first, and an up line makes the
  // connection go ahead even when that check is off.
  Configure([](SysSettings& s) { s.DialUpCheckNecessity = 1; });
  Resolve("http://x/", host);
  EXPECT_EQ(ConnectTarget(*conn_), kConnectOk);  // reachable without the line
  DialUpLineUp.store(true);
  Configure([](SysSettings& s) { s.DialUpCheckNecessity = 0; });
  EXPECT_EQ(ConnectTarget(*conn_), kConnectOk);
}

TEST_F(TargetTest, AUserWaitsForTheDiallersAttemptUnlessItMayNotDial) {
  Configure([](SysSettings& s) { s.EnableDialUp = 1; });
  DialerRunning.store(true);
  t_user& u = AddUser("ivan", "");
  conn_->ProxyLogin = "ivan";
  IdentifyUser(*conn_);
  ASSERT_NE(conn_->Session, nullptr);
  net::Opened server = net::ListenAnyPort(testing::Loopback(), 4);
  Resolve("http://x/", "127.0.0.1:" + std::to_string(net::LocalEndpoint(server.socket)->port));

  std::atomic<bool> sawWait{false};
  // Stands in for the dialler: it waits until ConnectTarget raises WaitDialUp, then clears it to
  // end the attempt, which lets ConnectTarget go on and connect.
  std::thread dialler([&] {
    while (!conn_->WaitDialUp.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sawWait.store(true);
    conn_->WaitDialUp.store(0);  // the attempt is over
  });
  EXPECT_EQ(ConnectTarget(*conn_), kConnectOk);
  dialler.join();
  EXPECT_TRUE(sawWait.load());

  // A user barred from dialling gets kConnectNeedsDialUp at once, without raising WaitDialUp.
  u.AddRest.DialUpDisabled = 1;
  EXPECT_EQ(ConnectTarget(*conn_), kConnectNeedsDialUp);
  EXPECT_EQ(conn_->WaitDialUp.load(), 0);

  // A stop ends the wait.
  u.AddRest.DialUpDisabled = 0;
  // A stopped connection must leave the dial-up wait, which the time limit checks since no thread
  // clears the flag this time.
  conn_->StopConnection();
  const auto start = std::chrono::steady_clock::now();
  ConnectTarget(*conn_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace qv
