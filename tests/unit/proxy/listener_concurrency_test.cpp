// The listener and the connection loop together, with the main loop run by
// the test: admission, the live tree, a restart of changed services and the
// orderly end of every connection.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/live.h"
#include "core/monitor.h"
#include "core/settings.h"
#include "platform/mainloop.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "proxy/connection.h"
#include "proxy/listener.h"
#include "unit/free_port.h"
#include "unit/proxy/loopback_servers.h"

namespace qv {
namespace {

using testing::FreePort;

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUpProcess();
    SetMainThreadExecutor(&loop);
    SetMonitorSink([this](const std::string& line) { lines.push_back(line); });
    StopAll.store(false);
  }
  void TearDown() override {
    if (listener) {
      StopAll.store(true);
      PumpUntil([] {
        RecursiveGuard lock(Records().hMutexUsers);
        return Live().ConnList.empty() && Live().ConnThreads.load() == 0;
      });
      listener->StopListener();
      PumpUntil([this] { return listener->IsStopped(); });
      listener.reset();
    }
    StopAll.store(false);
    SetMonitorSink(nullptr);
    SetMainThreadExecutor(nullptr);
    RecursiveGuard lock(Records().hMutexUsers);
    Live().ClientsList.clear();
  }

  void Configure(const std::function<void(SysSettings&)>& edit) {
    auto s = std::make_shared<SysSettings>();
    edit(*s);
    SetSettings(s);
  }

  bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      loop.Pump(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Starts the listener on these settings; true once `services` sockets opened.
  bool StartListener(const std::function<void(SysSettings&)>& edit, size_t services) {
    Configure(edit);
    listener = std::make_unique<TSerSockThread>();
    listener->Start();
    return PumpUntil([&] { return LinesWith("- Ok") == services; });
  }

  size_t LinesWith(const std::string& text) {
    size_t n = 0;
    for (auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }

  struct TreeCounts {
    size_t conns = 0, clients = 0, userless = 0;
    int connCount = 0;
  };
  TreeCounts Tree() {
    RecursiveGuard lock(Records().hMutexUsers);
    TreeCounts t;
    t.conns = Live().ConnList.size();
    t.clients = Live().ClientsList.size();
    for (auto& c : Live().ClientsList) {
      t.userless += c->UserlessConns.size();
      t.connCount += c->ConnCount;
    }
    return t;
  }

  MainLoop loop;
  std::vector<std::string> lines;
  std::unique_ptr<TSerSockThread> listener;
};

net::Socket Dial(int port) {
  net::Connected c = net::Connect(net::InetAddr("127.0.0.1"), port, {});
  EXPECT_TRUE(c) << "connect to " << port;
  return std::move(c.socket);
}

bool PeerClosed(const net::Socket& s, int ms) {
  if (!(net::WaitOne(s, net::kRead, ms) & net::kRead)) return false;
  char b;
  const net::IoResult r = s.Recv(&b, 1);
  return r.status == net::IoResult::kClosed || r.status == net::IoResult::kError;
}

TEST_F(ListenerTest, ClientsJoinTheTreeAndLeaveItWhenTheyClose) {
  const int port = FreePort();
  ASSERT_TRUE(StartListener([&](SysSettings& s) { s.HttpPort = std::to_string(port); }, 1));

  std::vector<net::Socket> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(Dial(port));
  ASSERT_TRUE(PumpUntil([&] { return Tree().conns == 5; }));
  TreeCounts t = Tree();
  EXPECT_EQ(t.clients, 1u);  // one address, one client record
  EXPECT_EQ(t.connCount, 5);

  clients.clear();
  ASSERT_TRUE(PumpUntil([&] { return Tree().conns == 0 && Live().ConnThreads.load() == 0; }));
  t = Tree();
  EXPECT_EQ(t.userless, 0u);
  EXPECT_EQ(t.connCount, 0);
}

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(ListenerTest, ThreadsOfEndedConnectionsRunTheNextOnesAndLeaveWithTheListener) {
  const int port = FreePort();
  ASSERT_TRUE(StartListener([&](SysSettings& s) { s.HttpPort = std::to_string(port); }, 1));
  // Counted once a thread was started: a sanitizer may add one of its own then.
  const size_t withListener = ThreadsOfThisProcess();
  // The second wave is larger than the first: some of its connections go to
  // threads left waiting by the first, the others to new threads.
  for (const size_t wave : {5u, 12u, 3u}) {
    std::vector<net::Socket> clients;
    for (size_t i = 0; i < wave; ++i) clients.push_back(Dial(port));
    ASSERT_TRUE(PumpUntil([&] { return Tree().conns == wave; })) << wave;
    clients.clear();
    // Only a connection that runs sees its client leave and ends.
    ASSERT_TRUE(PumpUntil([&] { return Tree().conns == 0 && Live().ConnThreads.load() == 0; })) << wave;
  }
  listener->StopListener();
  ASSERT_TRUE(PumpUntil([this] { return listener->IsStopped(); }));
  listener.reset();
  EXPECT_TRUE(PumpUntil([&] { return ThreadsOfThisProcess() < withListener; }, std::chrono::seconds(3)));
}

TEST_F(ListenerTest, RestartReopensOnlyTheChangedServiceAndKeepsLiveConnections) {
  const int http = FreePort(), socks = FreePort();
  ASSERT_TRUE(StartListener(
      [&](SysSettings& s) {
        s.HttpPort = std::to_string(http);
        s.EnableSocks5 = 1;
        s.Socks5Port = socks;
      },
      2));
  net::Socket live = Dial(http);
  ASSERT_TRUE(PumpUntil([&] { return Tree().conns == 1; }));

  const int moved = FreePort();
  Configure([&](SysSettings& s) {
    s.HttpPort = std::to_string(moved);
    s.EnableSocks5 = 1;
    s.Socks5Port = socks;
  });
  listener->Restart(kRestartHttp);
  ASSERT_TRUE(PumpUntil([&] { return LinesWith("=" + std::to_string(moved) + ";") == 1; }));
  EXPECT_EQ(LinesWith("SOCKS5"), 1u);  // not reopened
  EXPECT_FALSE(PeerClosed(live, 200));  // the live connection is untouched
  net::Socket fresh = Dial(moved);
  ASSERT_TRUE(PumpUntil([&] { return Tree().conns == 2; }));
  EXPECT_FALSE(net::Connect(net::InetAddr("127.0.0.1"), http, {}));
}

// The inode of the socket listening on port (any address), 0 when none.
uint64_t ListeningInode(int port) {
  std::ifstream tcp("/proc/self/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    uint64_t inode = 0;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && std::stoi(local.substr(local.find(':') + 1), nullptr, 16) == port) return inode;
  }
  return 0;
}

TEST_F(ListenerTest, AChangeOfTheHttpPortsKeepsTheSocketOfAPortThatStays) {
  const int kept = FreePort(), dropped = FreePort(), added = FreePort();
  ASSERT_TRUE(StartListener([&](SysSettings& s) { s.HttpPort = std::to_string(kept) + "; " + std::to_string(dropped); },
                            2));
  const uint64_t inode = ListeningInode(kept);
  ASSERT_NE(inode, 0u);

  // Clients keep connecting to the port that stays while the list changes.
  std::atomic<bool> done{false};
  std::atomic<int> refused{0}, made{0};
  std::thread clients([&] {
    while (!done.load()) {
      net::Connected c = net::Connect(net::InetAddr("127.0.0.1"), kept, {});
      ++(c ? made : refused);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Configure([&](SysSettings& s) { s.HttpPort = std::to_string(added) + "; " + std::to_string(kept) + "; "; });
  listener->Restart(kRestartHttp);
  const bool reopened = PumpUntil([&] { return LinesWith("=" + std::to_string(added) + ";") == 1; }) &&
                        PumpUntil([&] { return ListeningInode(dropped) == 0; });
  done.store(true);
  clients.join();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(ListeningInode(kept), inode);
  EXPECT_EQ(refused.load(), 0) << "of " << made.load();
  EXPECT_EQ(LinesWith("=" + std::to_string(kept) + ";"), 1u);  // opened once, at the start
  EXPECT_NE(ListeningInode(added), 0u);
}

TEST_F(ListenerTest, StopAllEndsConnectionsThatNeverSendOrRead) {
  const int port = FreePort();
  ASSERT_TRUE(StartListener([&](SysSettings& s) { s.HttpPort = std::to_string(port); }, 1));
  std::vector<net::Socket> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(Dial(port));
  ASSERT_TRUE(PumpUntil([&] { return Tree().conns == 20; }));
  StopAll.store(true);
  EXPECT_TRUE(PumpUntil([&] { return Tree().conns == 0 && Live().ConnThreads.load() == 0; },
                        std::chrono::seconds(10)));
  for (auto& c : clients) EXPECT_TRUE(PeerClosed(c, 2000));
}

// The data connection of an ftp:// download is a record that the HTTP
// connection's thread counts into and ends, while the main thread reads the
// tree and runs the ends: it goes first whichever side ends the transfer
// (the client hanging up, the stop of every connection), with its line.
TEST_F(ListenerTest, FtpDataRecordsAreReadWhileTheyMoveAndEndBeforeTheirHttpConnections) {
  testing::HeldFtp ftp;
  {
    RecursiveGuard lock(Records().hMutexUsers);
    auto group = std::make_unique<tagGroupUsers>(MakeDefaultGroup());
    for (auto& day : group->Schedule) day.fill(1);
    Records().GroupsList.push_back(std::move(group));
    auto u = std::make_unique<t_user>();
    u->Login = "127.0.0.1";  // the client's address
    u->AuthByIp = 1;
    u->Group = Records().FindGroup(0);
    for (auto& day : u->Schedule) day.fill(1);
    Records().UsersList.push_back(std::move(u));
  }
  const int port = FreePort();
  ASSERT_TRUE(StartListener([&](SysSettings& s) { s.HttpPort = std::to_string(port); }, 1));
  auto download = [&](const std::string& path) {
    net::Socket s = Dial(port);
    const std::string req = "GET ftp://127.0.0.1:" + std::to_string(ftp.port()) + path + " HTTP/1.0\r\n\r\n";
    EXPECT_TRUE(s.Send(req.data(), req.size()).ok());
    return s;
  };
  net::Socket one = download("/one.bin"), two = download("/two.bin");
  // The tree as the window reads it: the data records linked to their HTTP
  // connections, and the least that any of them has received.
  auto records = [&](int64_t* least) {
    RecursiveGuard lock(Records().hMutexUsers);
    size_t n = 0;
    *least = INT64_MAX;
    for (const TProxyThread* c : Live().ConnList) {
      const std::string text = c->GetProtocol() + c->GetUrl();
      // An ended record is unlinked at once and waits for the main thread
      // to take it out of the list: only the live ones count.
      if (c->ConnType != kConnHttpFtpData || !c->Parent) continue;
      EXPECT_NE(text.find(".bin"), std::string::npos);
      EXPECT_TRUE(c->Parent->Child == c && c->Parent->Session == c->Session);
      *least = std::min(*least, c->RecvBytes.load() + c->SentBytes.load());
      ++n;
    }
    return n;
  };
  int64_t least = 0;
  ASSERT_TRUE(PumpUntil([&] { return records(&least) == 2 && least == 5; }));
  ftp.More(true);
  ASSERT_TRUE(PumpUntil([&] { return records(&least) == 2 && least == 11; }));
  one.close();
  ASSERT_TRUE(PumpUntil([&] { return records(&least) == 1 && Tree().conns == 2; }));
  StopAll.store(true);
  ASSERT_TRUE(PumpUntil([&] { return Tree().conns == 0 && Live().ConnThreads.load() == 0; }));
  // Each data connection's line comes before its HTTP connection's.
  std::vector<std::string> kinds;
  for (const std::string& l : lines)
    if (l.find(".bin") != std::string::npos) kinds.push_back(l.substr(0, l.find(", ")) + l.substr(l.size() - 8));
  EXPECT_EQ(kinds, (std::vector<std::string>{"HTTP_FTP_DATA/one.bin", "HTTP/one.bin", "HTTP_FTP_DATA/two.bin",
                                             "HTTP/two.bin"}));
  RecursiveGuard lock(Records().hMutexUsers);
  Records().UsersList.clear();
  Records().RetireAllGroups();
}

TEST(HttpPortList, EndsAtTheFirstItemThatIsNotAPort) {
  struct Case {
    const char* list;
    std::vector<int> ports;
  } cases[] = {
      {"8080", {8080}},
      {"8080; 3128; ", {8080, 3128}},
      {"8080;3128", {8080, 3128}},
      {"8080; abc; 3128; ", {8080}},
      {"; 8080", {}},
      {"", {}},
      {"1; 2; 3; 4; 5; 6; 7; 8; 9; 10; 11; ", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const auto& c : cases) {
    std::vector<int> got;
    for (int i = 0; i < kMaxHttpPorts; ++i) {
      const int p = HttpPortItem(c.list, i);
      if (p == 0) break;
      got.push_back(p);
    }
    EXPECT_EQ(got, c.ports) << c.list;
  }
}

}  // namespace
}  // namespace qv
